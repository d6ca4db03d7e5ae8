// Sampling exports. Besides the operations' own checks of k, they refuse a negative rows or V and
// null pointers a launch would dereference, before anything is enqueued; each forwards to its entry
// and returns hipGetLastError().
#include <velkora/velkora.h>

#include <cstdint>
#include <limits>
#include <utility>

#include "device/checks.h"
#include "sampling/sampling.h"

namespace {

// These are the unit name and fixed report sites shared by every refusal in this file, so a count
// failure or a null failure points at the same place whichever export raised it.
constexpr const char* kUnit = "csrc\\capi\\sampling_exports";
constexpr int kCountLine = 20;
constexpr int kNullLine = 21;

// A rows value above 2^31 - 1 is refused rather than truncated.
constexpr int64_t kMaxRows = std::numeric_limits<int32_t>::max();  // a 32-bit grid width
// V may reach 2^32 - 1, so every token id fits an unsigned 32-bit value.
constexpr int64_t kMaxV = std::numeric_limits<uint32_t>::max();     // ids below 2^32

using Used = std::pair<const void*, const char*>;

// Counts first; pointers only when rows > 0 (nothing is dereferenced otherwise).
template <size_t N>
void check(const char* fn, int64_t rows, int64_t V, const Used (&used)[N]) {
  velkora::check_count(rows, kMaxRows, kUnit, kCountLine, fn, "rows");
  velkora::check_count(V, kMaxV, kUnit, kCountLine, fn, "V");
  // With rows == 0 nothing launches, so null pointers are accepted; for example, rows 0 with
  // logits null returns without a report.
  if (rows == 0) return;
  for (const auto& [p, name] : used) velkora::check_not_null(p, kUnit, kNullLine, fn, name);
}

}  // namespace

extern "C" {

VELKORA_API hipError_t velkora_sampling_softmax(const float* logits, float* probs, int64_t rows,
                                                int64_t V, const float* temperature,
                                                hipStream_t stream) {
  check("velkora_sampling_softmax", rows, V,
        {Used{logits, "logits"}, Used{probs, "probs"}, Used{temperature, "temperature"}});
  velkora::sampling_softmax(logits, probs, rows, V, temperature, stream);
  return hipGetLastError();
}

VELKORA_API hipError_t velkora_sampling_topk_topp(const float* in_probs, float* probs, int64_t* ids,
                                                  int64_t rows, int64_t V, int64_t k,
                                                  const int32_t* row_top_k, const float* row_top_p,
                                                  hipStream_t stream) {
  // row_top_k is not in this list, so only the other four pointers are refused when null.
  check("velkora_sampling_topk_topp", rows, V,
        {Used{in_probs, "in_probs"}, Used{probs, "probs"}, Used{ids, "ids"},
         Used{row_top_p, "row_top_p"}});
  velkora::sampling_topk_topp(in_probs, probs, ids, rows, V, k, row_top_k, row_top_p, stream);
  return hipGetLastError();
}

VELKORA_API hipError_t velkora_sampling_multinomial(const float* probs, const int64_t* cand_ids,
                                                    const float* uniforms, int64_t* out,
                                                    int64_t rows, int64_t k, hipStream_t stream) {
  // This call has no vocabulary size, so V is given as 0, which passes the V check; k is left to
  // the operation's own checks.
  check("velkora_sampling_multinomial", rows, 0,
        {Used{probs, "probs"}, Used{cand_ids, "cand_ids"}, Used{uniforms, "uniforms"},
         Used{out, "out"}});
  velkora::sampling_multinomial(probs, cand_ids, uniforms, out, rows, k, stream);
  return hipGetLastError();
}

VELKORA_API hipError_t velkora_sampling_argmax(const float* logits, int64_t* out, int64_t rows,
                                               int64_t V, hipStream_t stream) {
  // Only logits and out are checked, after rows and V.
  check("velkora_sampling_argmax", rows, V, {Used{logits, "logits"}, Used{out, "out"}});
  velkora::sampling_argmax(logits, out, rows, V, stream);
  return hipGetLastError();
}

}  // extern "C"
