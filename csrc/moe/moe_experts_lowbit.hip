// The low-bit expert half of the MoE layer and its grouped expert GEMM entry.
#include "moe/moe_experts_lowbit.h"

#include "gemm/moe_lowbit_shuffle.h"
#include "moe/grouped_expert_gemm.h"
#include "moe/moe_experts_kquant.h"
#include "moe/moe_experts_lowbit_table.h"
#include "moe/moe_plan.h"
#include "moe/moe_sort.h"
#include "moe/scatter_reduce.h"

namespace velkora {

using gemm_core::LowbitPlanes;
using gemm_core::MoeRole;

namespace {
// The gate_up role of a low-bit entry; returns the call's tile map and calls down(tiles, narrow, tc)
// for the down role, inside the geometry's instances.
template <class Down>
void lowbit_gate_up_then(int32_t fmt_gu, const vk::bf16* x, const LowbitPlanes& gu,
                         const int32_t* sorted_ids, const int32_t* tile_expert,
                         const int32_t* sort_meta, int64_t T, int64_t M, vk::bf16* act,
                         const vk::bf16* hidden_shuffled, hipStream_t stream, int32_t mode,
                         int32_t extra, Down&& down) {
  with_moe_geometry([&](auto geometry) {
    using G = decltype(geometry);
    const GroupedGemmTiles tiles =
        moe_tile_map(sorted_ids, tile_expert, sort_meta, T, M, hidden_shuffled,
                     static_cast<MoeExpertSet>(mode), extra);
    const MoeTileConfig tc = moe_tile_config(M);
    const bool narrow = tc.lds == 0 && M <= moe_lowbit_narrow_max_m();
    gemm_core::dispatch_moe_lowbit_by_format<MoeRole::GateUp, G::kHidden, G::kMoeInter>(
        fmt_gu, M, narrow, tc, x, gu, tiles, act, stream);
    down(geometry, tiles, narrow, tc);
  });
}
}  // namespace

void grouped_expert_gemm_lowbit(int32_t fmt_gu, int32_t fmt_dn, const vk::bf16* x,
                                const void* gu_p0, const void* gu_p1, const void* gu_p2,
                                int64_t gu_stride, const void* dn_p0, const void* dn_p1,
                                const void* dn_p2, int64_t dn_stride, const int32_t* sorted_ids,
                                const int32_t* tile_expert, const int32_t* sort_meta, int64_t T,
                                int64_t M, vk::bf16* act, vk::bf16* down_out,
                                const vk::bf16* hidden_shuffled, hipStream_t stream, int32_t mode,
                                int32_t extra) {
  lowbit_gate_up_then(
      fmt_gu, x, LowbitPlanes{gu_p0, gu_p1, gu_p2, gu_stride}, sorted_ids, tile_expert, sort_meta,
      T, M, act, hidden_shuffled, stream, mode, extra,
      [&](auto geometry, const GroupedGemmTiles& tiles, bool narrow, const MoeTileConfig& tc) {
        using G = decltype(geometry);
        gemm_core::dispatch_moe_lowbit_by_format<MoeRole::Down, G::kHidden, G::kMoeInter>(
            fmt_dn, M, narrow, tc, act, LowbitPlanes{dn_p0, dn_p1, dn_p2, dn_stride}, tiles,
            down_out, stream);
      });
}

void grouped_expert_gemm_lowbit_kquant_down(
    int32_t fmt_gu, int32_t fmt_dn, const vk::bf16* x, const void* gu_p0, const void* gu_p1,
    const void* gu_p2, int64_t gu_stride, const uint32_t* dn_quant, const uint8_t* dn_meta,
    const int32_t* sorted_ids, const int32_t* tile_expert, const int32_t* sort_meta, int64_t T,
    int64_t M, vk::bf16* act, vk::bf16* down_out, const vk::bf16* hidden_shuffled,
    hipStream_t stream, int32_t mode, int32_t extra) {
  lowbit_gate_up_then(fmt_gu, x, LowbitPlanes{gu_p0, gu_p1, gu_p2, gu_stride}, sorted_ids,
                      tile_expert, sort_meta, T, M, act, hidden_shuffled, stream, mode, extra,
                      [&](auto, const GroupedGemmTiles& tiles, bool, const MoeTileConfig&) {
                        moe_kquant_down_role(fmt_dn, M, tiles, act, dn_quant, dn_meta, down_out,
                                             stream);
                      });
}

void moe_experts_lowbit(int32_t fmt_gu, int32_t fmt_dn, const vk::bf16* x, const void* gu_p0,
                        const void* gu_p1, const void* gu_p2, const void* dn_p0,
                        const void* dn_p1, const void* dn_p2, vk::bf16* out, void* ws, int64_t M,
                        hipStream_t stream) {
  const MoeWorkspace s = moe_workspace_carve(M, ws);
  if (M == 0) return;
  MoeDims d;
  moe_dims(&d);
  const int64_t gu_stride = moe_lowbit_gate_up_stride(d.experts + 1);
  const int64_t dn_stride = moe_lowbit_down_stride(d.experts + 1);
  moe_sort(s.topk_ids, s.topk_weights, s.sorted_ids, s.tile_expert, s.sort_meta, s.sorted_weights,
           s.slot_index, s.sort_counts, M, stream);
  grouped_expert_gemm_lowbit(fmt_gu, fmt_dn, x, gu_p0, gu_p1, gu_p2, gu_stride, dn_p0, dn_p1,
                             dn_p2, dn_stride, s.sorted_ids, s.tile_expert, s.sort_meta,
                             moe_max_tiles(M), M, s.act, s.down_out, s.hidden_shuffled, stream,
                             kMoeAllExperts, 0);
  moe_scatter_reduce(s.down_out, s.sorted_weights, s.slot_index, out, M, stream);
}

}  // namespace velkora
