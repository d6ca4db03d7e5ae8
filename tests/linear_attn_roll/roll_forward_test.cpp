// The roll-forward scheme through the public C interface, on geometry 0: a decode with a retain
// record leaves both state pools bit for bit as they were and writes the outputs a plain decode
// writes; velkora_linear_attn_advance over the retained rows then leaves both pools bit for bit as
// the plain decode left them. The retained blocks hold what their names say: the C pre-conv
// columns and the 2 HV b|a logits of every row (against a double product of the weights), and the
// post-conv rows (against the conv of the pre-conv rows over each sequence's read slot).
// Two input-projection forms, whose b|a rows sit at different strides (the fused bf16 row of E
// columns; the k-quant halves' b|a plane of 128), and both slot arrangements (write slots apart
// from the read slots, and in place).
#include <velkora/velkora.h>
#include <vkrt/runtime.h>

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <memory>
#include <random>
#include <vector>

#include "linear_attention/la_test_util.h"
#include "support/entry_weight.h"

namespace {

using namespace la_test;
using velkora::test::entry::CheckpointWeight;
using velkora::test::entry::WForm;

constexpr int64_t kH = 2048, kC = 8192, kV = 4096, kHV = 32, kE = 12416;
constexpr int64_t kB = 2, kT = 2, kM = kB * kT;
constexpr int64_t kSlots = 4;
constexpr int64_t kConvSlot = 3 * kC;            // bf16 values a conv-state slot
constexpr int64_t kDeltaSlot = kHV * 128 * 128;  // fp32 values a delta-rule slot

enum class InForm { FusedBf16, HalvesQ4KQ6K };

// One layer's weights in one input-projection form (bf16 output projection), with the gate
// vectors, conv taps and gated-norm weight every form shares.
struct Layer {
  InForm form;
  std::unique_ptr<CheckpointWeight> fused, qkv, z, ba, out;
  Bf16Data conv_w, norm_w;
  std::vector<float> decay, bias;
  DeviceBuffer<uint16_t> d_conv_w, d_norm_w;
  DeviceBuffer<float> d_decay, d_bias;

  explicit Layer(InForm f)
      : form(f),
        conv_w(random_bf16(kC * 4, -0.5f, 0.5f, 11)),
        norm_w(random_bf16(128, 0.5f, 1.5f, 12)),
        decay(random_f32(kHV, -1.0f, 1.5f, 13)),
        bias(random_f32(kHV, -0.5f, 0.5f, 14)),
        d_conv_w(conv_w.bits),
        d_norm_w(norm_w.bits),
        d_decay(decay),
        d_bias(bias) {
    using velkora::test::entry::Relay;
    const Relay bf16_out = [](const void* s, void* d, void*) {
      return velkora_linear_out_proj_shuffle_w(s, d, nullptr);
    };
    out = std::make_unique<CheckpointWeight>(WForm::Bf16, 8, kH, kV, 21, bf16_out);
    if (f == InForm::FusedBf16) {
      fused = std::make_unique<CheckpointWeight>(
          WForm::Bf16, 8, kE, kH, 22,
          [](const void* s, void* d, void*) { return velkora_linear_in_proj_shuffle_w(s, d, nullptr); });
      return;
    }
    qkv = std::make_unique<CheckpointWeight>(
        WForm::KQuant, 4, kC, kH, 23, [](const void* s, void* q, void* m) {
          return velkora_linear_in_proj_qkv_shuffle_w_kquant(4, s, q, m, nullptr);
        });
    z = std::make_unique<CheckpointWeight>(
        WForm::KQuant, 6, kV, kH, 24, [](const void* s, void* q, void* m) {
          return velkora_linear_in_proj_z_shuffle_w_kquant(6, s, q, m, nullptr);
        });
    ba = std::make_unique<CheckpointWeight>(
        WForm::Bf16, 8, 128, kH, 25,
        [](const void* s, void* d, void*) { return velkora_linear_in_proj_ba_shuffle_w(s, d, nullptr); });
  }

  // The weight row that yields in_proj column c of the qkv columns (c < C) or of the b|a block
  // (c = C + V + j), dequantised.
  void in_row(int64_t c, std::vector<double>& row) const {
    if (form == InForm::FusedBf16) return fused->row(c, row);
    if (c < kC) return qkv->row(c, row);
    ba->row(c - kC - kV, row);
  }

