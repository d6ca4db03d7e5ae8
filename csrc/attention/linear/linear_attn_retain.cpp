// Sizes of a roll-forward decode's retained row blocks (fused_linear_attn.h).
#include "attention/linear/fused_linear_attn.h"

#include "attention/linear/la_conventions.h"
#include "device/checks.h"

namespace velkora {

// Fills each non-null count and returns the geometry's HV; geometry 0 (C 8192, HV 32) at M = 16
// gives 262144 bytes each for qkv and conv, 2048 for b|a.
int32_t linear_attn_retain_bytes(int64_t M, int64_t* qkv_bytes, int64_t* conv_bytes,
                                 int64_t* ba_bytes) {
  return la::with_geometry([&](auto g) -> int32_t {
    using S = la::Shape<decltype(g)>;
    constexpr const char* op = "linear_attn_retain_bytes";
    check_nonneg(op, "M", M);
    // Rows of C bf16 values: M x C x 2 bytes, shared by the pre-conv and post-conv blocks.
    const int64_t rows = checked_mul(op, M, S::C * 2);
    if (qkv_bytes) *qkv_bytes = rows;
    if (conv_bytes) *conv_bytes = rows;
    // A b|a row holds 2 HV bf16 values, so 4 HV bytes.
    if (ba_bytes) *ba_bytes = checked_mul(op, M, S::HV * 4);
    return static_cast<int32_t>(S::HV);
  });
}

}  // namespace velkora
