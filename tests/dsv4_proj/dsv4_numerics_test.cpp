// The k-quant and bf16 exports on the CPU runtime against a plain double reference, at each input
// width (1024, 4096, 8192, 16384): random GGUF rows re-laid by velkora_gemm_kquant_shuffle_b,
// dequantised by the tests' own GGUF dequantiser (tests/kquant/kquant_reference.h), rounded to
// bf16 and multiplied in double; random bf16 rows re-laid by velkora_gemm_bf16_shuffle_b. Only chosen 128-column tiles are re-laid and computed
// (block_filter). Decode at M 1 and 17 on the plain stream and on every rung (each compute-unit
// count in a child; the narrow ids' wide rungs at both), with the split kernels' counter slots all
// clear afterwards, also when the blocks run in random order; prefill on the chosen tiles.
#include <velkora/velkora.h>
#include <vkrt/runtime.h>

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <ostream>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "dsv4_test_util.h"
#include "kquant/kquant_reference.h"
#include "support/device_buffer.h"
#include "support/proj_reference.h"

namespace {

using namespace dsv4_test;
using velkora::test::DeviceBuffer;
namespace proj = velkora::test::proj;

// An N x K weight of format fmt (kBf16: a bf16 weight) whose chosen 128-row tiles hold random
// rows, re-laid by the public export on those tiles only; the values the reference multiplies by,
// per tile.
constexpr int32_t kBf16 = 0;
struct TileWeight {
  int32_t fmt;
  int64_t N, K;
  std::set<int64_t> tiles;
  std::unique_ptr<DeviceBuffer<uint8_t>> quant, meta;  // bf16: the weight in quant
  std::map<int64_t, std::vector<float>> value;  // tile -> 128 x K

