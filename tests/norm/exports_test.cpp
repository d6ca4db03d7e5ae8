// The exports pass their arguments through in order: each launches exactly what its entry launches
// with the same arguments, and returns the launch status.
#include <velkora/velkora.h>
#include <vkrt/runtime.h>

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "norm/qk_norm.h"
#include "norm/rmsnorm.h"
#include "norm/test_util.h"
#include "rope/rope.h"
#include "support/export_launch.h"

namespace velkora::test::exports_test {
namespace {

// Turns a fixed integer address into a typed pointer; nothing is dereferenced, and distinct
// addresses let a swapped argument show up as a difference between the export's call and the
// entry's.
template <class T = vk::bf16>
T* ptr(uintptr_t a) {
  return reinterpret_cast<T*>(a);
}

// Pairs an export, which returns a hipError_t status, with the direct entry call it must match;
// name labels the trace when a pair differs.
struct Case {
  const char* name;
  std::function<hipError_t()> exported;
  std::function<void()> entry;
};

// The qk_norm entries stop on a geometry without the norm (see the qk_norm death test), so
// geometry 3 is selected before any case runs.
TEST(AttentionCoreExports, PassArgumentsThroughInOrder) {
  select_geometry_id(3);
  // Non-default eps and M, so a dropped or swapped scalar changes the recorded launch.
  const float eps = 3e-6f;
  const int64_t M = 5;
  // Positions pointer shared by both rope_cos_sin cases.
  auto* i64 = ptr<int64_t>(0x9000);
  // Each export and its entry get the same literal arguments in the same order.
  const Case cases[] = {
      {"rmsnorm", [&] { return velkora_rmsnorm(ptr(0x1000), ptr(0x2000), ptr(0x3000), M, eps, nullptr); },
       [&] { rmsnorm(ptr(0x1000), ptr(0x2000), ptr(0x3000), M, eps, nullptr); }},
      {"rmsnorm_residual",
       [&] { return velkora_rmsnorm_residual(ptr(0x1000), ptr(0x2000), ptr(0x3000), ptr(0x4000), M, eps, nullptr); },
       [&] { rmsnorm_residual(ptr(0x1000), ptr(0x2000), ptr(0x3000), ptr(0x4000), M, eps, nullptr); }},
      {"qk_norm",
       [&] { return velkora_qk_norm(ptr(0x1000), 12816, ptr(0x2000), ptr(0x3000), ptr(0x4000), ptr(0x5000), M, eps, nullptr); },
       [&] { qk_norm(ptr(0x1000), 12816, ptr(0x2000), ptr(0x3000), ptr(0x4000), ptr(0x5000), M, eps, nullptr); }},
      {"qk_norm_rope",
       [&] {
         // The two float pointers are the cos and sin tables, passed between the weights and the
         // outputs.
         return velkora_qk_norm_rope(ptr(0x1000), 12816, ptr(0x2000), ptr(0x3000), ptr<float>(0x6000),
                                     ptr<float>(0x7000), ptr(0x4000), ptr(0x5000), M, eps, nullptr);
       },
       [&] {
         qk_norm_rope(ptr(0x1000), 12816, ptr(0x2000), ptr(0x3000), ptr<float>(0x6000), ptr<float>(0x7000),
                      ptr(0x4000), ptr(0x5000), M, eps, nullptr);
       }},
      {"qk_norm_rope_split_k",
       [&] {
         // The split form takes keys from their own buffer (0x8000) with their own stride (520).
         return velkora_qk_norm_rope_split_k(ptr(0x1000), 12816, ptr(0x8000), 520, ptr(0x2000), ptr(0x3000),
                                             ptr<float>(0x6000), ptr<float>(0x7000), ptr(0x4000),
                                             ptr(0x5000), M, eps, nullptr);
       },
       [&] {
         // Must repeat the export's argument list exactly, or the comparison fails on the first
         // differing parameter.
         qk_norm_rope_split_k(ptr(0x1000), 12816, ptr(0x8000), 520, ptr(0x2000), ptr(0x3000),
                              ptr<float>(0x6000), ptr<float>(0x7000), ptr(0x4000), ptr(0x5000), M, eps,
                              nullptr);
       }},
      {"rope_cos_sin",
       [&] { return velkora_rope_cos_sin(i64, ptr<float>(0x6000), ptr<float>(0x7000), ptr<float>(0x8000), M, nullptr); },
       [&] { rope_cos_sin(i64, ptr<float>(0x6000), ptr<float>(0x7000), ptr<float>(0x8000), M, nullptr); }},
      {"rope_cos_sin_mrope",
       [&] { return velkora_rope_cos_sin_mrope(i64, ptr<float>(0x6000), ptr<float>(0x7000), ptr<float>(0x8000), M, nullptr); },
       [&] { rope_cos_sin_mrope(i64, ptr<float>(0x6000), ptr<float>(0x7000), ptr<float>(0x8000), M, nullptr); }},
      {"rope_apply_q",
       [&] { return velkora_rope_apply_q(ptr(0x1000), ptr<float>(0x6000), ptr<float>(0x7000), M, nullptr); },
       [&] { rope_apply_q(ptr(0x1000), ptr<float>(0x6000), ptr<float>(0x7000), M, nullptr); }},
      {"rope_apply_k",
       [&] { return velkora_rope_apply_k(ptr(0x1000), ptr<float>(0x6000), ptr<float>(0x7000), M, nullptr); },
       [&] { rope_apply_k(ptr(0x1000), ptr<float>(0x6000), ptr<float>(0x7000), M, nullptr); }},
      {"qwen4exp_indexer_rope",
       [&] { return velkora_qwen4exp_indexer_rope(ptr(0x1000), ptr<float>(0x6000), ptr<float>(0x7000), M, 4, nullptr); },
       [&] { qwen4exp_indexer_rope(ptr(0x1000), ptr<float>(0x6000), ptr<float>(0x7000), M, 4, nullptr); }},
  };
  // SCOPED_TRACE names the case in any failure the helper reports.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Compares what the export launches with what the entry launches, and checks the status the
    // export returns.
    expect_export_launches_as_entry(c.exported, c.entry);
  }
}

}  // namespace
}  // namespace velkora::test::exports_test
