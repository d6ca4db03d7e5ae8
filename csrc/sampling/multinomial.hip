// Multinomial draw among the k candidate slots of a row (numerics in sampling.h), and its entry.
#include <velkora/report.h>

#include "sampling/row_ops.h"
#include "sampling/sampling.h"

namespace velkora {
namespace {

constexpr const char* kSrc = "csrc\\sampling\\multinomial";
constexpr int kKLine = 104;
constexpr int kDrawThreads = kSamplingMaxK;

// Block r serves row r; thread j holds slot j. LDS: a word a wave.
__global__ void __launch_bounds__(kDrawThreads)
    multinomial_kernel(const float* probs, const int64_t* cand_ids, const float* uniforms,
                       int64_t* out, int32_t k) {
  __shared__ float part[kDrawThreads / vk::kWaveSize];
  const uint32_t j = threadIdx.x;
  const int64_t row = blockIdx.x;
  const bool slot = j < static_cast<uint32_t>(k);
  const float p = slot ? probs[row * k + j] : 0.0f;
  const float u = uniforms[row];
  const float sum = rows::block_running_sum<kDrawThreads>(p, static_cast<float*>(nullptr), part);
  uint32_t* wpart = reinterpret_cast<uint32_t*>(part);
  const uint32_t first =
      sampling::block_reduce<kDrawThreads>(slot && sum > u ? j : 0xffffffffu, sampling::MinOp{}, wpart);
  const uint32_t last_positive =
      sampling::block_reduce<kDrawThreads>(slot && p > 0.0f ? j : 0u, sampling::MaxOp{}, wpart);
  if (j == 0) out[row] = cand_ids[row * k + (first != 0xffffffffu ? first : last_positive)];
}

}  // namespace

void sampling_multinomial(const float* probs, const int64_t* cand_ids, const float* uniforms,
                          int64_t* out, int64_t rows, int64_t k, hipStream_t stream) {
  if (static_cast<uint64_t>(k - 1) >= static_cast<uint64_t>(kSamplingMaxK))
    fatal(kSrc, kKLine, "k must be in 1..%d (got %lld)", kSamplingMaxK, static_cast<long long>(k));
  if (rows == 0) return;
  (void)vk::launch<&multinomial_kernel>(dim3(static_cast<uint32_t>(rows)), dim3(kDrawThreads), 0, stream,
                                  probs, cand_ids, uniforms, out, static_cast<int32_t>(k));
}

}  // namespace velkora
