// Vision attention over all tokens of a call, one block per 256 queries and head (numerics in
// vision.h), and its entry.
#include <velkora/dispatch.h>
#include <velkora/report.h>

#include "device/checks.h"
#include "vision/vision.h"

namespace velkora {
namespace {

constexpr const char* kSrc = "csrc\\vision\\vision_attn";
constexpr int kShapeLine = 295;
constexpr int kHeadDimLine = 300;

constexpr int kAttnThreads = 512;
constexpr int kAttnWaves = kAttnThreads / vk::kWaveSize;
constexpr int kAttnQueries = 16 * kAttnWaves;  // a 16-row tile a wave
constexpr int kAttnKeys = 64;                  // keys staged a step
constexpr float kLog2e = 1.4426950408889634f;

VK_DEVICE vk::i16x16 lds_frag(const vk::bf16* p) {
  struct Pair {
    vk::u32x4 lo, hi;
  } f{*static_cast<const vk::u32x4*>(__builtin_assume_aligned(p, 16)),
      *static_cast<const vk::u32x4*>(__builtin_assume_aligned(p + 8, 16))};
  return __builtin_bit_cast(vk::i16x16, f);
}

// Reduction over the 16 lanes of a half-wave (the 16 keys of a score row).
template <class Op>
VK_DEVICE float over_half(float x, Op op) {
  for (int m = 8; m >= 1; m >>= 1) x = op(x, vk::shfl_xor(x, m));
  return x;
}

// Staged keys ([key][dim], rows padded to Dp), values transposed ([dim][key]) and each wave's
// probabilities ([row][key]); dims D..Dp-1 stay zero.
template <int Dp>
struct alignas(16) VisionAttnLds {
  vk::bf16 k[kAttnKeys * Dp];
  vk::bf16 vt[Dp * kAttnKeys];
  vk::bf16 p[kAttnWaves][16 * kAttnKeys];
};

}  // namespace

// Wave w holds query rows 16 w .. 16 w + 15 of the block's tile: their operands of QK^T in
// registers, and their running maximum, sum and output (lane: rows 2 e + half, column `col`).
template <int D, int Hidden>
__global__ void __launch_bounds__(kAttnThreads)
    vision_attn_kernel(const vk::bf16* q, const vk::bf16* k, const vk::bf16* v, vk::bf16* out,
                       int64_t tokens) {
  constexpr int Dp = (D + 15) / 16 * 16;
  constexpr int kSteps = Dp / 16;
  constexpr int kChunks = D / 8;  // 16-byte chunks of a head row
  constexpr int64_t kRow = 3 * Hidden;
  static_assert(D % 8 == 0);
  __shared__ VisionAttnLds<Dp> lds;

  const int t = static_cast<int>(threadIdx.x);
  const int lane = static_cast<int>(vk::lane_id());
  const int wave = t / vk::kWaveSize;
  const int col = lane % 16, half = lane / 16;
  const int head = static_cast<int>(blockIdx.y);
  const int64_t q0 = static_cast<int64_t>(blockIdx.x) * kAttnQueries + wave * 16;

  for (int i = t; i < kAttnKeys * (Dp - D); i += kAttnThreads) {
    const int key = i / (Dp - D), d = D + i % (Dp - D);
    lds.k[key * Dp + d] = vk::bf16{0};
    lds.vt[d * kAttnKeys + key] = vk::bf16{0};
  }

  vk::i16x16 aq[kSteps];
  {
    const int64_t tok = q0 + col;
    const vk::bf16* qrow = q + tok * kRow + head * D;
    for (int s = 0; s < kSteps; ++s) {
      vk::u32x4 lo = {0, 0, 0, 0}, hi = {0, 0, 0, 0};
      if (tok < tokens && 2 * s < kChunks) lo = vk::load16(qrow + s * 16);
      if (tok < tokens && 2 * s + 1 < kChunks) hi = vk::load16(qrow + s * 16 + 8);
      struct Pair {
        vk::u32x4 lo, hi;
      } f{lo, hi};
      aq[s] = __builtin_bit_cast(vk::i16x16, f);
    }
  }

  constexpr float kNegInf = -__builtin_inff();
  const float sl2 = kLog2e / vk::sqrtf_(static_cast<float>(D));
  float m[8], l[8];
  vk::f32x8 o[kSteps];
  for (int e = 0; e < 8; ++e) m[e] = kNegInf, l[e] = 0.0f;
  for (int b = 0; b < kSteps; ++b) o[b] = vk::f32x8{0, 0, 0, 0, 0, 0, 0, 0};
  vk::bf16* pw = lds.p[wave];

  for (int64_t k0 = 0; k0 < tokens; k0 += kAttnKeys) {
    __syncthreads();
    for (int i = t; i < kAttnKeys * kChunks; i += kAttnThreads) {
      const int key = i / kChunks, c = i % kChunks;
      const int64_t tok = k0 + key;
      vk::u32x4 kx = {0, 0, 0, 0}, vx = {0, 0, 0, 0};
      if (tok < tokens) {
        kx = vk::load16(k + tok * kRow + head * D + c * 8);
        vx = vk::load16(v + tok * kRow + head * D + c * 8);
      }
      *reinterpret_cast<vk::u32x4*>(lds.k + key * Dp + c * 8) = kx;
      for (int e = 0; e < 8; ++e)
        lds.vt[(c * 8 + e) * kAttnKeys + key] =
            vk::bf16::from_bits(static_cast<uint16_t>(vx[e / 2] >> (16 * (e % 2))));
    }
    __syncthreads();

    // Scores of the wave's 16 rows against the step's keys, scaled to base 2.
    vk::f32x8 s[kAttnKeys / 16];
    for (int kt = 0; kt < kAttnKeys / 16; ++kt) {
      vk::f32x8 acc = {0, 0, 0, 0, 0, 0, 0, 0};
      const vk::bf16* kb = lds.k + (kt * 16 + col) * Dp;
      for (int st = 0; st < kSteps; ++st) acc = vk::wmma_bf16(aq[st], lds_frag(kb + st * 16), acc);
      const bool live = k0 + kt * 16 + col < tokens;
      for (int e = 0; e < 8; ++e) s[kt][e] = live ? acc[e] * sl2 : kNegInf;
    }
    // Online softmax: new maximum, rescale of the running sum and output, bf16 probabilities.
    for (int e = 0; e < 8; ++e) {
      float mx = s[0][e];
      for (int kt = 1; kt < kAttnKeys / 16; ++kt) mx = vk::fmaxf_(mx, s[kt][e]);
      mx = over_half(mx, [](float a, float b) { return vk::fmaxf_(a, b); });
      const float m_new = vk::fmaxf_(m[e], mx);  // finite: every step has a live key
      const float alpha = vk::exp2f_(m[e] - m_new);
      float sum = 0.0f;
      for (int kt = 0; kt < kAttnKeys / 16; ++kt) {
        const float p = vk::round_bf16(vk::exp2f_(s[kt][e] - m_new));
        pw[(2 * e + half) * kAttnKeys + kt * 16 + col] = vk::to_bf16(p);
        sum = sum + p;
      }
      sum = over_half(sum, [](float a, float b) { return a + b; });
      l[e] = l[e] * alpha + sum;
      m[e] = m_new;
      for (int b = 0; b < kSteps; ++b) o[b][e] *= alpha;
    }
    __syncthreads();  // the probabilities cross lanes
    for (int kt = 0; kt < kAttnKeys / 16; ++kt) {
      const vk::i16x16 pa = lds_frag(pw + col * kAttnKeys + kt * 16);
      for (int b = 0; b < kSteps; ++b)
        o[b] = vk::wmma_bf16(pa, lds_frag(lds.vt + (b * 16 + col) * kAttnKeys + kt * 16), o[b]);
    }
  }

  for (int e = 0; e < 8; ++e) {
    const int64_t tok = q0 + 2 * e + half;
    if (tok >= tokens) continue;
    const float inv = 1.0f / l[e];
    for (int b = 0; b < kSteps; ++b) {
      const int d = b * 16 + col;
      if (d < D) out[tok * Hidden + head * D + d] = vk::to_bf16(o[b][e] * inv);
    }
  }
}

namespace {

using AttnLaunch = void(const vk::bf16*, const vk::bf16*, const vk::bf16*, vk::bf16*, int64_t,
                        int64_t, hipStream_t);

template <int H>
void launch_attn(const vk::bf16* q, const vk::bf16* k, const vk::bf16* v, vk::bf16* out,
                 int64_t tokens, int64_t heads, hipStream_t stream) {
  (void)vk::launch<&vision_attn_kernel<kVisionHeadDim, H>>(
      dim3(static_cast<uint32_t>((tokens + kAttnQueries - 1) / kAttnQueries),
           static_cast<uint32_t>(heads)),
      dim3(kAttnThreads), 0, stream, q, k, v, out, tokens);
}

}  // namespace

void vision_attn(const vk::bf16* q, const vk::bf16* k, const vk::bf16* v, vk::bf16* out,
                 int64_t tokens, int64_t hidden, int64_t heads, int64_t head_dim,
                 hipStream_t stream) {
  if (tokens < 1) return;
  if (!vision_heads_fill_hidden(heads, head_dim, hidden))
    fatal(kSrc, kShapeLine, "vision_attn: hidden must equal num_heads*head_dim (%lld*%lld), got %lld",
          static_cast<long long>(heads), static_cast<long long>(head_dim),
          static_cast<long long>(hidden));
  if (head_dim != kVisionHeadDim)
    fatal(kSrc, kHeadDimLine, "vision_attn: no compiled variant for head_dim=%lld (this build has %lld)",
          static_cast<long long>(head_dim), static_cast<long long>(kVisionHeadDim));
  constexpr auto kByHidden = variant_table<AttnLaunch, kVisionHidden>(
      []<int32_t H>() { return &launch_attn<H>; });
  // One block a tile of kAttnQueries queries: the grid holds grid_rows(1, kAttnQueries) tokens.
  check_range("vision_attn", "tokens", tokens, 1, grid_rows(1, kAttnQueries));
  dispatch_variant(kByHidden, vision_variant_value(hidden), q, k, v, out, tokens, heads, stream);
}

}  // namespace velkora
