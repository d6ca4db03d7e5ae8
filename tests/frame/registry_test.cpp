// The geometry and draft registry: selections, shape records, names and its fatal checks.
#include <velkora/velkora.h>

#include "device/geometry.h"
#include "support/fatal_report.h"

#include <array>
#include <climits>
#include <cstring>
#include <string>

namespace {

using velkora::test::fatal_text;
// The path prefix that registry fatal reports carry.
constexpr const char* kGeometry = "csrc\\device\\geometry";

// Field order of the model-config record.
enum Field {
  // Indices into the model-config record, in its field order.
  hidden, q_heads, kv_heads, head_dim, kv_page, vocab,
  qkv_width, q_head_stride, gate_offset, k_offset, v_offset,
  la_k_heads, la_v_heads, la_k_head_dim, la_v_head_dim, la_key_dim, la_value_dim, la_conv_dim,
  la_conv_kernel, la_conv_state, la_in_proj_width, la_in_proj_padded, la_ba_width, la_qkv_offset,
  la_z_offset, la_b_offset, la_a_offset,
  moe_experts, moe_router_experts, moe_expert_ids, moe_top_k, moe_slots_per_token, moe_expert_inter,
  sampling_max_k, decode_max_rows, mlp_inter, mlp_gate_up_width,
  kFieldCount
};
// The record is exactly 37 int64_t, so model_config_of_export can copy it byte for byte into the
// array. Adding a field on either side breaks the build here.
static_assert(kFieldCount == 37 && sizeof(VelkoraModelConfig) == 37 * sizeof(int64_t));

// What a model is made of; every other field of the record follows from these.
struct Model {
  // The base dimensions of a model. The linear-attention and expert counts are zero when the model
  // has none.
  int64_t hidden, q_heads, kv_heads, head_dim, vocab;
  bool gated_qkv;                   // fused q|gate, k, v input projection
  int64_t la_k_heads, la_v_heads;   // linear attention (0: none), heads of 128
  int64_t experts, top_k, expert_inter;  // mixture of experts (0: none)
  int64_t mlp_inter;                // dense MLP (0: none)
};

// Indexed by geometry id. Going by the fields, id 1 is a dense MLP with no experts, and id 2 has
// neither a gated projection nor linear attention.
constexpr Model kModels[4] = {
    {2048, 16, 2, 256, 248320, true, 16, 32, 256, 8, 512, 0},
    {5120, 24, 4, 256, 248320, true, 16, 48, 0, 0, 0, 17408},
    {4096, 64, 1, 512, 129280, false, 0, 0, 256, 6, 2048, 0},
    {2560, 24, 2, 256, 248320, true, 16, 48, 512, 10, 640, 0},
};

// Fields that a model lacks stay zero from the value-initialised array, and the test compares
// those zeros too.
std::array<int64_t, kFieldCount> expected_config(const Model& m) {
  std::array<int64_t, kFieldCount> f{};
  f[hidden] = m.hidden;
  f[q_heads] = m.q_heads;
  f[kv_heads] = m.kv_heads;
  f[head_dim] = m.head_dim;
  f[kv_page] = 16;
  f[vocab] = m.vocab;
  if (m.gated_qkv) {
    // Geometry 0: 2*16*256 + 2*2*256 = 9216, k_offset 8192, v_offset 8192 + 512 = 8704.
    f[qkv_width] = 2 * m.q_heads * m.head_dim + 2 * m.kv_heads * m.head_dim;
    // Each query head is followed by its gate, so a head spans two head_dims and its gate starts
    // one head_dim in.
    f[q_head_stride] = 2 * m.head_dim;
    f[gate_offset] = m.head_dim;
    f[k_offset] = 2 * m.q_heads * m.head_dim;
    f[v_offset] = f[k_offset] + m.kv_heads * m.head_dim;
  }
  if (m.la_v_heads) {
    f[la_k_heads] = m.la_k_heads;
    f[la_v_heads] = m.la_v_heads;
    f[la_k_head_dim] = f[la_v_head_dim] = 128;
    f[la_key_dim] = m.la_k_heads * 128;
    f[la_value_dim] = m.la_v_heads * 128;
    // Geometry 0: keys 16*128 = 2048, values 32*128 = 4096, so conv 2*2048 + 4096 = 8192.
    f[la_conv_dim] = 2 * f[la_key_dim] + f[la_value_dim];
    f[la_conv_kernel] = 4;
    f[la_conv_state] = 3;
    // Geometry 0: 8192 + 4096 + 64 = 12352.
    f[la_in_proj_width] = f[la_conv_dim] + f[la_value_dim] + 2 * m.la_v_heads;
    // Rounded up to a multiple of 128: 12352 becomes 12416.
    f[la_in_proj_padded] = (f[la_in_proj_width] + 127) / 128 * 128;
    // 32 value heads give 64, which pads to 128.
    f[la_ba_width] = (2 * m.la_v_heads + 127) / 128 * 128;
    f[la_qkv_offset] = 0;
    f[la_z_offset] = f[la_conv_dim];
    f[la_b_offset] = f[la_conv_dim] + f[la_value_dim];
    // Geometry 0: b at 8192 + 4096 = 12288, a 32 later at 12320.
    f[la_a_offset] = f[la_b_offset] + m.la_v_heads;
  }
  if (m.experts) {
    f[moe_experts] = f[moe_router_experts] = m.experts;
    // One id more than the expert count, so 256 experts give 257 ids; likewise one slot per token
    // more than top_k.
    f[moe_expert_ids] = m.experts + 1;
    f[moe_top_k] = m.top_k;
    f[moe_slots_per_token] = m.top_k + 1;
    f[moe_expert_inter] = m.expert_inter;
  }
  f[sampling_max_k] = 1024;
  f[decode_max_rows] = 32;
  f[mlp_inter] = m.mlp_inter;
  // Geometry 1: 2*17408 = 34816. Without a dense MLP, both fields are 0.
  f[mlp_gate_up_width] = 2 * m.mlp_inter;
  return f;
}

// The geometry must select cleanly. The 0xA5 fill makes any field the export leaves unwritten show
// up as a mismatch rather than a chance zero.
std::array<int64_t, kFieldCount> model_config_of_export(int32_t geometry) {
  EXPECT_EQ(velkora_select_geometry(geometry), 0);
  VelkoraModelConfig c;
  std::memset(&c, 0xA5, sizeof c);
  velkora_model_config(&c);
  std::array<int64_t, kFieldCount> f;
  // A byte copy is valid because of the size assertion above.
  std::memcpy(f.data(), &c, sizeof c);
  return f;
}

TEST(ModelConfig, EveryFieldOfEveryGeometry) {
  for (int32_t g = 0; g < 4; ++g) {
    const auto want = expected_config(kModels[g]);
    const auto got = model_config_of_export(g);
    for (int i = 0; i < kFieldCount; ++i)
      EXPECT_EQ(got[i], want[i]) << "geometry " << g << ", field " << i;
  }
}

// These literals cover the shape arithmetic above, which the first test only checks against
// itself.
TEST(ModelConfig, FixedPointsOfTheShapes) {
  // A few values stated outright, so that a wrong base shape above cannot go unnoticed.
  struct Case {
    int64_t qkv, v_off, la_padded, la_a, ids, gate_up;
  } cases[4] = {{9216, 8704, 12416, 12320, 257, 0},
                {14336, 13312, 16512, 16432, 0, 34816},
                {0, 0, 0, 0, 257, 0},
                {13312, 12800, 16512, 16432, 513, 0}};
  for (int32_t g = 0; g < 4; ++g) {
    const auto f = model_config_of_export(g);
    EXPECT_EQ(f[qkv_width], cases[g].qkv) << g;
    EXPECT_EQ(f[v_offset], cases[g].v_off) << g;
    EXPECT_EQ(f[la_in_proj_padded], cases[g].la_padded) << g;
    EXPECT_EQ(f[la_a_offset], cases[g].la_a) << g;
    EXPECT_EQ(f[moe_expert_ids], cases[g].ids) << g;
    EXPECT_EQ(f[mlp_gate_up_width], cases[g].gate_up) << g;
  }
}

// Geometry 1 is absent because it has no experts; moe_dims dies for it, as shown below.
TEST(MoeDims, MixtureOfExpertsGeometries) {
  struct Case {
    int32_t geometry;
    velkora::MoeDims want;
  } cases[] = {{0, {2048, 256, 257, 256, 8, 9, 8, 512}},
               {2, {4096, 256, 257, 256, 6, 7, 6, 2048}},
               {3, {2560, 512, 513, 512, 10, 11, 10, 640}}};
  for (const auto& c : cases) {
    ASSERT_EQ(velkora_select_geometry(c.geometry), 0);
    velkora::MoeDims d;
    std::memset(&d, 0xA5, sizeof d);
    // Prefilled with 0xA5 and compared with memcmp, so every byte of the struct must match the
    // expected values, padding included.
    velkora::moe_dims(&d);
    EXPECT_EQ(0, std::memcmp(&d, &c.want, sizeof d)) << "geometry " << c.geometry;
  }
}

// An out-of-range id returns 1 and leaves the earlier selection in place.
TEST(Selection, OutOfRangeIdsChangeNothing) {
  ASSERT_EQ(velkora_select_geometry(2), 0);
  for (int32_t id : {-1, 4, 5, INT32_MIN, INT32_MAX}) {
    EXPECT_EQ(velkora_select_geometry(id), 1) << id;
    EXPECT_EQ(velkora_active_geometry(), 2) << id;
  }
  ASSERT_EQ(velkora_select_geometry(3), 0);  // selecting again switches
  EXPECT_EQ(velkora_active_geometry(), 3);
  EXPECT_EQ(velkora::active_geometry(), 3);
}

// Runs in a fresh child, so no selection from this process carries over; both queries report -1.
TEST(Selection, NothingIsSelectedAtLoad) {
  EXPECT_EXIT(
      {
        fprintf(stderr, "%d %d", velkora_active_geometry(), velkora_active_draft());
        exit(0);
      },
      testing::ExitedWithCode(0), testing::StrEq("-1 -1"));
}

// Every call returns 1. The page size 16 is written only with a non-null buffer and a cap of at
// least 1, and never past out[0].
TEST(KvBlockSizes, OnePageSizeWrittenOnlyWithRoom) {
  int64_t out[3] = {-7, -7, -7};
  EXPECT_EQ(velkora_kv_block_sizes(nullptr, 4), 1);
  EXPECT_EQ(velkora_kv_block_sizes(out, 0), 1);
  EXPECT_EQ(velkora_kv_block_sizes(out, -1), 1);
  EXPECT_EQ(out[0], -7);
  EXPECT_EQ(velkora_kv_block_sizes(out, 3), 1);
  EXPECT_EQ(out[0], 16);
  EXPECT_EQ(out[1], -7);
  EXPECT_EQ(out[2], -7);
}

// ---- names -------------------------------------------------------------------------------------

struct NameCase {
  int32_t id;
  bool with_buffer;
  int64_t cap;
  int64_t result;
  // The expected text before its NUL.
  const char* written;  // null: the buffer is left untouched
};

// The buffer is filled with '#' so that bytes the query must not touch can be told from those it
// wrote. When written is set, the check expects exactly that text, a NUL right after it and '#'
// beyond.
void check_names(int64_t (*query)(int32_t, char*, int64_t), const NameCase* cases, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    const NameCase& c = cases[i];
    char buf[40];
    std::memset(buf, '#', sizeof buf);
    EXPECT_EQ(query(c.id, c.with_buffer ? buf : nullptr, c.cap), c.result) << "case " << i;
    if (!c.written) {
      for (char b : buf) EXPECT_EQ(b, '#') << "case " << i;
      continue;
    }
    const size_t len = std::strlen(c.written);
    EXPECT_EQ(std::string(buf, len), c.written) << "case " << i;
    EXPECT_EQ(buf[len], '\0') << "case " << i;
    for (size_t k = len + 1; k < sizeof buf; ++k) EXPECT_EQ(buf[k], '#') << "case " << i;
  }
}

