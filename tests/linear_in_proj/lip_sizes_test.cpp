// The input projection's scratch query at each compute-unit count, and the planes its k-quant
// weights need.
#include <velkora/velkora.h>

#include <gtest/gtest.h>


#include "attention/linear/linear_in_proj.h"
#include "support/sizes_by_cus.h"

namespace {

// The worked examples at their compute-unit counts (each count in a child): the largest of the
// prefill copy of A, the b|a, z-half and qkv-half decode partials and the triple's min(M, 32) x R.
TEST(LinearInProjScratch, FiguresByComputeUnitCount) {
  velkora::test::expect_sizes_by_cus(
      {
          {"40",
           {{3, 1, 1310720},  // the prefill copy: 256 x 2560 x 2
            {0, 0, 0},
            {1, 0, 0}}},
          {"80",
           {{0, 1, 1048576},    // the prefill copy 256 x 2048 x 2
            {0, 32, 4325376},   // the triple: 32 x 135168
            {1, 32, 6422528},   // the triple: 32 x 200704
            {3, 32, 3211264}}},  // the triple: 32 x 100352
          {"512", {{0, 32, 8388608}}},     // the qkv half at sk 8: 32 x 8 x 8192 x 4
          {"1000", {{1, 200, 98304000}}},  // the z half at sk 20: 200 x 20 x 6144 x 4
          {"1", {{0, 2000, 8388608}, {3, 33, 3211264}}},  // 2048 x 2048 x 2; the triple at 32 rows
      },
      velkora::linear_in_proj_scratch_bytes);
}

// The planes of the k-quant weights, as the C layer sizes them: Q4_K qkv|z of geometry 0 and
// Q8_0 qkv|z of geometry 1 (the quant plane with its trailing zero word).
TEST(LinearInProjScratch, KQuantPlanes) {
  EXPECT_EQ(velkora_kquant_quant_bytes(4, 12288, 2048), 12582916);
  EXPECT_EQ(velkora_kquant_meta_bytes(4, 12288, 2048), 1966080);
  EXPECT_EQ(velkora_kquant_quant_bytes(8, 16384, 5120), 83886084);
  EXPECT_EQ(velkora_kquant_meta_bytes(8, 16384, 5120), 5242880);
}

}  // namespace
