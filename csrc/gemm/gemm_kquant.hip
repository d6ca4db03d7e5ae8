// The general k-quant GEMM: the launch chain, the entry on a row-major A, the GEMM into a blk32
// band and the weight re-layout. The GEMM instances themselves are spread over the
// gemm_kquant_*_instances units; this unit reaches them through the format switch.
#include <velkora/kquant_sets.h>
#include <velkora/report.h>

#include "device/device_config.h"
#include "gemm/gemm_general.h"
#include "gemm_core/gemm_shuffle_kquant.h"
#include "gemm_core/gemm_w_kquant.h"

namespace velkora {

namespace {
constexpr const char* kUnit = "csrc\\gemm\\gemm_kquant";
constexpr int kBandLine = 200;

template <class F>
decltype(auto) general_gemm_switch(int32_t fmt, F&& f) {
  return gemm_core::kquant_switch<GENERAL_GEMM>(fmt, gemm_core::kGeneralGemmSwitchLine,
                                                static_cast<F&&>(f));
}
}  // namespace

namespace gemm_core {

template <class Out>
hipError_t launch_gemm_kquant(int32_t fmt, const vk::bf16* A, const uint32_t* quant,
                              const uint8_t* meta, Out* C, int64_t M, int64_t N, int64_t K,
                              hipStream_t stream, float* splitk_ws) {
  return general_gemm_switch(fmt, [&](auto q) -> hipError_t {
    check_gemm_tiles(kUnit, "gemm_kquant", M, N);
    if (M == 0 || N == 0) return hipSuccess;
    const int32_t sk = splitk_ws ? gemm_split_factor(M, N, K, device_num_cus()) : 1;
    const hipError_t status = launch_gemm_kquant_tiles<decltype(q)::value, Out>(
        A, KQuantWeight{quant, meta}, C, M, N, K, splitk_ws, sk, stream);
    if (sk == 1) return status;
    return launch_gemm_splitk_reduce<Out>(splitk_ws, C, M * N, sk, stream);
  });
}
template hipError_t launch_gemm_kquant<float>(int32_t, const vk::bf16*, const uint32_t*,
                                              const uint8_t*, float*, int64_t, int64_t, int64_t,
                                              hipStream_t, float*);
template hipError_t launch_gemm_kquant<vk::bf16>(int32_t, const vk::bf16*, const uint32_t*,
                                                 const uint8_t*, vk::bf16*, int64_t, int64_t,
                                                 int64_t, hipStream_t, float*);

}  // namespace gemm_core

template <class Out>
hipError_t gemm_kquant(int32_t fmt, const vk::bf16* A, const uint32_t* quant, const uint8_t* meta,
                       Out* C, int64_t M, int64_t N, int64_t K, hipStream_t stream,
                       float* splitk_ws) {
  return gemm_core::launch_gemm_kquant<Out>(fmt, A, quant, meta, C, M, N, K, stream, splitk_ws);
}
template hipError_t gemm_kquant<float>(int32_t, const vk::bf16*, const uint32_t*, const uint8_t*,
                                       float*, int64_t, int64_t, int64_t, hipStream_t, float*);
template hipError_t gemm_kquant<vk::bf16>(int32_t, const vk::bf16*, const uint32_t*,
                                          const uint8_t*, vk::bf16*, int64_t, int64_t, int64_t,
                                          hipStream_t, float*);

hipError_t gemm_kquant_a(int32_t fmt, const vk::bf16* A, const uint32_t* quant,
                         const uint8_t* meta, void* C, int64_t M, int64_t N, int64_t K,
                         bool bf16_out, void* ws, hipStream_t stream) {
  gemm_core::check_gemm_tiles(kUnit, "gemm_kquant", M, N);
  if (M == 0 || N == 0) return hipSuccess;
  shuffle_a_blk32_padded(A, ws, M, K, stream);
  const auto* a = static_cast<const vk::bf16*>(ws);
  if (bf16_out)
    return gemm_core::launch_gemm_kquant<vk::bf16>(fmt, a, quant, meta, static_cast<vk::bf16*>(C),
                                                   M, N, K, stream, nullptr);
  return gemm_core::launch_gemm_kquant<float>(fmt, a, quant, meta, static_cast<float*>(C), M, N, K,
                                              stream, nullptr);
}

// The band must sit on the destination's 32-column blocks, inside it (a negative offset would
// write before the destination).
hipError_t gemm_kquant_to_blk32(int32_t fmt, const vk::bf16* A, const uint32_t* quant,
                                const uint8_t* meta, vk::bf16* dst, int64_t M, int64_t N,
                                int64_t K, int64_t dst_width, int64_t col_offset,
                                hipStream_t stream) {
  if (col_offset % 32 != 0 || dst_width % 32 != 0 || col_offset < 0 || col_offset + N > dst_width)
    fatal(kUnit, kBandLine,
          "gemm_kquant_to_blk32: [%lld columns at %lld] does not sit on 32-column blocks inside a "
          "%lld-wide destination",
          static_cast<long long>(N), static_cast<long long>(col_offset),
          static_cast<long long>(dst_width));
  return general_gemm_switch(fmt, [&](auto q) -> hipError_t {
    gemm_core::check_gemm_tiles(kUnit, "gemm_kquant_to_blk32", M, N);
    if (M == 0 || N == 0) return hipSuccess;
    return gemm_core::launch_gemm_kquant_blk32_tiles<decltype(q)::value>(
        A, gemm_core::KQuantWeight{quant, meta}, dst, M, N, K, dst_width, col_offset, stream);
  });
}

hipError_t gemm_kquant_shuffle_b(int32_t fmt, const void* src, uint32_t* quant, uint8_t* meta,
                                 int64_t N, int64_t K, hipStream_t stream) {
  return general_gemm_switch(fmt, [&](auto q) {
    constexpr int32_t B = KQuantTraits<decltype(q)::value>::gguf_bytes;
    const gemm_core::KQuantDenseSrc s{src, K * B / 256, 0, B};
    return gemm_core::launch_kquant_shuffle<decltype(q)::value>(s, quant, meta, N, K, 1, stream);
  });
}

}  // namespace velkora
