// The MoE layer bodies.
#include "moe/fused_moe.h"

#include <velkora/report.h>

namespace velkora {
namespace {
constexpr const char* kSrc = "csrc\\moe\\fused_moe";
constexpr int kNoWorkspaceLine = 61;
}  // namespace

void moe_check_workspace(const char* name, int64_t M, const void* workspace) {
  if (M > 0 && workspace == nullptr)
    fatal(kSrc, kNoWorkspaceLine, "%s needs moe_workspace_bytes(M)", name);
}

}  // namespace velkora
