// The merged expert kernel of a split MoE call with i-quant routed experts and a Q5_K / Q6_K shared
// expert: one launch a role over every tile of the sorted layout, each tile running the routed
// i-quant configuration (expert set 1) or, from the first tile of the shared bucket E on, the
// shared k-quant configuration (expert set 2, its one expert's weights), as the split path's two
// launches would (docs/moe.md, "Merged low-bit and k-quant launch").
//
// Both configurations are MoePrefillLds<128, bn> on the same role, geometry and activation limit;
// bn is the i-quant type's 128-row tile width (128 for IQ2_S, else 256), so the shared expert runs
// here on the routed tile shape. The two halves share the tile's LDS stages (moe_prefill_lds), so a
// kernel's static LDS is the i-quant type's: its lookup tables plus the stages.
#pragma once

#include <cstddef>
#include <cstdint>

#include <hip/hip_runtime_api.h>
#include <velkora/device.h>

#include "gemm_core/gemm_core_moe_expert.h"
#include "gemm_core/gemm_moe_kquant.h"
#include "gemm_core/gemm_w_iquant.h"

namespace velkora::gemm_core {

// The two configurations of one merged kernel: role R of geometry (H, I), i-quant type T routed,
// k-quant format Q shared.
template <MoeRole R, int H, int I, IQuant T, int Q>
struct MoeMergedConfigs {
  using Tile = MoePrefillLds<128, MoeLowbitTraits<MoeWIQuant<T>>::kBN>;
  static constexpr int kX = kMoeX<MoeWIQuant<T>, R, H>;
  using Routed = MoeExpertConfig<R, Tile, MoeWIQuant<T>, H, I, kX, 1>;
  using Shared = MoeExpertConfig<R, Tile, MoeWKQuant<Q>, H, I, kX, 1>;
};

// The record of a merged launch: the routed half's 120-byte record (tile map with mode 1, extra 0)
// then the shared half's 104-byte one (mode 2, extra E); both halves hold the same A, C and output
// columns, and their tile maps differ only in mode and extra.
template <class CfgA, class CfgB>
struct MoeMergedParams {
  typename CfgA::Params routed;
  typename CfgB::Params shared;
};

namespace moe_detail {
using MergedG0 = MoeMergedConfigs<MoeRole::GateUp, 2048, 512, IQuant::IQ2_XXS, 5>;
using MergedParamsG0 = MoeMergedParams<MergedG0::Routed, MergedG0::Shared>;
static_assert(sizeof(MergedParamsG0) == 224 && offsetof(MergedParamsG0, shared) == 120);
}  // namespace moe_detail

// Workgroup (x, y): tile y of the layout. The routed half takes the tiles before the shared bucket's
// first (sort_meta's kMetaSharedTile), the shared half the tiles from there, counted from it; a
// workgroup past the used tiles exits.
template <class CfgA, class CfgB>
__global__ void __launch_bounds__(CfgA::Sched::kThreads)
    moe_expert_merged_kernel(MoeMergedParams<CfgA, CfgB> p) {
  static_assert(CfgA::kRole == CfgB::kRole && CfgA::kH == CfgB::kH && CfgA::kI == CfgB::kI &&
                CfgA::kX == CfgB::kX && CfgA::Sched::kBM == CfgB::Sched::kBM &&
                CfgA::Sched::kBN == CfgB::Sched::kBN);
  const uint32_t y = blockIdx.y;
  MoeTile t;
  if (moe_tile_at(p.routed.tiles, y, t)) {
    MoeExpertKernel<CfgA, typename CfgA::Sched>::template run_tile<false>(p.routed, t);
    return;
  }
  const uint32_t first = static_cast<uint32_t>(p.shared.tiles.sort_meta[kMetaSharedTile]);
  if (y >= first && moe_tile_at(p.shared.tiles, y - first, t))
    MoeExpertKernel<CfgB, typename CfgB::Sched>::template run_tile<false>(p.shared, t);
}

// Fills the record when the launch asks for it: the launcher's tile map in both halves, with the
// routed half's mode 1 and extra 0 and the shared half's mode 2 and extra E.
template <class CfgA, class CfgB>
struct MoeMergedParamsFill {
  const vk::bf16* a_routed;
  const vk::bf16* a_shared;
  const IQuantWeight& routed_w;
  const KQuantWeight& shared_w;
  const GroupedGemmTiles& tiles;
  int32_t experts;
  vk::bf16* c;
  operator MoeMergedParams<CfgA, CfgB>() const {
    MoeMergedParams<CfgA, CfgB> p{{a_routed, routed_w, c, CfgA::kOutCols, tiles},
                                  {a_shared, shared_w, c, CfgB::kOutCols, tiles}};
    p.routed.tiles.mode = kMoeRoutedExperts;
    p.routed.tiles.extra = 0;
    p.shared.tiles.mode = kMoeSharedExpert;
    p.shared.tiles.extra = experts;
    return p;
  }
};

// One merged kernel: grid (N / bn, low 32 bits of T, 1), 512 threads, no dynamic LDS, the caller's
// stream; a grid with a zero dimension launches nothing. Returns the launch status.
template <class CfgA, class CfgB>
hipError_t launch_moe_expert_merged(const vk::bf16* a_routed, const vk::bf16* a_shared,
                                    const IQuantWeight& routed_w, const KQuantWeight& shared_w,
                                    const GroupedGemmTiles& tiles, int32_t experts, vk::bf16* c,
                                    hipStream_t stream) {
  using T = typename CfgA::Sched;
  const dim3 grid(static_cast<uint32_t>(CfgA::kN / T::kBN), static_cast<uint32_t>(tiles.max_tiles),
                  1);
  if (grid.x == 0 || grid.y == 0) return hipSuccess;
  return vk::launch<&moe_expert_merged_kernel<CfgA, CfgB>>(
      grid, dim3(T::kThreads), 0, stream,
      MoeMergedParamsFill<CfgA, CfgB>{a_routed, a_shared, routed_w, shared_w, tiles, experts, c});
}

// The merged launch of role R on geometry (H, I), routed type T, shared format Q: the routed code
// plane's check (check_iquant_plane, which stops the process past 2^31 - 1 bytes), then the launch.
// Compiled in the merged instance units; the entry sees extern declarations.
template <MoeRole R, int H, int I, IQuant T, int Q>
hipError_t launch_moe_merged_role(const vk::bf16* a_routed, const vk::bf16* a_shared,
                                  const void* p0, const void* p1, const void* p2, int64_t stride,
                                  const uint32_t* quant, const uint8_t* meta, int32_t experts,
                                  const GroupedGemmTiles& tiles, vk::bf16* c, hipStream_t stream);

#if defined(VELKORA_MOE_EXPERT_INSTANCES)
template <MoeRole R, int H, int I, IQuant T, int Q>
hipError_t launch_moe_merged_role(const vk::bf16* a_routed, const vk::bf16* a_shared,
                                  const void* p0, const void* p1, const void* p2, int64_t stride,
                                  const uint32_t* quant, const uint8_t* meta, int32_t experts,
                                  const GroupedGemmTiles& tiles, vk::bf16* c, hipStream_t stream) {
  using C = MoeMergedConfigs<R, H, I, T, Q>;
  check_iquant_plane<T, C::Routed::kK>(stride);
  const IQuantWeight w{static_cast<const uint8_t*>(p0), static_cast<const uint32_t*>(p1),
                       static_cast<const uint16_t*>(p2), stride};
  const KQuantWeight s{quant, meta};
  return launch_moe_expert_merged<typename C::Routed, typename C::Shared>(
      a_routed, a_shared, w, s, tiles, experts, c, stream);
}
#endif

}  // namespace velkora::gemm_core
