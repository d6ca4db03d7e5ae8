// The linear attention's output projection: the three entries, the weight re-layouts and the
// scratch query (linear_out_proj.h). Every step runs a chain of the shared table
// (gemm_core/proj_holders.h): the mode switch of the form at the geometry's shape, held by the
// draft unit for the 2048 x 4096 bf16 and formats 4, 6, 8 and by this directory otherwise.
#include "attention/linear/linear_out_proj.h"

#include <velkora/kquant_sets.h>

#include <algorithm>

#include "attention/linear/la_weight_checks.h"
#include "device/device_config.h"
#include "gemm_core/proj_chain_instances.h"

namespace velkora {
namespace {

using gemm_core::AttentionLinearHolder;
using gemm_core::ChainHolderT;

// The mode switch of weight form W at the active geometry's shape.
template <class W>
void project(const char* name, const vk::bf16* A, const gemm_core::WeightArgT<W>& w,
             void* scratch, vk::bf16* out, int64_t M, ProjMode mode, hipStream_t stream) {
  la::with_geometry([&](auto g) {
    using S = LinearOutProjShape<decltype(g)>;
    gemm_core::proj_gemm<W, S::N, S::K, ChainHolderT<W, S::N, S::K, AttentionLinearHolder>>(
        name, A, w, out, M, mode, scratch, stream);
  });
}

}  // namespace

void linear_out_proj(const vk::bf16* A, const vk::bf16* W, void* scratch, vk::bf16* out,
                     int64_t M, ProjMode mode, hipStream_t stream) {
  project<gemm_core::WDenseBf16>("linear_out_proj", A, W, scratch, out, M, mode, stream);
}

void linear_out_proj_fp8(const vk::bf16* A, const uint8_t* W_data, const vk::bf16* W_scales,
                         void* scratch, vk::bf16* out, int64_t M, ProjMode mode,
                         hipStream_t stream) {
  project<gemm_core::WDenseFp8>("linear_out_proj_fp8", A, gemm_core::Fp8Weight{W_data, W_scales},
                                scratch, out, M, mode, stream);
}

void linear_out_proj_kquant(int32_t fmt, const vk::bf16* A, const uint32_t* W_quant,
                            const uint8_t* W_meta, void* scratch, vk::bf16* out, int64_t M,
                            ProjMode mode, hipStream_t stream) {
  la::with_geometry([&](auto g) {
    using S = LinearOutProjShape<decltype(g)>;
    gemm_core::dispatch_proj_by_format<S::N, S::K, DENSE_PROJECTION, AttentionLinearHolder>(
        fmt, A, W_quant, W_meta, scratch, out, M, "linear_out_proj_kquant", mode, stream);
  });
}

void linear_out_proj_shuffle_w(const vk::bf16* src, vk::bf16* dst, hipStream_t stream) {
  la::with_geometry([&](auto g) {
    using S = LinearOutProjShape<decltype(g)>;
    la::check_relayout("linear_out_proj_shuffle_w", src, dst, true);
    gemm_core::launch_shuffle_blk32_w<gemm_core::DenseALoader, S::N, S::K>(src, dst, stream);
  });
}

void linear_out_proj_shuffle_w_fp8(const uint8_t* src, uint8_t* dst, hipStream_t stream) {
  la::with_geometry([&](auto g) {
    using S = LinearOutProjShape<decltype(g)>;
    la::check_relayout("linear_out_proj_shuffle_w_fp8", src, dst, false);
    gemm_core::launch_shuffle_blk32_w<gemm_core::Fp8ChunkLoader, S::N, S::K>(src, dst, stream);
  });
}

void linear_out_proj_shuffle_w_kquant(int32_t fmt, const void* src, uint32_t* quant,
                                      uint8_t* meta, hipStream_t stream) {
  la::with_geometry([&](auto g) {
    using S = LinearOutProjShape<decltype(g)>;
    la::check_kquant_relayout("linear_out_proj_shuffle_w_kquant", fmt, src, quant, meta);
    (void)gemm_core::dispatch_kquant_shuffle_by_format<S::N, S::K, DENSE_PROJECTION,
                                                       AttentionLinearHolder>(fmt, src, quant,
                                                                              meta, stream);
  });
}

int64_t linear_out_proj_scratch_bytes(int64_t M) {
  return la::with_geometry([&](auto g) -> int64_t {
    using S = LinearOutProjShape<decltype(g)>;
    constexpr const char* op = "linear_out_proj_scratch_bytes";
    check_nonneg(op, "M", M);
    const int64_t a = checked_mul(op, M / 256 + (M % 256 != 0 ? 1 : 0), 256 * S::K * 2);
    const int sk = gemm_core::select_splitk_rung(S::N, S::K, device_num_cus());
    if (sk == 0) return a;
    return std::max(a, checked_mul(op, M, sk * S::N * 4));
  });
}

}  // namespace velkora