  TileWeight(int32_t f, int64_t n, int64_t k, std::set<int64_t> t, uint64_t seed)
      : fmt(f), N(n), K(k), tiles(std::move(t)) {
    if (fmt == kBf16) {
      DeviceBuffer<uint16_t> src(N * K);
      for (int64_t tile : tiles) {
        std::mt19937 rng(static_cast<uint32_t>(seed + tile));
        const auto g = proj::random_bf16(128 * K, rng, 1.0f);
        EXPECT_EQ(hipMemcpy(src.get() + tile * 128 * K, g.data(), g.size() * 2,
                            hipMemcpyHostToDevice),
                  hipSuccess);
        for (uint16_t b : g) value[tile].push_back(static_cast<float>(proj::bfv(b)));
      }
      quant = std::make_unique<DeviceBuffer<uint8_t>>(N * K * 2);
      vkrt::ScopedOptions o({.block_filter = proj::shuffle_tiles_only(false, K, tiles)});
      EXPECT_EQ(velkora_gemm_bf16_shuffle_b(src.get(), quant->get(), N, K, nullptr), hipSuccess);
      return;
    }
    auto w = proj::kquant_tiles(fmt, N, K, tiles, seed);
    quant = std::move(w.quant);
    meta = std::move(w.meta);
    value = std::move(w.value);
  }
};

// One output of the checked columns and the sum of its products' magnitudes.
struct Output {
  double value, mag;
};

// Runs the export on the weight's tiles (the decode or the GEMM launch; the prefill's re-layout
// whole) and checks those columns of out against the reference; returns them, tile by tile, row
// by row (and, given `scratch`, the scratch as the call left it).
std::vector<Output> check(const Id& p, const TileWeight& w, int64_t M, int32_t mode,
                          vkrt::Order order, const std::string& what,
                          std::vector<float>* scratch_after = nullptr) {
  SCOPED_TRACE(what);
  std::mt19937 rng(static_cast<uint32_t>(M * 131 + w.fmt));
  const auto a = proj::random_bf16(M * p.K, rng, 1.0f);
  DeviceBuffer<uint16_t> x(a), out(M * p.N);
  DeviceBuffer<uint8_t> scratch(velkora_dsv4_proj_scratch_bytes(p.id, M));
  {
    const bool prefill = mode != 2;
    vkrt::ScopedOptions o(
        {.order = order,
         .seed = static_cast<uint64_t>(M),
         .block_filter = [&, launch = std::make_shared<int>(-1)](dim3 b) {
           if (b.x == 0 && b.y == 0 && b.z == 0) ++*launch;
           if (prefill && *launch == 0) return true;  // the re-layout of x
           // one block column per tile (every tile chosen: any grid, the band split's too)
           return w.tiles.size() == static_cast<size_t>(p.N / 128) || w.tiles.count(b.x) != 0;
         }});
    EXPECT_EQ(w.fmt == kBf16
                  ? velkora_dsv4_proj_bf16(p.id, x.get(), w.quant->get(), scratch.get(),
                                           out.get(), M, mode, nullptr)
                  : velkora_dsv4_proj_kquant(p.id, w.fmt, x.get(), w.quant->get(),
                                             w.meta->get(), scratch.get(), out.get(), M, mode,
                                             nullptr),
              hipSuccess);
  }
  const auto got = out.host();
  if (scratch_after) {
    const auto bytes = scratch.host();
    scratch_after->resize(bytes.size() / 4);
    std::memcpy(scratch_after->data(), bytes.data(), scratch_after->size() * 4);
  }
  std::vector<double> av(a.size());  // x's values, converted once
  for (size_t i = 0; i < a.size(); ++i) av[i] = proj::bfv(a[i]);
  std::vector<Output> outputs;
  int bad = 0;
  for (int64_t tile : w.tiles) {
    const std::vector<float>& v = w.value.at(tile);
    for (int64_t m = 0; m < M; ++m)
      for (int64_t j = 0; j < 128; ++j) {
        double s = 0, mag = 0;
        const double* am = av.data() + m * p.K;
        const float* vj = v.data() + j * p.K;
        for (int64_t k = 0; k < p.K; ++k) {
          const double t = am[k] * static_cast<double>(vj[k]);
          s += t;
          mag += std::abs(t);
        }
        const double g = proj::bfv(got[m * p.N + tile * 128 + j]);
        const double tol = std::abs(s) * (1.0 / 128) + mag * 1e-5 + 1e-6;
        if (!(std::abs(g - s) <= tol) && ++bad < 5)
          ADD_FAILURE() << "m " << m << " n " << tile * 128 + j << " got " << g << " want " << s;
        outputs.push_back({g, mag});
      }
  }
  EXPECT_EQ(bad, 0);
  return outputs;
}

// The parent's pid: the parent sets it before its children start, and a child (a fresh process,
// which inherits the environment) keeps it.
std::string parent_tag() {
  setenv("VELKORA_DSV4_TEST_PARENT", std::to_string(getpid()).c_str(), 0);
  return std::getenv("VELKORA_DSV4_TEST_PARENT");
}
// Where a child leaves its plain or split decode of M 17 for the parent to compare.
std::string decode_file(int32_t id, int32_t fmt, int64_t cus) {
  return testing::TempDir() + "dsv4_proj_" + parent_tag() + "_" +
         std::to_string(id) + "_" + std::to_string(fmt) + "_" + std::to_string(cus);
}
void save(const std::string& path, const std::vector<Output>& o) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  ASSERT_NE(f, nullptr) << path;
  EXPECT_EQ(std::fwrite(o.data(), sizeof(Output), o.size(), f), o.size());
  std::fclose(f);
}
std::vector<Output> load(const std::string& path) {
  std::vector<Output> o;
  if (std::FILE* f = std::fopen(path.c_str(), "rb")) {
    Output x;
    while (std::fread(&x, sizeof x, 1, f) == 1) o.push_back(x);
    std::fclose(f);
    std::remove(path.c_str());
  }
  return o;
}

struct NumCase {
  int32_t id;
  std::vector<int32_t> formats;
  friend void PrintTo(const NumCase& c, std::ostream* os) { *os << dsv4_test::id(c.id).name; }
};

// Each depth's id in Q4_K, Q6_K, Q8_0, IQ4_XS and bf16, and Q3_K and IQ4_NL at depth 1024.
const NumCase kCases[] = {
    {6, {4, 6, 8, 23, 3, 20, kBf16}},  // IndexQUp, K 1024
    {10, {4, 6, 8, 23, kBf16}},        // Kv3072, K 4096
    {5, {4, 6, 8, 23, kBf16}},         // OOut, K 8192
    {8, {4, 6, 8, 23, kBf16}},         // HcFn, K 16384 (bf16: the flag-true stream)
    {9, {3, 5, 20, kBf16}},            // IndexProj, K 4096: rungs 16 and 32 at M 1 and 17
};

