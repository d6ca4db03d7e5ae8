// Whole decoder layers driven call by call through the public C interface, as an inference engine
// drives them: for each geometry, one full-attention layer and one linear-attention layer, each
// followed by its MoE or dense MLP, with small random weights re-laid by the library's shuffles
// and every buffer sized by the library's size queries.
//
// Two requests of different lengths share every call. A prefill writes their prompts into the
// paged KV cache and the linear-attention state slots, then three decode steps extend both
// requests by one token each: cache write, decode plan and paged decode for full attention, the
// state slots read and written in place for linear attention.
//
// The program checks itself. The prefill call also carries two reference requests: the same two
// prompts with the three decode tokens appended, on pages and state slots of their own. The layer
// is causal, so the reference's row at position p is the last row of a prefill over tokens 0..p;
// each decode step's output row must agree with it within a tolerance derived from bf16 rounding
// (see `tolerance`). Exits 1 on a disagreement.
//
// Geometry 3 also runs its two layers behind the hyper-connection mix (here) and its QSA layer
// with a PLE step (qsa_layer.cpp); geometry 2's attention layer and the MoE after it are in
// dsv4_layer.cpp, a step of each draft model in draft_step.cpp.
//
//   velkora_decoder_layer               everything
//   velkora_decoder_layer --quick       geometry 0 only (the ctest)
//   velkora_decoder_layer --only PART   0, 1, 2, 3 (with its QSA layer), qsa or drafts; repeatable
//   velkora_decoder_layer --trace       also each layer's launches and traffic in one decode step
#include <velkora/velkora.h>

#include <hip/hip_runtime_api.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "layer_common.h"

