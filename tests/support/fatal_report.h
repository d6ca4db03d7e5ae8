// Exact fatal reports for death tests, and a scoped geometry selection. (Every death test child of
// the test binaries starts as a fresh process: see fresh_children.cpp.)
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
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

// The geometry refusals every entry makes before anything else: no geometry selected (line 37)
// and a geometry that does not carry the op (geometry 2, line 41).
inline const std::string kNoGeometryMessage =
    "no model geometry is selected; call velkora_select_geometry(id) once before any other "
    "entry point";
inline const std::string kOtherGeometryMessage =
    "geometry 2 does not carry this op; it belongs to a model family this build instantiates "
    "for other ids (see velkora_geometry_name)";

// Adds both geometry refusals of `call` to `rows`.
inline void add_geometry_refusals(std::vector<DeathRow>& rows, const std::string& what,
                                  const std::function<void()>& call) {
  rows.push_back({what + ", none", -1, call, "csrc\\device\\geometry", 37, kNoGeometryMessage});
  rows.push_back(
      {what + ", geometry 2", 2, call, "csrc\\device\\geometry", 41, kOtherGeometryMessage});
}

// In a death-test child that must stop before it launches anything: the first block of any launch
// prints "a kernel was launched" and exits with 3, which no expected report matches.
inline void fail_on_any_launch() {
  vkrt::options().block_filter = [](dim3) -> bool {
    std::fputs("a kernel was launched\n", stderr);
    std::_Exit(3);
  };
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
