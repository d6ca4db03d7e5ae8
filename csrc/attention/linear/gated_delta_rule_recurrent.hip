// Recurrent gated delta rule: gdr_decode_kernel, its six launchers and the three entries
// (gated_delta_rule_recurrent.h).
//
// A block keeps its head's 128 x 128 fp32 state in registers for all T rows: thread t of wave w,
// lane l, holds value columns 4 c .. 4 c + 3 with c = 4 w + l / 8 and key rows i = l % 8 + 8 r,
// r = 0 .. 15 (64 values), and reads and writes them with 16-byte accesses. The sums over the key
// index are a thread's 16 rows, then the eight lanes sharing its columns (xor 1, 2, 4): no LDS.
//
// Each row's q^, k^, v and gates are staged in LDS by two waves (wave 0: q and k, 16 lanes each,
// normalised there; wave 1: v, and the gates in lane 16), double-buffered: the loads of row t + 1
// are issued before row t is computed and land in the other buffer after it, so one barrier a row
// orders everything.
#include "attention/linear/gated_delta_rule_recurrent.h"

#include <velkora/report.h>

#include "attention/linear/la_conventions.h"
#include "norm/norm_math.h"

namespace velkora {
namespace {

constexpr const char* kSrc = "csrc\\attention\\linear\\gated_delta_rule_recurrent";
constexpr int kStrideLine = 17;

constexpr int64_t kThreads = 256;
constexpr int kRows = 16;  // key rows a thread
constexpr int kCols = 4;   // value columns a thread

// One row's staged operands (k^ and v; q^ apart, the advance has none).
struct StagedKv {
  float k[la::kHeadDim];
  float v[la::kHeadDim];
  float alpha, beta, pad[2];
};

VK_DEVICE float bf16_value(uint16_t b) { return vk::bits_float(static_cast<uint32_t>(b) << 16); }

VK_DEVICE void load4(const float* p, float (&x)[kCols]) {
  const vk::u32x4 v = vk::load16(p);
  for (int c = 0; c < kCols; ++c) x[c] = vk::bits_float(v[c]);
}
VK_DEVICE void store4(float* p, const float (&x)[kCols]) {
  vk::store16(p, vk::u32x4{vk::float_bits(x[0]), vk::float_bits(x[1]), vk::float_bits(x[2]),
                           vk::float_bits(x[3])});
}

// Sum over the eight lanes that share a thread's value columns.
VK_DEVICE void sum_over_keys(float (&x)[kCols]) {
  for (int m = 1; m < 8; m <<= 1)
    for (int c = 0; c < kCols; ++c) x[c] = x[c] + vk::shfl_xor(x[c], m);
}

}  // namespace

// Block (h, b): value head h of sequence b. See the top of the file for the layout.
template <int64_t HV, int64_t HK, int64_t DK, int64_t DV, int64_t C, int64_t Threads, bool F1,
          bool F2, bool F3>
__global__ void __launch_bounds__(1024) gdr_decode_kernel(GdrArgs p) {
  static_assert(HK == la::kKeyHeads && DK == la::kHeadDim && DV == la::kHeadDim &&
                C == 2 * HK * DK + HV * DV && Threads == kThreads);
  static_assert(F2 == (F1 == F3), "F2: exactly one of the state and the output rows is written");
  __shared__ StagedKv kv[2];
  __shared__ float qs[F1 ? 2 : 1][F1 ? la::kHeadDim : 1];

  const int64_t h = blockIdx.x, seq = blockIdx.y;
  const int64_t kh = la::key_head_of<HV>(h);
  const int w = static_cast<int>(threadIdx.x) / vk::kWaveSize;
  const int lane = static_cast<int>(vk::lane_id());
  const int col = kCols * (4 * w + lane / 8);  // first value column of the thread
  const int row0 = lane % 8;                   // first key row; then every eighth

  // Staging: wave 0 lanes 0-15 q, 16-31 k (eight values each); wave 1 lanes 0-15 v, lane 16 the
  // gate logits.
  const int piece = lane % 16;
  const bool is_key = lane >= 16;
  float decay = 0.0f, bias = 0.0f;
  if (w == 1 && lane == 16) {
    decay = p.head_decay[h];
    bias = p.head_bias[h];
  }
  struct Raw {
    vk::u32x4 x;
    uint16_t b, a;
  };
  auto fetch = [&](int64_t t) {
    Raw r{{0, 0, 0, 0}, 0, 0};
    const int64_t row = la::decode_row(seq, p.T, t);
    const uint16_t* q = p.qkv + row * C;
    if (w == 0 && (F1 || is_key))
      r.x = vk::load16(q + (is_key ? la::k_column(kh) : la::q_column(kh)) + piece * 8);
    if (w == 1 && lane < 16) r.x = vk::load16(q + la::v_column(h) + piece * 8);
    if (w == 1 && lane == 16) {
      r.b = p.b[row * p.ba_stride + h];
      r.a = p.a[row * p.ba_stride + h];
    }
    return r;
  };
  auto commit = [&](const Raw& r, int buf) {
    if (w == 0) {
      float f[8];
      norm::unpack8(r.x, f);
      float ss = norm::sumsq8(f);
      for (int m = 1; m < 16; m <<= 1) ss = ss + vk::shfl_xor(ss, m);
      if (is_key) {
        const float s = la::key_scale(ss);
        for (int i = 0; i < 8; ++i) kv[buf].k[piece * 8 + i] = f[i] * s;
      } else if constexpr (F1) {
        const float s = la::query_scale(ss);
        for (int i = 0; i < 8; ++i) qs[buf][piece * 8 + i] = f[i] * s;
      }
    } else if (w == 1 && lane < 16) {
      float f[8];
      norm::unpack8(r.x, f);
      for (int i = 0; i < 8; ++i) kv[buf].v[piece * 8 + i] = f[i];
    } else if (w == 1 && lane == 16) {
      const la::Gates g = la::gates(bf16_value(r.b), bf16_value(r.a), decay, bias);
      kv[buf].alpha = g.alpha;
      kv[buf].beta = g.beta;
    }
  };

  // The state: read in full before anything is stored, so the destination may be the source.
  float s[kRows][kCols];
  const int32_t src = p.src_slots[seq];
  if (la::reads_zero_state(src)) {
    for (int r = 0; r < kRows; ++r)
      for (int c = 0; c < kCols; ++c) s[r][c] = 0.0f;
  } else {
    const float* base = p.state + la::state_head<HV>(src, h) + col;
    for (int r = 0; r < kRows; ++r) load4(base + (row0 + 8 * r) * la::kHeadDim, s[r]);
  }

  commit(fetch(0), 0);
  for (int64_t t = 0; t < p.T; ++t) {
    __syncthreads();
    const int buf = static_cast<int>(t & 1);
    Raw next{};
    if (t + 1 < p.T) next = fetch(t + 1);

    float k[kRows], q[kRows];
    for (int r = 0; r < kRows; ++r) {
      k[r] = kv[buf].k[row0 + 8 * r];
      if constexpr (F1) q[r] = qs[buf][row0 + 8 * r];
    }
    float recall[kCols], u[kCols], o[kCols];
    la::decay_recall(s, k, kv[buf].alpha, recall);
    sum_over_keys(recall);
    for (int c = 0; c < kCols; ++c) u[c] = la::delta(kv[buf].v[col + c], recall[c], kv[buf].beta);
    if constexpr (F1)
      la::write_read<kRows, kCols, true>(s, k, q, u, o);
    else
      la::write_read<kRows, kCols, false>(s, k, k, u, o);
    if constexpr (F1) {
      // Lanes 0 and 16 of a wave store eight columns: their own four and the next group's.
      sum_over_keys(o);
      float hi[kCols];
      for (int c = 0; c < kCols; ++c) hi[c] = vk::shfl_down(o[c], 8);
      if (lane % 16 == 0) {
        const float y[8] = {o[0], o[1], o[2], o[3], hi[0], hi[1], hi[2], hi[3]};
        vk::store16(p.out + la::decode_row(seq, p.T, t) * (HV * DV) + h * DV + col, norm::pack8(y));
      }
    }
    if (t + 1 < p.T) commit(next, buf ^ 1);
  }

  if constexpr (!F3) {
    const int32_t dst = p.dst_slots[seq];
    if (la::stores_state(dst)) {
      float* base = p.state + la::state_head<HV>(dst, h) + col;
      for (int r = 0; r < kRows; ++r) store4(base + (row0 + 8 * r) * la::kHeadDim, s[r]);
    }
  }
}

// ---- launchers ----------------------------------------------------------------------------------

// The three flag sets.
struct GdrFlags {
  bool f1, f2, f3;
};
inline constexpr GdrFlags kDecodeFlags{true, false, false};
inline constexpr GdrFlags kReadOnlyFlags{true, true, true};
inline constexpr GdrFlags kAdvanceFlags{false, true, false};

template <int64_t HV, int64_t C, bool F1, bool F2, bool F3>
void launch_gdr_decode(const vk::bf16* qkv, const vk::bf16* b, const vk::bf16* a, int64_t ba_stride,
                       const float* head_decay, const float* head_bias, const int32_t* src_slots,
                       const int32_t* dst_slots, float* state, vk::bf16* out, int64_t B, int64_t T,
                       hipStream_t stream) {
  if (B == 0 || T == 0) return;
  auto bits = [](const vk::bf16* x) { return reinterpret_cast<const uint16_t*>(x); };
  const GdrArgs args{bits(qkv), bits(b),   bits(a),   ba_stride, head_decay, head_bias,
                     src_slots, dst_slots, state, reinterpret_cast<uint16_t*>(out), T};
  (void)vk::launch<
      &gdr_decode_kernel<HV, la::kKeyHeads, la::kHeadDim, la::kHeadDim, C, kThreads, F1, F2, F3>>(
      dim3(static_cast<uint32_t>(HV), static_cast<uint32_t>(B), 1), dim3(kThreads), 0, stream,
      args);
}

// ---- entries ------------------------------------------------------------------------------------

namespace {

template <GdrFlags F>
void run(const vk::bf16* qkv, const vk::bf16* b, const vk::bf16* a, int64_t ba_stride,
         const float* head_decay, const float* head_bias, const int32_t* src_slots,
         const int32_t* dst_slots, float* state, vk::bf16* out, int64_t B, int64_t T,
         hipStream_t stream) {
  la::with_geometry([&](auto g) {
    using S = la::Shape<decltype(g)>;
    check_ba_stride(ba_stride, S::HV);
    launch_gdr_decode<S::HV, S::C, F.f1, F.f2, F.f3>(qkv, b, a, ba_stride, head_decay, head_bias,
                                                     src_slots, dst_slots, state, out, B, T,
                                                     stream);
  });
}

}  // namespace

int64_t gdr_value_heads() {
  return la::with_geometry([](auto g) { return la::Shape<decltype(g)>::HV; });
}

void check_ba_stride(int64_t ba_stride, int64_t HV) {
  if (ba_stride < HV)
    fatal(kSrc, kStrideLine, "ba_stride must span the per-head logits (got %lld, need >= %lld)",
          static_cast<long long>(ba_stride), static_cast<long long>(HV));
}

void gated_delta_rule_decode(const vk::bf16* qkv, const vk::bf16* b, const vk::bf16* a,
                             int64_t ba_stride, const float* head_decay, const float* head_bias,
                             const int32_t* src_slots, const int32_t* dst_slots, float* state,
                             vk::bf16* out, int64_t B, int64_t T, hipStream_t stream) {
  run<kDecodeFlags>(qkv, b, a, ba_stride, head_decay, head_bias, src_slots, dst_slots, state, out,
                    B, T, stream);
}

void gated_delta_rule_decode_readonly(const vk::bf16* qkv, const vk::bf16* b, const vk::bf16* a,
                                      int64_t ba_stride, const float* head_decay,
                                      const float* head_bias, const int32_t* src_slots,
                                      const float* state, vk::bf16* out, int64_t B, int64_t T,
                                      hipStream_t stream) {
  // The read-only kernel never stores through the pool (F3).
  run<kReadOnlyFlags>(qkv, b, a, ba_stride, head_decay, head_bias, src_slots, nullptr,
                      const_cast<float*>(state), out, B, T, stream);
}

void gated_delta_rule_advance(const vk::bf16* qkv, const vk::bf16* b, const vk::bf16* a,
                              int64_t ba_stride, const float* head_decay, const float* head_bias,
                              const int32_t* src_slots, const int32_t* dst_slots, float* state,
                              int64_t B, int64_t T, hipStream_t stream) {
  run<kAdvanceFlags>(qkv, b, a, ba_stride, head_decay, head_bias, src_slots, dst_slots, state,
                     nullptr, B, T, stream);
}

}  // namespace velkora
