// The PLE operators (ple.h; definitions, layouts and argument roles in docs/ple.md).
//
// - Gate: one block of 320 threads a (token, branch) row of 2560, one 16-byte vector of h, k and
//   v a thread. The three row sums (h . k, h^2, k^2) go through the norms' tree (eight columns in
//   order, the wave, then the waves left to right); thread 0 forms alpha.
// - Convolution: one thread an 8-channel chunk of one row, the chunk-major order of the items
//   (item i is chunk i / rows of row i % rows), so a wave holds up to 32 consecutive rows of one
//   chunk: a tap that lies k d rows back inside the wave comes from the lane k d below by a
//   shuffle, and x is read about once. The weights and bias of a chunk are read by the first lane
//   of the chunk in the wave and shuffled to the others.
// - State and checkpoints: one thread a chunk of one sequence (and checkpoint), copying the S
//   rows of the state in order; row r reads extended row n + r >= r, so a write slot equal to the
//   read slot is only written after it was read.
#include "ple/ple.h"

#include <velkora/device.h>
#include <velkora/report.h>

#include <limits>

#include "attention/linear/la_conventions.h"
#include "device/checks.h"
#include "device/row_math.h"

namespace velkora {
namespace {

constexpr const char* kSrc = "csrc\\ple\\ple";
constexpr int kCountLine = 30;  // negative or oversized counts
constexpr int kNullLine = 31;   // null buffers the launch reads or writes
constexpr int kAlignLine = 32;  // buffers of the 16-byte accesses
constexpr int kGateELine = 238;
constexpr int kConvWidthLine = 252;
constexpr int kConvChunkLine = 254;
constexpr int kConvSeqLine = 258;
constexpr int kCkptChunkLine = 287;

constexpr int kE = static_cast<int>(kPleE);
constexpr int kGateBlock = kE / 8;  // one vector a thread
constexpr int kMaxWidth = static_cast<int>(kPleMaxWidth);
constexpr int kThreads = 256;
constexpr float kEps = 1e-6f;
constexpr int64_t kMax32 = std::numeric_limits<int32_t>::max();
constexpr int64_t kMaxGridY = 65535;

// ---- gate ----------------------------------------------------------------------------------------

template <int Block>
struct GateLds {
  float part[Block / vk::kWaveSize];  // a wave's sum
  float alpha;
};
static_assert(sizeof(GateLds<kGateBlock>) == 44);

// The block's sum of one value a thread: the wave's tree, then the waves left to right. Every
// thread gets the same bits; `part` is free again on return.
template <int Block>
VK_DEVICE float block_total(float s, float* part) {
  s = rows::wave_sum(s);
  if (vk::lane_id() == 0) part[threadIdx.x / vk::kWaveSize] = s;
  __syncthreads();
  float total = 0.0f;
  for (int w = 0; w < Block / vk::kWaveSize; ++w) total += part[w];
  __syncthreads();
  return total;
}

template <int E, int Block>
__global__ __launch_bounds__(Block) void qwen4exp_ple_gate_kernel(const vk::bf16* in0,
                                                                  const vk::bf16* in1,
                                                                  const vk::bf16* in2,
                                                                  float* out_f, vk::f32x4* out_v,
                                                                  int32_t n) {
  static_assert(E == 8 * Block);
  __shared__ GateLds<Block> lds;
  const int64_t row = blockIdx.x;  // m n + j
  const int64_t m = row / n;
  const int64_t col = 8 * static_cast<int64_t>(threadIdx.x);
  float h[8], k[8], v[8];
  rows::load8(in0 + row * E + col, h);
  rows::load8(in1 + row * E + col, k);
  rows::load8(in2 + m * E + col, v);
  float dot = 0.0f;
  for (int e = 0; e < 8; ++e) dot = vk::fmaf_(h[e], k[e], dot);
  const float hk = block_total<Block>(dot, lds.part);
  const float hh = block_total<Block>(rows::sumsq8(h), lds.part);
  const float kk = block_total<Block>(rows::sumsq8(k), lds.part);
  if (threadIdx.x == 0) {
    const float z = hk * rows::rms_scale(hh, E, kEps) * rows::rms_scale(kk, E, kEps) /
                    vk::sqrtf_(static_cast<float>(E));
    lds.alpha = vk::sigmoidf_(z);
    out_f[row] = lds.alpha;
  }
  __syncthreads();
  const float alpha = lds.alpha;
  vk::f32x4 lo, hi;
  for (int e = 0; e < 4; ++e) {
    lo[e] = alpha * v[e];
    hi[e] = alpha * v[4 + e];
  }
  vk::f32x4* dst = out_v + row * (E / 4) + 2 * static_cast<int64_t>(threadIdx.x);
  vk::store16(dst, __builtin_bit_cast(vk::u32x4, lo));
  vk::store16(dst + 1, __builtin_bit_cast(vk::u32x4, hi));
}

// ---- convolution ----------------------------------------------------------------------------------

// The rows of sequence b: cu_seqlens[b] .. cu_seqlens[b + 1] - 1, or row b alone.
VK_DEVICE la::Rows sequence_rows(const int32_t* cu_seqlens, int64_t b) {
  return cu_seqlens ? la::prefill_rows(cu_seqlens, b) : la::Rows{b, b + 1};
}

// The sequence that holds row t: the last b < B with cu_seqlens[b] <= t (or t itself).
VK_DEVICE int64_t sequence_of(const int32_t* cu_seqlens, int32_t B, int64_t t) {
  if (!cu_seqlens) return t;
  int32_t lo = 0, hi = B - 1;
  while (lo < hi) {
    const int32_t mid = lo + (hi - lo + 1) / 2;
    if (cu_seqlens[mid] <= t)
      lo = mid;
    else
      hi = mid - 1;
  }
  return lo;
}

// Extended row q (0 .. S - 1: the state, oldest first; from S: the sequence's rows) of the chunk
// at channel c: state row q of `slot` (zeros for a negative slot or q < 0, which only a call
// without state reaches), else row begin + q - S of x.
VK_DEVICE vk::u32x4 extended(const vk::bf16* x, const vk::bf16* state, int32_t slot, int64_t begin,
                             int64_t q, int64_t S, int64_t C, int64_t c) {
  if (q >= S) return vk::load16(x + (begin + q - S) * C + c);
  if (q < 0 || la::reads_zero_state(slot)) return vk::u32x4{0, 0, 0, 0};
  return vk::load16(state + (slot * S + q) * C + c);
}

template <int MaxW>
__global__ __launch_bounds__(kThreads) void qwen4exp_ple_conv_kernel(
    const vk::bf16* x, const vk::bf16* state, const int32_t* in0, const int32_t* cu_seqlens,
    const int32_t* in1, const float* f_in, const vk::bf16* in2, const vk::bf16* in3,
    vk::bf16* out, int32_t B, int64_t C, int64_t C8, int32_t width, int32_t state_mult, int32_t S,
    int64_t items) {
  const int64_t i = static_cast<int64_t>(blockIdx.x) * kThreads + threadIdx.x;
  const bool live = i < items;
  // Lanes past the last item stand in for it, so every lane takes part in the shuffles.
  const int64_t item = live ? i : items - 1;
  const int64_t rows_n = items / C8;
  const int64_t t = item % rows_n, c = 8 * (item / rows_n);
  const int lane = static_cast<int>(vk::lane_id());
  const int d = state_mult > 0 ? state_mult : 1;

  // The chunk's weights and bias, read by the first lane of the chunk in the wave.
  const int first = lane - static_cast<int>(t < lane ? t : lane);
  vk::u32x4 w[MaxW], bias = {0, 0, 0, 0};
  if (lane == first) bias = vk::load16(in3 + c);
  bias = vk::shfl(bias, first);
#pragma unroll
  for (int k = 0; k < MaxW; ++k) {
    w[k] = vk::u32x4{0, 0, 0, 0};
    if (lane == first && k < width) w[k] = vk::load16(in2 + k * C + c);
    w[k] = vk::shfl(w[k], first);
  }

  const int64_t b = sequence_of(cu_seqlens, B, t);
  const int64_t p = t - sequence_rows(cu_seqlens, b).begin;  // row within the sequence
  const int32_t slot = S > 0 ? la::prefill_read_slot(in0, b) : -1;
  const vk::u32x4 own = vk::load16(x + t * C + c);

  // Tap i reads extended row S + p - (width - 1 - i) d; `back` = width - 1 - i rows of d.
  float sum[8];
  for (int e = 0; e < 8; ++e) sum[e] = 0.0f;
#pragma unroll
  for (int i = 0; i < MaxW; ++i) {
    if (i >= width) continue;  // uniform; a break would leave w[] dynamically indexed
    const int back = width - 1 - i;
    const int64_t shift = static_cast<int64_t>(back) * d;
    vk::u32x4 xv = own;
    if (back > 0) {
      // The lane `shift` below holds row t - shift of this chunk when both lie in the wave.
      vk::u32x4 near = own;
      if (shift < vk::kWaveSize) near = vk::shfl_up(own, static_cast<int>(shift));
      const bool in_wave = shift <= lane && shift <= t;
      if (p >= shift)
        xv = in_wave ? near : vk::load16(x + (t - shift) * C + c);
      else
        xv = extended(x, state, slot, 0, S + p - shift, S, C, c);
    }
    float xf[8], wf[8];
    rows::unpack8(xv, xf);
    rows::unpack8(w[i], wf);
    for (int e = 0; e < 8; ++e) sum[e] = vk::fmaf_(wf[e], xf[e], sum[e]);
  }
  if (!live) return;
  float bf[8], f[8], y[8];
  rows::unpack8(bias, bf);
  rows::load8(f_in + t * C + c, f);
  for (int e = 0; e < 8; ++e) y[e] = vk::silu(sum[e] + bf[e]) + f[e];
  vk::store16(out + t * C + c, rows::pack8(y));
}

// The state after the first n rows of a sequence (rows begin .. of x, over the state of read
// slot `from` in `pool`), chunk c, into slot `to` of `dst`: row r = extended row n + r. Rows are
// copied in order, so `dst` may be `pool` with `to` equal to `from`.
VK_DEVICE void store_state(const vk::bf16* pool, int32_t from, const vk::bf16* x, int64_t begin,
                           int64_t n, vk::bf16* dst, int32_t to, int64_t S, int64_t C,
                           int64_t c) {
  for (int64_t r = 0; r < S; ++r)
    vk::store16(dst + (to * S + r) * C + c, extended(x, pool, from, begin, n + r, S, C, c));
}

__global__ __launch_bounds__(kThreads) void qwen4exp_ple_state_kernel(
    const vk::bf16* x, vk::bf16* state, const int32_t* in0, const int32_t* cu_seqlens,
    const int32_t* in1, int64_t C, int64_t C8, int32_t S) {
  const int64_t chunk = static_cast<int64_t>(blockIdx.x) * kThreads + threadIdx.x;
  if (chunk >= C8) return;
  const int64_t b = blockIdx.y;
  const int32_t to = la::prefill_write_slot(in1, b);
  if (!la::stores_state(to)) return;
  const la::Rows rows = sequence_rows(cu_seqlens, b);
  store_state(state, la::prefill_read_slot(in0, b), x, rows.begin, rows.count(), state, to, S, C,
              8 * chunk);
}

__global__ __launch_bounds__(kThreads) void qwen4exp_ple_ckpt_kernel(
    const vk::bf16* in0, const vk::bf16* in1, const int32_t* in2, const int32_t* in3,
    const int32_t* in4, const int32_t* in5, const int32_t* in6, vk::bf16* out, int32_t B,
    int64_t C, int64_t C8, int32_t S) {
  const int64_t chunk = static_cast<int64_t>(blockIdx.x) * kThreads + threadIdx.x;
  if (chunk >= C8) return;
  const int64_t count = gridDim.y / static_cast<uint32_t>(B);
  const int64_t b = blockIdx.y / count, j = blockIdx.y % count;
  if (j >= in6[b]) return;
  const la::Rows rows = sequence_rows(in2, b);
  const la::Checkpoint ck = la::checkpoint(in4, in5, count, b, j, rows.count());
  if (!ck.live) return;
  store_state(in0, in3[b], in1, rows.begin, ck.pos + 1, out, ck.slot, S, C, 8 * chunk);
}

// ---- entries: boundary checks ---------------------------------------------------------------------

void count_at_most(const char* op, const char* name, int64_t v, int64_t max) {
  check_count(v, max, kSrc, kCountLine, op, name);
}
void present(const char* op, const char* name, const void* p) {
  check_not_null(p, kSrc, kNullLine, op, name);
}
void vectors(const char* op, const char* name, const void* p) {
  check_not_null(p, kSrc, kNullLine, op, name);
  check_aligned16(p, kSrc, kAlignLine, op, name);
}

}  // namespace

void qwen4exp_ple_gate(const vk::bf16* in0, const vk::bf16* in1, const vk::bf16* in2,
                       float* out_f, vk::f32x4* out_v, int64_t M, int32_t n, int64_t E,
                       hipStream_t stream) {
  if (M == 0) return;
  if (E != kPleE)
    fatal(kSrc, kGateELine, "qwen4exp_ple_gate: no instantiation for E %lld",
          static_cast<long long>(E));
  constexpr const char* op = "qwen4exp_ple_gate";
  count_at_most(op, "M", M, kMaxGridX);
  count_at_most(op, "n", n, kMax32);
  if (n == 0) return;
  count_at_most(op, "M x n", M * n, kMaxGridX);
  vectors(op, "in0", in0);
  vectors(op, "in1", in1);
  vectors(op, "in2", in2);
  present(op, "out_f", out_f);
  vectors(op, "out_v", out_v);
  (void)vk::launch<&qwen4exp_ple_gate_kernel<kE, kGateBlock>>(
      dim3(static_cast<uint32_t>(M * n)), dim3(kGateBlock), 0, stream, in0, in1, in2, out_f, out_v,
      n);
}

void qwen4exp_ple_conv(const vk::bf16* x, vk::bf16* state, const int32_t* in0,
                       const int32_t* cu_seqlens, const int32_t* in1, const float* f_in,
                       const vk::bf16* in2, const vk::bf16* in3, vk::bf16* out, int64_t B,
                       int64_t rows, int64_t C, int64_t width, int32_t state_mult,
                       hipStream_t stream) {
  if (B == 0 || rows == 0) return;
  if (width < 1 || width > kMaxWidth)
    fatal(kSrc, kConvWidthLine, "qwen4exp_ple_conv: kernel %lld is outside 1..%d",
          static_cast<long long>(width), kMaxWidth);
  if (C % 8 != 0)
    fatal(kSrc, kConvChunkLine, "qwen4exp_ple_conv: C %lld is not a whole 8-element chunk",
          static_cast<long long>(C));
  if (!cu_seqlens && B != rows)
    fatal(kSrc, kConvSeqLine,
          "qwen4exp_ple_conv: cu_seqlens is null, which makes every row its own sequence, but B "
          "is %lld against %lld rows",
          static_cast<long long>(B), static_cast<long long>(rows));
  constexpr const char* op = "qwen4exp_ple_conv";
  count_at_most(op, "state_mult", state_mult, kMax32);
  const int64_t S = int64_t{state_mult} * (width - 1);
  count_at_most(op, "state_mult x (width - 1)", S, kMax32);
  count_at_most(op, "B", B, S != 0 ? kMaxGridY : kMax32);
  count_at_most(op, "rows", rows, kMaxGridX);
  count_at_most(op, "C", C, kMaxGridX * kThreads * 8 / rows);
  if (C == 0) return;
  vectors(op, "x", x);
  vectors(op, "f_in", f_in);
  vectors(op, "in2", in2);
  vectors(op, "in3", in3);
  vectors(op, "out", out);
  if (S != 0) {
    vectors(op, "state", state);
    present(op, "in0", in0);
    present(op, "in1", in1);
  }
  // A row's taps read the rows before it, which an aliased out would already have overwritten.
  check_disjoint(op, "out", out, rows * C * 2, "x", x, rows * C * 2);
  const int64_t C8 = C / 8, items = rows * C8;
  (void)vk::launch<&qwen4exp_ple_conv_kernel<kMaxWidth>>(
      dim3(static_cast<uint32_t>((items + kThreads - 1) / kThreads)), dim3(kThreads), 0, stream, x,
      state, in0, cu_seqlens, in1, f_in, in2, in3, out, static_cast<int32_t>(B), C, C8,
      static_cast<int32_t>(width), state_mult, static_cast<int32_t>(S), items);
  if (S == 0) return;
  (void)vk::launch<&qwen4exp_ple_state_kernel>(
      dim3(static_cast<uint32_t>((C8 + kThreads - 1) / kThreads), static_cast<uint32_t>(B)),
      dim3(kThreads), 0, stream, x, state, in0, cu_seqlens, in1, C, C8, static_cast<int32_t>(S));
}

void qwen4exp_ple_state_checkpoint(const vk::bf16* in0, const vk::bf16* in1, const int32_t* in2,
                                   const int32_t* in3, const int32_t* in4, const int32_t* in5,
                                   const int32_t* in6, int64_t B, vk::bf16* out, int64_t count,
                                   int64_t C, int32_t width, int32_t state_mult,
                                   hipStream_t stream) {
  const int64_t S = int64_t{state_mult} * (int64_t{width} - 1);
  if (count == 0 || B == 0 || S == 0) return;
  if (C % 8 != 0)
    fatal(kSrc, kCkptChunkLine,
          "qwen4exp_ple_state_checkpoint: C %lld is not a whole 8-element chunk",
          static_cast<long long>(C));
  constexpr const char* op = "qwen4exp_ple_state_checkpoint";
  count_at_most(op, "state_mult x (width - 1)", S, kMax32);
  count_at_most(op, "B", B, kMaxGridY);
  count_at_most(op, "count", count, kMaxGridY);
  count_at_most(op, "count x B", count * B, kMaxGridY);
  count_at_most(op, "C", C, kMaxGridX * kThreads * 8);
  if (C == 0) return;
  vectors(op, "in0", in0);
  vectors(op, "in1", in1);
  present(op, "in3", in3);
  present(op, "in4", in4);
  present(op, "in5", in5);
  present(op, "in6", in6);
  vectors(op, "out", out);
  const int64_t C8 = C / 8;
  (void)vk::launch<&qwen4exp_ple_ckpt_kernel>(
      dim3(static_cast<uint32_t>((C8 + kThreads - 1) / kThreads), static_cast<uint32_t>(count * B)),
      dim3(kThreads), 0, stream, in0, in1, in2, in3, in4, in5, in6, out, static_cast<int32_t>(B),
      C, C8, static_cast<int32_t>(S));
}

}  // namespace velkora
