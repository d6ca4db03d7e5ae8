// Draft 1's dynamic convolution: each row of a draft step mixes the rows of its block with
// per-row, per-head kernels that the caller's projection generated, softmax-normalised over the
// block, and adds the result, scaled per channel, to the row (docs/dflash.md).
#include <velkora/report.h>

#include "device/checks.h"
#include "device/geometry.h"
#include "dflash/draft_ops.h"
#include "gemm_core/gemm_proj_core.h"

namespace velkora {

namespace {

constexpr const char* kSrc = "csrc\\dflash\\dyn_conv";
constexpr int kSiteLine = 79, kBlockLine = 82;

// Row blockIdx.x = t of a step of blocks of blk rows, H channels a row in Heads heads of HeadW.
// Thread i takes the 8-channel vectors i, i + 256, ... (a vector stays inside its head):
//   w_u = softmax over u < blk of in1[(t Heads + h) blk + u]   (fp32, the maximum subtracted)
//   out[t][c] = bf16(in0[t][c] + in2[site][c] x sum_u w_u in0[b blk + u][c])   (fp32, u in order)
// in0: the step's rows (M x H); in1: each row's kernel logits (M x Heads x blk); in2: the channel
// gains of the Sites sites (Sites x H). All bf16 words.
template <int64_t H, int64_t Sites, int64_t Heads, int64_t HeadW>
__global__ void __launch_bounds__(256) draft_dyn_conv_kernel(const uint16_t* in0,
                                                             const uint16_t* in1,
                                                             const uint16_t* in2, uint16_t* out,
                                                             int64_t M, int32_t blk,
                                                             int32_t site) {
#pragma clang fp contract(off)
  static_assert(Heads * HeadW == H && HeadW % 8 == 0);
  (void)M;
  const int64_t t = blockIdx.x, first = t - t % blk;
  for (int64_t c = threadIdx.x * 8; c < H; c += 256 * 8) {
    const uint16_t* logit = in1 + (t * Heads + c / HeadW) * blk;
    float mx = -__builtin_inff();
    for (int32_t u = 0; u < blk; ++u) mx = vk::fmaxf_(mx, vk::bits_float(uint32_t{logit[u]} << 16));
    float sum = 0.0f;
    for (int32_t u = 0; u < blk; ++u)
      sum += vk::expf_(vk::bits_float(uint32_t{logit[u]} << 16) - mx);
    float acc[8] = {};
    for (int32_t u = 0; u < blk; ++u) {
      const float w = vk::expf_(vk::bits_float(uint32_t{logit[u]} << 16) - mx) / sum;
      const vk::u32x4 x = vk::load16(in0 + (first + u) * H + c);
      for (int i = 0; i < 4; ++i) {
        acc[2 * i] += w * vk::bits_float(x[i] << 16);
        acc[2 * i + 1] += w * vk::bits_float(x[i] & 0xffff0000u);
      }
    }
    const vk::u32x4 x = vk::load16(in0 + t * H + c), g = vk::load16(in2 + site * H + c);
    vk::u32x4 o;
    for (int i = 0; i < 4; ++i) {
      const float lo = vk::bits_float(x[i] << 16) + vk::bits_float(g[i] << 16) * acc[2 * i];
      const float hi =
          vk::bits_float(x[i] & 0xffff0000u) + vk::bits_float(g[i] & 0xffff0000u) * acc[2 * i + 1];
      o[i] = gemm_core::pack_bf16x2(lo, hi);
    }
    vk::store16(out + t * H + c, o);
  }
}

}  // namespace

// The checks, in this order, before anything is enqueued:
//  1. the draft: only draft 1 carries the operator (fail_draft otherwise, also at M = 0);
//  2. the conv site, taken as unsigned: 0 (before the sublayer) or 1 (after);
//  3. the block size: blk >= 1 (refused before any division) and M a whole number of blocks.
// A step of M < 1 rows (M = 0, or a negative multiple of blk) then returns without a launch.
// What the boundary adds: M up to 2^31 - 1 (one block a row; blk <= M then fits the kernel's
// int32), in0, in2 and out present and 16-byte aligned (the kernel moves 16-byte vectors), in1
// present (its logits are read one by one), and out clear of in0.
// The kernel writes out only; in0 and out must not overlap, since every row reads its whole
// block.
void draft_dyn_conv(const vk::bf16* in0, const vk::bf16* in1, const vk::bf16* in2, vk::bf16* out,
                    int64_t M, int64_t blk, int32_t site, hipStream_t stream) {
  const int32_t d = active_draft();
  if (d != 1) fail_draft(d);
  if (static_cast<uint32_t>(site) > 1)
    fatal(kSrc, kSiteLine, "conv site is 0 (before the sublayer) or 1 (after), got %d", site);
  // blk is tested first: M % blk is then defined.
  if (blk < 1 || M % blk != 0)
    fatal(kSrc, kBlockLine, "a draft step is whole blocks: M=%lld is not a multiple of blk=%lld",
          static_cast<long long>(M), static_cast<long long>(blk));
  if (M < 1) return;
  constexpr const char* op = "draft_dyn_conv";
  check_range(op, "M", M, 1, kMaxGridX);
  for (const auto& [name, p] : {std::pair{"in0", in0}, {"in2", in2}, {"out", out}}) {
    check_not_null(op, name, p);
    check_aligned16(op, name, p);
  }
  check_not_null(op, "in1", in1);
  const int64_t row_bytes = int64_t{5120} * 2;
  check_disjoint(op, "out", out, M * row_bytes, "in0", in0, M * row_bytes);
  auto bits = [](const vk::bf16* p) { return reinterpret_cast<const uint16_t*>(p); };
  (void)vk::launch<&draft_dyn_conv_kernel<5120, 2, 16, 320>>(
      dim3(static_cast<uint32_t>(M)), dim3(256), 0, stream, bits(in0), bits(in1), bits(in2),
      reinterpret_cast<uint16_t*>(out), M, static_cast<int32_t>(blk), site);
}

}  // namespace velkora
