// Exports of the model edges: the token embedding gather, the LM head and the MTP head. Besides
// the operations' own checks (the format id first where there is one, then the geometry, then the
// row count where the operation tests it), they refuse a negative or oversized row count, null
// pointers a launch would dereference and buffers off the 16-byte alignment the header promises,
// before anything is enqueued. Nothing is checked at a row count that launches nothing.
#include <velkora/velkora.h>

#include <cstdint>
#include <initializer_list>
#include <limits>
#include <utility>

#include "device/checks.h"
#include "embedding/embedding.h"
#include "embedding/lm_head_rows.h"
#include "gemm_core/proj_rows.h"
#include "mtp/mtp.h"

using namespace velkora;

namespace {

constexpr const char* kUnit = "csrc\\capi\\model_edge_exports";
constexpr int kCountLine = 20;
constexpr int kNullLine = 21;
constexpr int kAlignLine = 22;

constexpr int64_t kMaxInt64 = std::numeric_limits<int64_t>::max();

using Used = std::pair<const void*, const char*>;

// Buffers a launch reads or writes in 16-byte units: not null, 16-byte aligned.
template <size_t N>
void check_buffers(const char* fn, const Used (&used)[N]) {
  for (const auto& [p, name] : used) {
    check_not_null(p, kUnit, kNullLine, fn, name);
    check_aligned16(p, kUnit, kAlignLine, fn, name);
  }
}

int64_t check_rows(const char* fn, const char* name, int64_t v, int64_t max) {
  return check_count(v, max, kUnit, kCountLine, fn, name);
}

const vk::bf16* in(const void* p) { return static_cast<const vk::bf16*>(p); }
vk::bf16* io(void* p) { return static_cast<vk::bf16*>(p); }

// The active geometry's LM head shape; no geometry stops.
struct EdgeShape {
  int64_t vocab, hidden;
};
EdgeShape edge_shape() {
  EdgeShape s;
  lm_head_shape(&s.vocab, &s.hidden);
  return s;
}

// An LM-head GEMM call as an export of name fn makes it: the geometry, then (for M >= 1; below,
// the decode entry reports the row count) the rows its launches hold (lm_head::max_rows), and the
// buffers.
void check_lm_head(const char* fn, int64_t M, bool prefill, std::initializer_list<Used> weight,
                   const void* x, const void* out, const void* a_scratch) {
  const EdgeShape s = edge_shape();
  if (M < 1 && !prefill) return;
  check_rows(fn, "M", M, lm_head::max_rows(s.vocab, s.hidden, prefill));
  if (M == 0) return;
  check_buffers(fn, {Used{x, "x"}, Used{out, "out"}});
  for (const Used& w : weight) check_buffers(fn, {w});
  // A null a_scratch is the prefill entry's report.
  if (prefill && a_scratch) check_aligned16(a_scratch, kUnit, kAlignLine, fn, "a_scratch");
}

hipError_t lm_head_bf16(const char* fn, const void* x, const void* w, float* out, int64_t M,
                        void* a_scratch, bool prefill, hipStream_t stream) {
  check_lm_head(fn, M, prefill, {Used{w, "w"}}, x, out, a_scratch);
  if (prefill)
    (void)lm_head_gemm_prefill(in(x), in(w), a_scratch, out, M, stream);
  else
    (void)lm_head_gemm_decode(in(x), in(w), out, M, stream);
  return hipGetLastError();
}

}  // namespace

