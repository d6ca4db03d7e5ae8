// Causal conv1d with its state: the kernels, their launchers and the five operations
// (causal_conv1d.h). A thread owns eight adjacent channels of its block's 2048 and moves them in
// 16-byte vectors; rows of the input, the state and the output are never split across threads.
// State rows travel as the bf16 bits they were read with, so a stored state is a bit-exact copy of
// the rows it came from.
#include "attention/linear/causal_conv1d.h"

#include <velkora/report.h>

#include <type_traits>

#include "attention/linear/la_conventions.h"
#include "device/row_math.h"

namespace velkora {
namespace {

constexpr const char* kSrc = "csrc\\attention\\linear\\causal_conv1d";
constexpr int kStrideLine = 21;
constexpr int kCkptPointersLine = 40;
constexpr int kCkptCountLine = 41;

constexpr int64_t kThreads = 256;
constexpr int64_t kPrefillRows = 32;
constexpr int kVec = 8;  // channels a thread: one 16-byte vector of bf16

template <int64_t C, int64_t W, int64_t Threads>
constexpr bool kShapeOk =
    W == la::kConvTaps&& Threads* kVec == la::kChannelGroup&& C % la::kChannelGroup == 0;

// The first of the thread's eight channels.
VK_DEVICE int64_t channel0() {
  return static_cast<int64_t>(blockIdx.x) * la::kChannelGroup +
         static_cast<int64_t>(threadIdx.x) * kVec;
}

// The four taps of the thread's eight channels (the weight is [C][4]).
struct Taps {
  float w[kVec][4];
};
VK_DEVICE Taps load_taps(const uint16_t* conv_w, int64_t c0) {
  Taps t;
  for (int q = 0; q < 4; ++q) {
    float f[8];
    rows::unpack8(vk::load16(conv_w + 4 * c0 + 8 * q), f);
    for (int i = 0; i < 8; ++i) t.w[2 * q + i / 4][i % 4] = f[i];
  }
  return t;
}

// Eight outputs from the three rows before the current one (x[0] the oldest) and the current one.
VK_DEVICE vk::u32x4 conv8(const Taps& t, const vk::u32x4 (&x)[3], vk::u32x4 cur) {
  float f0[8], f1[8], f2[8], f3[8], y[8];
  rows::unpack8(x[0], f0);
  rows::unpack8(x[1], f1);
  rows::unpack8(x[2], f2);
  rows::unpack8(cur, f3);
  for (int i = 0; i < kVec; ++i) y[i] = la::conv_output(t.w[i], f0[i], f1[i], f2[i], f3[i]);
  return rows::pack8(y);
}

VK_DEVICE void shift_in(vk::u32x4 (&x)[3], vk::u32x4 cur) {
  x[0] = x[1];
  x[1] = x[2];
  x[2] = cur;
}

// Row `r` of the conv state in `slot`, or zeros for a negative slot.
template <int64_t C>
VK_DEVICE vk::u32x4 state_row(const uint16_t* pool, int32_t slot, int64_t r, int64_t c0) {
  if (la::reads_zero_state(slot)) return vk::u32x4{0, 0, 0, 0};
  return vk::load16(pool + la::conv_state_row<C>(slot, r) + c0);
}

// Row k of the extended rows (la::extended_row) of a sequence whose rows start at packed row
// `first` of qkv.
template <int64_t C>
VK_DEVICE vk::u32x4 extended(const uint16_t* qkv, int64_t stride, int64_t first,
                             const uint16_t* pool, int32_t src, int64_t k, int64_t c0) {
  const la::ExtendedRow e = la::extended_row(k);
  if (e.from_state) return state_row<C>(pool, src, e.index, c0);
  return vk::load16(qkv + (first + e.index) * stride + c0);
}

// The state after n rows of a sequence, read in full before anything is stored (the destination
// may be the source slot), then stored to row 0.. of `dst` (rows of 3 x C).
template <int64_t C>
VK_DEVICE void store_state_after(const uint16_t* qkv, int64_t stride, int64_t first, int64_t n,
                                 const uint16_t* pool, int32_t src, uint16_t* dst, int64_t c0) {
  vk::u32x4 rows[3];
  for (int r = 0; r < 3; ++r) rows[r] = extended<C>(qkv, stride, first, pool, src, n + r, c0);
  for (int r = 0; r < 3; ++r) vk::store16(dst + r * C + c0, rows[r]);
}

}  // namespace

// ---- kernels ------------------------------------------------------------------------------------

// Block (g, y, b): channel group g of the rows of tile y (rows 32 y .. 32 y + 31) that belong to
// sequence b. Rows are taken four at a time so that four loads are in flight.
template <int64_t C, int64_t W, int64_t R, int64_t Threads>
__global__ void __launch_bounds__(Threads)
    conv1d_prefill_kernel(const uint16_t* qkv, int64_t qkv_stride, const uint16_t* conv_w,
                          const uint16_t* conv_state, const int32_t* t0, const int32_t* t1,
                          const int32_t* t2, uint16_t* out) {
  static_assert(kShapeOk<C, W, Threads> && R % 4 == 0);
  const int64_t seq = blockIdx.z;
  const la::Rows rows = la::prefill_rows(t0, seq);
  const int64_t tile = static_cast<int64_t>(blockIdx.y) * R;
  const int64_t first = rows.begin > tile ? rows.begin : tile;
  const int64_t end = rows.end < tile + R ? rows.end : tile + R;
  if (first >= end) return;
  const int32_t src = la::prefill_read_slot(t2, seq);
  const int64_t c0 = channel0();

  vk::u32x4 x[3];
  const int64_t n0 = first - rows.begin;  // the tile's first row, counted in its sequence
  for (int r = 0; r < 3; ++r)
    x[r] = extended<C>(qkv, qkv_stride, rows.begin, conv_state, src, n0 + r, c0);
  const Taps taps = load_taps(conv_w, c0);

  for (int64_t row = first; row < end; row += 4) {
    vk::u32x4 cur[4];
    for (int i = 0; i < 4; ++i)
      if (row + i < end) cur[i] = vk::load16(qkv + (row + i) * qkv_stride + c0);
    for (int i = 0; i < 4; ++i) {
      if (row + i >= end) break;
      vk::store16(out + (row + i) * C + c0, conv8(taps, x, cur[i]));
      shift_in(x, cur[i]);
    }
  }
}

// Block (g, b): the new state of sequence b (its last three extended rows) into its write slot.
template <int64_t C, int64_t W, int64_t Threads>
__global__ void __launch_bounds__(Threads)
    conv1d_state_write_kernel(const uint16_t* qkv, int64_t qkv_stride, const int32_t* t0,
                              const int32_t* t1, const int32_t* t2, uint16_t* conv_state) {
  static_assert(kShapeOk<C, W, Threads>);
  const int64_t seq = blockIdx.y;
  const int32_t dst = la::prefill_write_slot(t1, seq);
  if (!la::stores_state(dst)) return;
  const la::Rows rows = la::prefill_rows(t0, seq);
  store_state_after<C>(qkv, qkv_stride, rows.begin, rows.count(), conv_state,
                       la::prefill_read_slot(t2, seq), conv_state + la::conv_state_row<C>(dst, 0),
                       channel0());
}

// Block (g, b, j): checkpoint j of sequence b, the state after the row at its position. Rows of the
// initial state come from the read slot (checkpoints at positions 0 and 1).
template <int64_t C, int64_t W, int64_t Threads>
__global__ void __launch_bounds__(Threads)
    conv1d_state_ckpt_kernel(const uint16_t* qkv, int64_t qkv_stride, const int32_t* t0,
                             const int32_t* t1, const int32_t* t2, const uint16_t* conv_state,
                             const int32_t* ckpt_at, const int32_t* ckpt_slots, int64_t ckpt_max,
                             uint16_t* ckpt) {
  static_assert(kShapeOk<C, W, Threads>);
  const int64_t seq = blockIdx.y;
  const la::Rows rows = la::prefill_rows(t0, seq);
  const la::Checkpoint cp =
      la::checkpoint(ckpt_at, ckpt_slots, ckpt_max, seq, blockIdx.z, rows.count());
  if (!cp.live) return;
  store_state_after<C>(qkv, qkv_stride, rows.begin, cp.pos + 1, conv_state,
                       la::prefill_read_slot(t2, seq), ckpt + la::conv_state_row<C>(cp.slot, 0),
                       channel0());
}

// Block (g, b): the T rows of sequence b (rows b T ..) from the state in src_slots[b]; unless
// read-only, the state after them into dst_slots[b].
template <int64_t C, int64_t W, int64_t Threads, bool ReadOnly>
__global__ void __launch_bounds__(Threads)
    conv1d_decode_kernel(const uint16_t* qkv, int64_t qkv_stride, const uint16_t* conv_w,
                         std::conditional_t<ReadOnly, const uint16_t*, uint16_t*> conv_state,
                         const int32_t* src_slots, const int32_t* dst_slots, uint16_t* out,
                         int64_t T) {
  static_assert(kShapeOk<C, W, Threads>);
  const int64_t seq = blockIdx.y;
  const int32_t src = src_slots[seq];
  const int64_t c0 = channel0();
  vk::u32x4 x[3];
  for (int r = 0; r < 3; ++r) x[r] = state_row<C>(conv_state, src, r, c0);
  const Taps taps = load_taps(conv_w, c0);

  const int64_t first = la::decode_row(seq, T, 0);
  vk::u32x4 next = vk::load16(qkv + first * qkv_stride + c0);
  for (int64_t t = 0; t < T; ++t) {
    const vk::u32x4 cur = next;
    if (t + 1 < T) next = vk::load16(qkv + (first + t + 1) * qkv_stride + c0);
    vk::store16(out + (first + t) * C + c0, conv8(taps, x, cur));
    shift_in(x, cur);
  }
  if constexpr (!ReadOnly) {
    const int32_t dst = dst_slots[seq];
    if (la::stores_state(dst))
      for (int r = 0; r < 3; ++r)
        vk::store16(conv_state + la::conv_state_row<C>(dst, r) + c0, x[r]);
  }
}

// Block (g, b): the state of src_slots[b] rolled over the T rows of sequence b into dst_slots[b].
template <int64_t C, int64_t W, int64_t Threads>
__global__ void __launch_bounds__(Threads)
    conv1d_advance_kernel(const uint16_t* qkv, int64_t qkv_stride, const int32_t* src_slots,
                          const int32_t* dst_slots, uint16_t* conv_state, int64_t T) {
  static_assert(kShapeOk<C, W, Threads>);
  const int64_t seq = blockIdx.y;
  const int32_t dst = dst_slots[seq];
  if (!la::stores_state(dst)) return;
  store_state_after<C>(qkv, qkv_stride, la::decode_row(seq, T, 0), T, conv_state, src_slots[seq],
                       conv_state + la::conv_state_row<C>(dst, 0), channel0());
}

// ---- launchers ----------------------------------------------------------------------------------

namespace {

const uint16_t* bits(const vk::bf16* p) { return reinterpret_cast<const uint16_t*>(p); }
uint16_t* bits(vk::bf16* p) { return reinterpret_cast<uint16_t*>(p); }
constexpr dim3 kBlock(kThreads);

template <int64_t C>
constexpr uint32_t kGroups = static_cast<uint32_t>(C / la::kChannelGroup);

}  // namespace

template <int64_t C>
void launch_conv1d_prefill(const vk::bf16* qkv, int64_t qkv_stride, const vk::bf16* conv_w,
                           const int32_t* t0, const int32_t* t1, const int32_t* t2,
                           vk::bf16* conv_state, vk::bf16* out, int64_t B, int64_t M,
                           hipStream_t stream) {
  if (M == 0) return;
  const dim3 grid(kGroups<C>, static_cast<uint32_t>((M + kPrefillRows - 1) / kPrefillRows),
                  static_cast<uint32_t>(B));
  // The state write reads the rows the convolution reads; without the convolution it would move
  // the state past rows that produced no output.
  if (vk::launch<&conv1d_prefill_kernel<C, 4, kPrefillRows, kThreads>>(
          grid, kBlock, 0, stream, bits(qkv), qkv_stride, bits(conv_w), bits(conv_state), t0, t1,
          t2, bits(out)) != hipSuccess)
    return;
  (void)vk::launch<&conv1d_state_write_kernel<C, 4, kThreads>>(
      dim3(kGroups<C>, static_cast<uint32_t>(B), 1), kBlock, 0, stream, bits(qkv), qkv_stride, t0,
      t1, t2, bits(conv_state));
}

template <int64_t C>
void launch_conv1d_state_ckpt(const vk::bf16* qkv, int64_t qkv_stride, const int32_t* t0,
                              const int32_t* t1, const int32_t* t2, const vk::bf16* conv_state,
                              const int32_t* ckpt_at, const int32_t* ckpt_slots, int64_t ckpt_max,
                              vk::bf16* ckpt, int64_t B, hipStream_t stream) {
  if (B == 0) return;
  (void)vk::launch<&conv1d_state_ckpt_kernel<C, 4, kThreads>>(
      dim3(kGroups<C>, static_cast<uint32_t>(B), static_cast<uint32_t>(ckpt_max)), kBlock, 0,
      stream, bits(qkv), qkv_stride, t0, t1, t2, bits(conv_state), ckpt_at, ckpt_slots, ckpt_max,
      bits(ckpt));
}

template <int64_t C, bool ReadOnly>
void launch_conv1d_decode(const vk::bf16* qkv, int64_t qkv_stride, const vk::bf16* conv_w,
                          const int32_t* src_slots, const int32_t* dst_slots,
                          std::conditional_t<ReadOnly, const vk::bf16*, vk::bf16*> conv_state,
                          vk::bf16* out, int64_t B, int64_t T, hipStream_t stream) {
  if (B == 0 || T == 0) return;
  (void)vk::launch<&conv1d_decode_kernel<C, 4, kThreads, ReadOnly>>(
      dim3(kGroups<C>, static_cast<uint32_t>(B), 1), kBlock, 0, stream, bits(qkv), qkv_stride,
      bits(conv_w), bits(conv_state), src_slots, dst_slots, bits(out), T);
}

template <int64_t C>
void launch_conv1d_advance(const vk::bf16* qkv, int64_t qkv_stride, const int32_t* src_slots,
                           const int32_t* dst_slots, vk::bf16* conv_state, int64_t B, int64_t T,
                           hipStream_t stream) {
  if (B == 0 || T == 0) return;
  (void)vk::launch<&conv1d_advance_kernel<C, 4, kThreads>>(
      dim3(kGroups<C>, static_cast<uint32_t>(B), 1), kBlock, 0, stream, bits(qkv), qkv_stride,
      src_slots, dst_slots, bits(conv_state), T);
}

// ---- operations ---------------------------------------------------------------------------------

namespace {

// f(std::integral_constant<int64_t, C>) for the active geometry's conv channels; geometries 1 and
// 3 share C = 10240 and so every instance.
template <class F>
void with_channels(F&& f) {
  la::with_geometry(
      [&](auto g) { f(std::integral_constant<int64_t, la::Shape<decltype(g)>::C>{}); });
}

}  // namespace

void check_conv_qkv_stride(int64_t qkv_stride, int64_t C) {
  if (qkv_stride < C)
    fatal(kSrc, kStrideLine, "qkv_stride must span the conv axis (got %lld, need >= %lld)",
          static_cast<long long>(qkv_stride), static_cast<long long>(C));
}

void causal_conv1d_prefill(const vk::bf16* qkv, int64_t qkv_stride, const vk::bf16* conv_w,
                           const int32_t* t0, const int32_t* t1, const int32_t* t2,
                           vk::bf16* conv_state, vk::bf16* out, int64_t B, int64_t M,
                           hipStream_t stream) {
  with_channels([&](auto c) {
    check_conv_qkv_stride(qkv_stride, c);
    launch_conv1d_prefill<c>(qkv, qkv_stride, conv_w, t0, t1, t2, conv_state, out, B, M, stream);
  });
}

void causal_conv1d_state_ckpt(const vk::bf16* qkv, int64_t qkv_stride, const int32_t* t0,
                              const int32_t* t1, const int32_t* t2, const vk::bf16* conv_state,
                              const int32_t* ckpt_at, const int32_t* ckpt_slots, int64_t ckpt_max,
                              vk::bf16* ckpt, int64_t B, hipStream_t stream) {
  with_channels([&](auto c) {
    if (ckpt_max == 0) return;
    if (!ckpt_at || !ckpt_slots || !ckpt)
      fatal(kSrc, kCkptPointersLine, "ckpt_max=%lld needs ckpt_at, ckpt_slots and ckpt",
            static_cast<long long>(ckpt_max));
    // A negative count would become a grid of four billion checkpoint blocks.
    if (ckpt_max < 0)
      fatal(kSrc, kCkptCountLine, "ckpt_max must be >= 0 (got %lld)",
            static_cast<long long>(ckpt_max));
    launch_conv1d_state_ckpt<c>(qkv, qkv_stride, t0, t1, t2, conv_state, ckpt_at, ckpt_slots,
                                ckpt_max, ckpt, B, stream);
  });
}

void causal_conv1d_decode(const vk::bf16* qkv, int64_t qkv_stride, const vk::bf16* conv_w,
                          const int32_t* src_slots, const int32_t* dst_slots, vk::bf16* conv_state,
                          vk::bf16* out, int64_t B, int64_t T, hipStream_t stream) {
  with_channels([&](auto c) {
    check_conv_qkv_stride(qkv_stride, c);
    launch_conv1d_decode<c, false>(qkv, qkv_stride, conv_w, src_slots, dst_slots, conv_state, out,
                                   B, T, stream);
  });
}

void causal_conv1d_decode_readonly(const vk::bf16* qkv, int64_t qkv_stride, const vk::bf16* conv_w,
                                   const int32_t* src_slots, const vk::bf16* conv_state,
                                   vk::bf16* out, int64_t B, int64_t T, hipStream_t stream) {
  with_channels([&](auto c) {
    check_conv_qkv_stride(qkv_stride, c);
    launch_conv1d_decode<c, true>(qkv, qkv_stride, conv_w, src_slots, nullptr, conv_state, out, B,
                                  T, stream);
  });
}

void causal_conv1d_advance(const vk::bf16* qkv, int64_t qkv_stride, const int32_t* src_slots,
                           const int32_t* dst_slots, vk::bf16* conv_state, int64_t B, int64_t T,
                           hipStream_t stream) {
  with_channels([&](auto c) {
    check_conv_qkv_stride(qkv_stride, c);
    launch_conv1d_advance<c>(qkv, qkv_stride, src_slots, dst_slots, conv_state, B, T, stream);
  });
}

}  // namespace velkora
