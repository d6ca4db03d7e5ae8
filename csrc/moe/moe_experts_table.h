// What every expert member's instance table shares: the launcher of one kernel and the narrow
// switch of a weight tag W, as explicit instantiations (in the block's unit) or extern ones
// (everywhere else), and the blocks of the members that cover every geometry.
//
// A member writes its policies as a list L(P, S, R, H, I, ...): P(W, R, H, I, policy) for each
// kernel of block (role R, H, I), S(W, R, H, I, BN) for each narrow switch, the weight tag W
// carried by the list (one list may cover several tags). VELKORA_MOE_EXTERN_LIST declares what a
// list names, VELKORA_MOE_INSTANCE_LIST defines it.
#pragma once

#include "gemm_core/gemm_core_moe_expert.h"

#define VELKORA_MOE_LAUNCHER(W, R, H, I, ...)                                             \
  hipError_t launch_moe_expert<MoeRole::R, __VA_ARGS__, W, H, I, kMoeX<W, MoeRole::R, H>, \
                               kMoeY<W, MoeRole::R, __VA_ARGS__>>(                        \
      int64_t, const GroupedGemmTiles&, hipStream_t, const MoeOperands<W>&);
#define VELKORA_MOE_NARROW(W, R, H, I, BN) \
  void dispatch_moe_narrow_by_m<MoeRole::R, W, H, I, BN>(int64_t, const MoeSwitchOperands<W>&);

#define VELKORA_MOE_EXTERN(W, R, H, I, ...) \
  extern template VELKORA_MOE_LAUNCHER(W, R, H, I, __VA_ARGS__)
#define VELKORA_MOE_INSTANCE(W, R, H, I, ...) template VELKORA_MOE_LAUNCHER(W, R, H, I, __VA_ARGS__)
#define VELKORA_MOE_EXTERN_SWITCH(W, R, H, I, BN) extern template VELKORA_MOE_NARROW(W, R, H, I, BN)
#define VELKORA_MOE_INSTANCE_SWITCH(W, R, H, I, BN) template VELKORA_MOE_NARROW(W, R, H, I, BN)

#define VELKORA_MOE_EXTERN_LIST(L, ...) L(VELKORA_MOE_EXTERN, VELKORA_MOE_EXTERN_SWITCH, __VA_ARGS__)
#define VELKORA_MOE_INSTANCE_LIST(L, ...) \
  L(VELKORA_MOE_INSTANCE, VELKORA_MOE_INSTANCE_SWITCH, __VA_ARGS__)

// B(role, H, I) for each block of a member: both roles of geometries 0, 2 and 3.
#define VELKORA_MOE_BLOCKS(B)                                                       \
  B(GateUp, 2048, 512) B(Down, 2048, 512) B(GateUp, 4096, 2048) B(Down, 4096, 2048) \
  B(GateUp, 2560, 640) B(Down, 2560, 640)
