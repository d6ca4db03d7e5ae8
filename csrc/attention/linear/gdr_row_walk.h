// The row walk of the gated delta rule, shared by the recurrent decode (gdr_decode_kernel) and the
// one-pass prefill (gdr_prefill_kernel): one block of 256 threads takes one value head through
// consecutive packed rows with la_conventions.h's per-row step, so decode and prefill cannot drift
// apart.
//
// The block keeps its head's 128 x 128 fp32 state in registers for all rows: thread t of wave w,
// lane l, holds value columns 4 c .. 4 c + 3 with c = 4 w + l / 8 and key rows i = l % 8 + 8 r,
// r = 0 .. 15 (64 values), and reads and writes them with 16-byte accesses. The sums over the key
// index are a thread's 16 rows, then the eight lanes sharing its columns (xor 1, 2, 4): no LDS.
//
// Each row's q^, k^, v and gates are staged in LDS by two waves (wave 0: q and k, 16 lanes each,
// normalised there; wave 1: v, and the gates in lane 16), double-buffered: the loads of row t + 1
// are issued before row t is computed and land in the other buffer after it, so one barrier a row
// orders everything.
#pragma once

#include <velkora/device.h>

#include <cstdint>

#include "attention/linear/la_conventions.h"
#include "device/row_math.h"

