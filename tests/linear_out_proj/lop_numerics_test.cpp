// The output projection on the CPU runtime against a plain double reference: random weights in
// each form, re-laid through the public exports, dequantised by the tests' own GGUF dequantiser
// (tests/kquant/kquant_reference.h) and multiplied in double; every mode; real shapes run a few
// chosen column tiles. Then split and unsplit decodes on exact data, bit for bit.
#include <velkora/velkora.h>
#include <vkrt/runtime.h>

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "lop_test_util.h"
#include "support/device_buffer.h"
#include "support/entry_weight.h"
#include "support/proj_reference.h"

namespace {

using namespace lop_test;
using velkora::test::DeviceBuffer;
using velkora::test::entry::activation;
using velkora::test::entry::CheckpointWeight;
using velkora::test::entry::exact_mismatches;
using velkora::test::entry::Values;
using velkora::test::entry::WForm;

// The export that re-lays a weight of the form.
velkora::test::entry::Relay relay_of(const Form& f) {
  if (f.kind == Form::Bf16)
    return [](const void* src, void* laid, void*) {
      return velkora_linear_out_proj_shuffle_w(src, laid, nullptr);
    };
  if (f.kind == Form::Fp8)
    return [](const void* src, void* laid, void*) {
      return velkora_linear_out_proj_shuffle_w_fp8(src, laid, nullptr);
    };
  const int32_t fmt = f.fmt;
  return [fmt](const void* src, void* laid, void* extra) {
    return velkora_linear_out_proj_shuffle_w_kquant(fmt, src, laid, extra, nullptr);
  };
}

// The output-projection weight of shape s in form f, re-laid by its export (with `exact`, small
// integers: bf16, fp8 with unit scales, Q8_0 with d = 1).
struct Weight : CheckpointWeight {
  Form form;
  Weight(const Form& f, const Shape& s, uint64_t seed, bool exact = false)
      : CheckpointWeight(f.kind == Form::Bf16  ? WForm::Bf16
                         : f.kind == Form::Fp8 ? WForm::Fp8
                                               : WForm::KQuant,
                         f.fmt, s.N, s.K, seed, relay_of(f),
                         exact ? Values::Exact : Values::Uniform),
        form(f) {}
  void run(const void* A, void* scratch, void* out, int64_t M, int32_t mode) const {
    project(form, A, laid.get(), laid_extra.get(), scratch, out, M, mode);
  }
};

// The entry in `mode` on the active geometry (shape s), on the chosen column tiles against the
// reference (entry::check_tiles).
void check_mode(const Shape& s, const Weight& w, const std::vector<uint16_t>& a, int64_t M,
                int32_t mode, const std::set<int64_t>& tiles) {
  SCOPED_TRACE(testing::Message() << w.form.name() << " geometry " << s.geometry);
  velkora::test::entry::check_tiles(
      w, [&](const void* A, void* scratch, void* out, int64_t m, int32_t md) { w.run(A, scratch, out, m, md); },
      velkora::linear_out_proj_scratch_bytes(M), a, M, mode, tiles);
}

// Geometry 0 at the runtime's 40 compute units (the decode splits K in 2): each form in Decode,
// Prefill and PrefillShuffledA, one column tile at each end of the width and one inside.
class LinearOutProjForms : public testing::TestWithParam<Form> {};

TEST_P(LinearOutProjForms, EveryModeOnGeometry0) {
  ASSERT_EQ(velkora_select_geometry(0), 0);
  const Shape& s = kShapes[0];
  const Weight w(GetParam(), s, 100 + GetParam().fmt + GetParam().kind);
  const auto a = activation(5, s.K, 1);
  for (int32_t mode : {2, 0, 1}) check_mode(s, w, a, 5, mode, {0, 9, 15});
}

INSTANTIATE_TEST_SUITE_P(
    EveryForm, LinearOutProjForms,
    testing::Values(Form{Form::Bf16}, Form{Form::Fp8}, Form{Form::KQuant, 3},
                    Form{Form::KQuant, 4}, Form{Form::KQuant, 5}, Form{Form::KQuant, 6},
                    Form{Form::KQuant, 8}, Form{Form::KQuant, 20}, Form{Form::KQuant, 23}),
    [](const testing::TestParamInfo<Form>& i) {
      return i.param.kind == Form::Bf16  ? std::string("bf16")
             : i.param.kind == Form::Fp8 ? std::string("fp8")
                                         : "q" + std::to_string(i.param.fmt);
    });

// The other two shapes: geometry 1 (no split at 40 units) with 32-row decode blocks, geometry 3
// (split in 2), and a mode outside 0..2, which is Prefill.
TEST(LinearOutProjNumerics, Geometry1) {
  ASSERT_EQ(velkora_select_geometry(1), 0);
  const Weight w({Form::KQuant, 5}, kShapes[1], 7);
  const auto a = activation(17, 6144, 8);
  for (int32_t mode : {2, 3}) check_mode(kShapes[1], w, a, 17, mode, {0, 39});
}

TEST(LinearOutProjNumerics, Geometry3) {
  ASSERT_EQ(velkora_select_geometry(3), 0);
  {
    const Weight w({Form::Fp8}, kShapes[2], 9);
    const auto a = activation(33, 6144, 10);
    for (int32_t mode : {2, 1}) check_mode(kShapes[2], w, a, 33, mode, {19});
  }
  {
    const Weight w({Form::Bf16}, kShapes[2], 11);
    const auto a = activation(3, 6144, 12);
    check_mode(kShapes[2], w, a, 3, -1, {4});
  }
}

// ---- split and unsplit decode --------------------------------------------------------------------

// In a child at `cus` units: geometry 0's decode of exact data (small integers, whose products and
// fp32 sums are exact) in bf16, fp8 and Q8_0 at M = 3 and 20 (16- and 32-row blocks) equals the
// exact result rounded to bf16, bit for bit, whether K is split or not; afterwards every counter of
// the split-K pool is 0. Exits with 0 when all of it holds.
void exact_decode_in_child(const char* cus) {
  setenv("VELKORA_NUM_CUS", cus, 1);
  velkora_select_geometry(0);
  const Shape& s = kShapes[0];
  const std::set<int64_t> tiles = {0, 15};
  int failures = 0;
  for (const Form& f : {Form{Form::Bf16}, Form{Form::Fp8}, Form{Form::KQuant, 8}}) {
    const Weight w(f, s, 50, true);
    for (int64_t M : {3, 20}) {
      const auto a = activation(M, s.K, 60 + M, true);
      DeviceBuffer<uint16_t> x(a), out(M * s.N);
      DeviceBuffer<uint8_t> scratch(velkora::linear_out_proj_scratch_bytes(M));
      {
        vkrt::ScopedOptions o({.order = vkrt::Order::Random, .seed = static_cast<uint64_t>(M),
                               .block_filter = [&](dim3 b) { return tiles.count(b.x) != 0; }});
        w.run(x.get(), scratch.get(), out.get(), M, 2);
      }
      failures += exact_mismatches(w, a, out.host(), M, tiles, [](int64_t) { return true; },
                                   f.name());
    }
  }
  velkora::test::proj::expect_pool_clear();
  std::_Exit(failures == 0 && !testing::Test::HasFailure() ? 0 : 1);
}

// 1 unit: the plain streams; 32, 64 and 128 units: split in 2, 4 and 8.
class LinearOutProjSplit : public testing::TestWithParam<const char*> {};

TEST_P(LinearOutProjSplit, DecodeBitIdenticalToTheExactResult) {
  EXPECT_EXIT(exact_decode_in_child(GetParam()), testing::ExitedWithCode(0), "");
}

INSTANTIATE_TEST_SUITE_P(ComputeUnits, LinearOutProjSplit, testing::Values("1", "32", "64", "128"),
                         [](const testing::TestParamInfo<const char*>& i) {
                           return std::string("cus") + i.param;
                         });

}  // namespace
