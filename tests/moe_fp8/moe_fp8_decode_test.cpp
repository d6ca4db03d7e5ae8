// The fp8 expert weight decode against the e4m3 definition, for every code in every byte of a
// 16-byte chunk and scales across the bf16 range: each weight is bf16_rne(value x scale), NaN for
// the codes 0x7f and 0xff.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <string>

#include "moe/moe_fp8_reader.h"
#include "fp8_layer_fixture.h"

namespace {

using velkora::gemm_core::moe_fp8_chunk_to_bf16;

TEST(MoeFp8Decode, EveryCodeEveryPlaceAgainstTheDefinition) {
  // 1, a scale with all mantissa bits, the smallest normal bf16 (products fall to fp32 subnormals
  // and below), a large one (products past bf16's largest value), and a negative one.
  const float scales[] = {1.0f, 0x1.fep-5f, 0x1p-126f, 0x1p120f, -0x1.5p3f};
  for (float scale : scales)
    for (int place = 0; place < 16; ++place)
      for (int code = 0; code < 256; ++code) {
        // the code at `place`, its neighbours other codes, so that a byte read from the wrong
        // place shows
        vk::u32x4 q{};
        for (int b = 0; b < 16; ++b) {
          const uint32_t c = b == place ? code : (code + 37 * b + 11) & 0xff;
          q[b / 4] |= c << (8 * (b % 4));
        }
        vk::u32x4 lo, hi;
        moe_fp8_chunk_to_bf16(q, scale, lo, hi);
        const vk::u32x4& half = place < 8 ? lo : hi;
        const uint32_t got = (half[(place % 8) / 2] >> (16 * (place % 2))) & 0xffffu;
        const double v = fp8_layer_test::e4m3(static_cast<uint8_t>(code));
        const std::string at = "code " + std::to_string(code) + ", place " + std::to_string(place) +
                               ", scale " + std::to_string(scale);
        if (std::isnan(v)) {
          EXPECT_TRUE((got & 0x7f80u) == 0x7f80u && (got & 0x7fu) != 0) << at;
        } else {
          const uint16_t want = vk::to_bf16(static_cast<float>(v * scale)).bits;
          EXPECT_EQ(got, want) << at;
        }
      }
}

// The LDS stage's chunk (the fp16 form, and the exact one it falls back to for a NaN code or a
// scale of 2^120 and above), in both roles: every code in every byte of a thread's 8, bit for bit
// against the definition; a NaN code gives the canonical quiet NaN.
template <velkora::gemm_core::MoeRole R>
void stage_chunk_against_definition() {
  using Stage = typename velkora::gemm_core::MoeRoleReader<velkora::gemm_core::MoeWFp8, R>::Stage;
  const float scales[] = {1.0f, 0x1.fep-5f, 0x1p-126f, 0x1p-133f, 0x1.fep119f, 0x1p120f, -0x1.5p3f};
  for (float scale : scales)
    for (int place = 0; place < 8; ++place)
      for (int code = 0; code < 256; ++code) {
        typename Stage::Regs r{};
        for (int b = 0; b < 8; ++b) {
          const uint32_t c = b == place ? code : (code + 37 * b + 11) & 0xff;
          r.b[b / 4] |= c << (8 * (b % 4));
        }
        r.scale = scale;
        const vk::u32x4 out = Stage::value(r);
        const uint32_t got = (out[place / 2] >> (16 * (place % 2))) & 0xffffu;
        const double v = fp8_layer_test::e4m3(static_cast<uint8_t>(code));
        const uint16_t want =
            std::isnan(v) ? 0x7fc0 : vk::to_bf16(static_cast<float>(v * scale)).bits;
        EXPECT_EQ(got, want) << "code " << code << ", place " << place << ", scale " << scale;
      }
}

TEST(MoeFp8Decode, StageChunkEveryCodeEveryPlace) {
  stage_chunk_against_definition<velkora::gemm_core::MoeRole::GateUp>();
  stage_chunk_against_definition<velkora::gemm_core::MoeRole::Down>();
}

}  // namespace
