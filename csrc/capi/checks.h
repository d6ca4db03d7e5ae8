// Argument checks and mode normalisation shared by the exports. Each check returns its argument
// when it passes, so it can stand inline in an argument list; a failing check stops the process.
#pragma once

#include <cstdint>

namespace velkora {

// Projection mode of the internal entries.
enum ProjMode : int32_t { Prefill = 0, PrefillShuffledA = 1, Decode = 2 };

// Mode form: exactly 2 is Decode, anything else Prefill (1 never reaches an entry from outside).
inline ProjMode mode_from_caller(int32_t mode) { return mode == 2 ? Decode : Prefill; }
// Flag form: a non-zero decode flag is Decode.
inline ProjMode mode_from_decode_flag(int32_t decode) { return decode != 0 ? Decode : Prefill; }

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

// What the host can see is wrong, refused before anything is enqueued: a null pointer the call
// will dereference for the arguments given, a count outside what the call can hold, an address
// that breaks the alignment the header promises. Each check reports from the export's unit and
// the line the export gives it, naming the export (fn) and the argument, and returns its value.
const void* check_not_null(const void* p, const char* unit, int line, const char* fn,
                           const char* name);
int64_t check_count(int64_t v, int64_t max, const char* unit, int line, const char* fn,
                    const char* name);
const void* check_aligned16(const void* p, const char* unit, int line, const char* fn,
                            const char* name);

// Name copy with length semantics: returns strlen(name) (0 for null); copies at most cap - 1
// bytes and a NUL when buf is not null and cap > 0.
int64_t copy_name(const char* name, char* buf, int64_t cap);

}  // namespace velkora
