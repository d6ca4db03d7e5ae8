// Argument checks, report helpers and mode normalisation shared by the exports and the entries
// below them (the frame's, so every subsystem may use them). Each check returns its argument
// when it passes, so it can stand inline in an argument list; a failing check stops the process.
#pragma once

#include <hip/hip_runtime_api.h>

#include <cstdint>
#include <source_location>

namespace velkora {

// Projection mode of the internal entries.
enum ProjMode : int32_t { Prefill = 0, PrefillShuffledA = 1, Decode = 2 };

// Mode form: exactly 2 is Decode, anything else Prefill (1 never reaches an entry from outside).
inline ProjMode mode_from_caller(int32_t mode) { return mode == 2 ? Decode : Prefill; }
// Flag form: a non-zero decode flag is Decode.
inline ProjMode mode_from_decode_flag(int32_t decode) { return decode != 0 ? Decode : Prefill; }

// The status of an export whose entry returns its own launch's status: that failure first, then
// whatever else is pending (reading the pending error also clears it).
inline hipError_t launch_status(hipError_t launched) {
  const hipError_t pending = hipGetLastError();
  return launched != hipSuccess ? launched : pending;
}

// K-quant format ids {2, 3, 4, 5, 6, 8, 20, 23} (the mask 0x90017C over 0..23).
int32_t check_kquant_format(int32_t fmt);
// An optional weight's format: checked when the weight is present, else 8 (Q8_0).
inline int32_t check_optional_kquant_format(const void* present, int32_t fmt) {
  return present ? check_kquant_format(fmt) : 8;
}
// Expert low-bit format ids 0..4.
int32_t check_expert_format(int32_t fmt);
// DeepSeek-V4 projection ids 0..11.
int32_t check_dsv4_proj_which(int32_t which);
// Draft projection ids 0..7; each draft export reports its own line.
int32_t check_draft_proj_id(int32_t id, int line);

// ---- What every export refuses ----------------------------------------------------------------
// Before anything is enqueued, each export (or the operation it calls) refuses what the host can
// see it cannot serve, with a fatal report:
//  - a null pointer the call will dereference for the arguments given. Optional pointers (a missing
//    norm weight, residual, value pool, bias, ...) stay optional, and a call that launches nothing
//    for its counts (M = 0, tokens <= 0, ...) checks no pointer at all.
//  - a negative count, stride or offset that has no defined meaning, and a count that the grid or
//    a 32-bit kernel index cannot hold: refused, never truncated.
//  - a pointer or stride the header declares 16-byte aligned that is not.
//  - a size query whose operands are negative or whose result overflows int64: every size query
//    computes through checked_mul / checked_add.
// A call that launches nothing for its counts keeps that outcome. Checks inside an operation run
// after its early returns and its page-size and geometry tests; an export's own checks run before
// it calls the operation (the general GEMMs' M, N and K before the entry's tile and shape tests).
// A report comes from the unit and line of the call ("[velkora] csrc\cache\resolve_slots:<line>:
// ..."), names the export or operation, the argument and its value; the call stands in a unit, not
// in a shared header, off the unit's fixed report lines. Values in device arrays are not read.
using Here = std::source_location;

// Most blocks a grid's x dimension holds, and the most rows such a grid covers at items_per_row
// work items a row and items_per_block a block.
inline constexpr int64_t kMaxGridX = 2147483647;
constexpr int64_t grid_rows(int64_t items_per_row, int64_t items_per_block) {
  return kMaxGridX * items_per_block / items_per_row;
}

// The same checks at a site the caller names (unit and line), for exports that keep their report
// lines in constants; the messages are those of the forms below.
const void* check_not_null(const void* p, const char* unit, int line, const char* fn,
                           const char* name);
int64_t check_count(int64_t v, int64_t max, const char* unit, int line, const char* fn,
                    const char* name);
const void* check_aligned16(const void* p, const char* unit, int line, const char* fn,
                            const char* name);

// `p` is not null: "<op>: <arg> is null".
void check_not_null(const char* op, const char* arg, const void* p, Here at = Here::current());
// lo <= v <= hi: "<op>: <arg> must lie in lo..hi (got v)". Returns v.
int64_t check_range(const char* op, const char* arg, int64_t v, int64_t lo, int64_t hi,
                    Here at = Here::current());
// v is a multiple of m: "<op>: <arg> must be a multiple of m (got v)".
void check_multiple(const char* op, const char* arg, int64_t v, int64_t m,
                    Here at = Here::current());
// `p` is a multiple of 16: "<op>: <arg> must be 16-byte aligned (got <p>)".
void check_aligned16(const char* op, const char* arg, const void* p, Here at = Here::current());
// stride x elem_bytes is a multiple of 16: "<op>: <arg> must keep rows 16-byte aligned (got v
// elements of e bytes)".
void check_stride16(const char* op, const char* arg, int64_t stride, int elem_bytes,
                    Here at = Here::current());
// v >= 0: "<op>: <arg> must not be negative (got v)". Returns v.
int64_t check_nonneg(const char* op, const char* arg, int64_t v, Here at = Here::current());
// A real argument v >= 0 (NaN is not): "<op>: <arg> must not be negative (got v)". Returns v.
float check_nonneg_real(const char* op, const char* arg, float v, Here at = Here::current());
// `p` is a multiple of `bytes` (an element's alignment): "<op>: <arg> must be <bytes>-byte aligned
// (got <p>)".
void check_aligned(const char* op, const char* arg, const void* p, int bytes,
                   Here at = Here::current());
// The byte ranges [a, a + a_bytes) and [b, b + b_bytes) a call reads and writes do not meet: "<op>:
// <a_arg> overlaps <b_arg>". An empty range meets nothing.
void check_disjoint(const char* op, const char* a_arg, const void* a, int64_t a_bytes,
                    const char* b_arg, const void* b, int64_t b_bytes, Here at = Here::current());
// Size arithmetic of the queries (operands checked with check_nonneg first): an overflowing result
// stops with "<op>: size overflows int64 (a x b)" or "(a + b)".
int64_t checked_mul(const char* op, int64_t a, int64_t b, Here at = Here::current());
int64_t checked_add(const char* op, int64_t a, int64_t b, Here at = Here::current());

// The report path of a unit from its source file name: "/.../csrc/cache/resolve_slots.hip" gives
// "csrc\cache\resolve_slots" (the part from the last "csrc/", without the extension).
const char* unit_path(const char* file);

// Name copy with length semantics: returns strlen(name) (0 for null); copies at most cap - 1
// bytes and a NUL when buf is not null and cap > 0.
int64_t copy_name(const char* name, char* buf, int64_t cap);

}  // namespace velkora
