// The i-quant decoders bit for bit: every weight of random GGUF blocks (every grid row and sign
// pattern among them, d of either sign, zero, subnormal and near the fp16 maximum) decoded in a
// kernel through the format's LDS tables, in each chunk split the kernels use (all four chunks of a
// group, two halves of two, one at a time), against the bf16 of the README dequantiser's value.
#include <vkrt/runtime.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "gemm_core/gemm_w_iquant.h"
#include "moe_lowbit/lowbit_reference.h"
#include "support/device_buffer.h"

namespace {

using namespace velkora::gemm_core;
using velkora::IQuant;
using velkora::test::DeviceBuffer;

// Words a group's decode writes: 16 (its 32 bf16) per split, three splits.
constexpr int kWords = 16, kSplits = 3;

template <IQuant T>
__global__ void __launch_bounds__(256) decode_kernel(const IQuantEntry* entries, uint32_t* out,
                                                     int n) {
  lowbit_stage_tables<MoeWIQuant<T>>();
  const vk::u32x4* lds = lowbit_lds<MoeWIQuant<T>>();
  for (int i = static_cast<int>(threadIdx.x); i < n; i += static_cast<int>(blockDim.x)) {
    const IQuantEntry e = entries[i];
    vk::u32x4 chunks[kSplits][4];
    iquant_decode<T, 4>(e, lds, 0, chunks[0]);
    vk::u32x4 half[2];
#pragma unroll
    for (int h = 0; h < 2; ++h) {
      iquant_decode<T, 2>(e, lds, 2 * h, half);
      chunks[1][2 * h] = half[0];
      chunks[1][2 * h + 1] = half[1];
    }
#pragma unroll
    for (int j = 0; j < 4; ++j) {
      vk::u32x4 one[1];
      iquant_decode<T, 1>(e, lds, j, one);
      chunks[2][j] = one[0];
    }
    for (int s = 0; s < kSplits; ++s)
      for (int j = 0; j < 4; ++j)
        for (int w = 0; w < 4; ++w) out[(i * kSplits + s) * kWords + 4 * j + w] = chunks[s][j][w];
  }
}

// The plane entries of group g of a GGUF block, as docs/moe_expert_layout.md lays them.
IQuantEntry entry_of(int32_t fmt, const uint8_t* x, int g) {
  using lowbit_test::le32;
  IQuantEntry e{};
  e.d = lowbit_test::fp16(lowbit_test::le16(x));
  if (fmt == lowbit_test::kIQ2_XXS) {
    e.q = vk::u32x2{le32(x + 2 + 8 * g), 0u};
    e.w = le32(x + 6 + 8 * g);
  } else if (fmt == lowbit_test::kIQ3_XXS) {
    e.q = vk::u32x2{le32(x + 2 + 8 * g), le32(x + 6 + 8 * g)};
    e.w = le32(x + 66 + 4 * g);
  } else if (fmt == lowbit_test::kIQ2_S) {
    e.q = vk::u32x2{le32(x + 2 + 4 * g), le32(x + 34 + 4 * g)};
    e.w = static_cast<uint32_t>(x[66 + g]) | static_cast<uint32_t>(x[74 + g]) << 8;
  } else {  // IQ3_S
    e.q = vk::u32x2{le32(x + 2 + 8 * g), le32(x + 6 + 8 * g)};
    e.w = le32(x + 74 + 4 * g);
    e.g = static_cast<uint32_t>(x[66 + g]) | ((x[106 + g / 2] >> (4 * (g % 2))) & 15u) << 8;
  }
  return e;
}

template <IQuant T>
void check_format() {
  constexpr int32_t fmt = static_cast<int32_t>(T);
  const int32_t bytes = lowbit_test::kBlock[fmt].bytes;
  // 128 blocks: 8192 grid indices, so every row of the largest grid (512) is all but sure to be
  // drawn; the first blocks take the d edge cases.
  constexpr int kBlocks = 128;
  const uint16_t edge_d[] = {0x0000, 0x8000, 0x0001, 0x83ff, 0x7bff, 0xfbff, 0xb800, 0x3c00};
  std::mt19937 rng(99 + fmt);
  std::vector<uint8_t> blocks(kBlocks * bytes);
  std::vector<float> values(kBlocks * 256);
  std::vector<IQuantEntry> entries(kBlocks * 8);
  for (int b = 0; b < kBlocks; ++b) {
    uint8_t* x = blocks.data() + b * bytes;
    lowbit_test::random_block(fmt, rng, x);
    if (b < static_cast<int>(std::size(edge_d))) {
      x[0] = static_cast<uint8_t>(edge_d[b]);
      x[1] = static_cast<uint8_t>(edge_d[b] >> 8);
    }
    lowbit_test::dequant_block(fmt, x, values.data() + b * 256);
    for (int g = 0; g < 8; ++g) entries[b * 8 + g] = entry_of(fmt, x, g);
  }
  const int n = kBlocks * 8;
  DeviceBuffer<IQuantEntry> de(entries);
  DeviceBuffer<uint32_t> dout(static_cast<size_t>(n) * kSplits * kWords);
  ASSERT_EQ(vk::launch<&decode_kernel<T>>(dim3(1), dim3(256), 0, nullptr, de.get(), dout.get(), n),
            hipSuccess);
  const std::vector<uint32_t> out = dout.host();
  const char* const split_name[kSplits] = {"four chunks", "two halves", "one chunk at a time"};
  for (int i = 0; i < n; ++i)
    for (int s = 0; s < kSplits; ++s)
      for (int k = 0; k < 32; ++k) {
        const uint32_t word = out[(static_cast<size_t>(i) * kSplits + s) * kWords + k / 2];
        const uint16_t got = static_cast<uint16_t>(word >> (16 * (k % 2)));
        const uint16_t want = vk::to_bf16(values[static_cast<size_t>(i) * 32 + k]).bits;
        ASSERT_EQ(got, want) << "block " << i / 8 << " group " << i % 8 << " weight " << k << ", "
                             << split_name[s];
      }
}

TEST(IQuantDecode, IQ2_XXS) { check_format<IQuant::IQ2_XXS>(); }
TEST(IQuantDecode, IQ3_XXS) { check_format<IQuant::IQ3_XXS>(); }
TEST(IQuantDecode, IQ2_S) { check_format<IQuant::IQ2_S>(); }
TEST(IQuantDecode, IQ3_S) { check_format<IQuant::IQ3_S>(); }

}  // namespace
