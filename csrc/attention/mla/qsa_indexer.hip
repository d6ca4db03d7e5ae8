// The QSA indexer (qsa_indexer.h; definitions, layouts and argument roles in docs/qsa.md).
//
// - Pool-norm and produce share one pooling: 128 threads, wave w owning columns 32w .. 32w + 31;
//   lane l holds row slot l / 4 and the 8 columns of vector 4w + l % 4 (16-byte loads). A slot
//   adds its rows in order, the 8 slots meet in a butterfly (xor 4, 8, 16), so both operators
//   sum every block in the same order and give the same bits.
// - Produce: one x-block a completed block (grid-stride over the blocks of the call); the carry
//   and the position are read by every x-block and rewritten by the last one to finish (an
//   arrival counter in the sequence's carry area, as the split-K reductions count slices).
// - Index query: a block stages two rows' 512 query columns in LDS with 16-byte loads; a wave
//   normalises one (row, head), 4 values a lane.
// - Tile axis: one block a tile. Four LDS bitsets (one a wave group of rows) collect the picks;
//   the union is compacted by a block-wide prefix sum of the words' set bits; axis_idx and the
//   mask plane are written with 16-byte stores.
// - Gather: one block a (page of 16 cells, item, head); keys move as 16-byte vectors, values
//   (transposed pages) a column of 16 cells at a time, 4 cells a load where they are one aligned
//   run of slots.
#include "attention/mla/qsa_indexer.h"

#include <velkora/device.h>
#include <velkora/report.h>

#include <limits>
#if defined(VK_CPU)
#include <atomic>
#endif

#include "cache/kv_layout.h"
#include "device/checks.h"
#include "device/geometry.h"
#include "device/row_math.h"

