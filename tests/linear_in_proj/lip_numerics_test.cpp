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
#include "gemm_core/gemm_entry_proj_triple.h"
#include "kquant/kquant_reference.h"
#include "support/proj_reference.h"
#include "support/sanitized.h"

namespace {

using namespace lip_test;
using velkora::test::bf16_value;
using velkora::test::DeviceBuffer;
using velkora::test::kSanitized;
using velkora::test::entry::activation;
using velkora::test::entry::CheckpointWeight;
using velkora::test::entry::exact_mismatches;
using velkora::test::entry::Values;
using velkora::test::entry::WForm;
constexpr uint16_t kSentinelBits = velkora::test::entry::kSentinel;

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
                         p.width(s), s.K, seed, relay_of(p),
                         exact ? Values::Exact : Values::Uniform),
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
// that each appears. Under the sanitizers every call runs the last tile alone (the first runs the
// same code at offset 0).
class LinearInProjForms : public testing::TestWithParam<FormCase> {};

TEST_P(LinearInProjForms, DecodeAndPrefill) {
  const FormCase& c = GetParam();
  ASSERT_EQ(velkora_select_geometry(c.geometry), 0);
  const Shape& s = shape_of(c.geometry);
  const Weight w(c.proj, s, 100 + c.geometry * 31 + c.proj.kind * 7 + c.proj.fmt);
  const int64_t last = w.N / 128 - 1;
  const auto a = activation(300, s.K, c.geometry + 1);
  const std::vector<uint16_t> a1(a.begin(), a.begin() + s.K), a17(a.begin(), a.begin() + 17 * s.K);
  const std::set<int64_t> ends = kSanitized ? std::set<int64_t>{last} : std::set<int64_t>{0, last};
  check_mode(w, a1, 1, 2, ends);
  check_mode(w, a17, 17, 2, {last});
  check_mode(w, a, 300, c.proj.kind % 2 == 0 ? 0 : 1, ends);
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
using Ms = std::vector<int64_t>;
void exact_decode_in_child(const char* cus, const std::vector<FormCase>& cases, const Ms& rows) {
  setenv("VELKORA_NUM_CUS", cus, 1);
  int failures = 0;
  for (const FormCase& c : cases) {
    velkora_select_geometry(c.geometry);
    const Shape& s = shape_of(c.geometry);
    const Weight w(c.proj, s, 50, true);
    for (int64_t M : rows) {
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
      failures += exact_mismatches(w, a, out.host(), M, tiles, row_checked,
                                   c.proj.name() + " g" + std::to_string(c.geometry));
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
// 3's z half at M 2721) gives the same bits as the slot road one row before, on sampled rows and
// tiles; one test per half. Under the sanitizers the reduction road alone: the slot road at the
// last M with slots launches the same kernel as at small M.
Ms roads(int64_t last_slot_m) {
  return kSanitized ? Ms{last_slot_m + 1} : Ms{last_slot_m, last_slot_m + 1};
}

TEST(LinearInProjSplitRoads, QkvHalfReductionPassBitIdentical) {
  EXPECT_EXIT(exact_decode_in_child("128", {{0, kQkvq8}}, roads(2048)), testing::ExitedWithCode(0),
              "");
}

TEST(LinearInProjSplitRoads, ZHalfReductionPassBitIdentical) {
  EXPECT_EXIT(exact_decode_in_child("96", {{3, kZq8}}, roads(2720)), testing::ExitedWithCode(0),
              "");
}


// ---- the halves entry: the triple against three launches -------------------------------------------

// Exact data (small-integer activations; Q8_0 and IQ4_NL halves with d = 1, bf16 b|a of small
// integers), so both roads' sums are exact: M 32 through the triple (Decode, formats differ) and
// the first 32 rows of M 33 through three launches give the same bits in all three planes, on the
// chosen column tiles of the qkv and z planes and the whole b|a plane.
std::vector<uint8_t> exact_gguf(int32_t fmt, int64_t N, int64_t K, uint64_t seed) {
  std::vector<uint8_t> g = kqref::random_rows(fmt, N, K, seed);
  const int64_t block = kqref::block_bytes(fmt);
  for (size_t at = 0; at < g.size(); at += block) {
    g[at] = 0x00;  // d = 1.0
    g[at + 1] = 0x3c;
    if (fmt == 8)
      for (int i = 0; i < 32; ++i) g[at + 2 + i] = static_cast<uint8_t>(seed + at + i) % 7 - 3;
  }
  return g;
}

TEST(LinearInProjHalvesNumerics, TripleAgreesWithThreeLaunches) {
  const struct {
    int32_t geometry, qkv_fmt, z_fmt;
  } cases[] = {{0, 8, 20}, {3, 20, 8}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "geometry " << c.geometry);
    ASSERT_EQ(velkora_select_geometry(c.geometry), 0);
    const Shape& s = shape_of(c.geometry);
    const auto gq = exact_gguf(c.qkv_fmt, s.qkv, s.K, 1), gz = exact_gguf(c.z_fmt, s.z, s.K, 2);
    DeviceBuffer<uint8_t> srcq(gq), srcz(gz);
    DeviceBuffer<uint8_t> q(velkora_kquant_quant_bytes(c.qkv_fmt, s.qkv, s.K)),
        qm(velkora_kquant_meta_bytes(c.qkv_fmt, s.qkv, s.K)),
        z(velkora_kquant_quant_bytes(c.z_fmt, s.z, s.K)),
        zm(velkora_kquant_meta_bytes(c.z_fmt, s.z, s.K));
    ASSERT_EQ(velkora_linear_in_proj_qkv_shuffle_w_kquant(c.qkv_fmt, srcq.get(), q.get(), qm.get(),
                                                           nullptr),
              hipSuccess);
    ASSERT_EQ(velkora_linear_in_proj_z_shuffle_w_kquant(c.z_fmt, srcz.get(), z.get(), zm.get(),
                                                         nullptr),
              hipSuccess);
    const Weight ba({Proj::Ba}, s, 3, true);
    const auto a = activation(33, s.K, 4, true);
    DeviceBuffer<uint16_t> x(a);
    DeviceBuffer<uint8_t> scratch(velkora::linear_in_proj_scratch_bytes(33));
    const int64_t Tq = s.qkv / 128, Tz = s.z / 128;
    const std::set<int64_t> qtiles = {0, Tq - 1}, ztiles = {0, Tz - 1};
    const int64_t width = s.qkv + s.z + kBa;
    auto run = [&](int64_t M, auto filter) {
      DeviceBuffer<uint16_t> out(M * width);
      out.fill(kSentinelBits);
      vkrt::ScopedOptions o({.order = vkrt::Order::Random, .seed = static_cast<uint64_t>(M),
                             .block_filter = filter});
      velkora::linear_in_proj_qkv_z_ba_kquant(
          c.qkv_fmt, c.z_fmt, reinterpret_cast<const vk::bf16*>(x.get()),
          reinterpret_cast<const uint32_t*>(q.get()), qm.get(),
          reinterpret_cast<const uint32_t*>(z.get()), zm.get(),
          reinterpret_cast<const vk::bf16*>(ba.laid.get()), scratch.get(),
          reinterpret_cast<vk::bf16*>(out.get()), M, velkora::Decode, nullptr);
      return out.host();
    };
    // Triple grid x: qkv tiles, then the b|a slices, then the z blocks (tile j mod Tz); the
    // reduction runs whole.
    const int64_t Bs = velkora::gemm_core::triple_ba_split(c.qkv_fmt, s.K);
    auto launch = std::make_shared<int>(-1);
    const auto t = run(32, [&, launch](dim3 b) {
      if (b.x == 0 && b.y == 0 && b.z == 0) ++*launch;
      if (*launch != 0) return true;
      const int64_t j = b.x;
      return j < Tq ? qtiles.count(j) != 0 : j < Tq + Bs || ztiles.count((j - Tq - Bs) % Tz) != 0;
    });
    // Three launches: the qkv and z streams by column tile, the b|a split (one tile) whole.
    auto launch3 = std::make_shared<int>(-1);
    const auto three = run(33, [&, launch3](dim3 b) {
      if (b.x == 0 && b.y == 0 && b.z == 0) ++*launch3;
      return *launch3 == 0 ? qtiles.count(b.x) != 0 : *launch3 == 1 ? ztiles.count(b.x) != 0 : true;
    });
    int bad = 0;
    auto compare = [&](int64_t off32, int64_t off33, int64_t N, const std::set<int64_t>& tiles) {
      for (int64_t m = 0; m < 32; ++m)
        for (int64_t n = 0; n < N; ++n)
          if (tiles.empty() || tiles.count(n / 128)) {
            const uint16_t x1 = t[off32 + m * N + n], x2 = three[off33 + m * N + n];
            if ((x1 != x2 || x1 == kSentinelBits) && bad++ < 5)
              ADD_FAILURE() << "plane at " << off32 << " [" << m << "," << n << "]: triple "
                            << bf16_value(x1) << ", three launches " << bf16_value(x2);
          }
    };
    compare(0, 0, s.qkv, qtiles);
    compare(32 * s.qkv, 33 * s.qkv, s.z, ztiles);
    compare(32 * (s.qkv + s.z), 33 * (s.qkv + s.z), kBa, {});
    EXPECT_EQ(bad, 0);
  }
}

}  // namespace
