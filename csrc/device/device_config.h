// Device configuration: the compute-unit count and the split-K counter pool.
#pragma once

#include <cstdint>

namespace velkora {

// The compute-unit count, computed once: VELKORA_NUM_CUS when set and not empty (a whole number
// 1..1024, anything else stops the process), else 2 x the device's multiprocessor count (40 when
// the device query fails or reports no multiprocessors).
int32_t device_num_cus();

inline constexpr int64_t kSplitkPoolBytes = 1048576;
inline constexpr int64_t kSplitkSlotBytes = 16384;
inline constexpr int32_t kSplitkSlotCount = 64;
inline constexpr int32_t kSplitkMaxTiles = 4096;

// A slot of 4096 int32 tile counters, all 0, that the split-K kernel returns to 0; null for 0, a
// negative count or more than 4096 tiles (the pool is then not created). Slots rotate over 64.
int32_t* splitk_counter_slot(int32_t tiles);

}  // namespace velkora
