// The buffer checks of the linear attention's weight re-layout entries (input and output
// projections), after their geometry and format checks. Each report carries the unit and line of
// the entry's call.
#pragma once

#include <velkora/kquant_sets.h>

#include <cstdint>

#include "device/checks.h"

namespace velkora::la {

// A bf16 or fp8 re-layout's source and destination: not null; bf16 moves 16-byte vectors, so its
// buffers are also 16-byte aligned (vec16).
inline void check_relayout(const char* op, const void* src, const void* dst, bool vec16,
                           Here at = Here::current()) {
  check_not_null(op, "src", src, at);
  check_not_null(op, "dst", dst, at);
  if (vec16) {
    check_aligned16(op, "src", src, at);
    check_aligned16(op, "dst", dst, at);
  }
}

// A k-quant re-layout's GGUF source and planes, when fmt is one the entry's format switch accepts
// (for any other id the switch reports the id first).
inline void check_kquant_relayout(const char* op, int32_t fmt, const void* src,
                                  const void* quant, const void* meta,
                                  Here at = Here::current()) {
  if (!DENSE_PROJECTION::contains(fmt)) return;
  check_not_null(op, "src", src, at);
  check_not_null(op, "quant", quant, at);
  check_not_null(op, "meta", meta, at);
}

}  // namespace velkora::la