  // The layer over x (M = B x T rows): a decode reading t2 and writing t3, or with `retain` a
  // roll-forward decode.
  hipError_t decode(const DeviceBuffer<uint16_t>& x, const int32_t* t2, const int32_t* t3,
                    void* conv_pool, float* delta_pool, void* workspace, void* y,
                    const LinearAttnRetain* retain) const {
    const bool halves = form == InForm::HalvesQ4KQ6K;
    return velkora_fused_linear_attn(
        x.get(), nullptr, nullptr, 1e-6f, halves ? nullptr : fused->laid.get(), d_conv_w.get(),
        d_decay.get(), d_bias.get(), d_norm_w.get(), out->laid.get(), nullptr, nullptr,
        halves ? ba->laid.get() : nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, 8, 8,
        halves ? qkv->laid.get() : nullptr, halves ? qkv->laid_extra.get() : nullptr, 4,
        halves ? z->laid.get() : nullptr, halves ? z->laid_extra.get() : nullptr, 6, 0, nullptr,
        nullptr, t2, t3, conv_pool, delta_pool, nullptr, nullptr, 0, nullptr, nullptr, workspace,
        y, kB, kM, 2, nullptr, retain ? retain->qkv_rows : nullptr,
        retain ? retain->conv_rows : nullptr, retain ? retain->ba_rows : nullptr);
  }
};

// Both pools, filled with random states.
struct Pools {
  DeviceBuffer<uint16_t> conv;
  DeviceBuffer<float> delta;
  Pools(const std::vector<uint16_t>& c, const std::vector<float>& d) : conv(c), delta(d) {}
};

// Every column of the retained pre-conv and b|a rows against the double product of x and the
// weight row the column comes from.
void expect_projected(const Layer& layer, const Bf16Data& x, const std::vector<uint16_t>& qkv_rows,
                      const std::vector<uint16_t>& ba_rows) {
  int64_t bad = 0;
  std::vector<double> row;
  for (int64_t c = 0; c < kC + 2 * kHV; ++c) {
    const bool is_ba = c >= kC;
    layer.in_row(is_ba ? kC + kV + (c - kC) : c, row);
    for (int64_t m = 0; m < kM; ++m) {
      double sum = 0, sq = 0;
      for (int64_t k = 0; k < kH; ++k) {
        const double p = x.values[m * kH + k] * row[k];
        sum += p;
        sq += p * p;
      }
      const double got = is_ba ? bf16_value(ba_rows[m * 2 * kHV + (c - kC)])
                               : bf16_value(qkv_rows[m * kC + c]);
      const double tol = velkora::test::entry::tolerance(sum, std::sqrt(sq));
      if (!(std::fabs(got - sum) <= tol) && bad++ < 5)
        ADD_FAILURE() << (is_ba ? "ba_rows[" : "qkv_rows[") << m << "][" << (is_ba ? c - kC : c)
                      << "] = " << got << ", want " << sum << " +- " << tol;
    }
  }
  EXPECT_EQ(bad, 0);
}

// The retained post-conv rows against the conv (SiLU of the four taps over the read slot's three
// rows and the sequence's rows) of the retained pre-conv rows, in double: one bf16 rounding apart.
void expect_convolved(const Layer& layer, const std::vector<uint16_t>& pool,
                      const std::vector<int32_t>& src, const std::vector<uint16_t>& qkv_rows,
                      const std::vector<uint16_t>& conv_rows) {
  int64_t bad = 0;
  for (int64_t b = 0; b < kB; ++b)
    for (int64_t c = 0; c < kC; ++c) {
      double xe[3 + kT];
      for (int r = 0; r < 3; ++r) xe[r] = bf16_value(pool[src[b] * kConvSlot + r * kC + c]);
      for (int64_t t = 0; t < kT; ++t) xe[3 + t] = bf16_value(qkv_rows[(b * kT + t) * kC + c]);
      for (int64_t t = 0; t < kT; ++t) {
        double s = 0;
        for (int j = 0; j < 4; ++j) s += layer.conv_w.values[4 * c + j] * xe[t + j];
        const double want = s / (1 + std::exp(-s));
        const double got = bf16_value(conv_rows[(b * kT + t) * kC + c]);
        if (!(std::fabs(got - want) <= std::ldexp(std::fabs(want), -7) + 1e-6) && bad++ < 5)
          ADD_FAILURE() << "conv_rows[" << b * kT + t << "][" << c << "] = " << got << ", want "
                        << want;
      }
    }
  EXPECT_EQ(bad, 0);
}

struct Case {
  InForm form;
  bool in_place;  // write slots equal to the read slots
};

class RollForward : public testing::TestWithParam<Case> {};

TEST_P(RollForward, AdvanceAfterRetainEqualsPlainDecode) {
  ASSERT_EQ(velkora_select_geometry(0), 0);
  const Case k = GetParam();
  const Layer layer(k.form);
  const Bf16Data x = random_bf16(kM * kH, -1.0f, 1.0f, 31);
  const DeviceBuffer<uint16_t> d_x(x.bits);
  const std::vector<int32_t> src = {2, 0}, dst = k.in_place ? src : std::vector<int32_t>{1, 3};
  const DeviceBuffer<int32_t> d_src(src), d_dst(dst);
  const std::vector<uint16_t> conv0 = random_bf16(kSlots * kConvSlot, -1.0f, 1.0f, 32).bits;
  const std::vector<float> delta0 = random_f32(kSlots * kDeltaSlot, -0.1f, 0.1f, 33);
  DeviceBuffer<uint8_t> workspace(velkora_fused_linear_attn_workspace_bytes(kM, 2));

  // The plain decode.
  Pools plain(conv0, delta0);
  DeviceBuffer<uint16_t> y_plain(kM * kH);
  ASSERT_EQ(layer.decode(d_x, d_src.get(), d_dst.get(), plain.conv.get(), plain.delta.get(),
                         workspace.get(), y_plain.get(), nullptr),
            hipSuccess);

  // The roll-forward decode: the pools stay as they were.
  Pools roll(conv0, delta0);
  DeviceBuffer<uint16_t> y_roll(kM * kH), qkv_rows(kM * kC), conv_rows(kM * kC), ba_rows(kM * 2 * kHV);
  ASSERT_EQ(velkora_linear_attn_retain_bytes(kM, 0), static_cast<int64_t>(qkv_rows.bytes()));
  ASSERT_EQ(velkora_linear_attn_retain_bytes(kM, 2), static_cast<int64_t>(ba_rows.bytes()));
  const LinearAttnRetain retain{qkv_rows.get(), conv_rows.get(), ba_rows.get()};
  ASSERT_EQ(layer.decode(d_x, d_src.get(), nullptr, roll.conv.get(), roll.delta.get(),
                         workspace.get(), y_roll.get(), &retain),
            hipSuccess);
  EXPECT_TRUE(roll.conv.host() == conv0) << "the roll-forward decode wrote the conv pool";
  EXPECT_TRUE(roll.delta.host() == delta0) << "the roll-forward decode wrote the delta-rule pool";
  EXPECT_TRUE(y_roll.host() == y_plain.host()) << "outputs differ from the plain decode";

  // What the blocks hold.
  const std::vector<uint16_t> pre = qkv_rows.host(), post = conv_rows.host(), ba = ba_rows.host();
  expect_projected(layer, x, pre, ba);
  expect_convolved(layer, conv0, src, pre, post);

  // The advance rolls both pools as the plain decode did, and leaves the blocks alone.
  ASSERT_EQ(velkora_linear_attn_advance(qkv_rows.get(), conv_rows.get(), ba_rows.get(),
                                        layer.d_decay.get(), layer.d_bias.get(), d_src.get(),
                                        d_dst.get(), roll.conv.get(), roll.delta.get(), kB, kT,
                                        nullptr),
            hipSuccess);
  EXPECT_TRUE(roll.conv.host() == plain.conv.host()) << "conv pools differ";
  EXPECT_TRUE(roll.delta.host() == plain.delta.host()) << "delta-rule pools differ";
  EXPECT_TRUE(qkv_rows.host() == pre && conv_rows.host() == post && ba_rows.host() == ba);
}

INSTANTIATE_TEST_SUITE_P(Forms, RollForward,
                         testing::Values(Case{InForm::FusedBf16, false},
                                         Case{InForm::HalvesQ4KQ6K, true}),
                         [](const testing::TestParamInfo<Case>& i) {
                           return std::string(i.param.form == InForm::FusedBf16 ? "FusedBf16"
                                                                                : "HalvesQ4KQ6K") +
                                  (i.param.in_place ? "InPlace" : "ApartSlots");
                         });

}  // namespace
