// Exact fatal reports for death tests, and a scoped geometry selection. (Every death test child of
// the test binaries starts as a fresh process: see fresh_children.cpp.)
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "device/geometry.h"

namespace velkora::test {

// The whole report a failed check prints: "[velkora] path:line: message" and a newline.
inline std::string fatal_text(const std::string& path, int line, const std::string& message) {
  return "[velkora] " + path + ":" + std::to_string(line) + ": " + message + "\n";
}

// A regular expression matching `text` and nothing before or after it.
inline std::string exact_regex(const std::string& text) {
  std::string re = "^";
  for (char c : text) {
    if (std::string("\\^$.|?*+()[]{}").find(c) != std::string::npos) re += '\\';
    re += c;
  }
  return re + "$";
}

// The whole standard error of a child stopped by a failed check, for EXPECT_DEATH.
inline std::string fatal_regex(const std::string& path, int line, const std::string& message) {
  return exact_regex(fatal_text(path, line, message));
}

// Selects a geometry (-1: none) for a scope and restores the previous selection after it.
class ScopedGeometry {
 public:
  explicit ScopedGeometry(int32_t id) : saved_(velkora::active_geometry()) {
    velkora::select_geometry_id(id);
  }
  ~ScopedGeometry() { velkora::select_geometry_id(saved_); }
  ScopedGeometry(const ScopedGeometry&) = delete;
  ScopedGeometry& operator=(const ScopedGeometry&) = delete;

 private:
  int32_t saved_;
};

}  // namespace velkora::test

// The child's whole standard error must equal `text`.
#define EXPECT_DEATH_EXACTLY(statement, text) \
  EXPECT_DEATH(statement, ::testing::StrEq(text))
