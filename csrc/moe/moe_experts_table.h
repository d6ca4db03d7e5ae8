// The declarations every expert member's instance table writes for each (role, H, I, policy) of
// its weight tag W: the launcher of one kernel and the block's narrow switch, as explicit
// instantiations (in the block's unit) or extern ones (everywhere else).
#pragma once

#include "gemm_core/gemm_core_moe_expert.h"

#define VELKORA_MOE_LAUNCHER(W, R, H, I, ...)                                             \
  hipError_t launch_moe_expert<MoeRole::R, __VA_ARGS__, W, H, I, kMoeX<W, MoeRole::R, H>, \
                               kMoeY<W, MoeRole::R, __VA_ARGS__>>(                        \
      int64_t, const GroupedGemmTiles&, hipStream_t, const MoeOperands<W>&);
#define VELKORA_MOE_NARROW(W, R, H, I) \
  void dispatch_moe_narrow_by_m<MoeRole::R, W, H, I, 128>(int64_t, const MoeSwitchOperands<W>&);

// B(role, H, I) for each block of a member: both roles of geometries 0, 2 and 3.
#define VELKORA_MOE_BLOCKS(B)                                                       \
  B(GateUp, 2048, 512) B(Down, 2048, 512) B(GateUp, 4096, 2048) B(Down, 4096, 2048) \
  B(GateUp, 2560, 640) B(Down, 2560, 640)
