// Reading recorded launches: the launches a call records (recorded only, nothing runs), and a
// by-value kernel argument at its byte offset in the record (the record packs the arguments in
// order, without padding).
#pragma once

#include <vkrt/runtime.h>

#include <cstddef>
#include <cstring>
#include <functional>
#include <vector>

namespace velkora::test {

template <class T>
T param(const vkrt::LaunchRecord& l, size_t offset) {
  T v;
  std::memcpy(&v, l.params.data() + offset, sizeof v);
  return v;
}

inline std::vector<vkrt::LaunchRecord> recorded(const std::function<void()>& call) {
  vkrt::ScopedOptions o({.record = true, .record_only = true});
  call();
  return vkrt::take_launches();
}

}  // namespace velkora::test
