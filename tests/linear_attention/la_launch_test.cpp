// Launches of the conv and the recurrent delta rule as the runtime records them: kernels, grids,
// blocks and the by-value argument bytes, on every geometry with linear attention.
#include <velkora/velkora.h>
#include <vkrt/runtime.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "attention/linear/causal_conv1d.h"
#include "attention/linear/gated_delta_rule_recurrent.h"
#include "la_test_util.h"

namespace {

using namespace la_test;
using velkora::test::ScopedGeometry;

const vk::bf16* const kQkv = fake<const vk::bf16>(0x100000);
const vk::bf16* const kW = fake<const vk::bf16>(0x200000);
vk::bf16* const kState = fake<vk::bf16>(0x300000);
vk::bf16* const kOut = fake<vk::bf16>(0x400000);
const int32_t* const kT0 = fake<const int32_t>(0x500000);
const int32_t* const kT1 = fake<const int32_t>(0x510000);
const int32_t* const kT2 = fake<const int32_t>(0x520000);
const int32_t* const kAt = fake<const int32_t>(0x530000);
const int32_t* const kSlots = fake<const int32_t>(0x540000);
vk::bf16* const kCkpt = fake<vk::bf16>(0x600000);
constexpr int64_t kStride = 16512;

// The kernels' argument records, in the order the kernels take them.
struct PrefillArgs {
  const void* qkv;
  int64_t stride;
  const void *w, *state, *t0, *t1, *t2;
  void* out;
};
struct StateWriteArgs {
  const void* qkv;
  int64_t stride;
  const void *t0, *t1, *t2;
  void* state;
};
struct CkptArgs {
  const void* qkv;
  int64_t stride;
  const void *t0, *t1, *t2, *state, *at, *slots;
  int64_t ckpt_max;
  void* ckpt;
};
struct DecodeArgs {
  const void* qkv;
  int64_t stride;
  const void *w, *state, *src, *dst;
  void* out;
  int64_t T;
};
struct AdvanceArgs {
  const void* qkv;
  int64_t stride;
  const void *src, *dst, *state;
  int64_t T;
};
static_assert(sizeof(PrefillArgs) == 64 && sizeof(StateWriteArgs) == 48 && sizeof(CkptArgs) == 80 &&
              sizeof(DecodeArgs) == 64 && sizeof(AdvanceArgs) == 48);

template <class A>
void expect_launch(const vkrt::LaunchRecord& r, const std::string& kernel, dim3 grid,
                   const A& args) {
  EXPECT_EQ(r.kernel, kernel);
  EXPECT_EQ(r.grid.x, grid.x);
  EXPECT_EQ(r.grid.y, grid.y);
  EXPECT_EQ(r.grid.z, grid.z);
  EXPECT_EQ(r.block.x * r.block.y * r.block.z, 256u);
  EXPECT_EQ(r.block.x, 256u);
  EXPECT_EQ(r.dynamic_lds, 0u);
  ASSERT_EQ(r.params.size(), sizeof(A)) << kernel;
  EXPECT_EQ(std::memcmp(r.params.data(), &args, sizeof(A)), 0) << kernel;
}

std::string conv_kernel(const char* name, int64_t C, const char* rest) {
  return std::string("velkora::") + name + "<" + std::to_string(C) + "l, 4l, " + rest + ">";
}

TEST(ConvLaunch, EveryOperation) {
  vkrt::ScopedOptions o({.record = true, .record_only = true});
  for (const Geometry& g : kGeometries) {
    SCOPED_TRACE(g.id);
    ScopedGeometry sg(g.id);
    const uint32_t groups = static_cast<uint32_t>(g.C / 2048);  // 4, or 5 for 10240 channels

    velkora::causal_conv1d_prefill(kQkv, kStride, kW, kT0, kT1, kT2, kState, kOut, 3, 33, nullptr);
    auto recs = vkrt::take_launches();
    ASSERT_EQ(recs.size(), 2u);
    expect_launch(recs[0], conv_kernel("conv1d_prefill_kernel", g.C, "32l, 256l"),
                  dim3(groups, 2, 3), PrefillArgs{kQkv, kStride, kW, kState, kT0, kT1, kT2, kOut});
    expect_launch(recs[1], conv_kernel("conv1d_state_write_kernel", g.C, "256l"),
                  dim3(groups, 3, 1), StateWriteArgs{kQkv, kStride, kT0, kT1, kT2, kState});

    velkora::causal_conv1d_state_ckpt(kQkv, 7, kT0, kT1, kT2, kState, kAt, kSlots, 6, kCkpt, 3,
                                      nullptr);  // no stride test here
    recs = vkrt::take_launches();
    ASSERT_EQ(recs.size(), 1u);
    expect_launch(recs[0], conv_kernel("conv1d_state_ckpt_kernel", g.C, "256l"), dim3(groups, 3, 6),
                  CkptArgs{kQkv, 7, kT0, kT1, kT2, kState, kAt, kSlots, 6, kCkpt});

    velkora::causal_conv1d_decode(kQkv, g.C, kW, kT2, kT1, kState, kOut, 5, 2, nullptr);
    velkora::causal_conv1d_decode_readonly(kQkv, kStride, kW, kT2, kState, kOut, 4, 1, nullptr);
    velkora::causal_conv1d_advance(kQkv, g.C, kT2, kT1, kState, 6, 3, nullptr);
    recs = vkrt::take_launches();
    ASSERT_EQ(recs.size(), 3u);
    expect_launch(recs[0], conv_kernel("conv1d_decode_kernel", g.C, "256l, false"),
                  dim3(groups, 5, 1), DecodeArgs{kQkv, g.C, kW, kState, kT2, kT1, kOut, 2});
    expect_launch(recs[1], conv_kernel("conv1d_decode_kernel", g.C, "256l, true"),
                  dim3(groups, 4, 1), DecodeArgs{kQkv, kStride, kW, kState, kT2, nullptr, kOut, 1});
    expect_launch(recs[2], conv_kernel("conv1d_advance_kernel", g.C, "256l"), dim3(groups, 6, 1),
                  AdvanceArgs{kQkv, g.C, kT2, kT1, kState, 3});
  }
}

TEST(ConvLaunch, NothingForZeroCounts) {
  vkrt::ScopedOptions o({.record = true, .record_only = true});
  ScopedGeometry sg(1);
  velkora::causal_conv1d_prefill(kQkv, kStride, kW, kT0, kT1, kT2, kState, kOut, 3, 0, nullptr);
  velkora::causal_conv1d_state_ckpt(kQkv, kStride, kT0, kT1, kT2, kState, nullptr, nullptr, 0,
                                    nullptr, 3, nullptr);
  velkora::causal_conv1d_state_ckpt(kQkv, kStride, kT0, kT1, kT2, kState, kAt, kSlots, 2, kCkpt, 0,
                                    nullptr);
  for (auto [B, T] : {std::pair{0, 3}, std::pair{3, 0}}) {
    velkora::causal_conv1d_decode(kQkv, kStride, kW, kT2, kT1, kState, kOut, B, T, nullptr);
    velkora::causal_conv1d_decode_readonly(kQkv, kStride, kW, kT2, kState, kOut, B, T, nullptr);
    velkora::causal_conv1d_advance(kQkv, kStride, kT2, kT1, kState, B, T, nullptr);
  }
  EXPECT_TRUE(vkrt::take_launches().empty());
}

// A convolution the runtime refuses (grid y 65536) leaves the state alone: no state write follows.
TEST(ConvLaunch, RefusedConvolutionSkipsTheStateWrite) {
  vkrt::ScopedOptions o({.record = true, .record_only = true});
  ScopedGeometry sg(0);
  velkora::causal_conv1d_prefill(kQkv, kStride, kW, kT0, kT1, kT2, kState, kOut, 1,
                                 int64_t{32} * 65535 + 1, nullptr);
  const auto recs = vkrt::take_launches();
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].grid.y, 65536u);
  EXPECT_NE(recs[0].status, hipSuccess);
  EXPECT_NE(hipGetLastError(), hipSuccess);
}

