// Key/value compressor of geometry 2: the entry's checks, the instance table and the kernel, one
// block of D threads per work item (docs/dsv4_compressor.md). The rotary pairing is the rope
// tail's (rope::tail_rotate), the fp8 rule the round trip's (fp8kv::block_scale, round_trip).
#include "attention/mla/compressor_pool.h"

#include <velkora/report.h>

#include <array>
#include <limits>

#include "attention/mla/fp8_kv_quantize.h"
#include "cache/kv_layout.h"
#include "device/checks.h"
#include "device/geometry.h"
#include "device/row_math.h"
#include "rope/rope_tail.h"

namespace velkora {
namespace {

constexpr const char* kSrc = "csrc\\attention\\mla\\compressor_pool";
constexpr int kCoffLine = 244;
constexpr int kRowsLine = 247;
constexpr int kTablesLine = 248;
constexpr int kTailLine = 249;
constexpr int kSplitLine = 251;
constexpr int kPoolLine = 252;
constexpr int kSourceLine = 256;
constexpr int kPagedLine = 259;
constexpr int kInstanceLine = 291;

constexpr int64_t kPagedD = 512;  // the paged pool: one key/value head of 512 values a slot

// The running softmax of one output value over its candidates (value, score): the largest score so
// far, the sum of exp(score - max) and the weighted values at that maximum. A candidate above the
// maximum rescales both by exp(old - new) (0 for the first candidate, whose old maximum is -inf);
// any other adds its weight exp(score - max). Both take the one exponential exp(-|score - max|),
// chosen by selects, so lanes that disagree run no second branch; no window needs an array. The
// candidates come in a fixed order (previous window, then current, rows ascending).
struct Pool {
  float max = -std::numeric_limits<float>::infinity();
  float sum = 0.0f;
  float acc = 0.0f;

