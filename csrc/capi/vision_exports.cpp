// Vision-encoder exports. Besides the operations' own shape checks, they refuse negative row
// counts, null pointers a launch would use (bias and residual are optional) and buffers the
// kernels read in 16-byte units that are not 16-byte aligned, before anything is enqueued.
#include <velkora/velkora.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <utility>

#include "device/checks.h"
#include "vision/vision.h"

namespace {

// This unit's refusals report fixed sites: one for counts, one for nulls and one for alignment.
constexpr const char* kUnit = "csrc\\capi\\vision_exports";
constexpr int kCountLine = 20;
constexpr int kNullLine = 21;
constexpr int kAlignLine = 22;

constexpr int64_t kMaxRows = std::numeric_limits<int32_t>::max();  // a 32-bit grid width

using Used = std::pair<const void*, const char*>;

// This refuses the first null in the list, in list order. Optional pointers are left out of the
// lists passed here.
template <size_t N>
void check_used(const char* fn, const Used (&used)[N]) {
  for (const auto& [p, name] : used) velkora::check_not_null(p, kUnit, kNullLine, fn, name);
}
// This refuses the first pointer that is not a multiple of 16. A null pointer has address 0 and
// passes, so optional pointers may appear in these lists.
template <size_t N>
void check_aligned(const char* fn, const Used (&used)[N]) {
  for (const auto& [p, name] : used) velkora::check_aligned16(p, kUnit, kAlignLine, fn, name);
}

const vk::bf16* in(const void* p) { return static_cast<const vk::bf16*>(p); }
vk::bf16* io(void* p) { return static_cast<vk::bf16*>(p); }

// One supported value is written when the caller's array has room, and 1, the number of supported
// values, is returned either way. A capacity of 0 or below writes nothing and allows a null out.
int32_t one_value(int64_t* out, int64_t capacity, int64_t value, const char* fn) {
  if (capacity >= 1) {
    velkora::check_not_null(out, kUnit, kNullLine, fn, "out");
    out[0] = value;
  }
  return 1;
}

}  // namespace

