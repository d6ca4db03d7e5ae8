// Exports of the DFlash drafts' attention layers (dflash/draft_layers.h) and per-row operators
// (dflash/draft_ops.h): each passes its arguments on (the paged attention moves its page argument
// to the entries' place, the plan turns its flag into a bool, the slot count adds the compute-unit
// count) and the operators return hipGetLastError(). The entries make every check, the draft's
// first.
#include <velkora/velkora.h>

#include <cstdint>

#include "device/device_config.h"
#include "dflash/draft_layers.h"
#include "dflash/draft_ops.h"

namespace {
// Read-only bf16 view of an untyped argument; nothing is checked here, because the entries make
// the checks.
const vk::bf16* in(const void* p) { return static_cast<const vk::bf16*>(p); }
// Writable bf16 view, used for outputs and caches.
vk::bf16* io(void* p) { return static_cast<vk::bf16*>(p); }
}  // namespace

extern "C" {

VELKORA_API hipError_t velkora_draft_rope_cos_sin(const int64_t* positions, const float* freq,
                                                  float* cos, float* sin, int64_t n,
                                                  hipStream_t stream) {
  // positions and freq are the inputs and the float cos and sin tables the outputs for n entries,
  // so no casts are needed.
  velkora::draft_rope_cos_sin(positions, freq, cos, sin, n, stream);
  return hipGetLastError();
}

VELKORA_API hipError_t velkora_draft_qk_norm_rope(const void* qk, int64_t row_stride,
                                                  const void* q_weight, const void* k_weight,
                                                  const float* cos, const float* sin, void* q_out,
                                                  void* k_out, int64_t n, float eps,
                                                  hipStream_t stream) {
  // One input qk, stepped by row_stride, feeds both q_out and k_out, each with its own weight and
  // the shared cos/sin tables.
  velkora::draft_qk_norm_rope(in(qk), row_stride, in(q_weight), in(k_weight), cos, sin, io(q_out),
                              io(k_out), n, eps, stream);
  return hipGetLastError();
}

VELKORA_API hipError_t velkora_draft_k_norm_rope(const void* k, int64_t row_stride,
                                                 const void* k_weight, const float* cos,
                                                 const float* sin, void* k_out, int64_t n,
                                                 float eps, hipStream_t stream) {
  // Key-only form of velkora_draft_qk_norm_rope, for a separate k input.
  velkora::draft_k_norm_rope(in(k), row_stride, in(k_weight), cos, sin, io(k_out), n, eps, stream);
  return hipGetLastError();
}

VELKORA_API hipError_t velkora_draft_reshape_and_cache(const void* k, const void* v,
                                                       int64_t k_row_stride, int64_t v_row_stride,
                                                       void* k_cache, void* v_cache,
                                                       const int32_t* slot_mapping, int64_t tokens,
                                                       int64_t page, hipStream_t stream) {
  // k and v each have their own row stride; slot_mapping, tokens and page are passed on unchanged.
  velkora::draft_reshape_and_cache(in(k), in(v), k_row_stride, v_row_stride, io(k_cache),
                                   io(v_cache), slot_mapping, tokens, page, stream);
  return hipGetLastError();
}

// Here page follows block_rows, but the entry takes it after block_table_stride. The size exports
// below take the same requests, num_slots and block_rows used here for the plan and workspace.
VELKORA_API hipError_t velkora_draft_paged_attn(const void* q, const int32_t* block_table,
                                                const void* k_cache, const void* v_cache, void* out,
                                                const int32_t* seq_lens, const int32_t* plan,
                                                int64_t requests, int64_t block_table_stride,
                                                int64_t num_slots, float* workspace, float scale,
                                                int64_t block_rows, int64_t page,
                                                hipStream_t stream) {
  (void)velkora::draft_paged_attn(in(q), block_table, in(k_cache), in(v_cache), io(out), seq_lens,
                                  plan, requests, block_table_stride, page, num_slots, workspace,
                                  scale, block_rows, stream);
  // The entry's result is discarded with (void); only the thread's last HIP error is returned.
  return hipGetLastError();
}

// plan is written here as a non-const buffer, and velkora_draft_paged_attn later reads it as
// const. plan_arg passes through untouched.
VELKORA_API hipError_t velkora_draft_paged_attn_plan(const int32_t* seq_lens, int32_t* plan,
                                                     int64_t requests, int64_t num_slots,
                                                     int32_t plan_arg, int32_t plan_flag,
                                                     hipStream_t stream) {
  (void)velkora::draft_paged_attn_plan(seq_lens, plan, requests, num_slots, plan_arg,
                                       plan_flag != 0, stream);
  return hipGetLastError();
}

VELKORA_API int32_t velkora_draft_paged_attn_num_slots(int32_t requests) {
  // The compute-unit count is queried on every call and passed with requests to the slot formula.
  const int32_t cus = velkora::device_num_cus();
  return velkora::draft_paged_attn_num_slots(requests, cus);
}

VELKORA_API int64_t velkora_draft_paged_attn_plan_elems(int64_t requests, int64_t num_slots) {
  // Element count of the plan buffer for these requests and num_slots.
  return velkora::draft_paged_attn_plan_elems(requests, num_slots);
}

VELKORA_API int64_t velkora_draft_paged_attn_workspace_size(int64_t num_slots,
                                                            int64_t block_rows) {
  // Workspace size for velkora_draft_paged_attn; it depends on num_slots and block_rows but not on
  // requests.
  return velkora::draft_paged_attn_workspace_size(num_slots, block_rows);
}

VELKORA_API hipError_t velkora_draft_swiglu(const void* gate_up, int64_t gate_up_stride, void* out,
                                            int64_t rows, hipStream_t stream) {
  // gate_up is read with its own row stride, and out is written for rows rows.
  velkora::draft_swiglu(in(gate_up), gate_up_stride, io(out), rows, stream);
  return hipGetLastError();
}

VELKORA_API hipError_t velkora_draft_dyn_conv(const void* in0, const void* in1, const void* in2,
                                              void* out, int64_t M, int64_t blk, int32_t site,
                                              hipStream_t stream) {
  // The three bf16 inputs, site, M and blk are all forwarded as given.
  velkora::draft_dyn_conv(in(in0), in(in1), in(in2), io(out), M, blk, site, stream);
  return hipGetLastError();
}

VELKORA_API int64_t velkora_draft_select_scratch_bytes(int64_t n) {
  // Size of the scratch for velkora_draft_select, computed on the host with no launch.
  return velkora::draft_select_scratch_bytes(n);
}

VELKORA_API hipError_t velkora_draft_select(const void* walk_x, const float* logits,
                                            const void* walk_y, const void* walk_z,
                                            const int64_t* walk_in, int64_t* walk_out,
                                            void* scratch, int64_t b, int64_t c, int64_t V,
                                            hipStream_t stream) {
  // logits stay float and walk_in and walk_out stay int64. scratch is passed untyped, and b, c and
  // V are forwarded as given.
  velkora::draft_select(in(walk_x), logits, in(walk_y), in(walk_z), walk_in, walk_out, scratch, b,
                        c, V, stream);
  return hipGetLastError();
}

}  // extern "C"
