// The MoE expert kernels' parameter records as the launch record shows their bytes (little-endian,
// by value), and their kernel names, for tests that compare the expert launches of a layer.
#pragma once

#include <cstdint>
#include <string>

namespace velkora::test {

// The tile map that ends every expert record: the sorted layout's tables and counts, the hidden
// re-layout (0 when the kernel reads A row-major) and the map's mode: 64 bytes.
struct MoeTileMap {
  uintptr_t sorted_ids, tile_expert, sort_meta;
  int64_t max_tiles, M;
  int32_t experts, reserved;
  uintptr_t hidden_shuffled;
  int32_t mode, extra;
};
static_assert(sizeof(MoeTileMap) == 64);

// A bf16 expert kernel: A, weight, C, output columns, then the tile map: 96 bytes.
struct MoeBf16ExpertRecord {
  uintptr_t a, w, c;
  int64_t columns;
  MoeTileMap map;
};
static_assert(sizeof(MoeBf16ExpertRecord) == 96);

// An fp8 expert kernel: A, weight data, weight scales, C, output columns, then the tile map:
// 104 bytes.
struct MoeFp8ExpertRecord {
  uintptr_t a, data, scales, c;
  int64_t columns;
  MoeTileMap map;
};
static_assert(sizeof(MoeFp8ExpertRecord) == 104);

// The kernel of role `role` (0 gate_up, 1 down) with `policy` and weight tag `weight` (names
// within velkora::gemm_core) of a block of hidden size H and expert width I, with the config's X
// and Y.
inline std::string moe_expert_kernel(int role, const std::string& policy, const std::string& weight,
                                     int64_t H, int64_t I, int x, int y) {
  const std::string ns = "velkora::gemm_core::";
  return ns + "gemm_kernel<" + ns + "MoeExpertConfig<(" + ns + "MoeRole)" + std::to_string(role) +
         ", " + ns + policy + ", " + ns + weight + ", " + std::to_string(H) + ", " +
         std::to_string(I) + ", " + std::to_string(x) + ", " + std::to_string(y) + "> >";
}

}  // namespace velkora::test
