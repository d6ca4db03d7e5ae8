// The linear-attention layer's test fixture: one layer's weights made from float matrices in each
// of the weight forms (re-laid by the public exports), the state pools, one call of the public
// export, and a float64 reference of the whole layer written from the layer's published
// definition (docs/linear_attention.md): input RMS norm, projection, conv + SiLU, gated delta
// rule, gated norm, output projection. The reference rounds to bf16 where the layer stores bf16
// (the normalised input, the projection, the conv, the delta rule and the gated norm outputs) and
// computes everything else in double.
#pragma once

#include <gtest/gtest.h>
#include <velkora/velkora.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "kquant/kquant_reference.h"
#include "linear_attention/la_test_util.h"
#include "support/device_buffer.h"
#include "support/gated_delta_rule_reference.h"
#include "support/sanitized.h"
#include "support/uniform_real.h"

namespace layer_test {

using la_test::bf16_bits;
using la_test::bf16_value;
using velkora::test::DeviceBuffer;

using velkora::test::kSanitized;

// The layer's shape on a geometry: hidden H, value heads HV, conv channels C, value width V and
// the fused input-projection row E.
struct Geo {
  int32_t id;
  int64_t H, HV, C, V, E;
  int64_t qz() const { return C + V; }
};
inline constexpr Geo kGeo0{0, 2048, 32, 8192, 4096, 12416};
inline constexpr Geo kGeo3{3, 2560, 48, 10240, 6144, 16512};

inline float round_bf16(double x) { return bf16_value(bf16_bits(static_cast<float>(x))); }

// ---- weights ------------------------------------------------------------------------------------

// The float matrices one layer is made from. in: E rows of H (qkv, z, b, a, then zero pad rows);
// out: H rows of V. conv ([C][4]) and the gated-norm weight hold bf16 values already.
struct FloatWeights {
  Geo g;
  std::vector<float> in, conv, decay, bias, gnorm, out;
};

inline FloatWeights float_weights(const Geo& g, uint32_t seed) {
  FloatWeights f;
  f.g = g;
  std::mt19937 rng(seed);
  const auto fill = [&](std::vector<float>& v, size_t n, float lo, float hi) {
    velkora::test::UniformReal<float> d(lo, hi);
    v.resize(n);
    for (float& x : v) x = d(rng);
  };
  const float in_scale = std::sqrt(3.0f / static_cast<float>(g.H));
  fill(f.in, g.E * g.H, -in_scale, in_scale);
  std::fill(f.in.begin() + (g.qz() + 2 * g.HV) * g.H, f.in.end(), 0.0f);
  fill(f.conv, g.C * 4, -0.6f, 0.6f);
  fill(f.decay, g.HV, -1.5f, 0.5f);
  fill(f.bias, g.HV, -1.0f, 1.0f);
  fill(f.gnorm, 128, 0.5f, 1.5f);
  const float out_scale = std::sqrt(3.0f / static_cast<float>(g.V));
  fill(f.out, g.H * g.V, -out_scale, out_scale);
  for (float& x : f.conv) x = round_bf16(x);
  for (float& x : f.gnorm) x = round_bf16(x);
  return f;
}

enum class InForm { Fused, Fp8, QzKQuant, Halves };
enum class OutForm { Bf16, Fp8, KQuant };

inline std::vector<uint16_t> to_bf16(const float* v, size_t n) {
  std::vector<uint16_t> b(n);
  for (size_t i = 0; i < n; ++i) b[i] = bf16_bits(v[i]);
  return b;
}

// fp8 e4m3 with bf16 scales of 128 x 128 blocks: the bytes, the scales (row-major over blocks)
// and the values a projection multiplies, bf16(e4m3 x scale).
struct Fp8Weight {
  std::vector<uint8_t> data;
  std::vector<uint16_t> scales;
  std::vector<float> seen;
};
inline Fp8Weight fp8_encode(const float* w, int64_t N, int64_t K) {
  static const std::vector<float> codes = [] {  // the finite non-negative codes 0 .. 0x7e
    std::vector<float> c(127);
    for (int i = 0; i < 127; ++i) c[i] = vk::fp8_e4m3_to_float(static_cast<uint8_t>(i));
    return c;
  }();
  Fp8Weight f{std::vector<uint8_t>(N * K), std::vector<uint16_t>((N / 128) * (K / 128)),
              std::vector<float>(N * K)};
  for (int64_t bn = 0; bn < N / 128; ++bn)
    for (int64_t bk = 0; bk < K / 128; ++bk) {
      float amax = 0;
      for (int64_t n = bn * 128; n < bn * 128 + 128; ++n)
        for (int64_t k = bk * 128; k < bk * 128 + 128; ++k)
          amax = std::max(amax, std::fabs(w[n * K + k]));
      const uint16_t sb = bf16_bits(amax > 0 ? amax / 448.0f : 1.0f);
      const float s = bf16_value(sb);
      f.scales[bn * (K / 128) + bk] = sb;
      for (int64_t n = bn * 128; n < bn * 128 + 128; ++n)
        for (int64_t k = bk * 128; k < bk * 128 + 128; ++k) {
          const float x = std::fabs(w[n * K + k]) / s;
          auto it = std::lower_bound(codes.begin(), codes.end(), x);
          if (it == codes.end()) --it;
          if (it != codes.begin() && x - *(it - 1) < *it - x) --it;
          const uint8_t code =
              static_cast<uint8_t>((it - codes.begin()) | (w[n * K + k] < 0 ? 0x80 : 0));
          f.data[n * K + k] = code;
          f.seen[n * K + k] = round_bf16(vk::fp8_e4m3_to_float(code) * s);
        }
    }
  return f;
}

// GGUF rows of Q8_0 (8) or IQ4_NL (20) blocks and the values a projection multiplies (each
// dequantised value rounded to bf16).
struct KQuantWeight {
  int32_t fmt;
  std::vector<uint8_t> blocks;
  std::vector<float> seen;
};
inline void put_fp16(uint8_t* p, float v) {
  const _Float16 h = static_cast<_Float16>(v);
  std::memcpy(p, &h, 2);
}
inline KQuantWeight kquant_encode(int32_t fmt, const float* w, int64_t N, int64_t K) {
  KQuantWeight q{fmt, std::vector<uint8_t>(N * kqref::row_bytes(fmt, K)),
                 std::vector<float>(N * K)};
  const int bb = kqref::block_bytes(fmt);
  for (int64_t blk = 0; blk < N * K / 32; ++blk) {
    const float* x = w + blk * 32;
    uint8_t* b = q.blocks.data() + blk * bb;
    float amax = 0;
    for (int i = 0; i < 32; ++i) amax = std::max(amax, std::fabs(x[i]));
    put_fp16(b, amax / 127.0f);
    const float d = kqref::fp16(b);
    for (int i = 0; i < 32; ++i) {
      const float t = d > 0 ? x[i] / d : 0.0f;
      if (fmt == 8) {
        b[2 + i] =
            static_cast<uint8_t>(static_cast<int8_t>(std::lround(std::clamp(t, -127.0f, 127.0f))));
      } else {
        int best = 0;
        for (int c = 1; c < 16; ++c)
          if (std::fabs(kqref::kIq4nl[c] - t) < std::fabs(kqref::kIq4nl[best] - t)) best = c;
        uint8_t& byte = b[2 + i % 16];
        byte = static_cast<uint8_t>(i < 16 ? (byte & 0xf0) | best : (byte & 0x0f) | best << 4);
      }
    }
    float y[32];
    kqref::dequant_block(fmt, b, y);
    for (int i = 0; i < 32; ++i) q.seen[blk * 32 + i] = round_bf16(y[i]);
  }
  return q;
}

// One layer's device weights in one input and one output form, and the matrices the projections
// multiply (in_seen: E x H, pad rows zero; out_seen: H x V).
struct LayerWeights {
  using Bytes = std::unique_ptr<DeviceBuffer<uint8_t>>;
  Geo g;
  InForm in_form;
  OutForm out_form;
  const FloatWeights* f;
  std::vector<float> in_seen, out_seen;
  // in0 / in1: the fused weight, the fp8 data and scales, or the qz / qkv quant and meta planes;
  // z0 / z1: the z half's planes; ba: the b|a weight; out0 / out1 likewise for the output.
  Bytes in0, in1, z0, z1, ba, out0, out1;
  DeviceBuffer<uint16_t> conv, gnorm;
  DeviceBuffer<float> decay, bias;
  int32_t in_fmt = 8, z_fmt = 20, out_fmt = 8;  // the halves: two formats, so that a decode of up
                                                // to 32 rows takes the triple launch
  Bytes extra0, extra1;  // a k-quant output weight of all-ones bytes riding along (see below)

