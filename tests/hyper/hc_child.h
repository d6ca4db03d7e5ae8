// Runs a body in a fresh child with a compute-unit count and a geometry of its own (the count is
// read once per process): the child prints what the body returns, and the parent expects exactly
// `want`.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>

#include "support/fatal_report.h"

namespace velkora::test {

inline void in_child(const char* cus, int32_t geometry, const std::function<std::string()>& body,
                     const std::string& want) {
  EXPECT_EXIT(
      {
        setenv("VELKORA_NUM_CUS", cus, 1);
        select_geometry_id(geometry);
        std::fprintf(stderr, "%s", body().c_str());
        std::exit(0);
      },
      testing::ExitedWithCode(0), exact_regex(want))
      << cus << " units, geometry " << geometry;
}

}  // namespace velkora::test
