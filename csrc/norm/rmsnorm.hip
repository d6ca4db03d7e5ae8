// RMS norm entries: pick the row width of the active geometry and launch.
#include "norm/rmsnorm.h"

#include <type_traits>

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

}  // namespace

void rmsnorm(const vk::bf16* x, const vk::bf16* weight, vk::bf16* out, int64_t M, float eps,
             hipStream_t stream) {
  with_hidden([&](auto h) {
    if (M == 0) return;
    launch_rmsnorm<decltype(h)::value, false>(x, nullptr, weight, out, M, 0, eps, stream);
  });
}

void rmsnorm_residual(const vk::bf16* x, vk::bf16* residual, const vk::bf16* weight, vk::bf16* out,
                      int64_t M, float eps, hipStream_t stream) {
  with_hidden([&](auto h) {
    if (M == 0) return;
    launch_rmsnorm<decltype(h)::value, true>(x, residual, weight, out, M, 0, eps, stream);
  });
}

void rmsnorm_shuffled(const vk::bf16* x, const vk::bf16* weight, vk::bf16* out, int64_t M,
                      float eps, hipStream_t stream) {
  with_hidden([&](auto h) {
    if (M == 0) return;
    launch_rmsnorm_shuffled<decltype(h)::value, false>(x, nullptr, weight, out, M, eps, stream);
  });
}

void rmsnorm_residual_shuffled(const vk::bf16* x, vk::bf16* residual, const vk::bf16* weight,
                               vk::bf16* out, int64_t M, float eps, hipStream_t stream) {
  with_hidden([&](auto h) {
    if (M == 0) return;
    launch_rmsnorm_shuffled<decltype(h)::value, true>(x, residual, weight, out, M, eps, stream);
  });
}

}  // namespace velkora