// ---- recurrent delta rule -----------------------------------------------------------------------

std::string gdr_kernel(const Geometry& g, const char* flags) {
  return "velkora::gdr_decode_kernel<" + std::to_string(g.HV) + "l, 16l, 128l, 128l, " +
         std::to_string(g.C) + "l, 256l, " + flags + ">";
}

TEST(GdrLaunch, ThreeEntries) {
  vkrt::ScopedOptions o({.record = true, .record_only = true});
  const auto* b = fake<const vk::bf16>(0x110000);
  const auto* a = fake<const vk::bf16>(0x110060);
  const auto* decay = fake<const float>(0x120000);
  const auto* bias = fake<const float>(0x121000);
  auto* state = fake<float>(0x700000);
  const auto* q = reinterpret_cast<const uint16_t*>(kQkv);
  const auto* bb = reinterpret_cast<const uint16_t*>(b);
  const auto* ab = reinterpret_cast<const uint16_t*>(a);
  auto* out = reinterpret_cast<uint16_t*>(kOut);
  for (const Geometry& g : kGeometries) {
    SCOPED_TRACE(g.id);
    ScopedGeometry sg(g.id);
    const int64_t ba = 2 * g.HV;
    velkora::gated_delta_rule_decode(kQkv, b, a, ba, decay, bias, kT2, kT1, state, kOut, 3, 2,
                                     nullptr);
    velkora::gated_delta_rule_decode_readonly(kQkv, b, a, ba, decay, bias, kT2, state, kOut, 2, 1,
                                              nullptr);
    velkora::gated_delta_rule_advance(kQkv, b, a, ba, decay, bias, kT2, kT1, state, 4, 5, nullptr);
    const auto recs = vkrt::take_launches();
    ASSERT_EQ(recs.size(), 3u);
    const uint32_t hv = static_cast<uint32_t>(g.HV);
    expect_launch(recs[0], gdr_kernel(g, "true, false, false"), dim3(hv, 3, 1),
                  velkora::GdrArgs{q, bb, ab, ba, decay, bias, kT2, kT1, state, out, 2});
    // The read-only decode: null dst_slots at offset 56.
    expect_launch(recs[1], gdr_kernel(g, "true, true, true"), dim3(hv, 2, 1),
                  velkora::GdrArgs{q, bb, ab, ba, decay, bias, kT2, nullptr, state, out, 1});
    // The advance: null out at offset 72.
    expect_launch(recs[2], gdr_kernel(g, "false, true, false"), dim3(hv, 4, 1),
                  velkora::GdrArgs{q, bb, ab, ba, decay, bias, kT2, kT1, state, nullptr, 5});
    EXPECT_EQ(offsetof(velkora::GdrArgs, dst_slots), 56u);
    EXPECT_EQ(offsetof(velkora::GdrArgs, out), 72u);

    for (auto [B, T] : {std::pair{0, 3}, std::pair{3, 0}}) {
      velkora::gated_delta_rule_decode(kQkv, b, a, ba, decay, bias, kT2, kT1, state, kOut, B, T,
                                       nullptr);
      velkora::gated_delta_rule_decode_readonly(kQkv, b, a, ba, decay, bias, kT2, state, kOut, B, T,
                                                nullptr);
      velkora::gated_delta_rule_advance(kQkv, b, a, ba, decay, bias, kT2, kT1, state, B, T,
                                        nullptr);
      // Through the C API, null operands are fine when nothing is launched.
      EXPECT_EQ(
          velkora_gated_delta_rule_decode_readonly(nullptr, nullptr, nullptr, ba, nullptr, nullptr,
                                                   nullptr, nullptr, nullptr, B, T, nullptr),
          hipSuccess);
      EXPECT_EQ(velkora_gated_delta_rule_advance(nullptr, nullptr, nullptr, ba, nullptr, nullptr,
                                                 nullptr, nullptr, nullptr, B, T, nullptr),
                hipSuccess);
    }
    EXPECT_TRUE(vkrt::take_launches().empty());
  }
}

}  // namespace