extern "C" {

// ---- embedding gather ---------------------------------------------------------------------------

VELKORA_API hipError_t velkora_gather_embedding(const int64_t* ids, const void* table, void* out,
                                                int64_t n, hipStream_t stream) {
  constexpr const char* fn = "velkora_gather_embedding";
  check_rows(fn, "n", n, kMaxInt64 / edge_shape().hidden);
  if (n > 0) {
    check_not_null(ids, kUnit, kNullLine, fn, "ids");
    check_buffers(fn, {Used{table, "table"}, Used{out, "out"}});
  }
  (void)gather_embedding(ids, in(table), io(out), n, stream);
  return hipGetLastError();
}

// ---- LM head ------------------------------------------------------------------------------------

VELKORA_API hipError_t velkora_lm_head_shuffle_weight(const void* w_src, void* w_dst,
                                                      hipStream_t stream) {
  edge_shape();
  check_buffers("velkora_lm_head_shuffle_weight", {Used{w_src, "w_src"}, Used{w_dst, "w_dst"}});
  (void)lm_head_shuffle_weight(in(w_src), io(w_dst), stream);
  return hipGetLastError();
}

VELKORA_API hipError_t velkora_lm_head_kquant_shuffle_weight(int32_t fmt, const void* gguf_src,
                                                             void* quant, void* meta,
                                                             hipStream_t stream) {
  constexpr const char* fn = "velkora_lm_head_kquant_shuffle_weight";
  check_kquant_format(fmt);
  edge_shape();
  check_not_null(gguf_src, kUnit, kNullLine, fn, "gguf_src");  // GGUF rows: byte-aligned
  check_buffers(fn, {Used{quant, "quant"}, Used{meta, "meta"}});
  (void)lm_head_kquant_shuffle_weight(fmt, gguf_src, static_cast<uint32_t*>(quant),
                                      static_cast<uint8_t*>(meta), stream);
  return hipGetLastError();
}

VELKORA_API int64_t velkora_lm_head_scratch_bytes(int64_t M) {
  edge_shape();
  check_nonneg("velkora_lm_head_scratch_bytes", "M", M);
  return M <= 32 ? 0 : lm_head_prefill_scratch_bytes(M);
}

VELKORA_API int64_t velkora_lm_head_prefill_scratch_bytes(int64_t M) {
  return lm_head_prefill_scratch_bytes(M);
}

VELKORA_API hipError_t velkora_lm_head_gemm_decode(const void* x, const void* w, float* out,
                                                   int64_t M, hipStream_t stream) {
  return lm_head_bf16("velkora_lm_head_gemm_decode", x, w, out, M, nullptr, false, stream);
}

VELKORA_API hipError_t velkora_lm_head_gemm_prefill(const void* x, const void* w, void* a_scratch,
                                                    float* out, int64_t M, hipStream_t stream) {
  return lm_head_bf16("velkora_lm_head_gemm_prefill", x, w, out, M, a_scratch, true, stream);
}

VELKORA_API hipError_t velkora_lm_head(const void* x, const void* w, float* out, int64_t M,
                                       void* a_scratch, hipStream_t stream) {
  return lm_head_bf16("velkora_lm_head", x, w, out, M, a_scratch, M > 32, stream);
}

VELKORA_API hipError_t velkora_lm_head_kquant(int32_t fmt, const void* x, const void* w_quant,
                                              const void* w_meta, float* out, int64_t M,
                                              void* a_scratch, hipStream_t stream) {
  check_kquant_format(fmt);
  const bool prefill = M > 32;
  check_lm_head("velkora_lm_head_kquant", M, prefill,
                {Used{w_quant, "w_quant"}, Used{w_meta, "w_meta"}}, x, out, a_scratch);
  const auto* quant = static_cast<const uint32_t*>(w_quant);
  const auto* meta = static_cast<const uint8_t*>(w_meta);
  if (prefill)
    (void)lm_head_kquant_gemm_prefill(fmt, in(x), quant, meta, a_scratch, out, M, stream);
  else
    (void)lm_head_kquant_gemm_decode(fmt, in(x), quant, meta, out, M, stream);
  return hipGetLastError();
}

// ---- MTP head -----------------------------------------------------------------------------------

VELKORA_API hipError_t velkora_mtp_pre_fc(const void* in0, const void* in1, const void* in2,
                                          const void* in3, void* out, int64_t rows, float eps,
                                          hipStream_t stream) {
  constexpr const char* fn = "velkora_mtp_pre_fc";
  mtp_hidden();
  check_rows(fn, "rows", rows, std::numeric_limits<int32_t>::max());
  if (rows > 0)
    check_buffers(fn, {Used{in0, "in0"}, Used{in1, "in1"}, Used{in2, "in2"}, Used{in3, "in3"},
                       Used{out, "out"}});
  (void)mtp_pre_fc(in(in0), in(in1), in(in2), in(in3), io(out), rows, eps, stream);
  return hipGetLastError();
}

VELKORA_API hipError_t velkora_mtp_fc_shuffle_w(const void* w_src, void* w_dst,
                                                hipStream_t stream) {
  mtp_hidden();
  check_buffers("velkora_mtp_fc_shuffle_w", {Used{w_src, "w_src"}, Used{w_dst, "w_dst"}});
  mtp_fc_shuffle_w(in(w_src), io(w_dst), stream);
  return hipGetLastError();
}

VELKORA_API int64_t velkora_mtp_fc_scratch_bytes(int64_t M) { return mtp_fc_scratch_bytes(M); }

VELKORA_API hipError_t velkora_mtp_fc(const void* x, const void* w, void* scratch, void* out,
                                      int64_t M, int32_t decode, hipStream_t stream) {
  constexpr const char* fn = "velkora_mtp_fc";
  // The rows the projection chain's launches hold in the call's mode (N = H, K = 2H).
  const int64_t H = mtp_hidden();
  check_rows(fn, "M", M, gemm_core::proj_max_rows(H, 2 * H, mode_from_decode_flag(decode)));
  if (M > 0) {
    check_buffers(fn, {Used{x, "x"}, Used{w, "w"}, Used{out, "out"}});
    if (scratch) check_aligned16(scratch, kUnit, kAlignLine, fn, "scratch");  // null: the chain's
  }
  mtp_fc(in(x), in(w), scratch, io(out), M, mode_from_decode_flag(decode), stream);
  return hipGetLastError();
}

}  // extern "C"
