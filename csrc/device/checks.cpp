// Shared export checks.
#include "device/checks.h"

#include <velkora/report.h>

#include <cstring>
#include <mutex>
#include <set>
#include <string>

namespace velkora {
namespace {
// The format and id checks below report this unit and their own fixed sites, not the caller's
// location.
constexpr const char* kSrc = "csrc\\capi\\velkora_capi";
}

int32_t check_kquant_format(int32_t fmt) {
  // A negative fmt becomes a large unsigned value and is refused by the same compare. Bounding fmt
  // at 23 also keeps the shift below the mask's width, so the bit test is defined.
  if (static_cast<uint32_t>(fmt) > 23u || !((0x90017Cu >> fmt) & 1u))
    fatal(kSrc, 56, "%d is not a k-quant format id (see kquant_sets's FORMATS list)", fmt);
  return fmt;
}

int32_t check_expert_format(int32_t fmt) {
  // The unsigned compare refuses negative ids along with ids of 5 or more.
  if (static_cast<uint32_t>(fmt) >= 5u)
    fatal(kSrc, 646,
          "expert quant format must be 0 (IQ2_XXS), 1 (IQ3_XXS), 2 (MXFP4), 3 (IQ2_S) or 4 "
          "(IQ3_S), got %d",
          fmt);
  return fmt;
}

int32_t check_dsv4_proj_which(int32_t which) {
  if (static_cast<uint32_t>(which) >= 12u)
    fatal(kSrc, 1424, "dsv4_proj: `which` must be one of VELKORA_DSV4_PROJ_* (0..%d), got %d", 11,
          which);
  return which;
}

// The caller passes its own report site, so each draft export points at itself.
int32_t check_draft_proj_id(int32_t id, int line) {
  if (static_cast<uint32_t>(id) >= 8u) fatal(kSrc, line, "draft projection id %d out of range", id);
  return id;
}

// Everything before the last "csrc/" is dropped, or nothing if there is none. A dot counts as an
// extension only after the last slash, so "csrc/a.b/file" keeps its name whole.
const char* unit_path(const char* file) {
  std::string f(file);
  const size_t root = f.rfind("csrc/");
  if (root != std::string::npos) f.erase(0, root);
  const size_t slash = f.rfind('/'), dot = f.rfind('.');
  if (dot != std::string::npos && (slash == std::string::npos || dot > slash)) f.erase(dot);
  for (char& c : f)
    if (c == '/') c = '\\';
  // std::set nodes never move, so the returned pointer stays valid for the whole process; the
  // mutex serialises concurrent callers.
  static std::mutex m;
  static std::set<std::string> interned;
  std::lock_guard lock(m);
  return interned.insert(f).first->c_str();
}

namespace {
// source_location::line is unsigned, while fatal takes an int.
int line_of(const Here& at) { return static_cast<int>(at.line()); }


// Both bounds are inclusive. The values are widened to long long so they match %lld on every
// platform.
int64_t range_at(int64_t v, int64_t lo, int64_t hi, const char* unit, int line, const char* fn,
                 const char* name) {
  if (v < lo || v > hi)
    fatal(unit, line, "%s: %s must lie in %lld..%lld (got %lld)", fn, name,
          static_cast<long long>(lo), static_cast<long long>(hi), static_cast<long long>(v));
  return v;
}
}  // namespace

const void* check_not_null(const void* p, const char* unit, int line, const char* fn,
                           const char* name) {
  if (!p) fatal(unit, line, "%s: %s is null", fn, name);
  return p;
}

// A count is a range with lower bound 0: v -1 or v above max stops the process, and v 0 passes.
int64_t check_count(int64_t v, int64_t max, const char* unit, int line, const char* fn,
                    const char* name) {
  return range_at(v, 0, max, unit, line, fn, name);
}

const void* check_aligned16(const void* p, const char* unit, int line, const char* fn,
                            const char* name) {
  // A null pointer passes, since address 0 is a multiple of 16.
  if (reinterpret_cast<uintptr_t>(p) % 16 != 0)
    fatal(unit, line, "%s: %s must be 16-byte aligned (got %p)", fn, name, p);
  return p;
}

// The Here forms take the unit and line from the call site, which by default is where the check is
// written.
void check_not_null(const char* op, const char* arg, const void* p, Here at) {
  check_not_null(p, unit_path(at.file_name()), line_of(at), op, arg);
}

int64_t check_range(const char* op, const char* arg, int64_t v, int64_t lo, int64_t hi, Here at) {
  return range_at(v, lo, hi, unit_path(at.file_name()), line_of(at), op, arg);
}

void check_multiple(const char* op, const char* arg, int64_t v, int64_t m, Here at) {
  if (v % m != 0)
    fatal(unit_path(at.file_name()), line_of(at), "%s: %s must be a multiple of %lld (got %lld)",
          op, arg, static_cast<long long>(m), static_cast<long long>(v));
}

void check_aligned16(const char* op, const char* arg, const void* p, Here at) {
  check_aligned(op, arg, p, 16, at);
}

void check_stride16(const char* op, const char* arg, int64_t stride, int elem_bytes, Here at) {
  // With 2-byte elements the stride must be a multiple of 8 elements, and with 4-byte elements a
  // multiple of 4; a stride of 12 two-byte elements is refused.
  if (stride % (16 / elem_bytes) != 0)
    fatal(unit_path(at.file_name()), line_of(at),
          "%s: %s must keep rows 16-byte aligned (got %lld elements of %d bytes)", op, arg,
          static_cast<long long>(stride), elem_bytes);
}

int64_t check_nonneg(const char* op, const char* arg, int64_t v, Here at) {
  if (v < 0)
    fatal(unit_path(at.file_name()), line_of(at), "%s: %s must not be negative (got %lld)", op,
          arg, static_cast<long long>(v));
  return v;
}

float check_nonneg_real(const char* op, const char* arg, float v, Here at) {
  if (!(v >= 0.0f))
    fatal(unit_path(at.file_name()), line_of(at), "%s: %s must not be negative (got %g)", op, arg,
          static_cast<double>(v));
  return v;
}

void check_aligned(const char* op, const char* arg, const void* p, int bytes, Here at) {
  if (reinterpret_cast<uintptr_t>(p) % static_cast<uintptr_t>(bytes) != 0)
    fatal(unit_path(at.file_name()), line_of(at), "%s: %s must be %d-byte aligned (got %p)", op,
          arg, bytes, p);
}

void check_disjoint(const char* op, const char* a_arg, const void* a, int64_t a_bytes,
                    const char* b_arg, const void* b, int64_t b_bytes, Here at) {
  // An empty range overlaps nothing, so no addresses are compared.
  if (a_bytes <= 0 || b_bytes <= 0) return;
  const uintptr_t a0 = reinterpret_cast<uintptr_t>(a), b0 = reinterpret_cast<uintptr_t>(b);
  // Each range is below the other's start or the ranges meet; the lengths are compared with the
  // distance so that no end address is formed (a range may end past the address space).
  const bool apart = a0 < b0 ? b0 - a0 >= static_cast<uint64_t>(a_bytes)
                             : a0 - b0 >= static_cast<uint64_t>(b_bytes);
  if (!apart) fatal(unit_path(at.file_name()), line_of(at), "%s: %s overlaps %s", op, a_arg, b_arg);
}

namespace {
[[noreturn]] void fail_size(const char* op, int64_t a, const char* sign, int64_t b,
                            const Here& at) {
  fatal(unit_path(at.file_name()), line_of(at), "%s: size overflows int64 (%lld %s %lld)", op,
        static_cast<long long>(a), sign, static_cast<long long>(b));
}
}  // namespace

int64_t checked_mul(const char* op, int64_t a, int64_t b, Here at) {
  int64_t r;
  // The builtin reports overflow instead of wrapping; for example, 2^62 x 4 stops the process.
  if (__builtin_mul_overflow(a, b, &r)) fail_size(op, a, "x", b, at);
  return r;
}

int64_t checked_add(const char* op, int64_t a, int64_t b, Here at) {
  int64_t r;
  if (__builtin_add_overflow(a, b, &r)) fail_size(op, a, "+", b, at);
  return r;
}

int64_t copy_name(const char* name, char* buf, int64_t cap) {
  if (!name) name = "";
  const int64_t len = static_cast<int64_t>(std::strlen(name));
  if (!buf || cap <= 0) return len;
  // For example, name "abc" with cap 2 copies "a" and a NUL and returns 3; a result at or above
  // cap tells the caller the copy was cut short.
  const int64_t n = len < cap - 1 ? len : cap - 1;
  std::memcpy(buf, name, static_cast<size_t>(n));
  buf[n] = '\0';
  return len;
}

}  // namespace velkora
