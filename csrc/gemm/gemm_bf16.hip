// The general bf16 GEMM: its kernels and launch chain, the re-layouts of A and B, the workspace
// sizes and the entries on a row-major A; also the reduction of split-K partials that the k-quant
// chains share, and the shape check of both.
#include <velkora/report.h>

#include "device/checks.h"
#include "device/device_config.h"
#include "gemm/gemm_general.h"
#include "gemm/gemm_general_kernels.h"
#include "gemm_core/gemm_shuffle.h"

namespace velkora {

namespace {
constexpr const char* kUnit = "csrc\\gemm\\gemm_bf16";

// The split-K partials behind the blk32 A in a workspace of gemm_bf16_a_ws_bytes(M, K).
float* partials_after_a(void* ws, int64_t M, int64_t K) {
  return reinterpret_cast<float*>(static_cast<char*>(ws) + gemm_kquant_a_ws_bytes(M, K));
}
}  // namespace

namespace gemm_core {

void check_gemm_tiles(const char* unit, const char* op, int64_t M, int64_t N) {
  if (M < 0 || N < 0 || N % 128 != 0)
    fatal(unit, kGemmTilesLine,
          "%s: [M=%lld, N=%lld] needs M >= 0 and N a multiple of 128 (whole 128-column output "
          "tiles)",
          op, static_cast<long long>(M), static_cast<long long>(N));
}

template <class Out>
hipError_t launch_gemm_splitk_reduce(const float* ws, Out* C, int64_t count, int32_t sk,
                                     hipStream_t stream) {
  return vk::launch<&splitk_reduce_kernel<Out>>(dim3(static_cast<uint32_t>((count + 255) / 256)),
                                                dim3(256), 0, stream, ws, C, count, sk);
}
template hipError_t launch_gemm_splitk_reduce<float>(const float*, float*, int64_t, int32_t,
                                                     hipStream_t);
template hipError_t launch_gemm_splitk_reduce<vk::bf16>(const float*, vk::bf16*, int64_t, int32_t,
                                                        hipStream_t);

template <class Out>
hipError_t launch_gemm_bf16(const vk::bf16* A, const vk::bf16* B, Out* C, int64_t M, int64_t N,
                            int64_t K, hipStream_t stream, float* splitk_ws) {
  check_gemm_tiles(kUnit, "gemm_bf16", M, N);
  if (M == 0 || N == 0) return hipSuccess;
  const int32_t sk = splitk_ws ? gemm_split_factor(M, N, K, device_num_cus()) : 1;
  if (sk == 1) return launch_gemm_plain<GemmBf16Config<Out>>({A, B, C, M, N, K}, stream);
  (void)launch_gemm_split<GemmBf16SplitKConfig<Out>>({A, B, C, M, N, K, splitk_ws}, sk, stream);
  return launch_gemm_splitk_reduce<Out>(splitk_ws, C, M * N, sk, stream);
}
template hipError_t launch_gemm_bf16<float>(const vk::bf16*, const vk::bf16*, float*, int64_t,
                                            int64_t, int64_t, hipStream_t, float*);
template hipError_t launch_gemm_bf16<vk::bf16>(const vk::bf16*, const vk::bf16*, vk::bf16*,
                                               int64_t, int64_t, int64_t, hipStream_t, float*);

}  // namespace gemm_core

// ---- sizes ------------------------------------------------------------------------------------------

int64_t gemm_kquant_a_ws_bytes(int64_t M, int64_t K) {
  return (M / 256 + (M % 256 != 0)) * K * 512;
}

int64_t gemm_splitk_ws_cap_bytes() { return int64_t{device_num_cus()} * kGemmTileBytes; }

int64_t gemm_bf16_a_ws_bytes(int64_t M, int64_t K) {
  return gemm_kquant_a_ws_bytes(M, K) + gemm_splitk_ws_cap_bytes();
}

int64_t gemm_bf16_splitk_ws_bytes(int64_t M, int64_t N, int64_t K) {
  constexpr const char* op = "gemm_bf16_splitk_ws_bytes";
  check_nonneg(op, "M", M);
  check_nonneg(op, "N", N);
  check_nonneg(op, "K", K);
  const int64_t cus = device_num_cus();
  // More output tiles than compute units never split; past that the rule's tile count could
  // overflow. Without a whole 128-column tile the count is 0 for any M.
  if (N >= 128 && (M > 256 * cus || N / 128 > cus)) return 0;
  const int32_t sk = gemm_split_factor(N >= 128 ? M : (M < 256 ? M : 256), N, K, cus);
  return sk >= 2 ? checked_mul(op, checked_mul(op, checked_mul(op, M, N), sk), 4) : 0;
}

// ---- re-layouts ---------------------------------------------------------------------------------

void gemm_bf16_shuffle_b(const vk::bf16* B, void* dst, int64_t N, int64_t K, hipStream_t stream) {
  const gemm_core::DenseALoader loader{B, static_cast<int32_t>(K)};
  gemm_core::launch_shuffle_blk32_w<gemm_core::DenseALoader, 0, 0>(loader, dst, N, K, stream, 0);
}

void shuffle_a_blk32_padded(const vk::bf16* A, void* dst, int64_t M, int64_t K,
                            hipStream_t stream) {
  const gemm_core::DenseALoader loader{A, static_cast<int32_t>(K)};
  gemm_core::launch_shuffle_blk32_a<gemm_core::DenseALoader, 0>(loader, dst, (M + 255) / 256 * 256,
                                                                K, stream, M);
}

// ---- entries ------------------------------------------------------------------------------------

template <class Out>
hipError_t gemm_bf16(const vk::bf16* A, const vk::bf16* B, Out* C, int64_t M, int64_t N, int64_t K,
                     hipStream_t stream, float* splitk_ws) {
  return gemm_core::launch_gemm_bf16<Out>(A, B, C, M, N, K, stream, splitk_ws);
}
template hipError_t gemm_bf16<float>(const vk::bf16*, const vk::bf16*, float*, int64_t, int64_t,
                                     int64_t, hipStream_t, float*);
template hipError_t gemm_bf16<vk::bf16>(const vk::bf16*, const vk::bf16*, vk::bf16*, int64_t,
                                        int64_t, int64_t, hipStream_t, float*);

namespace {
hipError_t gemm_bf16_on_laid_a(const vk::bf16* a, const vk::bf16* B, void* C, int64_t M, int64_t N,
                               int64_t K, bool bf16_out, float* partials, hipStream_t stream) {
  if (bf16_out)
    return gemm_core::launch_gemm_bf16<vk::bf16>(a, B, static_cast<vk::bf16*>(C), M, N, K, stream,
                                                 partials);
  return gemm_core::launch_gemm_bf16<float>(a, B, static_cast<float*>(C), M, N, K, stream,
                                            partials);
}
}  // namespace

hipError_t gemm_bf16_a(const vk::bf16* A, const vk::bf16* B, void* C, int64_t M, int64_t N,
                       int64_t K, bool bf16_out, void* ws, hipStream_t stream) {
  gemm_core::check_gemm_tiles(kUnit, "gemm_bf16", M, N);
  if (M == 0 || N == 0) return hipSuccess;
  shuffle_a_blk32_padded(A, ws, M, K, stream);
  return gemm_bf16_on_laid_a(static_cast<const vk::bf16*>(ws), B, C, M, N, K, bf16_out,
                             partials_after_a(ws, M, K), stream);
}

// Both GEMMs share the partial area: the stream runs the first one's reduction before the second
// one's partials are written.
hipError_t gemm_bf16_a2(const vk::bf16* A, const vk::bf16* B1, const vk::bf16* B2, void* C1,
                        void* C2, int64_t M, int64_t N1, int64_t N2, int64_t K, bool bf16_out,
                        void* ws, hipStream_t stream) {
  gemm_core::check_gemm_tiles(kUnit, "gemm_bf16", M, N1);
  gemm_core::check_gemm_tiles(kUnit, "gemm_bf16", M, N2);
  if (M == 0 || (N1 == 0 && N2 == 0)) return hipSuccess;
  shuffle_a_blk32_padded(A, ws, M, K, stream);
  const auto* a = static_cast<const vk::bf16*>(ws);
  float* partials = partials_after_a(ws, M, K);
  hipError_t status = hipSuccess;
  if (N1 != 0) status = gemm_bf16_on_laid_a(a, B1, C1, M, N1, K, bf16_out, partials, stream);
  if (N2 != 0) status = gemm_bf16_on_laid_a(a, B2, C2, M, N2, K, bf16_out, partials, stream);
  return status;
}

}  // namespace velkora
