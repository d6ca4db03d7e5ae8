// Softmax with a per-row temperature (numerics, the summation order and the launch rule in
// sampling.h), and its entry.
#include <algorithm>
#include <cfloat>

#include "device/device_config.h"
#include "sampling/row_ops.h"
#include "sampling/sampling.h"

namespace velkora {
namespace {

constexpr int kSoftmaxThreads = 256;
constexpr int kSoftmaxWaves = kSoftmaxThreads / vk::kWaveSize;
// The unit of the summation order: one load batch of the block (kRowBatch 16-byte loads a thread).
constexpr int64_t kSoftmaxChunk = int64_t{kSoftmaxThreads} * sampling::kRowBatch * 4;
static_assert(kSoftmaxChunk == 4096);  // the rule sampling.h states
// Chunks whose pairs one butterfly merges (lane l holds chunk l of the group).
constexpr int kSoftmaxGroup = vk::kWaveSize;

// A running maximum m and the sum s of exp(z - m) over the values it has seen.
struct MaxSum {
  float m, s;
};

// a (+) b: the larger maximum, and the other sum rescaled to it. Symmetric to the bit (b (+) a has
// the same bits), so every lane of a shuffle butterfly ends with the same pair; m is never NaN
// (a NaN z never wins the comparison), a NaN logit makes s NaN.
VK_DEVICE MaxSum merge(MaxSum a, MaxSum b) {
  const bool b_hi = b.m > a.m;
  const MaxSum hi = b_hi ? b : a, lo = b_hi ? a : b;
  return {hi.m, hi.s + lo.s * vk::expf_(lo.m - hi.m)};
}

// What a lane holds before it has seen a value: -inf logits then add exp(-inf) = 0. Merging it
// into a pair gives that pair's bits.
constexpr MaxSum kEmpty = {-FLT_MAX, 0.0f};

// The lanes' pairs merged by a butterfly over lane masks 1, 2, 4, 8, 16; every lane gets the
// wave's pair.
VK_DEVICE MaxSum wave_merge(MaxSum a) {
  for (int mask = 1; mask < vk::kWaveSize; mask <<= 1)
    a = merge(a, MaxSum{vk::shfl_xor(a.m, mask), vk::shfl_xor(a.s, mask)});
  return a;
}

VK_DEVICE bool one_hot_limit(float temp, float r) {
  return !(temp > 0.0f) || r == __builtin_inff();
}

// The pair of one chunk x[0..n) (n <= kSoftmaxChunk) held by the calling wave: each lane folds its
// elements (for_row's order) into kEmpty, then the lanes are merged. Every lane gets the pair.
VK_DEVICE MaxSum wave_chunk(const float* x, int64_t n, float r) {
  MaxSum a = kEmpty;
  sampling::for_row<kSoftmaxThreads>(x, n, threadIdx.x,
                                     [&](float v, int64_t) { a = merge(a, MaxSum{v * r, 1.0f}); });
  return wave_merge(a);
}

// A chunk's pair from its waves' pairs, folded in wave order.
VK_DEVICE MaxSum fold_waves(const MaxSum* w) {
  MaxSum c = w[0];
  for (int i = 1; i < kSoftmaxWaves; ++i) c = merge(c, w[i]);
  return c;
}

VK_HD constexpr int64_t chunk_count(int64_t V) {
  return V / kSoftmaxChunk + (V % kSoftmaxChunk != 0);
}

// Slot words of the cut form (int32 words, 4 + 2 chunks a row): the statistics pass's counters,
// the output pass's counters, a row's result pair and each chunk's pair. A pair is (m, s) as float
// bits, or in the T -> 0 limit (the order key of the maximum, its smallest index).
struct SoftmaxSlot {
  int32_t* words;
  int64_t rows, chunks;
  VK_DEVICE int32_t* stats_counter(int64_t row) const { return words + row; }
  VK_DEVICE int32_t* out_counter(int64_t row) const { return words + rows + row; }
  VK_DEVICE uint32_t* result(int64_t row) const {
    return reinterpret_cast<uint32_t*>(words + 2 * rows + 2 * row);
  }
  VK_DEVICE uint32_t* chunk_pairs(int64_t row) const {
    return reinterpret_cast<uint32_t*>(words + 4 * rows + 2 * row * chunks);
  }
};

}  // namespace

// Block r serves row r: chunks are walked in order, each wave leaving its pair of a chunk in LDS;
// after every group of kSoftmaxGroup chunks each wave folds them into the row's pair (lane l the
// waves' pairs of chunk l in wave order, then the group's butterfly, then merged into the row's),
// and the row is written. LDS: the group's wave pairs, a word a wave.
template <int Threads>
__global__ void __launch_bounds__(Threads)
    softmax_kernel(const float* logits, float* probs, int64_t V, const float* temperature) {
  static_assert(Threads == kSoftmaxThreads);
  __shared__ MaxSum pairs[kSoftmaxGroup][kSoftmaxWaves];
  __shared__ uint32_t part[kSoftmaxWaves];
  const uint32_t t = threadIdx.x, wave = t / vk::kWaveSize;
  const int64_t row = blockIdx.x;
  const float* x = logits + row * V;
  float* y = probs + row * V;
  const float temp = temperature[row];
  const float r = 1.0f / temp;

  if (one_hot_limit(temp, r)) {
    const int64_t at = sampling::row_argmax<Threads>(x, V, part);
    sampling::map_row<Threads>(x, y, V, t, [&](float, int64_t i) { return i == at ? 1.0f : 0.0f; });
    return;
  }

  const int64_t chunks = chunk_count(V);
  MaxSum total = kEmpty;
  for (int64_t g = 0; g < chunks; g += kSoftmaxGroup) {
    const int in_group = static_cast<int>(std::min<int64_t>(kSoftmaxGroup, chunks - g));
    for (int c = 0; c < in_group; ++c) {
      const int64_t begin = (g + c) * kSoftmaxChunk;
      const MaxSum w = wave_chunk(x + begin, std::min<int64_t>(kSoftmaxChunk, V - begin), r);
      if (vk::lane_id() == 0) pairs[c][wave] = w;
    }
    __syncthreads();
    const int l = static_cast<int>(vk::lane_id());
    total = merge(total, wave_merge(l < in_group ? fold_waves(pairs[l]) : kEmpty));
    __syncthreads();
  }
  sampling::map_row<Threads>(
      x, y, V, t, [&](float v, int64_t) { return vk::expf_(v * r - total.m) / total.s; });
}

template __global__ void softmax_kernel<256>(const float*, float*, int64_t, const float*);

namespace {

// Statistics of the cut form: block (c, r) reduces chunk c of row r to its pair; the block that
// finishes a row's last chunk merges the chunk pairs (groups of kSoftmaxGroup in order, each by the
// butterfly) into the row's result pair and returns the chunk pairs and the counter to 0. LDS: the
// wave pairs, a word a wave, the flag.
__global__ void __launch_bounds__(kSoftmaxThreads)
    softmax_split_stats_kernel(const float* logits, int64_t V, const float* temperature,
                               SoftmaxSlot slot) {
  __shared__ MaxSum pairs[kSoftmaxWaves];
  __shared__ uint32_t part[kSoftmaxWaves];
  __shared__ int32_t last;
  const uint32_t t = threadIdx.x;
  const int64_t row = blockIdx.y, begin = static_cast<int64_t>(blockIdx.x) * kSoftmaxChunk;
  const int64_t n = std::min<int64_t>(kSoftmaxChunk, V - begin);
  const float* x = logits + row * V + begin;
  const float temp = temperature[row];
  const float r = 1.0f / temp;
  const bool limit = one_hot_limit(temp, r);
  uint32_t* chunk_pairs = slot.chunk_pairs(row);

  if (limit) {
    const sampling::Best b =
        sampling::row_best<kSoftmaxThreads>(x, n, static_cast<uint32_t>(begin), part);
    if (t == 0) {
      chunk_pairs[2 * blockIdx.x] = b.key;
      chunk_pairs[2 * blockIdx.x + 1] = b.at;
    }
  } else {
    const MaxSum w = wave_chunk(x, n, r);
    if (vk::lane_id() == 0) pairs[t / vk::kWaveSize] = w;
    __syncthreads();
    if (t == 0) {
      const MaxSum c = fold_waves(pairs);
      chunk_pairs[2 * blockIdx.x] = vk::float_bits(c.m);
      chunk_pairs[2 * blockIdx.x + 1] = vk::float_bits(c.s);
    }
  }
  const int32_t chunks = static_cast<int32_t>(slot.chunks);
  if (!sampling::arrive_last(slot.stats_counter(row), chunks, &last)) return;
  uint32_t* result = slot.result(row);
  if (limit) {  // the largest key, the smallest index among equals: exact in any grouping
    uint32_t best = 0, at = 0xffffffffu;
    for (int32_t c = static_cast<int32_t>(t); c < chunks; c += kSoftmaxThreads) {
      const uint32_t key = chunk_pairs[2 * c], idx = chunk_pairs[2 * c + 1];
      if (key > best || (key == best && idx < at)) best = key, at = idx;
    }
    const uint32_t top = sampling::block_reduce<kSoftmaxThreads>(best, sampling::MaxOp{}, part);
    const uint32_t idx = sampling::block_reduce<kSoftmaxThreads>(best == top ? at : 0xffffffffu,
                                                                 sampling::MinOp{}, part);
    if (t == 0) result[0] = idx;
  } else if (t < vk::kWaveSize) {  // wave 0: groups of chunks in order, lane l chunk 32 g + l
    MaxSum total = kEmpty;
    for (int32_t g = 0; g < chunks; g += kSoftmaxGroup) {
      const int32_t c = g + static_cast<int32_t>(t);
      total = merge(total, wave_merge(c < chunks ? MaxSum{vk::bits_float(chunk_pairs[2 * c]),
                                                           vk::bits_float(chunk_pairs[2 * c + 1])}
                                                 : kEmpty));
    }
    if (t == 0) {
      result[0] = vk::float_bits(total.m);
      result[1] = vk::float_bits(total.s);
    }
  }
  __syncthreads();
  for (int32_t c = static_cast<int32_t>(t); c < 2 * chunks; c += kSoftmaxThreads)
    chunk_pairs[c] = 0;
  if (t == 0) vk::atomic_exch(slot.stats_counter(row), 0);
}

// Output of the cut form: block (c, r) writes chunk c of row r from the row's result pair; the
// block that arrives last on the row's output counter returns the pair and the counter to 0.
// LDS: the pair, the flag.
__global__ void __launch_bounds__(kSoftmaxThreads)
    softmax_split_out_kernel(const float* logits, float* probs, int64_t V, const float* temperature,
                             SoftmaxSlot slot) {
  __shared__ uint32_t result[2];
  __shared__ int32_t last;
  const uint32_t t = threadIdx.x;
  const int64_t row = blockIdx.y, begin = static_cast<int64_t>(blockIdx.x) * kSoftmaxChunk;
  const int64_t n = std::min<int64_t>(kSoftmaxChunk, V - begin);
  const float temp = temperature[row];
  const float r = 1.0f / temp;
  if (t < 2) result[t] = slot.result(row)[t];
  __syncthreads();
  const uint32_t w0 = result[0], w1 = result[1];
  const float* x = logits + row * V + begin;
  float* y = probs + row * V + begin;
  if (one_hot_limit(temp, r)) {
    const int64_t at = static_cast<int64_t>(w0) - begin;
    sampling::map_row<kSoftmaxThreads>(x, y, n, t,
                                       [&](float, int64_t i) { return i == at ? 1.0f : 0.0f; });
  } else {
    const float m = vk::bits_float(w0), s = vk::bits_float(w1);
    sampling::map_row<kSoftmaxThreads>(x, y, n, t,
                                       [&](float v, int64_t) { return vk::expf_(v * r - m) / s; });
  }
  if (!sampling::arrive_last(slot.out_counter(row), static_cast<int32_t>(slot.chunks), &last))
    return;
  if (t < 2) slot.result(row)[t] = 0;
  if (t == 0) vk::atomic_exch(slot.out_counter(row), 0);
}

}  // namespace

void sampling_softmax(const float* logits, float* probs, int64_t rows, int64_t V,
                      const float* temperature, hipStream_t stream) {
  if (rows == 0) return;
  // With at most half as many rows as compute units, a block a chunk in two launches (statistics,
  // then output), both on one counter slot.
  const int64_t chunks = chunk_count(V);
  if (chunks >= 2 && 2 * rows <= device_num_cus() && rows * (4 + 2 * chunks) <= kSplitkMaxTiles) {
    if (int32_t* words = splitk_counter_slot(static_cast<int32_t>(rows * (4 + 2 * chunks)))) {
      const SoftmaxSlot slot{words, rows, chunks};
      const dim3 grid(static_cast<uint32_t>(chunks), static_cast<uint32_t>(rows));
      (void)vk::launch<&softmax_split_stats_kernel>(grid, dim3(kSoftmaxThreads), 0, stream, logits,
                                                    V, temperature, slot);
      (void)vk::launch<&softmax_split_out_kernel>(grid, dim3(kSoftmaxThreads), 0, stream, logits,
                                                  probs, V, temperature, slot);
      return;
    }
  }
  (void)vk::launch<&softmax_kernel<256>>(dim3(static_cast<uint32_t>(rows)), dim3(kSoftmaxThreads),
                                         0, stream, logits, probs, V, temperature);
}

}  // namespace velkora
