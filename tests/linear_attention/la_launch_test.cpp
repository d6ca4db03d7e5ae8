// Launches of the conv and the recurrent delta rule as the runtime records them: kernels, grids,
// blocks and the by-value argument bytes, on every geometry with linear attention.
#include <velkora/velkora.h>
#include <vkrt/runtime.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "attention/linear/causal_conv1d.h"
#include "attention/linear/gated_delta_rule_chunk.h"
#include "attention/linear/gated_delta_rule_recurrent.h"
#include "la_test_util.h"

namespace la_launch_test {

namespace {

using namespace la_test;
using velkora::test::ScopedGeometry;

// Fake, well-separated device addresses; each launch record is compared byte for byte against
// these same values.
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
// Passes the stride check on every geometry (each call using it launches), so tests can tell it
// apart from the exact C passed elsewhere.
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
// Guards the layouts the byte comparison relies on: 8, 6, 10, 8 and 6 eight-byte fields.
static_assert(sizeof(PrefillArgs) == 64 && sizeof(StateWriteArgs) == 48 && sizeof(CkptArgs) == 80 &&
              sizeof(DecodeArgs) == 64 && sizeof(AdvanceArgs) == 48);

// Checks one recorded launch: kernel name, full grid, a one-dimensional block of the given width,
// no dynamic LDS, then the raw parameter bytes.
template <class A>
void expect_launch(const vkrt::LaunchRecord& r, const std::string& kernel, dim3 grid,
                   const A& args, uint32_t block = 256) {
  EXPECT_EQ(r.kernel, kernel);
  EXPECT_EQ(r.grid.x, grid.x);
  EXPECT_EQ(r.grid.y, grid.y);
  EXPECT_EQ(r.grid.z, grid.z);
  // Together with the next check this forces block.y and block.z to 1.
  EXPECT_EQ(r.block.x * r.block.y * r.block.z, block);
  EXPECT_EQ(r.block.x, block);
  EXPECT_EQ(r.dynamic_lds, 0u);
  // ASSERT so memcmp never reads past a short parameter buffer; it returns only from this helper,
  // not from the test.
  ASSERT_EQ(r.params.size(), sizeof(A)) << kernel;
  EXPECT_EQ(std::memcmp(r.params.data(), &args, sizeof(A)), 0) << kernel;
}

// Example: conv_kernel("conv1d_prefill_kernel", 10240, "32l, 256l") gives
// "velkora::conv1d_prefill_kernel<10240l, 4l, 32l, 256l>".
std::string conv_kernel(const char* name, int64_t C, const char* rest) {
  return std::string("velkora::") + name + "<" + std::to_string(C) + "l, 4l, " + rest + ">";
}

TEST(ConvLaunch, EveryOperation) {
  // Launches are recorded for inspection; take_launches hands back what has been recorded since it
  // was last called, which is why each batch below is counted from zero.
  vkrt::ScopedOptions o({.record = true, .record_only = true});
  for (const Geometry& g : kGeometries) {
    SCOPED_TRACE(g.id);
    ScopedGeometry sg(g.id);
    // One grid column per 2048 channels, e.g. 10240 / 2048 = 5.
    const uint32_t groups = static_cast<uint32_t>(g.C / 2048);  // 4, or 5 for 10240 channels

    // B 3 and 33 rows: the conv grid is (groups, ceil(33 / 32) = 2, B = 3) and the state write
    // that follows is (groups, B, 1).
    velkora::causal_conv1d_prefill(kQkv, kStride, kW, kT0, kT1, kT2, kState, kOut, 3, 33, nullptr);
    auto recs = vkrt::take_launches();
    ASSERT_EQ(recs.size(), 2u);
    expect_launch(recs[0], conv_kernel("conv1d_prefill_kernel", g.C, "32l, 256l"),
                  dim3(groups, 2, 3), PrefillArgs{kQkv, kStride, kW, kState, kT0, kT1, kT2, kOut});
    expect_launch(recs[1], conv_kernel("conv1d_state_write_kernel", g.C, "256l"),
                  dim3(groups, 3, 1), StateWriteArgs{kQkv, kStride, kT0, kT1, kT2, kState});

    // ckpt_max 6 and B 3 give grid (groups, 3, 6); stride 7 launches, as the checkpoint does not
    // check it.
    velkora::causal_conv1d_state_ckpt(kQkv, 7, kT0, kT1, kT2, kState, kAt, kSlots, 6, kCkpt, 3,
                                      nullptr);  // no stride test here
    recs = vkrt::take_launches();
    ASSERT_EQ(recs.size(), 1u);
    expect_launch(recs[0], conv_kernel("conv1d_state_ckpt_kernel", g.C, "256l"), dim3(groups, 3, 6),
                  CkptArgs{kQkv, 7, kT0, kT1, kT2, kState, kAt, kSlots, 6, kCkpt});

    // g.C is the least stride that passes; B 5 gives grid y 5 and T 2 goes into the record.
    velkora::causal_conv1d_decode(kQkv, g.C, kW, kT2, kT1, kState, kOut, 5, 2, nullptr);
    velkora::causal_conv1d_decode_readonly(kQkv, kStride, kW, kT2, kState, kOut, 4, 1, nullptr);
    velkora::causal_conv1d_advance(kQkv, g.C, kT2, kT1, kState, 6, 3, nullptr);
    recs = vkrt::take_launches();
    ASSERT_EQ(recs.size(), 3u);
    expect_launch(recs[0], conv_kernel("conv1d_decode_kernel", g.C, "256l, false"),
                  dim3(groups, 5, 1), DecodeArgs{kQkv, g.C, kW, kState, kT2, kT1, kOut, 2});
    // The read-only decode uses the same kernel with the flag true and a null dst table.
    expect_launch(recs[1], conv_kernel("conv1d_decode_kernel", g.C, "256l, true"),
                  dim3(groups, 4, 1), DecodeArgs{kQkv, kStride, kW, kState, kT2, nullptr, kOut, 1});
    expect_launch(recs[2], conv_kernel("conv1d_advance_kernel", g.C, "256l"), dim3(groups, 6, 1),
                  AdvanceArgs{kQkv, g.C, kT2, kT1, kState, 3});
  }
}

// Each call has a zero count, and the first checkpoint also has ckpt_max 0 with null pointers,
// which does not need them; none of them may launch.
TEST(ConvLaunch, NothingForZeroCounts) {
  vkrt::ScopedOptions o({.record = true, .record_only = true});
  ScopedGeometry sg(1);
  velkora::causal_conv1d_prefill(kQkv, kStride, kW, kT0, kT1, kT2, kState, kOut, 3, 0, nullptr);
  velkora::causal_conv1d_state_ckpt(kQkv, kStride, kT0, kT1, kT2, kState, nullptr, nullptr, 0,
                                    nullptr, 3, nullptr);
  velkora::causal_conv1d_state_ckpt(kQkv, kStride, kT0, kT1, kT2, kState, kAt, kSlots, 2, kCkpt, 0,
                                    nullptr);
  // Both B = 0 and T = 0 must launch nothing.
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
  // The refusal also remains the pending runtime error, so a caller can see it.
  EXPECT_NE(hipGetLastError(), hipSuccess);
}

// ---- recurrent delta rule -----------------------------------------------------------------------

std::string gdr_kernel(const Geometry& g, const char* flags) {
  // Template arguments of the decode kernel: HV, fixed sizes, C, the block width 256, then three
  // boolean flags that differ per entry.
  return "velkora::gdr_decode_kernel<" + std::to_string(g.HV) + "l, 16l, 128l, 128l, " +
         std::to_string(g.C) + "l, 256l, " + flags + ">";
}

TEST(GdrLaunch, ThreeEntries) {
  vkrt::ScopedOptions o({.record = true, .record_only = true});
  const auto* b = fake<const vk::bf16>(0x110000);
  // a sits 0x60 bytes after b, so each operand stays distinct in the record.
  const auto* a = fake<const vk::bf16>(0x110060);
  const auto* decay = fake<const float>(0x120000);
  const auto* bias = fake<const float>(0x121000);
  auto* state = fake<float>(0x700000);
  // GdrArgs holds the bf16 buffers as uint16_t pointers, so the expected records use reinterpreted
  // copies of the same addresses.
  const auto* q = reinterpret_cast<const uint16_t*>(kQkv);
  const auto* bb = reinterpret_cast<const uint16_t*>(b);
  const auto* ab = reinterpret_cast<const uint16_t*>(a);
  auto* out = reinterpret_cast<uint16_t*>(kOut);
  for (const Geometry& g : kGeometries) {
    SCOPED_TRACE(g.id);
    ScopedGeometry sg(g.id);
    // Twice the least stride that passes, so a stride reaches the record unchanged.
    const int64_t ba = 2 * g.HV;
    velkora::gated_delta_rule_decode(kQkv, b, a, ba, decay, bias, kT2, kT1, state, kOut, 3, 2,
                                     nullptr);
    velkora::gated_delta_rule_decode_readonly(kQkv, b, a, ba, decay, bias, kT2, state, kOut, 2, 1,
                                              nullptr);
    velkora::gated_delta_rule_advance(kQkv, b, a, ba, decay, bias, kT2, kT1, state, 4, 5, nullptr);
    const auto recs = vkrt::take_launches();
    ASSERT_EQ(recs.size(), 3u);
    const uint32_t hv = static_cast<uint32_t>(g.HV);
    // Grid (HV, B, 1): one block per value head and sequence; T is the last field.
    expect_launch(recs[0], gdr_kernel(g, "true, false, false"), dim3(hv, 3, 1),
                  velkora::GdrArgs{q, bb, ab, ba, decay, bias, kT2, kT1, state, out, 2});
    // The read-only decode: null dst_slots at offset 56.
    expect_launch(recs[1], gdr_kernel(g, "true, true, true"), dim3(hv, 2, 1),
                  velkora::GdrArgs{q, bb, ab, ba, decay, bias, kT2, nullptr, state, out, 1});
    // The advance: null out at offset 72.
    expect_launch(recs[2], gdr_kernel(g, "false, true, false"), dim3(hv, 4, 1),
                  velkora::GdrArgs{q, bb, ab, ba, decay, bias, kT2, kT1, state, nullptr, 5});
    // Pins the two fields the read-only decode and the advance leave null.
    EXPECT_EQ(offsetof(velkora::GdrArgs, dst_slots), 56u);
    EXPECT_EQ(offsetof(velkora::GdrArgs, out), 72u);

    // Zero counts again; for each one the C exports return hipSuccess before any operand is
    // checked.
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
    // None of the zero-count calls in this geometry recorded a launch.
    EXPECT_TRUE(vkrt::take_launches().empty());
  }
}

// ---- prefill delta rule -------------------------------------------------------------------------

struct PrepArgs {
  const void *qkv, *b, *a;
  int64_t ba_stride;
  const void *decay, *bias, *t0;
  int64_t chunk_base;
  void* ws;
};
// The scan continues from state across a group of chunk_count chunks starting at chunk_base.
struct ScanArgs {
  const void *qkv, *t0, *t1, *t2;
  void* state;
  const void *at, *slots;
  int64_t ckpt_max;
  void* ckpt;
  const void* ws;
  int64_t chunk_base, chunk_count;
  void* out;
};
// The single-launch path, taking the operands of both chunked kernels except the workspace and
// chunk bounds.
struct OnePassArgs {
  const void *qkv, *b, *a;
  int64_t ba_stride;
  const void *decay, *bias, *t0, *t1, *t2;
  void* state;
  const void *at, *slots;
  int64_t ckpt_max;
  void *ckpt, *out;
};
// 9, 13 and 15 eight-byte fields respectively, as the byte comparison needs.
static_assert(sizeof(PrepArgs) == 72 && sizeof(ScanArgs) == 104 && sizeof(OnePassArgs) == 120);

// Fixed prefill operands shared by the schedule tests; ckpt_max is 2 throughout.
struct PrefillRig {
  const vk::bf16* b = fake<const vk::bf16>(0x110000);
  const vk::bf16* a = fake<const vk::bf16>(0x110080);
  const float* decay = fake<const float>(0x120000);
  const float* bias = fake<const float>(0x121000);
  float* state = fake<float>(0x700000);
  float* ckpt = fake<float>(0x800000);
  void* ws = fake(0x900000);
  int64_t ckpt_max = 2;

