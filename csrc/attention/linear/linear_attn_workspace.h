// The linear-attention layer's workspace: one caller buffer per call, cut into slabs by the plan
// below (docs/linear_attention.md, "The workspace"). The layer computes the plan again at every
// call and carves the caller's buffer by it; the caller sizes the buffer with
// fused_linear_attn_workspace_bytes(M, path) (export velkora_fused_linear_attn_workspace_bytes).
#pragma once

#include <cstdint>

#include "device/checks.h"

namespace velkora {

// Byte offsets into the workspace, in slab order (E, C, V: the fused input-projection row, the conv
// channels and the value width of the geometry, docs/linear_attention.md, "Shapes"):
struct LinearAttnWorkspacePlan {
  int64_t in_proj_out;  // 0: the input projection's output, M x E bf16
  int64_t conv_out;     // the conv's output, M x C bf16
  int64_t core_out;     // the delta rule's output, M x V bf16
  int64_t scratch;      // the projections' scratch (and in decode the normalised input first)
  int64_t chunk_ws;     // the chunked prefill's workspace (empty in decode)
  int64_t total;        // bytes of the whole workspace
};

// Fills `plan` for M rows on `path` (Decode; any other value is a prefill plan) and returns its
// total. The scratch slab is r256 of
//   Decode:  max(out-proj scratch, in-proj scratch, 2 M H + in-proj scratch)
//   Prefill: max(out-proj scratch, in-proj scratch), followed by the chunk workspace (r256).
// Both scratch sizes depend on the compute-unit count, so a plan holds for the process that made
// it. Geometry 2 or none stops the process; so do a negative M and a total beyond int64.
int64_t linear_attn_workspace_plan(LinearAttnWorkspacePlan& plan, int64_t M, ProjMode path);

// The total of that plan.
int64_t fused_linear_attn_workspace_bytes(int64_t M, ProjMode path);

}  // namespace velkora