// The result is the full name length whatever the cap. With cap 4 the name is cut to 3 characters
// plus NUL and 15 still comes back, so result >= cap signals truncation. An unknown id gives the
// empty name and 0, and a null buffer or a cap of zero or less writes nothing.
TEST(Names, GeometryNamesCopyWithLengthSemantics) {
  const NameCase cases[] = {
      {0, true, 40, 15, "qwen3.6-35b-a3b"},
      {1, true, 40, 11, "qwen3.6-27b"},
      {2, true, 40, 17, "deepseek-v4-flash"},
      {3, true, 40, 18, "qwen3.8-flash-next"},
      {0, true, 4, 15, "qwe"},              // truncated; the result >= cap tells
      {0, true, 15, 15, "qwen3.6-35b-a3"},  // one short of the NUL
      {0, true, 16, 15, "qwen3.6-35b-a3b"}, // exactly fits
      {3, true, 1, 18, ""},                 // room for the NUL only
      {0, false, 40, 15, nullptr},          // no buffer
      {0, true, 0, 15, nullptr},
      {0, true, -3, 15, nullptr},
      {9, true, 8, 0, ""},                  // no such geometry: the empty name
      {4, true, 8, 0, ""},
      {-1, true, 8, 0, ""},
      {INT32_MIN, false, 8, 0, nullptr},
  };
  check_names(velkora_geometry_name, cases, std::size(cases));
}

