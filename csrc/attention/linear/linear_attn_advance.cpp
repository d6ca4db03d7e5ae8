// The advance of the roll-forward scheme (linear_attn_advance.h): two existing state steps over
// the retained row blocks. Its report belongs to the layer's unit, whose line it keeps.
#include "attention/linear/linear_attn_advance.h"

#include <velkora/report.h>

#include "attention/linear/causal_conv1d.h"
#include "attention/linear/gated_delta_rule_recurrent.h"
#include "attention/linear/la_conventions.h"

namespace velkora {
namespace {

constexpr const char* kSrc = "csrc\\attention\\linear\\fused_linear_attn";
constexpr int kRetainedLine = 306;

const vk::bf16* rows(const void* p) { return static_cast<const vk::bf16*>(p); }

}  // namespace

void check_retained_rows(const LinearAttnRetain* retain) {
  if (!retain || !retain->qkv_rows || !retain->conv_rows || !retain->ba_rows)
    fatal(kSrc, kRetainedLine,
          "linear_attn_advance needs the rows the roll-forward decode retained");
}

hipError_t linear_attn_advance(const LinearAttnRetain* retain, const LinearAttnWeights* weights,
                               const int32_t* src_slots, const int32_t* dst_slots,
                               vk::bf16* conv_state, float* delta_state, int64_t B, int64_t T,
                               hipStream_t stream) {
  check_retained_rows(retain);
  // A failure pending from before the call is handed back when the advance's launches succeed.
  const hipError_t pending = hipGetLastError();
  const hipError_t status = la::with_geometry([&](auto g) {
    using S = la::Shape<decltype(g)>;
    // The conv state depends only on the pre-conv rows: no conv weight.
    causal_conv1d_advance(rows(retain->qkv_rows), S::C, src_slots, dst_slots, conv_state, B, T,
                          stream);
    // Rolling the delta-rule state past rows the conv state never took would leave the two
    // states of a sequence apart for good (in place, with no copy to go back to).
    if (const hipError_t conv = hipGetLastError(); conv != hipSuccess) return conv;
    const vk::bf16* ba = rows(retain->ba_rows);
    gated_delta_rule_advance(rows(retain->conv_rows), ba, ba + S::HV, 2 * S::HV,
                             weights->head_decay, weights->head_bias, src_slots, dst_slots,
                             delta_state, B, T, stream);
    return hipGetLastError();
  });
  return status != hipSuccess ? status : pending;
}

}  // namespace velkora
