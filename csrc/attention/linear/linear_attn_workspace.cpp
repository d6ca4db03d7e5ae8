// The linear-attention layer's workspace plan (linear_attn_workspace.h).
#include "attention/linear/linear_attn_workspace.h"

#include <algorithm>

#include "attention/linear/gated_delta_rule_chunk.h"
#include "attention/linear/la_conventions.h"
#include "attention/linear/linear_in_proj.h"
#include "attention/linear/linear_out_proj.h"

namespace velkora {

int64_t linear_attn_workspace_plan(LinearAttnWorkspacePlan& plan, int64_t M, ProjMode path) {
  return la::with_geometry([&](auto g) -> int64_t {
    using G = decltype(g);
    using S = la::Shape<G>;
    constexpr const char* op = "linear_attn_workspace_plan";
    check_nonneg(op, "M", M);
    // Each slab's offset: 2 M x the widths before it (every width a multiple of 128, so every
    // offset a multiple of 256).
    const auto rows = [&](int64_t width) { return checked_mul(op, M, 2 * width); };
    const auto round256 = [&](int64_t x) {
      return checked_add(op, x / 256 * 256, x % 256 != 0 ? 256 : 0);
    };
    plan.in_proj_out = 0;
    plan.conv_out = rows(S::E);
    plan.core_out = rows(S::E + S::C);
    plan.scratch = rows(S::E + S::C + S::V);
    const int64_t s_in = linear_in_proj_scratch_bytes(M);
    const int64_t m = std::max(linear_out_proj_scratch_bytes(M), s_in);
    if (path == Decode) {
      // The normalised input (M x H) lies in front of the input projection's scratch.
      const int64_t normed = checked_add(op, rows(G::kHidden), s_in);
      plan.chunk_ws = checked_add(op, plan.scratch, round256(std::max(m, normed)));
      plan.total = plan.chunk_ws;
    } else {
      plan.chunk_ws = checked_add(op, plan.scratch, round256(m));
      plan.total = checked_add(op, plan.chunk_ws, round256(gated_delta_rule_chunk_ws_bytes()));
    }
    return plan.total;
  });
}

int64_t fused_linear_attn_workspace_bytes(int64_t M, ProjMode path) {
  LinearAttnWorkspacePlan plan;
  return linear_attn_workspace_plan(plan, M, path);
}

}  // namespace velkora
