// Exports of the split MoE layers (routed experts k-quant or low-bit, the shared expert stored
// apart): velkora_fused_moe_kquant_split, velkora_fused_moe_lowbit_split,
// velkora_fused_moe_lowbit_kquant_down_split and the token-id form
// velkora_moe_experts_lowbit_split_tid2eid.
#include <velkora/velkora.h>

#include <cstdint>

#include "device/checks.h"
#include "device/geometry.h"
#include "moe/fused_moe.h"
#include "moe/fused_moe_split.h"
#include "moe/moe_plan.h"
#include "moe/moe_rows.h"
#include "moe/router_topk_softmax.h"

using namespace velkora;

namespace {
constexpr int64_t kMaxRows = INT32_MAX;  // a 32-bit count; the grids hold moe_max_rows()
// ExpertQuantFormat of MXFP4, the low-bit format without a third plane.
constexpr int32_t kMxfp4 = 2;

// These casts only retype the caller's untyped pointers, and a null pointer stays null, so the
// null checks below still see what the caller passed.
const vk::bf16* bf16_in(const void* p) { return static_cast<const vk::bf16*>(p); }
const uint32_t* quant_in(const void* p) { return static_cast<const uint32_t*>(p); }
const uint8_t* meta_in(const void* p) { return static_cast<const uint8_t*>(p); }

// The shared expert's format ids as the layers get them: checked when the matching meta plane is
// given, else 8 (a bf16 shared expert has no format).
struct SharedFormats {
  // The format ids handed to the layer for the shared expert's gate-up and down roles, as
  // sf.gate_up and sf.down.
  int32_t gate_up, down;
};
SharedFormats shared_formats(int32_t gate_up_fmt, const void* gate_up_meta, int32_t down_fmt,
                             const void* down_meta) {
  // Putting the gate-up result in its own local makes the gate-up check run before the down check,
  // so its report comes first when both are bad.
  const int32_t gu = check_optional_kquant_format(gate_up_meta, gate_up_fmt);
  return {gu, check_optional_kquant_format(down_meta, down_fmt)};
}

// The geometry, then M: every split export's checks after its formats.
void check_geometry_and_rows(const char* op, int64_t M) {
  // The geometry is read before M is looked at, so a geometry problem is met ahead of any
  // row-count report.
  MoeDims dims;
  moe_dims(&dims);
  // M is bounded by kMaxRows here, for every M including 0, and before any pointer is checked.
  check_moe_rows(op, M, kMaxRows);
}

// What every split layer reads for M > 0 besides its routed weights: the token rows, the output,
// the shared expert's tensors (bf16 ones 16-byte aligned), and the alignment of the router panel
// and the workspace. A null router_w and a null workspace are the layer's own reports, and so is
// one shared meta plane without the other.
void check_layer_operands(const char* op, const void* x, const void* router_w,
                          const void* shared_gate_up, const void* shared_gate_up_meta,
                          const void* shared_down, const void* shared_down_meta, const void* out,
                          const void* workspace) {
  // Only these four are null-checked here; router_w and workspace are left to the layer.
  check_not_null(op, "x", x);
  check_not_null(op, "shared_gate_up", shared_gate_up);
  check_not_null(op, "shared_down", shared_down);
  check_not_null(op, "out", out);
  check_aligned16(op, "x", x);
  check_aligned16(op, "router_w", router_w);
  // The shared weights get the 16-byte check only when both meta planes are null; with either meta
  // plane given, neither shared weight's alignment is checked here.
  if (shared_gate_up_meta == nullptr && shared_down_meta == nullptr) {
    check_aligned16(op, "shared_gate_up", shared_gate_up);
    check_aligned16(op, "shared_down", shared_down);
  }
  check_aligned16(op, "out", out);
  check_aligned16(op, "workspace", workspace);
}

// A k-quant routed role: its quant and meta planes.
void check_kquant_planes(const char* op, const char* quant_name, const void* quant,
                         const char* meta_name, const void* meta) {
  // A k-quant role needs both planes; a null in either is reported under the name the caller
  // passes.
  check_not_null(op, quant_name, quant);
  check_not_null(op, meta_name, meta);
}

// A low-bit routed role: planes p0 and p1, and p2 except for MXFP4.
void check_lowbit_planes(const char* op, int32_t fmt, const char* p0_name, const void* p0,
                         const char* p1_name, const void* p1, const char* p2_name,
                         const void* p2) {
  check_not_null(op, p0_name, p0);
  check_not_null(op, p1_name, p1);
  // fmt is not validated here: any id other than kMxfp4, valid or not, requires p2. For example,
  // fmt 2 with p2 null passes, and fmt 3 with p2 null is reported.
  if (fmt != kMxfp4) check_not_null(op, p2_name, p2);
}

// For M == 0 hipGetLastError is not called, so an error left pending by earlier work is neither
// returned nor cleared. For M > 0 the call returns that pending error and resets it, whether it
// came from this layer or from earlier.
hipError_t layer_status(int64_t M) { return M == 0 ? hipSuccess : hipGetLastError(); }
}  // namespace

