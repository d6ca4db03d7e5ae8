// Shared export checks.
#include "capi/checks.h"

#include <velkora/report.h>

#include <cstring>

namespace velkora {
namespace {
// Unit name that every id check here reports through fatal, together with the line number each
// check passes.
constexpr const char* kSrc = "csrc\\capi\\velkora_capi";
}

int32_t check_kquant_format(int32_t fmt) {
  // The cast turns a negative fmt into a huge unsigned value, so it fails the range test before
  // the shift. A value in 0..23 passes only if its bit in the mask is set: 8 passes, and 7 fails
  // because bit 7 is clear.
  if (static_cast<uint32_t>(fmt) > 23u || !((0x90017Cu >> fmt) & 1u))
    fatal(kSrc, 56, "%d is not a k-quant format id (see kquant_sets's FORMATS list)", fmt);
  return fmt;
}

int32_t check_expert_format(int32_t fmt) {
  // Same unsigned cast: -1 becomes 4294967295 and fails, so only 0..4 pass.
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

int32_t check_draft_proj_id(int32_t id, int line) {
  if (static_cast<uint32_t>(id) >= 8u) fatal(kSrc, line, "draft projection id %d out of range", id);
  return id;
}

const void* check_not_null(const void* p, const char* unit, int line, const char* fn,
                           const char* name) {
  if (!p) fatal(unit, line, "%s: %s is null", fn, name);
  return p;
}

int64_t check_count(int64_t v, int64_t max, const char* unit, int line, const char* fn,
                    const char* name) {
  // Both bounds are inclusive. With max 8, the value 8 passes, while 9 and -1 fail.
  if (v < 0 || v > max)
    fatal(unit, line, "%s: %s must lie in 0..%lld (got %lld)", fn, name,
          static_cast<long long>(max), static_cast<long long>(v));
  return v;
}

const void* check_aligned16(const void* p, const char* unit, int line, const char* fn,
                            const char* name) {
  // Only the address is tested, so null (address 0) passes; 0x1008 fails with remainder 8.
  if (reinterpret_cast<uintptr_t>(p) % 16 != 0)
    fatal(unit, line, "%s: %s must be 16-byte aligned (got %p)", fn, name, p);
  return p;
}

int64_t copy_name(const char* name, char* buf, int64_t cap) {
  if (!name) name = "";
  const int64_t len = static_cast<int64_t>(std::strlen(name));
  // With no buffer, only the length is returned, so a caller can ask for the size first and then
  // supply a buffer.
  if (!buf || cap <= 0) return len;
  // Clamps to cap - 1 to leave room for the NUL. For name "abc" with cap 2, it copies "a", writes
  // the NUL and returns 3; a result of cap or more means the copy was truncated.
  const int64_t n = len < cap - 1 ? len : cap - 1;
  std::memcpy(buf, name, static_cast<size_t>(n));
  buf[n] = '\0';
  return len;
}

}  // namespace velkora
