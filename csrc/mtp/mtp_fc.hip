// The MTP head's fc step: weight re-layout, scratch size and the projection, each on the chain of
// the active geometry's shape (MtpFcShape).
#include <algorithm>

#include "device/device_config.h"
#include "gemm_core/proj_chain_instances.h"
#include "mtp/mtp.h"

namespace velkora {

int64_t mtp_hidden() {
  return with_mtp_geometry([](auto g) { return int64_t{decltype(g)::kHidden}; });
}

void mtp_fc_shuffle_w(const vk::bf16* w_src, vk::bf16* w_dst, hipStream_t stream) {
  with_mtp_geometry([&](auto g) {
    using S = MtpFcShape<decltype(g)>;
    gemm_core::launch_shuffle_blk32_w<gemm_core::DenseALoader, S::N, S::K>(w_src, w_dst, stream);
  });
}

int64_t mtp_fc_scratch_bytes(int64_t M) {
  constexpr const char* op = "mtp_fc_scratch_bytes";
  return with_mtp_geometry([&](auto g) {
    using S = MtpFcShape<decltype(g)>;
    check_nonneg(op, "M", M);
    const int64_t act = checked_mul(op, M / 256 + (M % 256 != 0), 256 * S::K * 2);
    const int sk = gemm_core::select_splitk_rung(S::N, S::K, device_num_cus());
    if (sk == 0) return act;
    return std::max(act, checked_mul(op, M, int64_t{sk} * S::N * 4));
  });
}

void mtp_fc(const vk::bf16* x, const vk::bf16* w, void* scratch, vk::bf16* out, int64_t M,
            ProjMode mode, hipStream_t stream) {
  with_mtp_geometry([&](auto g) {
    using S = MtpFcShape<decltype(g)>;
    gemm_core::proj_gemm<gemm_core::WDenseBf16, S::N, S::K, typename S::Holder>(
        "mtp_fc", x, w, out, M, mode, scratch, stream);
  });
}

}  // namespace velkora
