// The dense MLP's numbers on the CPU runtime against a plain double reference: the SwiGLU kernel
// and its re-layout against the formula, the whole MLP through the C API for each weight form,
// the down projection's split-K at several compute-unit counts, and the gate and up halves against
// the fused gate_up projection.
//
// Real shapes run a few chosen column tiles (the runtime's block filter). Only the weight rows
// those tiles read are random; the shuffles re-lay only their panels, and the rest of each weight
// is never read. The gate/up step computes its chosen tiles into a zeroed gate|up output, so the
// activation is zero outside them and the down projection's reference sums over their columns.
#include <velkora/velkora.h>
#include <vkrt/runtime.h>

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "device/device_config.h"
#include "gemm_core/proj_chain_instances.h"
#include "gemm_core/blk32_test_support.h"
#include "kquant/kquant_reference.h"
#include "mlp/mlp_dense.h"
#include "mlp_test_util.h"
#include "support/device_buffer.h"
#include "support/proj_reference.h"
#include "support/sanitized.h"
#include "support/uniform_real.h"

namespace mlp_numerics_test {

namespace {

using namespace mlp_test;
using velkora::test::bf16_bits;
using velkora::test::bf16_value;
using velkora::test::blk32_index;
using velkora::test::DeviceBuffer;
using velkora::test::kSanitized;
using velkora::test::ScopedGeometry;

constexpr uint16_t kSentinel = 0x7fa5;  // a NaN the kernels never produce

double silu(double g) { return g / (1.0 + std::exp(-g)); }

// bf16 of the activation in double; the kernel computes it in fp32, so allow one bf16 step.
bool activation_close(uint16_t got, double g, double u) {
  const double want = silu(g) * u;
  const double w = bf16_value(bf16_bits(static_cast<float>(want)));
  const double d = std::fabs(bf16_value(got) - w);
  return d <= std::ldexp(std::fabs(w), -7);
}

// Operands reach the products rounded to bf16 and the fp32 sum is rounded once more: the bound of
// the projection tests (tests/oproj), from the result and the root of the summed squared products.
double tolerance(double ref, double spread) {
  return std::ldexp(std::fabs(ref), -8) + std::ldexp(spread, -6) + 1e-30;
}

// ---- SwiGLU -------------------------------------------------------------------------------------

// Gate values: random, and in the first columns of each row the edge cases.
constexpr float kEdges[] = {0.0f,  -0.0f, 1e4f,  -1e4f, 200.0f, -200.0f, 88.0f, -88.0f,
                             -INFINITY, INFINITY};

struct GateUpRows {
  int64_t M;
  bool cut;
  std::vector<uint16_t> buf;  // M x 2I values in the fused or cut layout
  velkora::GateUp at(const void* base) const {
    const auto* p = static_cast<const vk::bf16*>(base);
    return cut ? velkora::GateUp{p, p + M * kI, kI} : velkora::GateUp{p, p + kI, kGateUp};
  }
  size_t gate(int64_t r, int64_t c) const { return cut ? r * kI + c : r * kGateUp + c; }
  size_t up(int64_t r, int64_t c) const { return cut ? (M + r) * kI + c : r * kGateUp + kI + c; }

