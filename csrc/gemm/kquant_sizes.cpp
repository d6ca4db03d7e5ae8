// Byte sizes of k-quant weights.
#include "gemm/kquant_sizes.h"

#include <velkora/kquant_sets.h>

namespace velkora {

int64_t kquant_quant_bytes(int32_t fmt, int64_t rows, int64_t cols) {
  return dispatch_known_format(fmt, [&](auto q) -> int64_t {
    return rows * cols * KQuantTraits<q>::bits / 8 + 4;
  });
}

int64_t kquant_meta_bytes(int32_t fmt, int64_t rows, int64_t cols) {
  return dispatch_known_format(fmt, [&](auto q) -> int64_t {
    return (rows / 32) * ((cols + 255) / 256) * KQuantTraits<q>::meta_bytes;
  });
}

int64_t kquant_gguf_bytes(int32_t fmt, int64_t rows, int64_t cols) {
  return dispatch_known_format(fmt, [&](auto q) -> int64_t {
    return rows * cols * KQuantTraits<q>::gguf_bytes / 256;
  });
}

}  // namespace velkora
