// The MoE layer bodies: bf16 and unsplit low-bit experts, and the split layers.
#include "moe/fused_moe.h"

#include <velkora/report.h>

#include "gemm/moe_lowbit_shuffle.h"
#include "moe/fused_moe_split.h"
#include "moe/moe_experts_bf16.h"
#include "moe/moe_experts_kquant.h"
#include "moe/moe_experts_kquant_dual.h"
#include "moe/moe_experts_lowbit.h"
#include "moe/moe_experts_merged.h"
#include "moe/moe_plan.h"
#include "moe/moe_sort.h"
#include "moe/router_topk_softmax.h"
#include "moe/scatter_reduce.h"

namespace velkora {
namespace {
// The source tag passed to fatal by every report in this file, together with one of the site
// constants below.
constexpr const char* kSrc = "csrc\\moe\\fused_moe";
// The site value reported by moe_check_workspace when a non-empty call has no workspace.
constexpr int kNoWorkspaceLine = 61;
// The shared-meta check of each split expert half.
constexpr int kKQuantSplitMetaLine = 231;
// Each split layer passes its own site value to split_experts, so a shared-meta mismatch is
// reported against the layer that hit it.
constexpr int kLowbitSplitMetaLine = 324;
constexpr int kLowbitKQuantDownSplitMetaLine = 395;

// The shared expert of a split layer: k-quant planes with both metas, bf16 tensors with neither.
struct SharedExpert {
  // The formats are read only on the k-quant path, that is, when gu_meta is non-null.
  int32_t gu_fmt, dn_fmt;
  // Points at uint32_t k-quant planes when gu_meta is set, and at bf16 weights otherwise;
  // shared_expert_gemm casts it by that test.
  const void* gu;
  // A null pointer selects the bf16 path. split_experts stops unless dn_meta is null exactly when
  // this is null.
  const uint8_t* gu_meta;
  const void* dn;
  const uint8_t* dn_meta;
};

// The frame of every split expert half: carve (the geometry check), M = 0 returns, sort, the
// shared-meta check at `meta_line`, then experts(workspace, T) (the routed and shared expert GEMMs
// into act and down_out), then the scatter-reduce into out.
template <class Experts>
void split_experts(int meta_line, const SharedExpert& shared, vk::bf16* out, void* ws, int64_t M,
                   hipStream_t stream, Experts&& experts) {
  // Carving comes before the M = 0 return, so an empty call still goes through the geometry check
  // inside moe_workspace_carve.
  const MoeWorkspace s = moe_workspace_carve(M, ws);
  if (M == 0) return;
  // The sort fills the sorted ids, tile experts, sort meta, weights and slot indices. The expert
  // GEMMs and the scatter-reduce below both read them, so it must run first.
  moe_sort(s.topk_ids, s.topk_weights, s.sorted_ids, s.tile_expert, s.sort_meta, s.sorted_weights,
           s.slot_index, s.sort_counts, M, stream);
  // Mixed metadata is fatal: for example, gu_meta set with dn_meta null would send one slab down
  // the k-quant path and the other down the bf16 one.
  if ((shared.gu_meta == nullptr) != (shared.dn_meta == nullptr))
    fatal(kSrc, meta_line, "the shared expert needs metadata for both slabs or for neither");
  // T is moe_max_tiles(M), the tile bound that every grouped GEMM in the callback receives.
  experts(s, moe_max_tiles(M));
  // Weights each row of down_out by sorted_weights and reduces it into out through slot_index.
  // This reads down_out, so it must follow the expert GEMMs.
  moe_scatter_reduce(s.down_out, s.sorted_weights, s.slot_index, out, M, stream);
}

// The shared expert's call after the routed one: bucket E alone (expert set 2, extra E).
void shared_expert_gemm(const SharedExpert& sh, const vk::bf16* x, const MoeWorkspace& s,
                        int64_t T, int64_t M, hipStream_t stream) {
  // The expert count E doubles as the shared expert's bucket: it is passed as the extra argument
  // together with kMoeSharedExpert.
  MoeDims d;
  moe_dims(&d);
  const int32_t E = static_cast<int32_t>(d.experts);
  // Metadata present means the k-quant grouped GEMM; null means bf16. Either one writes act and
  // down_out in the same workspace the routed call used.
  if (sh.gu_meta != nullptr)
    grouped_expert_gemm_kquant(sh.gu_fmt, sh.dn_fmt, x, static_cast<const uint32_t*>(sh.gu),
                               sh.gu_meta, static_cast<const uint32_t*>(sh.dn), sh.dn_meta,
                               s.sorted_ids, s.tile_expert, s.sort_meta, T, M, s.act, s.down_out,
                               s.hidden_shuffled, stream, kMoeSharedExpert, E);
  else
    grouped_expert_gemm_bf16(x, static_cast<const vk::bf16*>(sh.gu),
                             static_cast<const vk::bf16*>(sh.dn), s.sorted_ids, s.tile_expert,
                             s.sort_meta, T, M, s.act, s.down_out, s.hidden_shuffled, stream,
                             kMoeSharedExpert, E);
}

// The panel strides of the split layers' low-bit tensors: E experts, the shared expert apart.
int64_t routed_gate_up_stride() {
  // The strides are recomputed from moe_dims on each call rather than cached.
  MoeDims d;
  moe_dims(&d);
  return moe_lowbit_gate_up_stride(d.experts);
}
int64_t routed_down_stride() {
  MoeDims d;
  moe_dims(&d);
  return moe_lowbit_down_stride(d.experts);
}
}  // namespace

// Fatal only for a non-empty call with a null workspace; M = 0 with a null workspace passes.
void moe_check_workspace(const char* name, int64_t M, const void* workspace) {
  if (M > 0 && workspace == nullptr)
    fatal(kSrc, kNoWorkspaceLine, "%s needs moe_workspace_bytes(M)", name);
}

// Returns whether the expert step should run. The geometry check comes first, then the empty-call
// exit, then the workspace check, then the router launch.
bool moe_route_layer(const char* name, const vk::bf16* x, const vk::bf16* router_w, void* ws,
                     int64_t M, hipStream_t stream) {
  MoeDims dims;
  moe_dims(&dims);  // geometry 1 or none stops here, also at M = 0
  // An empty call launches nothing: a zero-row grid is not a valid launch.
  if (M == 0) return false;
  // Checked after the M = 0 return, so an empty call may pass a null workspace.
  moe_check_workspace(name, M, ws);
  // The router writes top-k weights and ids into slabs of ws, and the expert step then receives
  // the same ws.
  const MoeRouterSlabs r = moe_router_slabs(M, ws);
  moe_router(x, router_w, r.topk_weights, r.topk_ids, r.router_logits, r.hidden_shuffled, M,
             stream);
  return true;
}

// A false return (M = 0) skips the experts, so nothing is launched.
void fused_moe(const vk::bf16* x, const vk::bf16* router_w, const vk::bf16* w_gu,
               const vk::bf16* w_dn, vk::bf16* out, void* ws, int64_t M, hipStream_t stream) {
  if (moe_route_layer("fused_moe", x, router_w, ws, M, stream))
    moe_experts_bf16(x, w_gu, w_dn, out, ws, M, stream);
}

// Each low-bit tensor comes as three planes, forwarded unchanged to moe_experts_lowbit.
void fused_moe_lowbit(int32_t fmt_gu, int32_t fmt_dn, const vk::bf16* x, const vk::bf16* router_w,
                      const void* gu_p0, const void* gu_p1, const void* gu_p2, const void* dn_p0,
                      const void* dn_p1, const void* dn_p2, vk::bf16* out, void* ws, int64_t M,
                      hipStream_t stream) {
  if (moe_route_layer("fused_moe_lowbit", x, router_w, ws, M, stream))
    moe_experts_lowbit(fmt_gu, fmt_dn, x, gu_p0, gu_p1, gu_p2, dn_p0, dn_p1, dn_p2, out, ws, M,
                       stream);
}

// The routed and shared experts run either as one dual launch or as two grouped GEMMs in a row,
// both writing the same act and down_out before the scatter-reduce.
void moe_experts_kquant_split(int32_t gu_fmt, int32_t dn_fmt, int32_t shared_gu_fmt,
                              int32_t shared_dn_fmt, const vk::bf16* x, const uint32_t* gu_quant,
                              const uint8_t* gu_meta, const uint32_t* dn_quant,
                              const uint8_t* dn_meta, const void* shared_gu,
                              const uint8_t* shared_gu_meta, const void* shared_dn,
                              const uint8_t* shared_dn_meta, vk::bf16* out, void* ws, int64_t M,
                              hipStream_t stream) {
  const SharedExpert sh{shared_gu_fmt, shared_dn_fmt, shared_gu, shared_gu_meta, shared_dn,
                        shared_dn_meta};
  split_experts(kKQuantSplitMetaLine, sh, out, ws, M, stream,
                [&](const MoeWorkspace& s, int64_t T) {
                  // The dual launch needs k-quant shared planes (non-null meta) and moe_dual_ok's
                  // approval for these formats and M. A bf16 shared expert always takes the
                  // two-call path.
                  if (shared_gu_meta != nullptr && moe_dual_ok(shared_gu_fmt, shared_dn_fmt, M)) {
                    grouped_expert_gemm_kquant_dual(
                        gu_fmt, dn_fmt, x, gu_quant, gu_meta, dn_quant, dn_meta,
                        static_cast<const uint32_t*>(shared_gu), shared_gu_meta,
                        static_cast<const uint32_t*>(shared_dn), shared_dn_meta, s.sorted_ids,
                        s.tile_expert, s.sort_meta, T, M, s.act, s.down_out, s.hidden_shuffled,
                        stream);
                    // Returning here keeps shared_expert_gemm from adding the shared expert a
                    // second time.
                    return;
                  }
                  // Routed experts only (kMoeRoutedExperts, extra 0); the shared expert's call
                  // follows into the same buffers.
                  grouped_expert_gemm_kquant(gu_fmt, dn_fmt, x, gu_quant, gu_meta, dn_quant,
                                             dn_meta, s.sorted_ids, s.tile_expert, s.sort_meta, T,
                                             M, s.act, s.down_out, s.hidden_shuffled, stream,
                                             kMoeRoutedExperts, 0);
                  shared_expert_gemm(sh, x, s, T, M, stream);
                });
}

// Routed experts as low-bit planes with per-panel strides; the shared expert is either merged into
// one launch or run separately.
void moe_experts_lowbit_split(int32_t gu_fmt, int32_t dn_fmt, int32_t shared_gu_fmt,
                              int32_t shared_dn_fmt, const vk::bf16* x, const void* gu_p0,
                              const void* gu_p1, const void* gu_p2, const void* dn_p0,
                              const void* dn_p1, const void* dn_p2, const void* shared_gu,
                              const uint8_t* shared_gu_meta, const void* shared_dn,
                              const uint8_t* shared_dn_meta, vk::bf16* out, void* ws, int64_t M,
                              hipStream_t stream) {
  const SharedExpert sh{shared_gu_fmt, shared_dn_fmt, shared_gu, shared_gu_meta, shared_dn,
                        shared_dn_meta};
  split_experts(kLowbitSplitMetaLine, sh, out, ws, M, stream,
                [&](const MoeWorkspace& s, int64_t T) {
                  // The strides cover the E routed experts only; the shared expert's weights come
                  // through sh instead.
                  const int64_t gu_stride = routed_gate_up_stride();
                  const int64_t dn_stride = routed_down_stride();
                  // The merged launch needs k-quant shared planes, and moe_merged_ok must accept
                  // all four formats at this M.
                  if (shared_gu_meta != nullptr &&
                      moe_merged_ok(gu_fmt, dn_fmt, shared_gu_fmt, shared_dn_fmt, M)) {
                    // The merged kernel is told the expert count, which the two-call path passes
                    // to shared_expert_gemm as the shared bucket.
                    MoeDims d;
                    moe_dims(&d);
                    grouped_expert_gemm_merged(
                        gu_fmt, dn_fmt, shared_gu_fmt, shared_dn_fmt, x, gu_p0, gu_p1, gu_p2,
                        gu_stride, dn_p0, dn_p1, dn_p2, dn_stride,
                        static_cast<const uint32_t*>(shared_gu), shared_gu_meta,
                        static_cast<const uint32_t*>(shared_dn), shared_dn_meta,
                        static_cast<int32_t>(d.experts), s.sorted_ids, s.tile_expert, s.sort_meta,
                        T, M, s.act, s.down_out, s.hidden_shuffled, stream);
                    return;
                  }
                  // Fallback: routed experts first, then the shared expert as its own grouped
                  // GEMM.
                  grouped_expert_gemm_lowbit(gu_fmt, dn_fmt, x, gu_p0, gu_p1, gu_p2, gu_stride,
                                             dn_p0, dn_p1, dn_p2, dn_stride, s.sorted_ids,
                                             s.tile_expert, s.sort_meta, T, M, s.act, s.down_out,
                                             s.hidden_shuffled, stream, kMoeRoutedExperts, 0);
                  shared_expert_gemm(sh, x, s, T, M, stream);
                });
}

// No combined launch here: the routed call and the shared call always run one after the other.
void moe_experts_lowbit_kquant_down_split(
    int32_t gu_fmt, int32_t dn_fmt, int32_t shared_gu_fmt, int32_t shared_dn_fmt,
    const vk::bf16* x, const void* gu_p0, const void* gu_p1, const void* gu_p2,
    const uint32_t* dn_quant, const uint8_t* dn_meta, const void* shared_gu,
    const uint8_t* shared_gu_meta, const void* shared_dn, const uint8_t* shared_dn_meta,
    vk::bf16* out, void* ws, int64_t M, hipStream_t stream) {
  const SharedExpert sh{shared_gu_fmt, shared_dn_fmt, shared_gu, shared_gu_meta, shared_dn,
                        shared_dn_meta};
  split_experts(kLowbitKQuantDownSplitMetaLine, sh, out, ws, M, stream,
                [&](const MoeWorkspace& s, int64_t T) {
                  // Only gate_up takes a low-bit panel stride; the down weights are k-quant planes
                  // with their own metadata.
                  grouped_expert_gemm_lowbit_kquant_down(
                      gu_fmt, dn_fmt, x, gu_p0, gu_p1, gu_p2, routed_gate_up_stride(), dn_quant,
                      dn_meta, s.sorted_ids, s.tile_expert, s.sort_meta, T, M, s.act, s.down_out,
                      s.hidden_shuffled, stream, kMoeRoutedExperts, 0);
                  shared_expert_gemm(sh, x, s, T, M, stream);
                });
}

// Routes, then runs the k-quant split body. That body carves the same ws again and repeats the M =
// 0 exit, which routing has already ruled out.
void fused_moe_kquant_split(int32_t gu_fmt, int32_t dn_fmt, int32_t shared_gu_fmt,
                            int32_t shared_dn_fmt, const vk::bf16* x, const vk::bf16* router_w,
                            const uint32_t* gu_quant, const uint8_t* gu_meta,
                            const uint32_t* dn_quant, const uint8_t* dn_meta,
                            const void* shared_gu, const uint8_t* shared_gu_meta,
                            const void* shared_dn, const uint8_t* shared_dn_meta, vk::bf16* out,
                            void* ws, int64_t M, hipStream_t stream) {
  if (moe_route_layer("fused_moe_kquant_split", x, router_w, ws, M, stream))
    moe_experts_kquant_split(gu_fmt, dn_fmt, shared_gu_fmt, shared_dn_fmt, x, gu_quant, gu_meta,
                             dn_quant, dn_meta, shared_gu, shared_gu_meta, shared_dn,
                             shared_dn_meta, out, ws, M, stream);
}

// Routes, then runs the low-bit split body on the same workspace.
void fused_moe_lowbit_split(int32_t gu_fmt, int32_t dn_fmt, int32_t shared_gu_fmt,
                            int32_t shared_dn_fmt, const vk::bf16* x, const vk::bf16* router_w,
                            const void* gu_p0, const void* gu_p1, const void* gu_p2,
                            const void* dn_p0, const void* dn_p1, const void* dn_p2,
                            const void* shared_gu, const uint8_t* shared_gu_meta,
                            const void* shared_dn, const uint8_t* shared_dn_meta, vk::bf16* out,
                            void* ws, int64_t M, hipStream_t stream) {
  if (moe_route_layer("fused_moe_lowbit_split", x, router_w, ws, M, stream))
    moe_experts_lowbit_split(gu_fmt, dn_fmt, shared_gu_fmt, shared_dn_fmt, x, gu_p0, gu_p1, gu_p2,
                             dn_p0, dn_p1, dn_p2, shared_gu, shared_gu_meta, shared_dn,
                             shared_dn_meta, out, ws, M, stream);
}

// Routes, then runs the split body with low-bit gate_up and k-quant down.
void fused_moe_lowbit_kquant_down_split(
    int32_t gu_fmt, int32_t dn_fmt, int32_t shared_gu_fmt, int32_t shared_dn_fmt,
    const vk::bf16* x, const vk::bf16* router_w, const void* gu_p0, const void* gu_p1,
    const void* gu_p2, const uint32_t* dn_quant, const uint8_t* dn_meta, const void* shared_gu,
    const uint8_t* shared_gu_meta, const void* shared_dn, const uint8_t* shared_dn_meta,
    vk::bf16* out, void* ws, int64_t M, hipStream_t stream) {
  if (moe_route_layer("fused_moe_lowbit_kquant_down_split", x, router_w, ws, M, stream))
    moe_experts_lowbit_kquant_down_split(gu_fmt, dn_fmt, shared_gu_fmt, shared_dn_fmt, x, gu_p0,
                                         gu_p1, gu_p2, dn_quant, dn_meta, shared_gu,
                                         shared_gu_meta, shared_dn, shared_dn_meta, out, ws, M,
                                         stream);
}

}  // namespace velkora
