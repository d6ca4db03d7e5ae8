// Every fatal report of the conv, the recurrent delta rule and their exports, on its exact text and
// in its order: the geometry before anything else, then the strides, then the rest.
#include <velkora/velkora.h>

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "attention/linear/causal_conv1d.h"
#include "attention/linear/gated_delta_rule_chunk.h"
#include "attention/linear/gated_delta_rule_recurrent.h"
#include "la_test_util.h"

namespace la_death_test {

namespace {

using namespace la_test;
using velkora::test::fatal_regex;

// Each death row pairs one of these source units with a number and the exact report text; the rows
// below use this unit for conv checks, kGdr for the recurrent delta rule, kExports for the C
// exports, kChunk for the prefill and kGeometryUnit for geometry refusals.
constexpr const char* kConv = "csrc\\attention\\linear\\causal_conv1d";
constexpr const char* kGdr = "csrc\\attention\\linear\\gated_delta_rule_recurrent";
constexpr const char* kGeometryUnit = "csrc\\device\\geometry";
constexpr const char* kExports = "csrc\\capi\\linear_attn_exports";
constexpr const char* kChunk = "csrc\\attention\\linear\\gated_delta_rule_chunk";

// Distinct fake addresses, each a multiple of 0x10000 and so 16-byte aligned, so no null or
// alignment check fires ahead of the check a row aims at; the calls launch nothing, so they are
// never read.
const vk::bf16* const q = fake<const vk::bf16>(0x10000);
vk::bf16* const o = fake<vk::bf16>(0x20000);
const int32_t* const t = fake<const int32_t>(0x30000);
const float* const f = fake<const float>(0x40000);
float* const st = fake<float>(0x50000);

using Death = velkora::test::DeathRow;

// Every test builds its whole table of rows first and hands it to this runner in one go.
void run(const std::vector<Death>& cases) { velkora::test::expect_death_rows(cases, false); }

// Builds the expected stride report, e.g. stride_message(false, 31, 32) gives "ba_stride must span
// the per-head logits (got 31, need >= 32)".
std::string stride_message(bool conv, int64_t got, int64_t need) {
  return std::string(conv ? "qkv_stride must span the conv axis"
                          : "ba_stride must span the per-head logits") +
         " (got " + std::to_string(got) + ", need >= " + std::to_string(need) + ")";
}

// Calls of every conv and delta-rule entry and both delta-rule exports with a given stride (the
// conv's qkv_stride and the delta rule's ba_stride) and otherwise plausible arguments, with
// nothing to launch (M, B or T zero), so that only the checks can stop them.
struct Call {
  // Row label, reused as the entry name for geometry refusals.
  const char* name;
  // True for conv entries: they check qkv_stride against the channel count C and report from
  // kConv; false entries check ba_stride against HV and report from kGdr.
  bool conv;
  // Takes the stride, the only argument the tests vary; every other operand is fixed inside the
  // lambda.
  std::function<void(int64_t stride)> run;
};
// A function-local static, so the vector outlives every test; rows capture its elements by
// reference and run only after the loops that built them have ended.
const std::vector<Call>& calls() {
  static const std::vector<Call> c = {
      {"causal_conv1d_prefill", true,
       [](int64_t s) { velkora::causal_conv1d_prefill(q, s, q, t, t, t, o, o, 2, 0, nullptr); }},
      {"causal_conv1d_decode", true,
       [](int64_t s) { velkora::causal_conv1d_decode(q, s, q, t, t, o, o, 0, 1, nullptr); }},
      {"causal_conv1d_decode_readonly", true,
       [](int64_t s) { velkora::causal_conv1d_decode_readonly(q, s, q, t, o, o, 1, 0, nullptr); }},
      {"causal_conv1d_advance", true,
       [](int64_t s) { velkora::causal_conv1d_advance(q, s, t, t, o, 0, 0, nullptr); }},
      {"gated_delta_rule_decode", false,
       [](int64_t s) {
         // B is 0 here and in every other entry at least one of the two counts is 0, in varying
         // positions, so a call passes its checks without launching anything.
         velkora::gated_delta_rule_decode(q, q, q, s, f, f, t, t, st, o, 0, 1, nullptr);
       }},
      {"gated_delta_rule_decode_readonly", false,
       [](int64_t s) {
         velkora::gated_delta_rule_decode_readonly(q, q, q, s, f, f, t, st, o, 1, 0, nullptr);
       }},
      {"gated_delta_rule_advance", false,
       [](int64_t s) {
         velkora::gated_delta_rule_advance(q, q, q, s, f, f, t, t, st, 0, 0, nullptr);
       }},
      {"velkora_gated_delta_rule_decode_readonly", false,
       [](int64_t s) {
         (void)velkora_gated_delta_rule_decode_readonly(q, q, q, s, f, f, t, st, o, 0, 0, nullptr);
       }},
      {"velkora_gated_delta_rule_advance", false,
       [](int64_t s) {
         (void)velkora_gated_delta_rule_advance(q, q, q, s, f, f, t, t, st, 0, 3, nullptr);
       }},
  };
  // The same vector on every call, so element addresses captured by earlier rows stay valid.
  return c;
}

// One short stride in every operation that checks it, at each channel count and value-head count.
TEST(LinearAttentionDeath, ShortStrides) {
  // One row for each pair of geometry and entry point.
  std::vector<Death> cases;
  for (const Geometry& g : kGeometries)
    for (const Call& c : calls()) {
      // The least stride that passes: C channels for a conv, HV heads for the delta rule.
      const int64_t need = c.conv ? g.C : g.HV;
      // The row captures c by reference, which is safe only because calls() is static, and need by
      // value; it calls with need - 1, exactly one short.
      cases.push_back({c.name, g.id, [&c, need] { c.run(need - 1); }, c.conv ? kConv : kGdr,
                       c.conv ? 21 : 17, stride_message(c.conv, need - 1, need)});
    }
  // Nothing has run until here: every row is checked inside the runner.
  run(cases);
}

// Without a geometry, or on geometry 2, every operation stops before looking at its arguments
// (here a short stride, and for the checkpoint a count of 0).
TEST(LinearAttentionDeath, GeometryFirst) {
  // Stride 0 would fail the stride check on any geometry, so a geometry refusal in its place shows
  // the geometry is checked first.
  std::vector<Death> cases;
  // Adds the refusal rows for this entry (no geometry and geometry 2, per the comment above).
  for (const Call& c : calls()) velkora::test::add_geometry_refusals(cases, c.name, [&c] { c.run(0); });
  // Stride 0, null pointers and B 0; the checkpoint is not in calls() because it does not check
  // its stride, so a zero ckpt_max is what would pass here.
  auto ckpt = [] {
    velkora::causal_conv1d_state_ckpt(q, 0, t, t, t, q, nullptr, nullptr, 0, nullptr, 0, nullptr);
  };
  // The checkpoint gets refusal rows of its own, as calls() does not cover it.
  velkora::test::add_geometry_refusals(cases, "causal_conv1d_state_ckpt", ckpt);
  run(cases);
}

// Argument order here is qkv, stride, three tables, state, ckpt_at, ckpt_slots, ckpt_max, ckpt, B
// and stream, as the launch test confirms from its grid.
TEST(LinearAttentionDeath, CheckpointArguments) {
  // Any non-null fake address does as the state; q is reused.
  const vk::bf16* state = q;
  run({
      {"null ckpt, no sequences", 0,
       [=] {
         // B is 0, yet the pointer check still fires: it does not wait for something to launch.
         velkora::causal_conv1d_state_ckpt(q, 0, t, t, t, state, t, t, 2, nullptr, 0, nullptr);
       },
       kConv, 40, "ckpt_max=2 needs ckpt_at, ckpt_slots and ckpt"},
      {"null ckpt_at, negative count", 1,
       [=] {
         // Both the null ckpt_at and the count -1 are wrong; the pointer report wins, so pointers
         // are checked before the sign of the count.
         velkora::causal_conv1d_state_ckpt(q, 0, t, nullptr, t, state, nullptr, t, -1, o, 2,
                                           nullptr);
       },
       kConv, 40, "ckpt_max=-1 needs ckpt_at, ckpt_slots and ckpt"},
      {"negative count", 3,
       [=] { velkora::causal_conv1d_state_ckpt(q, 0, t, t, t, state, t, t, -1, o, 2, nullptr); },
       kConv, 41, "ckpt_max must be >= 0 (got -1)"},
  });
}

// What the exports refuse on their own, after the geometry and the stride.
TEST(LinearAttentionDeath, ExportArguments) {
  // Names the exports prefix to every message they report.
  const char* ro = "velkora_gated_delta_rule_decode_readonly";
  const char* adv = "velkora_gated_delta_rule_advance";
  // ba_stride is fixed at 32, enough for geometry 0 where each of these rows runs, so later checks
  // are reached.
  auto readonly = [](const void* qkv, const void* b, const void* a, const float* decay,
                     const float* bias, const int32_t* src, const float* state, void* out,
                     int64_t B, int64_t T) {
    (void)velkora_gated_delta_rule_decode_readonly(qkv, b, a, 32, decay, bias, src, state, out, B,
                                                   T, nullptr);
  };
  // Only the operands the advance rows vary are parameters.
  auto advance = [](const void* qkv, const int32_t* dst, float* state, int64_t B, int64_t T) {
    (void)velkora_gated_delta_rule_advance(qkv, q, q, 32, f, f, t, dst, state, B, T, nullptr);
  };
  // Joins the export name and the report, e.g. "velkora_gated_delta_rule_advance: B must lie in
  // 0..65535 (got -1)".
  auto msg = [](const char* fn, const std::string& rest) { return std::string(fn) + ": " + rest; };
  // Each null row makes exactly one operand null; the rows with geometry -1 run with no geometry
  // set, so those two exports report their own errors even then.
  run({
      {"negative B", 0, [=] { advance(q, t, st, -1, 1); }, kExports, 24,
       msg(adv, "B must lie in 0..65535 (got -1)")},
      {"B past a grid dimension", 0,
       [=] { readonly(q, q, q, f, f, t, st, o, int64_t{1} << 32, 1); }, kExports, 24,
       msg(ro, "B must lie in 0..65535 (got 4294967296)")},
      {"negative T", 0, [=] { readonly(q, q, q, f, f, t, st, o, 0, -2); }, kExports, 24,
       msg(ro, "T must lie in 0..9223372036854775807 (got -2)")},
      {"null qkv", 0, [=] { readonly(nullptr, q, q, f, f, t, st, o, 1, 1); }, kExports, 25,
       msg(ro, "qkv is null")},
      {"null b", 0, [=] { readonly(q, nullptr, q, f, f, t, st, o, 1, 1); }, kExports, 25,
       msg(ro, "b is null")},
      {"null a", 0, [=] { readonly(q, q, nullptr, f, f, t, st, o, 1, 1); }, kExports, 25,
       msg(ro, "a is null")},
      {"null head_decay", 0, [=] { readonly(q, q, q, nullptr, f, t, st, o, 1, 1); }, kExports, 25,
       msg(ro, "head_decay is null")},
      {"null head_bias", 0, [=] { readonly(q, q, q, f, nullptr, t, st, o, 1, 1); }, kExports, 25,
       msg(ro, "head_bias is null")},
      {"null read_slots", 0, [=] { readonly(q, q, q, f, f, nullptr, st, o, 1, 1); }, kExports, 25,
       msg(ro, "read_slots is null")},
      {"null state", 0, [=] { readonly(q, q, q, f, f, t, nullptr, o, 1, 1); }, kExports, 25,
       msg(ro, "state is null")},
      {"null out", 0, [=] { readonly(q, q, q, f, f, t, st, nullptr, 1, 1); }, kExports, 25,
       msg(ro, "out is null")},
      {"null write_slots", 0, [=] { advance(q, nullptr, st, 2, 1); }, kExports, 25,
       msg(adv, "write_slots is null")},
      {"misaligned qkv", 0, [=] { advance(fake(0x10008), t, st, 1, 1); }, kExports, 26,
       msg(adv, "qkv must be 16-byte aligned (got 0x10008)")},
      {"misaligned state", 0, [=] { advance(q, t, fake<float>(0x50004), 1, 1); }, kExports, 26,
       msg(adv, "state must be 16-byte aligned (got 0x50004)")},
      {"misaligned out", 0, [=] { readonly(q, q, q, f, f, t, st, fake(0x20002), 1, 1); }, kExports,
       26, msg(ro, "out must be 16-byte aligned (got 0x20002)")},
      {"null slot list", -1, [] { velkora_linear_state_slots(0, -1, 1, 4, nullptr); }, kExports, 30,
       "velkora_linear_state_slots: out is null"},
      {"negative sequences", -1, [] { velkora_linear_state_pool(-1, 4, nullptr, nullptr); },
       kExports, 31,
       "velkora_linear_state_pool: n_seqs must lie in 0..9223372036854775807 (got -1)"},
      {"negative slots a sequence", -1, [] { velkora_linear_state_pool(4, -3, nullptr, nullptr); },
       kExports, 31,
       "velkora_linear_state_pool: per_seq must lie in 0..9223372036854775807 (got -3)"},
      {"pool past int64", -1,
       [] { velkora_linear_state_pool(int64_t{1} << 32, int64_t{1} << 31, nullptr, nullptr); },
       kExports, 32,
       "velkora_linear_state_pool: a pool of 4294967296 x 2147483648 slots overflows a 64-bit "
       "count"},
  });
}

// ---- prefill delta rule -------------------------------------------------------------------------

// A prefill with the given stride, checkpoint arguments and counts; the workspace is given.
void prefill(int64_t ba_stride, const int32_t* at, const int32_t* slots, int64_t ckpt_max,
             float* ckpt, int64_t B, int64_t M) {
  // Always passes a workspace, fake(0x60000), so these rows never hit a missing-workspace path;
  // the three t arguments fill the slot tables.
  velkora::gated_delta_rule_prefill(q, q, q, ba_stride, f, f, t, t, t, st, at, slots, ckpt_max,
                                    ckpt, o, B, M, nullptr, fake(0x60000));
}

// In order: the geometry, the stride, the checkpoint pointers, the checkpoint count; all before
// the counts are looked at.
TEST(LinearAttentionDeath, PrefillArguments) {
  // The shared tail of the pointer report; each row prepends its own "ckpt_max=N ".
  const std::string pointers = "needs ckpt_at, ckpt_slots and ckpt_state";
  // Geometry 0 needs a ba_stride of 32 and geometries 1 and 3 need 48; rows with M or B 0 still
  // fail, so every check comes before the counts, and the geometry 3 row also has a null ckpt_at,
  // which the stride report outranks.
  run({
      {"short stride, geometry 0", 0, [] { prefill(31, t, t, 0, st, 1, 5); }, kChunk, 26,
       stride_message(false, 31, 32)},
      {"short stride, geometry 1, M 0", 1, [] { prefill(47, t, t, 0, st, 1, 0); }, kChunk, 26,
       stride_message(false, 47, 48)},
      {"short stride, geometry 3, B 0", 3, [] { prefill(47, nullptr, t, 3, st, 0, 9); }, kChunk,
       26, stride_message(false, 47, 48)},
      {"null ckpt_at", 0, [] { prefill(32, nullptr, t, 3, st, 1, 5); }, kChunk, 29,
       "ckpt_max=3 " + pointers},
      {"null ckpt_slots, M 0", 1, [] { prefill(48, t, nullptr, 3, st, 1, 0); }, kChunk, 29,
       "ckpt_max=3 " + pointers},
      {"null ckpt_state, negative count", 3, [] { prefill(48, t, t, -1, nullptr, 2, 5); }, kChunk,
       29, "ckpt_max=-1 " + pointers},
      {"negative count", 0, [] { prefill(32, t, t, -1, st, 1, 5); }, kChunk, 30,
       "ckpt_max must be >= 0 (got -1)"},
      {"negative count, nothing to launch", 1, [] { prefill(48, t, t, -2, st, 0, 0); }, kChunk, 30,
       "ckpt_max must be >= 0 (got -2)"},
      {"no geometry", -1, [] { prefill(0, nullptr, nullptr, -1, nullptr, 1, 5); }, kGeometryUnit,
       37, velkora::test::kNoGeometryMessage},
      {"geometry 2", 2, [] { prefill(0, nullptr, nullptr, -1, nullptr, 1, 5); }, kGeometryUnit, 41,
       velkora::test::kOtherGeometryMessage},
      {"workspace size on geometry 2", 2, [] { velkora::gated_delta_rule_chunk_ws_bytes(); },
       kGeometryUnit, 41, velkora::test::kOtherGeometryMessage},
  });
}

}  // namespace

}  // namespace la_death_test
