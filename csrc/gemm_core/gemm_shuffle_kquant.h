// The k-quant weight re-lay: GGUF blocks in, quant and meta planes out (docs/kquant_layout.md).
//
// Every k-quant weight shuffle of the library runs through launch_kquant_shuffle: dense weights
// (a batch of one), the general GEMM's weight, and the experts of an MoE tensor (a batch, one
// matrix per expert, grid y). Its reports carry the path of this family's header, gemm_shuffle, as
// the calling unit reaches it.
#pragma once

#include <cstdint>

#include <velkora/device.h>
#include <velkora/kquant_sets.h>
#include <velkora/report.h>

#include "gemm_core/gemm_w_kquant.h"

namespace velkora::gemm_core {

// ---- source records (passed by value as the kernel's first argument) ----------------------------

// A dense matrix, or a batch of equal matrices in one tensor.
struct KQuantDenseSrc {
  const void* src;       // first GGUF byte of matrix 0
  int64_t row_bytes;     // bytes of one GGUF row
  int64_t matrix_bytes;  // distance between matrices (0 for a batch of one)
  int32_t block_bytes;   // GGUF bytes per 256 weights
};

// MoE gate|up given as two expert-major tensors of I rows per expert. The gate|up matrix of an
// expert interleaves them by bands: band 2b holds gate rows 32b.., band 2b+1 up rows 32b...
struct KQuantGateUpSplitSrc {
  const void* gate;
  const void* up;
  int64_t row_bytes;     // bytes of one GGUF row of H weights
  int64_t expert_bytes;  // I x row_bytes
  int32_t block_bytes;   // GGUF bytes per 256 weights
};

// MoE gate|up given as one tensor of 2I rows per expert (gate rows, then up rows); the record of
// the low-bit fused shuffles, which read it with the same band interleave.
struct KQuantGateUpFusedSrc {
  const void* src;
  int64_t row_bytes;
  int64_t expert_bytes;  // 2I x row_bytes
  int32_t block_bytes;
  int64_t inter;  // I
};

// First GGUF byte of row n of matrix `mat`.
VK_DEVICE const uint8_t* kquant_source_row(const KQuantDenseSrc& s, int64_t mat, int64_t n) {
  return static_cast<const uint8_t*>(s.src) + mat * s.matrix_bytes + n * s.row_bytes;
}
VK_DEVICE const uint8_t* kquant_source_row(const KQuantGateUpSplitSrc& s, int64_t mat, int64_t n) {
  const int64_t band = n / kKqBandRows;
  const void* base = (band & 1) ? s.up : s.gate;
  const int64_t src_row = (band >> 1) * kKqBandRows + n % kKqBandRows;
  return static_cast<const uint8_t*>(base) + mat * s.expert_bytes + src_row * s.row_bytes;
}

// The fused record: expert `mat`'s gate rows come first, then its up rows; bands alternate as in
// the split record.
VK_DEVICE const uint8_t* kquant_source_row(const KQuantGateUpFusedSrc& s, int64_t mat, int64_t n) {
  const int64_t band = n / kKqBandRows;
  const int64_t src_row = (band & 1) * s.inter + (band >> 1) * kKqBandRows + n % kKqBandRows;
  return static_cast<const uint8_t*>(s.src) + mat * s.expert_bytes + src_row * s.row_bytes;
}

// ---- reading GGUF blocks -------------------------------------------------------------------------

VK_DEVICE uint32_t kq_u16(const uint8_t* p) { return static_cast<uint32_t>(p[0]) | p[1] << 8; }

// The stored code u (docs/kquant_layout.md) of column i (0..255) of the GGUF super-block at sb
// (for Q8_0 and IQ4_NL: the eight 32-weight blocks that follow each other from sb).
template <int32_t Q>
VK_DEVICE uint32_t kquant_source_code(const uint8_t* sb, int i) {
  const int h = i / 128, p = (i % 128) / 32, r = i % 32, g = i / 32;
  if constexpr (Q == kQ2_K) {
    return (sb[16 + 32 * h + r] >> (2 * p)) & 3u;
  } else if constexpr (Q == kQ3_K) {
    const uint32_t low = (sb[32 + 32 * h + r] >> (2 * p)) & 3u;
    const uint32_t hb = (sb[r] >> (4 * h + p)) & 1u;
    return low | hb << 2;
  } else if constexpr (Q == kQ4_K) {
    const uint32_t b = sb[16 + 32 * (i / 64) + r];
    return (g & 1) ? b >> 4 : b & 15u;
  } else if constexpr (Q == kQ5_K) {
    const uint32_t b = sb[48 + 32 * (i / 64) + r];
    const uint32_t nib = (g & 1) ? b >> 4 : b & 15u;
    return nib | ((sb[16 + r] >> g) & 1u) << 4;
  } else if constexpr (Q == kQ6_K) {
    const uint32_t lb = sb[64 * h + 32 * (p & 1) + r];
    const uint32_t low = p < 2 ? lb & 15u : lb >> 4;
    const uint32_t high = (sb[128 + 32 * h + r] >> (2 * p)) & 3u;
    return low | high << 4;
  } else if constexpr (Q == kQ8_0) {
    return sb[34 * g + 2 + r];
  } else if constexpr (Q == kIQ4_NL) {
    return r < 16 ? sb[18 * g + 2 + r] & 15u : sb[18 * g + 2 + r - 16] >> 4;
  } else {  // IQ4_XS
    return r < 16 ? sb[8 + 16 * g + r] & 15u : sb[8 + 16 * g + r - 16] >> 4;
  }
}

// A 16-byte chunk from a function of the byte index.
template <class F>
VK_DEVICE vk::u32x4 kq_chunk(F byte_of) {
  vk::u32x4 x;
#pragma unroll
  for (int v = 0; v < 4; ++v)
    x[v] = byte_of(4 * v) | byte_of(4 * v + 1) << 8 | byte_of(4 * v + 2) << 16 |
           byte_of(4 * v + 3) << 24;
  return x;
}

// Writes the chunks of one row of one quant block: sub-plane width W taking bits [lo, lo + W) of
// each code, the sub-plane starting at `plane`; `groups` 32-column groups (8 but in a ragged
// last block).
template <int32_t Q, int W, int LO>
VK_DEVICE void kquant_write_subplane(const uint8_t* sb, uint8_t* plane, int r, int groups) {
  constexpr uint32_t mask = (1u << W) - 1u;
  auto u = [&](int i) { return (kquant_source_code<Q>(sb, i) >> LO) & mask; };
  if constexpr (W == 8) {
#pragma unroll
    for (int c = 0; c < 16; ++c) {
      if (c / 2 < groups)
        vk::store16(plane + kquant_chunk_offset(c, r),
                    kq_chunk([&](int t) { return u(16 * c + t); }));
    }
  } else if constexpr (W == 4) {
#pragma unroll
    for (int c = 0; c < 8; ++c) {
      if (c < groups)
        vk::store16(plane + kquant_chunk_offset(c, r),
                    kq_chunk([&](int t) { return u(32 * c + t) | u(32 * c + 16 + t) << 4; }));
    }
  } else if constexpr (W == 2) {
#pragma unroll
    for (int c = 0; c < 4; ++c)
      vk::store16(plane + kquant_chunk_offset(c, r), kq_chunk([&](int t) {
                    return u(64 * c + t) | u(64 * c + 16 + t) << 2 | u(64 * c + 32 + t) << 4 |
                           u(64 * c + 48 + t) << 6;
                  }));
  } else {  // W == 1
#pragma unroll
    for (int c = 0; c < 2; ++c) {
      vk::u32x4 x;
#pragma unroll
      for (int v = 0; v < 4; ++v) {
        uint32_t word = 0;
#pragma unroll
        for (int t = 0; t < 32; ++t) word |= u(128 * c + 32 * v + t) << t;
        x[v] = word;
      }
      vk::store16(plane + kquant_chunk_offset(c, r), x);
    }
  }
}

// Writes row r's 16 scale bytes and its super-block scales into the meta block at mb.
template <int32_t Q>
VK_DEVICE void kquant_write_meta(const uint8_t* sb, uint8_t* mb, int r, int groups) {
  vk::u32x4 row;
  if constexpr (Q == kQ2_K) {
    row = kq_chunk([&](int s) { return static_cast<uint32_t>(sb[s]); });
    vk::store4(mb + 512 + 4 * r, kq_u16(sb + 80) | kq_u16(sb + 82) << 16);
  } else if constexpr (Q == kQ3_K) {
    const uint8_t* b = sb + 96;
    row = kq_chunk([&](int k) {
      const uint32_t low = k < 8 ? b[k] & 15u : b[k - 8] >> 4;
      const uint32_t high = (b[8 + k % 4] >> (2 * (k / 4))) & 3u;
      return static_cast<uint32_t>(static_cast<uint8_t>(static_cast<int>(low | high << 4) - 32));
    });
    *reinterpret_cast<uint16_t*>(mb + 512 + 2 * r) = static_cast<uint16_t>(kq_u16(sb + 108));
  } else if constexpr (Q == kQ4_K || Q == kQ5_K) {
    const uint8_t* b = sb + 4;
    row = kq_chunk([&](int k) {
      const int s = k & 7;
      if (k < 8)
        return s < 4 ? b[s] & 63u : (b[s + 4] & 15u) | (static_cast<uint32_t>(b[s - 4]) >> 6) << 4;
      return s < 4 ? b[s + 4] & 63u : (b[s + 4] >> 4) | (static_cast<uint32_t>(b[s]) >> 6) << 4;
    });
    vk::store4(mb + 512 + 4 * r, kq_u16(sb) | kq_u16(sb + 2) << 16);
  } else if constexpr (Q == kQ6_K) {
    row = kq_chunk([&](int s) { return static_cast<uint32_t>(sb[192 + s]); });
    *reinterpret_cast<uint16_t*>(mb + 512 + 2 * r) = static_cast<uint16_t>(kq_u16(sb + 208));
  } else if constexpr (Q == kQ8_0 || Q == kIQ4_NL) {
    constexpr int bb = Q == kQ8_0 ? 34 : 18;
    row = kq_chunk([&](int k) {
      const int g = k / 2;
      return g < groups ? static_cast<uint32_t>(sb[bb * g + (k & 1)]) : 0u;
    });
  } else {  // IQ4_XS
    const uint32_t sh = kq_u16(sb + 2);
    row = kq_chunk([&](int g) {
      if (g >= 8) return 0u;
      const uint32_t ls = ((sb[4 + g / 2] >> (4 * (g % 2))) & 15u) | ((sh >> (2 * g)) & 3u) << 4;
      return static_cast<uint32_t>(static_cast<uint8_t>(static_cast<int>(ls) - 32));
    });
    *reinterpret_cast<uint16_t*>(mb + 512 + 2 * r) = static_cast<uint16_t>(kq_u16(sb));
  }
  vk::store16(mb + 16 * r, row);
}

// ---- the kernel ----------------------------------------------------------------------------------

// Work item i (< N x kb) of matrix blockIdx.y: band i / (32 kb), block (i / 32) % kb, row i % 32.
// `bands` bounds the work items; `bands_meta` is the same value (N / 32), kept for the record.
template <int32_t Q, class Src>
__global__ void __launch_bounds__(256)
    kquant_shuffle_kernel(Src src, uint32_t* quant, uint8_t* meta, int64_t N, int64_t kb,
                          int64_t bands, int64_t bands_meta, int64_t W, int64_t S, int64_t K) {
  using P = KQuantPlanes<Q>;
  const int64_t i = static_cast<int64_t>(blockIdx.x) * 256 + threadIdx.x;
  if (i >= bands * kKqBandRows * kb) return;
  const int64_t mat = blockIdx.y;
  const int64_t band = i / (kKqBandRows * kb), j = (i / kKqBandRows) % kb;
  const int r = static_cast<int>(i % kKqBandRows);
  const int64_t kc = kquant_block_cols(K, j);
  const int groups = static_cast<int>(kc / 32);

  const uint8_t* sb = kquant_source_row(src, mat, band * kKqBandRows + r) + j * src.block_bytes;
  uint8_t* qb = reinterpret_cast<uint8_t*>(quant + mat * W) + kquant_quant_block_offset<Q>(K, band, j);
  uint8_t* mb = meta + mat * S + kquant_meta_block_offset<Q>(kb, band, j);

  kquant_write_subplane<Q, P::w0, 0>(sb, qb, r, groups);
  if constexpr (P::w1 != 0)
    kquant_write_subplane<Q, P::w1, P::w0>(sb, qb + kquant_subplane1_offset<Q>(kc), r, groups);
  kquant_write_meta<Q>(sb, mb, r, groups);
}

// ---- the launcher --------------------------------------------------------------------------------

inline constexpr int kKQuantShuffleShapeLine = 530;
inline constexpr int kKQuantShufflePadLine = 542;

// Re-lays `batch` N x K matrices of format Q from the GGUF source `src` into the planes, then
// zeroes the word after the last matrix's codes, both on `stream`. N must be a multiple of 32 and
// K of 256 (of 32 for Q8_0 and IQ4_NL), and the batch not negative (its pad word would land before
// the planes); nothing is enqueued otherwise. Returns the re-layout launch's status: a refused
// launch is reported even though the pad word is still zeroed after it.
template <int32_t Q, class Src>
hipError_t launch_kquant_shuffle(const Src& src, uint32_t* quant, uint8_t* meta, int64_t N,
                                 int64_t K, int64_t batch, hipStream_t stream,
                                 const char* unit_dir = VELKORA_UNIT_DIR) {
  constexpr int64_t kmul = KQuantTraits<Q>::block_weights;
  if (N < 0 || K < 0 || N % kKqBandRows != 0 || K % kmul != 0)
    fatal(header_path(unit_dir, "csrc/gemm_core/gemm_shuffle"), kKQuantShuffleShapeLine,
          "k-quant shuffle needs [%lld, %lld] to divide into 32-column blocks, and K into "
          "256-weight super-blocks at every format but the two whose GGUF block is 32",
          static_cast<long long>(N), static_cast<long long>(K));
  if (batch < 0)
    fatal(header_path(unit_dir, "csrc/gemm_core/gemm_shuffle"), kKQuantShuffleShapeLine,
          "k-quant shuffle needs a batch of 0 or more matrices (got %lld)",
          static_cast<long long>(batch));
  const int64_t kb = kquant_blocks_per_row(K);
  const int64_t W = kquant_matrix_words<Q>(N, K);
  const int64_t S = kquant_matrix_meta_bytes<Q>(N, K);
  const int64_t blocks = (N * kb + 255) / 256;
  const hipError_t launched = vk::launch<&kquant_shuffle_kernel<Q, Src>>(
      dim3(static_cast<uint32_t>(blocks), static_cast<uint32_t>(batch), 1), dim3(256, 1, 1), 0,
      stream, src, quant, meta, N, kb, N / kKqBandRows, N / kKqBandRows, W, S, K);
  const hipError_t pad = hipMemsetAsync(quant + batch * W, 0, 4, stream);
  if (pad != hipSuccess)
    hip_check(pad, header_path(unit_dir, "csrc/gemm_core/gemm_shuffle"), kKQuantShufflePadLine);
  return launched;
}

}  // namespace velkora::gemm_core
