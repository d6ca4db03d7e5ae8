// Block-wide pieces of the sampling kernels: walking one fp32 row with 16-byte loads, the
// order-preserving key of a float and the block reductions (the block scan is in
// device/row_math.h).
#pragma once

#include <velkora/device.h>

#include <cstdint>

#include "device/row_math.h"

namespace velkora::sampling {

// 16-byte loads a thread issues before it uses them.
inline constexpr int kRowBatch = 4;

// Calls f(value, index) for every element of x[0..n) the thread `t` of a block of T threads owns:
// the elements before the first 16-byte boundary, then 16-byte vectors strided over the threads
// (kRowBatch loads at a time), then the tail. Within each thread the visiting order is fixed.
template <int T, class F>
VK_DEVICE void for_row(const float* x, int64_t n, uint32_t t, F&& f) {
  int64_t head = static_cast<int64_t>((0u - (reinterpret_cast<uintptr_t>(x) >> 2)) & 3u);
  if (head > n) head = n;
  if (t < head) f(vk::bits_float(vk::load4(x + t)), static_cast<int64_t>(t));
  const int64_t nv = (n - head) >> 2;
  int64_t v = t;
  for (; v + (kRowBatch - 1) * T < nv; v += kRowBatch * T) {  // kRowBatch loads in flight
    vk::u32x4 q[kRowBatch];
    for (int u = 0; u < kRowBatch; ++u) q[u] = vk::load16(x + head + 4 * (v + u * T));
    for (int u = 0; u < kRowBatch; ++u)
      for (int e = 0; e < 4; ++e) f(vk::bits_float(q[u][e]), head + 4 * (v + u * T) + e);
  }
  for (; v < nv; v += T) {
    const int64_t i = head + 4 * v;
    const vk::u32x4 q = vk::load16(x + i);
    for (int e = 0; e < 4; ++e) f(vk::bits_float(q[e]), i + e);
  }
  for (int64_t i = head + 4 * nv + t; i < n; i += T) f(vk::bits_float(vk::load4(x + i)), i);
}

// y[i] = f(x[i], i) over the row, with 16-byte stores where x and y share their alignment.
template <int T, class F>
VK_DEVICE void map_row(const float* x, float* y, int64_t n, uint32_t t, F&& f) {
  if (((reinterpret_cast<uintptr_t>(x) ^ reinterpret_cast<uintptr_t>(y)) & 15u) != 0) {
    for_row<T>(x, n, t, [&](float v, int64_t i) { vk::store4(y + i, vk::float_bits(f(v, i))); });
    return;
  }
  int64_t head = static_cast<int64_t>((0u - (reinterpret_cast<uintptr_t>(x) >> 2)) & 3u);
  if (head > n) head = n;
  if (t < head) vk::store4(y + t, vk::float_bits(f(vk::bits_float(vk::load4(x + t)), t)));
  const int64_t nv = (n - head) >> 2;
  int64_t v = t;
  for (; v + (kRowBatch - 1) * T < nv; v += kRowBatch * T) {
    vk::u32x4 q[kRowBatch];
    for (int u = 0; u < kRowBatch; ++u) q[u] = vk::load16(x + head + 4 * (v + u * T));
    for (int u = 0; u < kRowBatch; ++u) {
      const int64_t i = head + 4 * (v + u * T);
      for (int e = 0; e < 4; ++e) q[u][e] = vk::float_bits(f(vk::bits_float(q[u][e]), i + e));
      vk::store16(y + i, q[u]);
    }
  }
  for (; v < nv; v += T) {
    const int64_t i = head + 4 * v;
    vk::u32x4 q = vk::load16(x + i);
    for (int e = 0; e < 4; ++e) q[e] = vk::float_bits(f(vk::bits_float(q[e]), i + e));
    vk::store16(y + i, q);
  }
  for (int64_t i = head + 4 * nv + t; i < n; i += T)
    vk::store4(y + i, vk::float_bits(f(vk::bits_float(vk::load4(x + i)), i)));
}

// Order-preserving key: a < b as floats exactly when key(a) < key(b); every NaN maps to 0, below
// -inf.
VK_DEVICE uint32_t order_key(float f) {
  const uint32_t u = vk::float_bits(f);
  if ((u & 0x7fffffffu) > 0x7f800000u) return 0;
  return (u & 0x80000000u) ? ~u : (u | 0x80000000u);
}
VK_DEVICE float key_value(uint32_t key) {
  return vk::bits_float((key & 0x80000000u) ? (key & 0x7fffffffu) : ~key);
}
// The key of the row maxima by index (argmax, softmax's T -> 0 limit): order_key with the two
// zeros tied, as they are equal numbers. A negative x maps to 2^32 - bits(x) (order_key's ~bits
// + 1), so -0 lands on +0's key 2^31 and every other negative number on its order_key + 1, still
// above NaN's 0. Compared only, never decoded.
VK_DEVICE uint32_t max_key(float f) {
  const uint32_t u = vk::float_bits(f);
  if ((u & 0x7fffffffu) > 0x7f800000u) return 0;
  return (u & 0x80000000u) ? 0u - u : (u | 0x80000000u);
}

template <class Op>
VK_DEVICE uint32_t wave_reduce(uint32_t v, Op op) {
  for (int m = 1; m < vk::kWaveSize; m <<= 1) v = op(v, vk::shfl_xor(v, m));
  return v;
}
struct MaxOp {
  VK_DEVICE uint32_t operator()(uint32_t a, uint32_t b) const { return a > b ? a : b; }
};
struct MinOp {
  VK_DEVICE uint32_t operator()(uint32_t a, uint32_t b) const { return a < b ? a : b; }
};
struct AddOp {
  VK_DEVICE uint32_t operator()(uint32_t a, uint32_t b) const { return a + b; }
};

// Block reduction of a 32-bit value; every thread gets the result. `part` holds one word a wave;
// the call begins and ends with a barrier, so `part` may be reused right after.
template <int T, class Op>
VK_DEVICE uint32_t block_reduce(uint32_t v, Op op, uint32_t* part) {
  constexpr int kWaves = T / vk::kWaveSize;
  v = wave_reduce(v, op);
  const uint32_t t = threadIdx.x;
  __syncthreads();
  if (vk::lane_id() == 0) part[t / vk::kWaveSize] = v;
  __syncthreads();
  uint32_t r = part[0];
  for (int w = 1; w < kWaves; ++w) r = op(r, part[w]);
  __syncthreads();
  return r;
}

// Block sum of floats in a fixed tree (wave butterflies, then the wave totals in order).
template <int T>
VK_DEVICE float block_sum(float v, float* part) {
  constexpr int kWaves = T / vk::kWaveSize;
  v = rows::wave_sum(v);
  __syncthreads();
  if (vk::lane_id() == 0) part[threadIdx.x / vk::kWaveSize] = v;
  __syncthreads();
  float r = part[0];
  for (int w = 1; w < kWaves; ++w) r += part[w];
  __syncthreads();
  return r;
}

// The largest max_key of x[0..n) and the smallest index i0 + i holding it (NaN has key 0, so it
// wins only in a row of NaN; -0 and +0 tie); at = 0xffffffff for n = 0. Every thread gets the
// result. The pair of two stretches is the pair with the larger key, the smaller index among
// equal keys: exact, in any order.
struct Best {
  uint32_t key, at;
};
// The same pair as one word that orders like it: the key above the complemented index, so the
// larger word is the better pair (no element, key 0 and at 0xffffffff, packs to 0).
VK_DEVICE uint64_t pack_best(uint32_t key, uint32_t at) { return uint64_t{key} << 32 | ~at; }
VK_DEVICE Best unpack_best(uint64_t b) {
  return {static_cast<uint32_t>(b >> 32), ~static_cast<uint32_t>(b)};
}
VK_DEVICE uint64_t max_u64(uint64_t a, uint64_t b) { return a > b ? a : b; }

// The best pair of the elements of x[0..n) (indices i0 + i) that thread t of T visits.
template <int T>
VK_DEVICE Best thread_best(const float* x, int64_t n, uint32_t i0, uint32_t t) {
  uint32_t best = 0, at = 0xffffffffu;
  for_row<T>(x, n, t, [&](float v, int64_t i) {
    const uint32_t key = max_key(v), idx = i0 + static_cast<uint32_t>(i);
    if (key > best || (key == best && idx < at)) best = key, at = idx;
  });
  return {best, at};
}

template <int T>
VK_DEVICE Best row_best(const float* x, int64_t n, uint32_t i0, uint32_t* part) {
  const Best b = thread_best<T>(x, n, i0, threadIdx.x);
  const uint32_t top = block_reduce<T>(b.key, MaxOp{}, part);
  return {top, block_reduce<T>(b.key == top ? b.at : 0xffffffffu, MinOp{}, part)};
}

// The largest packed pair over lanes l ^ m of the wave for every m below Lanes (a power of two up
// to 32), in registers: lanes 0 .. Lanes - 1 each get their group's.
template <int Lanes = vk::kWaveSize>
VK_DEVICE uint64_t wave_best(uint64_t v) {
  static_assert(Lanes >= 1 && Lanes <= vk::kWaveSize && (Lanes & (Lanes - 1)) == 0);
  if constexpr (Lanes > 16) v = max_u64(v, vk::shfl_xor_reg<16>(v));
  if constexpr (Lanes > 8) v = max_u64(v, vk::shfl_xor_reg<8>(v));
  if constexpr (Lanes > 4) v = max_u64(v, vk::shfl_xor_reg<4>(v));
  if constexpr (Lanes > 2) v = max_u64(v, vk::shfl_xor_reg<2>(v));
  if constexpr (Lanes > 1) v = max_u64(v, vk::shfl_xor_reg<1>(v));
  return v;
}

// The block's best packed pair, in the first T / 32 lanes of wave 0 (thread 0 among them; the
// other threads' value is not it). One barrier: each wave's best to `part` (T / 32 words), then
// wave 0 combines them. `part` must not be reused by the block after the call.
template <int T>
VK_DEVICE uint64_t block_best(uint64_t v, uint64_t* part) {
  constexpr int kWaves = T / vk::kWaveSize;
  v = wave_best(v);
  const uint32_t t = threadIdx.x, lane = vk::lane_id();
  if (lane == 0) part[t / vk::kWaveSize] = v;
  vk::lds_barrier();
  if (t >= vk::kWaveSize) return v;
  return wave_best<kWaves>(lane < kWaves ? part[lane] : 0);
}

// Index of the row's largest value, the smallest index among equals (-0 equals +0); NaN never
// wins, a row of NaN gives 0. Every thread gets the result.
template <int T>
VK_DEVICE uint32_t row_argmax(const float* x, int64_t n, uint32_t* part) {
  const uint32_t idx = row_best<T>(x, n, 0, part).at;
  return idx == 0xffffffffu ? 0u : idx;
}

// Arrival of this block on a counter that `arrivals` blocks share (a split-K counter slot word):
// true in the block that arrives last, which then sees every earlier block's stores. Its stores
// before the call are released first. Call with every thread; `flag` is an LDS word.
VK_DEVICE bool arrive_last(int32_t* counter, int32_t arrivals, int32_t* flag) {
  __threadfence();
  __syncthreads();
  if (threadIdx.x == 0) *flag = vk::atomic_add(counter, 1) == arrivals - 1;
  __syncthreads();
  if (!*flag) return false;
  __threadfence();
  return true;
}

}  // namespace velkora::sampling