  GateUpRows(int64_t m, bool cut_layout, uint64_t seed) : M(m), cut(cut_layout), buf(m * kGateUp) {
    std::mt19937_64 rng(seed);
    velkora::test::UniformReal<float> d(-8.0f, 8.0f);
    for (int64_t r = 0; r < M; ++r)
      for (int64_t c = 0; c < kI; ++c) {
        buf[gate(r, c)] = bf16_bits(c < std::ssize(kEdges) ? kEdges[c] : d(rng));
        buf[up(r, c)] = bf16_bits(d(rng));
      }
  }
};

void expect_activation(const GateUpRows& gu, int64_t r, int64_t c, uint16_t got, int& bad) {
  const float g = static_cast<float>(bf16_value(gu.buf[gu.gate(r, c)]));
  const float u = static_cast<float>(bf16_value(gu.buf[gu.up(r, c)]));
  bool ok;
  if (g == 0.0f)  // silu(+-0) = +-0: a zero with the sign of g x u
    ok = got == bf16_bits(std::copysign(0.0f, std::signbit(g) != std::signbit(u) ? -1.0f : 1.0f));
  else if (g == -INFINITY)  // -inf / inf: the activation is NaN
    ok = (got & 0x7fff) > 0x7f80;
  else if (g < -100.0f)  // exp(-g) overflows: -0 x u
    ok = got == bf16_bits(std::copysign(0.0f, -u));
  else if (g > 100.0f)  // exp(-g) is 0: g x u, rounded once
    ok = got == bf16_bits(g * u);
  else
    ok = activation_close(got, g, u);
  if (!ok && ++bad < 5)
    ADD_FAILURE() << "row " << r << " col " << c << ": g " << g << " u " << u << " got "
                  << bf16_value(got);
}

TEST(MlpSwiglu, KernelAndRelayoutAgainstTheFormula) {
  for (bool cut : {false, true})
    for (int64_t M : {1, 2, 33}) {
      SCOPED_TRACE(testing::Message() << (cut ? "cut" : "fused") << " M=" << M);
      const GateUpRows gu(M, cut, 100 + M);
      DeviceBuffer<uint16_t> in(gu.buf), act(M * kI + 8);
      const int64_t rows = (M + 255) / 256 * 256;
      DeviceBuffer<uint16_t> laid(rows * kI);
      act.fill(kSentinel);
      float* ws = velkora::launch_swiglu<velkora::Qwen3627B>(
          gu.at(in.get()), reinterpret_cast<vk::bf16*>(act.get()), M, nullptr);
      EXPECT_EQ(reinterpret_cast<char*>(ws), reinterpret_cast<char*>(act.get()) + M * kI * 2);
      velkora::launch_swiglu_relayout(gu.at(in.get()), laid.get(), rows, nullptr, M);
      const auto a = act.host(), b = laid.host();
      int bad = 0;
      for (int64_t r = 0; r < M; ++r)
        for (int64_t c = 0; c < kI; ++c) {
          expect_activation(gu, r, c, a[r * kI + c], bad);
          // Both paths give the same bits.
          if (b[blk32_index(r, c, kI, 256, 2)] != a[r * kI + c] && ++bad < 5)
            ADD_FAILURE() << "re-layout differs at " << r << "," << c;
        }
      for (int64_t i = M * kI; i < M * kI + 8; ++i) EXPECT_EQ(a[i], kSentinel);
      for (int64_t r = M; r < rows; r += 7)
        for (int64_t c = 0; c < kI; c += 97)
          if (b[blk32_index(r, c, kI, 256, 2)] != 0 && ++bad < 5)
            ADD_FAILURE() << "pad row " << r << " not zero";
      EXPECT_EQ(bad, 0);
    }
}

// ---- weights ------------------------------------------------------------------------------------

enum class Form { Bf16, Fp8, KQuant };

// An N x K weight of which only the rows of `tiles` (128-row column tiles) are random: the
// checkpoint rows are written into a full-size source, re-laid through the public shuffle on those
// tiles' panels only, and kept dequantized (as the kernels see them, bf16) for the reference.
struct Weight {
  Form form;
  int32_t fmt;
  int64_t N, K;
  std::set<int64_t> tiles;
  std::vector<std::vector<double>> rows;  // by tile row: tiles.size() x 128 rows of K
  DeviceBuffer<uint8_t> laid, meta;
  DeviceBuffer<uint16_t> scales;

  static int64_t laid_bytes(Form f, int32_t fmt, int64_t n, int64_t k) {
    return f == Form::Bf16  ? n * k * 2
           : f == Form::Fp8 ? n * k
                            : velkora_kquant_quant_bytes(fmt, n, k);
  }

  // The checkpoint bytes of one tile's 128 rows; empty: random.
  using RowsOf = std::function<std::vector<uint8_t>(int64_t tile)>;
  bool up_half = false;  // an I x H weight re-laid through the up half's export

  Weight(Form f, int32_t format, int64_t n, int64_t k, std::set<int64_t> t, uint64_t seed,
         const RowsOf& rows_of = nullptr, bool up = false)
      : form(f),
        fmt(format),
        N(n),
        K(k),
        tiles(std::move(t)),
        laid(laid_bytes(f, format, n, k)),
        meta(f == Form::KQuant ? velkora_kquant_meta_bytes(format, n, k) : 1),
        scales(f == Form::Fp8 ? (n / 128) * (k / 128) : 1),
        up_half(up) {
    const int64_t row_bytes =
        f == Form::Bf16 ? K * 2 : f == Form::Fp8 ? K : kqref::row_bytes(fmt, K);
    DeviceBuffer<uint8_t> src(N * row_bytes);
    std::mt19937_64 rng(seed);
    std::vector<uint16_t> sc;
    if (form == Form::Fp8) {
      velkora::test::UniformReal<float> u(0.5f, 2.0f);
      sc.resize((N / 128) * (K / 128));
      for (auto& s : sc) s = bf16_bits(std::ldexp(u(rng), -8));
      DeviceBuffer<uint16_t> ssrc(sc);
      EXPECT_EQ(velkora_proj_scale_shuffle_fp8(ssrc.get(), scales.get(), N, K, nullptr),
                hipSuccess);
    }
    for (int64_t tile : tiles) {
      std::vector<uint8_t> bytes(128 * row_bytes);
      if (rows_of) {
        bytes = rows_of(tile);
      } else if (form == Form::KQuant) {
        bytes = kqref::random_rows(fmt, 128, K, seed + tile);
      } else {
        for (size_t i = 0; i < bytes.size(); ++i) {
          const uint64_t r = rng();
          if (form == Form::Fp8) {
            bytes[i] = static_cast<uint8_t>(r);
            if ((bytes[i] & 0x7f) == 0x7f) bytes[i] &= 0xf7;  // no NaN codes
          } else if (i % 2 == 0) {
            // bf16 in [-1, 1): a random sign, exponent and mantissa
            const uint16_t v = static_cast<uint16_t>((r & 0x8000) | ((118 + (r >> 16) % 9) << 7) |
                                                     ((r >> 32) & 0x7f));
            std::memcpy(&bytes[i], &v, 2);
          }
        }
      }
      EXPECT_EQ(hipMemcpy(src.get() + tile * 128 * row_bytes, bytes.data(), bytes.size(),
                          hipMemcpyHostToDevice),
                hipSuccess);
      for (int64_t r = 0; r < 128; ++r) {
        std::vector<double> v(K);
        const uint8_t* row = bytes.data() + r * row_bytes;
        if (form == Form::KQuant) {
          std::vector<float> fl(K);
          kqref::dequant_row(fmt, row, K, fl.data());
          for (int64_t k = 0; k < K; ++k) v[k] = bf16_value(kqref::bf16_bits(fl[k]));
        } else if (form == Form::Fp8) {
          const int64_t n = tile * 128 + r;
          for (int64_t k = 0; k < K; ++k)
            v[k] = bf16_value(bf16_bits(static_cast<float>(
                vk::fp8_e4m3_to_float(row[k]) * bf16_value(sc[(n / 128) * (K / 128) + k / 128]))));
        } else {
          for (int64_t k = 0; k < K; ++k) {
            uint16_t b;
            std::memcpy(&b, row + 2 * k, 2);
            v[k] = bf16_value(b);
          }
        }
        rows.push_back(std::move(v));
      }
    }
    shuffle(src.get());
  }

