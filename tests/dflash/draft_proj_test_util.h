// The draft projection table as the tests know it, written out independently of the library's:
// per id the name and, per draft, N x K and the split-K rungs with the compute-unit count from
// which each is taken. Plus the draft selection and the fixed addresses of record-only runs.
#pragma once

#include <velkora/velkora.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace velkora::test::draft {

struct Rung {
  int sk;
  int32_t from_cus;
};
struct DraftRow {
  int64_t N = 0, K = 0;  // N 0: not carried
  std::vector<Rung> rungs;
};
struct ProjRow {
  int32_t id;
  const char* name;
  DraftRow drafts[2];
};

inline const std::vector<ProjRow>& table() {
  static const std::vector<ProjRow> rows = {
      {0, "draft_fc",
       {{2048, 16384, {{2, 32}, {4, 64}, {8, 128}}},
        {5120, 25600, {{2, 80}, {4, 160}, {8, 320}, {10, 400}, {20, 800}}}}},
      {1, "draft_ctx_kv_proj", {{12288, 2048, {}}, {10240, 5120, {}}}},
      {2, "draft_qkv_proj",
       {{6144, 2048, {{2, 96}, {4, 192}, {8, 384}}},
        {6144, 5120, {{2, 96}, {4, 192}, {8, 384}, {10, 480}, {20, 960}}}}},
      {3, "draft_o_proj",
       {{2048, 4096, {{2, 32}, {4, 64}, {8, 128}}}, {5120, 4096, {{2, 80}, {4, 160}, {8, 320}}}}},
      {4, "draft_gate_up", {{12288, 2048, {}}, {34816, 5120, {}}}},
      {5, "draft_down",
       {{2048, 6144, {{2, 32}, {4, 64}, {8, 128}}}, {5120, 17408, {{2, 80}, {4, 160}, {8, 320}}}}},
      {6, "draft_conv_proj",
       {{}, {1280, 5120, {{2, 20}, {4, 40}, {8, 80}, {10, 100}, {20, 200}}}}},
      {7, "draft_selector_hidden",
       {{}, {256, 5120, {{2, 4}, {4, 8}, {8, 16}, {10, 20}, {20, 40}}}}},
  };
  return rows;
}

// The rung the table gives at `cus` compute units (0: the plain stream).
inline int rung_at(const DraftRow& r, int32_t cus) {
  int sk = 0;
  for (const Rung& g : r.rungs)
    if (cus >= g.from_cus) sk = g.sk;
  return sk;
}

// Every compute-unit count at which some rung starts.
inline std::vector<int32_t> thresholds() {
  std::vector<int32_t> t;
  for (const ProjRow& p : table())
    for (const DraftRow& d : p.drafts)
      for (const Rung& g : d.rungs) t.push_back(g.from_cus);
  return t;
}

// Selects draft d through the public registry.
inline void select_draft(int32_t d) {
  VelkoraDraftShape s;
  velkora_draft_shape(d, &s);
  velkora_select_draft(s);
}

template <class T>
T* fake(uintptr_t at) {
  return reinterpret_cast<T*>(at);
}

}  // namespace velkora::test::draft
