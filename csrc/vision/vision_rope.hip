// Vision rotary embedding of the packed query and key slices, in place (numerics in vision.h), and
// its entry.
#include <velkora/dispatch.h>
#include <velkora/report.h>

#include "device/checks.h"
#include "vision/vision.h"

namespace velkora {
namespace {

constexpr const char* kSrc = "csrc\\vision\\vision_rope";
constexpr int kShapeLine = 52;

using RopeLaunch = void(vk::bf16*, const float*, const float*, int64_t, int64_t, hipStream_t);

template <int D, int H>
void launch_rope(vk::bf16* qk, const float* cos_table, const float* sin_table, int64_t tokens,
                 int64_t, hipStream_t stream);

// The second switch, over the hidden width of head size D.
template <int D>
void dispatch_hidden(vk::bf16* qk, const float* cos_table, const float* sin_table, int64_t tokens,
                     int64_t hidden, hipStream_t stream) {
  constexpr auto kByHidden = variant_table<RopeLaunch, kVisionHidden>(
      []<int32_t H>() { return &launch_rope<D, H>; });
  dispatch_variant(kByHidden, vision_variant_value(hidden), qk, cos_table, sin_table, tokens,
                   hidden, stream);
}

}  // namespace

// Work item w: token w / (H/2), head and pair (w % (H/2)) / (D/2), (w % (H/2)) % (D/2); it turns
// that pair in the query slice and in the key slice.
template <int D, int Hidden>
__global__ void __launch_bounds__(256)
    vision_rope_qk_kernel(vk::bf16* qk, const float* cos_table, const float* sin_table,
                          int64_t tokens) {
  constexpr int kHalf = D / 2, kPairs = Hidden / 2;
  const int64_t w = static_cast<int64_t>(blockIdx.x) * 256 + threadIdx.x;
  const int64_t t = w / kPairs;
  if (t >= tokens) return;
  const int r = static_cast<int>(w % kPairs);
  const int head = r / kHalf, j = r % kHalf;
  const float ca = cos_table[t * D + j], sa = sin_table[t * D + j];
  const float cb = cos_table[t * D + j + kHalf], sb = sin_table[t * D + j + kHalf];
  for (int slice = 0; slice < 2; ++slice) {
    vk::bf16* p = qk + t * (3 * Hidden) + slice * Hidden + head * D + j;
    const float a = p[0].to_float(), b = p[kHalf].to_float();
    p[0] = vk::to_bf16(a * ca - b * sa);
    p[kHalf] = vk::to_bf16(b * cb + a * sb);
  }
}

namespace {

template <int D, int H>
void launch_rope(vk::bf16* qk, const float* cos_table, const float* sin_table, int64_t tokens,
                 int64_t, hipStream_t stream) {
  if (tokens < 1) return;
  // One work item a pair of a token, 256 a block: the grid holds grid_rows(H / 2, 256) tokens.
  check_range("vision_rope_qk", "tokens", tokens, 1, grid_rows(H / 2, 256));
  (void)vk::launch<&vision_rope_qk_kernel<D, H>>(dim3(static_cast<uint32_t>((tokens * (H / 2) + 255) / 256)),
                                           dim3(256), 0, stream, qk, cos_table, sin_table, tokens);
}

}  // namespace

void vision_rope_qk(vk::bf16* qk, const float* cos_table, const float* sin_table, int64_t tokens,
                    int64_t hidden, int64_t heads, int64_t head_dim, hipStream_t stream) {
  if (!vision_heads_fill_hidden(heads, head_dim, hidden))
    fatal(kSrc, kShapeLine, "vision_rope_qk: hidden must equal num_heads*head_dim (%lld*%lld), got %lld",
          static_cast<long long>(heads), static_cast<long long>(head_dim),
          static_cast<long long>(hidden));
  constexpr auto kByHeadDim = variant_table<RopeLaunch, kVisionHeadDim>(
      []<int32_t D>() { return &dispatch_hidden<D>; });
  dispatch_variant(kByHeadDim, vision_variant_value(head_dim), qk, cos_table, sin_table, tokens,
                   hidden, stream);
}

}  // namespace velkora
