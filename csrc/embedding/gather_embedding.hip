// Token embedding gather: one grid-stride copy of 16-byte units (eight bf16) per geometry width.
#include <algorithm>
#include <cstdint>

#include <velkora/device.h>

#include "device/device_config.h"
#include "embedding/embedding.h"

namespace velkora {

namespace {
// The vocabulary of the geometry of hidden width H (the widths are distinct), 0 for none.
template <int64_t H, class... G>
constexpr int64_t vocab_of_hidden() {
  int64_t v = 0;
  ((v = G::kHidden == H ? G::kVocab : v), ...);
  return v;
}
#define VELKORA_GATHER_TAG(G, ...) , G
template <int64_t H>
inline constexpr int64_t kVocabOfHidden =
    vocab_of_hidden<H VELKORA_EDGE_GEOMETRIES(VELKORA_GATHER_TAG)>();
}  // namespace

// Thread u of the grid copies units u, u + grid x 256, ... of `units` = n x H/8: unit u is unit
// u % (H/8) of the table row of token ids[u / (H/8)]. An id outside the vocabulary of the geometry
// of width H gives zeros.
template <class T, int64_t H, int Block>
__global__ void __launch_bounds__(Block)
    gather_embedding_kernel(const int64_t* ids, const vk::f32x4* table, vk::f32x4* out,
                            int64_t units) {
  static_assert(sizeof(T) == 2 && H % 8 == 0);
  constexpr int64_t kRowUnits = H / 8;
  constexpr uint64_t kVocab = kVocabOfHidden<H>;
  static_assert(kVocab != 0, "H is the width of a geometry");
  const int64_t stride = static_cast<int64_t>(gridDim.x) * Block;
  for (int64_t u = static_cast<int64_t>(blockIdx.x) * Block + threadIdx.x; u < units;
       u += stride) {
    const int64_t id = ids[u / kRowUnits];
    vk::u32x4 v{};
    if (static_cast<uint64_t>(id) < kVocab) v = vk::load16(table + id * kRowUnits + u % kRowUnits);
    vk::store16(out + u, v);
  }
}

template <int64_t H>
hipError_t launch_gather_embedding(const int64_t* ids, const vk::bf16* table, vk::bf16* out,
                                   int64_t n, hipStream_t stream) {
  const int64_t units = n * (H / 8);
  const int64_t blocks = std::min<int64_t>(int64_t{64} * device_num_cus(), (units + 255) / 256);
  return vk::launch<&gather_embedding_kernel<vk::bf16, H, 256>>(
      dim3(static_cast<uint32_t>(blocks)), dim3(256), 0, stream, ids,
      reinterpret_cast<const vk::f32x4*>(table), reinterpret_cast<vk::f32x4*>(out), units);
}

hipError_t gather_embedding(const int64_t* ids, const vk::bf16* table, vk::bf16* out, int64_t n,
                            hipStream_t stream) {
  return with_edge_geometry([&](auto g) {
    if (n == 0) return hipSuccess;
    return launch_gather_embedding<decltype(g)::kHidden>(ids, table, out, n, stream);
  });
}

#define VELKORA_GATHER_LAUNCHER(G, ...)                                                      \
  template hipError_t launch_gather_embedding<G::kHidden>(const int64_t*, const vk::bf16*,    \
                                                          vk::bf16*, int64_t, hipStream_t);
VELKORA_EDGE_GEOMETRIES(VELKORA_GATHER_LAUNCHER)
#undef VELKORA_GATHER_LAUNCHER
#undef VELKORA_GATHER_TAG

}  // namespace velkora
