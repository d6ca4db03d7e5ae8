// The process-wide registry: the active model geometry and DFlash draft, their names and shapes.
#pragma once

#include <cstdint>

namespace velkora {

enum GeometryId : int32_t {
  kQwen36MoeA3B = 0,
  kQwen3627B = 1,
  kDeepSeekV4Flash = 2,
  kQwen38FlashNext = 3,
};

// Geometry tags: template parameters of kernels and host dispatch. The full-attention geometries
// also carry the registry's hidden size and head counts, the linear-attention ones their key
// heads, value heads, head size and conv taps, and the MoE ones their routed experts, top-k and
// expert intermediate size, for kernels instantiated per geometry (checked against the registry
// where it is defined). Every tag carries its vocabulary, the LM head's rows.
struct Qwen36MoeA3B {
  static constexpr int32_t id = kQwen36MoeA3B;
  static constexpr int kHidden = 2048, kQHeads = 16, kKvHeads = 2, kHeadDim = 256;
  static constexpr int kVocab = 248320;
  static constexpr int kLaKeyHeads = 16, kLaValueHeads = 32, kLaHeadDim = 128, kLaConvTaps = 4;
  static constexpr int kMoeExperts = 256, kMoeTopK = 8, kMoeInter = 512;
};
struct Qwen3627B {
  static constexpr int32_t id = kQwen3627B;
  static constexpr int kHidden = 5120, kQHeads = 24, kKvHeads = 4, kHeadDim = 256;
  static constexpr int kVocab = 248320;
  static constexpr int kLaKeyHeads = 16, kLaValueHeads = 48, kLaHeadDim = 128, kLaConvTaps = 4;
  static constexpr int kMlpInter = 17408;  // the dense MLP's intermediate size
};
struct DeepSeekV4Flash {
  static constexpr int32_t id = kDeepSeekV4Flash;
  static constexpr int kHidden = 4096;
  static constexpr int kVocab = 129280;
  static constexpr int kMoeExperts = 256, kMoeTopK = 6, kMoeInter = 2048;
};
struct Qwen38FlashNext {
  static constexpr int32_t id = kQwen38FlashNext;
  static constexpr int kHidden = 2560, kQHeads = 24, kKvHeads = 2, kHeadDim = 256;
  static constexpr int kVocab = 248320;
  static constexpr int kLaKeyHeads = 16, kLaValueHeads = 48, kLaHeadDim = 128, kLaConvTaps = 4;
  static constexpr int kMoeExperts = 512, kMoeTopK = 10, kMoeInter = 640;
};

inline constexpr int32_t kGeometryCount = 4;
inline constexpr int32_t kDraftCount = 2;
inline constexpr int64_t kKvPageSize = 16;  // the one compiled page size (slots per page)

struct DraftShape {
  int64_t hidden, layers, heads, kv_heads, head_dim, intermediate, fc_layers;
};

struct MoeDims {
  int64_t hidden, experts, expert_ids, router_experts, top_k, slots_per_token, router_top_k,
      expert_inter;
};

// The 37 fields of the model-config record, in order.
struct ModelConfig {
  int64_t hidden, q_heads, kv_heads, head_dim, kv_page, vocab;
  int64_t qkv_width, q_head_stride, gate_offset, k_offset, v_offset;
  int64_t la_k_heads, la_v_heads, la_k_head_dim, la_v_head_dim, la_key_dim, la_value_dim,
      la_conv_dim, la_conv_kernel, la_conv_state, la_in_proj_width, la_in_proj_padded,
      la_ba_width, la_qkv_offset, la_z_offset, la_b_offset, la_a_offset;
  int64_t moe_experts, moe_router_experts, moe_expert_ids, moe_top_k, moe_slots_per_token,
      moe_expert_inter;
  int64_t sampling_max_k, decode_max_rows, mlp_inter, mlp_gate_up_width;
};
static_assert(sizeof(ModelConfig) == 37 * 8);

// The record for geometry `id` (0..3); callers check the id first.
const ModelConfig& model_config_of(int32_t id);

int32_t active_geometry();
void select_geometry_id(int32_t id);  // 0..3, checked by the export
[[noreturn]] void fail_geometry(int32_t id);
[[noreturn]] void fail_kv_page(int64_t page);
void moe_dims(MoeDims* out);

// f(G{}) for the active geometry when its tag is among G, Rest..., else the geometry report.
template <class G, class... Rest, class F>
decltype(auto) with_geometry_of(F&& f, int32_t g = active_geometry()) {
  if (g == G::id) return static_cast<F&&>(f)(G{});
  if constexpr (sizeof...(Rest) != 0)
    return with_geometry_of<Rest...>(static_cast<F&&>(f), g);
  else
    fail_geometry(g);
}

int32_t active_draft();
[[noreturn]] void fail_draft(int32_t id);
int64_t draft_count();
void draft_shape_of(DraftShape* out, int32_t i);
const char* draft_name_of(int32_t i);
const char* geometry_name_of(uint32_t i);
int32_t match_draft_shape(const DraftShape* s);

}  // namespace velkora