  static Bytes bytes(size_t n) { return std::make_unique<DeviceBuffer<uint8_t>>(n); }
  static void* get(const Bytes& b) { return b ? b->get() : nullptr; }

  // bf16 rows through a re-layout export.
  static Bytes bf16_laid(const float* w, size_t n,
                         hipError_t (*relay)(const void*, void*, hipStream_t), float* seen) {
    const auto bits = to_bf16(w, n);
    DeviceBuffer<uint16_t> src(bits);
    Bytes dst = bytes(n * 2);
    EXPECT_EQ(relay(src.get(), dst->get(), nullptr), hipSuccess);
    for (size_t i = 0; i < n; ++i) seen[i] = bf16_value(bits[i]);
    return dst;
  }
  // fp8 rows (N x K) through a re-layout export and the scale re-layout.
  static void fp8_laid(const float* w, int64_t N, int64_t K,
                       hipError_t (*relay)(const void*, void*, hipStream_t), float* seen,
                       Bytes& data, Bytes& scales) {
    const Fp8Weight e = fp8_encode(w, N, K);
    DeviceBuffer<uint8_t> src(e.data);
    DeviceBuffer<uint16_t> ssrc(e.scales);
    data = bytes(e.data.size());
    scales = bytes(e.scales.size() * 2);
    EXPECT_EQ(relay(src.get(), data->get(), nullptr), hipSuccess);
    EXPECT_EQ(velkora_proj_scale_shuffle_fp8(ssrc.get(), scales->get(), N, K, nullptr), hipSuccess);
    std::copy(e.seen.begin(), e.seen.end(), seen);
  }
  // GGUF rows (N x K) through a k-quant re-layout export.
  using KQuantRelay = hipError_t (*)(int32_t, const void*, void*, void*, hipStream_t);
  static void kquant_laid(int32_t fmt, const float* w, int64_t N, int64_t K, KQuantRelay relay,
                          float* seen, Bytes& quant, Bytes& meta) {
    const KQuantWeight q = kquant_encode(fmt, w, N, K);
    DeviceBuffer<uint8_t> src(q.blocks);
    quant = bytes(velkora_kquant_quant_bytes(fmt, N, K));
    meta = bytes(velkora_kquant_meta_bytes(fmt, N, K));
    EXPECT_EQ(relay(fmt, src.get(), quant->get(), meta->get(), nullptr), hipSuccess);
    std::copy(q.seen.begin(), q.seen.end(), seen);
  }