  // The workspace is a parameter so a case can pass null; the expected records always use the
  // rig's own ws, matching runs that pass p.ws.
  void run(int64_t ba, int64_t B, int64_t M, void* chunk_ws) const {
    velkora::gated_delta_rule_prefill(kQkv, b, a, ba, decay, bias, kT0, kT1, kT2, state, kAt,
                                      kSlots, ckpt_max, ckpt, kOut, B, M, nullptr, chunk_ws);
  }
  PrepArgs prep(int64_t ba, int64_t base) const {
    return {kQkv, b, a, ba, decay, bias, kT0, base, ws};
  }
  ScanArgs scan(int64_t base, int64_t k) const {
    return {kQkv, kT0, kT1, kT2, state, kAt, kSlots, ckpt_max, ckpt, ws, base, k, kOut};
  }
  OnePassArgs one_pass(int64_t ba) const {
    return {kQkv, b, a, ba, decay, bias, kT0, kT1, kT2, state, kAt, kSlots, ckpt_max, ckpt, kOut};
  }
};

// The preparation kernel's name lacks the trailing V argument; the scan and one-pass names have
// it.
std::string prefill_kernel(const char* name, const Geometry& g, bool with_v) {
  return std::string("velkora::") + name + "<" + std::to_string(g.HV) + "l, 16l, 128l, 128l, " +
         std::to_string(g.C) + "l" + (with_v ? ", " + std::to_string(g.V) + "l" : "") + ">";
}

// The schedule: groups of up to four 64-row chunks for one sequence with a workspace, one launch
// otherwise; nothing for B = 0 or M = 0.
TEST(GdrPrefillLaunch, Schedules) {
  vkrt::ScopedOptions o({.record = true, .record_only = true});
  const PrefillRig p;
  for (const Geometry& g : kGeometries) {
    SCOPED_TRACE(g.id);
    ScopedGeometry sg(g.id);
    const uint32_t hv = static_cast<uint32_t>(g.HV);
    const int64_t ba = g.HV;  // the least stride that passes
    const std::string prep = prefill_kernel("gdr_prep_kernel", g, false);
    const std::string scan = prefill_kernel("gdr_scan_kernel", g, true);
    const std::string one = prefill_kernel("gdr_prefill_kernel", g, true);
    struct Group {
      int64_t base, k;
    };
    const struct {
      int64_t B, M;
      bool ws;
      std::vector<Group> groups;  // empty: the one-pass launch with grid (HV, B), or nothing
    } cases[] = {
        {1, 1, true, {{0, 1}}},
        {1, 256, true, {{0, 4}}},
        {1, 257, true, {{0, 4}, {4, 1}}},
        {1, 1000, true, {{0, 4}, {4, 4}, {8, 4}, {12, 4}}},
        {1, 257, false, {}},
        {3, 257, true, {}},
        {0, 5, true, {}},
        {1, 0, true, {}},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(testing::Message() << "B " << c.B << " M " << c.M << " ws " << c.ws);
      p.run(ba, c.B, c.M, c.ws ? p.ws : nullptr);
      const auto recs = vkrt::take_launches();
      if (c.B == 0 || c.M == 0) {
        EXPECT_TRUE(recs.empty());
        continue;
      }
      if (c.groups.empty()) {
        ASSERT_EQ(recs.size(), 1u);
        expect_launch(recs[0], one, dim3(hv, static_cast<uint32_t>(c.B), 1), p.one_pass(ba));
        continue;
      }
      ASSERT_EQ(recs.size(), 2 * c.groups.size());
      for (size_t i = 0; i < c.groups.size(); ++i) {
        const Group& gr = c.groups[i];
        // Preparation grid (HV, k): one column per chunk in the group.
        expect_launch(recs[2 * i], prep, dim3(hv, static_cast<uint32_t>(gr.k), 1),
                      p.prep(ba, gr.base));
        // Scan grid (4, HV) with a 128-wide block, unlike the 256 used elsewhere.
        expect_launch(recs[2 * i + 1], scan, dim3(4, hv, 1), p.scan(gr.base, gr.k), 128);
      }
    }
    // The workspace size depends on the geometry alone: one value for geometry 0, another for the
    // rest.
    EXPECT_EQ(velkora::gated_delta_rule_chunk_ws_bytes(), g.id == 0 ? 7405568 : 11108352);
  }
}

// A refused launch ends the chunked schedule: no scan reads a workspace its preparation did not
// write, and no group continues from a state a failed scan did not store.
TEST(GdrPrefillLaunch, RefusedLaunchEndsTheSchedule) {
  const PrefillRig p;
  ScopedGeometry sg(0);
  for (const char* refused : {"velkora::gdr_prep_kernel", "velkora::gdr_scan_kernel"}) {
    SCOPED_TRACE(refused);
    vkrt::ScopedOptions o({.record = true, .record_only = true, .fail = {refused}});
    (void)hipGetLastError();
    // The pending error was cleared just before, so the check below sees this run's failure.
    p.run(32, 1, 600, p.ws);
    const auto recs = vkrt::take_launches();
    // Preparation runs first in each group, so its failure stops everything after the first
    // record.
    const size_t want = std::string(refused).find("prep") != std::string::npos ? 1 : 2;
    ASSERT_EQ(recs.size(), want);
    EXPECT_EQ(recs.back().status, hipErrorLaunchFailure);
    EXPECT_FALSE(recs.back().ran);
    EXPECT_EQ(hipGetLastError(), hipErrorLaunchFailure);
  }
}

}  // namespace

}  // namespace la_launch_test
