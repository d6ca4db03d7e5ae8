// The merged low-bit + k-quant shared-expert launch: predicate and entry.
#include "moe/moe_experts_merged.h"

#include <velkora/kquant_sets.h>

#include "gemm_core/gemm_shuffle_lowbit.h"
#include "moe/grouped_expert_gemm.h"
#include "moe/moe_experts_merged_table.h"
#include "moe/moe_plan.h"

namespace velkora {

namespace {

using gemm_core::MoeRole;

// The shared formats with merged kernels.
constexpr bool merged_shared_format(int32_t q) { return q == kQ5_K || q == kQ6_K; }

// The operands of one role.
struct MergedOperands {
  const vk::bf16* a;  // both halves' A
  const void* p0;
  const void* p1;
  const void* p2;
  int64_t stride;
  const uint32_t* quant;
  const uint8_t* meta;
  vk::bf16* c;
};

// Role R of geometry (H, I): the shared format through the general-GEMM switch (an id outside it
// stops at line 50), then the routed type. Routed MXFP4 or an unknown id, or a shared format of the
// set other than 5 and 6, has no merged kernel: nothing is launched for the role.
template <MoeRole R, int H, int I>
void merged_role(int32_t fmt, int32_t shared_fmt, const MergedOperands& o, int32_t experts,
                 const GroupedGemmTiles& tiles, hipStream_t stream) {
  gemm_core::kquant_switch<GENERAL_GEMM>(shared_fmt, gemm_core::kExpertSwitchLine, [&](auto q) {
    constexpr int32_t Q = decltype(q)::value;
    if constexpr (merged_shared_format(Q)) {
      lowbit_format_switch(fmt, 0, [&](auto t) {
        constexpr int32_t F = decltype(t)::value;
        if constexpr (F != kExpertMXFP4)
          (void)gemm_core::launch_moe_merged_role<R, H, I, static_cast<IQuant>(F), Q>(
              o.a, o.a, o.p0, o.p1, o.p2, o.stride, o.quant, o.meta, experts, tiles, o.c, stream);
        return 0;
      });
    }
  });
}

}  // namespace

bool moe_merged_ok(int32_t fmt_gu, int32_t fmt_dn, int32_t shared_fmt_gu, int32_t shared_fmt_dn,
                   int64_t M) {
  if (moe_force_split()) return false;
  if (fmt_gu == kExpertMXFP4 || fmt_dn == kExpertMXFP4) return false;
  if (!merged_shared_format(shared_fmt_gu) || !merged_shared_format(shared_fmt_dn)) return false;
  const MoeTileConfig tc = moe_tile_config(M);
  return tc.tile_rows == 128 && tc.lds != 0;
}

void grouped_expert_gemm_merged(int32_t fmt_gu, int32_t fmt_dn, int32_t shared_fmt_gu,
                                int32_t shared_fmt_dn, const vk::bf16* x, const void* gu_p0,
                                const void* gu_p1, const void* gu_p2, int64_t gu_stride,
                                const void* dn_p0, const void* dn_p1, const void* dn_p2,
                                int64_t dn_stride, const uint32_t* shared_gu_quant,
                                const uint8_t* shared_gu_meta, const uint32_t* shared_dn_quant,
                                const uint8_t* shared_dn_meta, int32_t E,
                                const int32_t* sorted_ids, const int32_t* tile_expert,
                                const int32_t* sort_meta, int64_t T, int64_t M, vk::bf16* act,
                                vk::bf16* down_out, const vk::bf16* hidden_shuffled,
                                hipStream_t stream) {
  with_moe_geometry([&](auto geometry) {
    using G = decltype(geometry);
    constexpr int H = G::kHidden, I = G::kMoeInter;
    // The launchers write each half's mode and extra.
    const GroupedGemmTiles tiles = moe_tile_map(sorted_ids, tile_expert, sort_meta, T, M,
                                                hidden_shuffled, kMoeAllExperts, 0);
    merged_role<MoeRole::GateUp, H, I>(
        fmt_gu, shared_fmt_gu,
        {x, gu_p0, gu_p1, gu_p2, gu_stride, shared_gu_quant, shared_gu_meta, act}, E, tiles,
        stream);
    if constexpr (I % gemm_core::kKqBlockCols != 0) {
      // K = I is no whole number of Q5_K / Q6_K super-blocks: no merged down kernel. The shared
      // down weight must be of the ragged-K set, which the merged formats are not.
      gemm_core::kquant_switch<RAGGED_K>(shared_fmt_dn, gemm_core::kRaggedKSwitchLine,
                                         [](auto) {});
    } else {
      merged_role<MoeRole::Down, H, I>(
          fmt_dn, shared_fmt_dn,
          {act, dn_p0, dn_p1, dn_p2, dn_stride, shared_dn_quant, shared_dn_meta, down_out}, E,
          tiles, stream);
    }
  });
}

}  // namespace velkora
