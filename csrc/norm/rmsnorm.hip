// RMS norm entries: pick the row width of the active geometry and launch.
#include "norm/rmsnorm.h"

#include <velkora/report.h>
#include <type_traits>
#include "device/checks.h"

namespace velkora {
namespace {

// Calls f(std::integral_constant<int, H>) for the active geometry's hidden size.
template <class F>
void with_hidden(F&& f) {
  const int32_t g = active_geometry();
  switch (g) {
    case kQwen36MoeA3B: return f(std::integral_constant<int, 2048>{});
    case kQwen3627B: return f(std::integral_constant<int, 5120>{});
    case kQwen38FlashNext: return f(std::integral_constant<int, 2560>{});
    default: fail_geometry(g);
  }
}

// The buffers a launch reads and writes (residual only in the residual forms) and its row count.
void check_norm_args(const char* op, const vk::bf16* x, const vk::bf16* residual, bool has_residual,
                     const vk::bf16* weight, const vk::bf16* out, int64_t M) {
  check_range(op, "M", M, 1, kMaxGridX);
  check_not_null(op, "x", x);
  check_aligned16(op, "x", x);
  if (has_residual) {
    check_not_null(op, "residual", residual);
    check_aligned16(op, "residual", residual);
  }
  check_not_null(op, "weight", weight);
  check_aligned16(op, "weight", weight);
  check_not_null(op, "out", out);
  check_aligned16(op, "out", out);
}

}  // namespace

void rmsnorm(const vk::bf16* x, const vk::bf16* weight, vk::bf16* out, int64_t M, float eps,
             hipStream_t stream) {
  with_hidden([&](auto h) {
    if (M == 0) return;
    check_norm_args("rmsnorm", x, nullptr, false, weight, out, M);
    launch_rmsnorm<decltype(h)::value, false>(x, nullptr, weight, out, M, 0, eps, stream);
  });
}

void rmsnorm_residual(const vk::bf16* x, vk::bf16* residual, const vk::bf16* weight, vk::bf16* out,
                      int64_t M, float eps, hipStream_t stream) {
  with_hidden([&](auto h) {
    if (M == 0) return;
    check_norm_args("rmsnorm_residual", x, residual, true, weight, out, M);
    launch_rmsnorm<decltype(h)::value, true>(x, residual, weight, out, M, 0, eps, stream);
  });
}

void rmsnorm_shuffled(const vk::bf16* x, const vk::bf16* weight, vk::bf16* out, int64_t M,
                      float eps, hipStream_t stream) {
  with_hidden([&](auto h) {
    if (M == 0) return;
    check_norm_args("rmsnorm_shuffled", x, nullptr, false, weight, out, M);
    launch_rmsnorm_shuffled<decltype(h)::value, false>(x, nullptr, weight, out, M, eps, stream);
  });
}

void rmsnorm_residual_shuffled(const vk::bf16* x, vk::bf16* residual, const vk::bf16* weight,
                               vk::bf16* out, int64_t M, float eps, hipStream_t stream) {
  with_hidden([&](auto h) {
    if (M == 0) return;
    check_norm_args("rmsnorm_residual_shuffled", x, residual, true, weight, out, M);
    launch_rmsnorm_shuffled<decltype(h)::value, true>(x, residual, weight, out, M, eps, stream);
  });
}

namespace {
constexpr const char* kSrc = "csrc\\norm\\rmsnorm";
constexpr int kWidthLine = 230;
constexpr int kShuffledWidthLine = 246;
}  // namespace

void check_rmsnorm_width(int64_t H) {
  if (H % 8 != 0)
    fatal(kSrc, kWidthLine, "rmsnorm: H %lld must be a multiple of 8", static_cast<long long>(H));
}

void check_rmsnorm_shuffled_width(int64_t H) {
  if (H % 32 != 0)
    fatal(kSrc, kShuffledWidthLine, "rmsnorm_shuffled: the blk32 layout needs 32 to divide H (%lld)",
          static_cast<long long>(H));
}

}  // namespace velkora
