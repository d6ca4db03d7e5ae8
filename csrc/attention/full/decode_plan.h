// Paged decode plan, work-slot count and workspace size. The plan's arrays are described in
// cache/kv_layout.h and docs/kv_cache.md.
#pragma once

#include <hip/hip_runtime_api.h>

#include <cstdint>

#include "device/checks.h"

namespace velkora {

// Work slots of a paged decode call: max(requests x HKV, num_cus), at least 1.
int32_t paged_decode_num_slots(int32_t requests, int32_t num_cus);
// int32 elements of the plan: 4 x num_slots + 2 x requests x HKV.
int64_t paged_decode_plan_elems(int64_t requests, int64_t num_slots);
// Workspace bytes: num_slots x q_rows x G x (D + 2) x 4.
int64_t paged_decode_workspace_size(int64_t num_slots, int64_t q_rows);
// Builds the plan on the stream from the device array seq_lens (one thread on the device).
// plan_param is the smallest stretch in pages a pair is split into (values below 1 mean 1);
// plan_flag is not read by this plan.
hipError_t paged_attn_decode_plan(const int32_t* seq_lens, int32_t* plan, int64_t requests,
                                  int64_t num_slots, int64_t plan_param, bool plan_flag,
                                  hipStream_t stream);

// The formulas of the three sizes for a head shape (key/value heads, query heads a key/value head,
// head size), with their checks reported at `at` under `op`: the geometry entries above and the
// DFlash drafts' (dflash/draft_layers.h) call them.
int32_t paged_decode_slots_for(const char* op, int32_t requests, int32_t num_cus,
                               int64_t kv_heads, Here at = Here::current());
int64_t paged_decode_plan_elems_for(const char* op, int64_t requests, int64_t num_slots,
                                    int64_t kv_heads, Here at = Here::current());
int64_t paged_decode_workspace_for(const char* op, int64_t num_slots, int64_t rows,
                                   const char* rows_arg, int64_t group, int64_t head_dim,
                                   Here at = Here::current());

}  // namespace velkora
