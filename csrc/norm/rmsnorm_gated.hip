// Gated RMS norm entries: pick the active geometry's instance, check the gate stride and launch.
#include "norm/rmsnorm_gated.h"

#include <type_traits>

namespace velkora {
namespace {

constexpr const char* kSrc = "csrc\\norm\\rmsnorm_gated";
constexpr int kPlainStrideLine = 19;
constexpr int kShuffledStrideLine = 31;

// f(HV, G) for the active geometry: the value heads as an integral constant and G, true on
// geometry 3 only.
template <class F>
void with_heads(F&& f) {
  la::with_geometry([&](auto g) {
    using Geo = decltype(g);
    f(std::integral_constant<int64_t, la::Shape<Geo>::HV>{},
      std::bool_constant<std::is_same_v<Geo, Qwen38FlashNext>>{});
  });
}

// The gate rows hold V values each; checked before any test of the row counts.
void check_gate_stride(int line, int64_t gate_stride, int64_t V) {
  if (gate_stride < V)
    fatal(kSrc, line, "gate_stride must span the value dim (got %lld, need >= %lld)",
          static_cast<long long>(gate_stride), static_cast<long long>(V));
}

}  // namespace

void rmsnorm_gated(const vk::bf16* x, const vk::bf16* z, int64_t gate_stride,
                   const vk::bf16* weight, vk::bf16* out, int64_t M, float eps, bool grouped,
                   hipStream_t stream) {
  with_heads([&](auto hv, auto g) {
    check_gate_stride(kPlainStrideLine, gate_stride, hv * la::kHeadDim);
    launch_rmsnorm_gated<hv, la::kKeyHeads, la::kHeadDim, g, 256>(x, z, gate_stride, weight, out,
                                                                 M, eps, grouped, stream);
  });
}

void rmsnorm_gated_shuffled(const vk::bf16* x, const vk::bf16* z, int64_t gate_stride,
                            const vk::bf16* weight, void* out_blk32, int64_t M, int64_t Mp,
                            float eps, bool grouped, hipStream_t stream) {
  with_heads([&](auto hv, auto g) {
    check_gate_stride(kShuffledStrideLine, gate_stride, hv * la::kHeadDim);
    launch_rmsnorm_gated_shuffled<hv, la::kKeyHeads, la::kHeadDim, g, 256>(
        x, z, gate_stride, weight, out_blk32, M, Mp, eps, grouped, stream);
  });
}

}  // namespace velkora
