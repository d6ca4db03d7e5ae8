// The hyper-connection mix of geometry 3 and its up-fold GEMM: the arms and their launches, the
// workspace size by compute-unit count (each count in a child of its own), numerics of the three
// weight forms against a double reference written here, the bit identity of the up-fold's
// variants, the up weight's row order, and the exact reports.
#include <vkrt/runtime.h>

#include <gtest/gtest.h>

#include <cmath>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "gemm_core/blk32.h"
#include "hyper/hyper_qwen4exp.h"
#include "hyper/hyper_qwen4exp_mix.h"
#include "hyper/hyper_up_fold.h"
#include "hyper/hc_child.h"
#include "support/device_buffer.h"
#include "support/fake_pointer.h"
#include "support/fatal_report.h"
#include "support/proj_reference.h"
#include "support/sanitized.h"
#include "support/sizes_by_cus.h"

namespace velkora::test {
namespace {

using proj::bfv;
using proj::TestWeight;

constexpr int64_t kE = 2560, kRow = 4 * kE, kDown = 384, kLr = 320;
constexpr float kEps = 1e-6f;
const std::string kFold = "csrc\\hyper\\hyper_up_fold";
const std::string kMix = "csrc\\hyper\\hyper_qwen4exp";
const std::string kRagged = "csrc\\hyper\\..\\gemm_core\\gemm_w_kquant";

// ---- launches -------------------------------------------------------------------------------------

// "<what> <grid x,y,z> <block>;" a launch of one record-only mix call; the general GEMM's launches
// are "gemm".
std::string short_name(const std::string& k) {
  if (k.find("HcUpFoldCfgT") != std::string::npos) {
    if (k.find("TileShape<32, 128, 32, 2, 2>") != std::string::npos) return "fold-decode";
    return k.find("true, true>") != std::string::npos ? "fold-blk32" : "fold-rows";
  }
  if (k.find("qwen4exp_hc_norm_shuffled_kernel") != std::string::npos) return "norm-blk32";
  if (k.find("qwen4exp_hc_norm_kernel") != std::string::npos) return "norm";
  if (k.find("qwen4exp_hc_act_shuffled_kernel") != std::string::npos) return "act";
  if (k.find("10240") != std::string::npos && k.find("384") == std::string::npos &&
      (k.find("proj_decode_splitk_kernel") != std::string::npos ||
       k.find("ProjDecodeStream") != std::string::npos))
    return "down";
  return "gemm";
}
std::string records() {
  std::string s, last;
  for (const auto& r : vkrt::take_launches()) {
    const std::string n = short_name(r.kernel);
    if (n == "gemm") {
      if (last != "gemm") s += "gemm;";
      last = n;
      continue;
    }
    last = n;
    s += n + " " + std::to_string(r.grid.x) + "," + std::to_string(r.grid.y) + "," +
         std::to_string(r.grid.z) + " " + std::to_string(r.block.x) + ";";
  }
  return s;
}

struct MixCall {
  int64_t M;
  int32_t flag = 0;
  int64_t down = kDown, lr = kLr;
  bool normed = false;
  bool kquant = false;
};
std::string mix_launches(const MixCall& c) {
  vkrt::ScopedOptions o({.record = true, .record_only = true});
  const auto* n = c.normed ? fake<vk::bf16>(0x900000) : nullptr;
  if (c.kquant)
    qwen4exp_hc_mix_kquant(8, fake<vk::bf16>(0x100000), fake<vk::bf16>(0x200000),
                           fake<uint32_t>(0x300000), fake<uint8_t>(0x310000),
                           fake<uint32_t>(0x400000), fake<uint8_t>(0x410000),
                           fake<vk::bf16>(0x500000), fake<vk::bf16>(0x600000), c.M, 4, kE, c.down,
                           c.lr, kEps, c.flag, fake(0x1000000), nullptr, n);
  else
    qwen4exp_hc_mix(fake<vk::bf16>(0x100000), fake<vk::bf16>(0x200000), fake<vk::bf16>(0x300000),
                    fake<vk::bf16>(0x400000), fake<vk::bf16>(0x500000), fake<vk::bf16>(0x600000),
                    c.M, 4, kE, c.down, c.lr, kEps, c.flag, fake(0x1000000), nullptr, n);
  return records();
}


TEST(HyperMix, ArmsAndLaunches) {
  const std::string decode1 = "norm 4,1,1 320;down 3,1,10 256;fold-decode 80,1,1 128;";
  const std::string decode32 = "norm 128,1,1 320;down 3,1,10 512;fold-decode 80,1,1 128;";
  const std::string prefill33 = "norm-blk32 9,4,1 640;gemm;act 10,1,1 256;fold-rows 80,1,1 256;";
  struct Row {
    const char* what;
    int32_t geometry;
    MixCall call;
    std::string want;
  } rows[] = {
      {"M 1", 3, {1}, decode1},
      {"M 1, k-quant", 3, {1, 0, kDown, kLr, false, true}, decode1},
      {"M 32", 3, {32}, decode32},
      {"M 33", 3, {33}, prefill33},
      {"M 300", 3, {300}, "norm-blk32 75,4,1 640;gemm;act 50,1,1 256;fold-rows 240,1,1 256;"},
      {"flag, M 1", 3, {1, 1}, "norm-blk32 1,4,1 640;gemm;act 5,1,1 256;fold-blk32 80,1,1 256;"},
      {"flag 2, M 33", 3, {33, 2}, "norm-blk32 9,4,1 640;gemm;act 10,1,1 256;fold-blk32 80,1,1 256;"},
      {"geometry 0, M 1", 0, {1}, "norm-blk32 1,4,1 640;gemm;act 5,1,1 256;fold-rows 80,1,1 256;"},
      {"geometry 1, M 32", 1, {32}, "norm-blk32 8,4,1 640;gemm;act 5,1,1 256;fold-rows 80,1,1 256;"},
      {"down 512, lr 256", 3, {8, 0, 512, 256}, "norm-blk32 2,4,1 640;gemm;act 4,1,1 256;fold-rows 80,1,1 256;"},
      {"normed rows, decode", 3, {8, 0, kDown, kLr, true}, "down 3,1,10 256;fold-decode 80,1,1 128;"},
      {"normed rows, prefill", 3, {40, 0, kDown, kLr, true},
       "norm-blk32 10,4,1 640;gemm;act 10,1,1 256;fold-rows 80,1,1 256;"},
      {"M 0", 3, {0}, ""},
      {"M 0, geometry 2", 2, {0}, ""},
  };
  for (const auto& r : rows)
    in_child("40", r.geometry, [&] { return mix_launches(r.call); }, r.want);
}

// The activation pass reads lo at its row stride: down width 512 gives stride 512 (the kernel's
// fourth argument), the fused shape 384.
TEST(HyperMix, PrefillReadsLoAtTheDownWidth) {
  for (const int64_t down : {int64_t{512}, kDown}) {
    ScopedGeometry g(3);
    vkrt::ScopedOptions o({.record = true, .record_only = true});
    qwen4exp_hc_mix(fake<vk::bf16>(0x100000), fake<vk::bf16>(0x200000), fake<vk::bf16>(0x300000),
                    fake<vk::bf16>(0x400000), fake<vk::bf16>(0x500000), fake<vk::bf16>(0x600000),
                    40, 4, kE, down, down == kDown ? kLr : 256, kEps, 0, fake(0x1000000), nullptr,
                    nullptr);
    bool seen = false;
    for (const auto& r : vkrt::take_launches())
      if (short_name(r.kernel) == "act") {
        int64_t stride;
        std::memcpy(&stride, r.params.data() + 8 + 8 + 8, 8);  // in, out, M, then the stride
        EXPECT_EQ(stride, down);
        seen = true;
      }
    EXPECT_TRUE(seen) << down;
  }
}

TEST(HyperMix, WorkspaceBytes) {
  auto query = [](int64_t M) { return qwen4exp_hc_mix_ws_bytes(M, 4, kE, kLr); };
  expect_sizes_by_cus({{"40", {{3, 1, 10485760}, {3, 300, 15728640}, {3, 0, 5242880}}},
                       {"4", {{3, 1, 5767168}}}},
                      +query);
}

// ---- numerics -------------------------------------------------------------------------------------

struct Weights {
  TestWeight down, up;
};
// The three forms' weights, made once: bf16, Q8_0, IQ4_NL.
const Weights& weights(int form) {
  static Weights w[3];
  static bool made = false;
  if (!made) {
    std::mt19937 rng(11);
    w[0] = {proj::make_bf16(kDown, kRow, rng), proj::make_bf16(kRow, kLr, rng)};
    w[1] = {proj::make_kquant<8>(kDown, kRow, rng), proj::make_kquant<8>(kRow, kLr, rng)};
    w[2] = {proj::make_kquant<20>(kDown, kRow, rng), proj::make_kquant<20>(kRow, kLr, rng)};
    made = true;
  }
  return w[form];
}
constexpr int32_t kFormat[3] = {0, 8, 20};
const char* const kFormName[3] = {"bf16", "Q8_0", "IQ4_NL"};

void run_mix(int form, const vk::bf16* streams, const vk::bf16* norm_w, vk::bf16* lo,
             vk::bf16* out, int64_t M, int32_t flag, void* ws, const vk::bf16* normed = nullptr) {
  const Weights& w = weights(form);
  if (form == 0)
    qwen4exp_hc_mix(streams, norm_w, reinterpret_cast<const vk::bf16*>(w.down.data->get()),
                    reinterpret_cast<const vk::bf16*>(w.up.data->get()), lo, out, M, 4, kE, kDown,
                    kLr, kEps, flag, ws, nullptr, normed);
  else
    qwen4exp_hc_mix_kquant(kFormat[form], streams, norm_w,
                           reinterpret_cast<const uint32_t*>(w.down.data->get()),
                           w.down.extra->get(), reinterpret_cast<const uint32_t*>(w.up.data->get()),
                           w.up.extra->get(), lo, out, M, 4, kE, kDown, kLr, kEps, flag, ws,
                           nullptr, normed);
}

double silu_ref(double x) { return x / (1.0 + std::exp(-x)); }
uint16_t bf16_of(double x) { return vk::bf16::from_float(static_cast<float>(x)).bits; }

// The mix's inputs for M tokens and what it gave, with a workspace of exactly the query's size
// followed by a sentinel tail.
struct MixRun {
  std::vector<uint16_t> xn, lo, out;
  bool tail_intact;
};
MixRun mix_once(int form, int64_t M, uint32_t seed) {
  std::mt19937 rng(seed);
  const auto streams = proj::random_bf16(M * kRow, rng, 2.0f);
  const auto norm_w = proj::random_bf16(kRow, rng, 1.5f);
  DeviceBuffer<uint16_t> ds(streams), dw(norm_w), dxn(M * kRow), dlo(M * kDown), dout(M * kE);
  const auto* S = reinterpret_cast<const vk::bf16*>(ds.get());
  const auto* NW = reinterpret_cast<const vk::bf16*>(dw.get());
  qwen4exp_hc_norm(S, NW, reinterpret_cast<vk::bf16*>(dxn.get()), M, 4, kE, kEps, nullptr);
  const int64_t bytes = qwen4exp_hc_mix_ws_bytes(M, 4, kE, kLr), tail = 4096;
  std::vector<uint8_t> sentinel(bytes + tail, 0x5a);
  DeviceBuffer<uint8_t> ws(sentinel);
  run_mix(form, S, NW, reinterpret_cast<vk::bf16*>(dlo.get()),
          reinterpret_cast<vk::bf16*>(dout.get()), M, 0, ws.get());
  const auto after = ws.host();
  bool intact = true;
  for (int64_t i = bytes; i < bytes + tail; ++i) intact = intact && after[i] == 0x5a;
  return {dxn.host(), dlo.host(), dout.host(), intact};
}

// lo against the double product of xn and the down weight (within bf16 rounding), then out against
// the formula on the kernel's own lo: a = bf16(silu(lo) / 4), the atoms and the fold in double.
void expect_mix_close(int form, int64_t M, const MixRun& r, const std::vector<int64_t>& rows) {
  const Weights& w = weights(form);
  int bad = 0;
  for (int64_t m : rows) {
    for (int64_t n = 0; n < kLr; ++n) {
      double s = 0, mag = 0;
      for (int64_t k = 0; k < kRow; ++k) {
        const double p = bfv(r.xn[m * kRow + k]) * w.down.value[n * kRow + k];
        s += p, mag += std::abs(p);
      }
      const double g = bfv(r.lo[m * kDown + n]);
      if (!(std::abs(g - s) <= std::abs(s) / 128 + mag * 1e-5 + 1e-6) && ++bad < 5)
        ADD_FAILURE() << kFormName[form] << " lo m=" << m << " n=" << n << " got " << g << " want " << s;
    }
    double a[kLr];
    for (int64_t k = 0; k < kLr; ++k) a[k] = bfv(bf16_of(silu_ref(bfv(r.lo[m * kDown + k])) * 0.25));
    for (int64_t c = 0; c < kE; ++c) {
      double want = 0, mag = 0;
      for (int s = 0; s < 4; ++s) {
        double atom = 0, amag = 0;
        for (int64_t k = 0; k < kLr; ++k) {
          const double p = a[k] * w.up.value[(s * kE + c) * kLr + k];
          atom += p, amag += std::abs(p);
        }
        const double x = bfv(r.xn[m * kRow + s * kE + c]);
        want += atom * x, mag += amag * std::abs(x);
      }
      const double g = bfv(r.out[m * kE + c]);
      if (!(std::abs(g - want) <= std::abs(want) / 128 + mag * 1e-5 + 1e-6) && ++bad < 5)
        ADD_FAILURE() << kFormName[form] << " M=" << M << " m=" << m << " c=" << c << " got " << g
                      << " want " << want;
    }
  }
  EXPECT_EQ(bad, 0) << kFormName[form] << " M=" << M;
}

TEST(HyperMix, NumericsAndWorkspaceBounds) {
  ScopedGeometry g(3);
  struct Case {
    int64_t M;
    std::vector<int64_t> rows;  // the rows checked
  } cases[] = {{1, {0}}, {8, {0, 7}}, {32, {0, 13, 31}}, {33, {0, 32}}, {300, {5, 255, 299}}};
  for (int form = 0; form < 3; ++form)
    for (const auto& c : cases) {
      if (c.M == 300 && form != 1) continue;  // one form carries the tall case
      // The sanitizers' run keeps each arm's edges (M 1 and 32 decode, M 33 prefill) in each form.
      if (kSanitized && (c.M == 8 || c.M == 300)) continue;
      const MixRun r = mix_once(form, c.M, static_cast<uint32_t>(17 + c.M + form));
      EXPECT_TRUE(r.tail_intact) << kFormName[form] << " M=" << c.M;
      expect_mix_close(form, c.M, r, c.rows);
    }
}

// The two arms on the same streams: the same lo and out within bf16 tolerance (the down
// projections sum in different orders).
TEST(HyperMix, ArmsAgree) {
  const int64_t M = 8;
  std::mt19937 rng(5);
  const auto streams = proj::random_bf16(M * kRow, rng, 2.0f);
  const auto norm_w = proj::random_bf16(kRow, rng, 1.5f);
  DeviceBuffer<uint16_t> ds(streams), dw(norm_w), lo(M * kDown), out[2] = {DeviceBuffer<uint16_t>(M * kE), DeviceBuffer<uint16_t>(M * kE)};
  DeviceBuffer<uint8_t> ws(20 << 20);
  for (int arm = 0; arm < 2; ++arm) {
    // the decode arm on geometry 3; the prefill arm on geometry 1 (not the fused shape there)
    ScopedGeometry g(arm == 0 ? 3 : 1);
    run_mix(0, reinterpret_cast<const vk::bf16*>(ds.get()),
            reinterpret_cast<const vk::bf16*>(dw.get()), reinterpret_cast<vk::bf16*>(lo.get()),
            reinterpret_cast<vk::bf16*>(out[arm].get()), M, 0, ws.get());
  }
  const auto a = out[0].host(), b = out[1].host();
  int bad = 0;
  for (size_t i = 0; i < a.size(); ++i) {
    const double x = bfv(a[i]), y = bfv(b[i]);
    if (!(std::abs(x - y) <= std::abs(x) / 32 + 1e-3) && ++bad < 5)
      ADD_FAILURE() << i << ": " << x << " vs " << y;
  }
  EXPECT_EQ(bad, 0);
}

// ---- the up-fold's variants ----------------------------------------------------------------------

// The same lo and normalised values through the decode variant (row-major xn), the row-major and
// the blk32 output of the 128-row variants (blk32 xn): the same bits, read back from blk32; rows
// M .. 127 of the blk32 output are zeros.
TEST(HyperUpFold, VariantsAgreeBitForBit) {
  const int64_t M = 20;
  std::mt19937 rng(9);
  const auto streams = proj::random_bf16(M * kRow, rng, 2.0f);
  const auto norm_w = proj::random_bf16(kRow, rng, 1.5f);
  const auto lo_h = proj::random_bf16(M * kDown, rng, 4.0f);
  DeviceBuffer<uint16_t> ds(streams), dw(norm_w), lo(lo_h), xn(M * kRow), xb(256 * kRow),
      act(256 * kLr), rows_out(M * kE), dec_out(M * kE), blk(256 * kE);
  const auto* S = reinterpret_cast<const vk::bf16*>(ds.get());
  const auto* NW = reinterpret_cast<const vk::bf16*>(dw.get());
  auto* XN = reinterpret_cast<vk::bf16*>(xn.get());
  auto* XB = reinterpret_cast<vk::bf16*>(xb.get());
  qwen4exp_hc_norm(S, NW, XN, M, 4, kE, kEps, nullptr);
  qwen4exp_hc_norm_shuffled(S, NW, nullptr, XB, M, 4, kE, kEps, nullptr);
  for (int form = 0; form < 3; ++form) {
    const TestWeight& up = weights(form).up;
    auto fold = [&](int32_t geometry, const vk::bf16* x, DeviceBuffer<uint16_t>& out, int32_t flag) {
      ScopedGeometry g(geometry);
      auto* O = reinterpret_cast<vk::bf16*>(out.get());
      auto* A = reinterpret_cast<vk::bf16*>(act.get());
      if (form == 0)
        qwen4exp_hc_up_fold(lo.get(), reinterpret_cast<const vk::bf16*>(up.data->get()), x, O, M,
                            kLr, kDown, true, 4, kE, flag, A, nullptr);
      else
        qwen4exp_hc_up_fold_kquant(kFormat[form], lo.get(),
                                   reinterpret_cast<const uint32_t*>(up.data->get()),
                                   up.extra->get(), x, O, M, kLr, kDown, true, 4, kE, flag, A,
                                   nullptr);
    };
    fold(3, XN, dec_out, 0);   // decode variant
    fold(1, XB, rows_out, 0);  // geometry 1: the 128-row variant, row-major
    fold(3, XB, blk, 1);       // the blk32 output
    const auto d = dec_out.host(), r = rows_out.host(), b = blk.host();
    int bad = 0;
    for (int64_t m = 0; m < 128; ++m)
      for (int64_t c = 0; c < kE; ++c) {
        const uint16_t bv = b[gemm_core::blk32_offset(m, c, kE, 256, 2)];
        if (m >= M) {
          if (bv != 0 && ++bad < 5) ADD_FAILURE() << "padding row " << m << " col " << c;
          continue;
        }
        if ((d[m * kE + c] != r[m * kE + c] || bv != r[m * kE + c]) && ++bad < 5)
          ADD_FAILURE() << kFormName[form] << " m=" << m << " c=" << c << ": " << d[m * kE + c]
                        << " " << r[m * kE + c] << " " << bv;
      }
    EXPECT_EQ(bad, 0) << kFormName[form];
  }
}

// One non-zero activation (row 2, column k0) and one non-zero up-weight row, s E + c0: the output
// is a xn at (2, c0) of stream s and zero everywhere else, on both variants.
TEST(HyperUpFold, RowOrderOfTheUpWeight) {
  const int64_t M = 3, k0 = 37, s0 = 2, c0 = 1234;
  std::vector<uint16_t> w(kRow * kLr, 0), lo_h(M * kDown, 0), xn_h(M * kRow);
  w[(s0 * kE + c0) * kLr + k0] = vk::bf16::from_float(1.0f).bits;
  lo_h[2 * kDown + k0] = vk::bf16::from_float(3.0f).bits;
  for (int64_t i = 0; i < M * kRow; ++i)
    xn_h[i] = vk::bf16::from_float(i % kRow / kE == s0 ? 2.0f : 5.0f).bits;
  DeviceBuffer<uint16_t> src(w), wb(kRow * kLr), lo(lo_h), xn(xn_h), out(M * kE), act(256 * kLr);
  gemm_core::launch_shuffle_blk32_w<gemm_core::DenseALoader, 0, 0>(
      gemm_core::DenseALoader{reinterpret_cast<const vk::bf16*>(src.get()), static_cast<int32_t>(kLr)},
      wb.get(), kRow, kLr, nullptr, 0);
  const double want = bfv(bf16_of(silu_ref(3.0) * 0.25)) * 2.0;
  // decode variant (row-major xn); then geometry 1 takes the 128-row variant, whose xn is blk32:
  // re-lay the same values
  std::vector<uint16_t> xn_blk(256 * kRow, 0);
  for (int64_t m = 0; m < M; ++m)
    for (int64_t k = 0; k < kRow; ++k) xn_blk[gemm_core::blk32_offset(m, k, kRow, 256, 2)] = xn_h[m * kRow + k];
  DeviceBuffer<uint16_t> xb(xn_blk);
  for (int geometry : {3, 1}) {
    ScopedGeometry g(geometry);
    qwen4exp_hc_up_fold(lo.get(), reinterpret_cast<const vk::bf16*>(wb.get()),
                        reinterpret_cast<const vk::bf16*>(geometry == 3 ? xn.get() : xb.get()),
                        reinterpret_cast<vk::bf16*>(out.get()), M, kLr, kDown, true, 4, kE, 0,
                        reinterpret_cast<vk::bf16*>(act.get()), nullptr);
    const auto o = out.host();
    int bad = 0;
    for (int64_t i = 0; i < M * kE; ++i) {
      const double expect = i == 2 * kE + c0 ? want : 0.0;
      if (bfv(o[i]) != expect && ++bad < 5)
        ADD_FAILURE() << "geometry " << geometry << " at " << i << ": " << bfv(o[i]);
    }
    EXPECT_EQ(bad, 0) << geometry;
  }
}

// ---- reports --------------------------------------------------------------------------------------

TEST(HyperMixDeathTest, Reports) {
  auto* p = fake<vk::bf16>(0x100000);
  auto* ws = fake(0x1000000);
  auto fold = [=](int64_t n_hc, int64_t E, int64_t lr, bool bf16, int64_t M = 1) {
    return [=] { qwen4exp_hc_up_fold(p, p, p, p, M, lr, kDown, bf16, n_hc, E, 0, p, nullptr); };
  };
  std::vector<DeathRow> rows = {
      {"n_hc 3", 3, fold(3, kE, kLr, true), kFold, 400,
       "qwen4exp_hc_up_fold: the epilogue is four N atoms, n_hc must be 4 (got 3)"},
      {"E 2568", 3, fold(4, 2568, kLr, true), kFold, 403,
       "qwen4exp_hc_up_fold: [10272, 320] does not tile"},
      {"lr 330", 3, fold(4, kE, 330, true), kFold, 403,
       "qwen4exp_hc_up_fold: [10240, 330] does not tile"},
      {"fp32 lo", 3, fold(4, kE, kLr, false), kFold, 449,
       "qwen4exp_hc_up_fold: the decode arm silus `lo` in its A staging and reads it as bf16, but "
       "was handed an fp32 one"},
      {"fp32 lo, k-quant", 3,
       [=] {
         qwen4exp_hc_up_fold_kquant(8, p, fake<uint32_t>(0x200000), fake<uint8_t>(0x300000), p, p,
                                    1, kLr, kDown, false, 4, kE, 0, p, nullptr);
       },
       kFold, 477,
       "qwen4exp_hc_up_fold_kquant: the decode arm silus `lo` in its A staging and reads it as "
       "bf16, but was handed an fp32 one"},
      {"mix, null workspace", 3,
       [=] {
         qwen4exp_hc_mix(p, p, p, p, p, p, 1, 4, kE, kDown, kLr, kEps, 0, nullptr, nullptr, nullptr);
       },
       kMix, 430,
       "qwen4exp_hc_mix needs workspace of qwen4exp_hc_mix_ws_bytes(M, n_hc, E, lr) and lo of M x "
       "down width (got null)"},
      {"mix k-quant, null lo", 3,
       [=] {
         qwen4exp_hc_mix_kquant(8, p, p, fake<uint32_t>(0x200000), fake<uint8_t>(0x300000),
                                fake<uint32_t>(0x200000), fake<uint8_t>(0x300000), nullptr, p, 40,
                                4, kE, kDown, kLr, kEps, 0, ws, nullptr, nullptr);
       },
       kMix, 430,
       "qwen4exp_hc_mix_kquant needs workspace of qwen4exp_hc_mix_ws_bytes(M, n_hc, E, lr) and lo "
       "of M x down width (got null)"},
      // Past the decode arm only the fused stream shape has a normalising instance.
      {"mix prefill, E 2048", 3,
       [=] {
         qwen4exp_hc_mix(p, p, p, p, p, p, 33, 4, 2048, kDown, kLr, kEps, 0, ws, nullptr, nullptr);
       },
       kMix, 409, "qwen4exp_hc_norm_shuffled: no instantiation for n_hc 4 E 2048"},
      {"mix k-quant prefill, n_hc 2", 3,
       [=] {
         qwen4exp_hc_mix_kquant(8, p, p, fake<uint32_t>(0x200000), fake<uint8_t>(0x300000),
                                fake<uint32_t>(0x200000), fake<uint8_t>(0x300000), p, p, 40, 2, kE,
                                kDown, kLr, kEps, 0, ws, nullptr, nullptr);
       },
       kMix, 409, "qwen4exp_hc_norm_shuffled: no instantiation for n_hc 2 E 2560"},
  };
  add_geometry_refusals(rows, "mix, M 1", [=] {
    qwen4exp_hc_mix(p, p, p, p, p, p, 1, 4, kE, kDown, kLr, kEps, 0, ws, nullptr, nullptr);
  });
  expect_death_rows(rows, true);
}

// Where a refused call stops: the child prints the launches recorded up to the report (on the
// abort that follows it). lr 330 takes the prefill arm and stops in the up-fold before the
// activation pass; format 4 stops in the decode arm at the down projection, after the norm, and
// in the prefill arm in the up-fold, after the norm, the down GEMM and the activation pass.
TEST(HyperMixDeathTest, StopsAfterTheStagesBefore) {
  const std::string ragged = "k-quant format 4 is not in this build's ragged-K set (kquant_sets)";
  struct Row {
    int32_t fmt;
    int64_t M, lr;
    std::string report, launches;
  } rows[] = {
      {8, 1, 330, fatal_text(kFold, 403, "qwen4exp_hc_up_fold: [10240, 330] does not tile"),
       "norm-blk32 1,4,1 640;gemm;"},
      {4, 1, kLr, fatal_text(kRagged, 42, ragged), "norm 4,1,1 320;"},
      {4, 33, kLr, fatal_text(kRagged, 42, ragged), "norm-blk32 9,4,1 640;gemm;act 10,1,1 256;"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.launches);
    EXPECT_DEATH(
        {
          setenv("VELKORA_NUM_CUS", "40", 1);
          select_geometry_id(3);
          vkrt::ScopedOptions o({.record = true, .record_only = true});
          std::signal(SIGABRT, [](int) {
            std::fputs(records().c_str(), stderr);
            std::_Exit(1);
          });
          auto* p = fake<vk::bf16>(0x100000);
          qwen4exp_hc_mix_kquant(r.fmt, p, p, fake<uint32_t>(0x200000), fake<uint8_t>(0x300000),
                                 fake<uint32_t>(0x200000), fake<uint8_t>(0x300000), p, p, r.M, 4,
                                 kE, kDown, r.lr, kEps, 0, fake(0x1000000), nullptr, nullptr);
        },
        exact_regex(r.report + r.launches));
  }
}

}  // namespace
}  // namespace velkora::test
