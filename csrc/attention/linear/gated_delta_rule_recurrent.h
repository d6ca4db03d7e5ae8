// Recurrent gated delta rule: the decode step of the linear-attention layer and the state
// roll-forward of its advance. B sequences of T rows each (row t of sequence b is row b T + t);
// one kernel template, one block per (value head, sequence), T rows in order inside the block.
// docs/linear_attention.md is the contract (qkv row, gates, normalisation, recurrence, slots).
//
//   entry                              gdr_decode_kernel<HV, 16, 128, 128, C, 256, F1, F2, F3>
//   gated_delta_rule_decode            F1 F2 F3 = true,  false, false  state read and written, out
//   gated_delta_rule_decode_readonly              true,  true,  true   state only read, out
//   gated_delta_rule_advance                      false, true,  false  state read and written
//
// F1: the kernel writes output rows. F3: the state is only read (no destination table). F2: the
// launch leaves one of its two results unwritten (the state or the output rows).
//
// Each entry takes HV and C from the active geometry (32, 8192 on geometry 0; 48, 10240 on 1 and
// 3, which share the instances; anything else stops the process), requires ba_stride >= HV (also
// when nothing is to be launched) and launches nothing when B or T is 0; else one launch, grid
// (HV, B, 1) of 256 threads, argument record GdrArgs. qkv, out and the state pool keep 16-byte
// alignment.
#pragma once

#include <hip/hip_runtime_api.h>
#include <velkora/device.h>

#include <cstdint>

namespace velkora {

// The kernel's by-value argument record (88 bytes); null dst_slots in the read-only decode, null
// out in the advance.
struct GdrArgs {
  const uint16_t* qkv;  // M rows of C bf16, packed
  const uint16_t* b;    // b logits, HV a row, row stride ba_stride
  const uint16_t* a;    // a logits, likewise
  int64_t ba_stride;
  const float* head_decay;
  const float* head_bias;
  const int32_t* src_slots;
  const int32_t* dst_slots;
  float* state;
  uint16_t* out;  // M rows of V bf16, packed
  int64_t T;
};
static_assert(sizeof(GdrArgs) == 88);

void gated_delta_rule_decode(const vk::bf16* qkv, const vk::bf16* b, const vk::bf16* a,
                             int64_t ba_stride, const float* head_decay, const float* head_bias,
                             const int32_t* src_slots, const int32_t* dst_slots, float* state,
                             vk::bf16* out, int64_t B, int64_t T, hipStream_t stream);
void gated_delta_rule_decode_readonly(const vk::bf16* qkv, const vk::bf16* b, const vk::bf16* a,
                                      int64_t ba_stride, const float* head_decay,
                                      const float* head_bias, const int32_t* src_slots,
                                      const float* state, vk::bf16* out, int64_t B, int64_t T,
                                      hipStream_t stream);
void gated_delta_rule_advance(const vk::bf16* qkv, const vk::bf16* b, const vk::bf16* a,
                              int64_t ba_stride, const float* head_decay, const float* head_bias,
                              const int32_t* src_slots, const int32_t* dst_slots, float* state,
                              int64_t B, int64_t T, hipStream_t stream);

// The active geometry's value heads (the geometry report for any geometry without linear
// attention), and the stride check of every entry (reported from `unit`, `line` when given).
int64_t gdr_value_heads();
void check_ba_stride(int64_t ba_stride, int64_t HV);
void check_ba_stride(int64_t ba_stride, int64_t HV, const char* unit, int line);

}  // namespace velkora
