// Exported C functions: the registry, device configuration and generic queries.
//
// Every export is thin: it validates what it can check alone, normalises the mode, calls the
// operator's entry and returns hipGetLastError() (queries return their value).
#include <velkora/velkora.h>

#include "device/checks.h"
#include "device/geometry.h"

#include <bit>
#include <cstddef>
#include <cstring>

namespace {

// The public records and the registry's are the same bytes.
#define VELKORA_SAME_FIELD(C, Cpp, f) static_assert(offsetof(C, f) == offsetof(Cpp, f))
// std::bit_cast below needs equal sizes, and the offset checks make each field land where its name
// says; a field added to or moved in only one record stops the build here.
static_assert(sizeof(VelkoraDraftShape) == sizeof(velkora::DraftShape));
VELKORA_SAME_FIELD(VelkoraDraftShape, velkora::DraftShape, hidden);
VELKORA_SAME_FIELD(VelkoraDraftShape, velkora::DraftShape, layers);
VELKORA_SAME_FIELD(VelkoraDraftShape, velkora::DraftShape, heads);
VELKORA_SAME_FIELD(VelkoraDraftShape, velkora::DraftShape, kv_heads);
VELKORA_SAME_FIELD(VelkoraDraftShape, velkora::DraftShape, head_dim);
VELKORA_SAME_FIELD(VelkoraDraftShape, velkora::DraftShape, intermediate);
VELKORA_SAME_FIELD(VelkoraDraftShape, velkora::DraftShape, fc_layers);

// The model configuration gets the same guarantee, since velkora_model_config copies it out whole
// with bit_cast.
static_assert(sizeof(VelkoraModelConfig) == sizeof(velkora::ModelConfig));
#define VELKORA_SAME_CONFIG_FIELD(f) VELKORA_SAME_FIELD(VelkoraModelConfig, velkora::ModelConfig, f)
VELKORA_SAME_CONFIG_FIELD(hidden);
VELKORA_SAME_CONFIG_FIELD(q_heads);
VELKORA_SAME_CONFIG_FIELD(kv_heads);
VELKORA_SAME_CONFIG_FIELD(head_dim);
VELKORA_SAME_CONFIG_FIELD(kv_page);
VELKORA_SAME_CONFIG_FIELD(vocab);
VELKORA_SAME_CONFIG_FIELD(qkv_width);
VELKORA_SAME_CONFIG_FIELD(q_head_stride);
VELKORA_SAME_CONFIG_FIELD(gate_offset);
VELKORA_SAME_CONFIG_FIELD(k_offset);
VELKORA_SAME_CONFIG_FIELD(v_offset);
VELKORA_SAME_CONFIG_FIELD(la_k_heads);
VELKORA_SAME_CONFIG_FIELD(la_v_heads);
VELKORA_SAME_CONFIG_FIELD(la_k_head_dim);
VELKORA_SAME_CONFIG_FIELD(la_v_head_dim);
VELKORA_SAME_CONFIG_FIELD(la_key_dim);
VELKORA_SAME_CONFIG_FIELD(la_value_dim);
VELKORA_SAME_CONFIG_FIELD(la_conv_dim);
VELKORA_SAME_CONFIG_FIELD(la_conv_kernel);
VELKORA_SAME_CONFIG_FIELD(la_conv_state);
VELKORA_SAME_CONFIG_FIELD(la_in_proj_width);
VELKORA_SAME_CONFIG_FIELD(la_in_proj_padded);
VELKORA_SAME_CONFIG_FIELD(la_ba_width);
VELKORA_SAME_CONFIG_FIELD(la_qkv_offset);
VELKORA_SAME_CONFIG_FIELD(la_z_offset);
VELKORA_SAME_CONFIG_FIELD(la_b_offset);
VELKORA_SAME_CONFIG_FIELD(la_a_offset);
VELKORA_SAME_CONFIG_FIELD(moe_experts);
VELKORA_SAME_CONFIG_FIELD(moe_router_experts);
VELKORA_SAME_CONFIG_FIELD(moe_expert_ids);
VELKORA_SAME_CONFIG_FIELD(moe_top_k);
VELKORA_SAME_CONFIG_FIELD(moe_slots_per_token);
VELKORA_SAME_CONFIG_FIELD(moe_expert_inter);
VELKORA_SAME_CONFIG_FIELD(sampling_max_k);
VELKORA_SAME_CONFIG_FIELD(decode_max_rows);
VELKORA_SAME_CONFIG_FIELD(mlp_inter);
VELKORA_SAME_CONFIG_FIELD(mlp_gate_up_width);
#undef VELKORA_SAME_CONFIG_FIELD
#undef VELKORA_SAME_FIELD

}  // namespace

