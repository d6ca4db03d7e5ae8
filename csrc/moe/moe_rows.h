// How many token rows one MoE layer call holds, for the exports' checks before anything is
// enqueued: every step of a call puts its row tiles in grid y, at most 65535 blocks.
#pragma once

#include <cstdint>

#include "device/checks.h"

namespace velkora {

// The largest M whose tiles the grids hold on the active geometry (which must carry the MoE
// layer) at the tile rows t of large M (128, or the forced tile): the router's and the gather's
// ceil(M / t) row tiles, and the experts' moe_max_tiles(M) = expert_ids + ceil(M x slots / t)
// (moe_plan.h, the count the launches take their grid from); at most 2^31 - 1.
int64_t moe_max_rows();

// M within 0..max32 (a 32-bit count), then within moe_max_rows(): both report at the caller's line.
inline void check_moe_rows(const char* op, int64_t M, int64_t max32, Here at = Here::current()) {
  check_range(op, "M", M, 0, max32, at);
  check_range(op, "M", M, 0, moe_max_rows(), at);
}

}  // namespace velkora