  VK_DEVICE void add(float value, float score) {
    const float d = score - max;
    const bool above = d > 0.0f;
    const float e = vk::expf_(-vk::fabsf_(d));  // exp(old - new) above the maximum, else the weight
    sum = above ? vk::fmaf_(sum, e, 1.0f) : sum + e;
    acc = above ? vk::fmaf_(acc, e, value) : vk::fmaf_(e, value, acc);
    max = above ? score : max;
  }
};

// Rows `first .. first + r - 1` of column `col` of the kv and score rows into `p`, the bias from
// column `col` of C's rows 0 .. r - 1 (row stride bias_stride); four rows' loads in flight a trip.
VK_DEVICE void pool_window(Pool& p, const float* kv, const float* score, int64_t stride,
                           int64_t first, int32_t r, int col, const float* C, int bias_stride) {
  const float* kv_col = kv + first * stride + col;
  const float* score_col = score + first * stride + col;
  if (C) {
#pragma unroll 4
    for (int32_t j = 0; j < r; ++j)
      p.add(kv_col[j * stride],
            score_col[j * stride] + C[static_cast<int64_t>(j) * bias_stride + col]);
  } else {
#pragma unroll 4
    for (int32_t j = 0; j < r; ++j) p.add(kv_col[j * stride], score_col[j * stride]);
  }
}

// Block i = work item i, thread d = output value d: consecutive threads read consecutive columns
// of a row, and a row of out or of the pool is written by the block as one run. The LDS holds one
// fp32 a wave: the sums of squares, then each wave's largest magnitude for the fp8 blocks (64
// values = waves 2b and 2b + 1).
template <int coff, int D, bool paged, int page = 16>
__global__ void __launch_bounds__(D) dsv4_compressor_pool_kernel(
    const float* input_a, const float* input_b, const float* split_half0,
    const float* split_half1, const int32_t* split_rows, int64_t split_row_stride,
    const float* input_c, const float* input_e, vk::bf16* out, const int32_t* cur_row,
    const int32_t* prev_row, const int32_t* array_f, const float* cos, const float* sin,
    int32_t rope_dims, void* pool, const int32_t* slots, int32_t value_g, float value_h) {
  static_assert(D % 64 == 0 && page == kv::kPage);
  constexpr int kWaves = D / vk::kWaveSize;
  __shared__ float part[kWaves];
  const int64_t item = blockIdx.x;
  const int d = static_cast<int>(threadIdx.x);
  const int wave = d / vk::kWaveSize;

  // The source: the split halves at their stride, or A and B at coff D.
  const bool split = split_rows != nullptr;
  const float* kv = split ? split_half0 : input_a;
  const float* score = split ? split_half1 : input_b;
  const int64_t stride = split ? split_row_stride : int64_t{coff} * D;
  const int64_t c0 = split ? split_rows[item] : cur_row[item];

  Pool p;
  if constexpr (coff == 2) {
    const int64_t p0 = prev_row[item];
    if (p0 >= 0) pool_window(p, kv, score, stride, p0, value_g, d, input_c, coff * D);
    pool_window(p, kv, score, stride, c0, value_g, D + d, input_c, coff * D);
  } else {
    pool_window(p, kv, score, stride, c0, value_g, d, input_c, coff * D);
  }
  const float v = vk::round_bf16(p.acc / p.sum);

  const float sq = rows::wave_sum(v * v);  // RMSNorm over the D values
  if (vk::lane_id() == 0) part[wave] = sq;
  __syncthreads();
  float total = 0.0f;
  for (int k = 0; k < kWaves; ++k) total += part[k];
  const float w = input_e ? input_e[d] : 1.0f;
  float y = vk::round_bf16(v * rows::rms_scale(total, D, value_h) * w);

  // Rotary tail: adjacent pairs of the last 64 values, the partner one lane away.
  if (cos != nullptr && rope_dims == kTailDims) {
    const float other = vk::shfl_xor(y, 1);
    const int t = d - (D - kTailDims);
    if (t >= 0) {
      const int64_t row = array_f ? array_f[item] : item;
      const float c = cos[row * (kTailDims / 2) + t / 2], s = sin[row * (kTailDims / 2) + t / 2];
      const bool first = t % 2 == 0;
      float ra, rb;
      rope::tail_rotate<false>(first ? y : other, first ? other : y, c, s, ra, rb);
      y = vk::round_bf16(first ? ra : rb);
    }
  }

  // fp8 round trip of the leading D - rope_dims values: each wave's largest magnitude through the
  // slots the sums used, the block's scale from its two waves.
  __syncthreads();  // every thread has read the sums
  float m = vk::fabsf_(y);
  for (int k = 1; k < vk::kWaveSize; k <<= 1) m = vk::fmaxf_(m, vk::shfl_xor(m, k));
  if (vk::lane_id() == 0) part[wave] = m;
  __syncthreads();
  vk::bf16 result = vk::to_bf16(y);
  if (d < D - rope_dims)
    result = fp8kv::round_trip(y, fp8kv::block_scale(vk::fmaxf_(m, part[wave ^ 1])));

  if (out) out[item * D + d] = result;
  if (pool) {
    const int64_t slot = slots[item];
    if (slot >= 0) {
      int64_t at;
      if constexpr (paged)
        at = kv::key_offset(kv::slot_page(slot), 0, kv::slot_offset(slot), d, 1, D);
      else
        at = slot * D + d;
      static_cast<vk::bf16*>(pool)[at] = result;
    }
  }
}

// ---- the instances -------------------------------------------------------------------------

// The kernel's arguments after the checks, in its order.
struct PoolArgs {
  const float *input_a, *input_b, *split_half0, *split_half1;
  const int32_t* split_rows;
  int64_t split_row_stride;
  const float *input_c, *input_e;
  vk::bf16* out;
  const int32_t *cur_row, *prev_row, *array_f;
  const float *cos, *sin;
  int32_t rope_dims;
  void* pool;
  const int32_t* slots;
  int32_t value_g;
  float value_h;
};

// Grid n_work, block D, no dynamic LDS.
template <int coff, int D, bool paged>
void run(const PoolArgs& a, int64_t n_work, hipStream_t stream) {
  (void)vk::launch<&dsv4_compressor_pool_kernel<coff, D, paged, kv::kPage>>(
      dim3(static_cast<uint32_t>(n_work)), dim3(D), 0, stream, a.input_a, a.input_b,
      a.split_half0, a.split_half1, a.split_rows, a.split_row_stride, a.input_c, a.input_e, a.out,
      a.cur_row, a.prev_row, a.array_f, a.cos, a.sin, a.rope_dims, a.pool, a.slots, a.value_g,
      a.value_h);
}

// One compiled instance: the switch value coff + 4 D, the paged flag and its launcher.
struct PoolInstance {
  int64_t key;
  bool paged;
  void (*run)(const PoolArgs&, int64_t, hipStream_t);
};

template <int coff, int D, bool paged>
constexpr PoolInstance instance() {
  return {coff + 4 * D, paged, &run<coff, D, paged>};
}

// The one list of instances: what gets compiled, and the table the entry switches on.
constexpr std::array kInstances = {
    instance<1, 128, false>(), instance<2, 128, false>(), instance<1, 512, false>(),
    instance<2, 512, false>(), instance<1, 512, true>(),  instance<2, 512, true>(),
};

}  // namespace

// The checks, in order (each stops the process with its report, before anything is enqueued):
//   page_size other than 16          fail_kv_page, also when n_work is 0
//   n_work 0                         returns: nothing else is looked at
//   coff other than 1 or 2           244
//   cur_row or prev_row null         247 (prev_row is required even at coff 1, where it is unread)
//   only one of cos and sin          248
//   tables with rope_dims not 0, 64  249: the tables hold 32 pairs a row, so with tables given
//                                    only a 64-value tail (or none) rotates without reading the
//                                    next row
//   rope_dims negative               250: a negative tail that keeps the split a multiple of 64
//                                    would quantize past the row
//   the fp8 split                    251: D - rope_dims a positive multiple of 64 (formed in two's
//                                    complement, as the fp8 round trip does)
//   only one of pool and slots       252
//   the split source                 256: both halves and a stride of at least coff D
//   paged with D other than 512      259
//   no instance                      291: chosen from D itself (128 or 512) before coff + 4 D is
//                                    formed, so no D wraps onto another instance's value
// then what the launch would dereference or could not hold: input_a and input_b unless the split
// source replaces them, n_work within the grid, and value_g in 1 .. 2^31 - 1 (at least one row,
// so the softmax never divides 0 by 0, and within the kernel's int32).
//
// Without tables nothing rotates: the tail keeps its normalised values and is not quantized. The
// slots are the caller's: distinct within a call, a negative one skipped. The launch is the only
// enqueue; the export reports its status through hipGetLastError().
void dsv4_compressor_pool(const float* input_a, const float* input_b, const float* input_c,
                          const float* input_e, vk::bf16* out, const int32_t* cur_row,
                          const int32_t* prev_row, const int32_t* array_f, int64_t D, int64_t coff,
                          int64_t value_g, int64_t n_work, float value_h, int64_t page_size,
                          const float* cos, const float* sin, int64_t rope_dims, void* pool,
                          const int32_t* slots, bool paged, const float* split_half0,
                          const float* split_half1, const int32_t* split_rows,
                          int64_t split_row_stride, hipStream_t stream) {
  constexpr const char* op = "dsv4_compressor_pool";
  if (page_size != kv::kPage) fail_kv_page(page_size);
  if (n_work == 0) return;
  if (coff != 1 && coff != 2)
    fatal(kSrc, kCoffLine, "dsv4_compressor_pool: coff %lld is not 1 or 2",
          static_cast<long long>(coff));
  if (!cur_row || !prev_row)
    fatal(kSrc, kRowsLine, "dsv4_compressor_pool: cur_row and prev_row are required (n_work=%lld)",
          static_cast<long long>(n_work));
  if ((cos == nullptr) != (sin == nullptr))
    fatal(kSrc, kTablesLine, "dsv4_compressor_pool: the rope tail needs both cos and sin");
  if (cos && rope_dims != 0 && rope_dims != kTailDims)
    fatal(kSrc, kTailLine,
          "dsv4_compressor_pool: with cos and sin the rope tail is 64 values, got rope_dims %lld",
          static_cast<long long>(rope_dims));
  check_nonneg(op, "rope_dims", rope_dims);
  const int64_t q = static_cast<int64_t>(uint64_t(D) - uint64_t(rope_dims));  // two's complement
  if (rope_dims != 0 && (q <= 0 || q % fp8kv::kBlock != 0))
    fatal(kSrc, kSplitLine,
          "dsv4_compressor_pool: %lld quantized dims must be a positive multiple of %d",
          static_cast<long long>(q), fp8kv::kBlock);
  if ((pool == nullptr) != (slots == nullptr))
    fatal(kSrc, kPoolLine, "dsv4_compressor_pool: a destination pool needs its slots");
  const int64_t width = static_cast<int64_t>(uint64_t(coff) * uint64_t(D));  // no overflow
  if (split_rows && (!split_half0 || !split_half1 || split_row_stride < width))
    fatal(kSrc, kSourceLine,
          "dsv4_compressor_pool: a split source needs both halves of the projection and a row "
          "stride of at least %lld (got %lld)",
          static_cast<long long>(width), static_cast<long long>(split_row_stride));
  if (paged && D != kPagedD)
    fatal(kSrc, kPagedLine, "dsv4_compressor_pool: the paged pool is one KV head of %lld, not %lld",
          static_cast<long long>(kPagedD), static_cast<long long>(D));
  const PoolInstance* chosen = nullptr;
  if (D == 128 || D == 512)
    for (const PoolInstance& in : kInstances)
      if (in.key == coff + 4 * D && in.paged == paged) chosen = &in;
  if (!chosen)
    fatal(kSrc, kInstanceLine, "dsv4_compressor_pool: no instantiation for D=%lld coff=%lld",
          static_cast<long long>(D), static_cast<long long>(coff));
  if (!split_rows) {
    check_not_null(op, "input_a", input_a);
    check_not_null(op, "input_b", input_b);
  }
  check_range(op, "n_work", n_work, 1, kMaxGridX);
  check_range(op, "value_g", value_g, 1, 2147483647);
  chosen->run({input_a, input_b, split_half0, split_half1, split_rows, split_row_stride, input_c,
               input_e, out, cur_row, prev_row, array_f, cos, sin,
               static_cast<int32_t>(rope_dims), pool, slots, static_cast<int32_t>(value_g),
               value_h},
              n_work, stream);
}

}  // namespace velkora
