// Exports of the draft projection table: each checks the projection id (and the k-quant format
// id), then refuses a negative row count and null pointers the call would dereference (the row
// buffers only when M > 0; the scratch is the chain's to check), and calls the row's operation,
// which reads the active draft before anything else.
#include <velkora/velkora.h>

#include <cstdint>
#include <limits>

#include "device/checks.h"
#include "dflash/draft_proj.h"

namespace {

using velkora::check_draft_proj_id;
using velkora::check_kquant_format;

const vk::bf16* in(const void* p) { return static_cast<const vk::bf16*>(p); }
vk::bf16* io(void* p) { return static_cast<vk::bf16*>(p); }

// Lines of the id checks (csrc\capi\velkora_capi), by export.
constexpr int kShuffleLine = 332, kScratchLine = 338, kProjLine = 344, kShuffleKQuantLine = 353,
              kProjKQuantLine = 361;
// This unit's own checks.
constexpr const char* kUnit = "csrc\\capi\\draft_proj_exports";
constexpr int kCountLine = 20;
constexpr int kNullLine = 21;
constexpr int64_t kMaxInt64 = std::numeric_limits<int64_t>::max();

void check_not_null(const void* p, const char* fn, const char* name) {
  velkora::check_not_null(p, kUnit, kNullLine, fn, name);
}
int64_t check_count(int64_t M, const char* fn) {
  return velkora::check_count(M, kMaxInt64, kUnit, kCountLine, fn, "M");
}

// The row buffers of a projection of M rows: none is read or written at M = 0.
template <class W>
void check_rows(const char* fn, int64_t M, const void* x, W w, const void* out) {
  if (check_count(M, fn) == 0) return;
  check_not_null(x, fn, "x");
  w();
  check_not_null(out, fn, "out");
}

}  // namespace

extern "C" {

VELKORA_API hipError_t velkora_draft_proj_shuffle_w(int32_t id, const void* src, void* dst,
                                                    hipStream_t stream) {
  constexpr const char* fn = "velkora_draft_proj_shuffle_w";
  const auto& op = velkora::draft_proj_ops[check_draft_proj_id(id, kShuffleLine)];
  check_not_null(src, fn, "src");
  check_not_null(dst, fn, "dst");
  op.shuffle_w(in(src), io(dst), stream);
  return hipGetLastError();
}

VELKORA_API int64_t velkora_draft_proj_scratch_bytes(int32_t id, int64_t M, int32_t decode) {
  const auto& op = velkora::draft_proj_ops[check_draft_proj_id(id, kScratchLine)];
  return op.scratch_bytes(check_count(M, "velkora_draft_proj_scratch_bytes"), decode != 0);
}

VELKORA_API hipError_t velkora_draft_proj(int32_t id, const void* x, const void* w, void* scratch,
                                          void* out, int64_t M, int32_t decode,
                                          hipStream_t stream) {
  constexpr const char* fn = "velkora_draft_proj";
  const auto& op = velkora::draft_proj_ops[check_draft_proj_id(id, kProjLine)];
  check_rows(fn, M, x, [&] { check_not_null(w, fn, "w"); }, out);
  op.proj(in(x), in(w), scratch, io(out), M, velkora::mode_from_decode_flag(decode), stream);
  return hipGetLastError();
}

VELKORA_API hipError_t velkora_draft_proj_shuffle_w_kquant(int32_t id, int32_t fmt,
                                                           const void* src, void* quant,
                                                           void* meta, hipStream_t stream) {
  constexpr const char* fn = "velkora_draft_proj_shuffle_w_kquant";
  const auto& op = velkora::draft_proj_ops[check_draft_proj_id(id, kShuffleKQuantLine)];
  check_kquant_format(fmt);
  check_not_null(src, fn, "src");
  check_not_null(quant, fn, "quant");
  check_not_null(meta, fn, "meta");
  op.shuffle_w_kquant(fmt, src, static_cast<uint32_t*>(quant), static_cast<uint8_t*>(meta),
                      stream);
  return hipGetLastError();
}

VELKORA_API hipError_t velkora_draft_proj_kquant(int32_t id, int32_t fmt, const void* x,
                                                 const void* w_quant, const void* w_meta,
                                                 void* scratch, void* out, int64_t M,
                                                 int32_t decode, hipStream_t stream) {
  constexpr const char* fn = "velkora_draft_proj_kquant";
  const auto& op = velkora::draft_proj_ops[check_draft_proj_id(id, kProjKQuantLine)];
  check_kquant_format(fmt);
  check_rows(fn, M, x,
             [&] {
               check_not_null(w_quant, fn, "w_quant");
               check_not_null(w_meta, fn, "w_meta");
             },
             out);
  op.proj_kquant(fmt, in(x), static_cast<const uint32_t*>(w_quant),
                 static_cast<const uint8_t*>(w_meta), scratch, io(out), M,
                 velkora::mode_from_decode_flag(decode), stream);
  return hipGetLastError();
}

}  // extern "C"
