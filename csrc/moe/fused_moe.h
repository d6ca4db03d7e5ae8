// The MoE layer bodies: every one carves the caller's workspace (moe_plan.h) and runs router,
// sort, expert GEMMs and scatter-reduce on the caller's stream.
#pragma once

#include <cstdint>

namespace velkora {

// Every layer body calls this before routing: M > 0 rows need a workspace of
// moe_workspace_bytes(M) bytes; a null one stops the process (naming the body).
void moe_check_workspace(const char* name, int64_t M, const void* workspace);

}  // namespace velkora
