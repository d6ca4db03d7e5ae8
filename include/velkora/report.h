// Failure reports.
//
// A contract violation is fatal: "[velkora] <path>:<line>: <message>\n" on stderr, then abort. The
// path and line are those the library assigns to each check (a unit's path in the form
// "csrc\device\geometry", without extension), stated at the check. A message without arguments is
// written unchanged; with arguments it is a printf format.
//
// A failing HIP call in host code that cannot continue: "[HIP] <path>:<line>: <error string>\n",
// then exit(1).
#pragma once

#include <hip/hip_runtime_api.h>

#include <string>

namespace velkora {

[[noreturn]] void fatal_message(const char* path, int line, const char* message);
[[noreturn]] void fatal_format(const char* path, int line, const char* format, ...)
    __attribute__((format(printf, 3, 4)));

template <class... A>
[[noreturn]] inline void fatal(const char* path, int line, const char* message, A... args) {
  if constexpr (sizeof...(A) == 0)
    fatal_message(path, line, message);
  else
    fatal_format(path, line, message, args...);
}

// Exits through the HIP report when `status` is not hipSuccess.
void hip_check(hipError_t status, const char* path, int line);

// The path a check in a shared header reports: the header as the including unit reaches it, e.g.
// unit "csrc/attention/full" and header "csrc/gemm_core/gemm_proj_core" give
// "csrc\attention\full\..\..\gemm_core\gemm_proj_core". A public header, which shares no leading
// folder with the unit ("include/velkora/dispatch"), reports its own path
// ("include\velkora\dispatch"). Both arguments use '/' separators; the result uses '\'. The string
// lives for the process.
const char* header_path(const char* unit_dir, const char* header);

}  // namespace velkora

// The directory of the unit being compiled ("csrc/attention/full"); the build defines it per unit.
#ifndef VELKORA_UNIT_DIR
#define VELKORA_UNIT_DIR "csrc"
#endif