// The counts of a case's children: 1 unit (the plain stream), each rung's first count, and for the
// narrow ids the wide rungs' (16 at depth 4096, 32).
std::vector<int64_t> counts_of(const Id& p) {
  const int64_t T = p.N / 128;
  std::vector<int64_t> c = {1, 2 * T, 4 * T, 8 * T};
  if (p.id == 7 || p.id == 8 || p.id == 9) {
    if (p.K == 4096) c.push_back(16 * T);
    c.push_back(32 * T);
  }
  return c;
}

std::set<int64_t> tiles_of(const Id& p) {
  return p.N == 128 ? std::set<int64_t>{0} : std::set<int64_t>{0, p.N / 128 - 1};
}

// In a child at `cus` units: decode of every format of the case at M 1 and 17 (the second in
// random block order), and at 1 unit the prefill at M 17; after splits, every counter clear.
void numerics_in_child(const NumCase& c, int64_t cus) {
  setenv("VELKORA_NUM_CUS", std::to_string(cus).c_str(), 1);
  velkora_select_geometry(2);
  const Id& p = id(c.id);
  for (int32_t fmt : c.formats) {
    const TileWeight w(fmt, p.N, p.K, tiles_of(p), 1000 * fmt + c.id);
    const std::string at = std::string(p.name) + (fmt == kBf16 ? " bf16" : " q" + std::to_string(fmt));
    check(p, w, 1, 2, vkrt::Order::InOrder, at + " decode M 1");
    save(decode_file(c.id, fmt, cus), check(p, w, 17, 2, vkrt::Order::Random, at + " decode M 17"));
    if (cus == 1) check(p, w, 17, 0, vkrt::Order::InOrder, at + " prefill M 17");
  }
  if (rung(p, cus) != 0) proj::expect_pool_clear();
  std::_Exit(testing::Test::HasFailure() ? 1 : 0);
}

class Dsv4ProjNumerics : public testing::TestWithParam<NumCase> {};

