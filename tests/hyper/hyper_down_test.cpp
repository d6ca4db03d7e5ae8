// The hyper-connection down projection (384 x 10240) of geometry 3: the rung and workspace by
// compute-unit count, the launches, numerics of the three weight forms on the plain stream and on
// every rung, and the exact reports. The count is read once per process: each count runs in a
// child of its own.
#include <vkrt/runtime.h>

#include <gtest/gtest.h>

#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "hyper/hc_child.h"
#include "hyper/hyper_qwen4exp_down.h"
#include "support/fake_pointer.h"
#include "support/fatal_report.h"
#include "support/proj_reference.h"
#include "support/proj_records.h"
#include "support/sizes_by_cus.h"

namespace velkora::test {
namespace {

constexpr int64_t kN = 384, kK = 10240;

// The records of one record-only bf16 call: "<kernel tail> <grid> <block>" a launch, the counter
// slot of a split launch shown as "slot".
std::string launches(int64_t M, float* ws) {
  vkrt::ScopedOptions o({.record = true, .record_only = true});
  qwen4exp_hc_down_decode(fake<vk::bf16>(0x100000), fake<vk::bf16>(0x200000),
                          fake<vk::bf16>(0x300000), M, ws, nullptr);
  std::string s;
  for (const auto& r : vkrt::take_launches()) {
    const bool split = r.kernel.find("splitk_kernel") != std::string::npos;
    s += r.kernel.substr(r.kernel.rfind("10240"));
    s += " " + std::to_string(r.grid.x) + "," + std::to_string(r.grid.y) + "," +
         std::to_string(r.grid.z) + " " + std::to_string(r.block.x);
    if (split) s += record_fields(r, false, true).counters ? " slot" : " none";
    s += ";";
  }
  return s;
}

TEST(HyperDown, RungByComputeUnits) {
  const struct {
    const char* cus;
    int sk;
  } rungs[] = {{"5", 0},  {"6", 2},  {"11", 2},  {"12", 4},  {"23", 4},
               {"24", 8}, {"29", 8}, {"30", 10}, {"59", 10}, {"60", 20}};
  for (const auto& r : rungs) {
    const std::string want = r.sk == 0 ? "10240, velkora::gemm_core::ProjDecodeStream<16>, true> > 3,1,1 256;"
                                       : "10240, " + std::to_string(r.sk) + ", 16> > 3,1," +
                                             std::to_string(r.sk) + " 256 slot;";
    in_child(r.cus, kQwen38FlashNext, [] { return launches(1, fake<float>(0x400000)); }, want);
  }
}

TEST(HyperDown, WorkspaceBytes) {
  expect_sizes_by_cus({{"5", {{3, 1, 0}, {3, 32, 0}}},
                       {"6", {{3, 1, 3072}, {0, 1, 0}, {1, 32, 0}}},
                       {"40", {{3, 1, 15360}, {3, 32, 491520}, {0, 32, 0}, {1, 1, 0}}}},
                      &hc_down_ws_bytes);
}

TEST(HyperDown, Launches) {
  // 5 units: no split, a null workspace taken; 16-row streams up to M 16, 32-row ones above.
  in_child("5", kQwen38FlashNext,
           [] { return launches(20, nullptr) + launches(16, nullptr) + launches(17, nullptr); },
           "10240, velkora::gemm_core::ProjDecodeStream<32>, true> > 3,1,1 512;"
           "10240, velkora::gemm_core::ProjDecodeStream<16>, true> > 3,1,1 256;"
           "10240, velkora::gemm_core::ProjDecodeStream<32>, true> > 3,1,1 512;");
  // 40 units, M 1: rung 10 of 16 rows with a counter slot, no reduction launch; 60 units, M 32:
  // rung 20 of 32 rows.
  in_child("40", kQwen38FlashNext, [] { return launches(1, fake<float>(0x400000)); },
           "10240, 10, 16> > 3,1,10 256 slot;");
  in_child("60", kQwen38FlashNext, [] { return launches(32, fake<float>(0x400000)); },
           "10240, 20, 32> > 3,1,20 512 slot;");
}

// The three weight forms against the double reference: M 1, 17 and 32 on the plain stream (5
// units), and on every rung one or two of those (16- and 32-row rungs both); one of the three
// column tiles runs (the middle one), and every pool counter is back at 0.
std::string run_forms(const std::vector<int64_t>& rows) {
  using namespace proj;
  std::mt19937 rng(3);
  auto tile1 = [](bool kquant) {  // the re-layouts write the checked tile only
    return vkrt::ScopedOptions({.block_filter = proj::shuffle_tiles_only(kquant, kK, {1})});
  };
  TestWeight w[3];
  {
    auto o = tile1(false);
    w[0] = make_bf16(kN, kK, rng);
  }
  {
    auto o = tile1(true);
    w[1] = make_kquant<8>(kN, kK, rng);
    w[2] = make_kquant<20>(kN, kK, rng);
  }
  const char* names[3] = {"bf16", "Q8_0", "IQ4_NL"};
  std::string out;
  for (int64_t M : rows) {
    const auto a = random_bf16(M * kK, rng, 1.0f);
    DeviceBuffer<uint16_t> da(a), dc(M * kN);
    DeviceBuffer<float> ws(M * 20 * kN);
    const auto* A = reinterpret_cast<const vk::bf16*>(da.get());
    auto* C = reinterpret_cast<vk::bf16*>(dc.get());
    for (int f = 0; f < 3; ++f) {
      {
        vkrt::ScopedOptions o({.block_filter = [](dim3 b) { return b.x == 1; }});
        if (f == 0)
          qwen4exp_hc_down_decode(A, weight_arg<WDenseBf16>(w[0]), C, M, ws.get(), nullptr);
        else
          qwen4exp_hc_down_decode_kquant(f == 1 ? 8 : 20, A,
                                         reinterpret_cast<const uint32_t*>(w[f].data->get()),
                                         w[f].extra->get(), C, M, ws.get(), nullptr);
      }
      const auto got = dc.host();
      int bad = 0;
      for (int64_t m = 0; m < M; ++m)
        for (int64_t n = 128; n < 256; ++n) {
          double want = 0, mag = 0;
          for (int64_t k = 0; k < kK; ++k) {
            const double p = bfv(a[m * kK + k]) * w[f].value[n * kK + k];
            want += p, mag += std::abs(p);
          }
          const double tol = std::abs(want) / 128 + mag * 1e-5 + 1e-6;
          if (!(std::abs(bfv(got[m * kN + n]) - want) <= tol)) ++bad;
        }
      if (bad) out += std::string(names[f]) + " M " + std::to_string(M) + ": " +
                      std::to_string(bad) + " off;";
    }
  }
  expect_pool_clear();
  return out + (testing::Test::HasFailure() ? "pool not clear" : "ok");
}

TEST(HyperDown, FormsOnEveryRung) {
  const struct {
    const char* cus;
    std::vector<int64_t> rows;
  } runs[] = {{"5", {1, 17, 32}}, {"6", {17}}, {"12", {32}}, {"24", {1}}, {"30", {17}},
              {"60", {1, 32}}};
  for (const auto& r : runs)
    in_child(r.cus, kQwen38FlashNext, [&] { return run_forms(r.rows); }, "ok");
}

// ---- reports --------------------------------------------------------------------------------------

TEST(HyperDownDeath, Reports) {
  const auto* a = fake<vk::bf16>(0x100000);
  auto* c = fake<vk::bf16>(0x300000);
  const auto* q = fake<uint32_t>(0x200000);
  const auto* meta = fake<uint8_t>(0x280000);
  const std::string unit = "csrc\\hyper\\hyper_qwen4exp_down";
  const std::string no_hc = "qwen4exp_hc_down_decode: this geometry has no hyper-connections";
  std::vector<DeathRow> rows = {
      {"bf16 on geometry 1", 1, [&] { qwen4exp_hc_down_decode(a, a, c, 1, nullptr, nullptr); },
       unit, 76, no_hc},
      {"k-quant on geometry 1", 1,
       [&] { qwen4exp_hc_down_decode_kquant(8, a, q, meta, c, 1, nullptr, nullptr); }, unit, 89,
       no_hc},
      {"format 4", 3,
       [&] { qwen4exp_hc_down_decode_kquant(4, a, q, meta, c, 1, nullptr, nullptr); },
       "csrc\\hyper\\..\\gemm_core\\gemm_w_kquant", 42,
       "k-quant format 4 is not in this build's ragged-K set (kquant_sets)"},
  };
  add_geometry_refusals(rows, "bf16", [&] { qwen4exp_hc_down_decode(a, a, c, 1, nullptr, nullptr); });
  add_geometry_refusals(rows, "k-quant",
                        [&] { qwen4exp_hc_down_decode_kquant(8, a, q, meta, c, 1, nullptr, nullptr); });
  add_geometry_refusals(rows, "ws bytes", [] { (void)hc_down_ws_bytes(1); });
  expect_death_rows(rows, true);
  // A split with a null workspace, at 6 units, for both entries.
  const std::string ws = exact_regex(
      fatal_text("csrc\\hyper\\..\\gemm_core\\gemm_proj_core", 333,
                 "proj_gemm_decode decode needs splitk_ws at N=384 (got null)"));
  for (int f : {0, 8, 20}) {
    SCOPED_TRACE(f);
    EXPECT_EXIT(
        {
          setenv("VELKORA_NUM_CUS", "6", 1);
          select_geometry_id(kQwen38FlashNext);
          vkrt::options().record_only = true;
          if (f == 0)
            qwen4exp_hc_down_decode(a, a, c, 1, nullptr, nullptr);
          else
            qwen4exp_hc_down_decode_kquant(f, a, q, meta, c, 1, nullptr, nullptr);
        },
        testing::KilledBySignal(SIGABRT), ws);
  }
}

}  // namespace
}  // namespace velkora::test
