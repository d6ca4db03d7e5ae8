// The linear attention's input projection: the seven projection entries, the weight re-layouts and
// the scratch query (linear_in_proj.h). Every step runs a chain of the shared table
// (gemm_core/proj_holders.h): the mode switch or format switch of the form at the geometry's shape,
// held by this directory (the rows of gemm_core/proj_rows_linear_in.h and the qkv half of
// geometry 0), except the draft unit's formats 4, 6 and 8 at 12288 x 2048, 10240 x 5120 and
// 6144 x 5120, which this directory's format switches reach through ChainHolderT.
#include "attention/linear/linear_in_proj.h"

#include <velkora/kquant_sets.h>

#include <algorithm>
#include <iterator>
#include <type_traits>

#include "attention/linear/la_weight_checks.h"
#include "attention/linear/linear_triple_instances.h"
#include "device/device_config.h"
#include "gemm_core/proj_chain_instances.h"

namespace velkora {
namespace {

using gemm_core::AttentionLinearHolder;
using gemm_core::ChainHolderT;
using gemm_core::WDenseBf16;
using gemm_core::WDenseFp8;

// The widths, as tags a template can read at each geometry.
struct FusedWidth {
  template <class S>
  static constexpr int64_t of = S::kFused;
};
struct QzWidth {
  template <class S>
  static constexpr int64_t of = S::kQz;
};
struct BaWidth {
  template <class S>
  static constexpr int64_t of = S::kBa;
};
struct QkvWidth {
  template <class S>
  static constexpr int64_t of = S::kQkv;
};
struct ZWidth {
  template <class S>
  static constexpr int64_t of = S::kZ;
};

// The mode switch of weight form W at the width `Width` names and the active geometry's K.
template <class W, class Width>
void project(const char* name, const vk::bf16* A, const gemm_core::WeightArgT<W>& w,
             void* scratch, vk::bf16* out, int64_t M, ProjMode mode, hipStream_t stream) {
  la::with_geometry([&](auto g) {
    using S = LinearInProjShape<decltype(g)>;
    constexpr int64_t N = Width::template of<S>;
    gemm_core::proj_gemm<W, N, S::K, ChainHolderT<W, N, S::K, AttentionLinearHolder>>(
        name, A, w, out, M, mode, scratch, stream);
  });
}

// The k-quant format switch of width N at the geometry's K (S its LinearInProjShape).
template <class Width, class S>
void project_kquant(int32_t fmt, const char* name, const vk::bf16* A, const uint32_t* W_quant,
                    const uint8_t* W_meta, void* scratch, vk::bf16* out, int64_t M, ProjMode mode,
                    hipStream_t stream) {
  gemm_core::dispatch_proj_by_format<Width::template of<S>, S::K, DENSE_PROJECTION,
                                     AttentionLinearHolder>(fmt, A, W_quant, W_meta, scratch, out,
                                                            M, name, mode, stream);
}
template <class Width>
void project_kquant(int32_t fmt, const char* name, const vk::bf16* A, const uint32_t* W_quant,
                    const uint8_t* W_meta, void* scratch, vk::bf16* out, int64_t M, ProjMode mode,
                    hipStream_t stream) {
  la::with_geometry([&](auto g) {
    project_kquant<Width, LinearInProjShape<decltype(g)>>(fmt, name, A, W_quant, W_meta, scratch,
                                                          out, M, mode, stream);
  });
}

// The k-quant re-layout of width N at the geometry's K.
template <class Width>
void shuffle_kquant(const char* op, int32_t fmt, const void* src, uint32_t* quant, uint8_t* meta,
                    hipStream_t stream) {
  la::with_geometry([&](auto g) {
    using S = LinearInProjShape<decltype(g)>;
    la::check_kquant_relayout(op, fmt, src, quant, meta);
    (void)gemm_core::dispatch_kquant_shuffle_by_format<Width::template of<S>, S::K,
                                                       DENSE_PROJECTION, AttentionLinearHolder>(
        fmt, src, quant, meta, stream);
  });
}

// The triple launch's reservation of z and b|a slices a row (its R), kept as the layer's workspace
// plan has it: geometries 0 and 1 reserve 8 and 8, geometry 3 4 and 4. The triple itself splits z
// into triple_z_split(K) slices (8, 4, 4) and b|a into at most 8, 8 or 4, so geometry 1 reserves
// more than it uses.
template <class G>
inline constexpr int64_t kTripleSplit = std::is_same_v<G, Qwen38FlashNext> ? 4 : 8;
static_assert(gemm_core::triple_z_split(2048) <= 8 && gemm_core::triple_z_split(5120) <= 8 &&
              gemm_core::triple_z_split(2560) <= 4 && gemm_core::triple_ba_split(kQ3_K, 2560) <= 4);

}  // namespace

void linear_in_proj(const vk::bf16* A, const vk::bf16* W, void* scratch, vk::bf16* out, int64_t M,
                    ProjMode mode, hipStream_t stream) {
  project<WDenseBf16, FusedWidth>("linear_in_proj", A, W, scratch, out, M, mode, stream);
}

void linear_in_proj_qz_fp8(const vk::bf16* A, const uint8_t* W_data, const vk::bf16* W_scales,
                           void* scratch, vk::bf16* out, int64_t M, ProjMode mode,
                           hipStream_t stream) {
  project<WDenseFp8, QzWidth>("linear_in_proj_qz_fp8", A, gemm_core::Fp8Weight{W_data, W_scales},
                     scratch, out, M, mode, stream);
}

void linear_in_proj_ba(const vk::bf16* A, const vk::bf16* W, void* scratch, vk::bf16* out,
                       int64_t M, ProjMode mode, hipStream_t stream) {
  project<WDenseBf16, BaWidth>("linear_in_proj_ba", A, W, scratch, out, M, mode, stream);
}

void linear_in_proj_qz_kquant(int32_t fmt, const vk::bf16* A, const uint32_t* W_quant,
                              const uint8_t* W_meta, void* scratch, vk::bf16* out, int64_t M,
                              ProjMode mode, hipStream_t stream) {
  project_kquant<QzWidth>(fmt, "linear_in_proj_qz_kquant", A, W_quant, W_meta, scratch, out, M,
                          mode, stream);
}

void linear_in_proj_qkv_kquant(int32_t fmt, const vk::bf16* A, const uint32_t* W_quant,
                               const uint8_t* W_meta, void* scratch, vk::bf16* out, int64_t M,
                               ProjMode mode, hipStream_t stream) {
  project_kquant<QkvWidth>(fmt, "linear_in_proj_qkv_kquant", A, W_quant, W_meta, scratch, out, M,
                           mode, stream);
}

void linear_in_proj_z_kquant(int32_t fmt, const vk::bf16* A, const uint32_t* W_quant,
                             const uint8_t* W_meta, void* scratch, vk::bf16* out, int64_t M,
                             ProjMode mode, hipStream_t stream) {
  project_kquant<ZWidth>(fmt, "linear_in_proj_z_kquant", A, W_quant, W_meta, scratch, out, M,
                         mode, stream);
}

void linear_in_proj_qkv_z_ba_kquant(int32_t qkv_fmt, int32_t z_fmt, const vk::bf16* A,
                                    const uint32_t* Wqkv_quant, const uint8_t* Wqkv_meta,
                                    const uint32_t* Wz_quant, const uint8_t* Wz_meta,
                                    const vk::bf16* Wba, void* scratch, vk::bf16* out, int64_t M,
                                    ProjMode mode, hipStream_t stream) {
  la::with_geometry([&](auto g) {
    using S = LinearInProjShape<decltype(g)>;
    if (M == 0) return;
    if (qkv_fmt != z_fmt && M <= 32 && mode == Decode) {
      // One triple launch and its reduction: the same three planes from out, the z and b|a
      // partials in the scratch; the qkv format is checked first, then the z format.
      float* const partials = static_cast<float*>(scratch);
      const gemm_core::TripleProjArgs args{A,   Wqkv_quant, Wqkv_meta, Wz_quant, Wz_meta,
                                           Wba, out,        partials,  M,        stream};
      (void)gemm_core::dispatch_proj_triple_by_format<S::kQkv, S::kZ, S::kBa, S::K,
                                                      AttentionLinearHolder>(
          qkv_fmt, gemm_core::TripleProjCall{args, z_fmt});
      return;
    }
    vk::bf16* const z_out = out + M * S::kQkv;
    vk::bf16* const ba_out = out + M * (S::kQkv + S::kZ);
    project_kquant<QkvWidth, S>(qkv_fmt, "linear_in_proj_qkv_kquant", A, Wqkv_quant, Wqkv_meta,
                                scratch, out, M, mode, stream);
    project_kquant<ZWidth, S>(z_fmt, "linear_in_proj_z_kquant", A, Wz_quant, Wz_meta, scratch,
                              z_out, M, mode, stream);
    gemm_core::proj_gemm<WDenseBf16, S::kBa, S::K,
                         ChainHolderT<WDenseBf16, S::kBa, S::K, AttentionLinearHolder>>(
        "linear_in_proj_ba", A, Wba, ba_out, M, mode, scratch, stream);
  });
}

void linear_in_proj_shuffle_w(const vk::bf16* src, vk::bf16* dst, hipStream_t stream) {
  la::with_geometry([&](auto g) {
    using S = LinearInProjShape<decltype(g)>;
    la::check_relayout("linear_in_proj_shuffle_w", src, dst, true);
    gemm_core::launch_shuffle_blk32_w<gemm_core::DenseALoader, S::kFused, S::K>(src, dst, stream);
  });
}

void linear_in_proj_qz_shuffle_w_fp8(const uint8_t* src, uint8_t* dst, hipStream_t stream) {
  la::with_geometry([&](auto g) {
    using S = LinearInProjShape<decltype(g)>;
    la::check_relayout("linear_in_proj_qz_shuffle_w_fp8", src, dst, false);
    gemm_core::launch_shuffle_blk32_w<gemm_core::Fp8ChunkLoader, S::kQz, S::K>(src, dst, stream);
  });
}

void linear_in_proj_ba_shuffle_w(const vk::bf16* src, vk::bf16* dst, hipStream_t stream) {
  la::with_geometry([&](auto g) {
    using S = LinearInProjShape<decltype(g)>;
    la::check_relayout("linear_in_proj_ba_shuffle_w", src, dst, true);
    gemm_core::launch_shuffle_blk32_w<gemm_core::DenseALoader, S::kBa, S::K>(src, dst, stream);
  });
}

void linear_in_proj_qz_shuffle_w_kquant(int32_t fmt, const void* src, uint32_t* quant,
                                        uint8_t* meta, hipStream_t stream) {
  shuffle_kquant<QzWidth>("linear_in_proj_qz_shuffle_w_kquant", fmt, src, quant, meta, stream);
}

void linear_in_proj_qkv_shuffle_w_kquant(int32_t fmt, const void* src, uint32_t* quant,
                                         uint8_t* meta, hipStream_t stream) {
  shuffle_kquant<QkvWidth>("linear_in_proj_qkv_shuffle_w_kquant", fmt, src, quant, meta, stream);
}

void linear_in_proj_z_shuffle_w_kquant(int32_t fmt, const void* src, uint32_t* quant,
                                       uint8_t* meta, hipStream_t stream) {
  shuffle_kquant<ZWidth>("linear_in_proj_z_shuffle_w_kquant", fmt, src, quant, meta, stream);
}

int64_t linear_in_proj_scratch_bytes(int64_t M) {
  return la::with_geometry([&](auto g) -> int64_t {
    using G = decltype(g);
    using S = LinearInProjShape<G>;
    constexpr const char* op = "linear_in_proj_scratch_bytes";
    check_nonneg(op, "M", M);
    const int64_t cus = device_num_cus();
    // The decode partials of one projection of width N: M x sk x N fp32 when it splits.
    auto partials = [&](int64_t N) {
      return checked_mul(op, M, gemm_core::select_splitk_rung(N, S::K, cus) * N * 4);
    };
    constexpr int64_t triple_row = kTripleSplit<G> * (S::kZ + S::kBa) * 4;
    const int64_t terms[] = {checked_mul(op, M / 256 + (M % 256 != 0 ? 1 : 0), 256 * S::K * 2),
                             partials(S::kBa), partials(S::kZ), partials(S::kQkv),
                             std::min<int64_t>(M, 32) * triple_row};
    return *std::max_element(std::begin(terms), std::end(terms));
  });
}

}  // namespace velkora
