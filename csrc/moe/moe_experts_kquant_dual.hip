// The dual-format k-quant decode entry and its predicate.
#include "moe/moe_experts_kquant_dual.h"

#include <velkora/kquant_sets.h>

#include "moe/grouped_expert_gemm.h"
#include "moe/moe_experts_kquant_dual_table.h"
#include "moe/moe_plan.h"

namespace velkora {

namespace {

using gemm_core::KQuantDualWeight;
using gemm_core::MoeRole;
using gemm_core::MoeSwitchOperands;

// One role in routed format q: the narrow switch of the dual tag.
template <MoeRole R, int H, int I, int q>
void run_dual_role(int64_t M, const vk::bf16* a, const KQuantDualWeight& w,
                   const GroupedGemmTiles& tiles, vk::bf16* c, hipStream_t stream) {
  using W = gemm_core::MoeWKQuantDualQ8<q>;
  gemm_core::dispatch_moe_narrow_by_m<R, W, H, I, 128>(M, MoeSwitchOperands<W>{a, w, tiles, c, stream});
}

}  // namespace

bool moe_dual_ok(int32_t shared_gu_fmt, int32_t shared_dn_fmt, int64_t M) {
  if (shared_gu_fmt != kQ8_0 || shared_dn_fmt != kQ8_0) return false;
  return gemm_core::moe_expert_path(moe_tile_config(M), M, moe_kquant_narrow_max_m()) ==
         gemm_core::MoePath::Narrow;
}

void grouped_expert_gemm_kquant_dual(
    int32_t gu_fmt, int32_t dn_fmt, const vk::bf16* x, const uint32_t* gu_quant,
    const uint8_t* gu_meta, const uint32_t* dn_quant, const uint8_t* dn_meta,
    const uint32_t* shared_gu_quant, const uint8_t* shared_gu_meta,
    const uint32_t* shared_dn_quant, const uint8_t* shared_dn_meta, const int32_t* sorted_ids,
    const int32_t* tile_expert, const int32_t* sort_meta, int64_t T, int64_t M, vk::bf16* act,
    vk::bf16* down_out, const vk::bf16* hidden_shuffled, hipStream_t stream) {
  with_moe_geometry([&](auto geometry) {
    using G = decltype(geometry);
    constexpr int H = G::kHidden, I = G::kMoeInter;
    constexpr int32_t E = static_cast<int32_t>(G::kMoeExperts);  // the shared expert's bucket
    // All E + 1 buckets (mode 0): the tiles of bucket E read the shared planes.
    const GroupedGemmTiles tiles = moe_tile_map(sorted_ids, tile_expert, sort_meta, T, M,
                                                hidden_shuffled, kMoeAllExperts, 0);
    const KQuantDualWeight gu{{gu_quant, gu_meta}, {shared_gu_quant, shared_gu_meta}, E, 0};
    gemm_core::kquant_switch<GENERAL_GEMM>(gu_fmt, gemm_core::kExpertSwitchLine, [&](auto q) {
      run_dual_role<MoeRole::GateUp, H, I, decltype(q)::value>(M, x, gu, tiles, act, stream);
    });
    const KQuantDualWeight dn{{dn_quant, dn_meta}, {shared_dn_quant, shared_dn_meta}, E, 0};
    const auto down = [&](auto q) {
      run_dual_role<MoeRole::Down, H, I, decltype(q)::value>(M, act, dn, tiles, down_out, stream);
    };
    // K = I = 640 on geometry 3 is not a whole number of 256-weight super-blocks: the ragged-K set.
    if constexpr (I % gemm_core::kKqBlockCols != 0)
      gemm_core::kquant_switch<RAGGED_K>(dn_fmt, gemm_core::kRaggedKSwitchLine, down);
    else
      gemm_core::kquant_switch<GENERAL_GEMM>(dn_fmt, gemm_core::kExpertSwitchLine, down);
  });
}

}  // namespace velkora
