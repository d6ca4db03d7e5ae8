// Linear attention (the gated-delta-rule layer of geometries 0, 1 and 3): what every kernel of the
// layer agrees on, written once. The caller's side of it (row layouts, tables, slots, checkpoints,
// the arithmetic) is docs/linear_attention.md; the kernels of the conv, the recurrent and chunked
// delta rule and the gated norm read rows, tables and slots and compute gates, norms and the
// recurrence only through the functions below.
#pragma once

#include <velkora/device.h>

#include <cstdint>

#include "device/geometry.h"

namespace velkora::la {

// ---- shapes -------------------------------------------------------------------------------------

// The layer's shape on a geometry tag (16 key heads, HV value heads, head size 128, 4 conv taps).
template <class G>
struct Shape {
  static constexpr int64_t HK = G::kLaKeyHeads, HV = G::kLaValueHeads, D = G::kLaHeadDim;
  static constexpr int64_t W = G::kLaConvTaps;
  static constexpr int64_t K = HK * D;     // width of the q part, and of the k part
  static constexpr int64_t V = HV * D;     // width of the v part and of an output row
  static constexpr int64_t C = 2 * K + V;  // conv channels: a qkv row
  static constexpr int64_t E = (C + V + 2 * HV + 127) / 128 * 128;  // fused input-projection row
};

// The numbers every geometry shares; kernels take them as template arguments and check them here.
inline constexpr int64_t kKeyHeads = 16, kHeadDim = 128, kConvTaps = 4;
inline constexpr int64_t kStateRows = kConvTaps - 1;  // rows of a conv state
inline constexpr int64_t kChannelGroup = 2048;        // conv channels a block: 256 threads x 8

// f(G{}) for the active geometry when it has linear attention, else the geometry report.
template <class F>
decltype(auto) with_geometry(F&& f) {
  const int32_t g = active_geometry();
  switch (g) {
    case kQwen36MoeA3B:
      return static_cast<F&&>(f)(Qwen36MoeA3B{});
    case kQwen3627B:
      return static_cast<F&&>(f)(Qwen3627B{});
    case kQwen38FlashNext:
      return static_cast<F&&>(f)(Qwen38FlashNext{});
    default:
      fail_geometry(g);
  }
}

// ---- a qkv row ----------------------------------------------------------------------------------
// q of key head i at column 128 i, k of key head i at 2048 + 128 i, v of value head h at
// 4096 + 128 h. The value heads of one key head are adjacent: h reads key head h / (HV / 16).

VK_HD int64_t q_column(int64_t key_head) { return key_head * kHeadDim; }
VK_HD int64_t k_column(int64_t key_head) { return (kKeyHeads + key_head) * kHeadDim; }
VK_HD int64_t v_column(int64_t value_head) { return (2 * kKeyHeads + value_head) * kHeadDim; }
template <int64_t HV>
VK_HD int64_t key_head_of(int64_t value_head) {
  static_assert(HV % kKeyHeads == 0);
  return value_head / (HV / kKeyHeads);
}

// ---- tables -------------------------------------------------------------------------------------
// Prefill: t0 holds B + 1 row offsets (sequence b owns packed rows t0[b] .. t0[b + 1] - 1), t1 each
// sequence's write slot, t2 its read slot. Decode and advance: src_slots[b] and dst_slots[b], and
// row t of sequence b is row b T + t.

struct Rows {
  int64_t begin, end;  // packed rows [begin, end)
  VK_HD int64_t count() const { return end - begin; }
};
VK_DEVICE Rows prefill_rows(const int32_t* t0, int64_t seq) { return {t0[seq], t0[seq + 1]}; }
VK_DEVICE int32_t prefill_write_slot(const int32_t* t1, int64_t seq) { return t1[seq]; }
VK_DEVICE int32_t prefill_read_slot(const int32_t* t2, int64_t seq) { return t2[seq]; }
VK_HD int64_t decode_row(int64_t seq, int64_t T, int64_t t) { return seq * T + t; }

// A negative read slot is a zero initial state; a negative write slot stores nothing. A write slot
// may equal its read slot: every kernel reads all it needs of a slot before it writes it.
VK_HD bool reads_zero_state(int32_t slot) { return slot < 0; }
VK_HD bool stores_state(int32_t slot) { return slot >= 0; }

// Checkpoint j of sequence b: position ckpt_at[b ckpt_max + j] (the state after that row, counted
// from the sequence's first row in this call) into slot ckpt_slots[b ckpt_max + j]. A negative
// position, one at or past the sequence's length, or a negative slot writes nothing.
struct Checkpoint {
  int64_t pos;
  int32_t slot;
  bool live;
};
VK_DEVICE Checkpoint checkpoint(const int32_t* ckpt_at, const int32_t* ckpt_slots, int64_t ckpt_max,
                                int64_t seq, int64_t j, int64_t rows) {
  const int64_t at = seq * ckpt_max + j;
  const int64_t pos = ckpt_at[at];
  const int32_t slot = ckpt_slots[at];
  return {pos, slot, pos >= 0 && pos < rows && slot >= 0};
}

// ---- slots --------------------------------------------------------------------------------------

// Conv slot s: 3 x C bf16, row r (0 the oldest) at (3 s + r) C. Checkpoint slots alike.
template <int64_t C>
VK_HD int64_t conv_state_row(int64_t slot, int64_t r) {
  return (kStateRows * slot + r) * C;
}
// Delta-rule slot s: HV x 128 x 128 fp32, element (h, i, j) at ((s HV + h) 128 + i) 128 + j, i the
// key index, j the value index. Returns the offset of (h, 0, 0).
template <int64_t HV>
VK_HD int64_t state_head(int64_t slot, int64_t value_head) {
  return (slot * HV + value_head) * kHeadDim * kHeadDim;
}

// The extended rows of a conv: xe = the three state rows (oldest first), then the sequence's rows.
// After n rows the state is xe[n], xe[n + 1], xe[n + 2]. Row k of xe is state row k when k < 3,
// else the sequence's row k - 3.
struct ExtendedRow {
  bool from_state;
  int64_t index;  // state row, or row of the sequence
};
VK_HD ExtendedRow extended_row(int64_t k) {
  return k < kStateRows ? ExtendedRow{true, k} : ExtendedRow{false, k - kStateRows};
}
VK_HD ExtendedRow state_row_after(int64_t n, int64_t r) { return extended_row(n + r); }

// ---- arithmetic ---------------------------------------------------------------------------------

// x sigmoid(x), in fp32.
VK_HD float silu(float x) { return x * vk::sigmoidf_(x); }

// One conv output: SiLU(w0 x0 + w1 x1 + w2 x2 + w3 x3), x0 the oldest row and x3 the current one,
// w the channel's four taps as the checkpoint stores them ([C][4]); summed left to right in fp32.
VK_HD float conv_output(const float* w, float x0, float x1, float x2, float x3) {
  return silu(((w[0] * x0 + w[1] * x1) + w[2] * x2) + w[3] * x3);
}

// Per row and value head, from the bf16 b and a logits: beta = sigmoid(b) (the write strength) and
// the decay alpha = exp(g), g = -exp(head_decay) softplus(a + head_bias). head_decay and head_bias
// are A_log and dt_bias as the reference checkpoints store them.
// log_decay is g itself: the chunked form sums it over a chunk's rows.
struct Gates {
  float alpha, beta;
};
VK_HD float log_decay(float a, float head_decay, float head_bias) {
  return -vk::expf_(head_decay) * vk::softplusf_(a + head_bias);
}
VK_HD float write_strength(float b) { return vk::sigmoidf_(b); }
VK_HD Gates gates(float b, float a, float head_decay, float head_bias) {
  return {vk::expf_(log_decay(a, head_decay, head_bias)), write_strength(b)};
}

// q and k are scaled to unit length, q also by 1 / sqrt(128): x rsqrt(sum x^2 + 1e-6).
inline constexpr float kNormEps = 1e-6f;
inline constexpr float kQueryScale = 0.08838834764831845f;  // 1 / sqrt(128)
VK_HD float key_scale(float sum_squares) { return vk::rsqrtf_(sum_squares + kNormEps); }
VK_HD float query_scale(float sum_squares) { return key_scale(sum_squares) * kQueryScale; }

// One row of the recurrence on a head's fp32 state S[i][j] (i key, j value):
//   S <- alpha S;  u_j = beta (v_j - sum_i S[i][j] k_i);  S[i][j] += k_i u_j;  o_j = sum_i S[i][j]
//   q_i.
// A thread holds R key rows of N value columns of S; the sums over i take two steps, each a partial
// sum over the thread's rows that the caller completes over the threads sharing its columns.

// Decays the thread's part and returns its share of sum_i S[i][j] k_i.
template <int R, int N>
VK_DEVICE void decay_recall(float (&s)[R][N], const float (&k)[R], float alpha,
                            float (&recall)[N]) {
  for (int c = 0; c < N; ++c) recall[c] = 0.0f;
  for (int r = 0; r < R; ++r)
    for (int c = 0; c < N; ++c) {
      s[r][c] = s[r][c] * alpha;
      recall[c] = recall[c] + s[r][c] * k[r];
    }
}
// The write of value column j, from the completed recall.
VK_HD float delta(float v, float recall, float beta) { return beta * (v - recall); }
// Writes u into the thread's part and returns its share of sum_i S[i][j] q_i (Read: the output).
template <int R, int N, bool Read>
VK_DEVICE void write_read(float (&s)[R][N], const float (&k)[R], const float (&q)[R],
                          const float (&u)[N], float (&out)[N]) {
  for (int c = 0; c < N; ++c) out[c] = 0.0f;
  for (int r = 0; r < R; ++r)
    for (int c = 0; c < N; ++c) {
      s[r][c] = s[r][c] + k[r] * u[c];
      if constexpr (Read) out[c] = out[c] + s[r][c] * q[r];
    }
}

}  // namespace velkora::la
