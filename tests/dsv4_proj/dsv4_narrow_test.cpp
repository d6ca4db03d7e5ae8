// The narrow projections (HcFn, IndexProj): the split rule as the partials query and the launch
// records show it (record-only, each compute-unit count in a fresh child), M = 0, and the output
// on the CPU runtime against a double product, at 1, 40 and 128 units (which agree to the
// reassociation of their fp32 sums) and against the 128-wide bf16 chain of the same id with its
// weight padded by zero rows.
#include <velkora/velkora.h>
#include <vkrt/runtime.h>

#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <cstddef>
#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "support/device_buffer.h"
#include "support/proj_launch_checks.h"
#include "support/proj_reference.h"
#include "support/proj_records.h"

namespace dsv4_narrow_test {

namespace {

using velkora::test::Checker;
using velkora::test::DeviceBuffer;
using namespace velkora::test::proj_launch;
namespace proj = velkora::test::proj;

// Kernel names are compared as whole strings, so every expected name is built with this namespace
// prefix.
const std::string kInner = "velkora::narrow::";

// The test uses R as the width of each output row (the output is kRows × R) and K as the length of
// each dot product (x is M × K, the weight R × K).
struct Narrow {
  int32_t id, R;
  int64_t K;
};
constexpr Narrow kHcFn{8, 24, 16384}, kIndexProj{9, 64, 4096};

// Mirrors the kernel record's field order. The record is accepted only at offsetof(split) + 4
// bytes, so any trailing padding of this struct is not expected in the record.
struct KernelArgs {
  const void* x;
  const void* w;
  void* partials;
  int64_t M;
  int32_t split;
};
// Same packing rule as KernelArgs, for the reduction launch's record.
struct ReduceArgs {
  const void* partials;
  void* out;
  int64_t M;
  int32_t split;
};

// The query and the two launches of one case.
void check_case(Checker& ck, const Narrow& p, int64_t M, int32_t split, int64_t bytes,
                uint32_t lds, uint32_t reduce_blocks) {
  // Labels every failure reported by the checks below with the id and M.
  ck.where = "id " + std::to_string(p.id) + " M " + std::to_string(M);
  ck.expect(velkora_dsv4_narrow_proj_partials_bytes(p.id, M) == bytes, "partials bytes");
  ck.expect(velkora_dsv4_narrow_proj_bf16(p.id, kA, kW0, kScratch, kOut, M, nullptr) ==
                hipSuccess,
            "succeeds");
  const auto recs = vkrt::take_launches();
  ck.expect(recs.size() == 2, "two launches, got " + std::to_string(recs.size()));
  if (recs.size() != 2) return;
  const std::string shape = std::to_string(p.R) + ", " + std::to_string(p.K);
  const auto& k = recs[0];
  ck.expect(k.kernel == kInner + "dsv4_narrow_proj_kernel<" + shape + ">", "kernel " + k.kernel);
  // One block per split slice along x and one per row along y.
  ck.expect(k.grid.x == static_cast<uint32_t>(split) && k.grid.y == M && k.grid.z == 1 &&
                k.block.x == 256 && k.dynamic_lds == lds,
            "grid " + std::to_string(k.grid.x) + " lds " + std::to_string(k.dynamic_lds));
  // The size is checked before the record is read as KernelArgs, so a short record is reported
  // instead of read past its end.
  if (k.params.size() == offsetof(KernelArgs, split) + 4) {  // the arguments, packed
    const auto a = k.as<KernelArgs>();
    ck.expect(a.x == kA && a.w == kW0 && a.partials == kScratch && a.M == M && a.split == split,
              "kernel arguments");
  } else {
    ck.expect(false, "kernel record of " + std::to_string(k.params.size()) + " bytes");
  }
  const auto& r = recs[1];
  ck.expect(r.kernel == kInner + "dsv4_narrow_proj_reduce<" + std::to_string(p.R) + ">",
            "reduction " + r.kernel);
  // The reduction grid is one-dimensional and has no dynamic LDS.
  ck.expect(r.grid.x == reduce_blocks && r.grid.y == 1 && r.block.x == 256 && r.dynamic_lds == 0,
            "reduction grid " + std::to_string(r.grid.x));
  if (r.params.size() == offsetof(ReduceArgs, split) + 4) {
    const auto a = r.as<ReduceArgs>();
    ck.expect(a.partials == kScratch && a.out == kOut && a.M == M && a.split == split,
              "reduction arguments");
  } else {
    ck.expect(false, "reduction record of " + std::to_string(r.params.size()) + " bytes");
  }
}

void split_table_in_child(int64_t cus) {
  // setenv changes the whole process, and the unit count is set before velkora_select_geometry
  // runs. That is why each count runs in a child of its own.
  setenv("VELKORA_NUM_CUS", std::to_string(cus).c_str(), 1);
  velkora_select_geometry(2);
  // Launches are recorded for take_launches, so the placeholder pointers kA, kW0, kScratch and
  // kOut only have to compare equal.
  vkrt::ScopedOptions o({.record = true, .record_only = true});
  Checker ck;
  ck.expect(velkora_dsv4_narrow_proj_rows(8) == 24 && velkora_dsv4_narrow_proj_rows(9) == 64,
            "rows");
  // Every case's expected figures fit three patterns. Partials are split·M·R·4 bytes; for HcFn at
  // M 1 and split 32 that is 32·1·24·4 = 3072. LDS is 2·K/split bytes, 2·16384/32 = 1024.
  // Reduction blocks are ceil(M·R/256); for HcFn at M 64 that is 1536/256 = 6.
  if (cus == 40) {
    check_case(ck, kIndexProj, 1, 16, 4096, 512, 1);  // the cap
    check_case(ck, kHcFn, 1, 32, 3072, 1024, 1);
    check_case(ck, kHcFn, 64, 1, 6144, 32768, 6);  // q = 0
    check_case(ck, kIndexProj, 20, 2, 10240, 4096, 5);
  } else {
    check_case(ck, kHcFn, 1, 64, 6144, 512, 1);  // the cap, not 128
    check_case(ck, kIndexProj, 3, 16, 12288, 512, 1);  // q = 42
  }
  // M = 0: no partials, nothing launched, no pointer read
  for (const Narrow& p : {kHcFn, kIndexProj}) {
    ck.where = "id " + std::to_string(p.id) + " M 0";
    ck.expect(velkora_dsv4_narrow_proj_partials_bytes(p.id, 0) == 0, "no partials");
    ck.expect(velkora_dsv4_narrow_proj_bf16(p.id, nullptr, nullptr, nullptr, nullptr, 0,
                                            nullptr) == hipSuccess,
              "succeeds");
    ck.expect(vkrt::take_launches().empty(), "launches nothing");
  }
  // _Exit skips destructors and gtest teardown. The exit code is the only thing the parent's
  // EXPECT_EXIT sees.
  std::_Exit(ck.failures == 0 ? 0 : 1);
}

TEST(Dsv4NarrowProj, SplitRule) {
  for (int64_t cus : {40, 128})
    EXPECT_EXIT(split_table_in_child(cus), testing::ExitedWithCode(0), "") << cus << " units";
}

// ---- numerics --------------------------------------------------------------------------------

constexpr int64_t kRows = 3;

// The parent's pid (kept by the children, which inherit the environment).
std::string parent_tag() {
  // Overwrite is off, so the first call stores the parent's pid. Children inherit that variable
  // and keep it, so parent and children build the same file names.
  setenv("VELKORA_DSV4_NARROW_PARENT", std::to_string(getpid()).c_str(), 0);
  return std::getenv("VELKORA_DSV4_NARROW_PARENT");
}
std::string out_file(int32_t id, int64_t cus) {
  return testing::TempDir() + "dsv4_narrow_" + parent_tag() + "_" + std::to_string(id) + "_" +
         std::to_string(cus);
}

// mag is the sum of the absolute products of each output. It scales the tolerance for
// cancellation, since the fp32 sum's error grows with it and not with the result.
struct Operands {
  std::vector<uint16_t> x, w;  // M x K, R x K
  std::vector<double> want, mag;  // M x R
};
Operands operands(const Narrow& p) {
  // The seed depends only on the id, so the parent can recompute the same operands to get mag
  // after the children have exited.
  std::mt19937 rng(static_cast<uint32_t>(p.id * 7 + 1));
  Operands o{proj::random_bf16(kRows * p.K, rng, 1.0f), proj::random_bf16(p.R * p.K, rng, 1.0f),
             {}, {}};
  for (int64_t m = 0; m < kRows; ++m)
    for (int64_t r = 0; r < p.R; ++r) {
      double s = 0, mag = 0;
      for (int64_t k = 0; k < p.K; ++k) {
        const double t = proj::bfv(o.x[m * p.K + k]) * proj::bfv(o.w[r * p.K + k]);
        s += t;
        mag += std::abs(t);
      }
      o.want.push_back(s);
      o.mag.push_back(mag);
    }
  return o;
}

// Within bf16 rounding of the double value (plus the fp32 sums' rounding).
void expect_near(const std::vector<uint16_t>& got, const std::vector<double>& want,
                 const std::vector<double>& mag, int64_t stride, int64_t R, const std::string& what) {
  int bad = 0;
  for (int64_t m = 0; m < kRows; ++m)
    for (int64_t r = 0; r < R; ++r) {
      const double g = proj::bfv(got[m * stride + r]), s = want[m * R + r];
      // Written as a negated <= so that a NaN also counts as bad. Only the first four misses are
      // printed, but bad counts all of them. Example: s = 2 and mag = 100 allow 2/128 + 0.001 +
      // 1e-6 ≈ 0.0166.
      if (!(std::abs(g - s) <= std::abs(s) / 128 + mag[m * R + r] * 1e-5 + 1e-6) && ++bad < 5)
        ADD_FAILURE() << what << ": m " << m << " r " << r << " got " << g << " want " << s;
    }
  EXPECT_EQ(bad, 0) << what;
}

// At `cus` units: the narrow projection against the double product, left in a file for the
// parent; at 1 unit also the 128-wide bf16 chain on the weight padded with zero rows.
void numerics_in_child(const Narrow& p, int64_t cus) {
  setenv("VELKORA_NUM_CUS", std::to_string(cus).c_str(), 1);
  velkora_select_geometry(2);
  const Operands o = operands(p);
  DeviceBuffer<uint16_t> x(o.x), w(o.w), out(kRows * p.R);
  // The scratch is sized by the library's own query for kRows rows.
  DeviceBuffer<uint8_t> partials(velkora_dsv4_narrow_proj_partials_bytes(p.id, kRows));
  EXPECT_EQ(velkora_dsv4_narrow_proj_bf16(p.id, x.get(), w.get(), partials.get(), out.get(), kRows,
                                          nullptr),
            hipSuccess);
  const auto got = out.host();
  expect_near(got, o.want, o.mag, p.R, p.R, "narrow at " + std::to_string(cus));
  // The parent compares the saved outputs across unit counts. If the file cannot be opened,
  // nothing is written and the parent's ASSERT on an empty load fails.
  if (std::FILE* f = std::fopen(out_file(p.id, cus).c_str(), "wb")) {
    EXPECT_EQ(std::fwrite(got.data(), 2, got.size(), f), got.size());
    std::fclose(f);
  }
  if (cus == 1) {
    std::vector<uint16_t> padded(o.w);
    // Adds zero rows up to 128 rows of K elements each, so the chain's output columns R..127 come
    // from zero weights.
    padded.resize(128 * p.K, 0);
    DeviceBuffer<uint16_t> src(padded), wide(128 * kRows);
    DeviceBuffer<uint8_t> shuffled(128 * p.K * 2);
    EXPECT_EQ(velkora_gemm_bf16_shuffle_b(src.get(), shuffled.get(), 128, p.K, nullptr),
              hipSuccess);
    // Decode mode (2) with a null scratch, writing 128-wide rows.
    EXPECT_EQ(velkora_dsv4_proj_bf16(p.id, x.get(), shuffled.get(), nullptr, wide.get(), kRows, 2,
                                     nullptr),
              hipSuccess);
    const auto chain = wide.host();
    expect_near(chain, o.want, o.mag, 128, p.R, "chain");
    int bad = 0;
    for (int64_t m = 0; m < kRows; ++m) {
      for (int64_t r = 0; r < p.R; ++r) {
        const double a = proj::bfv(chain[m * 128 + r]), b = proj::bfv(got[m * p.R + r]);
        // The tolerance uses the larger magnitude of the two, so neither result is treated as the
        // reference.
        if (!(std::abs(a - b) <= std::max(std::abs(a), std::abs(b)) / 128 +
                                     o.mag[m * p.R + r] * 1e-5 + 1e-6) &&
            ++bad < 5)
          ADD_FAILURE() << "m " << m << " r " << r << " chain " << a << " narrow " << b;
      }
      // Columns from zero weight rows must be exactly zero, not just within the tolerance.
      for (int64_t r = p.R; r < 128; ++r)
        if (chain[m * 128 + r] != 0 && ++bad < 5) ADD_FAILURE() << "padded column " << r;
    }
    EXPECT_EQ(bad, 0);
  }
  // HasFailure includes the EXPECT failures inside this child, and they become the exit code.
  std::_Exit(testing::Test::HasFailure() ? 1 : 0);
}

// Reads the file as 16-bit values until a short read, then deletes it. A missing file gives an
// empty vector.
std::vector<uint16_t> load(const std::string& path) {
  std::vector<uint16_t> v;
  if (std::FILE* f = std::fopen(path.c_str(), "rb")) {
    uint16_t b;
    while (std::fread(&b, 2, 1, f) == 1) v.push_back(b);
    std::fclose(f);
    std::remove(path.c_str());
  }
  return v;
}

class Dsv4NarrowNumerics : public testing::TestWithParam<Narrow> {};

TEST_P(Dsv4NarrowNumerics, AgainstDoubleAndAcrossSplits) {
  const Narrow& p = GetParam();
  // Records the pid in the environment before any child is forked, so the children inherit it.
  parent_tag();
  for (int64_t cus : {1, 40, 128})
    EXPECT_EXIT(numerics_in_child(p, cus), testing::ExitedWithCode(0), "") << cus << " units";
  // Recomputed in the parent only for mag, which scales the cross-split tolerance below.
  const Operands o = operands(p);
  const auto one = load(out_file(p.id, 1));
  for (int64_t cus : {40, 128}) {
    const auto other = load(out_file(p.id, cus));
    // An empty or shorter load means a child failed to write its file.
    ASSERT_TRUE(!one.empty() && other.size() == one.size()) << cus;
    for (size_t i = 0; i < one.size(); ++i) {
      // the same products, summed in another order: the fp32 sums differ by their rounding, the
      // results by one bf16 rounding at most
      const double a = proj::bfv(one[i]), b = proj::bfv(other[i]);
      EXPECT_LE(std::abs(a - b), std::max(std::abs(a), std::abs(b)) / 128 + o.mag[i] * 1e-6)
          << cus << " units, output " << i;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(BothIds, Dsv4NarrowNumerics, testing::Values(kHcFn, kIndexProj),
                         [](const testing::TestParamInfo<Narrow>& i) {
                           return i.param.id == 8 ? std::string("HcFn") : "IndexProj";
                         });

}  // namespace

}  // namespace dsv4_narrow_test