  LayerWeights(const FloatWeights& fw, InForm inf, OutForm outf)
      : g(fw.g),
        in_form(inf),
        out_form(outf),
        f(&fw),
        in_seen(g.E * g.H, 0.0f),
        out_seen(g.H * g.V),
        conv(to_bf16(fw.conv.data(), fw.conv.size())),
        gnorm(to_bf16(fw.gnorm.data(), 128)),
        decay(fw.decay),
        bias(fw.bias) {
    const int64_t H = g.H, qz = g.qz();
    const float* w = fw.in.data();
    float* seen = in_seen.data();
    switch (inf) {
      case InForm::Fused:
        in0 = bf16_laid(w, g.E * H, velkora_linear_in_proj_shuffle_w, seen);
        break;
      case InForm::Fp8:
        fp8_laid(w, qz, H, velkora_linear_in_proj_qz_shuffle_w_fp8, seen, in0, in1);
        break;
      case InForm::QzKQuant:
        kquant_laid(in_fmt, w, qz, H, velkora_linear_in_proj_qz_shuffle_w_kquant, seen, in0, in1);
        break;
      case InForm::Halves:
        kquant_laid(in_fmt, w, g.C, H, velkora_linear_in_proj_qkv_shuffle_w_kquant, seen, in0, in1);
        kquant_laid(z_fmt, w + g.C * H, g.V, H, velkora_linear_in_proj_z_shuffle_w_kquant,
                    seen + g.C * H, z0, z1);
        break;
    }
    if (inf != InForm::Fused)  // b|a: 128 bf16 rows (b, a, pad)
      ba = bf16_laid(w + qz * H, 128 * H, velkora_linear_in_proj_ba_shuffle_w, seen + qz * H);
    const float* o = fw.out.data();
    switch (outf) {
      case OutForm::Bf16:
        out0 = bf16_laid(o, g.H * g.V, velkora_linear_out_proj_shuffle_w, out_seen.data());
        break;
      case OutForm::Fp8:
        fp8_laid(o, g.H, g.V, velkora_linear_out_proj_shuffle_w_fp8, out_seen.data(), out0, out1);
        break;
      case OutForm::KQuant:
        kquant_laid(out_fmt, o, g.H, g.V, velkora_linear_out_proj_shuffle_w_kquant, out_seen.data(),
                    out0, out1);
        break;
    }
  }

