// Size queries that depend on the compute-unit count: the count is read once per process, so each
// count runs in a child of its own, which prints the sizes it gets for the expected ones.
#pragma once

#include <velkora/velkora.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace velkora::test {

struct SizeCase {
  int32_t geometry;
  int64_t M, bytes;
};
struct SizeCount {
  const char* cus;
  std::vector<SizeCase> cases;
};

// query(M) on each case's geometry, at each count (VELKORA_NUM_CUS), equals the case's bytes.
inline void expect_sizes_by_cus(const std::vector<SizeCount>& counts, int64_t (*query)(int64_t)) {
  for (const auto& c : counts) {
    std::string want;
    for (const auto& s : c.cases) want += std::to_string(s.bytes) + " ";
    auto run = [&] {
      setenv("VELKORA_NUM_CUS", c.cus, 1);
      for (const auto& s : c.cases) {
        velkora_select_geometry(s.geometry);
        std::fprintf(stderr, "%lld ", static_cast<long long>(query(s.M)));
      }
      std::exit(0);
    };
    EXPECT_EXIT(run(), testing::ExitedWithCode(0), "^" + want + "$") << c.cus << " units";
  }
}

}  // namespace velkora::test
