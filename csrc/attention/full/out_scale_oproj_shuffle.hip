// Re-layouts of the output-projection weight at the active geometry's shape (N x K): bf16 and fp8
// into the weight form of the blk32 layout, k-quant GGUF blocks into quant and meta planes.
#include <velkora/device.h>

#include "attention/full/out_scale_oproj.h"
#include "device/checks.h"
#include "gemm_core/gemm_entry_proj_kquant.h"
#include "gemm_core/gemm_shuffle.h"

namespace velkora {
namespace {
// The source and the destination (bf16 moves 16-byte vectors, fp8 8-byte ones).
void check_shuffle_buffers(const char* op, const void* src, const void* dst, bool vec16) {
  check_not_null(op, "src", src);
  check_not_null(op, "dst", dst);
  if (vec16) {
    check_aligned16(op, "src", src);
    check_aligned16(op, "dst", dst);
  }
}
}  // namespace

void attn_out_scale_oproj_shuffle_w(const vk::bf16* src, vk::bf16* dst, hipStream_t stream) {
  with_oproj_geometry([&](auto g) {
    using S = OprojShape<decltype(g)>;
    check_shuffle_buffers("attn_out_scale_oproj_shuffle_w", src, dst, true);
    gemm_core::launch_shuffle_blk32_w<gemm_core::DenseALoader, S::N, S::K>(src, dst, stream);
  });
}

void attn_out_scale_oproj_shuffle_w_fp8(const uint8_t* src, uint8_t* dst, hipStream_t stream) {
  with_oproj_geometry([&](auto g) {
    using S = OprojShape<decltype(g)>;
    check_shuffle_buffers("attn_out_scale_oproj_shuffle_w_fp8", src, dst, false);
    gemm_core::launch_shuffle_blk32_w<gemm_core::Fp8ChunkLoader, S::N, S::K>(src, dst, stream);
  });
}

void attn_out_scale_oproj_shuffle_w_kquant(int32_t fmt, const void* src, uint32_t* quant,
                                           uint8_t* meta, hipStream_t stream) {
  with_oproj_geometry([&](auto g) {
    using S = OprojShape<decltype(g)>;
    if (DENSE_PROJECTION::contains(fmt)) {  // else the format switch reports the id
      constexpr const char* op = "attn_out_scale_oproj_shuffle_w_kquant";
      check_not_null(op, "src", src);
      check_not_null(op, "quant", quant);
      check_not_null(op, "meta", meta);
    }
    (void)gemm_core::dispatch_kquant_shuffle_by_format<S::N, S::K>(fmt, src, quant, meta, stream);
  });
}

}  // namespace velkora