extern "C" {

// ---- registry, device configuration and generic queries -----------------------------------------

int32_t velkora_abi_version(void) { return 58; }

// A negative id turns into a large unsigned value, so one compare refuses both ids below 0 and ids
// at or past kGeometryCount. A refusal returns 1 and leaves the active geometry unchanged; success
// returns 0.
int32_t velkora_select_geometry(int32_t id) {
  if (static_cast<uint32_t>(id) >= static_cast<uint32_t>(velkora::kGeometryCount)) return 1;
  velkora::select_geometry_id(id);
  return 0;
}

int32_t velkora_active_geometry(void) { return velkora::active_geometry(); }

// The name's full length is returned whatever cap is. A negative id reaches geometry_name_of as a
// large unsigned value.
int64_t velkora_geometry_name(int32_t id, char* buf, int64_t cap) {
  return velkora::copy_name(velkora::geometry_name_of(static_cast<uint32_t>(id)), buf, cap);
}

void velkora_model_config(VelkoraModelConfig* out) {
  // The active geometry is checked again before it selects a configuration; an out-of-range one
  // goes to fail_geometry, and only after that must out be non-null.
  const int32_t g = velkora::active_geometry();
  if (static_cast<uint32_t>(g) >= static_cast<uint32_t>(velkora::kGeometryCount))
    velkora::fail_geometry(g);
  velkora::check_not_null("velkora_model_config", "out", out);
  *out = std::bit_cast<VelkoraModelConfig>(velkora::model_config_of(g));
}

// There is exactly one page size. The count 1 is returned even when out is null or cap is 0, so a
// caller can ask for the count first.
int32_t velkora_kv_block_sizes(int64_t* out, int64_t cap) {
  if (out && cap > 0) out[0] = velkora::kKvPageSize;
  return 1;
}

// The public shape is bit-copied into the registry's layout, and the match result is returned as
// is.
int32_t velkora_select_draft(VelkoraDraftShape shape) {
  const auto s = std::bit_cast<velkora::DraftShape>(shape);
  return velkora::match_draft_shape(&s);
}

int32_t velkora_active_draft(void) { return velkora::active_draft(); }

int64_t velkora_draft_count(void) { return velkora::draft_count(); }

// An index outside 0 .. draft_count() - 1 returns 1 before out is looked at; only a valid index
// requires a non-null out.
int32_t velkora_draft_shape(int32_t i, VelkoraDraftShape* out) {
  if (i < 0 || i >= velkora::draft_count()) return 1;
  velkora::check_not_null("velkora_draft_shape", "out", out);
  velkora::DraftShape s;
  velkora::draft_shape_of(&s, i);
  *out = std::bit_cast<VelkoraDraftShape>(s);
  return 0;
}

int64_t velkora_draft_name(int32_t i, char* buf, int64_t cap) {
  return velkora::copy_name(velkora::draft_name_of(i), buf, cap);
}

// This is a fixed 1024, not read from the active geometry's configuration.
int32_t velkora_sampling_max_k(void) { return 1024; }

int64_t velkora_shuffle_bytes(int64_t n) {
  // The byte count is n itself; a negative n stops the process in check_nonneg.
  return velkora::check_nonneg("velkora_shuffle_bytes", "n", n);
}

// A C caller may pass any int as the status (-1, 9999). Its bits are read as an int, and only a
// value within 0 .. hipErrorUnknown (999, the HIP list's unknown status) is handed on as a
// hipError_t; any other gets the runtime's text for hipErrorUnknown.
const char* velkora_error_string(hipError_t status) {
  int32_t value;
  static_assert(sizeof status == sizeof value);
  // memcpy reads the status's bits as an int32 without converting an enum value the type may not
  // list; the static_assert above guarantees the sizes match.
  std::memcpy(&value, &status, sizeof value);
  if (value < 0 || value > static_cast<int32_t>(hipErrorUnknown))
    return hipGetErrorString(hipErrorUnknown);
  return hipGetErrorString(static_cast<hipError_t>(value));
}

// This blocks until the work queued on the stream finishes and returns that call's status
// directly.
hipError_t velkora_synchronize(hipStream_t stream) { return hipStreamSynchronize(stream); }

}  // extern "C"