// The same length rules hold for draft names; id 2 is past the two drafts carried.
TEST(Names, DraftNamesCopyWithLengthSemantics) {
  const NameCase cases[] = {
      {0, true, 40, 22, "qwen3.6-35b-a3b-dflash"},
      {1, true, 40, 19, "qwen3.8-27b-dflash2"},
      {1, true, 12, 19, "qwen3.8-27b"},
      {1, false, 12, 19, nullptr},
      {1, true, 0, 19, nullptr},
      {2, true, 8, 0, ""},
      {-1, true, 8, 0, ""},
  };
  check_names(velkora_draft_name, cases, std::size(cases));
}

// ---- drafts ------------------------------------------------------------------------------------

constexpr VelkoraDraftShape kDraft0 = {2048, 6, 32, 8, 128, 6144, 8};
constexpr VelkoraDraftShape kDraft1 = {5120, 5, 32, 8, 128, 17408, 5};

// memcmp compares every byte of the two records.
bool same(const VelkoraDraftShape& a, const VelkoraDraftShape& b) {
  return std::memcmp(&a, &b, sizeof a) == 0;
}

TEST(Drafts, ShapesAndCount) {
  EXPECT_EQ(velkora_draft_count(), 2);
  EXPECT_EQ(velkora::draft_count(), 2);
  // A failed lookup must return 1 and leave out exactly as it was.
  const VelkoraDraftShape sentinel = {-1, -2, -3, -4, -5, -6, -7};
  VelkoraDraftShape out = sentinel;
  EXPECT_EQ(velkora_draft_shape(0, &out), 0);
  EXPECT_TRUE(same(out, kDraft0));
  EXPECT_EQ(velkora_draft_shape(1, &out), 0);
  EXPECT_TRUE(same(out, kDraft1));
  for (int32_t i : {2, -1, INT32_MIN}) {
    out = sentinel;
    EXPECT_EQ(velkora_draft_shape(i, &out), 1) << i;
    EXPECT_TRUE(same(out, sentinel)) << i;
  }
  // The internal lookup writes zeros for a draft it does not carry.
  velkora::DraftShape s{1, 1, 1, 1, 1, 1, 1};
  // The internal lookup must overwrite every field, so any nonzero bit in the OR below fails.
  velkora::draft_shape_of(&s, 2);
  EXPECT_EQ(s.hidden | s.layers | s.heads | s.kv_heads | s.head_dim | s.intermediate | s.fc_layers, 0);
}

