// The switch of the vision rope and attention over their compiled shape values: a constant list of
// values compared in order; f(std::integral_constant<int, V>{}) runs for the first equal one. A
// value without an entry stops the process with the library's dispatch report.
#pragma once

#include <velkora/report.h>

#include <cstdint>
#include <type_traits>

namespace velkora::vision {

inline constexpr int kDispatchMissLine = 52;

template <int... Values, class F>
void dispatch_value(int32_t v, F&& f) {
  const bool hit = ((v == Values ? (f(std::integral_constant<int, Values>{}), true) : false) || ...);
  if (!hit)
    fatal(header_path(VELKORA_UNIT_DIR, "include/velkora/dispatch"), kDispatchMissLine,
          "no compiled variant for %d", v);
}

}  // namespace velkora::vision
