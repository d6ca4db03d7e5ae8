// Shared pieces of the MoE tests: the shapes as the model defines them, the workspace layout
// written out from its slab table, children with a chosen compute-unit count, and the knobs'
// defaults.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <ostream>
#include <sstream>
#include <string>

#include "moe/grouped_expert_gemm.h"
#include "support/fake_pointer.h"
#include "support/fatal_report.h"

namespace moe_test {

using velkora::test::fake;

// The MoE geometries: hidden H, routed experts E, top-k k, expert intermediate I.
struct Geo {
  int32_t id;
  int64_t H, E, k, I;
};
inline constexpr Geo kGeos[] = {{0, 2048, 256, 8, 512}, {2, 4096, 256, 6, 2048}, {3, 2560, 512, 10, 640}};
// Test names and messages show a geometry by its id.
inline void PrintTo(const Geo& g, std::ostream* os) { *os << "geometry " << g.id; }

// A row tile: height and regime.
struct Tile {
  int64_t rows;
  bool lds;
};
inline Tile auto_tile(int64_t M) {
  return M <= 768 ? Tile{16, false} : M <= 2048 ? Tile{64, true} : Tile{128, true};
}

inline int64_t r256(int64_t x) { return (x + 255) / 256 * 256; }
inline int64_t cdiv(int64_t a, int64_t b) { return (a + b - 1) / b; }

// T and P of the sorted layout.
inline int64_t tiles(const Geo& g, int64_t M, Tile t) {
  const int64_t a = M * (g.k + 1);
  return std::min(a, g.E + 1 + cdiv(a, t.rows));
}
inline int64_t padded(const Geo& g, int64_t M, Tile t) { return t.rows * tiles(g, M, t); }

// The twelve slab sizes, in slab order: top-k weights and ids, sorted ids, tile experts, sort
// meta, sort counts, router logits, hidden copy, activations, down outputs, sorted weights, slot
// index.
inline std::array<int64_t, 12> slab_bytes(const Geo& g, int64_t M, Tile t, int64_t cus) {
  const int64_t T = tiles(g, M, t), P = padded(g, M, t), slots = r256(4 * M * (g.k + 1));
  return {slots,
          slots,
          r256(4 * P),
          r256(4 * T),
          256,
          r256(4 * (g.E + 1) * (cus + 1)),
          r256(4 * M * g.E),
          t.lds ? r256(t.rows * cdiv(M, t.rows) * g.H * 2) : 0,
          P * g.I * 2,
          P * g.H * 2,
          r256(4 * P),
          slots};
}
inline int64_t layout_bytes(const Geo& g, int64_t M, Tile t, int64_t cus) {
  int64_t sum = 0;
  for (int64_t b : slab_bytes(g, M, t, cus)) sum += b;
  return sum;
}
// The slab addresses of a workspace at `base` for M rows with the tile of M, in slab order (0 for
// an empty slab), and the slabs the expert GEMMs read and write.
inline std::array<uintptr_t, 12> slab_addresses(const Geo& g, int64_t M, int64_t cus,
                                                uintptr_t base) {
  const std::array<int64_t, 12> bytes = slab_bytes(g, M, auto_tile(M), cus);
  std::array<uintptr_t, 12> at{};
  for (size_t i = 0; i < 12; ++i) {
    at[i] = bytes[i] ? base : 0;
    base += bytes[i];
  }
  return at;
}
enum Slab { kSortedIds = 2, kTileExpert = 3, kSortMeta = 4, kHidden = 7, kAct = 8, kDownOut = 9 };

// The size query: the layout of M and of each tile bound below M, whichever is largest.
inline int64_t query_bytes(const Geo& g, int64_t M, int64_t cus) {
  int64_t most = layout_bytes(g, M, auto_tile(M), cus);
  for (int64_t bound : {768, 2048})
    if (bound < M) most = std::max(most, layout_bytes(g, bound, auto_tile(bound), cus));
  return most;
}

// Collects mismatches as text, for checks that run in a child process.
struct Mismatches {
  std::string text;
  template <class A, class B>
  void eq(const std::string& what, const A& got, const B& want) {
    if (got == want) return;
    std::ostringstream s;
    s << what << ": got " << got << ", want " << want << "\n";
    text += s.str();
  }
  void expect(const std::string& what, bool holds) {
    if (!holds) text += what + "\n";
  }
};

// Runs `body` in a child process whose compute-unit count is `cus` (VELKORA_NUM_CUS); the test
// fails with the child's mismatches unless there are none.
inline void with_cus(const char* cus, const std::function<void(Mismatches&)>& body) {
  auto run = [&] {
    setenv("VELKORA_NUM_CUS", cus, 1);
    Mismatches m;
    body(m);
    std::fputs(m.text.c_str(), stderr);
    std::exit(m.text.empty() ? 0 : 1);
  };
  EXPECT_EXIT(run(), testing::ExitedWithCode(0), "^$") << "VELKORA_NUM_CUS=" << cus;
}

// Puts the MoE knobs back to their defaults after a test that sets them.
class KnobTest : public testing::Test {
 protected:
  void TearDown() override {
    velkora::moe_variant_force(-1);
    velkora::moe_lowbit_narrow_force_max_m(4);
    velkora::moe_kquant_narrow_force_max_m(4);
    velkora::moe_fp8_narrow_force_max_m(4);
    velkora::moe_lowbit_force_split(0);
  }
};

}  // namespace moe_test
