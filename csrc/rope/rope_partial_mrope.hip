// Rotary embedding entries: cos/sin tables (plain and multimodal) and the in-place application to
// the compact q and k heads of the active geometry and to the sparse-attention indexer's heads.
#include "rope/rope.h"

#include <velkora/report.h>

#include "device/checks.h"
#include "device/geometry.h"

namespace velkora {
namespace {

constexpr const char* kSrc = "csrc\\rope\\rope_partial_mrope";

// The tables: n tokens, 32 pairs a token, 256 pairs a block.
void check_table_args(const char* op, const int64_t* positions, const float* freq, float* cos,
                      float* sin, int64_t n) {
  check_range(op, "n", n, 1, grid_rows(kRopePairs, 256));
  check_not_null(op, "positions", positions);
  check_not_null(op, "freq", freq);
  check_not_null(op, "cos", cos);
  check_not_null(op, "sin", sin);
}

// The application: M rows of `heads` heads, eight heads a block; x is 16-byte aligned, as the
// header declares every bf16 row of these operators (rows of whole heads keep that alignment).
void check_apply_args(const char* op, const vk::bf16* x, const float* cos, const float* sin,
                      int64_t M, int64_t heads) {
  check_range(op, "M", M, 1, grid_rows(heads, 8));
  check_not_null(op, "x", x);
  check_aligned16(op, "x", x);
  check_not_null(op, "cos", cos);
  check_not_null(op, "sin", sin);
}

}  // namespace

void rope_cos_sin(const int64_t* positions, const float* freq, float* cos, float* sin, int64_t n,
                  hipStream_t stream) {
  if (n == 0) return;
  check_table_args("rope_cos_sin", positions, freq, cos, sin, n);
  launch_rope_cos_sin<false>(positions, freq, cos, sin, n, stream);
}

void rope_cos_sin_mrope(const int64_t* positions, const float* freq, float* cos, float* sin,
                        int64_t n, hipStream_t stream) {
  if (n == 0) return;
  check_table_args("rope_cos_sin_mrope", positions, freq, cos, sin, n);
  launch_rope_cos_sin<true>(positions, freq, cos, sin, n, stream);
}

void rope_apply_q(vk::bf16* x, const float* cos, const float* sin, int64_t M, hipStream_t stream) {
  const int32_t g = active_geometry();
  if (g != kQwen36MoeA3B && g != kQwen3627B && g != kQwen38FlashNext) fail_geometry(g);
  if (M == 0) return;
  check_apply_args("rope_apply_q", x, cos, sin, M, g == kQwen36MoeA3B ? 16 : 24);
  if (g == kQwen36MoeA3B) return launch_rope_apply<16, 256>(x, cos, sin, M, stream);
  launch_rope_apply<24, 256>(x, cos, sin, M, stream);
}

void rope_apply_k(vk::bf16* x, const float* cos, const float* sin, int64_t M, hipStream_t stream) {
  const int32_t g = active_geometry();
  if (g != kQwen36MoeA3B && g != kQwen3627B && g != kQwen38FlashNext) fail_geometry(g);
  if (M == 0) return;
  check_apply_args("rope_apply_k", x, cos, sin, M, g == kQwen3627B ? 4 : 2);
  if (g == kQwen3627B) return launch_rope_apply<4, 256>(x, cos, sin, M, stream);
  launch_rope_apply<2, 256>(x, cos, sin, M, stream);
}

void qwen4exp_indexer_rope(vk::bf16* x, const float* cos, const float* sin, int64_t M,
                           int64_t heads, hipStream_t stream) {
  if (heads != 1 && heads != 4)
    fatal(kSrc, 64, "qwen4exp_indexer_rope: no instantiation for %lld heads",
          static_cast<long long>(heads));
  if (M == 0) return;
  check_apply_args("qwen4exp_indexer_rope", x, cos, sin, M, heads);
  if (heads == 4) return launch_rope_apply<4, 128>(x, cos, sin, M, stream);
  launch_rope_apply<1, 128>(x, cos, sin, M, stream);
}

}  // namespace velkora
