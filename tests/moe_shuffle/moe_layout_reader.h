// Test-side readers of the MoE expert layouts, written from docs/moe_expert_layout.md on their own
// (they call none of the library's index functions): where an element, scale or plane entry of a
// shuffled tensor lives, and the GGUF block a low-bit panel row holds.
#pragma once

#include <hip/hip_runtime_api.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "gemm_core/blk32_test_support.h"

namespace velkora::test::moe {

// Row n of an expert's 2I x H gate|up matrix: band n / 32 alternates gate (even) and up (odd).
struct GateUpRow {
  bool up;
  int64_t row;  // row of the gate or up matrix
};
inline GateUpRow gate_up_row(int64_t n) { return {(n / 32) % 2 == 1, (n / 64) * 32 + n % 32}; }

// Element (n, k) of expert e's N x K matrix in a shuffled bf16 or fp8 expert tensor.
inline size_t expert_index(int64_t e, int64_t n, int64_t k, int64_t N, int64_t K, int elem_bytes) {
  return static_cast<size_t>(e * N * K) + blk32_index(n, k, K, 128, elem_bytes);
}

// Element (r, c) of the E x H router panel: tile (r / 128, c / 64) of 8192 values, inside it slice
// (c % 64) / 32 of four 32 x 32 blocks, top to bottom, each with the bf16 chunk swizzle.
inline size_t router_index(int64_t r, int64_t c, int64_t H) {
  const int64_t tile = (r / 128) * (H / 64) + c / 64;
  const int64_t slice = (c % 64) / 32, block = (r % 128) / 32;
  const int64_t br = r % 32, bc = c % 32;
  const int64_t stored_chunk = (bc / 8) ^ ((br / 2) % 4);
  return static_cast<size_t>(tile * 8192 + slice * 4096 + block * 1024 + br * 32 +
                             stored_chunk * 8 + bc % 8);
}

// fp8 expert scales: the gate (up = false) or up scale of block (r, k) of expert e.
inline size_t gate_up_scale_index(int64_t e, int64_t r, int64_t k, bool up, int64_t ib,
                                  int64_t hb) {
  return static_cast<size_t>(e * 2 * ib * hb + 2 * (r * hb + k) + (up ? 1 : 0));
}

// ---- low-bit panels ------------------------------------------------------------------------------

// GGUF block bytes and weights, p0 and p1 entry bytes, by format id.
inline int gguf_block_bytes(int fmt) {
  const int b[] = {66, 98, 17, 82, 110};
  return b[fmt];
}
inline int gguf_block_weights(int fmt) { return fmt == 2 ? 32 : 256; }
inline int p0_entry_bytes(int fmt) {
  const int b[] = {4, 8, 16, 8, 8};
  return b[fmt];
}
inline int p1_entry_bytes(int fmt) { return fmt == 2 ? 1 : 4; }

// Bytes [off, off + n) of a plane (device or host memory).
inline void plane_read(const void* plane, int64_t off, void* out, size_t n) {
  EXPECT_EQ(hipMemcpy(out, static_cast<const uint8_t*>(plane) + off, n, hipMemcpyDefault),
            hipSuccess);
}

// Rebuilds the GGUF block j (super-block, or 32-weight block for MXFP4) of panel row R from the
// three planes of a tensor with K weights a row and `stride` panel rows. Bits that no GGUF field
// owns (IQ2_S p1 above bit 15, IQ3_S group entries above bit 11) must be zero: `clean` says so.
inline std::vector<uint8_t> rebuild_block(int fmt, const void* p0, const void* p1, const void* p2,
                                          int64_t K, int64_t stride, int64_t R, int64_t j,
                                          bool* clean) {
  std::vector<uint8_t> b(static_cast<size_t>(gguf_block_bytes(fmt)));
  *clean = true;
  if (fmt == 2) {  // MXFP4: exponent, then the 16 nibble bytes
    plane_read(p1, j * stride + R, b.data(), 1);
    plane_read(p0, (j * stride + R) * 16, b.data() + 1, 16);
    return b;
  }
  plane_read(p2, (j * stride + R) * 2, b.data(), 2);  // d
  for (int g = 0; g < 8; ++g) {
    const int64_t entry = (8 * j + g) * stride + R;
    uint8_t e0[8];
    uint32_t w;
    plane_read(p0, entry * p0_entry_bytes(fmt), e0, static_cast<size_t>(p0_entry_bytes(fmt)));
    plane_read(p1, entry * 4, &w, 4);
    switch (fmt) {
      case 0:  // IQ2_XXS: 4 grid indices, then the sign-and-scale word
        std::memcpy(&b[2 + 8 * g], e0, 4);
        std::memcpy(&b[6 + 8 * g], &w, 4);
        break;
      case 1:  // IQ3_XXS: 8 grid indices; words after all indices
        std::memcpy(&b[2 + 8 * g], e0, 8);
        std::memcpy(&b[66 + 4 * g], &w, 4);
        break;
      case 3:  // IQ2_S: qs and signs in p0; qh | scales << 8 in p1
        std::memcpy(&b[2 + 4 * g], e0, 4);
        std::memcpy(&b[34 + 4 * g], e0 + 4, 4);
        b[66 + g] = static_cast<uint8_t>(w);
        b[74 + g] = static_cast<uint8_t>(w >> 8);
        if (w >> 16) *clean = false;
        break;
      case 4: {  // IQ3_S: qs in p0, signs in p1, qh | scale << 8 in the group panels of p2
        std::memcpy(&b[2 + 8 * g], e0, 8);
        std::memcpy(&b[74 + 4 * g], &w, 4);
        uint16_t q;
        plane_read(p2, ((K / 256 + 8 * j + g) * stride + R) * 2, &q, 2);
        b[66 + g] = static_cast<uint8_t>(q);
        b[106 + g / 2] |= static_cast<uint8_t>(((q >> 8) & 15) << (4 * (g % 2)));
        if (q >> 12) *clean = false;
        break;
      }
    }
  }
  return b;
}

}  // namespace velkora::test::moe
