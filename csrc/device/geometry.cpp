// Geometry and draft registry.
#include "device/geometry.h"

#include <velkora/report.h>

namespace velkora {
namespace {

constexpr const char* kSrc = "csrc\\device\\geometry";

// Both start at -1, the value fail_geometry and fail_draft report as "nothing selected yet".
int32_t g_active_geometry = -1;
int32_t g_active_draft = -1;

// Indexed by GeometryId; geometry_name_of returns null for any index past the table.
constexpr const char* kGeometryNames[kGeometryCount] = {"qwen3.6-35b-a3b", "qwen3.6-27b",
                                                        "deepseek-v4-flash", "qwen3.8-flash-next"};
constexpr const char* kDraftNames[kDraftCount] = {"qwen3.6-35b-a3b-dflash", "qwen3.8-27b-dflash2"};

// Fields follow DraftShape: hidden, layers, heads, kv_heads, head_dim, intermediate, fc_layers.
// Both drafts share 32/8/128 attention, so match_draft_shape tests those once, outside its loop.
constexpr DraftShape kDrafts[kDraftCount] = {{2048, 6, 32, 8, 128, 6144, 8},
                                             {5120, 5, 32, 8, 128, 17408, 5}};

// The base shapes of a geometry (a part it lacks is 0 or false); every other field of its record
// follows from them.
struct Base {
  int64_t hidden, q_heads, kv_heads, head_dim, vocab;
  int64_t la_k_heads, la_v_heads;  // 0 without linear attention
  int64_t experts, top_k, expert_inter;
  int64_t mlp_inter;
  bool qkv;  // fused q|gate, k, v input projection
};

// Rounds x up to a multiple of m; for example, round_up(12352, 128) = 97·128 = 12416, the padded
// in-projection width of geometry 0.
constexpr int64_t round_up(int64_t x, int64_t m) { return (x + m - 1) / m * m; }

// Builds a geometry's record from its base shapes, starting from a zeroed record so a part the
// geometry lacks stays 0. For example, Qwen36MoeA3B gets qkv_width = 2·16·256 + 2·2·256 = 9216.
constexpr ModelConfig derive(const Base& b) {
  ModelConfig c{};
  c.hidden = b.hidden;
  c.q_heads = b.q_heads;
  c.kv_heads = b.kv_heads;
  c.head_dim = b.head_dim;
  c.kv_page = kKvPageSize;
  c.vocab = b.vocab;
  if (b.qkv) {
    c.qkv_width = 2 * b.q_heads * b.head_dim + 2 * b.kv_heads * b.head_dim;
    // Query heads are strided by two head widths, each head followed by its gate, so the gate sits
    // head_dim into the head. Keys start after all query/gate pairs: for geometry 1, that is
    // 2·24·256 = 12288, and v starts at 12288 + 4·256 = 13312.
    c.q_head_stride = 2 * b.head_dim;
    c.gate_offset = b.head_dim;
    c.k_offset = 2 * b.q_heads * b.head_dim;
    c.v_offset = c.k_offset + b.kv_heads * b.head_dim;
  }
  // Linear attention is keyed on the value-head count alone; la_k_heads is copied only inside this
  // branch.
  if (b.la_v_heads) {
    c.la_k_heads = b.la_k_heads;
    c.la_v_heads = b.la_v_heads;
    c.la_k_head_dim = 128;
    c.la_v_head_dim = 128;
    c.la_key_dim = c.la_k_heads * c.la_k_head_dim;
    c.la_value_dim = c.la_v_heads * c.la_v_head_dim;
    c.la_conv_dim = 2 * c.la_key_dim + c.la_value_dim;
    c.la_conv_kernel = 4;
    c.la_conv_state = c.la_conv_kernel - 1;
    // In-projection columns: the conv part (q, k, v), then z, then b and a, each la_v_heads wide.
    // For geometry 1: conv 10240, b at 16384, a at 16432.
    c.la_in_proj_width = c.la_conv_dim + c.la_value_dim + 2 * c.la_v_heads;
    c.la_in_proj_padded = round_up(c.la_in_proj_width, 128);
    c.la_ba_width = round_up(2 * c.la_v_heads, 128);
    c.la_qkv_offset = 0;
    c.la_z_offset = c.la_conv_dim;
    c.la_b_offset = c.la_conv_dim + c.la_value_dim;
    c.la_a_offset = c.la_b_offset + c.la_v_heads;
  }
  // Both counts are derived as one more than their base: ids = experts + 1 and slots = top_k + 1.
  // Geometry 3 therefore has 11 slots per token.
  if (b.experts) {
    c.moe_experts = b.experts;
    c.moe_router_experts = b.experts;
    c.moe_expert_ids = b.experts + 1;
    c.moe_top_k = b.top_k;
    c.moe_slots_per_token = b.top_k + 1;
    c.moe_expert_inter = b.expert_inter;
  }
  // These two limits are set for every geometry, whatever parts it has.
  c.sampling_max_k = 1024;
  c.decode_max_rows = 32;
  if (b.mlp_inter) {
    c.mlp_inter = b.mlp_inter;
    c.mlp_gate_up_width = 2 * b.mlp_inter;
  }
  return c;
}

// Base order: hidden, q_heads, kv_heads, head_dim, vocab, la_k, la_v, experts, top_k,
// expert_inter, mlp_inter, qkv. Geometry 2 has qkv false and no linear attention, so those fields
// stay 0.
constexpr ModelConfig kConfigs[kGeometryCount] = {
    derive({2048, 16, 2, 256, 248320, 16, 32, 256, 8, 512, 0, true}),
    derive({5120, 24, 4, 256, 248320, 16, 48, 0, 0, 0, 17408, true}),
    derive({4096, 64, 1, 512, 129280, 0, 0, 256, 6, 2048, 0, false}),
    derive({2560, 24, 2, 256, 248320, 16, 48, 512, 10, 640, 0, true}),
};
// These asserts pin worked values of derive, so a change to the derivation that shifts them stops
// the build.
static_assert(kConfigs[0].qkv_width == 9216 && kConfigs[0].la_in_proj_padded == 12416);
static_assert(kConfigs[1].v_offset == 13312 && kConfigs[1].la_a_offset == 16432);
static_assert(kConfigs[3].v_offset == 12800 && kConfigs[3].moe_slots_per_token == 11);

// Every tag's hidden size and vocabulary are the registry's.
template <class G>
constexpr bool edge_tag_matches() {
  return kConfigs[G::id].hidden == G::kHidden && kConfigs[G::id].vocab == G::kVocab;
}
static_assert(edge_tag_matches<Qwen36MoeA3B>() && edge_tag_matches<Qwen3627B>() &&
              edge_tag_matches<DeepSeekV4Flash>() && edge_tag_matches<Qwen38FlashNext>());

// The shapes the full-attention geometry tags carry for kernels are the registry's.
template <class G>
constexpr bool tag_matches() {
  const ModelConfig& c = kConfigs[G::id];
  return c.hidden == G::kHidden && c.q_heads == G::kQHeads && c.kv_heads == G::kKvHeads &&
         c.head_dim == G::kHeadDim;
}
static_assert(tag_matches<Qwen36MoeA3B>() && tag_matches<Qwen3627B>() &&
              tag_matches<Qwen38FlashNext>());

// So are the linear-attention shapes.
template <class G>
constexpr bool la_tag_matches() {
  const ModelConfig& c = kConfigs[G::id];
  return c.la_k_heads == G::kLaKeyHeads && c.la_v_heads == G::kLaValueHeads &&
         c.la_k_head_dim == G::kLaHeadDim && c.la_v_head_dim == G::kLaHeadDim &&
         c.la_conv_kernel == G::kLaConvTaps;
}
static_assert(la_tag_matches<Qwen36MoeA3B>() && la_tag_matches<Qwen3627B>() &&
              la_tag_matches<Qwen38FlashNext>());

// And the MoE shapes.
template <class G>
constexpr bool moe_tag_matches() {
  const ModelConfig& c = kConfigs[G::id];
  return c.hidden == G::kHidden && c.moe_experts == G::kMoeExperts &&
         c.moe_top_k == G::kMoeTopK && c.moe_expert_inter == G::kMoeInter;
}
static_assert(moe_tag_matches<Qwen36MoeA3B>() && moe_tag_matches<DeepSeekV4Flash>() &&
              moe_tag_matches<Qwen38FlashNext>());

// And the dense MLP's.
static_assert(kConfigs[Qwen3627B::id].mlp_inter == Qwen3627B::kMlpInter &&
              kConfigs[Qwen3627B::id].mlp_gate_up_width == 2 * Qwen3627B::kMlpInter);

}  // namespace

// Indexes the table directly; keeping id within 0..3 is the caller's precondition.
const ModelConfig& model_config_of(int32_t id) { return kConfigs[id]; }

int32_t active_geometry() { return g_active_geometry; }
// Stores the id without any range check.
void select_geometry_id(int32_t id) { g_active_geometry = id; }

void fail_kv_page(int64_t page) {
  fatal(kSrc, 31,
        "KV page %lld: this build has no paged instantiation for it (see velkora_kv_block_sizes)",
        static_cast<long long>(page));
}

// A negative id means nothing was selected. Any other id means the selected geometry lacks the
// operator. fatal ends the process either way.
void fail_geometry(int32_t id) {
  if (id < 0)
    fatal(kSrc, 37,
          "no model geometry is selected; call velkora_select_geometry(id) once before any other "
          "entry point");
  fatal(kSrc, 41,
        "geometry %d does not carry this op; it belongs to a model family this build instantiates "
        "for other ids (see velkora_geometry_name)",
        id);
}

void moe_dims(MoeDims* out) {
  int32_t g = active_geometry();
  // Only the three MoE geometries pass; geometry 1 (the dense MLP) goes to fail_geometry.
  if (g != kQwen36MoeA3B && g != kDeepSeekV4Flash && g != kQwen38FlashNext) fail_geometry(g);
  const ModelConfig& c = kConfigs[g];
  *out = {c.hidden,    c.moe_experts,         c.moe_expert_ids, c.moe_router_experts,
          c.moe_top_k, c.moe_slots_per_token, c.moe_top_k,      c.moe_expert_inter};
}

int32_t active_draft() { return g_active_draft; }

void fail_draft(int32_t id) {
  if (id < 0)
    fatal(kSrc, 145,
          "no DFlash draft is selected; call velkora_select_draft with the shape the checkpoint "
          "declares before any draft entry point");
  fatal(kSrc, 146, "draft %d is not one this build carries", id);
}

int64_t draft_count() { return kDraftCount; }

// Any index other than 0 or 1 yields an all-zero shape.
void draft_shape_of(DraftShape* out, int32_t i) {
  *out = (i == 0 || i == 1) ? kDrafts[i] : DraftShape{};
}

const char* draft_name_of(int32_t i) { return (i == 0 || i == 1) ? kDraftNames[i] : nullptr; }

// The parameter is unsigned, so a negative int passed in wraps above the count and returns null.
const char* geometry_name_of(uint32_t i) { return i < kGeometryCount ? kGeometryNames[i] : nullptr; }

// Returns 0 and makes the matching draft active; otherwise returns 1 and leaves the active draft
// unchanged. For example, {5120, 5, 32, 8, 128, 17408, 5} selects draft 1.
int32_t match_draft_shape(const DraftShape* s) {
  if (s->head_dim != 128 || s->kv_heads != 8 || s->heads != 32) return 1;
  for (int32_t i = 0; i < kDraftCount; ++i) {
    const DraftShape& d = kDrafts[i];
    if (s->hidden == d.hidden && s->layers == d.layers && s->intermediate == d.intermediate &&
        s->fc_layers == d.fc_layers) {
      g_active_draft = i;
      return 0;
    }
  }
  return 1;
}

}  // namespace velkora
