// The roll-forward scheme end to end through the public C interface, on geometry 0 with the layer
// tests' fixture (tests/linear_attn_layer/layer_fixture.h): a decode with a retain record writes
// the outputs a plain decode writes and leaves both state pools bit for bit as they were; then
// velkora_linear_attn_advance over the retained rows leaves both pools bit for bit as the plain
// decode left them, and the retained rows as they were. Two input-projection forms, whose b|a rows
// the decode retains from different strides (the fused row of E columns; the halves' b|a plane of
// 128), and both slot arrangements (write slots apart from the read slots, and in place).
#include <velkora/velkora.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "linear_attn_layer/layer_fixture.h"

namespace {

using namespace layer_test;

struct Case {
  InForm form;
  bool in_place;  // the plain decode and the advance write the slots they read
};

class RollForward : public testing::TestWithParam<Case> {};

TEST_P(RollForward, AdvanceAfterRetainEqualsPlainDecode) {
  ASSERT_EQ(velkora_select_geometry(0), 0);
  const Case k = GetParam();
  const Geo& g = kGeo0;
  constexpr int64_t kB = 2, kT = 2, kM = kB * kT, kSlots = 4;
  const FloatWeights fw = float_weights(g, 41);
  const LayerWeights lw(fw, k.form, OutForm::Bf16);
  const std::vector<uint16_t> x = la_test::random_bf16(kM * g.H, -1.0f, 1.0f, 42).bits;
  const std::vector<uint16_t> conv0 = la_test::random_bf16(kSlots * 3 * g.C, -1, 1, 43).bits;
  const std::vector<float> delta0 = la_test::random_f32(kSlots * g.HV * 128 * 128, -0.2f, 0.2f, 44);

  Call decode;
  decode.x_host = x.data();
  decode.mode = 2;
  decode.B = kB;
  decode.M = kM;
  decode.t2 = {3, 0};
  decode.t3 = k.in_place ? decode.t2 : std::vector<int32_t>{1, 2};

  // The plain decode.
  Pools plain(g, kSlots);
  plain.conv.upload(conv0);
  plain.delta.upload(delta0);
  const Result want = run_layer(lw, plain, decode, {}, {});
  ASSERT_EQ(want.status, hipSuccess);

  // The roll-forward decode: the same outputs, the pools as they were.
  Pools roll(g, kSlots);
  roll.conv.upload(conv0);
  roll.delta.upload(delta0);
  DeviceBuffer<uint16_t> qkv_rows(velkora_linear_attn_retain_bytes(kM, 0) / 2);
  DeviceBuffer<uint16_t> conv_rows(velkora_linear_attn_retain_bytes(kM, 1) / 2);
  DeviceBuffer<uint16_t> ba_rows(velkora_linear_attn_retain_bytes(kM, 2) / 2);
  const LinearAttnRetain retain{qkv_rows.get(), conv_rows.get(), ba_rows.get()};
  const Result got = run_layer(lw, roll, decode, {}, {}, &retain);
  ASSERT_EQ(got.status, hipSuccess);
  EXPECT_TRUE(got.out == want.out) << "outputs differ from the plain decode";
  EXPECT_TRUE(roll.conv.host() == conv0) << "the roll-forward decode wrote the conv pool";
  EXPECT_TRUE(roll.delta.host() == delta0) << "the roll-forward decode wrote the delta-rule pool";

  // The advance: both pools as the plain decode left them; the retained rows only read.
  const auto pre = qkv_rows.host(), post = conv_rows.host(), ba = ba_rows.host();
  const DeviceBuffer<int32_t> read(decode.t2), write(decode.t3);
  ASSERT_EQ(velkora_linear_attn_advance(qkv_rows.get(), conv_rows.get(), ba_rows.get(),
                                        lw.decay.get(), lw.bias.get(), read.get(), write.get(),
                                        roll.conv.get(), roll.delta.get(), kB, kT, nullptr),
            hipSuccess);
  EXPECT_TRUE(roll.conv.host() == plain.conv.host()) << "conv pools differ";
  EXPECT_TRUE(roll.delta.host() == plain.delta.host()) << "delta-rule pools differ";
  EXPECT_TRUE(qkv_rows.host() == pre && conv_rows.host() == post && ba_rows.host() == ba);
}

// Under the sanitizers (a debug library, minutes a case) the halves case alone: memory faults
// show there as well.
const std::vector<Case> kCases =
    kSanitized ? std::vector<Case>{{InForm::Halves, true}}
               : std::vector<Case>{{InForm::Fused, false}, {InForm::Halves, true}};

INSTANTIATE_TEST_SUITE_P(Forms, RollForward, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<Case>& i) {
                           return std::string(i.param.form == InForm::Fused ? "Fused" : "Halves") +
                                  (i.param.in_place ? "InPlace" : "ApartSlots");
                         });

}  // namespace