// The plain stream (1 unit) and the rungs 2, 4 and 8 (2, 4 and 8 times the column tiles), and the
// narrow ids' wide rungs at M 1 and 17; each rung's decode agrees with the plain stream's to the
// rounding of their fp32 sums.
TEST_P(Dsv4ProjNumerics, PlainStreamEveryRungAndPrefill) {
  const Id& p = id(GetParam().id);
  const std::vector<int64_t> counts = counts_of(p);
  parent_tag();
  for (int64_t cus : counts)
    EXPECT_EXIT(numerics_in_child(GetParam(), cus), testing::ExitedWithCode(0), "")
        << cus << " units";
  for (int32_t fmt : GetParam().formats) {
    const auto plain = load(decode_file(p.id, fmt, 1));
    for (int64_t cus : counts) {
      if (cus == 1) continue;
      const auto split = load(decode_file(p.id, fmt, cus));
      ASSERT_TRUE(!plain.empty() && split.size() == plain.size()) << "q" << fmt << " at " << cus;
      int bad = 0;
      for (size_t i = 0; i < plain.size(); ++i) {
        const double a = plain[i].value, b = split[i].value;
        const double tol = std::max(std::abs(a), std::abs(b)) / 128 + plain[i].mag * 1e-5 + 1e-6;
        if (!(std::abs(a - b) <= tol) && ++bad < 5)
          ADD_FAILURE() << "q" << fmt << " at " << cus << ": output " << i << " plain " << a
                        << " split " << b;
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(EachDepth, Dsv4ProjNumerics, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<NumCase>& i) {
                           return std::string(id(i.param.id).name);
                         });

// The wide rungs' ending at 40 units (IndexProj on 32 slices), at 5 rows (a 16-row block, a last
// group of rows under 4) and 29 (IndexProj: a 32-row block, two rows a lane, waves 8..15 storing
// nothing; Hidden256: rung 8's block ending; at 5 rows it takes the band split, which leaves no
// partials: gemm_decode_test holds its bits to the split kernel's), blocks in random order:
// against the reference, and each output bit for bit the bf16 of its sk partials (left in the
// scratch) added in slice order from +0.0 in fp32; every counter clear afterwards.
TEST(Dsv4ProjNumericsWide, EndingAddsThePartialsInSliceOrder) {
  auto run = [] {
    setenv("VELKORA_NUM_CUS", "40", 1);
    velkora_select_geometry(2);
    for (int32_t which : {7, 9})
      for (int32_t fmt : {3, kBf16}) {
        const Id& p = id(which);
        const TileWeight w(fmt, p.N, p.K, tiles_of(p), 300 + 10 * fmt + which);
        for (int64_t M : {5, 29}) {
          if (which == 7 && M == 5) continue;  // the band split
          const int sk = decode_rung(p, 40, M);
          const std::string at = std::string(p.name) + (fmt == kBf16 ? " bf16" : " q3") + " M " +
                                 std::to_string(M) + " on " + std::to_string(sk);
          std::vector<float> ws;
          const auto got = check(p, w, M, 2, vkrt::Order::Random, at, &ws);
          ASSERT_GE(ws.size(), static_cast<size_t>(sk * M * p.N)) << at;
          size_t i = 0, bad = 0;
          for (int64_t tile : w.tiles)
            for (int64_t m = 0; m < M; ++m)
              for (int64_t j = 0; j < 128; ++j, ++i) {
                float s = 0.0f;
                for (int z = 0; z < sk; ++z) s += ws[(z * M + m) * p.N + tile * 128 + j];
                const double want = vk::bf16::from_float(s).to_float();
                if (!(got[i].value == want) && ++bad < 5)
                  ADD_FAILURE() << at << ": m " << m << " n " << tile * 128 + j << " got "
                                << got[i].value << ", slice-order sum " << want;
              }
        }
      }
    proj::expect_pool_clear();
    std::_Exit(testing::Test::HasFailure() ? 1 : 0);
  };
  EXPECT_EXIT(run(), testing::ExitedWithCode(0), "");
}

// At 16 rows the wide rungs load a unit's chunks in pairs and take each group's pair apart when
// the group is decoded; IndexProj at 40 units runs 32 slices of one 128-column unit each (whose
// chunks the trip itself issues), Hidden256 16 slices of two (the band split). Every format of
// that decode path (the k-quant formats but Q3_K and Q5_K) at 1 and 16 rows against the
// reference, blocks in random order.
TEST(Dsv4ProjNumericsWide, PairedChunksInEveryFormat) {
  auto run = [] {
    setenv("VELKORA_NUM_CUS", "40", 1);
    velkora_select_geometry(2);
    for (const auto& [which, sk] : {std::pair{9, 32}, std::pair{7, 16}}) {
      const Id& p = id(which);
      for (int32_t fmt : {4, 6, 8, 20, 23}) {
        const TileWeight w(fmt, p.N, p.K, tiles_of(p), 500 + 10 * fmt + which);
        for (int64_t M : {1, 16}) {
          const std::string at = std::string(p.name) + " q" + std::to_string(fmt) + " M " +
                                 std::to_string(M);
          EXPECT_EQ(decode_rung(p, 40, M), sk) << at;
          check(p, w, M, 2, vkrt::Order::Random, at);
        }
      }
    }
    proj::expect_pool_clear();
    std::_Exit(testing::Test::HasFailure() ? 1 : 0);
  };
  EXPECT_EXIT(run(), testing::ExitedWithCode(0), "");
}

// QUp: the plain stream at any count, no scratch read; prefill on two tiles.
TEST(Dsv4ProjNumericsQUp, NeverSplits) {
  auto run = [] {
    setenv("VELKORA_NUM_CUS", "1024", 1);
    velkora_select_geometry(2);
    const Id& p = id(1);
    const TileWeight w(4, p.N, p.K, tiles_of(p), 77);
    check(p, w, 17, 2, vkrt::Order::InOrder, "QUp decode M 17");
    check(p, w, 17, 0, vkrt::Order::InOrder, "QUp prefill M 17");
    std::_Exit(testing::Test::HasFailure() ? 1 : 0);
  };
  EXPECT_EXIT(run(), testing::ExitedWithCode(0), "");
}

// One bf16 weight tile and one activation through Kv512 (N 512: the decode stream's flag-true
// kernel) and QDown (N 1024: flag false) on the plain stream, against the same reference; the two
// kernels run one body, so their tile-0 outputs are the same bits.
TEST(Dsv4ProjNumericsBf16, FlagTrueAndFalseStreamsAgree) {
  auto run = [](int64_t cus) {
    setenv("VELKORA_NUM_CUS", std::to_string(cus).c_str(), 1);
    velkora_select_geometry(2);
    const TileWeight w(kBf16, 1024, 4096, {0}, 91);
    for (int64_t M : {1, 17}) {
      const std::string at = "M " + std::to_string(M) + " at " + std::to_string(cus);
      const auto kv = check(id(2), w, M, 2, vkrt::Order::InOrder, "Kv512 " + at);
      const auto qd = check(id(0), w, M, 2, vkrt::Order::InOrder, "QDown " + at);
      ASSERT_EQ(kv.size(), qd.size());
      for (size_t i = 0; i < kv.size(); ++i)
        ASSERT_EQ(kv[i].value, qd[i].value) << at << ": output " << i;
    }
    std::_Exit(testing::Test::HasFailure() ? 1 : 0);
  };
  // at 1 unit both stream plainly
  EXPECT_EXIT(run(1), testing::ExitedWithCode(0), "");
}

// The grouped projection against eight plain decodes of QDown's chain (1 unit: no split), one
// chosen tile per group (group g's tile g % 8, block 9 g of the grouped grid): bit for bit, each
// into its 1024-column band; the rows from M on (canaries) are never written.
TEST(Dsv4ProjNumericsGrouped, EightPlainDecodesBitForBit) {
  auto run = [] {
    setenv("VELKORA_NUM_CUS", "1", 1);
    velkora_select_geometry(2);
    constexpr int64_t M = 3, Rows = M + 2, K = 4096, W = 8192;
    constexpr uint16_t kCanary = 0x7fa5;
    for (int32_t fmt : {4, 6, 8, 20, 3}) {
      SCOPED_TRACE("q" + std::to_string(fmt));
      std::vector<std::unique_ptr<TileWeight>> w;
      const void* quant[8];
      const void* meta[8];
      for (int g = 0; g < 8; ++g) {
        w.push_back(std::make_unique<TileWeight>(fmt, 1024, K, std::set<int64_t>{g % 8},
                                                 500 + 10 * fmt + g));
        quant[g] = w[g]->quant->get();
        meta[g] = w[g]->meta->get();
      }
      std::mt19937 rng(static_cast<uint32_t>(fmt));
      const auto a = proj::random_bf16(8 * M * K, rng, 1.0f);
      DeviceBuffer<uint16_t> x(a), out(std::vector<uint16_t>(Rows * W, kCanary));
      {
        vkrt::ScopedOptions o({.block_filter = [](dim3 b) { return b.x % 9 == 0; }});
        ASSERT_EQ(velkora_dsv4_proj_kquant_grouped(fmt, x.get(), quant, meta, out.get(), M,
                                                   nullptr),
                  hipSuccess);
      }
      const auto got = out.host();
      for (int64_t g = 0; g < 8; ++g) {
        const int64_t tile = g % 8;
        DeviceBuffer<uint16_t> plain(M * 1024);
        {
          vkrt::ScopedOptions o({.block_filter = [tile](dim3 b) { return b.x == tile; }});
          ASSERT_EQ(velkora_dsv4_proj_kquant(3, fmt, x.get() + g * M * K, w[g]->quant->get(),
                                             w[g]->meta->get(), nullptr, plain.get(), M, 2,
                                             nullptr),
                    hipSuccess);
        }
        const auto want = plain.host();
        int bad = 0;
        for (int64_t m = 0; m < M; ++m)
          for (int64_t j = 0; j < 128; ++j) {
            const int64_t n = tile * 128 + j;
            if (got[m * W + g * 1024 + n] != want[m * 1024 + n] && ++bad < 5)
              ADD_FAILURE() << "group " << g << " m " << m << " n " << n;
          }
        EXPECT_EQ(bad, 0) << "group " << g;
      }
      for (int64_t i = M * W; i < Rows * W; ++i)
        if (got[i] != kCanary) {
          ADD_FAILURE() << "row " << i / W << " written";
          break;
        }
    }
    std::_Exit(testing::Test::HasFailure() ? 1 : 0);
  };
  EXPECT_EXIT(run(), testing::ExitedWithCode(0), "");
}

}  // namespace
