// What the output projection launches, in record-only mode: every mode of every form at each
// geometry, at compute-unit counts around every split threshold (each count in a fresh child), with
// kernels, grids, blocks and records; M = 0; and the three weight re-layouts.
#include <velkora/velkora.h>
#include <vkrt/runtime.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "lop_test_util.h"
#include "support/device_buffer.h"
#include "support/proj_launch_checks.h"
#include "support/proj_records.h"

namespace {

using namespace lop_test;

using namespace velkora::test::proj_launch;

// The kernels' name for form f at shape s.
KernelWeight kernel_weight(const Form& f, const Shape& s) {
  return {f.kind == Form::Bf16  ? KernelWeight::Bf16
          : f.kind == Form::Fp8 ? KernelWeight::Fp8
                                : KernelWeight::KQuant,
          f.fmt, s.N, s.K};
}

using velkora::test::Checker;
using velkora::test::record_fields;
using velkora::test::RecordFields;

// The split rung at `cus` units for width N: 0 below N/64, then 2, 4 and 8 from N/64, N/32, N/16.
int rung(int64_t N, int32_t cus) {
  return cus < N / 64 ? 0 : cus < N / 32 ? 2 : cus < N / 16 ? 4 : 8;
}

const Form kForms[] = {{Form::Bf16}, {Form::Fp8}, {Form::KQuant, 4}, {Form::KQuant, 3},
                       {Form::KQuant, 23}};

void check_call(Checker& ck, const Shape& s, const Form& f, int32_t mode, int64_t M, int32_t cus) {
  ck.where = "geometry " + std::to_string(s.geometry) + " " + f.name() + " mode " +
             std::to_string(mode) + " M " + std::to_string(M) + " cus " + std::to_string(cus);
  project(f, kA, kW0, kW1, kScratch, kOut, M, mode);
  const auto recs = vkrt::take_launches();
  const bool pair = f.kind != Form::Bf16;
  const int64_t T = s.N / 128;
  if (mode == 2) {
    ck.expect(recs.size() == 1, "launches " + std::to_string(recs.size()));
    if (recs.empty()) return;
    check_decode_launch(ck, recs[0], kernel_weight(f, s), f.kind == Form::KQuant, pair, M,
                        rung(s.N, cus), true);
    return;
  }
  const bool relay = mode != 1;
  ck.expect(recs.size() == (relay ? 2u : 1u), "launches " + std::to_string(recs.size()));
  if (recs.size() != (relay ? 2u : 1u)) return;
  const int64_t R = (M + 255) / 256 * 256;
  if (relay) {
    struct ActArgs {
      const void* src;
      int32_t ld;
      void* dst;
      int32_t dim, rows;
    };
    const auto& r = recs[0];
    const auto a = r.as<ActArgs>();
    ck.expect(r.kernel == kActShuffle, "re-layout kernel " + r.kernel);
    ck.expect(r.grid.x == R * s.K / 2048 && r.block.x == 256 && r.dynamic_lds == 0,
              "re-layout grid");
    ck.expect(r.params.size() == sizeof(ActArgs) && a.src == kA && a.ld == s.K &&
                  a.dst == kScratch && a.dim == s.K / 32 && a.rows == M,
              "re-layout arguments");
  }
  const auto& g = recs.back();
  ck.expect(g.kernel == kernel_weight(f, s).prefill_kernel(), "GEMM kernel " + g.kernel);
  ck.expect(g.grid.x == R / 256 * T && g.grid.y == 1 && g.grid.z == 1 && g.block.x == 512 &&
                g.dynamic_lds == 0,
            "GEMM grid");
  ck.expect(g.params.size() == (pair ? 72u : 64u), "GEMM record size");
  const RecordFields p = record_fields(g, pair, false);
  ck.expect(p.a == (relay ? kScratch : kA) && p.w0 == kW0 && (!pair || p.w1 == kW1) &&
                p.c == kOut && p.M == M && p.N == s.N && p.K == s.K && p.zero0 == 0,
            "GEMM fields");
}

// Everything at one compute-unit count; exits with 0 when all of it holds.
void launches_in_child(int32_t cus) {
  setenv("VELKORA_NUM_CUS", std::to_string(cus).c_str(), 1);
  vkrt::ScopedOptions o({.record = true, .record_only = true});
  Checker ck;
  for (const Shape& s : kShapes) {
    velkora_select_geometry(s.geometry);
    for (const Form& f : kForms)
      for (int32_t mode : {0, 1, 2, 3, -1})
        for (int64_t M : {1, 16, 17, 300}) check_call(ck, s, f, mode, M, cus);
  }
  std::_Exit(ck.failures == 0 ? 0 : 1);
}

// Every split threshold of the three widths (2048: 32, 64, 128; 5120: 80, 160, 320; 2560: 40,
// 80, 160), one unit below each, and the extremes.
TEST(LinearOutProjLaunch, EveryModeFormAndThreshold) {
  for (int32_t cus : {1, 31, 32, 39, 40, 63, 64, 79, 80, 127, 128, 159, 160, 319, 320, 1024})
    EXPECT_EXIT(launches_in_child(cus), testing::ExitedWithCode(0), "") << cus << " units";
}

// Worked cases at the runtime's 40 units: geometry 0 splits in 2, geometry 3 in 2, geometry 1 not.
TEST(LinearOutProjLaunch, DecodeAtFortyUnits) {
  vkrt::ScopedOptions o({.record = true, .record_only = true});
  const struct {
    int32_t geometry;
    Form form;
    int64_t M;
    std::string kernel;
    dim3 grid;
  } cases[] = {
      {0, {Form::Bf16}, 16,
       kNs + "proj_decode_splitk_kernel<" + kNs + "ProjSplitKConfigFor<" + kNs +
           "WDenseBf16, 0l, 4096, 2, 16> >",
       dim3(16, 1, 2)},
      {1, {Form::Fp8}, 17,
       kNs + "gemm_kernel<" + kNs + "ProjConfigFor<" + kNs + "WDenseFp8, 5120l, 6144, " + kNs +
           "ProjDecodeStream<32>, false> >",
       dim3(40, 1, 1)},
      {3, {Form::KQuant, 20}, 33,
       kNs + "proj_decode_splitk_kernel<" + kNs + "ProjSplitKConfigFor<" + kNs +
           "WDenseKQuant<20>, 0l, 6144, 2, 32> >",
       dim3(20, 2, 2)},
  };
  for (const auto& c : cases) {
    ASSERT_EQ(velkora_select_geometry(c.geometry), 0);
    project(c.form, kA, kW0, kW1, kScratch, kOut, c.M, 2);
    const auto recs = vkrt::take_launches();
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(recs[0].kernel, c.kernel);
    EXPECT_EQ(recs[0].grid.x, c.grid.x);
    EXPECT_EQ(recs[0].grid.y, c.grid.y);
    EXPECT_EQ(recs[0].grid.z, c.grid.z);
  }
}

// M = 0 launches nothing and checks nothing, in any mode and form; PrefillShuffledA and, below
// the split threshold, Decode need no scratch.
TEST(LinearOutProjLaunch, NoRowsAndNoScratch) {
  vkrt::ScopedOptions o({.record = true, .record_only = true});
  for (const Shape& s : kShapes) {
    ASSERT_EQ(velkora_select_geometry(s.geometry), 0);
    for (const Form& f : kForms)
      for (int32_t mode : {0, 1, 2, 3})
        project(f, nullptr, nullptr, nullptr, nullptr, nullptr, 0, mode);
  }
  EXPECT_TRUE(vkrt::take_launches().empty());
  for (const Shape& s : kShapes) {
    ASSERT_EQ(velkora_select_geometry(s.geometry), 0);
    project({Form::Fp8}, kA, kW0, kW1, nullptr, kOut, 300, 1);
  }
  ASSERT_EQ(velkora_select_geometry(1), 0);  // 40 units: geometry 1 does not split
  project({Form::KQuant, 5}, kA, kW0, kW1, nullptr, kOut, 3, 2);
  EXPECT_EQ(vkrt::take_launches().size(), 4u);
}

// The weight re-layouts: one launch over the geometry's N x K, 4096 / 15360 / 7680 blocks of 256
// threads for bf16 and fp8; k-quant, the format's shuffle kernel.
TEST(LinearOutProjLaunch, WeightRelayouts) {
  vkrt::ScopedOptions o({.record = true, .record_only = true});
  const uint32_t grids[] = {4096, 15360, 7680};
  for (int i = 0; i < 3; ++i) {
    const Shape& s = kShapes[i];
    SCOPED_TRACE(s.geometry);
    ASSERT_EQ(velkora_select_geometry(s.geometry), 0);
    EXPECT_EQ(velkora_linear_out_proj_shuffle_w(kW0, kOut, nullptr), hipSuccess);
    EXPECT_EQ(velkora_linear_out_proj_shuffle_w_fp8(kW0, kOut, nullptr), hipSuccess);
    const auto recs = vkrt::take_launches();
    ASSERT_EQ(recs.size(), 2u);
    expect_weight_shuffle(recs[0], kBf16Loader, grids[i], s.N, s.K);
    expect_weight_shuffle(recs[1], kFp8Loader, grids[i], s.N, s.K);
    // k-quant: the quant plane is real (the word after it is cleared on the stream).
    const int32_t fmt = i == 0 ? 3 : i == 1 ? 8 : 6;
    velkora::test::DeviceBuffer<uint8_t> quant(velkora_kquant_quant_bytes(fmt, s.N, s.K));
    EXPECT_EQ(velkora_linear_out_proj_shuffle_w_kquant(fmt, kW0, quant.get(), kOut, nullptr),
              hipSuccess);
    expect_kquant_shuffle(vkrt::take_launches(), fmt, s.N, s.K);
  }
}

}  // namespace
