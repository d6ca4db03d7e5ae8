// K-quant formats as the parameters of a value-parameterized test: a set's ids (one test per
// format, so ctest runs them side by side), their names as test-name suffixes, and the run-time id
// handed to a template as a compile-time constant.
#pragma once

#include <velkora/kquant_sets.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace velkora::test {

#define VELKORA_TEST_KQ_ID(id) id,
// The dense projections' formats.
inline const std::vector<int32_t> kDenseProjectionFormats = {
    VELKORA_KQUANT_SET_DENSE_PROJECTION(VELKORA_TEST_KQ_ID)};
#undef VELKORA_TEST_KQ_ID

// f(KQ<fmt>{}) for a known format.
template <class F>
decltype(auto) with_format(int32_t fmt, F&& f) {
  return dispatch_known_format(fmt, std::forward<F>(f));
}

inline std::string format_name(int32_t fmt) {
  return with_format(fmt, [](auto q) { return std::string(KQuantTraits<decltype(q)::value>::name); });
}

// The test-name suffix of a format parameter.
inline std::string format_param_name(const testing::TestParamInfo<int32_t>& info) {
  return format_name(info.param);
}

}  // namespace velkora::test
