// The output projection end to end through the C API on the CPU runtime, against a plain double
// reference: gate (x times the sigmoid of its gate value), then the projection. Weights are random
// and re-laid through the public shuffles; real shapes run a few chosen column tiles.
#include <velkora/velkora.h>
#include <vkrt/runtime.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "attention/full/out_scale_oproj.h"
#include "gemm_core/blk32_test_support.h"
#include "oproj_test_util.h"
#include "support/device_buffer.h"
#include "support/entry_weight.h"
#include "support/kquant_params.h"
#include "support/sanitized.h"
#include "support/uniform_real.h"

namespace {

using namespace oproj_test;
using velkora::test::bf16_bits;
using velkora::test::bf16_value;
using velkora::test::DeviceBuffer;
using velkora::test::kSanitized;

constexpr uint16_t kNan = 0x7fc0;
using velkora::test::entry::compare_tiles;
using velkora::test::entry::kSentinel;
using velkora::test::entry::tolerance;

double sigmoid(double g) { return 1.0 / (1.0 + std::exp(-g)); }

// The attention output x and the fused QKV rows that carry the gate, laid out as the QKV projection
// writes them (per head: 256 query values, then 256 gate values; keys and values after the heads).
// Everything in the fused rows but the gate halves is NaN, so reading a wrong half shows.
struct Activation {
  int64_t M, K, stride, gate_offset;
  std::vector<uint16_t> x, fused;
  std::vector<double> gated;  // x * sigmoid(g), M x K

  Activation(int64_t m, int64_t k, uint64_t seed) : M(m), K(k) {
    VelkoraModelConfig cfg;
    velkora_model_config(&cfg);
    stride = cfg.qkv_width;
    gate_offset = cfg.gate_offset;
    std::mt19937_64 rng(seed);
    velkora::test::UniformReal<float> ux(-2.0f, 2.0f), ug(-6.0f, 6.0f);
    x.resize(M * K);
    fused.assign(M * stride, kNan);
    gated.resize(M * K);
    for (int64_t r = 0; r < M; ++r)
      for (int64_t c = 0; c < K; ++c) {
        const uint16_t xb = bf16_bits(ux(rng)), gb = bf16_bits(ug(rng));
        x[r * K + c] = xb;
        fused[r * stride + gate_offset + (c / 256) * cfg.q_head_stride + c % 256] = gb;
        gated[r * K + c] = bf16_value(xb) * sigmoid(bf16_value(gb));
      }
  }
};

// The attention output projection's weight (bf16 of every binade from 2^-9, fp8 or k-quant
// blocks; entry::CheckpointWeight) re-laid by the public shuffles, and the operator through its
// export.
using Form = velkora::test::entry::WForm;

velkora::test::entry::Relay relay_of(Form f, int32_t fmt) {
  if (f == Form::Bf16)
    return [](const void* src, void* laid, void*) {
      return velkora_attn_out_scale_oproj_shuffle_w(src, laid, nullptr);
    };
  if (f == Form::Fp8)
    return [](const void* src, void* laid, void*) {
      return velkora_attn_out_scale_oproj_shuffle_w_fp8(src, laid, nullptr);
    };
  return [fmt](const void* src, void* laid, void* meta) {
    return velkora_attn_out_scale_oproj_shuffle_w_kquant(fmt, src, laid, meta, nullptr);
  };
}

struct Weight : velkora::test::entry::CheckpointWeight {
  Weight(Form f, int64_t n, int64_t k, uint64_t seed, int32_t format = 0)
      : CheckpointWeight(f, format, n, k, seed, relay_of(f, format),
                         velkora::test::entry::Values::Binades) {}

  std::string name() const {
    return form == Form::Bf16 ? "bf16" : form == Form::Fp8 ? "fp8" : "k-quant " + std::to_string(fmt);
  }

