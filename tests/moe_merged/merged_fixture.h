// Helpers of the merged-launch tests: the entry with made-up pointers (record-only and death tests)
// and the kernel name of a merged (geometry, role, type, format).
#pragma once

#include <cstdint>
#include <string>

#include "moe/moe_experts_merged.h"
#include "moe/moe_plan.h"
#include "support/fake_pointer.h"

namespace merged_test {

using velkora::test::fake;

struct GeoDims {
  int32_t id;
  int H, I;
};
inline constexpr GeoDims kG0{0, 2048, 512}, kG2{2, 4096, 2048}, kG3{3, 2560, 640};

// The made-up operands of an entry call; M's tile bound is the grid's y.
struct FakeCall {
  int32_t fmt_gu = 0, fmt_dn = 0, shared_gu = 5, shared_dn = 5;
  int64_t gu_stride = 1024, dn_stride = 2048;
  int32_t E = 256;
  int64_t M = 1;
  const vk::bf16* hidden = nullptr;

  const vk::bf16* x = fake<vk::bf16>(0x10000);
  const void* gu_p0 = fake(0x20000);
  const void* gu_p1 = fake(0x21000);
  const void* gu_p2 = fake(0x22000);
  const void* dn_p0 = fake(0x30000);
  const void* dn_p1 = fake(0x31000);
  const void* dn_p2 = fake(0x32000);
  const uint32_t* sgu_q = fake<uint32_t>(0x40000);
  const uint8_t* sgu_m = fake<uint8_t>(0x41000);
  const uint32_t* sdn_q = fake<uint32_t>(0x50000);
  const uint8_t* sdn_m = fake<uint8_t>(0x51000);
  const int32_t* ids = fake<int32_t>(0x60000);
  const int32_t* te = fake<int32_t>(0x70000);
  const int32_t* meta = fake<int32_t>(0x80000);
  vk::bf16* act = fake<vk::bf16>(0x90000);
  vk::bf16* down = fake<vk::bf16>(0xa0000);

  void run() const {
    velkora::grouped_expert_gemm_merged(fmt_gu, fmt_dn, shared_gu, shared_dn, x, gu_p0, gu_p1,
                                        gu_p2, gu_stride, dn_p0, dn_p1, dn_p2, dn_stride, sgu_q,
                                        sgu_m, sdn_q, sdn_m, E, ids, te, meta,
                                        velkora::moe_max_tiles(M), M, act, down, hidden, nullptr);
  }
};

// The name the launch record gives the merged kernel of role r, routed type t, shared format q.
inline std::string merged_kernel_name(int role, int t, int q, const GeoDims& g) {
  const int bn = t == 3 ? 128 : 256, X = role == 0 && g.id == 2 ? 10000 : 0;
  const auto cfg = [&](const std::string& w) {
    return "velkora::gemm_core::MoeExpertConfig<(velkora::gemm_core::MoeRole)" +
           std::to_string(role) + ", velkora::gemm_core::MoePrefillLds<128, " +
           std::to_string(bn) + ">, velkora::gemm_core::" + w + ", " + std::to_string(g.H) + ", " +
           std::to_string(g.I) + ", " + std::to_string(X) + ", 1>";
  };
  return "velkora::gemm_core::moe_expert_merged_kernel<" +
         cfg("MoeWIQuant<(velkora::IQuant)" + std::to_string(t) + ">") + ", " +
         cfg("MoeWKQuant<" + std::to_string(q) + ">") + " >";
}

}  // namespace merged_test