TEST(Drafts, MatcherAcceptsExactlyTheCarriedShapes) {
  // Selecting a matching shape switches the active draft, in either order.
  ASSERT_EQ(velkora_select_draft(kDraft1), 0);
  EXPECT_EQ(velkora_active_draft(), 1);
  ASSERT_EQ(velkora_select_draft(kDraft0), 0);
  EXPECT_EQ(velkora_active_draft(), 0);
  EXPECT_EQ(velkora::active_draft(), 0);

  // Every field of either shape matters; a rejected shape leaves the active draft alone.
  for (const VelkoraDraftShape& base : {kDraft0, kDraft1}) {
    for (int field = 0; field < 7; ++field) {
      VelkoraDraftShape s = base;
      // Walks the seven fields from hidden by pointer arithmetic, which relies on them being
      // consecutive int64_t.
      int64_t* f = &s.hidden + field;
      // Each field is moved one up and one down, then restored, so only one field differs per try.
      for (int64_t delta : {1, -1}) {
        *f += delta;
        EXPECT_EQ(velkora_select_draft(s), 1) << "field " << field << " off by " << delta;
        EXPECT_EQ(velkora_active_draft(), 0);
        *f -= delta;
      }
    }
  }
  // Draft 1 with draft 0's layer count; draft 0's width with draft 1's other fields.
  VelkoraDraftShape s = kDraft1;
  // Shapes mixing fields of the two drafts are rejected too, so the matcher compares whole shapes,
  // not single fields.
  s.layers = 6;
  EXPECT_EQ(velkora_select_draft(s), 1);
  s = kDraft1;
  s.hidden = 2048;
  EXPECT_EQ(velkora_select_draft(s), 1);
  EXPECT_EQ(velkora_active_draft(), 0);
}