  // The operator through its export (laid_extra: the fp8 scales or the k-quant meta plane).
  hipError_t run(const void* x, const void* gate, int64_t stride, void* scratch, void* out,
                 int64_t M, int32_t decode) const {
    if (form == Form::Bf16)
      return velkora_attn_out_scale_oproj(x, gate, stride, laid.get(), scratch, out, M, decode,
                                          nullptr);
    if (form == Form::Fp8)
      return velkora_attn_out_scale_oproj_fp8(x, gate, stride, laid.get(), laid_extra.get(),
                                              scratch, out, M, decode, nullptr);
    return velkora_attn_out_scale_oproj_kquant(fmt, x, gate, stride,
                                               reinterpret_cast<const uint32_t*>(laid.get()),
                                               laid_extra.get(), scratch, out, M, decode, nullptr);
  }
};

// Runs the operator for the active geometry (shape s) and checks the chosen 128-column tiles of
// every row against the reference; every other output stays untouched. Returns the output and,
// per checked element, the reference and the spread of its products.
struct Result {
  std::vector<uint16_t> out;
  std::vector<double> ref, spread;
};
Result run_case(const Shape& s, const Weight& w, const Activation& act, int32_t decode,
                const std::set<int64_t>& tiles) {
  SCOPED_TRACE(testing::Message() << w.name() << " geometry " << s.geometry
                                  << " M=" << act.M << (decode ? " decode" : " prefill"));
  const int64_t M = act.M, N = s.N;
  DeviceBuffer<uint16_t> x(act.x), fused(act.fused), out(M * N);
  DeviceBuffer<uint8_t> scratch(velkora_attn_out_scale_oproj_scratch_bytes(M));
  scratch.fill_bytes(0xff);  // NaN: whatever the projection reads must have been written first
  out.fill(kSentinel);
  {
    // The first launch (the gate or the gating re-layout) runs whole; the projection only on the
    // chosen column tiles (block x of both GEMM paths is the column tile, modulo N / 128).
    vkrt::ScopedOptions o({.order = vkrt::Order::Random,
                           .seed = static_cast<uint64_t>(M),
                           .block_filter = later_launches_only(1, [&](dim3 b) {
                             return tiles.count(b.x % (N / 128)) != 0;
                           })});
    EXPECT_EQ(w.run(x.get(), fused.get() + act.gate_offset, act.stride, scratch.get(), out.get(),
                    M, decode),
              hipSuccess);
  }
  Result r{out.host(), std::vector<double>(M * N, 0.0), std::vector<double>(M * N, 0.0)};
  EXPECT_EQ(compare_tiles(w, act.gated, r.out, M, tiles, &r.ref, &r.spread), 0);
  return r;
}

// Prefill and Decode compute the same operator. With bf16 and fp8 weights both project the same
// bf16 gated activation with the same bf16 weights, so they differ only by the order of the fp32
// sums: an ulp of the result at most, or a tiny fraction of the spread where the sum cancels. The
// k-quant paths may dequantize the weights at different precisions; they agree within the
// reference tolerance.
void expect_same(const Weight& w, const Result& p, const Result& d) {
  ASSERT_EQ(p.out.size(), d.out.size());
  int64_t bad = 0;
  for (size_t i = 0; i < p.out.size(); ++i) {
    if (p.out[i] == kSentinel || d.out[i] == kSentinel) {
      if (p.out[i] != d.out[i] && bad++ < 5) ADD_FAILURE() << "only one path wrote " << i;
      continue;
    }
    const double a = bf16_value(p.out[i]), b = bf16_value(d.out[i]);
    const double bound =
        w.form == Form::KQuant
            ? tolerance(p.ref[i], p.spread[i])
            : std::ldexp(std::max(std::fabs(a), std::fabs(b)), -7) + std::ldexp(p.spread[i], -16);
    if (!(std::fabs(a - b) <= bound) && bad++ < 5)
      ADD_FAILURE() << "element " << i << ": prefill " << a << ", decode " << b;
  }
  EXPECT_EQ(bad, 0);
}

// Geometry 0 (K 4096, N 2048) for each weight form at M = 1, 5 and 300 in both modes, one input per
// M; one column tile at each end of the width and one inside. Under the sanitizers the last tile
// alone at M 1 and 300: M 5 takes the decode stream of M 1 and the GEMM path of M 300, and the
// other tiles run the same code at other offsets.
using Rows = std::vector<int64_t>;
const Rows kRows = kSanitized ? Rows{1, 300} : Rows{1, 5, 300};
const std::set<int64_t> kTiles = kSanitized ? std::set<int64_t>{15} : std::set<int64_t>{0, 9, 15};

void run_both_modes(const Weight& w, const Rows& rows) {
  const Shape& s = kShapes[0];
  for (int64_t M : rows) {
    const Activation act(M, s.K, M);
    expect_same(w, run_case(s, w, act, 0, kTiles), run_case(s, w, act, 1, kTiles));
  }
}

TEST(OprojNumerics, Bf16BothModes) {
  ASSERT_EQ(velkora_select_geometry(0), 0);
  run_both_modes(Weight(Form::Bf16, 2048, 4096, 100), kRows);
}

TEST(OprojNumerics, Fp8BothModes) {
  ASSERT_EQ(velkora_select_geometry(0), 0);
  run_both_modes(Weight(Form::Fp8, 2048, 4096, 101), kRows);
}

// K-quant weights of geometry 0, one test per format (ctest runs them side by side).
struct KQuantCase {
  int32_t fmt;
  uint64_t seed;
  Rows rows;
};

class OprojKQuantNumerics : public testing::TestWithParam<KQuantCase> {};

TEST_P(OprojKQuantNumerics, BothModes) {
  ASSERT_EQ(velkora_select_geometry(0), 0);
  const KQuantCase& c = GetParam();
  run_both_modes(Weight(Form::KQuant, 2048, 4096, c.seed, c.fmt), c.rows);
}

INSTANTIATE_TEST_SUITE_P(Formats, OprojKQuantNumerics,
                         testing::Values(KQuantCase{velkora::kQ4_K, 102, kRows},
                                         KQuantCase{velkora::kQ8_0, 103, kRows},
                                         KQuantCase{velkora::kIQ4_XS, 104, {5}}),
                         [](const testing::TestParamInfo<KQuantCase>& i) {
                           return velkora::test::format_name(i.param.fmt);
                         });

// The other two shapes: geometry 1 (no split at 40 compute units) and geometry 3 (split in 2), one
// weight form each on the given column tiles (the geometry selected before the weight is re-laid).
void run_geometry(const Shape& s, const Weight& w, int64_t M, uint64_t act_seed,
                  const std::set<int64_t>& tiles) {
  const Activation act(M, s.K, act_seed);
  expect_same(w, run_case(s, w, act, 0, tiles), run_case(s, w, act, 1, tiles));
}

TEST(OprojNumerics, Geometry1Fp8) {
  ASSERT_EQ(velkora_select_geometry(1), 0);
  run_geometry(kShapes[1], Weight(Form::Fp8, 5120, 6144, 7), 5, 8, {39});
}

// Under the sanitizers the last column tile alone.
TEST(OprojNumerics, Geometry3Bf16) {
  ASSERT_EQ(velkora_select_geometry(3), 0);
  run_geometry(kShapes[2], Weight(Form::Bf16, 2560, 6144, 9), 257, 10,
               kSanitized ? std::set<int64_t>{19} : std::set<int64_t>{0, 19});
}

TEST(OprojNumerics, Geometry3Q6K) {
  ASSERT_EQ(velkora_select_geometry(3), 0);
  run_geometry(kShapes[2], Weight(Form::KQuant, 2560, 6144, 11, velkora::kQ6_K), 3, 12, {5});
}

// The gate kernel of the decode path and the gating loader of the prefill re-layout give the same
// bits for every element, each within a bf16 rounding of x * sigmoid(g); the re-layout's pad rows
// are zero.
TEST(OprojNumerics, GateKernelAndGatingLoaderAgree) {
  for (const Shape& s : kShapes) {
    SCOPED_TRACE(s.tag);
    ASSERT_EQ(velkora_select_geometry(s.geometry), 0);
    const int64_t M = 33, R = 256, K = s.K;
    const Activation act(M, K, 40 + s.geometry);
    DeviceBuffer<uint16_t> x(act.x), fused(act.fused), rowmajor(M * K), blk(R * K);
    rowmajor.fill(kNan);
    blk.fill(kNan);
    const auto* gate = reinterpret_cast<const vk::bf16*>(fused.get() + act.gate_offset);
    switch (s.geometry) {
      case 0:
        velkora::launch_out_scale<velkora::Qwen36MoeA3B>(
            reinterpret_cast<const vk::bf16*>(x.get()), gate, act.stride, rowmajor.get(), M,
            nullptr);
        break;
      case 1:
        velkora::launch_out_scale<velkora::Qwen3627B>(reinterpret_cast<const vk::bf16*>(x.get()),
                                                      gate, act.stride, rowmajor.get(), M, nullptr);
        break;
      default:
        velkora::launch_out_scale<velkora::Qwen38FlashNext>(
            reinterpret_cast<const vk::bf16*>(x.get()), gate, act.stride, rowmajor.get(), M,
            nullptr);
    }
    {
      // The prefill entry with only its re-layout running (the projection runs no block).
      vkrt::ScopedOptions o({.block_filter = later_launches_only(1, [](dim3) { return false; })});
      (void)velkora_attn_out_scale_oproj(x.get(), fused.get() + act.gate_offset, act.stride,
                                         fake(0x1000), blk.get(), fake(0x2000), M, 0, nullptr);
    }
    const auto rm = rowmajor.host(), bl = blk.host();
    int64_t bad = 0;
    for (int64_t r = 0; r < R; ++r)
      for (int64_t c = 0; c < K; ++c) {
        const uint16_t b = bl[velkora::test::blk32_index(r, c, K, 256, 2)];
        if (r >= M) {
          if (b != 0 && bad++ < 5) ADD_FAILURE() << "pad row " << r << " col " << c << ": " << b;
          continue;
        }
        const uint16_t a = rm[r * K + c];
        const double want = act.gated[r * K + c];
        if ((a != b || !(std::fabs(bf16_value(a) - want) <= std::ldexp(std::fabs(want), -8))) &&
            bad++ < 5)
          ADD_FAILURE() << "(" << r << "," << c << "): kernel " << bf16_value(a) << ", loader "
                        << bf16_value(b) << ", want " << want;
      }
    EXPECT_EQ(bad, 0);
  }
}

}  // namespace