namespace {

using namespace layer;


// Everything a call needs on the device, shared by the layers of a geometry.
struct CallTables {
  int64_t M = 0, requests = 0, q_blocks = 0;
  int64_t* pos64 = nullptr;          // rope positions
  int32_t *rows = nullptr, *pos = nullptr, *slot_map = nullptr;  // cache write
  int32_t *kv_lens = nullptr, *q_start = nullptr, *q_map = nullptr;  // prefill attention
  int32_t* plan = nullptr;           // decode attention
  float* plan_ws = nullptr;
  int64_t num_slots = 0;
  int32_t *t0 = nullptr, *t1 = nullptr, *t2 = nullptr, *t3 = nullptr;  // linear-attention tables
  void* x = nullptr;                 // the hidden rows entering the layer, and their residual
  Bf16 residual_host;
  // geometry 3's hyper-connection layers: the four streams of each row and the combine's
  // coefficients (post 4 | stream mix 16, fp32)
  void* streams = nullptr;
  float* hc_coeff = nullptr;
};

// ---- the layers ---------------------------------------------------------------------------------

// A geometry and the weight format of its two layers (full attention, linear attention): bf16,
// or k-quant (Q4_K for the wide projections, Q8_0 for the one that ends each half). The MoE
// geometries' routed experts are k-quant (Q4_K gate|up, Q8_0 down) with a bf16 shared expert.
struct Geometry {
  int32_t id;
  bool kquant_attn[2];  // the attention half's projections
  bool kquant_mlp[2];   // the dense MLP's (geometry 1)
  bool hyper = false;   // also the layers behind the hyper-connection mix (geometry 3)
};

// What the engine keeps across calls: the paged KV cache with its block table (full attention)
// and the state pools with each request's slot (linear attention).
struct Model {
  VelkoraModelConfig c;
  int64_t stride = 0;       // block-table row stride
  int32_t* table = nullptr;
  void *k_cache = nullptr, *v_cache = nullptr, *conv_state = nullptr;
  float* ssm_state = nullptr;
  std::vector<int32_t> la_slot;  // state slot of each request
};

// The per-layer scratch, sized for the largest call.
struct Scratch {
  void *fused, *q, *k, *attn, *proj_scratch, *oproj_scratch, *la_ws, *mlp_ws;
  float *cos, *sin;
  void *residual, *attn_out, *normed, *mlp_out;
  void *hc_ws = nullptr, *lo = nullptr, *streams_out = nullptr;  // hyper-connection layers
};

struct AttnWeights {  // full attention
  void *in_norm, *q_norm, *k_norm;
  Weight qkv, oproj;
  float* freq;
};
struct LinearWeights {
  void *in_norm, *conv, *gated_norm;
  float *decay, *bias;
  Weight in_proj, ba, out;
};
// Geometry 3's hyper-connection mix in front of a sublayer (docs/hyper_connections.md, "Mix"):
// the norm weight of the four streams, the bf16 down (384 x 10240) and up (10240 x 320) weights
// re-laid by the general GEMM's shuffle.
constexpr int64_t kStreams = 4, kHcDown = 384, kHcRank = 320, kHcCoeffs = 20;
struct HcMix {
  void *norm, *down, *up;
  int64_t bytes;
};
struct MlpWeights {  // dense MLP (geometry 1) or MoE
  void* post_norm;
  Weight gate_up, down;
  void *router = nullptr, *shared_gate_up = nullptr, *shared_down = nullptr;
  Bf16 router_host;  // the (E + 1) x H router weight as the checkpoint holds it
  int64_t router_shared_bytes = 0;  // the router panel and the shared expert
};

void full_attention(const Model& m, const AttnWeights& w, const CallTables& t, const Scratch& s,
                    bool decode, const HcMix* hc) {
  const auto& c = m.c;
  const int64_t M = t.M;
  const int32_t mode = decode ? 2 : 0;
  // 1. input norm (residual form) and the fused q|gate, k, v projection; or the hyper-connection
  //    mix of the four streams in its place
  if (hc)
    check(velkora_qwen4exp_hc_qkv_proj_kquant(t.streams, hc->norm, hc->down, nullptr, hc->up,
                                              nullptr, 8, kHcDown, kHcRank, kEps, s.lo, nullptr,
                                              w.qkv.fmt, w.qkv.quant, w.qkv.meta, nullptr, nullptr,
                                              s.hc_ws, s.fused, M, mode, nullptr),
          "qwen4exp_hc_qkv_proj_kquant");
  else if (w.qkv.fmt == kBf16)
    check(velkora_qkv_proj(t.x, s.residual, w.in_norm, kEps, w.qkv.w, s.proj_scratch, s.fused, M,
                           mode, nullptr, nullptr, nullptr),
          "qkv_proj");
  else
    check(velkora_qkv_proj_kquant(w.qkv.fmt, t.x, s.residual, w.in_norm, kEps, w.qkv.quant,
                                  w.qkv.meta, s.proj_scratch, s.fused, M, mode, nullptr, nullptr,
                                  nullptr),
          "qkv_proj_kquant");
  // 2. per-head q/k norm with the rotary embedding of each row's position
  check(velkora_rope_cos_sin(t.pos64, w.freq, s.cos, s.sin, M, nullptr), "rope_cos_sin");
  check(velkora_qk_norm_rope(s.fused, c.qkv_width, w.q_norm, w.k_norm, s.cos, s.sin, s.q, s.k, M,
                             kEps, nullptr),
        "qk_norm_rope");
  // 3. the new keys and values into the paged cache
  const uint16_t* v = static_cast<const uint16_t*>(s.fused) + c.v_offset;
  check(velkora_resolve_slots(m.table, m.stride, t.rows, t.pos, t.slot_map, M, c.kv_page, nullptr),
        "resolve_slots");
  check(velkora_reshape_and_cache(s.k, v, c.kv_heads * c.head_dim, c.qkv_width, m.k_cache,
                                  m.v_cache, t.slot_map, M, c.kv_page, nullptr),
        "reshape_and_cache");
  // 4. attention over the cache
  const float scale = 1.0f / std::sqrt(static_cast<float>(c.head_dim));
  if (decode) {
    check(velkora_paged_attn_decode_plan(t.kv_lens, t.plan, t.requests, t.num_slots, 1, 0, nullptr),
          "paged_attn_decode_plan");
    check(velkora_paged_attn_decode(s.q, m.table, m.k_cache, m.v_cache, s.attn, t.kv_lens, t.plan,
                                    t.requests, m.stride, t.num_slots, t.plan_ws, scale, 1,
                                    c.kv_page, 0, 0, nullptr),
          "paged_attn_decode");
  } else {
    check(velkora_paged_attn_prefill(s.q, m.k_cache, m.v_cache, s.attn, m.table, t.kv_lens,
                                     t.q_start, t.requests, m.stride,
                                     static_cast<int32_t>(t.q_blocks), scale, c.kv_page, nullptr,
                                     t.q_map, nullptr, 0, 0),
          "paged_attn_prefill");
  }
  // 5. the output gate (the gate halves of the fused rows) and the output projection
  const uint16_t* gate = static_cast<const uint16_t*>(s.fused) + c.gate_offset;
  if (w.oproj.fmt == kBf16)
    check(velkora_attn_out_scale_oproj(s.attn, gate, c.qkv_width, w.oproj.w, s.oproj_scratch,
                                       s.attn_out, M, decode, nullptr),
          "attn_out_scale_oproj");
  else
    check(velkora_attn_out_scale_oproj_kquant(w.oproj.fmt, s.attn, gate, c.qkv_width,
                                              w.oproj.quant, w.oproj.meta, s.oproj_scratch,
                                              s.attn_out, M, decode, nullptr),
          "attn_out_scale_oproj_kquant");
}

void linear_attention(const Model& m, const LinearWeights& w, const CallTables& t,
                      const Scratch& s, bool decode, const HcMix* hc) {
  // One call: input norm, input projection, conv, delta rule, gated norm, output projection. The
  // prefill starts each request from a zero state (read slots -1) and stores it in its slot; a
  // decode step reads and writes the same slot.
  const bool kq = w.in_proj.fmt != kBf16;
  // The arguments after the input: the same for the plain layer and behind the
  // hyper-connection mix, which takes no input norm and a workspace of its own.
  void* ws = hc ? s.hc_ws : s.la_ws;
  auto layer = [&](auto entry, auto... input) {
    return entry(input..., kq ? nullptr : w.in_proj.w, w.conv, w.decay, w.bias, w.gated_norm,
                 w.out.w, nullptr, nullptr, kq ? w.ba.w : nullptr, nullptr, w.in_proj.quant,
                 w.in_proj.meta, w.out.quant, w.out.meta, kq ? w.in_proj.fmt : 8,
                 w.out.fmt == kBf16 ? 8 : w.out.fmt, nullptr, nullptr, 8, nullptr, nullptr, 8, 0,
                 t.t0, t.t1, t.t2, t.t3, m.conv_state, m.ssm_state, nullptr, nullptr, 0, nullptr,
                 nullptr, ws, s.attn_out, t.requests, t.M, decode ? 2 : 0, nullptr, nullptr,
                 nullptr, nullptr);
  };
  if (hc)
    check(layer(velkora_qwen4exp_hc_linear_attn, t.streams, hc->norm, hc->down, nullptr, hc->up,
                nullptr, 8, kHcDown, kHcRank, kEps, s.lo, nullptr),
          "qwen4exp_hc_linear_attn");
  else
    check(layer(velkora_fused_linear_attn, t.x, s.residual, w.in_norm, kEps), "fused_linear_attn");
}

void mlp(const MlpWeights& w, const CallTables& t, const Scratch& s, bool decode) {
  // the post-attention norm: residual = bf16(residual + attention output), normalised
  check(velkora_rmsnorm_residual(s.attn_out, s.residual, w.post_norm, s.normed, t.M, kEps, nullptr),
        "rmsnorm_residual");
  if (w.router) {  // MoE: routed k-quant experts and a bf16 shared expert stored apart
    check(velkora_fused_moe_kquant_split(w.gate_up.fmt, w.down.fmt, 8, 8, s.normed, w.router,
                                         w.gate_up.quant, w.gate_up.meta, w.down.quant,
                                         w.down.meta, w.shared_gate_up, nullptr, w.shared_down,
                                         nullptr, s.mlp_out, s.mlp_ws, t.M, nullptr),
          "fused_moe_kquant_split");
  } else if (w.gate_up.fmt == kBf16) {
    check(velkora_fused_mlp(s.normed, w.gate_up.w, w.down.w, s.mlp_out, s.mlp_ws, t.M, decode,
                            nullptr),
          "fused_mlp");
  } else {
    check(velkora_fused_mlp_kquant(w.gate_up.fmt, w.down.fmt, s.normed, w.gate_up.quant,
                                   w.gate_up.meta, w.down.quant, w.down.meta, s.mlp_out, s.mlp_ws,
                                   t.M, decode, nullptr),
          "fused_mlp_kquant");
  }
}

// ---- weights of each layer ----------------------------------------------------------------------

void* norm_weight(Arena& mem, int64_t n) { return mem.upload(random_bf16(n, 0.8f, 1.2f)); }

AttnWeights make_attention(Arena& mem, const VelkoraModelConfig& c, bool kq) {
  AttnWeights w{};
  w.in_norm = norm_weight(mem, c.hidden);
  w.q_norm = norm_weight(mem, c.head_dim);
  w.k_norm = norm_weight(mem, c.head_dim);
  w.qkv = make_weight(mem, kq ? 4 : kBf16, c.qkv_width, c.hidden, velkora_qkv_proj_shuffle_w,
                      velkora_qkv_proj_shuffle_w_kquant);
  w.oproj = make_weight(mem, kq ? 8 : kBf16, c.hidden, c.q_heads * c.head_dim,
                        velkora_attn_out_scale_oproj_shuffle_w,
                        velkora_attn_out_scale_oproj_shuffle_w_kquant);
  // the rotary frequencies of the first 64 dims of a head: base 10^7, 32 pairs
  std::vector<float> freq(32);
  for (int i = 0; i < 32; ++i) freq[i] = std::pow(1e7f, -static_cast<float>(i) / 32);
  w.freq = mem.upload(freq);
  return w;
}

LinearWeights make_linear(Arena& mem, const VelkoraModelConfig& c, bool kq) {
  LinearWeights w{};
  w.in_norm = norm_weight(mem, c.hidden);
  w.gated_norm = norm_weight(mem, c.la_v_head_dim);
  w.conv = mem.upload(random_bf16(c.la_conv_dim * c.la_conv_kernel, -0.5f, 0.5f));
  std::vector<float> decay(static_cast<size_t>(c.la_v_heads)), bias(decay.size());
  for (auto& v : decay) v = std::log(1.0f + 15.0f * rng.uniform(0, 1));  // A_log of A in [1, 16]
  for (auto& v : bias) v = rng.uniform(0, 1);
  w.decay = mem.upload(decay);
  w.bias = mem.upload(bias);
  if (kq) {  // the qkv|z rows in k-quant, the b|a rows in bf16
    w.in_proj = make_weight(mem, 4, c.la_conv_dim + c.la_value_dim, c.hidden, nullptr,
                            velkora_linear_in_proj_qz_shuffle_w_kquant);
    w.ba = make_weight(mem, kBf16, c.la_ba_width, c.hidden, velkora_linear_in_proj_ba_shuffle_w,
                       nullptr);
  } else {  // one fused bf16 weight: qkv, z, b, a rows and padding
    w.in_proj = make_weight(mem, kBf16, c.la_in_proj_padded, c.hidden,
                            velkora_linear_in_proj_shuffle_w, nullptr);
  }
  w.out = make_weight(mem, kq ? 8 : kBf16, c.hidden, c.la_value_dim,
                      velkora_linear_out_proj_shuffle_w, velkora_linear_out_proj_shuffle_w_kquant);
  return w;
}

MlpWeights make_mlp(Arena& mem, const VelkoraModelConfig& c, bool kq) {
  MlpWeights w{};
  w.post_norm = norm_weight(mem, c.hidden);
  if (c.moe_experts == 0) {  // the dense MLP: gate|up (2I x H), down (H x I)
    w.gate_up = make_weight(mem, kq ? 4 : kBf16, c.mlp_gate_up_width, c.hidden,
                            velkora_mlp_gate_up_shuffle_w, velkora_mlp_gate_up_shuffle_w_kquant);
    w.down = make_weight(mem, kq ? 8 : kBf16, c.hidden, c.mlp_inter, velkora_mlp_down_shuffle_w,
                         velkora_mlp_down_shuffle_w_kquant);
    return w;
  }
  // MoE: the router panel (E expert rows and the shared expert's gate row), the routed experts in
  // k-quant (gate and up: E x I rows of H; down: E x H rows of I) and a bf16 shared expert.
  const int64_t E = c.moe_experts, I = c.moe_expert_inter, H = c.hidden;
  const float sd_h = 1.0f / std::sqrt(static_cast<float>(H));
  const float sd_i = 1.0f / std::sqrt(static_cast<float>(I));
  Arena staging;
  w.router_host = random_bf16((E + 1) * H, -sd_h * 1.7f, sd_h * 1.7f);
  void* router_src = staging.upload(w.router_host);
  w.router = mem.alloc(velkora_moe_shuffle_router_bytes());
  check(velkora_moe_shuffle_router(router_src, nullptr, w.router, nullptr), "moe_shuffle_router");
  const int32_t gu_fmt = 4, down_fmt = 8;
  w.gate_up.fmt = gu_fmt;
  w.down.fmt = down_fmt;
  {
    void* gate = staging.upload(random_kquant(gu_fmt, E * I, H, sd_h));
    void* up = staging.upload(random_kquant(gu_fmt, E * I, H, sd_h));
    w.gate_up.quant = mem.alloc(velkora_moe_kquant_gate_up_quant_bytes(gu_fmt, int32_t(E)));
    w.gate_up.meta = mem.alloc(velkora_moe_kquant_gate_up_meta_bytes(gu_fmt, int32_t(E)));
    w.gate_up.bytes = velkora_moe_kquant_gate_up_quant_bytes(gu_fmt, int32_t(E)) +
                      velkora_moe_kquant_gate_up_meta_bytes(gu_fmt, int32_t(E));
    check(velkora_moe_kquant_shuffle_gate_up(gu_fmt, gate, up, w.gate_up.quant, w.gate_up.meta,
                                             int32_t(E), nullptr),
          "moe_kquant_shuffle_gate_up");
    check(velkora_synchronize(nullptr), "synchronize");
  }
  {
    Arena down_staging;
    void* down = down_staging.upload(random_kquant(down_fmt, E * H, I, sd_i));
    w.down.quant = mem.alloc(velkora_moe_kquant_down_quant_bytes(down_fmt, int32_t(E)));
    w.down.meta = mem.alloc(velkora_moe_kquant_down_meta_bytes(down_fmt, int32_t(E)));
    w.down.bytes = velkora_moe_kquant_down_quant_bytes(down_fmt, int32_t(E)) +
                   velkora_moe_kquant_down_meta_bytes(down_fmt, int32_t(E));
    check(velkora_moe_kquant_shuffle_down(down_fmt, down, w.down.quant, w.down.meta, int32_t(E),
                                          nullptr),
          "moe_kquant_shuffle_down");
    check(velkora_synchronize(nullptr), "synchronize");
  }
  const float a_h = sd_h * 1.7f, a_i = sd_i * 1.7f;
  void* s_gate = staging.upload(random_bf16(I * H, -a_h, a_h));
  void* s_up = staging.upload(random_bf16(I * H, -a_h, a_h));
  void* s_down = staging.upload(random_bf16(H * I, -a_i, a_i));
  w.shared_gate_up = mem.alloc(velkora_shuffle_bytes(2 * I * H * 2));
  w.shared_down = mem.alloc(velkora_shuffle_bytes(H * I * 2));
  w.router_shared_bytes = velkora_moe_shuffle_router_bytes() +
                          velkora_shuffle_bytes(2 * I * H * 2) + velkora_shuffle_bytes(H * I * 2);
  check(velkora_moe_shuffle_gate_up(s_gate, s_up, w.shared_gate_up, 1, nullptr),
        "moe_shuffle_gate_up");
  check(velkora_moe_shuffle_down(s_down, w.shared_down, 1, nullptr), "moe_shuffle_down");
  check(velkora_synchronize(nullptr), "synchronize");
  return w;
}

// ---- one geometry: the batch, both layers, the check --------------------------------------------

// Roundings on the way to the attention half's output: input norm, projection, then q/k norm and
// rope, attention, gate (full attention) or conv, delta rule, gated norm (linear attention), then
// the output projection. The MLP half adds the residual sum, the post norm, gate|up, activation,
// down and (MoE) the weighted sum of the experts.
constexpr int kAttnRoundings = 6, kLayerRoundings = kAttnRoundings + 6;
// Behind the hyper-connection mix the input norm gives way to the mix's four roundings (the
// streams' norm, the down projection, the activation, the up-fold); the combine adds one.
constexpr int kHcAttnRoundings = kAttnRoundings + 3, kHcLayerRoundings = kHcAttnRoundings + 1;


// The device tables of each call: rows, positions and slots for the cache write, lengths and query
// blocks for prefill attention, a plan and its workspace for decode attention, the linear-attention
// tables, and the hidden rows entering the layer with their residual.
std::vector<CallTables> upload_calls(Arena& mem, const Model& m, const std::vector<Call>& calls,
                                     const std::vector<Bf16>& x_host,
                                     const std::vector<Bf16>& res_host,
                                     const std::vector<Bf16>& streams_host,
                                     const std::vector<float>& coeff_host) {
  const int64_t H = m.c.hidden, S = kStreams * H;
  std::vector<CallTables> tables;
  for (const Call& call : calls) {
    CallTables t;
    Bf16 streams;
    std::vector<float> coeff;
    t.M = call.rows();
    t.requests = static_cast<int64_t>(call.req.size());
    std::vector<int32_t> rows, pos, lens, q_start{0}, la_slot, offsets{0}, fresh;
    std::vector<int64_t> pos64;
    Bf16 x;
    for (size_t i = 0; i < call.req.size(); ++i) {
      const int r = call.req[i], served = r % 2;
      for (int32_t p = call.first[i]; p < call.first[i] + call.count[i]; ++p) {
        rows.push_back(r);
        pos.push_back(p);
        pos64.push_back(p);
        x.insert(x.end(), x_host[served].begin() + p * H, x_host[served].begin() + (p + 1) * H);
        if (!streams_host.empty()) {
          streams.insert(streams.end(), streams_host[served].begin() + p * S,
                         streams_host[served].begin() + (p + 1) * S);
          coeff.insert(coeff.end(), coeff_host.begin() + p * kHcCoeffs,
                       coeff_host.begin() + (p + 1) * kHcCoeffs);
        }
        t.residual_host.insert(t.residual_host.end(), res_host[served].begin() + p * H,
                               res_host[served].begin() + (p + 1) * H);
      }
      lens.push_back(call.first[i] + call.count[i]);  // keys in the cache after this call
      q_start.push_back(q_start.back() + call.count[i]);
      offsets.push_back(q_start.back());
      la_slot.push_back(m.la_slot[r]);
      fresh.push_back(-1);
    }
    t.x = mem.upload(x);
    if (!streams.empty()) t.streams = mem.upload(streams), t.hc_coeff = mem.upload(coeff);
    t.pos64 = mem.upload(pos64);
    t.rows = mem.upload(rows);
    t.pos = mem.upload(pos);
    t.slot_map = mem.alloc<int32_t>(t.M * 4);
    t.kv_lens = mem.upload(lens);
    if (call.decode) {
      t.num_slots = velkora_paged_decode_num_slots(static_cast<int32_t>(t.requests));
      t.plan = mem.alloc<int32_t>(velkora_paged_decode_plan_elems(t.requests, t.num_slots) * 4);
      t.plan_ws = mem.alloc<float>(velkora_paged_decode_workspace_size(t.num_slots, 1));
    } else {
      t.q_start = mem.upload(q_start);
      t.q_blocks = velkora_prefill_q_blocks(call.count.data(), t.requests);
      std::vector<int32_t> map(static_cast<size_t>(2 * t.q_blocks));
      velkora_prefill_q_block_map(call.count.data(), t.requests, map.data());
      t.q_map = mem.upload(map);
    }
    // linear attention: prefill row offsets, write slots, read slots (-1: a zero state); decode
    // reads and writes each request's slot
    t.t0 = mem.upload(offsets);
    t.t1 = mem.upload(la_slot);
    t.t2 = call.decode ? t.t1 : mem.upload(fresh);
    t.t3 = t.t1;
    tables.push_back(std::move(t));
  }
  return tables;
}

// Scratch for the largest call, each buffer sized by its query.
Scratch make_scratch(Arena& mem, const VelkoraModelConfig& c,
                     const std::vector<CallTables>& tables) {
  const int64_t H = c.hidden, max_rows = tables[0].M;
  // Workspaces: the larger of a prefill call's (Mp rows) and a decode step's (Md rows) size.
  const int64_t Mp = tables[0].M, Md = tables[1].M;
  Scratch s{};
  s.fused = mem.alloc(max_rows * c.qkv_width * 2);
  s.q = mem.alloc(max_rows * c.q_heads * c.head_dim * 2);
  s.k = mem.alloc(max_rows * c.kv_heads * c.head_dim * 2);
  s.attn = mem.alloc(max_rows * c.q_heads * c.head_dim * 2);
  s.cos = mem.alloc<float>(max_rows * 32 * 4);
  s.sin = mem.alloc<float>(max_rows * 32 * 4);
  s.proj_scratch =
      mem.alloc(std::max(velkora_qkv_proj_scratch_bytes(Mp), velkora_qkv_proj_scratch_bytes(Md)));
  s.oproj_scratch = mem.alloc(std::max(velkora_attn_out_scale_oproj_scratch_bytes(Mp),
                                       velkora_attn_out_scale_oproj_scratch_bytes(Md)));
  s.la_ws = mem.alloc(std::max(velkora_fused_linear_attn_workspace_bytes(Mp, 0),
                               velkora_fused_linear_attn_workspace_bytes(Md, 2)));
  // one MoE workspace serves every call of max_rows rows or fewer
  s.mlp_ws = mem.alloc(c.moe_experts ? velkora_moe_workspace_bytes(max_rows)
                                     : std::max(velkora_fused_mlp_workspace_bytes(Mp),
                                                velkora_fused_mlp_workspace_bytes(Md)));
  for (void** p : {&s.residual, &s.attn_out, &s.normed, &s.mlp_out})
    *p = mem.alloc(max_rows * H * 2);
  if (tables[0].streams) {
    s.hc_ws = mem.alloc(std::max({velkora_qwen4exp_hc_qkv_ws_bytes(Mp),
                                  velkora_qwen4exp_hc_qkv_ws_bytes(Md),
                                  velkora_qwen4exp_hc_linear_ws_bytes(Mp),
                                  velkora_qwen4exp_hc_linear_ws_bytes(Md)}));
    s.lo = mem.alloc(max_rows * kHcDown * 2);
    s.streams_out = mem.alloc(max_rows * kStreams * H * 2);
  }
  return s;
}

// One layer (full attention or linear attention, then its MLP or MoE): the prefill call, the
// decode steps, each step checked against the prefill's reference rows. Prints the layer's line.
//
// Behind the hyper-connection mix (hc not null) the layer is the attention half alone: the mix of
// the four streams, the sublayer, then the combine of its output into four new streams, which are
// the layer's output. The QKV projection behind the mix is k-quant.
bool run_layer(const Geometry& g, bool linear, const Model& m, const std::vector<Call>& calls,
               const std::vector<CallTables>& tables, const Scratch& s,
               const MlpWeights& shared_moe, const HcMix* hc = nullptr) {
  const auto& c = m.c;
  const int64_t H = c.hidden, max_rows = tables[0].M, out_width = hc ? kStreams * H : H;
  const bool attn_kq = g.kquant_attn[linear] || hc, mlp_kq = g.kquant_mlp[linear];
  const auto t_build = Clock::now();
  Arena layer_mem;
  AttnWeights aw{};
  LinearWeights lw{};
  if (linear)
    lw = make_linear(layer_mem, c, attn_kq);
  else
    aw = make_attention(layer_mem, c, attn_kq);
  const MlpWeights mw = c.moe_experts ? shared_moe : make_mlp(layer_mem, c, mlp_kq);
  const double build_s = seconds_since(t_build);
  // The weights a decode step needs: the layer's own, and of a MoE's routed experts the share
  // of the k a row picks (at most rows x k distinct experts; the trace's figure assumes as many)
  const int64_t experts = c.moe_experts ? std::min(c.moe_experts, tables[1].M * c.moe_top_k) : 1;
  const int64_t weight_bytes =
      (linear ? lw.in_proj.bytes + lw.ba.bytes + lw.out.bytes + c.la_conv_dim * c.la_conv_kernel * 2
              : aw.qkv.bytes + aw.oproj.bytes) +
      (hc ? hc->bytes
          : (mw.gate_up.bytes + mw.down.bytes) / std::max<int64_t>(c.moe_experts, 1) * experts +
                mw.router_shared_bytes);
  // geometries 0 and 3 rank experts by softmax probability, in the order of their logits
  const HostRouter router{&mw.router_host, nullptr, H, c.moe_experts, c.moe_top_k, false};
  const int attn_roundings = hc ? kHcAttnRoundings : kAttnRoundings;
  const int layer_roundings = hc ? kHcLayerRoundings : kLayerRoundings;

  Worst attn_worst, layer_worst;
  double prefill_s = 0, decode_s = 0;
  Bf16 pre_attn, pre_out, pre_normed;
  int unsettled = 0;
  for (size_t k = 0; k < calls.size(); ++k) {
    const CallTables& t = tables[k];
    const bool decode = calls[k].decode;
    check(hipMemcpy(s.residual, t.residual_host.data(), t.residual_host.size() * 2,
                    hipMemcpyHostToDevice),
          "hipMemcpy");
    StepTrace trace(k == 1);
    const auto t0 = Clock::now();
    if (linear)
      linear_attention(m, lw, t, s, decode, hc);
    else
      full_attention(m, aw, t, s, decode, hc);
    if (hc)
      check(velkora_qwen4exp_hc_combine(t.streams, s.attn_out, t.hc_coeff, s.streams_out, t.M,
                                        kStreams, H, kHcCoeffs, 0, nullptr),
            "qwen4exp_hc_combine");
    else
      mlp(mw, t, s, decode);
    check(velkora_synchronize(nullptr), "synchronize");
    (decode ? decode_s : prefill_s) += seconds_since(t0);
    trace.print(hc ? (linear ? "hyper-connection mix + linear attention"
                             : "hyper-connection mix + full attention")
                   : (linear ? "linear attention" : "full attention"),
                weight_bytes);
    Bf16 attn = download(s.attn_out, t.M * H);
    Bf16 out = download(hc ? s.streams_out : s.mlp_out, t.M * out_width);
    Bf16 normed = hc ? Bf16{} : download(s.normed, t.M * H);
    if (!decode) {
      pre_attn = std::move(attn);
      pre_out = std::move(out);
      pre_normed = std::move(normed);
      continue;
    }
    // Request i's decode row against the same position of its reference, request i + 2.
    for (int i = 0; i < 2; ++i) {
      const auto [rd, rp] = checked_rows(calls, k, i);
      attn_worst.where = layer_worst.where = position_of(calls[k], i);
      compare(attn, rd, pre_attn, rp, H, attn_roundings, attn_worst);
      if (!hc && mw.router && !routing_settled(router, &normed[rd * H], &pre_normed[rp * H]))
        ++unsettled;
      else
        compare(out, rd, pre_out, rp, out_width, layer_roundings, layer_worst);
    }
  }
  const bool pass = attn_worst.ratio <= 1 && layer_worst.ratio <= 1;
  const char* mixer = linear ? "linear attention" : "full attention  ";
  const Weight& in = linear ? lw.in_proj : aw.qkv;
  const Weight& out = linear ? lw.out : aw.oproj;
  if (hc)
    std::printf("  hyper-connection mix (bf16) + %s: input/output projections %s/%s, output "
                "combined into 4 streams\n",
                mixer, format_name(in.fmt), format_name(out.fmt));
  else
    std::printf("  %s + %s: input/output projections %s/%s, %s gate|up/down %s/%s%s\n", mixer,
                c.moe_experts ? "MoE" : "MLP", format_name(in.fmt), format_name(out.fmt),
                c.moe_experts ? "routed experts" : "MLP", format_name(mw.gate_up.fmt),
                format_name(mw.down.fmt), c.moe_experts ? " (shared expert bf16)" : "");
  std::printf("    time per call: prefill of %lld rows %.2f s, decode of 2 rows %.2f s"
              " (weights built in %.1f s)\n",
              (long long)max_rows, prefill_s, decode_s / kSteps, build_s);
  std::printf("    decode vs prefill, worst |difference| (its tolerance): attention half %s"
              ", %s %s  %s\n",
              attn_worst.text().c_str(), hc ? "streams out" : "layer output",
              layer_worst.text().c_str(), pass ? "ok" : "FAILED");
  if (unsettled)
    std::printf("    decode rows at a near tie of the router, layer output not compared: %d of"
                " %d\n",
                unsettled, 2 * kSteps);
  return pass;
}

bool run_geometry(const Geometry& g, int32_t L0, int32_t L1) {
  if (velkora_select_geometry(g.id) != 0) return false;
  Model m;
  velkora_model_config(&m.c);
  const auto& c = m.c;
  const int64_t H = c.hidden;
  char name[64];
  velkora_geometry_name(g.id, name, sizeof(name));
  std::printf("geometry %d \"%s\": hidden %lld, %lld query heads over %lld kv heads of %lld, ",
              g.id, name, (long long)H, (long long)c.q_heads, (long long)c.kv_heads,
              (long long)c.head_dim);
  if (c.moe_experts)
    std::printf("MoE of %lld experts (top %lld, %lld wide) and a shared expert\n",
                (long long)c.moe_experts, (long long)c.moe_top_k, (long long)c.moe_expert_inter);
  else
    std::printf("dense MLP %lld wide\n", (long long)c.mlp_inter);
  Arena mem;

  // The batch. Requests 0 and 1 end L0 + 3 and L1 + 3 tokens long, as do their references.
  const int32_t prompt[2] = {L0, L1};
  std::vector<Call> calls;
  calls.push_back({false, {0, 1, 2, 3}, {0, 0, 0, 0}, {L0, L1, L0 + kSteps, L1 + kSteps}});
  for (int s = 0; s < kSteps; ++s) calls.push_back({true, {0, 1}, {L0 + s, L1 + s}, {1, 1}});

  // The paged KV cache: each request's pages dealt in turn from one pool, its block-table row
  // listing them in position order.
  const int32_t final_len[4] = {L0 + kSteps, L1 + kSteps, L0 + kSteps, L1 + kSteps};
  m.stride = velkora_kv_blocks_for(L1 + kSteps, c.kv_page);
  std::vector<int32_t> table(static_cast<size_t>(4 * m.stride), 0);
  int32_t pages = 0;
  for (int64_t p = 0; p < m.stride; ++p)
    for (int r = 0; r < 4; ++r)
      if (p < velkora_kv_blocks_for(final_len[r], c.kv_page)) table[r * m.stride + p] = pages++;
  m.table = mem.upload(table);
  int64_t k_bytes = 0, v_bytes = 0;
  velkora_kv_pool_bytes(pages, c.kv_page, 0, &k_bytes, &v_bytes);
  m.k_cache = mem.alloc(k_bytes);
  m.v_cache = mem.alloc(v_bytes);

  // The linear-attention state pools: one slot per request, in a conv pool (bf16, la_conv_state
  // rows of C) and a delta-rule pool (fp32, HV matrices of 128 x 128).
  int64_t slots = 0;
  velkora_linear_state_pool(4, 1, &slots, nullptr);
  m.conv_state = mem.alloc(slots * c.la_conv_state * c.la_conv_dim * 2);
  m.ssm_state = mem.alloc<float>(slots * c.la_v_heads * c.la_v_head_dim * c.la_v_head_dim * 4);
  m.la_slot.resize(4);
  for (int r = 0; r < 4; ++r) velkora_linear_state_slots(r, -1, 1, 1, &m.la_slot[r]);

  // The hidden rows entering the layer and the residual stream, per request and position (a
  // reference request reads its served request's rows).
  std::vector<Bf16> x_host, res_host;
  for (int i = 0; i < 2; ++i) {
    x_host.push_back(random_bf16((prompt[i] + kSteps) * H, -1.0f, 1.0f));
    res_host.push_back(random_bf16((prompt[i] + kSteps) * H, -1.0f, 1.0f));
  }

  // The layers. A MoE geometry's two layers share one set of experts (they are the bulk of the
  // weights); everything else is each layer's own.
  MlpWeights shared_moe;
  if (c.moe_experts) {
    const auto t_build = Clock::now();
    shared_moe = make_mlp(mem, c, true);
    std::printf("  experts built in %.1f s\n", seconds_since(t_build));
  }
  // Geometry 3's hyper-connection layers: the four streams of each position, the combine's
  // coefficients of each position (a model forms them per token; here a table: post weights
  // about 1, stream mixes of rows summing to about 1) and the mix's weights.
  std::vector<Bf16> streams_host;
  std::vector<float> coeff_host;
  HcMix hc{};
  if (g.hyper) {
    for (int i = 0; i < 2; ++i)
      streams_host.push_back(random_bf16((prompt[i] + kSteps) * kStreams * H, -1.0f, 1.0f));
    for (int32_t p = 0; p < L1 + kSteps; ++p)
      for (int j = 0; j < kHcCoeffs; ++j)
        coeff_host.push_back(j < 4 ? rng.uniform(0.5f, 1.5f) : rng.uniform(0.0f, 0.5f));
    Arena staging;
    const int64_t S = kStreams * H;
    const float a_down = std::sqrt(3.0f / S), a_up = std::sqrt(3.0f / kHcRank);
    hc.norm = mem.upload(random_bf16(S, 0.8f, 1.2f));
    hc.down = mem.alloc(kHcDown * S * 2);
    hc.up = mem.alloc(S * kHcRank * 2);
    check(velkora_gemm_bf16_shuffle_b(staging.upload(random_bf16(kHcDown * S, -a_down, a_down)),
                                      hc.down, kHcDown, S, nullptr),
          "gemm_bf16_shuffle_b (mix down)");
    check(velkora_gemm_bf16_shuffle_b(staging.upload(random_bf16(S * kHcRank, -a_up, a_up)), hc.up,
                                      S, kHcRank, nullptr),
          "gemm_bf16_shuffle_b (mix up)");
    check(velkora_synchronize(nullptr), "synchronize");
    hc.bytes = (S + kHcDown * S + S * kHcRank) * 2;
  }
  std::vector<CallTables> tables =
      upload_calls(mem, m, calls, x_host, res_host, streams_host, coeff_host);
  const Scratch s = make_scratch(mem, c, tables);
  bool ok = true;
  for (bool linear : {false, true})
    ok = run_layer(g, linear, m, calls, tables, s, shared_moe) && ok;
  if (g.hyper)
    for (bool linear : {false, true})
      ok = run_layer(g, linear, m, calls, tables, s, shared_moe, &hc) && ok;
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  // --quick: geometry 0 only; --only NAME (repeatable): just the parts named 0, 1, 2, 3, drafts.
  bool quick = false;
  std::vector<std::string> only;
  for (int a = 1; a < argc; ++a) {
    if (std::strcmp(argv[a], "--quick") == 0) {
      quick = true;
    } else if (std::strcmp(argv[a], "--only") == 0 && a + 1 < argc) {
      only.push_back(argv[++a]);
    } else if (std::strcmp(argv[a], "--trace") == 0) {
      trace_on = true;
    } else {
      std::fprintf(stderr, "usage: %s [--quick] [--trace] [--only 0|1|2|3|qsa|drafts]...\n",
                   argv[0]);
      return 2;
    }
  }
  if (quick) only = {"0"};
  auto runs = [&](const char* part) {
    return only.empty() || std::find(only.begin(), only.end(), part) != only.end();
  };
  const Geometry geometries[] = {
      {0, {false, true}, {}},
      {1, {true, false}, {true, false}},
      {3, {false, true}, {}, true},
  };
  // Prompt lengths: a few tens of tokens, crossing pages (16 slots) and query blocks.
  const int32_t L0 = 19, L1 = 34;
  std::printf("velkora decoder layers on the CPU runtime: 2 requests of %d and %d tokens prefilled "
              "in one call, then %d decode steps of one token each.\n"
              "Each decode row is checked against the same position of a reference prefill of "
              "the whole sequence (its own pages and state slots, same prefill call);\n"
              "a draft step's block against its rows one at a time. The run takes about 800 s of "
              "CPU time\n(--quick: geometry 0 only; --trace: each layer's launches in one decode "
              "step).\n",
              L0, L1, kSteps);
  const auto t0 = Clock::now();
  bool ok = true;
  for (const Geometry& g : geometries)
    if (runs(std::to_string(g.id).c_str())) ok = run_geometry(g, L0, L1) && ok;
  if (runs("2")) ok = layer::run_geometry2(L0, L1) && ok;
  if (runs("3") || runs("qsa")) ok = layer::run_qsa_layer(L0, L1) && ok;
  if (runs("drafts")) ok = layer::run_drafts() && ok;
  // Wall time and the process's CPU time: on a machine shared with other work the first grows
  // while the second does not.
  std::printf("decoder_layer: %s in %.1f s (%.0f s of CPU time)\n", ok ? "passed" : "FAILED",
              seconds_since(t0), static_cast<double>(std::clock()) / CLOCKS_PER_SEC);
  return ok ? 0 : 1;
}
