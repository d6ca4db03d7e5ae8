// The fp8 expert half of the MoE layer and its grouped expert GEMM entry.
#include "moe/moe_experts_fp8.h"

#include "moe/grouped_expert_gemm.h"
#include "moe/moe_experts_fp8_table.h"
#include "moe/moe_plan.h"
#include "moe/moe_sort.h"
#include "moe/scatter_reduce.h"

namespace velkora {

using gemm_core::Fp8Weight;
using gemm_core::MoeRole;
using gemm_core::MoeSwitchOperands;
using gemm_core::MoeWFp8;

void grouped_expert_gemm_fp8(const vk::bf16* x, const uint8_t* w_gu, const uint8_t* w_dn,
                             const vk::bf16* gu_scale, const vk::bf16* dn_scale,
                             const int32_t* sorted_ids, const int32_t* tile_expert,
                             const int32_t* sort_meta, int64_t T, int64_t M, vk::bf16* act,
                             vk::bf16* down_out, const vk::bf16* hidden_shuffled,
                             hipStream_t stream) {
  with_moe_geometry([&](auto geometry) {
    using G = decltype(geometry);
    constexpr int H = G::kHidden, I = G::kMoeInter, BN = 128;
    const GroupedGemmTiles tiles = moe_tile_map(sorted_ids, tile_expert, sort_meta, T, M,
                                                hidden_shuffled, kMoeAllExperts, 0);
    const MoeTileConfig tc = moe_tile_config(M);
    const gemm_core::MoePath path = gemm_core::moe_expert_path(tc, M, moe_fp8_narrow_max_m());
    const Fp8Weight gu{w_gu, gu_scale}, dn{w_dn, dn_scale};
    const vk::bf16* act_in = act;
    gemm_core::run_moe_role<MoeRole::GateUp, MoeWFp8, H, I, BN>(
        path, tc, M, MoeSwitchOperands<MoeWFp8>{x, gu, tiles, act, stream});
    gemm_core::run_moe_role<MoeRole::Down, MoeWFp8, H, I, BN>(
        path, tc, M, MoeSwitchOperands<MoeWFp8>{act_in, dn, tiles, down_out, stream});
  });
}

void moe_experts_fp8(const vk::bf16* x, const uint8_t* w_gu, const uint8_t* w_dn,
                     const vk::bf16* gu_scale, const vk::bf16* dn_scale, vk::bf16* out, void* ws,
                     int64_t M, hipStream_t stream) {
  const MoeWorkspace s = moe_workspace_carve(M, ws);
  if (M == 0) return;
  moe_sort(s.topk_ids, s.topk_weights, s.sorted_ids, s.tile_expert, s.sort_meta, s.sorted_weights,
           s.slot_index, s.sort_counts, M, stream);
  grouped_expert_gemm_fp8(x, w_gu, w_dn, gu_scale, dn_scale, s.sorted_ids, s.tile_expert,
                          s.sort_meta, moe_max_tiles(M), M, s.act, s.down_out, s.hidden_shuffled,
                          stream);
  moe_scatter_reduce(s.down_out, s.sorted_weights, s.slot_index, out, M, stream);
}

}  // namespace velkora
