// The SwiGLU activation of eight values, shared by the dense MLP (mlp_dense.hip) and the DFlash
// drafts (dflash/swiglu.hip), so that both give the down projection the same bits.
#pragma once

#include <velkora/device.h>

#include "gemm_core/gemm_proj_core.h"

namespace velkora {

// Eight activations from eight gate and eight up values: bf16(silu(g) x u) each, fp32 with one
// rounding. The decode kernel and the prefill loader both call this, so both paths feed the down
// projection the same bits.
VK_DEVICE vk::u32x4 swiglu8(vk::u32x4 gv, vk::u32x4 uv) {
#pragma clang fp contract(off)
  vk::u32x4 out;
  for (int i = 0; i < 4; ++i) {
    const float g0 = vk::bits_float(gv[i] << 16), g1 = vk::bits_float(gv[i] & 0xffff0000u);
    const float u0 = vk::bits_float(uv[i] << 16), u1 = vk::bits_float(uv[i] & 0xffff0000u);
    out[i] = gemm_core::pack_bf16x2(vk::silu(g0) * u0, vk::silu(g1) * u1);
  }
  return out;
}

}  // namespace velkora