namespace velkora::la {

inline constexpr int64_t kWalkThreads = 256;

// A thread's part of a head's state.
struct WalkState {
  static constexpr int kRows = 16;  // key rows a thread
  static constexpr int kCols = 4;   // value columns a thread
  float s[kRows][kCols];
};

// One row's staged operands (k^ and v; q^ apart, the advance has none).
struct WalkStagedKv {
  float k[kHeadDim];
  float v[kHeadDim];
  float alpha, beta, pad[2];
};
// The block's LDS: declared by the kernel, handed to the walk.
template <bool Out>
struct WalkLds {
  WalkStagedKv kv[2];
  float qs[Out ? 2 : 1][Out ? kHeadDim : 1];
};

VK_DEVICE float bf16_value(uint16_t b) { return vk::bits_float(static_cast<uint32_t>(b) << 16); }

namespace walk_detail {

VK_DEVICE int first_col() {
  const int w = static_cast<int>(threadIdx.x) / vk::kWaveSize;
  return WalkState::kCols * (4 * w + static_cast<int>(vk::lane_id()) / 8);
}
VK_DEVICE int first_row() { return static_cast<int>(vk::lane_id()) % 8; }

// Sum over the eight lanes that share a thread's value columns.
VK_DEVICE void sum_over_keys(float (&x)[WalkState::kCols]) {
  for (int m = 1; m < 8; m <<= 1)
    for (int c = 0; c < WalkState::kCols; ++c) x[c] = x[c] + vk::shfl_xor(x[c], m);
}

}  // namespace walk_detail

// The thread's part of the head whose (0, 0) element is at `head`; a null head is the zero state.
VK_DEVICE void walk_load_state(WalkState& st, const float* head) {
  const int col = walk_detail::first_col(), row0 = walk_detail::first_row();
  for (int r = 0; r < WalkState::kRows; ++r) {
    if (!head) {
      for (int c = 0; c < WalkState::kCols; ++c) st.s[r][c] = 0.0f;
      continue;
    }
    const vk::u32x4 v = vk::load16(head + (row0 + 8 * r) * kHeadDim + col);
    for (int c = 0; c < WalkState::kCols; ++c) st.s[r][c] = vk::bits_float(v[c]);
  }
}
VK_DEVICE void walk_store_state(const WalkState& st, float* head) {
  const int col = walk_detail::first_col(), row0 = walk_detail::first_row();
  for (int r = 0; r < WalkState::kRows; ++r) {
    const float* x = st.s[r];
    vk::store16(head + (row0 + 8 * r) * kHeadDim + col,
                vk::u32x4{vk::float_bits(x[0]), vk::float_bits(x[1]), vk::float_bits(x[2]),
                          vk::float_bits(x[3])});
  }
}

// Walks value head h through packed rows first .. first + rows - 1 in order. Out: writes each
// row's output (row stride HV x 128) to out. after_row(t, st) runs on every thread after row t's
// update (the checkpoints of the prefill).
template <int64_t HV, int64_t C, bool Out, class AfterRow>
VK_DEVICE void walk_rows(WalkLds<Out>& lds, WalkState& st, const uint16_t* qkv, const uint16_t* b,
                         const uint16_t* a, int64_t ba_stride, const float* head_decay,
                         const float* head_bias, int64_t h, int64_t first, int64_t rows,
                         uint16_t* out, AfterRow&& after_row) {
  constexpr int kRows = WalkState::kRows, kCols = WalkState::kCols;
  const int64_t kh = key_head_of<HV>(h);
  const int w = static_cast<int>(threadIdx.x) / vk::kWaveSize;
  const int lane = static_cast<int>(vk::lane_id());
  const int col = walk_detail::first_col();
  const int row0 = walk_detail::first_row();

  // Staging: wave 0 lanes 0-15 q, 16-31 k (eight values each); wave 1 lanes 0-15 v, lane 16 the
  // gate logits.
  const int piece = lane % 16;
  const bool is_key = lane >= 16;
  float decay = 0.0f, bias = 0.0f;
  if (w == 1 && lane == 16) {
    decay = head_decay[h];
    bias = head_bias[h];
  }
  struct Raw {
    vk::u32x4 x;
    uint16_t b, a;
  };
  auto fetch = [&](int64_t t) {
    Raw r{{0, 0, 0, 0}, 0, 0};
    const int64_t row = first + t;
    const uint16_t* q = qkv + row * C;
    if (w == 0 && (Out || is_key))
      r.x = vk::load16(q + (is_key ? k_column(kh) : q_column(kh)) + piece * 8);
    if (w == 1 && lane < 16) r.x = vk::load16(q + v_column(h) + piece * 8);
    if (w == 1 && lane == 16) {
      r.b = b[row * ba_stride + h];
      r.a = a[row * ba_stride + h];
    }
    return r;
  };
  auto commit = [&](const Raw& r, int buf) {
    if (w == 0) {
      float f[8];
      rows::unpack8(r.x, f);
      float ss = rows::sumsq8(f);
      for (int m = 1; m < 16; m <<= 1) ss = ss + vk::shfl_xor(ss, m);
      if (is_key) {
        const float s = key_scale(ss);
        for (int i = 0; i < 8; ++i) lds.kv[buf].k[piece * 8 + i] = f[i] * s;
      } else if constexpr (Out) {
        const float s = query_scale(ss);
        for (int i = 0; i < 8; ++i) lds.qs[buf][piece * 8 + i] = f[i] * s;
      }
    } else if (w == 1 && lane < 16) {
      float f[8];
      rows::unpack8(r.x, f);
      for (int i = 0; i < 8; ++i) lds.kv[buf].v[piece * 8 + i] = f[i];
    } else if (w == 1 && lane == 16) {
      const Gates g = gates(bf16_value(r.b), bf16_value(r.a), decay, bias);
      lds.kv[buf].alpha = g.alpha;
      lds.kv[buf].beta = g.beta;
    }
  };

  if (rows <= 0) return;
  commit(fetch(0), 0);
  for (int64_t t = 0; t < rows; ++t) {
    __syncthreads();
    const int buf = static_cast<int>(t & 1);
    Raw next{};
    if (t + 1 < rows) next = fetch(t + 1);

    float k[kRows], q[kRows];
    for (int r = 0; r < kRows; ++r) {
      k[r] = lds.kv[buf].k[row0 + 8 * r];
      if constexpr (Out) q[r] = lds.qs[buf][row0 + 8 * r];
    }
    float recall[kCols], u[kCols], o[kCols];
    decay_recall(st.s, k, lds.kv[buf].alpha, recall);
    walk_detail::sum_over_keys(recall);
    for (int c = 0; c < kCols; ++c)
      u[c] = delta(lds.kv[buf].v[col + c], recall[c], lds.kv[buf].beta);
    if constexpr (Out)
      write_read<kRows, kCols, true>(st.s, k, q, u, o);
    else
      write_read<kRows, kCols, false>(st.s, k, k, u, o);
    if constexpr (Out) {
      // Lanes 0 and 16 of a wave store eight columns: their own four and the next group's.
      walk_detail::sum_over_keys(o);
      float hi[kCols];
      for (int c = 0; c < kCols; ++c) hi[c] = vk::shfl_down(o[c], 8);
      if (lane % 16 == 0) {
        const float y[8] = {o[0], o[1], o[2], o[3], hi[0], hi[1], hi[2], hi[3]};
        vk::store16(out + (first + t) * (HV * kHeadDim) + h * kHeadDim + col, rows::pack8(y));
      }
    }
    after_row(t, static_cast<const WalkState&>(st));
    if (t + 1 < rows) commit(next, buf ^ 1);
  }
}

}  // namespace velkora::la