  // Row n of the weight (n in one of the tiles).
  const std::vector<double>& row(int64_t n) const {
    const int64_t i = std::distance(tiles.begin(), tiles.find(n / 128));
    return rows[i * 128 + n % 128];
  }

  // The public shuffle of this shape, on the chosen tiles' panels (bf16, fp8: 128 x K / 2048
  // blocks each; k-quant: the blocks that hold threads of the tiles' 32-row bands).
  void shuffle(const void* src) {
    const auto keep =
        velkora::test::proj::shuffle_tiles_only(form == Form::KQuant, K, tiles);
    vkrt::ScopedOptions o({.block_filter = keep});
    void* q = laid.get();
    const bool gate_up = N == kGateUp, half = N == kI;
    hipError_t s;
    if (form == Form::Bf16)
      s = gate_up ? velkora_mlp_gate_up_shuffle_w(src, q, nullptr)
                  : velkora_mlp_down_shuffle_w(src, q, nullptr);
    else if (form == Form::Fp8)
      s = gate_up ? velkora_mlp_gate_up_shuffle_w_fp8(src, q, nullptr)
                  : velkora_mlp_down_shuffle_w_fp8(src, q, nullptr);
    else
      s = gate_up ? velkora_mlp_gate_up_shuffle_w_kquant(fmt, src, q, meta.get(), nullptr)
          : half && up_half ? velkora_mlp_up_shuffle_w_kquant(fmt, src, q, meta.get(), nullptr)
          : half  ? velkora_mlp_gate_shuffle_w_kquant(fmt, src, q, meta.get(), nullptr)
                  : velkora_mlp_down_shuffle_w_kquant(fmt, src, q, meta.get(), nullptr);
    EXPECT_EQ(s, hipSuccess);
    if (form == Form::KQuant) {  // the pad word after the codes
      uint32_t pad = 1;
      const int64_t at = velkora_kquant_quant_bytes(fmt, N, K) - 4;
      EXPECT_EQ(hipMemcpy(&pad, laid.get() + at, 4, hipMemcpyDeviceToHost), hipSuccess);
      EXPECT_EQ(pad, 0u);
    }
  }
};


// ---- the whole MLP ------------------------------------------------------------------------------

// Gate columns 17280..17407 and the same up columns; output tiles 0 and 39.
const std::set<int64_t> kGateUpTiles = {135, 271};
const std::set<int64_t> kDownTiles = {0, 39};
bool active_column(int64_t c) { return c >= kI - 128; }

std::vector<uint16_t> random_rows_bf16(int64_t M, int64_t K, uint64_t seed) {
  std::mt19937_64 rng(seed);
  velkora::test::UniformReal<float> d(-1.0f, 1.0f);
  std::vector<uint16_t> v(M * K);
  for (auto& b : v) b = bf16_bits(d(rng));
  return v;
}

// The launches of one call run on the chosen tiles: Decode: gate/up stream, SwiGLU, down (and its
// reduction); Prefill: x re-layout, gate/up GEMM, SwiGLU re-layout, down GEMM.
std::function<bool(dim3)> mlp_filter(bool decode) {
  auto gu = [](dim3 b) { return kGateUpTiles.count(b.x % (kGateUp / 128)) != 0; };
  auto dn = [](dim3 b) { return kDownTiles.count(b.x % (kH / 128)) != 0; };
  if (decode) return per_launch({gu, all_blocks, dn});
  return per_launch({all_blocks, gu, all_blocks, dn});
}

struct MlpCase {
  std::string name;
  Form gu_form;
  int32_t gu_fmt;
  Form down_form;
  int32_t down_fmt;
};

hipError_t run_mlp(const MlpCase& c, const Weight& gu, const Weight& down, const void* x,
                   void* out, void* ws, int64_t M, int32_t decode) {
  if (c.gu_form == Form::Bf16)
    return velkora_fused_mlp(x, gu.laid.get(), down.laid.get(), out, ws, M, decode, nullptr);
  if (c.gu_form == Form::Fp8)
    return velkora_fused_mlp_fp8(x, gu.laid.get(), gu.scales.get(), down.laid.get(),
                                 down.scales.get(), out, ws, M, decode, nullptr);
  if (c.down_form == Form::KQuant)
    return velkora_fused_mlp_kquant(c.gu_fmt, c.down_fmt, x, gu.laid.get(), gu.meta.get(),
                                    down.laid.get(), down.meta.get(), out, ws, M, decode, nullptr);
  return velkora_fused_mlp_kquant_bf16_down(c.gu_fmt, x, gu.laid.get(), gu.meta.get(),
                                            down.laid.get(), out, ws, M, decode, nullptr);
}

// bf16 bits as doubles, for the references' inner loops.
std::vector<double> values_of(const std::vector<uint16_t>& b) {
  std::vector<double> v(b.size());
  for (size_t i = 0; i < b.size(); ++i) v[i] = bf16_value(b[i]);
  return v;
}

// The gate|up output (element (r, n), n < 2I, at gate_up[at(r, n)]) on the chosen columns against
// the double product with the rows gu_row(n), then out on the chosen tiles against the down
// product of the activation formed from that output.
void expect_mlp(const std::vector<uint16_t>& xs, const std::vector<uint16_t>& gate_up,
                const std::function<const std::vector<double>&(int64_t)>& gu_row,
                const std::function<int64_t(int64_t, int64_t)>& at, const std::vector<uint16_t>& o,
                const Weight& down, int64_t M) {
  const std::vector<double> xv = values_of(xs);
  int bad = 0;
  for (int64_t n = 0; n < kGateUp; ++n) {
    if (!kGateUpTiles.count(n / 128)) {
      for (int64_t r = 0; r < M; ++r)
        if (gate_up[at(r, n)] != 0 && ++bad < 5) ADD_FAILURE() << "gate|up written at " << n;
      continue;
    }
    const double* w = gu_row(n).data();
    for (int64_t r = 0; r < M; ++r) {
      double ref = 0, sq = 0;
      const double* x = xv.data() + r * kH;
      for (int64_t k = 0; k < kH; ++k) {
        const double p = x[k] * w[k];
        ref += p;
        sq += p * p;
      }
      const double got = bf16_value(gate_up[at(r, n)]);
      if (!(std::fabs(got - ref) <= tolerance(ref, std::sqrt(sq))) && ++bad < 5)
        ADD_FAILURE() << "gate|up " << r << "," << n << ": got " << got << " want " << ref;
    }
  }
  // The activation the down projection reads, bf16(silu(g) u), formed once on the active columns.
  std::vector<double> act(M * kI, 0.0);
  for (int64_t r = 0; r < M; ++r)
    for (int64_t k = 0; k < kI; ++k)
      if (active_column(k)) {
        const double g = bf16_value(gate_up[at(r, k)]);
        const double u = bf16_value(gate_up[at(r, kI + k)]);
        act[r * kI + k] = bf16_value(bf16_bits(static_cast<float>(silu(g) * u)));
      }
  for (int64_t n = 0; n < kH; ++n) {
    if (!kDownTiles.count(n / 128)) {
      for (int64_t r = 0; r < M; ++r)
        if (o[r * kH + n] != kSentinel && ++bad < 5) ADD_FAILURE() << "out written at " << n;
      continue;
    }
    const double* w = down.row(n).data();
    for (int64_t r = 0; r < M; ++r) {
      double ref = 0, sq = 0;
      const double* a = act.data() + r * kI;
      for (int64_t k = 0; k < kI; ++k) {
        if (!active_column(k)) continue;
        const double p = a[k] * w[k];
        ref += p;
        sq += p * p;
      }
      const double got = bf16_value(o[r * kH + n]);
      if (!(std::fabs(got - ref) <= tolerance(ref, std::sqrt(sq))) && ++bad < 5)
        ADD_FAILURE() << "out " << r << "," << n << ": got " << got << " want " << ref;
    }
  }
  EXPECT_EQ(bad, 0);
}


// One call on M rows: the gate|up output (the workspace's front) on the chosen columns against
// the double product, then out on the chosen tiles against the down product of the activation
// formed from that output.
void check_mlp(const MlpCase& c, const Weight& gu, const Weight& down, int64_t M, int32_t decode) {
  SCOPED_TRACE(testing::Message() << c.name << " M=" << M << (decode ? " decode" : " prefill"));
  const auto xs = random_rows_bf16(M, kH, 7 + M);
  DeviceBuffer<uint16_t> x(xs), out(M * kH);
  DeviceBuffer<uint8_t> ws(velkora_fused_mlp_workspace_bytes(M));
  ws.fill_bytes(0);
  out.fill(kSentinel);
  {
    vkrt::ScopedOptions o({.order = vkrt::Order::Random,
                           .seed = static_cast<uint64_t>(M),
                           .block_filter = mlp_filter(decode != 0)});
    ASSERT_EQ(run_mlp(c, gu, down, x.get(), out.get(), ws.get(), M, decode), hipSuccess);
  }
  std::vector<uint16_t> gate_up(M * kGateUp);
  ASSERT_EQ(hipMemcpy(gate_up.data(), ws.get(), gate_up.size() * 2, hipMemcpyDeviceToHost),
            hipSuccess);
  expect_mlp(xs, gate_up, [&](int64_t n) -> const std::vector<double>& { return gu.row(n); },
             [&](int64_t r, int64_t n) { return r * kGateUp + n; }, out.host(), down, M);
}

// The calls each weight form makes: (M, decode). Under the sanitizers Decode runs M 17 alone: the
// streams of M 1 with a partial second row band.
const std::vector<std::pair<int64_t, int32_t>> kCalls =
    kSanitized ? std::vector<std::pair<int64_t, int32_t>>{{17, 1}, {1, 0}}
               : std::vector<std::pair<int64_t, int32_t>>{{1, 1}, {17, 1}, {1, 0}};

// One weight form a test (each runs its real shapes on the CPU runtime).
class MlpForms : public testing::TestWithParam<MlpCase> {};

TEST_P(MlpForms, DecodeAndPrefill) {
  ASSERT_LT(velkora::device_num_cus(), 80);
  ScopedGeometry geometry(1);
  const MlpCase& c = GetParam();
  const Weight gu(c.gu_form, c.gu_fmt, kGateUp, kH, kGateUpTiles, 11);
  const Weight down(c.down_form, c.down_fmt, kH, kI, kDownTiles, 13);
  for (auto [M, decode] : kCalls) check_mlp(c, gu, down, M, decode);
}

INSTANTIATE_TEST_SUITE_P(
    Mlp, MlpForms,
    testing::Values(MlpCase{"bf16", Form::Bf16, 0, Form::Bf16, 0},
                    MlpCase{"fp8", Form::Fp8, 0, Form::Fp8, 0},
                    // the draft unit's chains
                    MlpCase{"q4k_q6k", Form::KQuant, 4, Form::KQuant, 6},
                    // the MLP's own chains
                    MlpCase{"iq4nl_iq4xs", Form::KQuant, 20, Form::KQuant, 23},
                    MlpCase{"q3k_bf16_down", Form::KQuant, 3, Form::Bf16, 0}),
    [](const testing::TestParamInfo<MlpCase>& i) { return i.param.name; });

// The down decode splits K from 80 compute units; at each count the result agrees with the
// reference within the fp32 sums' reassociation, and the counters it took read 0 afterwards.
TEST(MlpNumerics, DownSplitAtEachComputeUnitCount) {
  for (const char* cus : {"40", "80", "160", "320"})
    expect_in_child(
        cus,
        [] {
          constexpr int64_t M = 5;
          const Weight down(Form::Bf16, 0, kH, kI, kDownTiles, 17);
          const auto gus = random_rows_bf16(M, kGateUp, 19);
          DeviceBuffer<uint16_t> gu(gus), out(M * kH);
          DeviceBuffer<uint8_t> scratch(velkora::mlp_down_scratch_bytes(M));
          {
            auto dn = [](dim3 b) { return kDownTiles.count(b.x) != 0; };
            vkrt::ScopedOptions o({.block_filter = per_launch({all_blocks, dn})});
            velkora::mlp_swiglu_down(reinterpret_cast<const vk::bf16*>(gu.get()), kGateUp,
                                     reinterpret_cast<const vk::bf16*>(down.laid.get()),
                                     scratch.get(), reinterpret_cast<vk::bf16*>(out.get()), M,
                                     velkora::Decode, nullptr);
          }
          const auto o = out.host();
          for (int64_t n : {0, 1, 77, 127, 4992, 5119})
            for (int64_t r = 0; r < M; ++r) {
              double ref = 0, sq = 0;
              for (int64_t k = 0; k < kI; ++k) {
                const double g = bf16_value(gus[r * kGateUp + k]);
                const double u = bf16_value(gus[r * kGateUp + kI + k]);
                const double p = bf16_value(bf16_bits(static_cast<float>(silu(g) * u))) *
                                 down.row(n)[k];
                ref += p;
                sq += p * p;
              }
              EXPECT_NEAR(bf16_value(o[r * kH + n]), ref, tolerance(ref, std::sqrt(sq)));
            }
          velkora::test::proj::expect_pool_clear();
          return std::string(testing::Test::HasFailure() ? "failed" : "ok");
        },
        "ok");
}

// The gate and up halves of one format, re-laid apart and projected at N 17408, give the bits of
// the fused 34816-column projection's two halves, in Decode and Prefill.
TEST(MlpNumerics, HalvesEqualTheFusedProjection) {
  ScopedGeometry geometry(1);
  constexpr int32_t fmt = 23;
  constexpr int64_t kGateTile = 5, kUpTile = 100;
  auto gate_rows = [](int64_t t) { return kqref::random_rows(fmt, 128, kH, 1000 + t); };
  auto up_rows = [](int64_t t) { return kqref::random_rows(fmt, 128, kH, 2000 + t); };
  const Weight fused(Form::KQuant, fmt, kGateUp, kH, {kGateTile, 136 + kUpTile}, 0,
                     [&](int64_t t) { return t < 136 ? gate_rows(t) : up_rows(t - 136); });
  const Weight gate(Form::KQuant, fmt, kI, kH, {kGateTile}, 0, gate_rows);
  const Weight up(Form::KQuant, fmt, kI, kH, {kUpTile}, 0, up_rows, true);
  {
    // The up half's export re-lays the gate rows into the very planes the gate half's export
    // wrote.
    const Weight gate_as_up(Form::KQuant, fmt, kI, kH, {kGateTile}, 0, gate_rows, true);
    EXPECT_TRUE(gate_as_up.laid.host() == gate.laid.host());
    EXPECT_TRUE(gate_as_up.meta.host() == gate.meta.host());
  }
  for (int32_t mode : {velkora::Decode, velkora::Prefill}) {
    const int64_t M = mode == velkora::Decode ? 17 : 1;
    SCOPED_TRACE(testing::Message() << "M=" << M);
    DeviceBuffer<uint16_t> x(random_rows_bf16(M, kH, 23)), out_f(M * kGateUp), out_g(M * kI),
        out_u(M * kI);
    DeviceBuffer<uint8_t> scratch(velkora::mlp_gate_up_scratch_bytes(M));
    auto project = [&](const Weight& w, void* out, int64_t tile, int64_t N) {
      auto pick = [tile, N](dim3 b) { return b.x % (N / 128) == static_cast<uint32_t>(tile); };
      vkrt::ScopedOptions o({.block_filter = mode == velkora::Decode
                                                 ? per_launch({pick})
                                                 : per_launch({all_blocks, pick})});
      const auto* a = reinterpret_cast<const vk::bf16*>(x.get());
      const auto* q = reinterpret_cast<const uint32_t*>(w.laid.get());
      auto* c = reinterpret_cast<vk::bf16*>(out);
      if (N == kGateUp)
        velkora::mlp_gate_up_kquant(fmt, a, q, w.meta.get(), scratch.get(), c, M,
                                    static_cast<velkora::ProjMode>(mode), nullptr);
      else
        velkora::gemm_core::dispatch_proj_by_format<kI, kH, velkora::DENSE_PROJECTION,
                                                    velkora::gemm_core::MlpHolder>(
            fmt, a, q, w.meta.get(), scratch.get(), c, M, "mlp_gate_kquant", mode, nullptr);
    };
    // The fused projection's two tiles: gate tile 5 and up tile 136 + 100.
    project(fused, out_f.get(), kGateTile, kGateUp);
    project(fused, out_f.get(), 136 + kUpTile, kGateUp);
    project(gate, out_g.get(), kGateTile, kI);
    project(up, out_u.get(), kUpTile, kI);
    const auto f = out_f.host(), g = out_g.host(), u = out_u.host();
    int bad = 0, nonzero = 0;
    for (int64_t r = 0; r < M; ++r)
      for (int64_t j = 0; j < 128; ++j) {
        const int64_t cg = kGateTile * 128 + j, cu = kUpTile * 128 + j;
        nonzero += g[r * kI + cg] != 0;
        if (f[r * kGateUp + cg] != g[r * kI + cg] && ++bad < 5)
          ADD_FAILURE() << "gate " << r << "," << cg;
        if (f[r * kGateUp + kI + cu] != u[r * kI + cu] && ++bad < 5)
          ADD_FAILURE() << "up " << r << "," << cu;
      }
    EXPECT_EQ(bad, 0);
    EXPECT_GT(nonzero, M * 100);
  }
}

// ---- the gate|up cut ---------------------------------------------------------------------------

// The whole MLP with gate and up halves in two formats (the cut layout), with both down forms, in
// Decode (the segmented pair: split for Q4_K gate with Q8_0 up, unsplit for Q6_K with Q3_K) and
// Prefill (the two projections), one test per pair. The halves' chosen tile is 135 (the fused
// tiles 135 and 271).
struct SplitCase {
  const char* name;
  int32_t gate, up;
  Form down_form;
  int32_t down_fmt;
};

class MlpSplitForms : public testing::TestWithParam<SplitCase> {};

TEST_P(MlpSplitForms, DecodeAndPrefill) {
  ASSERT_LT(velkora::device_num_cus(), 80);
  ScopedGeometry geometry(1);
  const std::set<int64_t> half_tiles = {135};
  auto keep = [](int64_t tile) { return tile == 135; };
  const SplitCase& c = GetParam();
  const Weight gate(Form::KQuant, c.gate, kI, kH, half_tiles, 51);
  const Weight up(Form::KQuant, c.up, kI, kH, half_tiles, 53, nullptr, true);
  const Weight down(c.down_form, c.down_fmt, kH, kI, kDownTiles, 13);
  const bool split = c.up == 8;
  for (auto [M, decode] : kCalls) {
    SCOPED_TRACE(testing::Message() << "gate " << c.gate << " up " << c.up << " M=" << M
                                    << (decode ? " decode" : " prefill"));
    const auto xs = random_rows_bf16(M, kH, 7 + M);
    DeviceBuffer<uint16_t> x(xs), out(M * kH);
    DeviceBuffer<uint8_t> ws(velkora_fused_mlp_workspace_bytes(M));
    ws.fill_bytes(0);
    out.fill(kSentinel);
    auto pair = [keep](dim3 b) { return keep(b.x < 136 ? b.x : (b.x - 136) % 136); };
    auto half = [keep](dim3 b) { return keep(b.x % 136); };
    auto dn = [](dim3 b) { return kDownTiles.count(b.x % (kH / 128)) != 0; };
    std::vector<std::function<bool(dim3)>> launches;
    if (decode)  // the pair (its reduction), the SwiGLU, the down projection
      launches = split ? decltype(launches){pair, all_blocks, all_blocks, dn}
                       : decltype(launches){pair, all_blocks, dn};
    else  // each half: x re-laid, its GEMM; the SwiGLU re-layout; the down GEMM
      launches = {all_blocks, half, all_blocks, half, all_blocks, dn};
    {
      vkrt::ScopedOptions o({.order = vkrt::Order::Random,
                             .seed = static_cast<uint64_t>(M),
                             .block_filter = per_launch(launches)});
      const auto* gq = gate.laid.get();
      const auto* uq = up.laid.get();
      const hipError_t st =
          c.down_form == Form::KQuant
              ? velkora_fused_mlp_kquant_split(c.gate, c.up, c.down_fmt, x.get(), gq,
                                               gate.meta.get(), uq, up.meta.get(),
                                               down.laid.get(), down.meta.get(), out.get(),
                                               ws.get(), M, decode, nullptr)
              : velkora_fused_mlp_kquant_split_bf16_down(c.gate, c.up, x.get(), gq,
                                                         gate.meta.get(), uq, up.meta.get(),
                                                         down.laid.get(), out.get(), ws.get(),
                                                         M, decode, nullptr);
      ASSERT_EQ(st, hipSuccess);
    }
    std::vector<uint16_t> gate_up(M * kGateUp);
    ASSERT_EQ(hipMemcpy(gate_up.data(), ws.get(), gate_up.size() * 2, hipMemcpyDeviceToHost),
              hipSuccess);
    expect_mlp(
        xs, gate_up,
        [&](int64_t n) -> const std::vector<double>& {
          return n < kI ? gate.row(n) : up.row(n - kI);
        },
        [M](int64_t r, int64_t n) { return n < kI ? r * kI + n : (M + r) * kI + n - kI; },
        out.host(), down, M);
  }
}

INSTANTIATE_TEST_SUITE_P(Pairs, MlpSplitForms,
                         testing::Values(SplitCase{"q4k_q8_q5k_down", 4, 8, Form::KQuant, 5},
                                         SplitCase{"q6k_q3k_bf16_down", 6, 3, Form::Bf16, 0}),
                         [](const testing::TestParamInfo<SplitCase>& i) { return i.param.name; });

// The pair's two blocks against the single projections of the halves, bit for bit: the gate
// block is the gate half's decode stream; the up block the up half's decode stream (unsplit
// pairs) or its split-K projection at the pair's sk (split pairs). Both within tolerance of the
// double product of the GGUF-dequantised weights. Partials left NaN by an earlier call change
// nothing, and nothing past the two blocks or the partials is written. Column tiles 0 and 135
// (under the sanitizers 135 alone, the last: the first runs the same code at offset 0).
const std::set<int64_t> kPairTiles =
    kSanitized ? std::set<int64_t>{135} : std::set<int64_t>{0, 135};
struct PairCase {
  int32_t gate, up;
  int sk;  // 0: unsplit
};

// The up half's split-K projection of Q8_0 at sk, S rows (the draft unit's rung launchers).
template <int Sk>
void up_split_q8(const vk::bf16* a, const velkora::gemm_core::KQuantWeight& w, float* ws,
                 vk::bf16* c, int64_t M) {
  using velkora::gemm_core::WDenseKQuant;
  auto run = [&](auto s_tag) {
    constexpr int S = decltype(s_tag)::value;
    using Cfg = velkora::gemm_core::ProjSplitKConfigFor<WDenseKQuant<8>, 0, kH, Sk, S>;
    const typename Cfg::Params rec{a, w, ws, c, M, kI, kH, 0, nullptr};
    EXPECT_EQ((velkora::gemm_core::launch_proj_decode_splitk<WDenseKQuant<8>, 0, kH, Sk, S>(
                  rec, kI, nullptr)),
              hipSuccess);
  };
  if (M <= 16)
    run(std::integral_constant<int, 16>{});
  else
    run(std::integral_constant<int, 32>{});
}

void check_pair(const PairCase& c, const Weight& gate, const Weight& up, int64_t M) {
  SCOPED_TRACE(testing::Message() << "gate " << c.gate << " up " << c.up << " M=" << M);
  constexpr int64_t kCanary = 64;
  const auto xs = random_rows_bf16(M, kH, 41 + M);
  DeviceBuffer<uint16_t> x(xs), out(2 * M * kI + kCanary), single(2 * M * kI);
  DeviceBuffer<float> partials(4 * M * kI + kCanary), ws(4 * M * kI);
  out.fill(kSentinel);
  single.fill(kSentinel);
  partials.fill(std::numeric_limits<float>::quiet_NaN());
  const auto* a = reinterpret_cast<const vk::bf16*>(x.get());
  const auto* gq = reinterpret_cast<const uint32_t*>(gate.laid.get());
  const auto* uq = reinterpret_cast<const uint32_t*>(up.laid.get());
  auto* o = reinterpret_cast<vk::bf16*>(out.get());
  auto* so = reinterpret_cast<vk::bf16*>(single.get());
  auto keep = [](int64_t t) { return kPairTiles.count(t) != 0; };
  {
    vkrt::ScopedOptions opt({.order = vkrt::Order::Random,
                             .seed = static_cast<uint64_t>(M),
                             .block_filter = per_launch({[keep](dim3 b) {
                               return keep(b.x < 136 ? b.x : (b.x - 136) % 136);
                             }})});
    velkora::mlp_gate_up_cut(c.gate, c.up, a, gq, gate.meta.get(), uq, up.meta.get(),
                             partials.get(), o, M, velkora::Decode, nullptr);
    EXPECT_EQ(hipGetLastError(), hipSuccess);
  }
  {
    vkrt::ScopedOptions opt({.block_filter = [keep](dim3 b) { return keep(b.x); }});
    auto single_half = [&](int32_t fmt, const uint32_t* q, const uint8_t* m, vk::bf16* c_out) {
      velkora::gemm_core::dispatch_proj_by_format<kI, kH, velkora::DENSE_PROJECTION,
                                                  velkora::gemm_core::MlpHolder>(
          fmt, a, q, m, nullptr, c_out, M, "mlp_half", velkora::Decode, nullptr);
    };
    single_half(c.gate, gq, gate.meta.get(), so);
    if (c.sk == 0)
      single_half(c.up, uq, up.meta.get(), so + M * kI);
    else if (c.sk == 2)
      up_split_q8<2>(a, {uq, up.meta.get()}, ws.get(), so + M * kI, M);
    else
      up_split_q8<4>(a, {uq, up.meta.get()}, ws.get(), so + M * kI, M);
  }
  const auto got = out.host(), want = single.host();
  const std::vector<double> xv = values_of(xs);
  int bad = 0;
  for (int64_t h = 0; h < 2; ++h)
    for (int64_t r = 0; r < M; ++r)
      for (int64_t n = 0; n < kI; ++n) {
        if (!keep(n / 128)) continue;
        const size_t i = (h * M + r) * kI + n;
        if (got[i] != want[i] && ++bad < 5)
          ADD_FAILURE() << (h ? "up " : "gate ") << r << "," << n << ": " << got[i] << " vs "
                        << want[i];
        const double* w = (h ? up.row(n) : gate.row(n)).data();
        const double* x = xv.data() + r * kH;
        double ref = 0, sq = 0;
        for (int64_t k = 0; k < kH; ++k) {
          const double p = x[k] * w[k];
          ref += p;
          sq += p * p;
        }
        if (!(std::fabs(bf16_value(got[i]) - ref) <= tolerance(ref, std::sqrt(sq))) && ++bad < 5)
          ADD_FAILURE() << (h ? "up " : "gate ") << r << "," << n << ": got "
                        << bf16_value(got[i]) << " want " << ref;
      }
  for (int64_t i = 2 * M * kI; i < 2 * M * kI + kCanary; ++i)
    if (got[i] != kSentinel && ++bad < 5) ADD_FAILURE() << "written past the up block at " << i;
  const auto p = partials.host();
  for (int64_t i = c.sk * M * kI; i < 4 * M * kI + kCanary; i += 97)
    if (!std::isnan(p[i]) && ++bad < 5) ADD_FAILURE() << "partial written past sk planes at " << i;
  EXPECT_EQ(bad, 0);
  velkora::test::proj::expect_pool_clear();
}

TEST(MlpPairNumerics, BlocksAreTheSingleProjections) {
  ScopedGeometry geometry(1);
  const std::set<int64_t>& tiles = kPairTiles;
  for (const PairCase& c : {PairCase{3, 8, 4}, PairCase{4, 8, 2}, PairCase{8, 3, 0},
                            PairCase{20, 23, 0}}) {
    const Weight gate(Form::KQuant, c.gate, kI, kH, tiles, 31 + c.gate);
    const Weight up(Form::KQuant, c.up, kI, kH, tiles, 37 + c.up, nullptr, true);
    for (int64_t M : {1, 17}) check_pair(c, gate, up, M);
  }
}

// Decode with 32 rows takes the pair, with 33 the two projections: the first 32 rows agree, bit
// for bit for an unsplit pair (both roads run the 32-row decode stream of each half).
TEST(MlpPairNumerics, ThirtyTwoRowsAgreeWithThirtyThree) {
  ScopedGeometry geometry(1);
  const std::set<int64_t> tiles = {135};
  const Weight gate(Form::KQuant, 8, kI, kH, tiles, 61);
  const Weight up(Form::KQuant, 3, kI, kH, tiles, 67, nullptr, true);
  const auto xs = random_rows_bf16(33, kH, 71);
  DeviceBuffer<uint16_t> x(xs);
  std::vector<uint16_t> outs[2];
  for (int64_t M : {32, 33}) {
    DeviceBuffer<uint16_t> out(2 * M * kI);
    DeviceBuffer<float> scratch(4 * M * kI);
    out.fill(0);
    scratch.fill(0.0f);
    // The pair's two tiles, or each projection's tile.
    vkrt::ScopedOptions opt({.block_filter = [](dim3 b) { return b.x % 136 == 135; }});
    velkora::mlp_gate_up_cut(8, 3, reinterpret_cast<const vk::bf16*>(x.get()),
                             reinterpret_cast<const uint32_t*>(gate.laid.get()), gate.meta.get(),
                             reinterpret_cast<const uint32_t*>(up.laid.get()), up.meta.get(),
                             scratch.get(), reinterpret_cast<vk::bf16*>(out.get()), M,
                             velkora::Decode, nullptr);
    EXPECT_EQ(hipGetLastError(), hipSuccess);
    outs[M - 32] = out.host();
  }
  int bad = 0, nonzero = 0;
  for (int64_t h = 0; h < 2; ++h)
    for (int64_t r = 0; r < 32; ++r)
      for (int64_t n = 135 * 128; n < kI; ++n) {
        const uint16_t p = outs[0][(h * 32 + r) * kI + n], q = outs[1][(h * 33 + r) * kI + n];
        nonzero += p != 0;
        if (p != q && ++bad < 5) ADD_FAILURE() << h << " " << r << "," << n;
      }
  EXPECT_EQ(bad, 0);
  EXPECT_GT(nonzero, 2 * 32 * 120);
}

}  // namespace

}  // namespace mlp_numerics_test