  // The record the layer receives (the export builds the same one from its arguments).
  LinearAttnWeights record() const {
    LinearAttnWeights w{};
    w.conv_weight = conv.get();
    w.head_decay = decay.get();
    w.head_bias = bias.get();
    w.norm_weight = gnorm.get();
    w.qz_fmt = w.qkv_fmt = w.z_fmt = w.out_fmt = 8;
    switch (in_form) {
      case InForm::Fused: w.in_proj = get(in0); break;
      case InForm::Fp8: w.qz_fp8 = get(in0), w.qz_fp8_scales = get(in1); break;
      case InForm::QzKQuant: w.qz_quant = get(in0), w.qz_meta = get(in1), w.qz_fmt = in_fmt; break;
      case InForm::Halves:
        w.qkv_quant = get(in0), w.qkv_meta = get(in1), w.qkv_fmt = in_fmt;
        w.z_quant = get(z0), w.z_meta = get(z1), w.z_fmt = z_fmt;
        break;
    }
    w.ba_proj = get(ba);
    switch (out_form) {
      case OutForm::Bf16: w.out_proj = get(out0); break;
      case OutForm::Fp8: w.out_proj = get(out0), w.out_proj_scales = get(out1); break;
      case OutForm::KQuant:
        w.out_quant = get(out0), w.out_meta = get(out1), w.out_fmt = out_fmt;
        break;
    }
    if (extra0) w.out_quant = get(extra0), w.out_meta = get(extra1), w.out_fmt = 8;
    return w;
  }