namespace velkora {
namespace {

constexpr const char* kSrc = "csrc\\attention\\mla\\qsa_indexer";
constexpr int kCountLine = 30;  // negative or oversized counts and strides
constexpr int kNullLine = 31;   // null buffers the launch reads or writes
constexpr int kAlignLine = 32;  // buffers and strides of the 16-byte accesses
constexpr int kPoolDLine = 795;
constexpr int kPoolRatioLine = 796;
constexpr int kGatherFitLine = 818;
constexpr int kProduceDLine = 841;
constexpr int kProduceRatioLine = 844;
constexpr int kProduceStrideLine = 846;
constexpr int kQueryShapeLine = 865;
constexpr int kQueryStrideLine = 868;
constexpr int kAxisNegativeLine = 886;
constexpr int kAxisWordsLine = 888;
constexpr int kAxisCellsLine = 892;
constexpr int kAxisRowsLine = 895;
constexpr int kAxisStoreLine = 898;
constexpr int kAxisLdsLine = 918;
constexpr int kGatherRatioLine = 944;

constexpr int kD = 128;            // index key and query head width
constexpr int kPoolThreads = 128;  // pooling blocks: 4 waves
constexpr int kSlots = 8;          // row slots of the pooling lanes
constexpr int kCarryRows = 8;      // rows of a sequence's carry area
constexpr int kMaxRatio = 8;       // produce's ratios: 2 .. 8
constexpr int kHeads = 4;          // index query heads
constexpr int kQueryItems = 8;     // (row, head) items a query block
constexpr int kThreads = 256;
constexpr int kGroups = 4;         // wave groups of a tile
constexpr int kMaxGridY = 65535;
constexpr int64_t kMax32 = std::numeric_limits<int32_t>::max();

// An LDS word's bits or-ed in, atomically (ds_or_b32 on the GPU).
VK_DEVICE void lds_or(uint32_t* p, uint32_t v) {
#if defined(VK_HIP)
  (void)__hip_atomic_fetch_or(p, v, __ATOMIC_RELAXED, __HIP_MEMORY_SCOPE_WORKGROUP);
#else
  std::atomic_ref<uint32_t>(*p).fetch_or(v, std::memory_order_relaxed);
#endif
}

// One bf16 of global memory, counted as traffic on the CPU runtime like the vector loads.
VK_DEVICE uint32_t load_bf16(const vk::bf16* p) {
#if defined(VK_CPU)
  vk::detail::count_read(2);
#endif
  return p->bits;
}

// ---- pooling -----------------------------------------------------------------------------------

struct PoolLds {
  float part[kPoolThreads / vk::kWaveSize];  // a wave's sum of squares
  float scale;
};
static_assert(sizeof(PoolLds) == 20);

struct PoolLane {
  int wave, slot, vec;
};
VK_DEVICE PoolLane pool_lane() {
  const int t = static_cast<int>(threadIdx.x), l = t % vk::kWaveSize;
  return {t / vk::kWaveSize, l / 4, 4 * (t / vk::kWaveSize) + l % 4};
}

// s += the 8 values at p (a bf16 row's vector).
VK_DEVICE void add_row8(float (&s)[8], const vk::bf16* p) {
  float x[8];
  rows::load8(p, x);
  for (int e = 0; e < 8; ++e) s[e] = s[e] + x[e];
}

// The 8 slot sums of the lane's columns, added as ((s0 + s1) + (s2 + s3)) + ((s4 + s5) + ...):
// every lane of a vector ends with the same bits.
VK_DEVICE void slot_tree(float (&s)[8]) {
  for (int e = 0; e < 8; ++e) s[e] = s[e] + vk::shfl_xor_reg<4>(s[e]);
  for (int e = 0; e < 8; ++e) s[e] = s[e] + vk::shfl_xor_reg<8>(s[e]);
  for (int e = 0; e < 8; ++e) s[e] = s[e] + vk::shfl_xor_reg<16>(s[e]);
}

// m = S / R, then out = bf16(m x rsqrt(sum m^2 / 128 + eps) x w) into out_row (nothing stored
// when it is null). Every thread of the block calls it.
VK_DEVICE void pool_finish(float (&s)[8], int32_t ratio, const vk::bf16* w, float eps,
                           vk::bf16* out_row, PoolLds& lds) {
  const PoolLane L = pool_lane();
  const float r = static_cast<float>(ratio);
  float m[8];
  for (int e = 0; e < 8; ++e) m[e] = s[e] / r;
  const float sq = rows::wave_sum(L.slot == 0 ? rows::sumsq8(m) : 0.0f);
  if (vk::lane_id() == 0) lds.part[L.wave] = sq;
  __syncthreads();
  if (threadIdx.x == 0)
    lds.scale = rows::rms_scale(((lds.part[0] + lds.part[1]) + lds.part[2]) + lds.part[3], kD, eps);
  __syncthreads();
  if (L.slot != 0 || out_row == nullptr) return;
  const float scale = lds.scale;
  float w8[8];
  rows::load8(w + 8 * L.vec, w8);
  for (int e = 0; e < 8; ++e) m[e] = m[e] * scale * w8[e];
  vk::store16(out_row + 8 * L.vec, rows::pack8(m));
}

template <int D>
__global__ __launch_bounds__(kPoolThreads) void qwen4exp_indexer_pool_norm_kernel(
    const vk::bf16* in0, const vk::bf16* in1, vk::bf16* out, int32_t ratio, float eps) {
  static_assert(D == kD);
  __shared__ PoolLds lds;
  const PoolLane L = pool_lane();
  const int64_t b = blockIdx.x;
  const vk::bf16* rows = in0 + b * ratio * D + 8 * L.vec;
  float s[8];
  for (float& x : s) x = -0.0f;
  for (int64_t j = L.slot; j < ratio; j += kSlots) add_row8(s, rows + j * D);
  slot_tree(s);
  pool_finish(s, ratio, in1, eps, out + b * D, lds);
}

struct ProduceLds {
  PoolLds pool;
  int64_t pos;
  int32_t row0, len;
  uint32_t last;
};

template <int D>
__global__ __launch_bounds__(kPoolThreads) void qwen4exp_qsa_produce_kernel(
    const vk::bf16* k, int64_t k_stride, vk::bf16* inout, int64_t* inout_pos, const int32_t* in0,
    const int32_t* in1, const int32_t* in2, const int32_t* in3, const int64_t* in4,
    const int32_t* in5, const vk::bf16* in6, const float* in7, vk::bf16* out, int64_t p15,
    int64_t p14, int32_t ratio, float beta) {
  static_assert(D == kD);
  (void)in2, (void)in3, (void)in4, (void)in5, (void)in7, (void)p15;
  __shared__ ProduceLds lds;
  const int t = static_cast<int>(threadIdx.x);
  const int64_t s = blockIdx.y;
  if (t == 0) {
    const int64_t p = inout_pos[s];
    const int32_t len = in0[s + 1] - in0[s];
    lds.pos = p < 0 ? 0 : p;
    lds.row0 = in0[s];
    lds.len = len < 0 ? 0 : len;
  }
  __syncthreads();
  const int64_t P = lds.pos, row0 = lds.row0, L = lds.len, R = ratio;
  const int64_t pending = P % R, total = pending + L, done = total / R;
  vk::bf16* carry = inout + s * kCarryRows * D;
  // concatenation row c: the carry's rows, then the new rows
  auto row_of = [&](int64_t c) -> const vk::bf16* {
    return c < pending ? carry + c * D : k + (row0 + c - pending) * k_stride;
  };

  const PoolLane lane = pool_lane();
  for (int64_t j = blockIdx.x; j < done; j += gridDim.x) {
    float sum[8];
    for (float& x : sum) x = -0.0f;
    if (lane.slot < R) add_row8(sum, row_of(j * R + lane.slot) + 8 * lane.vec);
    slot_tree(sum);
    const int64_t b = P / R + j;
    const int64_t page = in1[s * p14 + b / kv::kPage];
    pool_finish(sum, ratio, in6, beta,
                page >= 0 ? out + (page * kv::kPage + b % kv::kPage) * D : nullptr, lds.pool);
  }

  // The last x-block of the sequence to arrive moves the new carry and the position.
  uint32_t* counter = reinterpret_cast<uint32_t*>(carry + (kCarryRows - 1) * D);
  __threadfence();
  __syncthreads();
  if (t == 0) lds.last = vk::atomic_add(counter, 1u) == gridDim.x - 1;
  __syncthreads();
  if (!lds.last) return;
  __threadfence();
  const int64_t i = t / (D / 8), c = done * R + i;
  if (i < total - done * R && c >= pending)
    vk::store16(carry + i * D + 8 * (t % (D / 8)), vk::load16(row_of(c) + 8 * (t % (D / 8))));
  if (t == 0) {
    inout_pos[s] = P + L;
    vk::atomic_exch(counter, 0u);
  }
}

// ---- index query -------------------------------------------------------------------------------

template <int D, int Items>
__global__ __launch_bounds__(kThreads) void qwen4exp_indexer_q_kernel(
    const vk::bf16* qk, int64_t qk_stride, const vk::f32x4* fvec, const float* f0, const float* f1,
    vk::bf16* out, int64_t M, int32_t heads, float inv_d, float alpha) {
  static_assert(D == kD && Items == kQueryItems && Items * vk::kWaveSize == kThreads);
  constexpr int kRows = Items / kHeads;
  constexpr int kRowVecs = kHeads * D / 8;  // 16-byte vectors of a row's query columns
  __shared__ vk::u32x4 stage[kRows][kRowVecs];
  const int t = static_cast<int>(threadIdx.x);
  const int64_t row0 = static_cast<int64_t>(blockIdx.x) * kRows;
  if (t < kRows * kRowVecs) {
    const int64_t row = row0 + t / kRowVecs;
    if (row < M)
      stage[t / kRowVecs][t % kRowVecs] = vk::load16(qk + row * qk_stride + 8 * (t % kRowVecs));
  }
  __syncthreads();
  const int wave = t / vk::kWaveSize, l = t % vk::kWaveSize;
  const int h = wave % kHeads;
  const int64_t row = row0 + wave / kHeads;
  if (row >= M) return;  // the whole wave
  const vk::u32x4 v = stage[wave / kHeads][h * (D / 8) + l / 2];
  const uint32_t w0 = l % 2 ? v[2] : v[0], w1 = l % 2 ? v[3] : v[1];
  const float q[4] = {vk::bits_float(w0 << 16), vk::bits_float(w0 & 0xffff0000u),
                      vk::bits_float(w1 << 16), vk::bits_float(w1 & 0xffff0000u)};
  float ss = 0.0f;
  for (float x : q) ss = vk::fmaf_(x, x, ss);
  ss = rows::wave_sum(ss);
  const float r = 1.0f / vk::sqrtf_(ss * inv_d + 1e-6f);
  const float c = alpha * (f0[row * heads + h] * f1[h]);
  const vk::f32x4 f = __builtin_bit_cast(vk::f32x4, vk::load16(fvec + l));
  uint32_t o[2];
  for (int p = 0; p < 2; ++p)
    o[p] = static_cast<uint32_t>(vk::to_bf16(((q[2 * p] * r) * f[2 * p]) * c).bits) |
           static_cast<uint32_t>(vk::to_bf16(((q[2 * p + 1] * r) * f[2 * p + 1]) * c).bits) << 16;
  vk::store8(out + (row * heads + h) * D + 4 * l, vk::u32x2{o[0], o[1]});
}

// ---- tile axis ---------------------------------------------------------------------------------

struct AxisLds {
  uint32_t wave_sum[kThreads / vk::kWaveSize];
  int64_t pos[kGroups];  // four-row tiles: the rows' pick_pos
};
// The host's LDS limit (line 918) sets kQsaAxisStaticLds aside for this.
static_assert(sizeof(AxisLds) <= kQsaAxisStaticLds);

// Exclusive scan of v over the block and its total; every thread calls it.
VK_DEVICE uint32_t block_scan(uint32_t v, uint32_t* sums, uint32_t& total) {
  const int t = static_cast<int>(threadIdx.x);
  const int wave = t / vk::kWaveSize, lane = t % vk::kWaveSize;
  uint32_t incl = v;
  for (int d = 1; d < vk::kWaveSize; d *= 2) {
    const uint32_t o = vk::shfl_up(incl, d);
    if (lane >= d) incl += o;
  }
  if (lane == vk::kWaveSize - 1) sums[wave] = incl;
  __syncthreads();
  uint32_t before = incl - v;
  total = 0;
  for (int w = 0; w < kThreads / vk::kWaveSize; ++w) {
    if (w < wave) before += sums[w];
    total += sums[w];
  }
  return before;
}

// Calls f(local row, row, block) for every block the tile's rows pick (their picks, then their
// own block), each thread serving wave group t / 64: rows g T/4 .. (g + 1) T/4 - 1 of the tile.
template <class F>
VK_DEVICE void for_each_pick(const int32_t* picks, const int32_t* pick_cnt, const int64_t* pick_pos,
                             int64_t r0, int nrows, int T, int64_t R, int64_t pick_stride,
                             bool picks_vec, F&& f) {
  constexpr int kGroupThreads = kThreads / kGroups;
  const int t = static_cast<int>(threadIdx.x), g = t / kGroupThreads, u = t % kGroupThreads;
  const int per = T / kGroups;
  for (int k = 0; k < per; ++k) {
    const int rl = g * per + k;
    if (rl >= nrows) break;
    const int64_t r = r0 + rl;
    int64_t cnt = pick_cnt[r];
    cnt = cnt < 0 ? 0 : (cnt < pick_stride ? cnt : pick_stride);
    const int32_t* pr = picks + r * pick_stride;
    if (picks_vec) {
      for (int64_t i = 4 * u; i < cnt; i += 4 * kGroupThreads) {
        const vk::u32x4 v = vk::load16(pr + i);
        for (int e = 0; e < 4; ++e)
          if (i + e < cnt) f(rl, r, static_cast<int64_t>(static_cast<int32_t>(v[e])));
      }
    } else {
      for (int64_t i = u; i < cnt; i += kGroupThreads) f(rl, r, static_cast<int64_t>(pr[i]));
    }
    if (u == 0) {
      const int64_t pp = pick_pos[r];
      if (pp >= 0) f(rl, r, pp / R);
    }
  }
}
}  // namespace (the tile axis kernel: its dynamic LDS is an extern array, external linkage)
template <int Threads, bool R4, bool P4>
__global__ __launch_bounds__(Threads) void qwen4exp_qsa_tile_axis_kernel(
    const int32_t* picks, const int32_t* pick_cnt, const int64_t* pick_pos, int32_t* axis_idx,
    int32_t* axis_cnt, int8_t* mask_plane, int32_t rows, int64_t pick_stride, int64_t cells,
    int64_t mask_width, int32_t words, int32_t tile_rows, int32_t ratio, bool picks_vec,
    bool idx_vec, QsaAxisLayout L) {
  static_assert(Threads == kThreads && kQsaMaxWords % Threads == 0);
  VK_DYNAMIC_LDS(unsigned char, dyn);
  __shared__ AxisLds lds;
  const int T = R4 ? 4 : tile_rows;
  const int64_t R = P4 ? 4 : ratio;
  const int t = static_cast<int>(threadIdx.x);
  const int64_t tile = blockIdx.x, r0 = tile * T;
  const int nrows = static_cast<int>(rows - r0 < T ? rows - r0 : T);
  uint32_t* bits = reinterpret_cast<uint32_t*>(dyn);  // bitset g at bits + g * words
  uint16_t* uni = reinterpret_cast<uint16_t*>(dyn + L.offset_c);
  uint8_t* groups = dyn + L.offset_d;
  const int64_t nbits = 32 * int64_t{words};

  // 1. the four bitsets: cleared, then every pick marked in its wave group's
  for (int i = t; i < words; i += Threads)
    reinterpret_cast<vk::u32x4*>(bits)[i] = vk::u32x4{0, 0, 0, 0};
  if (R4 && t < kGroups) lds.pos[t] = t < nrows ? pick_pos[r0 + t] : -1;
  __syncthreads();
  const int g = t / (Threads / kGroups);
  for_each_pick(picks, pick_cnt, pick_pos, r0, nrows, T, R, pick_stride, picks_vec,
                [&](int, int64_t, int64_t b) {
                  if (b >= 0 && b < nbits) lds_or(bits + g * words + (b >> 5), 1u << (b & 31));
                });
  __syncthreads();

  // 2. the union, compacted by a prefix sum of its words' set bits
  constexpr int kPer = kQsaMaxWords / Threads;
  auto word = [&](int w) {
    return bits[w] | bits[words + w] | bits[2 * words + w] | bits[3 * words + w];
  };
  uint32_t here = 0;
  for (int i = 0; i < kPer; ++i)
    if (t * kPer + i < words) here += __builtin_popcount(word(t * kPer + i));
  uint32_t total;
  uint32_t rank = block_scan(here, lds.wave_sum, total);
  for (int i = 0; i < kPer; ++i) {
    const int w = t * kPer + i;
    if (w >= words) break;
    for (uint32_t m = word(w); m != 0; m &= m - 1) {
      const int bit = __builtin_ctz(m);
      uni[rank] = static_cast<uint16_t>(32 * w + bit);
      if constexpr (R4) {
        uint32_t gm = 0;
        for (int q = 0; q < kGroups; ++q) gm |= (bits[q * words + w] >> bit & 1u) << q;
        groups[rank] = static_cast<uint8_t>(gm);
      }
      ++rank;
    }
  }
  const int64_t kept = total < static_cast<uint32_t>(L.axis_entries) ? total : L.axis_entries;
  if (t == 0) axis_cnt[tile] = static_cast<int32_t>(kept * R);
  __syncthreads();
  const int64_t ncell = kept * R;

  // 3. axis_idx: the cells' positions, then -1
  int32_t* idx = axis_idx + tile * cells;
  auto cell_pos = [&](int64_t c) -> uint32_t {
    return c < ncell ? static_cast<uint32_t>(uni[c / R] * R + c % R) : ~0u;
  };
  if (idx_vec) {
    for (int64_t c = 4 * t; c < cells; c += 4 * Threads) {
      vk::u32x4 v;
      if (P4 && c < ncell) {
        const uint32_t p = static_cast<uint32_t>(uni[c / 4]) * 4;
        v = vk::u32x4{p, p + 1, p + 2, p + 3};
      } else {
        v = vk::u32x4{cell_pos(c), cell_pos(c + 1), cell_pos(c + 2), cell_pos(c + 3)};
      }
      vk::store16(idx + c, v);
    }
  } else {
    for (int64_t c = t; c < cells; c += Threads) idx[c] = static_cast<int32_t>(cell_pos(c));
  }

  // 4. the mask plane, [0, cells) of each row
  const int64_t chunks = cells / 16;
  if constexpr (R4) {
    // a quarter of the block a row, 16 cells a thread and step
    const int rl = t / (Threads / kGroups);
    const int64_t pp = lds.pos[rl];
    for (int64_t ch = t % (Threads / kGroups); rl < nrows && ch < chunks; ch += Threads / kGroups) {
      const int64_t c0 = ch * 16;
      uint32_t v[4] = {0, 0, 0, 0};
      if constexpr (P4) {
        // four blocks of four cells: one union entry and one byte of row bits each
        for (int k = 0; k < 4; ++k) {
          const int64_t a = ch * 4 + k;
          if (a >= kept || !(groups[a] >> rl & 1)) continue;
          const int64_t p0 = int64_t{uni[a]} * 4;
          for (int e = 0; e < 4; ++e) v[k] |= static_cast<uint32_t>(p0 + e <= pp) << (8 * e);
        }
      } else {
        int64_t a = c0 / R, off = c0 - a * R;  // the cell's union entry and place in its block
#pragma unroll
        for (int e = 0; e < 16; ++e) {
          const bool on = a < kept && (groups[a] >> rl & 1) && uni[a] * R + off <= pp;
          v[e / 4] |= static_cast<uint32_t>(on) << (8 * (e % 4));
          if (++off == R) off = 0, ++a;
        }
      }
      vk::store16(mask_plane + (r0 + rl) * mask_width + c0, vk::u32x4{v[0], v[1], v[2], v[3]});
    }
  } else {
    for (int rl = 0; rl < nrows; ++rl)
      for (int64_t ch = t; ch < chunks; ch += Threads)
        vk::store16(mask_plane + (r0 + rl) * mask_width + ch * 16, vk::u32x4{0, 0, 0, 0});
    __syncthreads();
    for_each_pick(picks, pick_cnt, pick_pos, r0, nrows, T, R, pick_stride, picks_vec,
                  [&](int, int64_t r, int64_t b) {
                    if (b < 0 || b >= nbits) return;
                    uint32_t lo = 0, hi = total;  // first union entry >= b
                    while (lo < hi) {
                      const uint32_t mid = (lo + hi) / 2;
                      if (uni[mid] < b)
                        lo = mid + 1;
                      else
                        hi = mid;
                    }
                    if (lo >= kept || uni[lo] != b) return;
                    const int64_t pp = pick_pos[r];
                    int8_t* m = mask_plane + r * mask_width + lo * R;
                    if constexpr (P4) {
                      uint32_t v = 0;
                      for (int e = 0; e < 4; ++e)
                        v |= static_cast<uint32_t>(b * 4 + e <= pp) << (8 * e);
                      vk::store4(m, v);
                    } else {
                      for (int64_t e = 0; e < R; ++e) m[e] = b * R + e <= pp ? 1 : 0;
                    }
                  });
  }
}
namespace {
// ---- gather ------------------------------------------------------------------------------------

// What a geometry's pools hold: heads and head size, and whether there is a value pool.
template <class G>
struct GatherShape;
template <>
struct GatherShape<Qwen38FlashNext> {
  static constexpr int kHeads = Qwen38FlashNext::kKvHeads, kDim = Qwen38FlashNext::kHeadDim;
  static constexpr bool kValues = true;
};
template <>
struct GatherShape<DeepSeekV4Flash> {  // one latent head of 512, read as keys and values
  static constexpr int kHeads = 1, kDim = 512;
  static constexpr bool kValues = false;
};

template <class G, int Page>
__global__ __launch_bounds__(kThreads) void qwen4exp_qsa_gather_kernel(
    const vk::bf16* src0, const vk::bf16* src1, const int32_t* in0, const int32_t* in1,
    const int32_t* in2, const int64_t* in3, const int32_t* in4, vk::bf16* dst0, vk::bf16* dst1,
    int32_t* dst_idx, int64_t s0, int64_t pages, int64_t s1, int32_t ratio, int32_t cap) {
  static_assert(Page == kv::kPage);
  using S = GatherShape<G>;
  constexpr int kHkv = S::kHeads, kDim = S::kDim, kVecs = kDim / 8;
  (void)ratio;
  __shared__ int64_t slot[Page];  // source slot of each cell, -1 for a zero cell
  const int t = static_cast<int>(threadIdx.x);
  const int64_t j = blockIdx.x, i = blockIdx.y, h = blockIdx.z;
  const int64_t dpage = i * pages + j;
  if (t < Page) {
    const int64_t c = j * Page + t;
    const int64_t n = in1[i] < cap ? in1[i] : cap;
    int64_t sl = -1, p = -1;
    if (c < n) {
      const int64_t pos = in0[i * s1 + c];
      if (pos >= 0 && pos <= in3[i]) {
        const int64_t e = in2[in4[i] * s0 + pos / Page];
        if (e >= 0) sl = e * Page + pos % Page, p = pos;
      }
    }
    slot[t] = sl;
    if (h == 0) dst_idx[dpage * Page + t] = static_cast<int32_t>(p);
  }
  __syncthreads();

  // Every load of the thread is issued before the first store: the registers a load fills are
  // zeroed before it (a zero cell keeps them), so no join waits for an earlier load.
  constexpr int kKeyIters = Page * kVecs / kThreads;
  static_assert(kKeyIters * kThreads == Page * kVecs);
  vk::u32x4 x[kKeyIters];
#pragma unroll
  for (int it = 0; it < kKeyIters; ++it) {
    const int q = t + it * kThreads, cell = q / kVecs, d = 8 * (q % kVecs);
    const int64_t sl = slot[cell];
    x[it] = vk::u32x4{0, 0, 0, 0};
    if (sl >= 0) x[it] = vk::load16(src0 + kv::key_offset(sl / Page, h, sl % Page, d, kHkv, kDim));
  }
  if constexpr (S::kValues) {
    static_assert(kDim == kThreads, "one value column a thread");
    const int d = t;
    // A group of 4 cells that is one aligned run of slots moves in one 8-byte load, any other
    // cell in one bf16 load; all are issued before the values are packed.
    bool run[Page / 4];
    vk::u32x2 r8[Page / 4];
    uint32_t r2[Page];
#pragma unroll
    for (int q = 0; q < Page / 4; ++q) {
      const int64_t a = slot[4 * q];
      run[q] = a >= 0 && a % 4 == 0 && slot[4 * q + 1] == a + 1 && slot[4 * q + 2] == a + 2 &&
               slot[4 * q + 3] == a + 3;
      r8[q] = vk::u32x2{0, 0};
      if (run[q]) r8[q] = vk::load8(src1 + kv::value_offset(a / Page, h, a % Page, d, kHkv, kDim));
#pragma unroll
      for (int e = 0; e < 4; ++e) {
        const int64_t sl = slot[4 * q + e];
        r2[4 * q + e] = 0;
        if (!run[q] && sl >= 0)
          r2[4 * q + e] =
              load_bf16(src1 + kv::value_offset(sl / Page, h, sl % Page, d, kHkv, kDim));
      }
    }
    uint32_t w[Page / 2];
#pragma unroll
    for (int q = 0; q < Page / 4; ++q) {
      w[2 * q] = run[q] ? r8[q][0] : r2[4 * q] | r2[4 * q + 1] << 16;
      w[2 * q + 1] = run[q] ? r8[q][1] : r2[4 * q + 2] | r2[4 * q + 3] << 16;
    }
    vk::bf16* out = dst1 + kv::value_offset(dpage, h, 0, d, kHkv, kDim);
    vk::store16(out, vk::u32x4{w[0], w[1], w[2], w[3]});
    vk::store16(out + 8, vk::u32x4{w[4], w[5], w[6], w[7]});
  }
#pragma unroll
  for (int it = 0; it < kKeyIters; ++it) {
    const int q = t + it * kThreads;
    vk::store16(dst0 + kv::key_offset(dpage, h, q / kVecs, 8 * (q % kVecs), kHkv, kDim), x[it]);
  }
}

// The tile-axis kernel's arguments, and its four instances by (tile_rows == 4, ratio == 4): the
// instance of four-row tiles receives the constant 4 as tile_rows, that of ratio 4 as ratio.
struct AxisArgs {
  const int32_t* picks;
  const int32_t* pick_cnt;
  const int64_t* pick_pos;
  int32_t* axis_idx;
  int32_t* axis_cnt;
  int8_t* mask_plane;
  int32_t rows;
  int64_t pick_stride, cells, mask_width;
  int32_t words, tile_rows, ratio;
  bool picks_vec, idx_vec;
  QsaAxisLayout layout;
};

template <bool R4, bool P4>
void launch_axis(const AxisArgs& a, uint32_t tiles, hipStream_t stream) {
  (void)vk::launch<&qwen4exp_qsa_tile_axis_kernel<kThreads, R4, P4>>(
      dim3(tiles), dim3(kThreads), static_cast<size_t>(a.layout.dyn_bytes), stream, a.picks,
      a.pick_cnt, a.pick_pos, a.axis_idx, a.axis_cnt, a.mask_plane, a.rows, a.pick_stride, a.cells,
      a.mask_width, a.words, R4 ? 4 : a.tile_rows, P4 ? 4 : a.ratio, a.picks_vec, a.idx_vec,
      a.layout);
}

constexpr void (*kAxisLaunch[2][2])(const AxisArgs&, uint32_t, hipStream_t) = {
    {&launch_axis<false, false>, &launch_axis<false, true>},
    {&launch_axis<true, false>, &launch_axis<true, true>},
};

// ---- entries: boundary checks ------------------------------------------------------------------

void in_range(const char* op, const char* name, int64_t v, int64_t lo, int64_t hi) {
  if (v < lo || v > hi)
    fatal(kSrc, kCountLine, "%s: %s must lie in %lld..%lld (got %lld)", op, name,
          static_cast<long long>(lo), static_cast<long long>(hi), static_cast<long long>(v));
}
void count_at_most(const char* op, const char* name, int64_t v, int64_t max) {
  in_range(op, name, v, 0, max);
}
void present(const char* op, const char* name, const void* p) {
  check_not_null(p, kSrc, kNullLine, op, name);
}
void vectors(const char* op, const char* name, const void* p) {
  check_not_null(p, kSrc, kNullLine, op, name);
  check_aligned16(p, kSrc, kAlignLine, op, name);
}

}  // namespace

void qwen4exp_indexer_pool_norm(const vk::bf16* in0, const vk::bf16* in1, vk::bf16* out, int64_t n,
                                int64_t D, int64_t ratio, float eps, hipStream_t stream) {
  if (n == 0) return;
  if (D != kD)
    fatal(kSrc, kPoolDLine, "qwen4exp_indexer_pool_norm: no instantiation for D %lld",
          static_cast<long long>(D));
  if (ratio < 1) fatal(kSrc, kPoolRatioLine, "qwen4exp_indexer_pool_norm: ratio must be positive");
  constexpr const char* op = "qwen4exp_indexer_pool_norm";
  count_at_most(op, "n", n, kMaxGridX);
  count_at_most(op, "ratio", ratio, kMax32);
  vectors(op, "in0", in0);
  vectors(op, "in1", in1);
  vectors(op, "out", out);
  (void)vk::launch<&qwen4exp_indexer_pool_norm_kernel<kD>>(dim3(static_cast<uint32_t>(n)),
                                                           dim3(kPoolThreads), 0, stream, in0, in1,
                                                           out, static_cast<int32_t>(ratio), eps);
}

void qwen4exp_qsa_produce(const vk::bf16* k, int64_t k_stride, vk::bf16* inout, int64_t* inout_pos,
                          const int32_t* in0, const int32_t* in1, const int32_t* in2,
                          const int32_t* in3, const int64_t* in4, const int32_t* in5,
                          const vk::bf16* in6, const float* in7, vk::bf16* out, int64_t n,
                          int64_t p14, int64_t p15, int64_t x_blocks, int64_t D, int64_t ratio,
                          float beta, hipStream_t stream) {
  if (n == 0) return;
  if (D != kD)
    fatal(kSrc, kProduceDLine, "qwen4exp_qsa_produce: no instantiation for D %lld",
          static_cast<long long>(D));
  if (ratio < 2 || ratio > kMaxRatio)
    fatal(kSrc, kProduceRatioLine, "qwen4exp_qsa_produce: ratio %lld is outside [2, %d]",
          static_cast<long long>(ratio), kMaxRatio);
  if (k_stride < kD)
    fatal(kSrc, kProduceStrideLine, "qwen4exp_qsa_produce: k_stride %lld is narrower than D %lld",
          static_cast<long long>(k_stride), static_cast<long long>(kD));
  constexpr const char* op = "qwen4exp_qsa_produce";
  count_at_most(op, "n", n, kMaxGridY);
  count_at_most(op, "x_blocks", x_blocks < 1 ? 1 : x_blocks, kMaxGridX);
  count_at_most(op, "p14", p14, std::numeric_limits<int64_t>::max() / n);
  if (k_stride % 8 != 0)
    fatal(kSrc, kAlignLine,
          "%s: k_stride must keep rows 16-byte aligned (got %lld elements of 2 bytes)", op,
          static_cast<long long>(k_stride));
  vectors(op, "k", k);
  vectors(op, "inout", inout);
  present(op, "inout_pos", inout_pos);
  present(op, "in0", in0);
  present(op, "in1", in1);
  vectors(op, "in6", in6);
  vectors(op, "out", out);
  const dim3 grid(static_cast<uint32_t>(x_blocks < 1 ? 1 : x_blocks), static_cast<uint32_t>(n));
  (void)vk::launch<&qwen4exp_qsa_produce_kernel<kD>>(
      grid, dim3(kPoolThreads), 0, stream, k, k_stride, inout, inout_pos, in0, in1, in2, in3, in4,
      in5, in6, in7, out, p15, p14, static_cast<int32_t>(ratio), beta);
}

void qwen4exp_indexer_q(const vk::bf16* qk, int64_t qk_stride, const vk::f32x4* fvec,
                        const float* f0, const float* f1, vk::bf16* out, int64_t M, int64_t heads,
                        int64_t D, float alpha, hipStream_t stream) {
  if (M == 0) return;
  if (heads != kHeads || D != kD)
    fatal(kSrc, kQueryShapeLine, "qwen4exp_indexer_q: no instantiation for %lld heads of %lld",
          static_cast<long long>(heads), static_cast<long long>(D));
  if (qk_stride < kHeads * kD || qk_stride % 8 != 0)
    fatal(kSrc, kQueryStrideLine,
          "qwen4exp_indexer_q: qk_stride %lld must be a multiple of 8 covering %lld columns",
          static_cast<long long>(qk_stride), static_cast<long long>(kHeads * kD));
  constexpr const char* op = "qwen4exp_indexer_q";
  constexpr int kRowsPerBlock = kQueryItems / kHeads;
  count_at_most(op, "M", M, grid_rows(1, kRowsPerBlock));
  // The scores sum ReLU(q . k) over heads of unit weight, which a negative scale would flip.
  check_nonneg_real(op, "alpha", alpha);
  vectors(op, "qk", qk);
  vectors(op, "fvec", fvec);
  present(op, "f0", f0);
  present(op, "f1", f1);
  vectors(op, "out", out);
  (void)vk::launch<&qwen4exp_indexer_q_kernel<kD, kQueryItems>>(
      dim3(static_cast<uint32_t>((M + kRowsPerBlock - 1) / kRowsPerBlock)), dim3(kThreads), 0,
      stream, qk, qk_stride, fvec, f0, f1, out, M, static_cast<int32_t>(kHeads), 0.0078125f, alpha);
}

void qwen4exp_qsa_tile_axis(const int32_t* picks, const int32_t* pick_cnt, const int64_t* pick_pos,
                            int32_t* axis_idx, int32_t* axis_cnt, int8_t* mask_plane, int64_t rows,
                            int64_t pick_stride, int64_t cells, int64_t mask_width, int64_t blocks,
                            int64_t tile_rows, int64_t ratio, hipStream_t stream) {
  if (rows == 0) return;
  const int64_t words = qsa_axis_words(blocks);
  if (words > kQsaMaxWords)
    fatal(kSrc, kAxisWordsLine,
          "qwen4exp_qsa_tile_axis: %lld blocks need %lld bitset words, past the %d this kernel "
          "stages",
          static_cast<long long>(blocks), static_cast<long long>(words),
          static_cast<int>(kQsaMaxWords));
  // A ratio of 0 or below fails here, before cells is divided by it.
  if (ratio <= 0 || mask_width < cells || cells % ratio != 0)
    fatal(kSrc, kAxisCellsLine,
          "qwen4exp_qsa_tile_axis: an axis of %lld cells at ratio %lld under a mask of %lld",
          static_cast<long long>(cells), static_cast<long long>(ratio),
          static_cast<long long>(mask_width));
  // No rows a tile fails here, before the grid is divided by it.
  if (tile_rows <= 0 || tile_rows % kGroups != 0)
    fatal(kSrc, kAxisRowsLine,
          "qwen4exp_qsa_tile_axis: a %lld-row tile does not split into %d wave groups",
          static_cast<long long>(tile_rows), kGroups);
  if (cells % 16 != 0 || mask_width % 16 != 0 || reinterpret_cast<uintptr_t>(mask_plane) % 16 != 0)
    fatal(kSrc, kAxisStoreLine, "qwen4exp_qsa_tile_axis: the mask plane is cleared in 16 B stores");
  if (blocks < 0 || cells < 0 || pick_stride < 0)
    fatal(kSrc, kAxisNegativeLine,
          "qwen4exp_qsa_tile_axis: blocks %lld, cells %lld and pick_stride %lld must not be "
          "negative",
          static_cast<long long>(blocks), static_cast<long long>(cells),
          static_cast<long long>(pick_stride));
  const QsaAxisLayout layout = qsa_axis_layout(blocks, pick_stride, cells, ratio, tile_rows);
  if (layout.dyn_bytes + kQsaAxisStaticLds > 65536)
    fatal(kSrc, kAxisLdsLine,
          "qwen4exp_qsa_tile_axis: %d bytes of LDS for %lld words and a %lld-entry union",
          static_cast<int>(layout.dyn_bytes + kQsaAxisStaticLds), static_cast<long long>(words),
          static_cast<long long>(layout.union_entries));

  constexpr const char* op = "qwen4exp_qsa_tile_axis";
  count_at_most(op, "rows", rows, kMax32);
  count_at_most(op, "tile_rows", tile_rows, kMax32);
  count_at_most(op, "ratio", ratio, kMax32);
  // A cell's position (block x ratio + offset) and a tile's axis count are int32 in the kernel;
  // blocks <= 65536 keeps the product in int64.
  count_at_most(op, "blocks x ratio", blocks * ratio, kMax32);
  const int64_t tiles = (rows + tile_rows - 1) / tile_rows;
  count_at_most(op, "pick_stride", pick_stride, std::numeric_limits<int64_t>::max() / rows);
  count_at_most(op, "mask_width", mask_width, std::numeric_limits<int64_t>::max() / rows);
  count_at_most(op, "cells", cells, std::numeric_limits<int64_t>::max() / tiles);
  if (pick_stride > 0) present(op, "picks", picks);
  present(op, "pick_cnt", pick_cnt);
  present(op, "pick_pos", pick_pos);
  present(op, "axis_cnt", axis_cnt);
  if (cells > 0) {
    present(op, "axis_idx", axis_idx);
    present(op, "mask_plane", mask_plane);
  }

  const AxisArgs args{picks,
                      pick_cnt,
                      pick_pos,
                      axis_idx,
                      axis_cnt,
                      mask_plane,
                      static_cast<int32_t>(rows),
                      pick_stride,
                      cells,
                      mask_width,
                      static_cast<int32_t>(words),
                      static_cast<int32_t>(tile_rows),
                      static_cast<int32_t>(ratio),
                      reinterpret_cast<uintptr_t>(picks) % 16 == 0 && pick_stride % 4 == 0,
                      reinterpret_cast<uintptr_t>(axis_idx) % 16 == 0,
                      layout};
  kAxisLaunch[tile_rows == 4][ratio == 4](args, static_cast<uint32_t>(tiles), stream);
}

void qwen4exp_qsa_gather(const vk::bf16* src0, const vk::bf16* src1, const int32_t* in0,
                         const int32_t* in1, const int32_t* in2, const int64_t* in3,
                         const int32_t* in4, vk::bf16* dst0, vk::bf16* dst1, int32_t* dst_idx,
                         int64_t n, int64_t s0, int64_t pages, int64_t s1, int64_t ratio,
                         int64_t count, int64_t page, hipStream_t stream) {
  if (n == 0) return;
  if (ratio < 1)
    fatal(kSrc, kGatherRatioLine, "qwen4exp_qsa_gather: ratio must be positive, got %lld",
          static_cast<long long>(ratio));
  if (page != kv::kPage) fail_kv_page(page);
  with_geometry_of<Qwen38FlashNext, DeepSeekV4Flash>([&]<class G>(G) {
    using S = GatherShape<G>;
    // ratio x (count + 1) - 1 cells, in 128 bits: no int64 value of count or pages overflows it
    const __int128 needed = static_cast<__int128>(ratio) * (static_cast<__int128>(count) + 1) - 1;
    if (static_cast<__int128>(pages) * kv::kPage < needed) {
      constexpr int64_t kTop = std::numeric_limits<int64_t>::max();
      fatal(kSrc, kGatherFitLine, "qwen4exp_qsa_gather: %lld pages of %lld cannot hold %lld cells",
            static_cast<long long>(pages), static_cast<long long>(kv::kPage),
            static_cast<long long>(needed > kTop ? kTop : static_cast<int64_t>(needed)));
    }

    constexpr const char* op = "qwen4exp_qsa_gather";
    count_at_most(op, "n", n, kMaxGridY);
    count_at_most(op, "count", count, std::numeric_limits<int64_t>::max());
    in_range(op, "pages", pages, 1, kMax32 / kv::kPage);
    count_at_most(op, "s0", s0, std::numeric_limits<int64_t>::max());
    count_at_most(op, "s1", s1, std::numeric_limits<int64_t>::max() / n);
    vectors(op, "src0", src0);
    present(op, "in0", in0);
    present(op, "in1", in1);
    present(op, "in2", in2);
    present(op, "in3", in3);
    present(op, "in4", in4);
    vectors(op, "dst0", dst0);
    present(op, "dst_idx", dst_idx);
    if constexpr (S::kValues) {
      vectors(op, "src1", src1);
      vectors(op, "dst1", dst1);
    }
    // grid z: the geometry's key/value heads
    const dim3 grid(static_cast<uint32_t>(pages), static_cast<uint32_t>(n), S::kHeads);
    (void)vk::launch<&qwen4exp_qsa_gather_kernel<G, kv::kPage>>(
        grid, dim3(kThreads), 0, stream, src0, src1, in0, in1, in2, in3, in4, dst0, dst1, dst_idx,
        s0, pages, s1, static_cast<int32_t>(ratio), static_cast<int32_t>(pages * kv::kPage));
  });
}

}  // namespace velkora
