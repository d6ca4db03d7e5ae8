// The dispatch knobs of the MoE layer: process-wide values with which the caller forces the row
// tile, a variant, the narrow decode limits of the expert entries and the low-bit split path.
// Plain globals, read afresh by every operator call without synchronisation: the caller changes
// them only between operator calls.
#pragma once

#include <cstdint>

#include "moe/moe_plan.h"

namespace velkora {

// Reports of the setters at csrc\moe\grouped_expert_gemm.
inline constexpr int kLowbitNarrowLine = 400, kKquantNarrowLine = 406, kFp8NarrowLine = 412,
                     kDispatchTileLine = 418;
// The most rows the narrow decode expert kernels cover.
inline constexpr int32_t kMoeNarrowMaxM = 4;

// {tile rows, lds != 0} as the forced tile; tile rows 0 returns to the choice by M. Tile rows must
// be 0 or a compiled tile (16, 64, 128), else the process stops and the override keeps its value.
void moe_dispatch_force(int32_t tile_rows, int32_t lds);
// The override (tile rows 0: none).
MoeTileConfig moe_tile_override();

// The variants of the tile choice: 0 {16, 0} "variant-0", 1 {64, 1} "variant-1", 2 {128, 1}
// "variant-2". Forcing an index outside 0..2 (as unsigned) returns to the choice by M; its name is
// "auto".
inline constexpr int32_t kMoeVariantCount = 3;
int32_t moe_variant_count();
void moe_variant_force(int32_t index);
const char* moe_variant_name(int32_t index);

// Narrow decode limits (0..4, default 4): an expert entry takes the narrow kernels in the decode
// regime when M is not above its limit. A value outside 0..4 stops and the limit keeps its value.
void moe_lowbit_narrow_force_max_m(int32_t max_m);
void moe_kquant_narrow_force_max_m(int32_t max_m);
void moe_fp8_narrow_force_max_m(int32_t max_m);
int32_t moe_lowbit_narrow_max_m();
int32_t moe_kquant_narrow_max_m();
int32_t moe_fp8_narrow_max_m();

// Non-zero forbids the merged routed-low-bit and shared-k-quant launch (default 0).
void moe_lowbit_force_split(int32_t flag);
bool moe_force_split();

}  // namespace velkora