extern "C" {

VELKORA_API hipError_t velkora_vision_layernorm(const void* x, const void* scale, const void* shift,
                                                void* out, int64_t rows, int64_t H, float eps,
                                                hipStream_t stream) {
  const char* fn = "velkora_vision_layernorm";
  velkora::check_count(rows, kMaxRows, kUnit, kCountLine, fn, "rows");
  // With rows 0 nothing launches, so neither nulls nor alignment are checked; H is left to the
  // operation.
  if (rows > 0) {
    const Used used[] = {{x, "x"}, {scale, "scale"}, {shift, "shift"}, {out, "out"}};
    check_used(fn, used);
    check_aligned(fn, used);
  }
  velkora::vision_layernorm(in(x), in(scale), in(shift), io(out), rows, H, eps, stream);
  return hipGetLastError();
}

VELKORA_API hipError_t velkora_vision_bias_act(const float* x, const void* bias,
                                               const void* residual, void* out, int64_t rows,
                                               int64_t cols, int32_t act, hipStream_t stream) {
  const char* fn = "velkora_vision_bias_act";
  // rows x cols values, as many as the launch's grid holds.
  constexpr int64_t kMax = velkora::kVisionBiasActMaxValues;
  velkora::check_count(rows, kMax, kUnit, kCountLine, fn, "rows");
  // The limit for cols is kMax divided by rows, so rows x cols never exceeds kMax and the product
  // on the next line cannot overflow. For example, rows 4 limits cols to kMax / 4; with cols 0 the
  // limit is kMax itself.
  velkora::check_count(cols, cols > 0 ? kMax / (rows > 0 ? rows : 1) : kMax, kUnit, kCountLine, fn,
                       "cols");
  // If either count is 0 there is nothing to do. bias and residual are optional and are not
  // checked for null.
  if (rows * cols > 0) check_used(fn, {Used{x, "x"}, Used{out, "out"}});
  velkora::vision_bias_act(x, in(bias), in(residual), io(out), rows, cols, act, stream);
  return hipGetLastError();
}

VELKORA_API hipError_t velkora_vision_rope_qk(void* qk, const float* cos_table,
                                              const float* sin_table, int64_t tokens,
                                              int64_t hidden, int64_t heads, int64_t head_dim,
                                              hipStream_t stream) {
  // With no tokens nothing is checked, and this export requires no alignment at all.
  if (tokens >= 1)
    check_used("velkora_vision_rope_qk",
               {Used{qk, "qk"}, Used{cos_table, "cos_table"}, Used{sin_table, "sin_table"}});
  velkora::vision_rope_qk(io(qk), cos_table, sin_table, tokens, hidden, heads, head_dim, stream);
  return hipGetLastError();
}

VELKORA_API hipError_t velkora_vision_attn(const void* q, const void* k, const void* v, void* out,
                                           int64_t tokens, int64_t hidden, int64_t heads,
                                           int64_t head_dim, hipStream_t stream) {
  if (tokens >= 1) {
    const char* fn = "velkora_vision_attn";
    check_used(fn, {Used{q, "q"}, Used{k, "k"}, Used{v, "v"}, Used{out, "out"}});
    // Only q, k and v must be 16-byte aligned; out only has to be non-null.
    check_aligned(fn, {Used{q, "q"}, Used{k, "k"}, Used{v, "v"}});
  }
  velkora::vision_attn(in(q), in(k), in(v), io(out), tokens, hidden, heads, head_dim, stream);
  return hipGetLastError();
}

VELKORA_API hipError_t velkora_vision_gemm_bias_act(const void* x, const void* w, void* a_scratch,
                                                    void* out, const void* bias,
                                                    const void* residual, int64_t M, int64_t N,
                                                    int64_t K, int32_t act, hipStream_t stream) {
  const char* fn = "velkora_vision_gemm_bias_act";
  velkora::check_count(N, kMaxRows, kUnit, kCountLine, fn, "N");
  velkora::check_count(K, kMaxRows, kUnit, kCountLine, fn, "K");
  // Both grids (N/128 tiles and K/8 re-layout blocks per 256 rows) stay within 32 bits.
  const int64_t per_256_rows = std::max({N / 128, K / 8, int64_t{1}});
  velkora::check_count(M, velkora::kMaxGridX / per_256_rows * 256, kUnit, kCountLine, fn, "M");
  if (M > 0 && N > 0) {  // a_scratch: the operation reports a null one itself
    // out is required whenever there is output, and x and w only when K > 0. All six pointers are
    // alignment-checked, and null ones pass that check.
    velkora::check_not_null(out, kUnit, kNullLine, fn, "out");
    if (K > 0) check_used(fn, {Used{x, "x"}, Used{w, "w"}});
    check_aligned(fn, {Used{x, "x"}, Used{w, "w"}, Used{a_scratch, "a_scratch"}, Used{out, "out"},
                       Used{bias, "bias"}, Used{residual, "residual"}});
  }
  velkora::vision_gemm_bias_act(in(x), in(w), a_scratch, io(out), in(bias), in(residual), M, N, K,
                                act, stream);
  return hipGetLastError();
}

VELKORA_API int64_t velkora_vision_gemm_scratch_bytes(int64_t M, int64_t K) {
  constexpr const char* fn = "velkora_vision_gemm_scratch_bytes";
  // tiles is M rounded up to whole 256-row tiles. For example, M 300 and K 64 give 2 tiles and 2 x
  // 64 x 512 = 65536 bytes, with each product checked for int64 overflow.
  const int64_t tiles = velkora::check_nonneg(fn, "M", M) / 256 + (M % 256 != 0 ? 1 : 0);
  const int64_t K_checked = velkora::check_nonneg(fn, "K", K);
  return velkora::checked_mul(fn, velkora::checked_mul(fn, tiles, K_checked), 512);
}

// One head dimension is supported, written through one_value.
VELKORA_API int32_t velkora_vision_supported_head_dims(int64_t* out, int64_t capacity) {
  return one_value(out, capacity, velkora::kVisionHeadDim, "velkora_vision_supported_head_dims");
}

// One layer-norm hidden size is supported, written the same way.
VELKORA_API int32_t velkora_vision_supported_ln_hidden(int64_t* out, int64_t capacity) {
  return one_value(out, capacity, velkora::kVisionHidden, "velkora_vision_supported_ln_hidden");
}

}  // extern "C"