extern "C" {

VELKORA_API hipError_t velkora_fused_moe_kquant_split(
    int32_t gate_up_fmt, int32_t down_fmt, int32_t shared_gate_up_fmt, int32_t shared_down_fmt,
    const void* x, const void* router_w, const void* gate_up_quant, const void* gate_up_meta,
    const void* down_quant, const void* down_meta, const void* shared_gate_up,
    const void* shared_gate_up_meta, const void* shared_down, const void* shared_down_meta,
    void* out, void* workspace, int64_t M, hipStream_t stream) {
  constexpr const char* op = "velkora_fused_moe_kquant_split";
  // Every split export checks the shared formats first, before the routed formats, the rows and
  // the pointers.
  const SharedFormats sf = shared_formats(shared_gate_up_fmt, shared_gate_up_meta,
                                          shared_down_fmt, shared_down_meta);
  // The routed down format is checked before gate-up. The returned ids are not kept, and the layer
  // gets gate_up_fmt and down_fmt as the caller gave them.
  check_kquant_format(down_fmt);
  check_kquant_format(gate_up_fmt);
  check_geometry_and_rows(op, M);
  // Pointers are checked only when there are rows, so M = 0 accepts null tensors and a null
  // workspace.
  if (M > 0) {
    check_kquant_planes(op, "gate_up_quant", gate_up_quant, "gate_up_meta", gate_up_meta);
    check_kquant_planes(op, "down_quant", down_quant, "down_meta", down_meta);
    check_layer_operands(op, x, router_w, shared_gate_up, shared_gate_up_meta, shared_down,
                         shared_down_meta, out, workspace);
  }
  // The layer is called for every M, including 0. The routed roles get the caller's format ids,
  // while the shared roles get the ids from shared_formats.
  fused_moe_kquant_split(gate_up_fmt, down_fmt, sf.gate_up, sf.down, bf16_in(x),
                         bf16_in(router_w), quant_in(gate_up_quant), meta_in(gate_up_meta),
                         quant_in(down_quant), meta_in(down_meta), shared_gate_up,
                         meta_in(shared_gate_up_meta), shared_down, meta_in(shared_down_meta),
                         static_cast<vk::bf16*>(out), workspace, M, stream);
  return layer_status(M);
}

VELKORA_API hipError_t velkora_fused_moe_lowbit_split(
    int32_t gate_up_fmt, int32_t down_fmt, int32_t shared_gate_up_fmt, int32_t shared_down_fmt,
    const void* x, const void* router_w, const void* gate_up_p0, const void* gate_up_p1,
    const void* gate_up_p2, const void* down_p0, const void* down_p1, const void* down_p2,
    const void* shared_gate_up, const void* shared_gate_up_meta, const void* shared_down,
    const void* shared_down_meta, void* out, void* workspace, int64_t M, hipStream_t stream) {
  constexpr const char* op = "velkora_fused_moe_lowbit_split";
  const SharedFormats sf = shared_formats(shared_gate_up_fmt, shared_gate_up_meta,
                                          shared_down_fmt, shared_down_meta);
  // Both routed roles are low-bit here, so check_expert_format takes the place of
  // check_kquant_format.
  check_expert_format(down_fmt);
  check_expert_format(gate_up_fmt);
  check_geometry_and_rows(op, M);
  if (M > 0) {
    // Each role's own format decides whether its p2 plane may be null; for example, gate-up in
    // MXFP4 and down not in MXFP4 needs down_p2 but not gate_up_p2.
    check_lowbit_planes(op, gate_up_fmt, "gate_up_p0", gate_up_p0, "gate_up_p1", gate_up_p1,
                        "gate_up_p2", gate_up_p2);
    check_lowbit_planes(op, down_fmt, "down_p0", down_p0, "down_p1", down_p1, "down_p2",
                        down_p2);
    check_layer_operands(op, x, router_w, shared_gate_up, shared_gate_up_meta, shared_down,
                         shared_down_meta, out, workspace);
  }
  // The low-bit planes go on untyped, unlike the k-quant planes, which are retyped to uint32_t and
  // uint8_t.
  fused_moe_lowbit_split(gate_up_fmt, down_fmt, sf.gate_up, sf.down, bf16_in(x), bf16_in(router_w),
                         gate_up_p0, gate_up_p1, gate_up_p2, down_p0, down_p1, down_p2,
                         shared_gate_up, meta_in(shared_gate_up_meta), shared_down,
                         meta_in(shared_down_meta), static_cast<vk::bf16*>(out), workspace, M,
                         stream);
  return layer_status(M);
}

VELKORA_API hipError_t velkora_fused_moe_lowbit_kquant_down_split(
    int32_t gate_up_fmt, int32_t down_fmt, int32_t shared_gate_up_fmt, int32_t shared_down_fmt,
    const void* x, const void* router_w, const void* gate_up_p0, const void* gate_up_p1,
    const void* gate_up_p2, const void* down_quant, const void* down_meta,
    const void* shared_gate_up, const void* shared_gate_up_meta, const void* shared_down,
    const void* shared_down_meta, void* out, void* workspace, int64_t M, hipStream_t stream) {
  constexpr const char* op = "velkora_fused_moe_lowbit_kquant_down_split";
  const SharedFormats sf = shared_formats(shared_gate_up_fmt, shared_gate_up_meta,
                                          shared_down_fmt, shared_down_meta);
  // Mixed routed roles: down is checked as k-quant and gate-up as low-bit, with down first as in
  // the other exports.
  check_kquant_format(down_fmt);
  check_expert_format(gate_up_fmt);
  check_geometry_and_rows(op, M);
  if (M > 0) {
    check_lowbit_planes(op, gate_up_fmt, "gate_up_p0", gate_up_p0, "gate_up_p1", gate_up_p1,
                        "gate_up_p2", gate_up_p2);
    check_kquant_planes(op, "down_quant", down_quant, "down_meta", down_meta);
    check_layer_operands(op, x, router_w, shared_gate_up, shared_gate_up_meta, shared_down,
                         shared_down_meta, out, workspace);
  }
  fused_moe_lowbit_kquant_down_split(
      gate_up_fmt, down_fmt, sf.gate_up, sf.down, bf16_in(x), bf16_in(router_w), gate_up_p0,
      gate_up_p1, gate_up_p2, quant_in(down_quant), meta_in(down_meta), shared_gate_up,
      meta_in(shared_gate_up_meta), shared_down, meta_in(shared_down_meta),
      static_cast<vk::bf16*>(out), workspace, M, stream);
  return layer_status(M);
}

VELKORA_API hipError_t velkora_moe_experts_lowbit_split_tid2eid(
    int32_t gate_up_fmt, int32_t down_fmt, int32_t shared_gate_up_fmt, int32_t shared_down_fmt,
    const void* x, const void* router_w, const int64_t* tid2eid, const int32_t* token_ids,
    const void* gate_up_p0, const void* gate_up_p1, const void* gate_up_p2, const void* down_p0,
    const void* down_p1, const void* down_p2, const void* shared_gate_up,
    const void* shared_gate_up_meta, const void* shared_down, const void* shared_down_meta,
    void* out, void* workspace, int64_t M, hipStream_t stream) {
  constexpr const char* op = "velkora_moe_experts_lowbit_split_tid2eid";
  const SharedFormats sf = shared_formats(shared_gate_up_fmt, shared_gate_up_meta,
                                          shared_down_fmt, shared_down_meta);
  // Unlike the other three exports, the rows are checked here before the routed formats.
  check_geometry_and_rows(op, M);
  if (M > 0) {
    // Only this token-id form takes tid2eid and token_ids; both must be non-null when M > 0.
    check_not_null(op, "tid2eid", tid2eid);
    check_not_null(op, "token_ids", token_ids);
    check_lowbit_planes(op, gate_up_fmt, "gate_up_p0", gate_up_p0, "gate_up_p1", gate_up_p1,
                        "gate_up_p2", gate_up_p2);
    check_lowbit_planes(op, down_fmt, "down_p0", down_p0, "down_p1", down_p1, "down_p2",
                        down_p2);
    check_layer_operands(op, x, router_w, shared_gate_up, shared_gate_up_meta, shared_down,
                         shared_down_meta, out, workspace);
    // The router writes into the workspace: it is checked before the router is enqueued.
    moe_check_workspace(op, M, workspace);
    // The router slabs are carved from the same workspace and M that moe_experts_lowbit_split
    // receives later, so both calls must see one buffer of the size checked above.
    const MoeRouterSlabs r = moe_router_slabs(M, workspace);
    // router_w is used only by this router call; the experts call does not take it.
    moe_router_tid2eid(bf16_in(x), bf16_in(router_w), tid2eid, token_ids, r.topk_weights,
                       r.topk_ids, r.hidden_shuffled, M, stream);
  }
  // This export checks the routed formats after the router call is enqueued; M = 0 checks them
  // too and launches nothing.
  check_expert_format(down_fmt);
  check_expert_format(gate_up_fmt);
  // M = 0 returns without reading hipGetLastError, matching layer_status.
  if (M == 0) return hipSuccess;
  // This call is enqueued after the router on the same stream, so it runs after the router's
  // writes to the workspace.
  moe_experts_lowbit_split(gate_up_fmt, down_fmt, sf.gate_up, sf.down, bf16_in(x), gate_up_p0,
                           gate_up_p1, gate_up_p2, down_p0, down_p1, down_p2, shared_gate_up,
                           meta_in(shared_gate_up_meta), shared_down, meta_in(shared_down_meta),
                           static_cast<vk::bf16*>(out), workspace, M, stream);
  // A single read covers both launches and any error pending before them, and clears it.
  return hipGetLastError();
}

}  // extern "C"
