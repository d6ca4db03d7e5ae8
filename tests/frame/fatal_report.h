// Helpers for the frame's tests: the exact text of a fatal report. (Every death test child of these
// binaries starts as a fresh process: see fresh_children.cpp.)
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

namespace velkora::test {

inline std::string fatal_text(const char* path, int line, const std::string& message) {
  return "[velkora] " + std::string(path) + ":" + std::to_string(line) + ": " + message + "\n";
}

}  // namespace velkora::test

// The child's whole standard error must equal `text`.
#define EXPECT_DEATH_EXACTLY(statement, text) \
  EXPECT_DEATH(statement, ::testing::StrEq(text))
