// The drafts' SwiGLU: the activation between the draft MLP's gate|up and down projections, one
// instance per draft intermediate width. Each thread activates whole 8-value vectors with the dense
// MLP's swiglu8, so draft 1 (I 17408) gives the dense MLP's bits.
#include <velkora/report.h>

#include "device/checks.h"
#include "dflash/draft_ops.h"
#include "dflash/draft_proj.h"
#include "mlp/swiglu.h"

namespace velkora {

namespace {

constexpr const char* kSrc = "csrc\\dflash\\swiglu";
constexpr int kStrideLine = 40;

// The intermediate width of each draft, from the projection table: draft_down's K, half of
// draft_gate_up's N.
constexpr int64_t kDraftInter[kDraftCount] = {kDraftProjShapes[0][draft_down].K,
                                              kDraftProjShapes[1][draft_down].K};
constexpr bool widths_hold() {
  for (int d = 0; d < kDraftCount; ++d)
    if (kDraftProjShapes[d][draft_gate_up].N != 2 * kDraftInter[d] || kDraftInter[d] % 8 != 0)
      return false;
  return true;
}
static_assert(widths_hold());

// Row blockIdx.x: thread i activates the 8-value vectors i, i + 256, ... of the row. The gap
// between 2I and the stride is not touched.
template <int64_t I>
__global__ void __launch_bounds__(256) draft_swiglu_kernel(const uint16_t* gate_up,
                                                           int64_t stride, uint16_t* out) {
  const uint16_t* g = gate_up + static_cast<int64_t>(blockIdx.x) * stride;
  uint16_t* o = out + static_cast<int64_t>(blockIdx.x) * I;
  for (int64_t c = threadIdx.x * 8; c < I; c += 256 * 8)
    vk::store16(o + c, swiglu8(vk::load16(g + c), vk::load16(g + I + c)));
}
template <int D>
void launch_draft_swiglu(const vk::bf16* gate_up, int64_t stride, vk::bf16* out, int64_t rows,
                         hipStream_t stream) {
  constexpr int64_t I = kDraftInter[D];
  if (stride < 2 * I)
    fatal(kSrc, kStrideLine, "gate_up stride %lld is narrower than gate|up (%lld)",
          static_cast<long long>(stride), static_cast<long long>(2 * I));
  if (rows < 1) return;
  constexpr const char* op = "draft_swiglu";
  // One block a row; row r starts r x stride elements in.
  check_range(op, "rows", rows, 1, kMaxGridX);
  check_range(op, "stride", stride, 2 * I, INT64_MAX / kMaxGridX);
  check_stride16(op, "stride", stride, 2);
  check_not_null(op, "gate_up", gate_up);
  check_aligned16(op, "gate_up", gate_up);
  check_not_null(op, "out", out);
  check_aligned16(op, "out", out);
  (void)vk::launch<&draft_swiglu_kernel<I>>(dim3(static_cast<uint32_t>(rows)), dim3(256), 0,
                                            stream, reinterpret_cast<const uint16_t*>(gate_up),
                                            stride, reinterpret_cast<uint16_t*>(out));
}

}  // namespace

void draft_swiglu(const vk::bf16* gate_up, int64_t stride, vk::bf16* out, int64_t rows,
                  hipStream_t stream) {
  const int32_t d = active_draft();
  if (d == 0) return launch_draft_swiglu<0>(gate_up, stride, out, rows, stream);
  if (d == 1) return launch_draft_swiglu<1>(gate_up, stride, out, rows, stream);
  fail_draft(d);
}

}  // namespace velkora
