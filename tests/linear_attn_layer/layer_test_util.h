// One call of the layer's entry with made-up pointers, for record-only launch tests and death
// tests: every argument has a default a test changes field by field.
#pragma once

#include <velkora/velkora.h>

#include <cstdint>

#include "attention/linear/fused_linear_attn.h"
#include "support/fake_pointer.h"

namespace layer_test {

using velkora::test::fake;

// A full record in the fused bf16 form (every pointer made up and distinct).
inline LinearAttnWeights fake_weights() {
  LinearAttnWeights w{};
  w.in_proj = fake(0x1000000);
  w.conv_weight = fake(0x2000000);
  w.head_decay = fake<const float>(0x2100000);
  w.head_bias = fake<const float>(0x2200000);
  w.norm_weight = fake(0x2300000);
  w.out_proj = fake(0x3000000);
  w.qz_fmt = w.qkv_fmt = w.z_fmt = w.out_fmt = 8;
  return w;
}

struct EntryCall {
  const vk::bf16* x = fake<const vk::bf16>(0x10000000);
  vk::bf16* residual = nullptr;
  const vk::bf16* input_norm_w = nullptr;
  LinearAttnWeights weights = fake_weights();
  const int32_t* t0 = fake<const int32_t>(0x11000000);
  const int32_t* t1 = fake<const int32_t>(0x11100000);
  const int32_t* t2 = fake<const int32_t>(0x11200000);
  const int32_t* t3 = fake<const int32_t>(0x11300000);
  vk::bf16* conv_state = fake<vk::bf16>(0x12000000);
  float* delta_state = fake<float>(0x13000000);
  const int32_t* ckpt_at = nullptr;
  const int32_t* ckpt_slots = nullptr;
  int64_t ckpt_max = 0;
  vk::bf16* conv_ckpt = nullptr;
  float* ckpt_state = nullptr;
  void* workspace = fake(0x20000000);
  vk::bf16* out = fake<vk::bf16>(0x30000000);
  int64_t B = 1, M = 1;
  velkora::ProjMode mode = velkora::Prefill;
  const LinearAttnRetain* retain = nullptr;

  hipError_t operator()() const {
    return velkora::fused_linear_attn(x, residual, input_norm_w, 1e-6f, &weights, t0, t1, t2, t3,
                                      conv_state, delta_state, ckpt_at, ckpt_slots, ckpt_max,
                                      conv_ckpt, ckpt_state, workspace, out, B, M, mode, nullptr,
                                      retain);
  }
};

}  // namespace layer_test
