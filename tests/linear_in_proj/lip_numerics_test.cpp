// The input projection on the CPU runtime against a plain double reference: random weights in each
// form, re-laid through the public exports, dequantised by the tests' own GGUF dequantiser
// (tests/kquant/kquant_reference.h) and multiplied in double; real shapes run a few chosen column
// tiles. Then split and unsplit decodes on exact data, bit for bit, with the pool's counters
// clear afterwards.
#include <velkora/velkora.h>
#include <vkrt/runtime.h>

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "lip_test_util.h"
#include "support/device_buffer.h"
#include "support/entry_weight.h"
#include "support/proj_reference.h"

namespace {

using namespace lip_test;
using velkora::test::bf16_bits;
using velkora::test::bf16_value;
using velkora::test::DeviceBuffer;
using velkora::test::entry::activation;
using velkora::test::entry::CheckpointWeight;
using velkora::test::entry::WForm;

const Shape& shape_of(int32_t geometry) {
  return kShapes[geometry == 0 ? 0 : geometry == 1 ? 1 : 2];
}

// The export that re-lays the projection's weight.
velkora::test::entry::Relay relay_of(const Proj& p) {
  switch (p.kind) {
    case Proj::Fused:
      return [](const void* src, void* laid, void*) {
        return velkora_linear_in_proj_shuffle_w(src, laid, nullptr);
      };
    case Proj::QzFp8:
      return [](const void* src, void* laid, void*) {
        return velkora_linear_in_proj_qz_shuffle_w_fp8(src, laid, nullptr);
      };
    case Proj::Ba:
      return [](const void* src, void* laid, void*) {
        return velkora_linear_in_proj_ba_shuffle_w(src, laid, nullptr);
      };
    default: {
      const auto fn = p.kind == Proj::QzKQuant    ? velkora_linear_in_proj_qz_shuffle_w_kquant
                      : p.kind == Proj::QkvKQuant ? velkora_linear_in_proj_qkv_shuffle_w_kquant
                                                  : velkora_linear_in_proj_z_shuffle_w_kquant;
      const int32_t fmt = p.fmt;
      return [fn, fmt](const void* src, void* laid, void* extra) {
        return fn(fmt, src, laid, extra, nullptr);
      };
    }
  }
}

// A projection's weight, re-laid by its export (with `exact`, small integers; k-quant as Q8_0).
struct Weight : CheckpointWeight {
  Proj proj;
  Weight(const Proj& p, const Shape& s, uint64_t seed, bool exact = false)
      : CheckpointWeight(p.kquant() ? WForm::KQuant : p.fp8() ? WForm::Fp8 : WForm::Bf16, p.fmt,
                         p.width(s), s.K, seed, relay_of(p), exact),
        proj(p) {}
  void run(const void* A, void* scratch, void* out, int64_t M, int32_t mode) const {
    project(proj, A, laid.get(), laid_extra.get(), scratch, out, M, mode);
  }
};

// The entry in `mode` on the chosen column tiles against the reference (entry::check_tiles).
void check_mode(const Weight& w, const std::vector<uint16_t>& a, int64_t M, int32_t mode,
                const std::set<int64_t>& tiles) {
  SCOPED_TRACE(w.proj.name());
  velkora::test::entry::check_tiles(
      w, [&](const void* A, void* scratch, void* out, int64_t m, int32_t md) { w.run(A, scratch, out, m, md); },
      velkora::linear_in_proj_scratch_bytes(M), a, M, mode, tiles);
}

// ---- every projection on every geometry -----------------------------------------------------------

struct FormCase {
  int32_t geometry;
  Proj proj;
};

// Each projection at M 1 and 17 in Decode (the runtime's 40 units: b|a splits, the halves do not)
// and at M 300 on two prefill tiles, one at each end of the width; the k-quant formats rotate so
// that each appears.
class LinearInProjForms : public testing::TestWithParam<FormCase> {};

TEST_P(LinearInProjForms, DecodeAndPrefill) {
  const FormCase& c = GetParam();
  ASSERT_EQ(velkora_select_geometry(c.geometry), 0);
  const Shape& s = shape_of(c.geometry);
  const Weight w(c.proj, s, 100 + c.geometry * 31 + c.proj.kind * 7 + c.proj.fmt);
  const int64_t last = w.N / 128 - 1;
  const auto a = activation(300, s.K, c.geometry + 1);
  const std::vector<uint16_t> a1(a.begin(), a.begin() + s.K), a17(a.begin(), a.begin() + 17 * s.K);
  check_mode(w, a1, 1, 2, {0, last});
  check_mode(w, a17, 17, 2, {last});
  check_mode(w, a, 300, c.proj.kind % 2 == 0 ? 0 : 1, {0, last});
}

const FormCase kFormCases[] = {
    {0, {Proj::Fused}},        {1, {Proj::Fused}},        {3, {Proj::Fused}},
    {0, {Proj::QzFp8}},        {1, {Proj::QzFp8}},        {3, {Proj::QzFp8}},
    {0, {Proj::Ba}},           {1, {Proj::Ba}},           {3, {Proj::Ba}},
    {0, {Proj::QzKQuant, 3}},  {1, {Proj::QzKQuant, 4}},  {3, {Proj::QzKQuant, 5}},
    {0, {Proj::QkvKQuant, 6}}, {1, {Proj::QkvKQuant, 8}}, {3, {Proj::QkvKQuant, 20}},
    {0, {Proj::ZKQuant, 23}},  {1, {Proj::ZKQuant, 5}},   {3, {Proj::ZKQuant, 4}},
};

std::string case_name(const FormCase& c) {
  static const char* const kinds[] = {"fused", "qz_fp8", "ba", "qz", "qkv", "z"};
  return std::string(kinds[c.proj.kind]) +
         (c.proj.fmt != 0 ? "_q" + std::to_string(c.proj.fmt) : "") + "_g" +
         std::to_string(c.geometry);
}

INSTANTIATE_TEST_SUITE_P(EveryProjection, LinearInProjForms, testing::ValuesIn(kFormCases),
                         [](const testing::TestParamInfo<FormCase>& i) { return case_name(i.param); });

// ---- every format through the re-layout exports ---------------------------------------------------

// GGUF blocks of each of the seven formats through the k-quant re-layout export of each weight into
// its projection, at every k-quant shape: one decode row on one column tile.
class LinearInProjFormats : public testing::TestWithParam<FormCase> {};

TEST_P(LinearInProjFormats, ThroughTheExports) {
  const FormCase& c = GetParam();
  ASSERT_EQ(velkora_select_geometry(c.geometry), 0);
  const Shape& s = shape_of(c.geometry);
  for (int32_t fmt : {3, 4, 5, 6, 8, 20, 23}) {
    const Proj p{c.proj.kind, fmt};
    const Weight w(p, s, 500 + fmt);
    check_mode(w, activation(1, s.K, fmt), 1, 2, {(fmt * 7) % (w.N / 128)});
  }
}

INSTANTIATE_TEST_SUITE_P(
    EveryShape, LinearInProjFormats,
    testing::Values(FormCase{0, {Proj::QzKQuant}}, FormCase{1, {Proj::QzKQuant}},
                    FormCase{3, {Proj::QzKQuant}}, FormCase{0, {Proj::QkvKQuant}},
                    FormCase{1, {Proj::QkvKQuant}}, FormCase{3, {Proj::QkvKQuant}},
                    FormCase{0, {Proj::ZKQuant}}, FormCase{1, {Proj::ZKQuant}},
                    FormCase{3, {Proj::ZKQuant}}),
    [](const testing::TestParamInfo<FormCase>& i) { return case_name(i.param); });

// ---- split and unsplit decode on exact data -------------------------------------------------------

// In a child at `cus` units: the splitting projections' decodes of exact data (small integers,
// whose products and fp32 sums are exact) at M 3 and 20 (16- and 32-row blocks) equal the exact
// result rounded to bf16, bit for bit, whatever the rung (geometry 3's z half at sk 4 and 20 slices
// K into 640 and 128 columns, starting inside a 256-column super-block), with blocks in random
// order; afterwards every counter of the pool is 0. Exits with 0 when all of it holds.
void exact_decode_in_child(const char* cus, const std::vector<FormCase>& cases,
                           const std::vector<int64_t>& Ms) {
  setenv("VELKORA_NUM_CUS", cus, 1);
  int failures = 0;
  for (const FormCase& c : cases) {
    velkora_select_geometry(c.geometry);
    const Shape& s = shape_of(c.geometry);
    const Weight w(c.proj, s, 50, true);
    for (int64_t M : Ms) {
      // Large M: the last tile only (the reduction pass's blocks each cover two tiles of a row).
      const std::set<int64_t> tiles =
          M <= 32 ? std::set<int64_t>{0, w.N / 128 - 1} : std::set<int64_t>{w.N / 128 - 1};
      const auto a = activation(M, s.K, 60 + M, true);
      DeviceBuffer<uint16_t> x(a), out(M * w.N);
      DeviceBuffer<uint8_t> scratch(velkora::linear_in_proj_scratch_bytes(M));
      // Rows checked: the first and last of every 32-row group at large M.
      auto row_checked = [&](int64_t m) { return M <= 32 || m % 32 == 0 || m == M - 1; };
      {
        const int64_t N = w.N;
        vkrt::ScopedOptions o(
            {.order = vkrt::Order::Random, .seed = static_cast<uint64_t>(M),
             .block_filter = [&, launch = std::make_shared<int>(-1)](dim3 b) {
               if (b.x == 0 && b.y == 0 && b.z == 0) ++*launch;
               if (*launch == 0) return tiles.count(b.x) != 0;  // the decode launch
               // The reduction pass: 256 elements a block, rows of N.
               const int64_t e = static_cast<int64_t>(b.x) * 256;
               return row_checked(e / N) &&
                      (tiles.count(e % N / 128) != 0 || tiles.count(e % N / 128 + 1) != 0);
             }});
        w.run(x.get(), scratch.get(), out.get(), M, 2);
      }
      const auto got = out.host();
      std::vector<double> wrow;
      for (int64_t t : tiles)
        for (int64_t n = t * 128; n < t * 128 + 128; ++n) {
          w.row(n, wrow);
          for (int64_t m = 0; m < M; ++m) {
            if (!row_checked(m)) continue;
            double sum = 0;
            for (int64_t k = 0; k < s.K; ++k) sum += bf16_value(a[m * s.K + k]) * wrow[k];
            if (got[m * w.N + n] != bf16_bits(static_cast<float>(sum)) && ++failures < 5)
              std::fprintf(stderr, "%s g%d M %lld: out[%lld,%lld] = %g, want %g\n",
                           c.proj.name().c_str(), c.geometry, static_cast<long long>(M),
                           static_cast<long long>(m), static_cast<long long>(n),
                           bf16_value(got[m * w.N + n]), sum);
          }
        }
    }
  }
  velkora::test::proj::expect_pool_clear();
  std::_Exit(failures == 0 && !testing::Test::HasFailure() ? 0 : 1);
}

const Proj kZq8{Proj::ZKQuant, 8}, kQkvq8{Proj::QkvKQuant, 8}, kBaP{Proj::Ba};

struct SplitCase {
  const char* cus;
  std::vector<FormCase> cases;
};
class LinearInProjSplit : public testing::TestWithParam<SplitCase> {};

TEST_P(LinearInProjSplit, DecodeBitIdenticalToTheExactResult) {
  EXPECT_EXIT(exact_decode_in_child(GetParam().cus, GetParam().cases, {3, 20}),
              testing::ExitedWithCode(0), "");
}

// 1 unit: every plain stream; then each rung of b|a (geometry 1: 2 to 20), the z halves (geometry
// 0: 2, 4, 8; geometry 3: 2, 4, 10, 20) and geometry 0's qkv half (2, 4, 8).
INSTANTIATE_TEST_SUITE_P(
    ComputeUnits, LinearInProjSplit,
    testing::Values(SplitCase{"1", {{1, kBaP}, {3, kZq8}, {0, kQkvq8}}},
                    SplitCase{"2", {{1, kBaP}}}, SplitCase{"4", {{1, kBaP}}},
                    SplitCase{"8", {{1, kBaP}}}, SplitCase{"10", {{1, kBaP}, {3, kBaP}}},
                    SplitCase{"64", {{0, kZq8}}},
                    SplitCase{"96", {{3, kZq8}}}, SplitCase{"128", {{0, kQkvq8}, {0, kZq8}}},
                    SplitCase{"192", {{3, kZq8}}}, SplitCase{"256", {{0, kQkvq8}, {0, kZq8}}},
                    SplitCase{"480", {{3, kZq8}}},
                    SplitCase{"960", {{3, kZq8}, {1, kBaP}, {0, kQkvq8}}}),
    [](const testing::TestParamInfo<SplitCase>& i) { return std::string("cus") + i.param.cus; });

// The reduction pass where the counter slots run out (geometry 0's qkv half at M 2049, geometry
// 3's z half at M 2721) gives the same bits as the slot road, on sampled rows and tiles.
TEST(LinearInProjSplitRoads, ReductionPassBitIdentical) {
  EXPECT_EXIT(exact_decode_in_child("128", {{0, kQkvq8}}, {2048, 2049}), testing::ExitedWithCode(0),
              "");
  EXPECT_EXIT(exact_decode_in_child("96", {{3, kZq8}}, {2720, 2721}), testing::ExitedWithCode(0),
              "");
}

}  // namespace
