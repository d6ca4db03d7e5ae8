// The vision GEMM (numerics in vision.h): out = bf16(act(x w^T + bias) + residual) on the
// general-GEMM tile engine. The row-major activation is re-laid into the caller's a_scratch (the
// general GEMMs' re-layout: ceil(M/256) x 256 rows, x's M rows and zero pad rows), then
// gemm_kernel<VisionGemmConfig<act>> runs one 256 x 128 tile per 512-thread block
// (docs/general_gemm.md) and finishes its fp32 sums through the engine's fp32 staging with the
// bias-act arithmetic of vision_bias_act_value.
#include <velkora/report.h>

#include "gemm/gemm_general.h"
#include "gemm/gemm_general_kernels.h"
#include "vision/vision.h"

namespace velkora {
namespace {

constexpr const char* kSrc = "csrc\\vision\\vision_gemm";
constexpr int kScratchLine = 116;
constexpr int kTilesLine = 118;

// Output policy of the engine's fp32 staging: four sums of row `row` from column `col` become
// bf16(act(y + bias) + residual), stored as one 8-byte piece. Rows at and past M are never passed
// (nor their residual read).
template <int Act>
struct OutVisionBiasAct {
  static constexpr bool kFloat = true;
  vk::bf16* out;
  const vk::bf16* bias;      // N, or null
  const vk::bf16* residual;  // M x N, or null
  int64_t ld;                // N
  int64_t M;
  VK_DEVICE void put4(int64_t row, int64_t col, vk::u32x4 y) const {
    const int64_t at = row * ld + col;
    const vk::u32x2 none = {kVisionNoTermPair, kVisionNoTermPair};
    const vk::u32x2 b = bias ? vk::load8(bias + col) : none;
    const vk::u32x2 r = residual ? vk::load8(residual + at) : none;
    uint32_t o[4];
    for (int e = 0; e < 4; ++e)
      o[e] = vision_bias_act_value<Act>(vk::bits_float(y[e]), vision_bf16_of(b, e),
                                        vision_bf16_of(r, e))
                 .bits;
    vk::store8(out + at, vk::u32x2{o[0] | o[1] << 16, o[2] | o[3] << 16});
  }
};

template <int Act>
struct VisionGemmConfig {
  static constexpr bool kGeneralGemm = true;
  using Weight = gemm_core::WDenseBf16;
  using Sched = gemm_core::ProjPrefillLds;
  struct Params {
    const vk::bf16* A;         // a_scratch: x in the activation form, rows padded to 256
    const vk::bf16* B;         // w: N x K in the weight form
    vk::bf16* C;               // out: M x N row-major
    const vk::bf16* bias;      // N, or null
    const vk::bf16* residual;  // M x N row-major, or null
    int64_t M;
    int64_t N;
    int64_t K;
  };
  VK_DEVICE static const vk::bf16* weight(const Params& p) { return p.B; }
  VK_DEVICE static OutVisionBiasAct<Act> output(const Params& p, uint32_t) {
    return {p.C, p.bias, p.residual, p.N, p.M};
  }
};

using VisionParams = VisionGemmConfig<0>::Params;
static_assert(sizeof(VisionParams) == 64 && offsetof(VisionParams, B) == 8 &&
              offsetof(VisionParams, C) == 16 && offsetof(VisionParams, bias) == 24 &&
              offsetof(VisionParams, residual) == 32 && offsetof(VisionParams, M) == 40 &&
              offsetof(VisionParams, N) == 48 && offsetof(VisionParams, K) == 56);

}  // namespace

void vision_gemm_bias_act(const vk::bf16* x, const vk::bf16* w, void* a_scratch, vk::bf16* out,
                          const vk::bf16* bias, const vk::bf16* residual, int64_t M, int64_t N,
                          int64_t K, int32_t act, hipStream_t stream) {
  if (a_scratch == nullptr)
    fatal(kSrc, kScratchLine,
          "vision_gemm_bias_act needs a_scratch of vision_gemm_scratch_bytes(M, K) (got null)");
  // Columns past the last whole tile would stay unwritten, and the weight form has no partial
  // 128-row panel.
  if (N % 128 != 0)
    fatal(kSrc, kTilesLine,
          "vision_gemm_bias_act needs N a multiple of 128 (whole 128-column output tiles), got "
          "N=%lld",
          static_cast<long long>(N));
  if (M == 0 || N == 0) return;
  if (K != 0) shuffle_a_blk32_padded(x, a_scratch, M, K, stream);  // K = 0: all products are 0
  with_vision_act(act, [&](auto a) {
    using Cfg = VisionGemmConfig<decltype(a)::value>;
    (void)launch_gemm_plain<Cfg>(
        {static_cast<const vk::bf16*>(a_scratch), w, out, bias, residual, M, N, K}, stream);
  });
}

}  // namespace velkora
