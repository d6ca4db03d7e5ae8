// The MTP head of geometries 0, 1 and 3, in two steps:
//
//   pre_fc  out row r = [bf16(in0[r] x s0 x in2) | bf16(in1[r] x s1 x in3)], s = 1 / sqrt(mean of
//           the squares of the half's input row + eps) in fp32, the weights used as given (as by
//           velkora_rmsnorm). in0 is the token embedding and in1 the previous position's hidden
//           state, as in the published MTP module of these model families, which normalises the
//           embedding into the first half and the hidden state into the second.
//   fc      out (M x H bf16) = x (M x 2H) x W^T, W the H x 2H fc weight in the blk32 weight form,
//           through the shared projection chain of (N, K) = (H, 2H) (proj_holders.h): bf16
//           products summed in fp32, each output rounded once to bf16. Decode streams 16 or 32
//           rows and splits K over the compute units; Prefill re-lays x into the scratch first.
//
// Geometry 2 has no MTP head: every entry stops there, as with no geometry selected.
#pragma once

#include <hip/hip_runtime_api.h>

#include <cstdint>
#include <type_traits>

#include <velkora/device.h>

#include "device/checks.h"
#include "device/geometry.h"
#include "gemm_core/gemm_proj_core.h"
#include "gemm_core/proj_holders.h"

namespace velkora {

// f(G{}) for the active geometry when it has an MTP head, else the geometry report.
template <class F>
decltype(auto) with_mtp_geometry(F&& f) {
  return with_geometry_of<Qwen36MoeA3B, Qwen3627B, Qwen38FlashNext>(static_cast<F&&>(f));
}

// The fc projection of geometry G: N = H outputs from K = 2H inputs, and the holder of its chain:
// geometry 0's shape is a draft projection's (held by csrc/dflash), the others are this head's.
template <class G>
struct MtpFcShape {
  static constexpr int64_t N = G::kHidden, K = 2 * N;
  using Holder =
      std::conditional_t<G::id == kQwen36MoeA3B, gemm_core::DflashHolder, gemm_core::MtpHolder>;
};

// The hidden width of the active geometry; no MTP head stops.
int64_t mtp_hidden();

// rows = 0 launches nothing. Returns the launch's status.
hipError_t mtp_pre_fc(const vk::bf16* in0, const vk::bf16* in1, const vk::bf16* in2,
                      const vk::bf16* in3, vk::bf16* out, int64_t rows, float eps,
                      hipStream_t stream);
// The row-major N x K fc weight into the blk32 weight form (same size).
void mtp_fc_shuffle_w(const vk::bf16* w_src, vk::bf16* w_dst, hipStream_t stream);
// The scratch of one fc call of M rows, either mode: the larger of the blk32 activation
// ceil(M/256) x 256 x K x 2 and, when the decode splits K by sk, its workspace M x sk x N x 4.
int64_t mtp_fc_scratch_bytes(int64_t M);
// The fc projection in `mode` (the chain's ProjMode), scratch as mtp_fc_scratch_bytes(M) gives.
void mtp_fc(const vk::bf16* x, const vk::bf16* w, void* scratch, vk::bf16* out, int64_t M,
            ProjMode mode, hipStream_t stream);

}  // namespace velkora

namespace velkora::gemm_core {

// The split-K rung launchers of depth 10240 (the MTP fc of geometry 1), compiled once by
// mtp/mtp_chains_bf16_k10240.hip; the hyper-connection down projection links them too.
#define VELKORA_MTP_K10240_RUNG(EXT, SK, S)                                               \
  EXT template hipError_t launch_proj_decode_splitk<WDenseBf16, 0, 10240, SK, S>(         \
      const typename ProjSplitKConfigFor<WDenseBf16, 0, 10240, SK, S>::Params&, int64_t, \
      hipStream_t);
#define VELKORA_MTP_K10240_RUNGS_AT(EXT, SK) \
  VELKORA_MTP_K10240_RUNG(EXT, SK, 16) VELKORA_MTP_K10240_RUNG(EXT, SK, 32)
#define VELKORA_MTP_K10240_RUNGS(EXT)                                        \
  VELKORA_MTP_K10240_RUNGS_AT(EXT, 2) VELKORA_MTP_K10240_RUNGS_AT(EXT, 4)   \
  VELKORA_MTP_K10240_RUNGS_AT(EXT, 8) VELKORA_MTP_K10240_RUNGS_AT(EXT, 10)  \
  VELKORA_MTP_K10240_RUNGS_AT(EXT, 20)
static_assert(splitk_rung_compiled(10240, 2) && splitk_rung_compiled(10240, 4) &&
              splitk_rung_compiled(10240, 8) && splitk_rung_compiled(10240, 10) &&
              splitk_rung_compiled(10240, 20));
VELKORA_MTP_K10240_RUNGS(extern)

}  // namespace velkora::gemm_core
