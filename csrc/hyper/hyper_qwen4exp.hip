// The hyper-connection stream operators of geometry 3: the kernels and their entries
// (hyper/hyper_qwen4exp.h, docs/hyper_connections.md).
#include "hyper/hyper_qwen4exp.h"

#include <cstdint>

#include <velkora/report.h>

#include "device/checks.h"
#include "device/geometry.h"
#include "gemm/gemm_general.h"
#include "gemm_core/blk32.h"
#include "hyper/hc_chunk.h"
#include "hyper/hyper_qwen4exp_down.h"
#include "hyper/hyper_qwen4exp_mix.h"
#include "hyper/hyper_up_fold.h"
#include "device/row_math.h"

namespace velkora {
namespace {

constexpr const char* kSrc = "csrc\\hyper\\hyper_qwen4exp";
constexpr int kNormLine = 397;
constexpr int kNormShuffledLine = 409;
constexpr int kActShuffledLine = 447;
constexpr int kFoldStreamsLine = 546;
constexpr int kFoldChunkLine = 548;
constexpr int kCombineStreamsLine = 566;
constexpr int kCombineChunkLine = 568;
constexpr int kCombineNormLine = 591;
constexpr int kMixNullLine = 430;

// The one compiled shape: streams a token, stream width of the norms, threads of a norm block
// (one 16-byte vector each).
constexpr int kStreams = 4;
constexpr int kE = 2560;
constexpr int kNormBlock = kE / 8;
// Tokens and threads a block of the shuffled norm (16 columns a thread).
constexpr int kShuffledTokens = 4;
constexpr int kShuffledBlock = kShuffledTokens * kE / 16;
// The post scale of the combine: 1 / n_hc for the compiled n_hc, a literal.
constexpr float kPostScale = 0.25f;

// ---- kernels -------------------------------------------------------------------------------------

// One block per (token, stream) row of E values: grid (n_hc M), E/8 threads. Row b is stream
// b % NS of token b / NS, scaled by weight[(b % NS) E ..]; the output row b is at out + b E.
template <int E, int NS, int Block>
__global__ void __launch_bounds__(Block)
    qwen4exp_hc_norm_kernel(const vk::bf16* x, const vk::u32x4* weight, vk::u32x4* out, float eps) {
  __shared__ float part[Block / 32];
  const uint32_t t = threadIdx.x;
  const int64_t row = blockIdx.x;
  const int64_t s = row % NS;
  float v[8];
  rows::unpack8(vk::load16(x + row * E + t * 8), v);
  vk::store16(out + row * (E / 8) + t,
              rows::rms_row8<E, Block>(v, weight + s * (E / 8) + t, eps, part));
}

// The blk32 form: grid (ceil(M/R), NS), T threads; block (b, s) normalises stream s of tokens
// b R .. b R + R - 1, T/R threads a row, 16 columns a thread, and writes them into the activation
// form of the M x (slices x 32) matrix. RowOut (a row-major copy through the third pointer) is not
// built. Rows at or past M are written as zeros.
//
// The row's squares are summed in the tree of the row-major form (row_math.h): vector pairs, then
// xor 1 .. 8 within 16 threads (one 256-column group), then the groups left to right. LDS: the R
// rows staged (each padded by one 64-byte block row) and per row one float a wave plus the scale.
template <int E, int NS, int R, bool RowOut, int T>
__global__ void __launch_bounds__(T)
    qwen4exp_hc_norm_shuffled_kernel(const vk::u32x4* x, const vk::u32x4* weight,
                                     vk::u32x4* row_out, vk::u32x4* out, int64_t M, int64_t slices,
                                     float eps) {
  static_assert(!RowOut, "only the blk32 output is built");
  constexpr int kRowThreads = T / R;
  constexpr int kRowVecs = E / 8;
  constexpr int kVecs = kRowVecs / kRowThreads;  // vectors a thread
  constexpr int kGroupThreads = 32 / kVecs;       // threads of a 256-column group
  constexpr int kWaves = T / 32;
  constexpr int kGroups = E / 256;
  static_assert(kVecs == 2 && kRowThreads * kVecs == kRowVecs && E % 256 == 0 && 32 % R == 0);
  static_assert(kGroups <= kWaves);
  __shared__ vk::u32x4 stage[R][kRowVecs + 4];
  __shared__ float red[R][kWaves + 1];
  (void)row_out;

  const int t = static_cast<int>(threadIdx.x);
  const int r = t / kRowThreads;
  const int c = t % kRowThreads;
  const int64_t s = blockIdx.y;
  const int64_t row0 = static_cast<int64_t>(blockIdx.x) * R;
  const int64_t row = row0 + r;
  const bool live = row < M;

  float v[8 * kVecs] = {};
  if (live) {
    const vk::u32x4* src = x + (row * NS + s) * kRowVecs + c * kVecs;
    for (int j = 0; j < kVecs; ++j) rows::unpack8(vk::load16(src + j), v + 8 * j);
  }
  float g = rows::sumsq8(v) + rows::sumsq8(v + 8);
  for (int m = 1; m < kGroupThreads; m <<= 1) g = g + vk::shfl_xor(g, m);
  if (c % kGroupThreads == 0) red[r][c / kGroupThreads] = g;
  __syncthreads();
  if (c == 0) {
    float total = 0.0f;
    for (int k = 0; k < kGroups; ++k) total += red[r][k];
    red[r][kWaves] = rows::rms_scale(total, E, eps);
  }
  __syncthreads();
  const float scale = red[r][kWaves];

  for (int j = 0; j < kVecs; ++j) {
    float w8[8];
    rows::unpack8(vk::load16(weight + s * kRowVecs + c * kVecs + j), w8);
    float y[8];
    for (int i = 0; i < 8; ++i) y[i] = live ? v[8 * j + i] * scale * w8[i] : 0.0f;
    stage[r][c * kVecs + j] = rows::pack8(y);
  }
  __syncthreads();

  // Write-out: the R rows lie in one 32-row block row, so each 32-column slice of them is one
  // contiguous run of R x 64 bytes; consecutive threads write consecutive 16-byte chunks.
  const int64_t cols = slices * 32;
  for (int j = 0; j < kVecs; ++j) {
    const int q = j * T + t;
    const int slice = q / (4 * R);
    const int rr = (q / 4) % R;
    const int64_t orow = row0 + rr;
    const int logical = (q % 4) ^ static_cast<int>((orow >> 1) & 3);  // chunk held at this place
    const int64_t col = static_cast<int64_t>(slice) * 32 + logical * 8;
    vk::store16(out + gemm_core::blk32_offset(orow, s * E + col, cols, gemm_core::kBlk32ActPanel,
                                              2) / 8,
                stage[rr][col / 8]);
  }
}

// The row-major activation: one thread per output value, grid ceil(M lr / 256).
template <class T>
__global__ void
    qwen4exp_hc_act_kernel(const T* in, vk::bf16* out, int64_t lr, int64_t stride, float inv,
                           int64_t count) {
  const int64_t i = static_cast<int64_t>(blockIdx.x) * 256 + threadIdx.x;
  if (i >= count) return;
  const int64_t t = i / lr, j = i % lr;
  out[i] = hyper::act(hyper::load_f32(in + t * stride, j), inv);
}

// Eight consecutive inputs as fp32: 16-byte loads when the row start allows them, else one value
// at a time.
template <class T>
VK_DEVICE void load8_f32(const T* p, bool vectors, float (&f)[8]) {
  if (vectors) {
    if constexpr (sizeof(T) == 2) {
      rows::unpack8(vk::load16(p), f);
    } else {
      const vk::u32x4 a = vk::load16(p), b = vk::load16(p + 4);
      for (int i = 0; i < 4; ++i) f[i] = vk::bits_float(a[i]), f[4 + i] = vk::bits_float(b[i]);
    }
  } else {
    for (int i = 0; i < 8; ++i) f[i] = hyper::load_f32(p, i);
  }
}

// The blk32 activation: one thread per 16-byte vector of the first roundup(M, 32) rows, V of them,
// grid ceil(V / 256). Thread g writes chunk position g % 4 of row (g / 4) % 32 of 32 x 32 block
// g / 128, the blocks taken 32-row block by 32-row block, each across the lr/32 column slices.
template <class T>
__global__ void
    qwen4exp_hc_act_shuffled_kernel(const T* in, vk::u32x4* out, int64_t M, int64_t stride,
                                    int64_t slices, float inv, int64_t V) {
  const int64_t g = static_cast<int64_t>(blockIdx.x) * 256 + threadIdx.x;
  if (g >= V) return;
  const int64_t b = g >> 7, r = (g >> 2) & 31;
  const int64_t row = b / slices * 32 + r;
  const int64_t col = b % slices * 32 + ((g & 3) ^ ((r >> 1) & 3)) * 8;
  vk::u32x4 v = {0u, 0u, 0u, 0u};
  if (row < M) {
    const bool vectors =
        ((reinterpret_cast<uintptr_t>(in) | static_cast<uint64_t>(stride) * sizeof(T)) & 15) == 0;
    float f[8];
    load8_f32(in + row * stride + col, vectors, f);
    for (int i = 0; i < 4; ++i)
      v[i] = static_cast<uint32_t>(hyper::act(f[2 * i], inv).bits) |
             static_cast<uint32_t>(hyper::act(f[2 * i + 1], inv).bits) << 16;
  }
  vk::store16(out + gemm_core::blk32_offset(row, col, slices * 32, gemm_core::kBlk32ActPanel, 2) / 8,
              v);
}

// Fold: one thread per eight-value chunk of a token's E-wide output, V = M E/8, grid ceil(V/256).
template <int NS, class T>
__global__ void
    qwen4exp_hc_fold_kernel(const vk::bf16* x, const T* coeff, vk::bf16* out, int64_t E,
                            int64_t stride, int64_t chunks, int64_t V) {
  const int64_t g = static_cast<int64_t>(blockIdx.x) * 256 + threadIdx.x;
  if (g >= V) return;
  const int64_t t = g / chunks, c = (g % chunks) * 8;
  float xs[NS][8];
  hyper::load_streams8<NS>(x + t * NS * E + c, E, xs);
  float w[NS];
  for (int s = 0; s < NS; ++s) w[s] = hyper::load_f32(coeff + t * stride, s);
  float acc[8];
  hyper::stream_sum8(xs, w, acc);
  vk::store16(out + t * E + c, rows::pack8(acc));
}

// Combine: one thread per eight-value chunk of a token, writing that chunk of all NS new streams.
template <int NS, class T>
__global__ void
    qwen4exp_hc_combine_kernel(const vk::bf16* x, const vk::bf16* y, const T* coeff,
                               vk::bf16* out, int64_t E, int64_t stride, int64_t chunks,
                               float post_scale, int64_t V) {
  const int64_t g = static_cast<int64_t>(blockIdx.x) * 256 + threadIdx.x;
  if (g >= V) return;
  const int64_t t = g / chunks, c = (g % chunks) * 8;
  float xs[NS][8];
  hyper::load_streams8<NS>(x + t * NS * E + c, E, xs);
  float yv[8];
  rows::unpack8(vk::load16(y + t * E + c), yv);
  for (int k = 0; k < NS; ++k) {
    float acc[8];
    hyper::combine8<NS>(xs, yv, coeff + t * stride, k, post_scale, acc);
    vk::store16(out + (t * NS + k) * E + c, rows::pack8(acc));
  }
}

// Combine and norm: one block per (token, new stream) row, grid (NS M), E/8 threads: the thread's
// chunk of new stream k (written), then the norm of the row of those rounded values.
template <int E, int NS, class T, int Block>
__global__ void __launch_bounds__(Block)
    qwen4exp_hc_combine_norm_kernel(const vk::bf16* x, const vk::bf16* y, const T* coeff,
                                    vk::bf16* out, const vk::u32x4* weight, vk::u32x4* norm_out,
                                    int64_t stride, float post_scale, float eps) {
  static_assert(Block * 8 == E);
  __shared__ float part[Block / 32];
  const int64_t row = blockIdx.x;
  const int64_t t = row / NS, c = static_cast<int64_t>(threadIdx.x) * 8;
  const int k = static_cast<int>(row % NS);
  float xs[NS][8];
  hyper::load_streams8<NS>(x + t * NS * E + c, E, xs);
  float yv[8];
  rows::unpack8(vk::load16(y + t * E + c), yv);
  float v[8];
  hyper::combine8<NS>(xs, yv, coeff + t * stride, k, post_scale, v);
  const vk::u32x4 rounded = rows::pack8(v);
  vk::store16(out + row * E + c, rounded);
  rows::unpack8(rounded, v);
  vk::store16(norm_out + row * (E / 8) + threadIdx.x,
              rows::rms_row8<E, Block>(v, weight + k * (E / 8) + threadIdx.x, eps, part));
}

// ---- entries -------------------------------------------------------------------------------------

// f(T{}) for the input type the flag selects: bf16 when set, float when clear.
template <class F>
void with_input_type(bool bf16, F&& f) {
  if (bf16)
    f(vk::bf16{});
  else
    f(float{});
}

int64_t ceil_div(int64_t a, int64_t b) { return (a + b - 1) / b; }

// A 16-byte vector operand: present and aligned.
void check_vectors(const char* op, const char* arg, const void* p) {
  check_not_null(op, arg, p);
  check_aligned16(op, arg, p);
}

// Stream rows, their E and the per-token coefficient rows of fold and combine: M rows of n_hc E
// values whose eight-value chunks (M E/8 of them) fit the grid, and a coefficient row stride whose
// offsets stay in int64.
void check_chunk_shape(const char* op, int64_t M, int64_t E, int64_t stride, const void* coeff) {
  check_range(op, "E", E, 1, kMaxGridX);
  check_range(op, "M", M, 1, kMaxGridX * 256 / (E / 8));
  check_range(op, "stride", stride, 0, INT64_MAX / M);
  check_not_null(op, "coeff", coeff);
}

}  // namespace

void qwen4exp_hc_norm(const vk::bf16* x, const vk::bf16* weight, vk::bf16* out, int64_t M,
                      int64_t n_hc, int64_t E, float eps, hipStream_t stream) {
  constexpr const char* op = "qwen4exp_hc_norm";
  if (M == 0) return;
  if (n_hc != kStreams || E != kE)
    fatal(kSrc, kNormLine, "qwen4exp_hc_norm: no instantiation for n_hc %lld E %lld",
          static_cast<long long>(n_hc), static_cast<long long>(E));
  check_range(op, "M", M, 1, kMaxGridX / kStreams);
  check_vectors(op, "x", x);
  check_vectors(op, "weight", weight);
  check_vectors(op, "out", out);
  (void)vk::launch<&qwen4exp_hc_norm_kernel<kE, kStreams, kNormBlock>>(
      dim3(static_cast<uint32_t>(kStreams * M)), dim3(kNormBlock), 0, stream, x,
      reinterpret_cast<const vk::u32x4*>(weight), reinterpret_cast<vk::u32x4*>(out), eps);
}

void qwen4exp_hc_norm_shuffled(const vk::bf16* x, const vk::bf16* weight, vk::bf16* unused,
                               vk::bf16* out, int64_t M, int64_t n_hc, int64_t E, float eps,
                               hipStream_t stream) {
  constexpr const char* op = "qwen4exp_hc_norm_shuffled";
  if (M == 0) return;
  if (n_hc != kStreams || E != kE)
    fatal(kSrc, kNormShuffledLine,
          "qwen4exp_hc_norm_shuffled: no instantiation for n_hc %lld E %lld",
          static_cast<long long>(n_hc), static_cast<long long>(E));
  check_range(op, "M", M, 1, grid_rows(1, kShuffledTokens));
  check_vectors(op, "x", x);
  check_vectors(op, "weight", weight);
  check_vectors(op, "out", out);
  (void)vk::launch<&qwen4exp_hc_norm_shuffled_kernel<kE, kStreams, kShuffledTokens, false,
                                                     kShuffledBlock>>(
      dim3(static_cast<uint32_t>(ceil_div(M, kShuffledTokens)), kStreams), dim3(kShuffledBlock),
      0, stream, reinterpret_cast<const vk::u32x4*>(x), reinterpret_cast<const vk::u32x4*>(weight),
      reinterpret_cast<vk::u32x4*>(unused), reinterpret_cast<vk::u32x4*>(out), M,
      int64_t{kStreams * kE / 32}, eps);
}

void qwen4exp_hc_lowrank_act(const void* in, vk::bf16* out, int64_t M, int64_t lr, int64_t stride,
                             bool bf16_input, int64_t divisor, hipStream_t stream) {
  constexpr const char* op = "qwen4exp_hc_lowrank_act";
  if (M == 0) return;
  check_range(op, "lr", lr, 1, kMaxGridX * 256);
  check_range(op, "M", M, 1, kMaxGridX * 256 / lr);
  check_range(op, "stride", stride, 0, INT64_MAX / M);
  check_not_null(op, "in", in);
  check_not_null(op, "out", out);
  check_aligned(op, "in", in, bf16_input ? 2 : 4);
  check_aligned(op, "out", out, 2);
  const float inv = 1.0f / static_cast<float>(divisor);
  const int64_t count = M * lr;
  with_input_type(bf16_input, [&](auto type) {
    using T = decltype(type);
    (void)vk::launch<&qwen4exp_hc_act_kernel<T>>(dim3(static_cast<uint32_t>(ceil_div(count, 256))),
                                                 dim3(256), 0, stream, static_cast<const T*>(in),
                                                 out, lr, stride, inv, count);
  });
}

void qwen4exp_hc_lowrank_act_shuffled(const void* in, vk::bf16* out, int64_t M, int64_t lr,
                                      int64_t stride, bool bf16_input, int64_t divisor,
                                      hipStream_t stream) {
  constexpr const char* op = "qwen4exp_hc_lowrank_act_shuffled";
  if (M == 0) return;
  if (lr % 32 != 0)
    fatal(kSrc, kActShuffledLine,
          "qwen4exp_hc_lowrank_act_shuffled: lr %lld is not a whole 32-column block of the "
          "shuffled layout",
          static_cast<long long>(lr));
  check_range(op, "lr", lr, 32, kMaxGridX);
  check_range(op, "M", M, 1, kMaxGridX * 256 / lr * 8 / 32 * 32);
  check_range(op, "stride", stride, 0, INT64_MAX / M);
  check_not_null(op, "in", in);
  check_aligned(op, "in", in, bf16_input ? 2 : 4);
  check_vectors(op, "out", out);
  const float inv = 1.0f / static_cast<float>(divisor);
  const int64_t V = ceil_div(M, 32) * lr * 32 / 8;
  with_input_type(bf16_input, [&](auto type) {
    using T = decltype(type);
    (void)vk::launch<&qwen4exp_hc_act_shuffled_kernel<T>>(
        dim3(static_cast<uint32_t>(ceil_div(V, 256))), dim3(256), 0, stream,
        static_cast<const T*>(in), reinterpret_cast<vk::u32x4*>(out), M, stride, lr / 32, inv, V);
  });
}

void qwen4exp_hc_fold(const vk::bf16* x, const void* coeff, vk::bf16* out, int64_t M, int64_t n_hc,
                      int64_t E, int64_t stride, bool bf16_coeff, hipStream_t stream) {
  constexpr const char* op = "qwen4exp_hc_fold";
  if (M == 0) return;
  if (n_hc != kStreams)
    fatal(kSrc, kFoldStreamsLine, "qwen4exp_hc_fold: no instantiation for n_hc %lld",
          static_cast<long long>(n_hc));
  if (E % 8 != 0)
    fatal(kSrc, kFoldChunkLine, "qwen4exp_hc_fold: E %lld is not a whole 8-element chunk",
          static_cast<long long>(E));
  check_chunk_shape(op, M, E, stride, coeff);
  check_vectors(op, "x", x);
  check_vectors(op, "out", out);
  const int64_t V = M * (E / 8);
  with_input_type(bf16_coeff, [&](auto type) {
    using T = decltype(type);
    (void)vk::launch<&qwen4exp_hc_fold_kernel<kStreams, T>>(
        dim3(static_cast<uint32_t>(ceil_div(V, 256))), dim3(256), 0, stream, x,
        static_cast<const T*>(coeff), out, E, stride, E / 8, V);
  });
}

void qwen4exp_hc_combine(const vk::bf16* x, const vk::bf16* y, const void* coeff, vk::bf16* out,
                         int64_t M, int64_t n_hc, int64_t E, int64_t stride, bool bf16_coeff,
                         hipStream_t stream) {
  constexpr const char* op = "qwen4exp_hc_combine";
  if (M == 0) return;
  if (n_hc != kStreams)
    fatal(kSrc, kCombineStreamsLine, "qwen4exp_hc_combine: no instantiation for n_hc %lld",
          static_cast<long long>(n_hc));
  if (E % 8 != 0)
    fatal(kSrc, kCombineChunkLine, "qwen4exp_hc_combine: E %lld is not a whole 8-element chunk",
          static_cast<long long>(E));
  check_chunk_shape(op, M, E, stride, coeff);
  check_vectors(op, "x", x);
  check_vectors(op, "y", y);
  check_vectors(op, "out", out);
  const int64_t V = M * (E / 8);
  with_input_type(bf16_coeff, [&](auto type) {
    using T = decltype(type);
    (void)vk::launch<&qwen4exp_hc_combine_kernel<kStreams, T>>(
        dim3(static_cast<uint32_t>(ceil_div(V, 256))), dim3(256), 0, stream, x, y,
        static_cast<const T*>(coeff), out, E, stride, E / 8, kPostScale, V);
  });
}

void qwen4exp_hc_combine_norm(const vk::bf16* x, const vk::bf16* y, const void* coeff,
                              vk::bf16* out, const vk::bf16* weight, vk::bf16* norm_out, int64_t M,
                              int64_t n_hc, int64_t E, int64_t stride, bool bf16_coeff, float eps,
                              hipStream_t stream) {
  constexpr const char* op = "qwen4exp_hc_combine_norm";
  if (M == 0) return;
  if (n_hc != kStreams || E != kE)
    fatal(kSrc, kCombineNormLine,
          "qwen4exp_hc_combine_norm: no instantiation for n_hc %lld E %lld",
          static_cast<long long>(n_hc), static_cast<long long>(E));
  check_range(op, "M", M, 1, kMaxGridX / kStreams);
  check_range(op, "stride", stride, 0, INT64_MAX / M);
  check_not_null(op, "coeff", coeff);
  check_vectors(op, "x", x);
  check_vectors(op, "y", y);
  check_vectors(op, "out", out);
  check_vectors(op, "weight", weight);
  check_vectors(op, "norm_out", norm_out);
  with_input_type(bf16_coeff, [&](auto type) {
    using T = decltype(type);
    (void)vk::launch<&qwen4exp_hc_combine_norm_kernel<kE, kStreams, T, kNormBlock>>(
        dim3(static_cast<uint32_t>(kStreams * M)), dim3(kNormBlock), 0, stream, x, y,
        static_cast<const T*>(coeff), out, reinterpret_cast<const vk::u32x4*>(weight),
        reinterpret_cast<vk::u32x4*>(norm_out), stride, kPostScale, eps);
  });
}

// ---- the mix ---------------------------------------------------------------------------------------

bool hc_fused_shape(int64_t n_hc, int64_t E, int64_t down_width, int64_t lr) {
  const int32_t g = active_geometry();
  if (g == kQwen36MoeA3B || g == kQwen3627B) return false;
  if (g != kQwen38FlashNext) fail_geometry(g);
  return n_hc == kStreams && E == kE && down_width == 384 && lr == 320;
}

bool hc_mix_decode_arm(int64_t M, int64_t n_hc, int64_t E, int64_t down_width, int64_t lr,
                       int32_t shuffled) {
  return M <= 32 && shuffled == 0 && hc_fused_shape(n_hc, E, down_width, lr);
}

int64_t qwen4exp_hc_mix_ws_bytes(int64_t M, int64_t n_hc, int64_t E, int64_t lr) {
  constexpr const char* op = "qwen4exp_hc_mix_ws_bytes";
  check_nonneg(op, "M", M);
  check_nonneg(op, "n_hc", n_hc);
  check_nonneg(op, "E", E);
  check_nonneg(op, "lr", lr);
  const int64_t rows = checked_mul(op, M / 256 + (M % 256 != 0), 256);
  const int64_t act = checked_mul(op, checked_mul(op, rows, lr), 2);
  const int64_t row_bytes = checked_mul(op, checked_mul(op, n_hc, E), 2);
  const int64_t down = hc_down_ws_bytes(M);
  const int64_t decode = checked_add(op, down > act ? down : act, checked_mul(op, M, row_bytes));
  const int64_t cap = gemm_splitk_ws_cap_bytes();
  const int64_t prefill = checked_add(op, checked_mul(op, rows, row_bytes), cap > act ? cap : act);
  return decode > prefill ? decode : prefill;
}

namespace {

// A weight pointer under the name the export gives it (a null name: no such weight).
struct NamedWeight {
  const char* arg;
  const void* p;
};

// The mix's arguments; its weights only as what to check (the arms bring their own).
struct MixArgs {
  const char* op;
  const vk::bf16* streams;
  const vk::bf16* norm_w;
  vk::bf16* lo;
  vk::bf16* out;
  int64_t M, n_hc, E, down_width, lr;
  float eps;
  int32_t shuffled;
  void* ws;
  hipStream_t stream;
  const vk::bf16* normed;
  // Every weight either arm reads, in the order they are checked.
  NamedWeight weights[4];
};

// The two arms (hyper_qwen4exp_mix.h). The weight form brings down_decode(xn, scratch), the down
// projection of the decode arm; down_gemm(xn_blk32, scratch), the general GEMM of the prefill arm;
// and up_fold(xn, shuffled, scratch).
template <class DownDecode, class DownGemm, class UpFold>
void hc_mix(const MixArgs& m, DownDecode&& down_decode, DownGemm&& down_gemm, UpFold&& up_fold) {
  if (m.M == 0) return;
  if (m.ws == nullptr || m.lo == nullptr)
    fatal(kSrc, kMixNullLine,
          "%s needs workspace of qwen4exp_hc_mix_ws_bytes(M, n_hc, E, lr) and lo of M x down width "
          "(got null)",
          m.op);
  check_nonneg(m.op, "M", m.M);
  // Both weights before the first launch: each arm reads all of them.
  for (const NamedWeight& w : m.weights)
    if (w.arg != nullptr) check_not_null(m.op, w.arg, w.p);
  const int32_t shuffled = m.shuffled != 0 ? 1 : 0;
  auto* const ws = static_cast<uint8_t*>(m.ws);
  if (hc_mix_decode_arm(m.M, m.n_hc, m.E, m.down_width, m.lr, shuffled)) {
    void* const scratch = ws + m.M * m.n_hc * m.E * 2;
    const vk::bf16* xn = m.normed;
    if (xn == nullptr) {
      auto* const rows = reinterpret_cast<vk::bf16*>(ws);
      qwen4exp_hc_norm(m.streams, m.norm_w, rows, m.M, m.n_hc, m.E, m.eps, m.stream);
      xn = rows;
    }
    down_decode(xn, scratch);
    up_fold(xn, shuffled, scratch);
    return;
  }
  check_range(m.op, "n_hc", m.n_hc, 1, kMaxGridX);
  check_range(m.op, "E", m.E, 1, kMaxGridX);
  void* const scratch = ws + gemm_kquant_a_ws_bytes(m.M, m.n_hc * m.E);
  auto* const rows = reinterpret_cast<vk::bf16*>(ws);
  qwen4exp_hc_norm_shuffled(m.streams, m.norm_w, nullptr, rows, m.M, m.n_hc, m.E, m.eps, m.stream);
  down_gemm(rows, scratch);
  up_fold(rows, shuffled, scratch);
}

}  // namespace

void qwen4exp_hc_mix(const vk::bf16* streams, const vk::bf16* norm_w, const vk::bf16* down_w,
                     const vk::bf16* up_w, vk::bf16* lo, vk::bf16* out, int64_t M, int64_t n_hc,
                     int64_t E, int64_t down_width, int64_t lr, float eps, int32_t shuffled,
                     void* ws, hipStream_t stream, const vk::bf16* normed) {
  const MixArgs m{"qwen4exp_hc_mix", streams, norm_w, lo, out, M, n_hc, E, down_width, lr, eps,
                  shuffled, ws, stream, normed, {{"down_weight", down_w}, {"up_weight", up_w}}};
  hc_mix(
      m,
      [&](const vk::bf16* xn, void* scratch) {
        qwen4exp_hc_down_decode(xn, down_w, lo, M, static_cast<float*>(scratch), stream);
      },
      [&](const vk::bf16* xn, void* scratch) {
        (void)gemm_bf16<vk::bf16>(xn, down_w, lo, M, down_width, n_hc * E, stream,
                                  static_cast<float*>(scratch));
      },
      [&](const vk::bf16* xn, int32_t flag, void* scratch) {
        qwen4exp_hc_up_fold(lo, up_w, xn, out, M, lr, down_width, true, n_hc, E, flag,
                            static_cast<vk::bf16*>(scratch), stream);
      });
}

void qwen4exp_hc_mix_kquant(int32_t fmt, const vk::bf16* streams, const vk::bf16* norm_w,
                            const uint32_t* down_quant, const uint8_t* down_meta,
                            const uint32_t* up_quant, const uint8_t* up_meta, vk::bf16* lo,
                            vk::bf16* out, int64_t M, int64_t n_hc, int64_t E,
                            int64_t down_width, int64_t lr, float eps, int32_t shuffled, void* ws,
                            hipStream_t stream, const vk::bf16* normed) {
  const MixArgs m{"qwen4exp_hc_mix_kquant",
                  streams, norm_w, lo, out, M, n_hc, E, down_width, lr, eps, shuffled, ws, stream,
                  normed,
                  {{"down_quant", down_quant},
                   {"down_meta", down_meta},
                   {"up_quant", up_quant},
                   {"up_meta", up_meta}}};
  hc_mix(
      m,
      [&](const vk::bf16* xn, void* scratch) {
        qwen4exp_hc_down_decode_kquant(fmt, xn, down_quant, down_meta, lo, M,
                                       static_cast<float*>(scratch), stream);
      },
      [&](const vk::bf16* xn, void* scratch) {
        (void)gemm_kquant<vk::bf16>(fmt, xn, down_quant, down_meta, lo, M, down_width, n_hc * E,
                                    stream, static_cast<float*>(scratch));
      },
      [&](const vk::bf16* xn, int32_t flag, void* scratch) {
        qwen4exp_hc_up_fold_kquant(fmt, lo, up_quant, up_meta, xn, out, M, lr, down_width, true,
                                   n_hc, E, flag, static_cast<vk::bf16*>(scratch), stream);
      });
}

}  // namespace velkora