// ---- fatal checks ------------------------------------------------------------------------------

const std::string kNoGeometry = fatal_text(
    kGeometry, 37,
    "no model geometry is selected; call velkora_select_geometry(id) once before any other entry "
    "point");

// The report for a selected geometry that lacks the op in question.
std::string not_carried(int id) {
  return fatal_text(kGeometry, 41,
                    "geometry " + std::to_string(id) +
                        " does not carry this op; it belongs to a model family this build "
                        "instantiates for other ids (see velkora_geometry_name)");
}

TEST(RegistryDeathTest, NoGeometrySelected) {
  // Any negative id counts as nothing selected.
  EXPECT_DEATH_EXACTLY(velkora::fail_geometry(-1), kNoGeometry);
  EXPECT_DEATH_EXACTLY(velkora::fail_geometry(INT32_MIN), kNoGeometry);
  // Fresh children: nothing is selected in them.
  EXPECT_DEATH_EXACTLY(
      {
        VelkoraModelConfig c;
        velkora_model_config(&c);
      },
      kNoGeometry);
  EXPECT_DEATH_EXACTLY(
      {
        velkora::MoeDims d;
        velkora::moe_dims(&d);
      },
      kNoGeometry);
}

TEST(RegistryDeathTest, GeometryWithoutTheOp) {
  // Any non-negative id, whether selected or out of range, reports that the op is not carried.
  for (int id : {0, 1, 3, 7, INT32_MAX}) EXPECT_DEATH_EXACTLY(velkora::fail_geometry(id), not_carried(id));
  // Geometry 1 has no experts, so asking it for expert dimensions dies.
  EXPECT_DEATH_EXACTLY(
      {
        velkora_select_geometry(1);
        velkora::MoeDims d;
        velkora::moe_dims(&d);
      },
      not_carried(1));
}

TEST(RegistryDeathTest, KvPageSize) {
  // Any page other than 16, including 0, negative or very large values, dies.
  for (int64_t page : {int64_t{0}, int64_t{32}, int64_t{-16}, int64_t{1} << 40}) {
    EXPECT_DEATH_EXACTLY(
        velkora::fail_kv_page(page),
        fatal_text(kGeometry, 31,
                   "KV page " + std::to_string(page) +
                       ": this build has no paged instantiation for it (see velkora_kv_block_sizes)"));
  }
}

TEST(RegistryDeathTest, Drafts) {
  const std::string none = fatal_text(kGeometry, 145,
                                      "no DFlash draft is selected; call velkora_select_draft with "
                                      "the shape the checkpoint declares before any draft entry "
                                      "point");
  // -1 means no draft is selected.
  EXPECT_DEATH_EXACTLY(velkora::fail_draft(-1), none);
  // Any other id, including the carried 0 and 1, gets the not-carried report when passed straight
  // to fail_draft.
  for (int id : {0, 1, 2, INT32_MAX})
    EXPECT_DEATH_EXACTLY(velkora::fail_draft(id),
                         fatal_text(kGeometry, 146,
                                    "draft " + std::to_string(id) + " is not one this build carries"));
}

}  // namespace
