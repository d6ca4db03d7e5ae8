// Prefill gated delta rule of the linear-attention layer: B sequences packed in M rows (t0 gives
// each sequence's rows, t1 its write slot, t2 its read slot), from and into the recurrent-state
// pool, with optional state checkpoints. docs/linear_attention.md is the contract (rows, gates,
// recurrence, slots, checkpoints) and states the arithmetic of both schedules.
//
//   schedule   when                              launches
//   chunked    B = 1 and a chunk workspace       per group of up to four 64-row chunks:
//                                                  gdr_prep_kernel<HV, 16, 128, 128, C>
//                                                    grid (HV, chunks in the group), 256 threads
//                                                  gdr_scan_kernel<HV, 16, 128, 128, C, V>
//                                                    grid (4, HV), 128 threads
//   one pass   every other call                  gdr_prefill_kernel<HV, 16, 128, 128, C, V>
//                                                    grid (HV, B), 256 threads
//
// Both schedules give the same results up to the rounding order. The entry takes HV from the
// active geometry (anything without linear attention stops the process), then requires
// ba_stride >= HV, the three checkpoint pointers when ckpt_max is not 0, and ckpt_max >= 0 (all
// also when nothing is to be launched); it launches nothing when B or M is 0. The chunked schedule
// stops at the first launch that fails: no scan runs on a chunk whose preparation failed and no
// group follows a failed one. HIP statuses stay for the caller's hipGetLastError().
#pragma once

#include <hip/hip_runtime_api.h>
#include <velkora/device.h>

#include <cstdint>

namespace velkora {

void gated_delta_rule_prefill(const vk::bf16* qkv, const vk::bf16* b, const vk::bf16* a,
                              int64_t ba_stride, const float* head_decay, const float* head_bias,
                              const int32_t* t0, const int32_t* t1, const int32_t* t2, float* state,
                              const int32_t* ckpt_at, const int32_t* ckpt_slots, int64_t ckpt_max,
                              float* ckpt_state, vk::bf16* out, int64_t B, int64_t M,
                              hipStream_t stream, void* chunk_ws);

// Bytes of the chunk workspace on the active geometry, whatever M is: HV x 4 slots of 57856.
int64_t gated_delta_rule_chunk_ws_bytes();

// The geometry's launches (the entry's arguments, chunk_ws before stream); instances
// <32, 16, 128, 128, 8192, 4096> and <48, 16, 128, 128, 10240, 6144>.
template <int64_t HV, int64_t HK, int64_t DK, int64_t DV, int64_t C, int64_t V>
void launch_gdr_prefill(const vk::bf16* qkv, const vk::bf16* b, const vk::bf16* a,
                        int64_t ba_stride, const float* head_decay, const float* head_bias,
                        const int32_t* t0, const int32_t* t1, const int32_t* t2, float* state,
                        const int32_t* ckpt_at, const int32_t* ckpt_slots, int64_t ckpt_max,
                        float* ckpt_state, vk::bf16* out, int64_t B, int64_t M, void* chunk_ws,
                        hipStream_t stream);

}  // namespace velkora
