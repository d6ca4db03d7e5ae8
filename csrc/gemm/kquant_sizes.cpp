// Byte sizes of k-quant weights.
#include "gemm/kquant_sizes.h"

#include <velkora/kquant_sets.h>

#include "device/checks.h"

namespace velkora {

int64_t kquant_quant_bytes(int32_t fmt, int64_t rows, int64_t cols) {
  // dispatch_known_format hands the lambda a compile-time q, so the KQuantTraits<q> constants
  // apply; rows and cols are checked for sign and their product for overflow.
  return dispatch_known_format(fmt, [&](auto q) -> int64_t {
    constexpr const char* op = "kquant_quant_bytes";
    const int64_t elems =
        checked_mul(op, check_nonneg(op, "rows", rows), check_nonneg(op, "cols", cols));
    // Multiplies before dividing, e.g. 32 x 256 weights at 4 bits: 8192 x 4 / 8 + 4 = 4100 bytes.
    return checked_mul(op, elems, KQuantTraits<q>::bits) / 8 + 4;
  });
}

int64_t kquant_meta_bytes(int32_t fmt, int64_t rows, int64_t cols) {
  return dispatch_known_format(fmt, [&](auto q) -> int64_t {
    constexpr const char* op = "kquant_meta_bytes";
    check_nonneg(op, "rows", rows);
    check_nonneg(op, "cols", cols);
    // Ceiling of cols / 256: cols 300 gives 1 + 1 = 2 blocks.
    const int64_t col_blocks = cols / 256 + (cols % 256 != 0 ? 1 : 0);
    // rows / 32 truncates, so fewer than 32 rows size to 0.
    return checked_mul(op, checked_mul(op, rows / 32, col_blocks), KQuantTraits<q>::meta_bytes);
  });
}

int64_t kquant_gguf_bytes(int32_t fmt, int64_t rows, int64_t cols) {
  return dispatch_known_format(fmt, [&](auto q) -> int64_t {
    constexpr const char* op = "kquant_gguf_bytes";
    const int64_t elems =
        checked_mul(op, check_nonneg(op, "rows", rows), check_nonneg(op, "cols", cols));
    // Divides after multiplying, so a partial 256-weight block truncates.
    return checked_mul(op, elems, KQuantTraits<q>::gguf_bytes) / 256;
  });
}

}  // namespace velkora
