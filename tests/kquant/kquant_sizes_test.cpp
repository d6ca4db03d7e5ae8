// K-quant size queries: the plane and tensor sizes of dense weights and of MoE experts, through the
// internal queries and the exports.
#include <velkora/velkora.h>

#include <gtest/gtest.h>

#include <string>

#include "device/geometry.h"
#include "gemm/kquant_sizes.h"
#include "gemm/moe_kquant_shuffle.h"

namespace {

using namespace velkora;

// The eight ids that SetMembers shows FORMATS accepts.
const int kFormats[] = {2, 3, 4, 5, 6, 8, 20, 23};

// Every row must agree across the internal queries and the exports. The expected values fit quant
// = rows × cols × bits / 8 + 4, truncated; meta = whole 32-row bands × 256-column blocks rounded
// up × the format's meta block; gguf = rows × cols × block bytes / block weights, truncated. For
// format 4 at 2048 × 4096: 4194304 + 4, then 64 × 16 × 640, then 2048 × 16 × 144.
TEST(KQuantSizes, DenseQueries) {
  struct Case {
    int fmt;
    int64_t rows, cols, quant, meta, gguf;
  } cases[] = {
      {4, 2048, 4096, 4194308, 655360, 4718592},  // 64 x 16 meta blocks of 640
      {3, 1, 1, 4, 0, 0},                         // truncated codes, the pad word only
      {8, 31, 256, 31 * 256 + 4, 0, 31 * 272},    // whole 32-row bands only
      {8, 32, 1, 36, 512, 34},                    // a partial column block counts whole
      {20, 2560, 640, 819204, 80 * 3 * 512, 2560 * 640 * 144 / 256},
      {2, 64, 512, 64 * 512 / 4 + 4, 2 * 2 * 640, 64 * 2 * 84},
      {5, 64, 512, 64 * 512 * 5 / 8 + 4, 2 * 2 * 640, 64 * 2 * 176},
      {6, 64, 512, 64 * 512 * 6 / 8 + 4, 2 * 2 * 576, 64 * 2 * 210},
      {23, 64, 512, 64 * 512 / 2 + 4, 2 * 2 * 576, 64 * 2 * 136},
      // Signed 64-bit: 129280 x 4096 x 8 bits overflows 32 bits.
      {8, 129280, 4096, 529530884, 4040 * 16 * 512, 562626560},
      // Near the int64 limit: 2^54 weights x 272 GGUF bytes a 256 still fits.
      {8, int64_t{1} << 31, int64_t{1} << 23, (int64_t{1} << 54) + 4, int64_t{1} << 50,
       (int64_t{1} << 46) * 272},
  };
  // For format 20 at 2560 × 640, 640 columns give 3 meta blocks (2.5 rounded up) across 80 bands,
  // and 4 bits per weight give 819200 + 4.
  for (const auto& c : cases) {
    SCOPED_TRACE("format " + std::to_string(c.fmt) + ", " + std::to_string(c.rows) + " x " +
                 std::to_string(c.cols));
    EXPECT_EQ(kquant_quant_bytes(c.fmt, c.rows, c.cols), c.quant);
    EXPECT_EQ(kquant_meta_bytes(c.fmt, c.rows, c.cols), c.meta);
    EXPECT_EQ(kquant_gguf_bytes(c.fmt, c.rows, c.cols), c.gguf);
    EXPECT_EQ(velkora_kquant_quant_bytes(c.fmt, c.rows, c.cols), c.quant);
    EXPECT_EQ(velkora_kquant_meta_bytes(c.fmt, c.rows, c.cols), c.meta);
    EXPECT_EQ(velkora_kquant_gguf_bytes(c.fmt, c.rows, c.cols), c.gguf);
  }
}

// Row bytes are K / block weights × block bytes, e.g. 4096 at format 4 is 16 × 144 = 2304, and at
// format 8 it is 128 × 34 = 4352. The packed-bytes check shows that the quant plane is the packed
// codes plus the 4-byte pad word.
TEST(KQuantSizes, GgufRowBytes) {
  struct Case {
    int fmt;
    int64_t at_4096, at_6144;
  } cases[] = {{2, 1344, 2016}, {3, 1760, 2640}, {4, 2304, 3456}, {5, 2816, 4224},
               {6, 3360, 5040}, {8, 4352, 6528}, {20, 2304, 3456}, {23, 2176, 3264}};
  for (const auto& c : cases) {
    EXPECT_EQ(gemm_core::kquant_gguf_row_bytes(c.fmt, 4096), c.at_4096) << c.fmt;
    EXPECT_EQ(gemm_core::kquant_gguf_row_bytes(c.fmt, 6144), c.at_6144) << c.fmt;
    EXPECT_EQ(gemm_core::kquant_packed_bytes(c.fmt, 2048, 4096) + 4,
              kquant_quant_bytes(c.fmt, 2048, 4096))
        << c.fmt;
  }
  // 640 / 32 = 20 blocks × 34 = 680, and the Q4 rows give 8 × 144 and 2 × 144.
  EXPECT_EQ(gemm_core::kquant_gguf_row_bytes(8, 640), 680);
  EXPECT_EQ(gemm_core::kquant_gguf_row_bytes(4, 2048), 1152);
  EXPECT_EQ(gemm_core::kquant_gguf_row_bytes(4, 512), 288);
}

// The geometry fixes H and I; gate|up is a 2I × H matrix and down is H × I. The pad word is
// counted once per stack, not per expert: at geometry 0, format 4, 256 × (1024 × 2048 / 2) + 4 =
// 268435460. At geometry 2, format 8, the total reaches 2^32 + 4.
TEST(KQuantSizes, ExpertQueries) {
  struct Case {
    int32_t geometry;
    int fmt;
    int32_t experts;
    int64_t gate_up_quant, gate_up_meta, down_quant, down_meta;
  } cases[] = {
      {0, 4, 256, 268435460, 41943040, 134217732, 20971520},
      {0, 8, 256, 536870916, 256 * 32 * 8 * 512, 268435460, 256 * 64 * 2 * 512},
      {2, 8, 256, 4294967300, 256 * 128 * 16 * 512, 2147483652, 256 * 128 * 8 * 512},
      {2, 2, 256, 1073741828, 256 * 128 * 16 * 640, 536870916, 256 * 128 * 8 * 640},
      {3, 8, 512, 1677721604, 512 * 40 * 10 * 512, 838860804, 62914560},
      {3, 4, 512, 838860804, 512 * 40 * 10 * 640, 419430404, 78643200},
      {3, 6, 1, 1280 * 2560 * 6 / 8 + 4, 40 * 10 * 576, 2560 * 640 * 6 / 8 + 4, 80 * 3 * 576},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("geometry " + std::to_string(c.geometry) + " format " + std::to_string(c.fmt));
    select_geometry_id(c.geometry);
    EXPECT_EQ(moe_kquant_gate_up_quant_bytes(c.fmt, c.experts), c.gate_up_quant);
    EXPECT_EQ(moe_kquant_gate_up_meta_bytes(c.fmt, c.experts), c.gate_up_meta);
    EXPECT_EQ(moe_kquant_down_quant_bytes(c.fmt, c.experts), c.down_quant);
    EXPECT_EQ(moe_kquant_down_meta_bytes(c.fmt, c.experts), c.down_meta);
    EXPECT_EQ(velkora_moe_kquant_gate_up_quant_bytes(c.fmt, c.experts), c.gate_up_quant);
    EXPECT_EQ(velkora_moe_kquant_gate_up_meta_bytes(c.fmt, c.experts), c.gate_up_meta);
    EXPECT_EQ(velkora_moe_kquant_down_quant_bytes(c.fmt, c.experts), c.down_quant);
    EXPECT_EQ(velkora_moe_kquant_down_meta_bytes(c.fmt, c.experts), c.down_meta);
  }
  // One expert: exactly the planes of one dense matrix of the same shape.
  const struct {
    int32_t geometry;
    int64_t H, I;
  } shapes[] = {{0, 2048, 512}, {2, 4096, 2048}, {3, 2560, 640}};
  // With a single expert, the MoE sizes must equal the dense sizes of the same shape, pad word
  // included.
  for (const auto& s : shapes) {
    select_geometry_id(s.geometry);
    for (int f : kFormats) {
      EXPECT_EQ(moe_kquant_gate_up_quant_bytes(f, 1), kquant_quant_bytes(f, 2 * s.I, s.H));
      EXPECT_EQ(moe_kquant_gate_up_meta_bytes(f, 1), kquant_meta_bytes(f, 2 * s.I, s.H));
      EXPECT_EQ(moe_kquant_down_quant_bytes(f, 1), kquant_quant_bytes(f, s.H, s.I));
      EXPECT_EQ(moe_kquant_down_meta_bytes(f, 1), kquant_meta_bytes(f, s.H, s.I));
    }
  }
  // Clears the selection, so later tests do not inherit this geometry.
  select_geometry_id(-1);
}

// The LM head exports take only the format; vocab × hidden comes from the selected geometry,
// geometry 1 included.
TEST(KQuantSizes, LmHeadQueries) {
  const struct {
    int32_t geometry;
    int64_t vocab, hidden;
  } heads[] = {{0, 248320, 2048}, {1, 248320, 5120}, {2, 129280, 4096}, {3, 248320, 2560}};
  for (const auto& h : heads) {
    select_geometry_id(h.geometry);
    for (int f : kFormats) {
      EXPECT_EQ(velkora_lm_head_kquant_quant_bytes(f), kquant_quant_bytes(f, h.vocab, h.hidden));
      EXPECT_EQ(velkora_lm_head_kquant_meta_bytes(f), kquant_meta_bytes(f, h.vocab, h.hidden));
      EXPECT_EQ(velkora_lm_head_kquant_gguf_bytes(f), kquant_gguf_bytes(f, h.vocab, h.hidden));
    }
  }
  // Checks the same size against the general export given the explicit shape 129280 × 4096.
  select_geometry_id(2);
  EXPECT_EQ(velkora_lm_head_kquant_gguf_bytes(4), velkora_kquant_gguf_bytes(4, 129280, 4096));
  select_geometry_id(-1);
}

}  // namespace
