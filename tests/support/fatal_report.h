// Exact fatal reports for death tests, and a scoped geometry selection. (Every death test child of
// the test binaries starts as a fresh process: see fresh_children.cpp.)
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <vkrt/runtime.h>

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

// One row of a table of fatal checks: `call`, run in a death-test child with `geometry` selected
// (-1: none), stops with exactly the report at path:line.
struct DeathRow {
  std::string what;
  int32_t geometry;
  std::function<void()> call;
  std::string path;
  int line;
  std::string message;
};

// Runs every row in its own child; with `record_only` the child's launches are recorded, not run.
inline void expect_death_rows(const std::vector<DeathRow>& rows, bool record_only = false) {
  for (const DeathRow& d : rows) {
    SCOPED_TRACE(d.what);
    EXPECT_DEATH(
        {
          vkrt::ScopedOptions o({.record_only = record_only});
          velkora::select_geometry_id(d.geometry);
          d.call();
        },
        fatal_regex(d.path, d.line, d.message));
  }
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
