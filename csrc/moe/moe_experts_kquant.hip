// The k-quant expert half of the MoE layer, its grouped expert GEMM entry and the unsplit layer.
#include "moe/moe_experts_kquant.h"

#include <velkora/kquant_sets.h>

#include "moe/fused_moe.h"
#include "moe/grouped_expert_gemm.h"
#include "moe/moe_experts_kquant_table.h"
#include "moe/moe_plan.h"
#include "moe/moe_sort.h"
#include "moe/router_topk_softmax.h"
#include "moe/scatter_reduce.h"

namespace velkora {

namespace {

using gemm_core::KQuantWeight;
using gemm_core::MoeRole;
using gemm_core::MoeSwitchOperands;
using gemm_core::MoeWKQuant;

// One role in format q: formats without a shared-expert set take the path rule on the routed set
// themselves; the others go through their mode switch.
template <MoeRole R, int H, int I, int q>
void run_kquant_role(gemm_core::MoePath path, bool shared, const MoeTileConfig& tc, int64_t M,
                     const vk::bf16* a, const uint32_t* quant, const uint8_t* meta,
                     const GroupedGemmTiles& tiles, vk::bf16* c, hipStream_t stream) {
  using W = MoeWKQuant<q>;
  if constexpr (gemm_core::moe_kquant_has_shared_set(q)) {
    gemm_core::dispatch_moe_kquant_by_mode<R, W, H, I>(M, path == gemm_core::MoePath::Narrow,
                                                       shared, tc, a, quant, meta, &tiles, c,
                                                       stream);
  } else {
    const KQuantWeight w{quant, meta};
    gemm_core::run_moe_role<R, W, H, I, 128, 256>(path, tc, M,
                                                 MoeSwitchOperands<W>{a, w, tiles, c, stream});
  }
}

// The path of a call: from M's tile config and the k-quant narrow maximum, read once.
struct KQuantPath {
  MoeTileConfig tc;
  gemm_core::MoePath path;
  bool shared;
};
KQuantPath kquant_path(int64_t M, const GroupedGemmTiles& tiles) {
  const MoeTileConfig tc = moe_tile_config(M);
  return {tc, gemm_core::moe_expert_path(tc, M, moe_kquant_narrow_max_m()),
          tiles.mode == kMoeSharedExpert};
}

// The down role of geometry (H, I) in format dn_fmt. K = I = 640 on geometry 3 is not a whole
// number of 256-weight super-blocks: the ragged-K set there.
template <int H, int I>
void kquant_down(int32_t dn_fmt, const KQuantPath& p, int64_t M, const GroupedGemmTiles& tiles,
                 const vk::bf16* act, const uint32_t* dn_quant, const uint8_t* dn_meta,
                 vk::bf16* down_out, hipStream_t stream) {
  const auto down = [&](auto q) {
    run_kquant_role<MoeRole::Down, H, I, decltype(q)::value>(p.path, p.shared, p.tc, M, act,
                                                             dn_quant, dn_meta, tiles, down_out,
                                                             stream);
  };
  if constexpr (I % gemm_core::kKqBlockCols != 0)
    gemm_core::kquant_switch<RAGGED_K>(dn_fmt, gemm_core::kRaggedKSwitchLine, down);
  else
    gemm_core::kquant_switch<GENERAL_GEMM>(dn_fmt, gemm_core::kExpertSwitchLine, down);
}

}  // namespace

void grouped_expert_gemm_kquant(int32_t gu_fmt, int32_t dn_fmt, const vk::bf16* x,
                                const uint32_t* gu_quant, const uint8_t* gu_meta,
                                const uint32_t* dn_quant, const uint8_t* dn_meta,
                                const int32_t* sorted_ids, const int32_t* tile_expert,
                                const int32_t* sort_meta, int64_t T, int64_t M, vk::bf16* act,
                                vk::bf16* down_out, const vk::bf16* hidden_shuffled,
                                hipStream_t stream, int32_t mode, int32_t extra) {
  with_moe_geometry([&](auto geometry) {
    using G = decltype(geometry);
    constexpr int H = G::kHidden, I = G::kMoeInter;
    const GroupedGemmTiles tiles =
        moe_tile_map(sorted_ids, tile_expert, sort_meta, T, M, hidden_shuffled,
                     static_cast<MoeExpertSet>(mode), extra);
    const KQuantPath p = kquant_path(M, tiles);  // one path for both roles
    gemm_core::kquant_switch<GENERAL_GEMM>(gu_fmt, gemm_core::kExpertSwitchLine, [&](auto q) {
      run_kquant_role<MoeRole::GateUp, H, I, decltype(q)::value>(p.path, p.shared, p.tc, M, x,
                                                                 gu_quant, gu_meta, tiles, act,
                                                                 stream);
    });
    kquant_down<H, I>(dn_fmt, p, M, tiles, act, dn_quant, dn_meta, down_out, stream);
  });
}

void moe_kquant_down_role(int32_t dn_fmt, int64_t M, const GroupedGemmTiles& tiles,
                          const vk::bf16* act, const uint32_t* dn_quant, const uint8_t* dn_meta,
                          vk::bf16* down_out, hipStream_t stream) {
  with_moe_geometry([&](auto geometry) {
    using G = decltype(geometry);
    kquant_down<G::kHidden, G::kMoeInter>(dn_fmt, kquant_path(M, tiles), M, tiles, act, dn_quant,
                                          dn_meta, down_out, stream);
  });
}

void moe_experts_kquant(int32_t fmt, const vk::bf16* x, const uint32_t* gu_quant,
                        const uint8_t* gu_meta, const uint32_t* dn_quant, const uint8_t* dn_meta,
                        vk::bf16* out, void* ws, int64_t M, hipStream_t stream) {
  const MoeWorkspace s = moe_workspace_carve(M, ws);
  if (M == 0) return;
  moe_sort(s.topk_ids, s.topk_weights, s.sorted_ids, s.tile_expert, s.sort_meta, s.sorted_weights,
           s.slot_index, s.sort_counts, M, stream);
  grouped_expert_gemm_kquant(fmt, fmt, x, gu_quant, gu_meta, dn_quant, dn_meta, s.sorted_ids,
                             s.tile_expert, s.sort_meta, moe_max_tiles(M), M, s.act, s.down_out,
                             s.hidden_shuffled, stream, kMoeAllExperts, 0);
  moe_scatter_reduce(s.down_out, s.sorted_weights, s.slot_index, out, M, stream);
}

void fused_moe_kquant(int32_t fmt, const vk::bf16* x, const vk::bf16* router_w,
                      const uint32_t* gu_quant, const uint8_t* gu_meta, const uint32_t* dn_quant,
                      const uint8_t* dn_meta, vk::bf16* out, void* ws, int64_t M,
                      hipStream_t stream) {
  if (moe_route_layer("fused_moe_kquant", x, router_w, ws, M, stream))
    moe_experts_kquant(fmt, x, gu_quant, gu_meta, dn_quant, dn_meta, out, ws, M, stream);
}

}  // namespace velkora
