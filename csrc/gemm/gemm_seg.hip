// The two-arm GEMM: one activation times two k-quant weights in one launch, arm 0 into fp32 and
// arm 1 into bf16, the grid the concatenation of both arms' tiles. The 64 instances (every pair of
// formats of the general-GEMM set) are spread over the gemm_seg_*_instances units.
#include <velkora/kquant_sets.h>
#include <velkora/report.h>

#include "gemm/gemm_general.h"
#include "gemm_core/gemm_w_kquant.h"

namespace velkora {

namespace {
constexpr const char* kUnit = "csrc\\gemm\\gemm_seg";
constexpr int kArmNLine = 114;
constexpr int kArmCLine = 116;
constexpr int kKLine = 122;
constexpr int32_t kIdleArmFormat = kQ8_0;  // the instance side an arm without tiles takes
}  // namespace

void check_seg_arm(const char* arm, int64_t N, const void* C) {
  if (N < 0 || N % 128 != 0)
    fatal(kUnit, kArmNLine,
          "gemm_seg2: arm %s has N=%lld; every arm's N must be a multiple of %d, because the seam "
          "is a count of whole column tiles",
          arm, static_cast<long long>(N), 128);
  if (N != 0 && C == nullptr)
    fatal(kUnit, kArmCLine, "gemm_seg2: arm %s is %lld columns wide and has no C", arm,
          static_cast<long long>(N));
}

hipError_t dispatch_gemm_seg2_by_formats(int32_t f0, int32_t f1, const vk::bf16* A,
                                         const GemmSegArm arms[2], int64_t M, int64_t K,
                                         int32_t tiles0, int32_t tiles1, hipStream_t stream) {
  using gemm_core::kquant_switch;
  return kquant_switch<GENERAL_GEMM>(f0, gemm_core::kGeneralGemmSwitchLine, [&](auto q0) {
    return kquant_switch<GENERAL_GEMM>(f1, gemm_core::kGeneralGemmSwitchLine, [&](auto q1) {
      return gemm_core::launch_gemm_seg2_tiles<decltype(q0)::value, decltype(q1)::value>(
          A, arms, M, K, tiles0, tiles1, stream);
    });
  });
}

hipError_t gemm_seg2(const vk::bf16* A, const GemmSegArm arms[2], int64_t M, int64_t K,
                     hipStream_t stream) {
  if ((K & 255) != 0)
    fatal(kUnit, kKLine, "gemm_seg2: K=%lld must be a multiple of 256", static_cast<long long>(K));
  check_seg_arm("f32", arms[0].N, arms[0].C);
  check_seg_arm("bf16", arms[1].N, arms[1].C);
  const int32_t row_tiles = static_cast<int32_t>((M + 255) / 256);
  const int32_t tiles0 = row_tiles * static_cast<int32_t>(arms[0].N / 128);
  const int32_t tiles1 = row_tiles * static_cast<int32_t>(arms[1].N / 128);
  if (tiles0 + tiles1 == 0) return hipSuccess;
  const int32_t f0 = tiles0 != 0 ? arms[0].format : kIdleArmFormat;
  const int32_t f1 = tiles1 != 0 ? arms[1].format : kIdleArmFormat;
  return dispatch_gemm_seg2_by_formats(f0, f1, A, arms, M, K, tiles0, tiles1, stream);
}

}  // namespace velkora
