// The bf16 expert half of the MoE layer and its grouped expert GEMM entry.
#include "moe/moe_experts_bf16.h"

#include "moe/grouped_expert_gemm.h"
#include "moe/moe_experts_bf16_table.h"
#include "moe/moe_plan.h"
#include "moe/moe_sort.h"
#include "moe/scatter_reduce.h"

namespace velkora {

using gemm_core::MoeRole;
using gemm_core::MoeSwitchOperands;
using gemm_core::MoeWBf16;

void grouped_expert_gemm_bf16(const vk::bf16* x, const vk::bf16* w_gu, const vk::bf16* w_dn,
                              const int32_t* sorted_ids, const int32_t* tile_expert,
                              const int32_t* sort_meta, int64_t T, int64_t M, vk::bf16* act,
                              vk::bf16* down_out, const vk::bf16* hidden_shuffled,
                              hipStream_t stream, int32_t mode, int32_t extra) {
  with_moe_geometry([&](auto geometry) {
    using G = decltype(geometry);
    constexpr int H = G::kHidden, I = G::kMoeInter, BN = 128;
    const GroupedGemmTiles tiles =
        moe_tile_map(sorted_ids, tile_expert, sort_meta, T, M, hidden_shuffled,
                     static_cast<MoeExpertSet>(mode), extra);
    const MoeTileConfig tc = moe_tile_config(M);
    const gemm_core::MoePath path = gemm_core::moe_expert_path(tc, M, kMoeNarrowMaxM);
    const vk::bf16* act_in = act;
    gemm_core::run_moe_role<MoeRole::GateUp, MoeWBf16, H, I, BN>(
        path, tc, M, MoeSwitchOperands<MoeWBf16>{x, w_gu, tiles, act, stream});
    gemm_core::run_moe_role<MoeRole::Down, MoeWBf16, H, I, BN>(
        path, tc, M, MoeSwitchOperands<MoeWBf16>{act_in, w_dn, tiles, down_out, stream});
  });
}

void moe_experts_bf16(const vk::bf16* x, const vk::bf16* w_gu, const vk::bf16* w_dn, vk::bf16* out,
                      void* ws, int64_t M, hipStream_t stream) {
  const MoeWorkspace s = moe_workspace_carve(M, ws);
  if (M == 0) return;
  moe_sort(s.topk_ids, s.topk_weights, s.sorted_ids, s.tile_expert, s.sort_meta, s.sorted_weights,
           s.slot_index, s.sort_counts, M, stream);
  grouped_expert_gemm_bf16(x, w_gu, w_dn, s.sorted_ids, s.tile_expert, s.sort_meta,
                           moe_max_tiles(M), M, s.act, s.down_out, s.hidden_shuffled, stream,
                           kMoeAllExperts, 0);
  moe_scatter_reduce(s.down_out, s.sorted_weights, s.slot_index, out, M, stream);
}

}  // namespace velkora
