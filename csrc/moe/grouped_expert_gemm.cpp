// The MoE dispatch knobs: storage, setters and the variant table.
#include "moe/grouped_expert_gemm.h"

#include <velkora/report.h>

namespace velkora {
namespace {

// Source name given to every fatal report from this unit.
constexpr const char* kSrc = "csrc\\moe\\grouped_expert_gemm";

struct MoeVariant {
  MoeTileConfig tile;
  const char* name;
};
// Indexed by moe_variant_force and moe_variant_name, so an entry's tile and name stay paired.
constexpr MoeVariant kMoeVariants[kMoeVariantCount] = {
    {{16, 0}, "variant-0"}, {{64, 1}, "variant-1"}, {{128, 1}, "variant-2"}};

// Tile rows 0 means no override: the tile follows M.
MoeTileConfig g_tile_override{0, 0};
int32_t g_lowbit_narrow_max_m = kMoeNarrowMaxM;
int32_t g_kquant_narrow_max_m = kMoeNarrowMaxM;
int32_t g_fp8_narrow_max_m = kMoeNarrowMaxM;
// Held as 0 or 1; moe_force_split reads it as a bool.
uint8_t g_force_split = 0;

void set_narrow_max_m(int32_t* knob, int32_t max_m, int line) {
  // The unsigned cast folds the negative case into one compare: -1 becomes 4294967295, above 4,
  // and stops before the store, so the knob keeps its value.
  if (static_cast<uint32_t>(max_m) > static_cast<uint32_t>(kMoeNarrowMaxM))
    fatal(kSrc, line, "max_m must be in 0..%d (got %d)", kMoeNarrowMaxM, max_m);
  *knob = max_m;
}

}  // namespace

void moe_dispatch_force(int32_t tile_rows, int32_t lds) {
  // Any other height would size the tile counts and slabs for tiles no kernel is compiled for.
  if (tile_rows != 0 && tile_rows != 16 && tile_rows != 64 && tile_rows != 128)
    fatal(kSrc, kDispatchTileLine, "moe dispatch tile rows must be 0, 16, 64 or 128 (got %d)",
          tile_rows);
  // lds is stored as 0 or 1 whatever non-zero value came in.
  g_tile_override = {tile_rows, static_cast<uint8_t>(lds != 0)};
}

MoeTileConfig moe_tile_override() { return g_tile_override; }

int32_t moe_variant_count() { return kMoeVariantCount; }

void moe_variant_force(int32_t index) {
  // Any index outside 0..2, negatives included through the cast, clears the override rather than
  // stopping.
  g_tile_override = static_cast<uint32_t>(index) < kMoeVariantCount ? kMoeVariants[index].tile
                                                                    : MoeTileConfig{0, 0};
}

const char* moe_variant_name(int32_t index) {
  // Same bounds as moe_variant_force, so an index that clears the override is named "auto".
  return static_cast<uint32_t>(index) < kMoeVariantCount ? kMoeVariants[index].name : "auto";
}

void moe_lowbit_narrow_force_max_m(int32_t max_m) {
  set_narrow_max_m(&g_lowbit_narrow_max_m, max_m, kLowbitNarrowLine);
}
void moe_kquant_narrow_force_max_m(int32_t max_m) {
  set_narrow_max_m(&g_kquant_narrow_max_m, max_m, kKquantNarrowLine);
}
void moe_fp8_narrow_force_max_m(int32_t max_m) {
  set_narrow_max_m(&g_fp8_narrow_max_m, max_m, kFp8NarrowLine);
}
int32_t moe_lowbit_narrow_max_m() { return g_lowbit_narrow_max_m; }
int32_t moe_kquant_narrow_max_m() { return g_kquant_narrow_max_m; }
int32_t moe_fp8_narrow_max_m() { return g_fp8_narrow_max_m; }

void moe_lowbit_force_split(int32_t flag) { g_force_split = flag != 0; }
bool moe_force_split() { return g_force_split != 0; }

}  // namespace velkora
