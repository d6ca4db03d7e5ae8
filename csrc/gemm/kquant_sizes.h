// Byte sizes of k-quant weights: the quant plane, the meta plane and the GGUF tensor of a
// rows x cols matrix (docs/kquant_layout.md). Signed 64-bit arithmetic, truncating division, no
// shape check; an id outside the known-format set stops the process.
#pragma once

#include <cstdint>

namespace velkora {

// rows x cols x bits / 8 + 4 (the zero word after the last matrix).
int64_t kquant_quant_bytes(int32_t fmt, int64_t rows, int64_t cols);
// (rows / 32) x ceil(cols / 256) x (512 + extra).
int64_t kquant_meta_bytes(int32_t fmt, int64_t rows, int64_t cols);
// rows x cols x (GGUF bytes per 256 weights) / 256.
int64_t kquant_gguf_bytes(int32_t fmt, int64_t rows, int64_t cols);

}  // namespace velkora
