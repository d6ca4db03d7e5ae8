// Paged decode: the work-slot count, the plan and its kernel, and the workspace size.
#include <velkora/device.h>
#include <velkora/report.h>

#include <algorithm>

#include "attention/full/decode_plan.h"
#include "attention/full/decode_plan_kernel.h"
#include "device/checks.h"
#include "device/geometry.h"

namespace velkora {

namespace {
constexpr const char* kSrc = "csrc\\attention\\full\\paged_flash_attn_gqa_decode";

// Shapes of the geometries with paged decode.
struct DecodeShape {
  int64_t kv_heads, group, head_dim, request_limit;
};

DecodeShape decode_shape() {
  const int32_t g = active_geometry();
  switch (g) {
    case kQwen36MoeA3B:
      return {2, 8, 256, 2048};
    case kQwen3627B:
      return {4, 6, 256, 1024};
    case kQwen38FlashNext:
      return {2, 12, 256, 2048};
    default:
      fail_geometry(g);
  }
}
}  // namespace

// The size formulas of a head shape (decode_plan.h).
int32_t paged_decode_slots_for(const char* op, int32_t requests, int32_t num_cus,
                               int64_t kv_heads, Here at) {
  check_range(op, "requests", requests, 0, INT32_MAX / kv_heads, at);
  const int32_t pairs =
      static_cast<int32_t>(static_cast<uint32_t>(requests) * static_cast<uint32_t>(kv_heads));
  const int32_t m = pairs > num_cus ? pairs : num_cus;
  return m >= 2 ? m : 1;
}

int64_t paged_decode_plan_elems_for(const char* op, int64_t requests, int64_t num_slots,
                                    int64_t kv_heads, Here at) {
  check_nonneg(op, "requests", requests, at);
  check_nonneg(op, "num_slots", num_slots, at);
  return checked_add(op, checked_mul(op, num_slots, 4, at),
                     checked_mul(op, requests, 2 * kv_heads, at), at);
}

int64_t paged_decode_workspace_for(const char* op, int64_t num_slots, int64_t rows,
                                   const char* rows_arg, int64_t group, int64_t head_dim,
                                   Here at) {
  check_nonneg(op, "num_slots", num_slots, at);
  check_nonneg(op, rows_arg, rows, at);
  return checked_mul(op, checked_mul(op, num_slots, rows, at), group * (head_dim + 2) * 4, at);
}

int32_t paged_decode_num_slots(int32_t requests, int32_t num_cus) {
  const DecodeShape s = decode_shape();
  return paged_decode_slots_for("paged_decode_num_slots", requests, num_cus, s.kv_heads);
}

int64_t paged_decode_plan_elems(int64_t requests, int64_t num_slots) {
  const DecodeShape s = decode_shape();
  return paged_decode_plan_elems_for("paged_decode_plan_elems", requests, num_slots, s.kv_heads);
}

int64_t paged_decode_workspace_size(int64_t num_slots, int64_t q_rows) {
  const DecodeShape s = decode_shape();
  constexpr const char* op = "paged_decode_workspace_size";
  return paged_decode_workspace_for(op, num_slots, q_rows, "q_rows", s.group, s.head_dim);
}

hipError_t paged_attn_decode_plan(const int32_t* seq_lens, int32_t* plan, int64_t requests,
                                  int64_t num_slots, int64_t plan_param, bool plan_flag,
                                  hipStream_t stream) {
  const DecodeShape s = decode_shape();
  const int64_t need = requests * s.kv_heads;
  if (need > num_slots)
    fatal(kSrc, 75,
          "decode plan needs num_slots >= %lld for %lld requests (got %lld); size it with "
          "paged_decode_num_slots()",
          static_cast<long long>(need), static_cast<long long>(requests),
          static_cast<long long>(num_slots));
  if (requests > s.request_limit)
    fatal(kSrc, 79, "decode plan takes at most %lld requests in one call (got %lld)",
          static_cast<long long>(s.request_limit), static_cast<long long>(requests));
  // The plan kernel takes the counts as int32 values; seq_lens is read per request, the plan
  // written per work slot.
  constexpr const char* op = "paged_attn_decode_plan";
  check_nonneg(op, "requests", requests);
  check_range(op, "num_slots", num_slots, 0, INT32_MAX);
  if (requests > 0) check_not_null(op, "seq_lens", seq_lens);
  if (num_slots > 0) check_not_null(op, "plan", plan);
  plan_param = std::clamp<int64_t>(plan_param, 0, INT32_MAX);  // at least a pair's whole length
  if (s.kv_heads == 4)
    return launch_paged_gqa_flash_attn_decode_plan<4>(seq_lens, plan, requests, num_slots,
                                                      plan_param, plan_flag, stream);
  return launch_paged_gqa_flash_attn_decode_plan<2>(seq_lens, plan, requests, num_slots, plan_param,
                                                    plan_flag, stream);
}

}  // namespace velkora