  // Sets out_quant and out_meta to Q8_0 planes of all-ones bytes (NaN scales): a layer that read
  // them would write NaN.
  void add_unread_out_kquant() {
    extra0 = bytes(velkora_kquant_quant_bytes(8, g.H, g.V));
    extra1 = bytes(velkora_kquant_meta_bytes(8, g.H, g.V));
    extra0->fill_bytes(0xff);
    extra1->fill_bytes(0xff);
  }
};

// ---- state pools --------------------------------------------------------------------------------

// Both pools of `slots` slots, zeroed.
struct Pools {
  Geo g;
  int64_t slots;
  DeviceBuffer<uint16_t> conv;
  DeviceBuffer<float> delta;
  Pools(const Geo& geo, int64_t n)
      : g(geo), slots(n), conv(n * 3 * geo.C), delta(n * geo.HV * 128 * 128) {
    conv.fill_bytes(0);
    delta.fill_bytes(0);
  }
  int64_t delta_floats() const { return g.HV * 128 * 128; }
};

// ---- one call through the export ---------------------------------------------------------------

struct Call {
  const uint16_t* x_host = nullptr;  // M rows of H
  bool input_norm = false, residual = false, grouped = false;
  int32_t mode = 0;  // 2: decode
  int64_t B = 1, M = 0;
  std::vector<int32_t> t0, t1, t2, t3;
};

struct Result {
  std::vector<uint16_t> out, residual;
  hipError_t status;
};

// Runs the layer on `w` and the pools through velkora_fused_linear_attn; the input norm weight
// and the residual rows come from `norm_w` and `residual` (host bits).
inline Result run_layer(const LayerWeights& lw, Pools& pools, const Call& c,
                        const std::vector<uint16_t>& norm_w, const std::vector<uint16_t>& residual,
                        const LinearAttnRetain* retain = nullptr,
                        std::vector<uint8_t>* workspace_after = nullptr) {
  const Geo& g = lw.g;
  DeviceBuffer<uint16_t> x(std::vector<uint16_t>(c.x_host, c.x_host + c.M * g.H));
  DeviceBuffer<uint16_t> nw(norm_w.empty() ? std::vector<uint16_t>(1) : norm_w);
  DeviceBuffer<uint16_t> res(residual.empty() ? std::vector<uint16_t>(1) : residual);
  DeviceBuffer<uint16_t> out(c.M * g.H);
  DeviceBuffer<uint8_t> ws(velkora_fused_linear_attn_workspace_bytes(c.M, c.mode));
  const auto table = [](const std::vector<int32_t>& t) {
    return DeviceBuffer<int32_t>(t.empty() ? std::vector<int32_t>(1) : t);
  };
  auto t0 = table(c.t0), t1 = table(c.t1), t2 = table(c.t2), t3 = table(c.t3);
  const LinearAttnWeights w = lw.record();
  const hipError_t status = velkora_fused_linear_attn(
      x.get(), c.residual ? res.get() : nullptr, c.input_norm ? nw.get() : nullptr, 1e-6f,
      w.in_proj, w.conv_weight, w.head_decay, w.head_bias, w.norm_weight, w.out_proj, w.qz_fp8,
      w.qz_fp8_scales, w.ba_proj, w.out_proj_scales, w.qz_quant, w.qz_meta, w.out_quant, w.out_meta,
      w.qz_fmt, w.out_fmt, w.qkv_quant, w.qkv_meta, w.qkv_fmt, w.z_quant, w.z_meta, w.z_fmt,
      c.grouped ? 1 : 0, t0.get(), t1.get(), t2.get(), t3.get(), pools.conv.get(),
      pools.delta.get(), nullptr, nullptr, 0, nullptr, nullptr, ws.get(), out.get(), c.B, c.M,
      c.mode, nullptr, retain ? retain->qkv_rows : nullptr, retain ? retain->conv_rows : nullptr,
      retain ? retain->ba_rows : nullptr);
  if (workspace_after) *workspace_after = ws.host();
  return {out.host(), c.residual ? res.host() : std::vector<uint16_t>{}, status};
}

// ---- the float64 reference ---------------------------------------------------------------------

// sum a[k] b[k] in double, over four running sums.
inline double dot(const float* a, const float* b, int64_t n) {
  double s[4] = {0, 0, 0, 0};
  for (int64_t k = 0; k < n; k += 4)
    for (int j = 0; j < 4; ++j) s[j] += double(a[k + j]) * b[k + j];
  return (s[0] + s[1]) + (s[2] + s[3]);
}

// One sequence's states as the reference carries them: the conv state (3 rows of C, oldest first)
// and the delta-rule state (HV x 128 x 128, [h][key][value]).
struct RefState {
  std::vector<float> conv;
  std::vector<double> delta;
};
inline RefState ref_state_of(const Pools& p, int32_t slot) {
  const Geo& g = p.g;
  RefState s{std::vector<float>(3 * g.C, 0.0f), std::vector<double>(p.delta_floats(), 0.0)};
  if (slot < 0) return s;
  const auto conv = p.conv.host();
  const auto delta = p.delta.host();
  for (int64_t i = 0; i < 3 * g.C; ++i) s.conv[i] = bf16_value(conv[slot * 3 * g.C + i]);
  for (int64_t i = 0; i < p.delta_floats(); ++i) s.delta[i] = delta[slot * p.delta_floats() + i];
  return s;
}

// The input of the projection: x itself, or its RMS norm (eps 1e-6) with the residual form's sum
// bf16(residual + x), which also becomes the new residual.
inline std::vector<float> ref_input(const Geo& g, const uint16_t* x, int64_t M,
                                    const std::vector<uint16_t>* norm_w,
                                    std::vector<uint16_t>* residual) {
  std::vector<float> a(M * g.H);
  for (int64_t i = 0; i < M * g.H; ++i) a[i] = bf16_value(x[i]);
  if (!norm_w) return a;
  for (int64_t m = 0; m < M; ++m) {
    float* row = a.data() + m * g.H;
    if (residual)
      for (int64_t k = 0; k < g.H; ++k) {
        uint16_t& r = (*residual)[m * g.H + k];
        r = bf16_bits(bf16_value(r) + row[k]);
        row[k] = bf16_value(r);
      }
    double ss = 0;
    for (int64_t k = 0; k < g.H; ++k) ss += double(row[k]) * row[k];
    const double scale = 1.0 / std::sqrt(ss / g.H + 1e-6);
    for (int64_t k = 0; k < g.H; ++k)
      row[k] = round_bf16(row[k] * scale * bf16_value((*norm_w)[k]));
  }
  return a;
}

// The layer on `rows` rows of one sequence (A: its projection inputs), from and into `state`;
// appends the sequence's output rows (H doubles each) to `out`.
inline void ref_sequence(const LayerWeights& lw, const float* A, int64_t rows, bool grouped,
                         RefState& state, std::vector<double>& out) {
  const Geo& g = lw.g;
  const FloatWeights& f = *lw.f;
  const int64_t H = g.H, C = g.C, V = g.V, HV = g.HV, used = g.qz() + 2 * HV;
  // Projection, rounded to bf16.
  std::vector<float> P(rows * used);
  for (int64_t m = 0; m < rows; ++m)
    for (int64_t n = 0; n < used; ++n)
      P[m * used + n] = round_bf16(dot(A + m * H, lw.in_seen.data() + n * H, H));
  // Conv + SiLU over the state rows and the sequence's qkv columns.
  std::vector<float> xe(state.conv);
  for (int64_t m = 0; m < rows; ++m)
    xe.insert(xe.end(), P.begin() + m * used, P.begin() + m * used + C);
  std::vector<float> post(rows * C), ba(rows * 2 * HV);
  for (int64_t m = 0; m < rows; ++m) {
    for (int64_t c = 0; c < C; ++c) {
      double s = 0;
      for (int j = 0; j < 4; ++j) s += double(f.conv[c * 4 + j]) * xe[(m + j) * C + c];
      post[m * C + c] = round_bf16(s / (1.0 + std::exp(-s)));
    }
    for (int64_t j = 0; j < 2 * HV; ++j) ba[m * 2 * HV + j] = P[m * used + g.qz() + j];
  }
  state.conv.assign(xe.end() - 3 * C, xe.end());
  // Gated delta rule.
  std::vector<double> core(rows * V);
  velkora::test::gdr_reference({HV}, post.data(), ba.data(), ba.data() + HV, 2 * HV, f.decay.data(),
                               f.bias.data(), rows, state.delta, core.data());
  // Gated norm (per head of 128, weight shared) and the output projection.
  const int64_t r = HV / 16;
  std::vector<float> normed(V);
  for (int64_t m = 0; m < rows; ++m) {
    for (int64_t h = 0; h < HV; ++h) {
      double x[128], ss = 0;
      for (int i = 0; i < 128; ++i) {
        x[i] = round_bf16(core[m * V + h * 128 + i]);
        ss += x[i] * x[i];
      }
      const double scale = 1.0 / std::sqrt(ss / 128 + 1e-6);
      const int64_t pos = grouped ? (h % r) * 16 + h / r : h;
      for (int i = 0; i < 128; ++i) {
        const double z = P[m * used + C + h * 128 + i];
        normed[pos * 128 + i] = round_bf16(x[i] * scale * f.gnorm[i] * (z / (1.0 + std::exp(-z))));
      }
    }
    for (int64_t n = 0; n < H; ++n)
      out.push_back(dot(normed.data(), lw.out_seen.data() + n * V, V));
  }
}

// Output rows against the reference: each value within 2% of its row's rms plus 1% of itself, and
// the whole within 0.5% rms. A wrong row, column or head is off by the order of the rms itself.
inline void expect_near_reference(const std::vector<uint16_t>& got, const std::vector<double>& ref,
                                  int64_t H, double rel = 1.0) {
  ASSERT_EQ(got.size(), ref.size());
  int bad = 0;
  double err2 = 0, ref2 = 0;
  for (size_t m = 0; m < ref.size() / H; ++m) {
    double rms = 0;
    for (int64_t n = 0; n < H; ++n) rms += ref[m * H + n] * ref[m * H + n];
    rms = std::sqrt(rms / H);
    for (int64_t n = 0; n < H; ++n) {
      const double r = ref[m * H + n], v = bf16_value(got[m * H + n]);
      err2 += (v - r) * (v - r);
      ref2 += r * r;
      if (!(std::fabs(v - r) <= rel * (0.02 * rms + 0.01 * std::fabs(r))) && bad++ < 5)
        ADD_FAILURE() << "out[" << m << "][" << n << "] = " << v << ", want " << r << " (row rms "
                      << rms << ")";
    }
  }
  EXPECT_EQ(bad, 0);
  EXPECT_LE(std::sqrt(err2 / ref2), rel * 0.005);
}

}  // namespace layer_test
