// Geometry 2's attention layer driven call by call, as docs/dsv4_layer.md strings the exports
// together: the hyper-connection pre-mix of the four residual streams, the attention norm and
// fan-out, the kv path into the raw cache, the q projection, the two compressors (the compressed
// cache and the indexer's keys) with the carry they keep between calls, the indexer's weights,
// scores and top-k, the MLA attention over raw and compressed keys, the output projection and the
// post-mix back into the streams.
//
// The layer is a ratio-4 layer of the reference model: one fused Kv3072 projection feeds the raw
// kv row and both compressors. Its 3072 columns, as this example lays out its random weight:
//
//   0 .. 511      the raw kv row (then kv norm, rotary tail, fp8 round trip, raw cache)
//   512 .. 1535   the compressor's kv rows (two halves of 512: the overlapping windows)
//   1536 .. 2559  the compressor's score rows
//   2560 .. 2815  the indexer compressor's kv rows (two halves of 128)
//   2816 .. 3071  the indexer compressor's score rows
//
// A compressed entry pools the 4 rows of a block of 4 positions with the previous block's (coff
// 2); entry b is complete at position 4b + 3 and takes its rotary tail at position 4b. A decode
// step reads the rows of blocks still open from the carry: per request 8 fp32 rows of 3072, the
// last complete block (rows 0..3, the previous window) and the open one (rows 4..7). The prefill
// leaves its last rows there; a decode step converts its bf16 fan-out row into its carry row,
// pools when it completes a block and slides the carry by one block.
//
// The MoE follows, behind a hyper-connection mix of its own: the pre-mix of the attention's output
// streams, the MoE norm, the k-quant routed experts with a k-quant shared expert (one split MoE
// call), and the post-mix into the layer's output streams. Its 256 routed experts of 3 x 4096 x
// 2048 weights are 3.6 GB even in Q4_K: their tensors are allocated whole at their size queries'
// sizes, but only the few experts the router can reach are filled (see `MoeWeights`).
#include "layer_common.h"

namespace layer {
namespace {

constexpr int64_t H = 4096, kStreams = 4, kHcWidth = kStreams * H;
constexpr int64_t kKvWidth = 3072, kLatent = 512, kQHeads = 64, kIdxHeads = 64, kIdxDim = 128;
constexpr int64_t kQWidth = kQHeads * kLatent, kIdxQWidth = kIdxHeads * kIdxDim;
constexpr int64_t kCkv = 512, kCscore = 1536, kIkv = 2560, kIscore = 2816;
constexpr int64_t kRatio = 4, kCarryRows = 2 * kRatio, kPage = 16;
constexpr int64_t kTopK = 4;      // compressed entries a row attends (few, so the choice matters)
constexpr int32_t kWindow = 128;  // raw keys a row attends: the reference model's window
constexpr int kSinkhornIters = 20;
constexpr int64_t kMixes = 24;  // pre 4 | post 4 | comb 16

struct Kq {
  int32_t fmt;
  void *quant, *meta;
};

// A k-quant weight of N rows of K, re-laid for the geometry-2 projections.
Kq kquant(Arena& mem, int32_t fmt, int64_t N, int64_t K) {
  Arena staging;
  void* src = staging.upload(random_kquant(fmt, N, K, 1.0f / std::sqrt(static_cast<float>(K))));
  Kq w{fmt, mem.alloc(velkora_kquant_quant_bytes(fmt, N, K)),
       mem.alloc(velkora_kquant_meta_bytes(fmt, N, K))};
  check(velkora_gemm_kquant_shuffle_b(fmt, src, w.quant, w.meta, N, K, nullptr),
        "kquant_shuffle_b");
  check(velkora_synchronize(nullptr), "synchronize");
  return w;
}

// A narrow bf16 weight of R rows of K: row-major for decode, padded with zero rows to 128 and
// re-laid for prefill's GEMM.
struct Narrow {
  void *rows, *padded;
};
Narrow narrow(Arena& mem, int64_t R, int64_t K, float a) {
  Bf16 w = random_bf16(R * K, -a, a);
  Narrow n{mem.upload(w), mem.alloc(128 * K * 2)};
  w.resize(static_cast<size_t>(128 * K), 0);
  Arena staging;
  check(velkora_gemm_bf16_shuffle_b(staging.upload(w), n.padded, 128, K, nullptr),
        "gemm_bf16_shuffle_b");
  check(velkora_synchronize(nullptr), "synchronize");
  return n;
}

std::vector<float> random_f32(int64_t n, float lo, float hi) {
  std::vector<float> v(static_cast<size_t>(n));
  for (auto& x : v) x = rng.uniform(lo, hi);
  return v;
}

// A hyper-connection mix in front of a sublayer: the 24 mixes' projection (`HcFn`), the three
// scales and 24 biases of the Sinkhorn split.
struct HcMix {
  Narrow fn;
  float *fa, *fb;
};
HcMix make_hc(Arena& mem) {
  return {narrow(mem, kMixes, kHcWidth, 1.7f / std::sqrt(static_cast<float>(kHcWidth))),
          mem.upload(random_f32(3, 0.5f, 1.0f)), mem.upload(random_f32(kMixes, -0.5f, 0.5f))};
}

struct Weights {
  HcMix hc;
  Narrow index_w;
  float *rope_freq, *sink;
  void *attn_norm, *q_norm, *kv_norm;
  Kq kv, q_down, q_up, index_q_up, o_out;
  Kq wo_a[8];
  float *c_bias, *c_norm, *i_bias, *i_norm;  // the compressors' positional bias and norm weight
  int64_t bytes = 0;                         // the weights' own size, as the engine holds them
};

Weights make_weights(Arena& mem) {
  Weights w{};
  w.hc = make_hc(mem);
  w.attn_norm = mem.upload(random_bf16(H, 0.8f, 1.2f));
  w.kv = kquant(mem, 4, kKvWidth, H);
  w.q_down = kquant(mem, 4, 1024, H);
  w.index_w = narrow(mem, kIdxHeads, H, 1.7f / std::sqrt(static_cast<float>(H)));
  w.kv_norm = mem.upload(random_bf16(kLatent, 0.8f, 1.2f));
  w.q_norm = mem.upload(random_bf16(1024, 0.8f, 1.2f));
  w.q_up = kquant(mem, 4, kQWidth, 1024);
  w.index_q_up = kquant(mem, 4, kIdxQWidth, 1024);
  for (Kq& g : w.wo_a) g = kquant(mem, 4, 1024, 4096);
  w.o_out = kquant(mem, 8, H, 8192);
  w.c_bias = mem.upload(random_f32(kRatio * 2 * kLatent, -0.5f, 0.5f));
  w.c_norm = mem.upload(random_f32(kLatent, 0.8f, 1.2f));
  w.i_bias = mem.upload(random_f32(kRatio * 2 * kIdxDim, -0.5f, 0.5f));
  w.i_norm = mem.upload(random_f32(kIdxDim, 0.8f, 1.2f));
  w.sink = mem.upload(random_f32(kQHeads, -1.0f, 1.0f));
  // the rotary table of the 64-value tail: 32 inverse frequencies, base 10^4, no extension
  std::vector<float> freq(32);
  for (int i = 0; i < 32; ++i) freq[i] = std::pow(1e4f, -2.0f * i / 64);
  w.rope_freq = mem.upload(freq);
  // Weight bytes a decode step reads: the k-quant planes and the decode forms of the bf16 weights.
  auto kq = [](const Kq& k, int64_t N, int64_t K) {
    return velkora_kquant_quant_bytes(k.fmt, N, K) + velkora_kquant_meta_bytes(k.fmt, N, K);
  };
  w.bytes = kq(w.kv, kKvWidth, H) + kq(w.q_down, 1024, H) + kq(w.q_up, kQWidth, 1024) +
            kq(w.index_q_up, kIdxQWidth, 1024) + 8 * kq(w.wo_a[0], 1024, 4096) +
            kq(w.o_out, H, 8192) + (kMixes * kHcWidth + kIdxHeads * H) * 2;
  return w;
}

// ---- the MoE's weights --------------------------------------------------------------------------

// The MoE after the attention: its hyper-connection mix and norm weight, the router panel (E rows
// of H, then E fp32 selection biases), the routed experts (Q4_K gate|up, Q8_0 down) and the shared
// expert (Q8_0), all re-laid by the library's shuffles.
//
// The routed tensors hold all E experts at the sizes their queries give, but only kFilled experts
// spread over the ids (the first and the last among them) hold weights: a random GGUF expert,
// re-laid alone by the expert shuffles and copied into its place in the planes (the experts of a
// tensor are a run of equal matrices in both planes; the zero word after the quant plane's last
// matrix stays as untouched memory reads, zero). The CPU runtime maps device memory on first
// touch, so the experts no row reaches cost nothing. The router's selection biases confine every
// row to the filled experts: 0 for them, kUnfilledBias for the others. A bias only selects (it
// never weighs), and the key it is added to, sqrt(softplus(l)), stays below 12: a logit is at most
// |x| |w| <= 1.2 sqrt(H) x 1.7 = 131 (norm weights up to 1.2, router values up to 1.7 / sqrt(H)),
// so no unfilled expert ever outranks a filled one, and the filled ones rank among themselves by
// their logits alone. `routed_to_filled` checks it on the router's own output.
constexpr int kFilled = 10;  // a few more than the router's top 6, so the choice matters
constexpr float kUnfilledBias = -64.0f;
constexpr int32_t kExpertGateUp = 4, kExpertDown = 8, kSharedFmt = 8;

struct MoeWeights {
  HcMix hc;
  void *norm, *router;
  Bf16 router_host;         // E x H, as the checkpoint holds it
  std::vector<float> bias;  // E selection biases
  Kq gate_up, down, shared_gate_up, shared_down;
  int64_t E = 0, k = 0, I = 0;
  int64_t bytes = 0;  // the weights a decode step needs (the routed experts: those it may pick)
};

// The planes of one expert of each role in formats gu and dn, as the shuffles write a tensor of
// one expert: quant (without the trailing zero word) and meta.
struct ExpertBytes {
  int64_t gu_quant, gu_meta, dn_quant, dn_meta;
  int64_t total() const { return gu_quant + gu_meta + dn_quant + dn_meta; }
};
ExpertBytes expert_bytes(int32_t gu, int32_t dn) {
  return {velkora_moe_kquant_gate_up_quant_bytes(gu, 1) - 4,
          velkora_moe_kquant_gate_up_meta_bytes(gu, 1),
          velkora_moe_kquant_down_quant_bytes(dn, 1) - 4,
          velkora_moe_kquant_down_meta_bytes(dn, 1)};
}

// One random GGUF expert (gate and up: I rows of H, down: H rows of I) re-laid into tensors of one
// expert, allocated in `mem`.
void one_expert(Arena& mem, int64_t I, Kq& gate_up, Kq& down) {
  Arena staging;
  const float sd_h = 1.0f / std::sqrt(static_cast<float>(H));
  const float sd_i = 1.0f / std::sqrt(static_cast<float>(I));
  void* gate = staging.upload(random_kquant(gate_up.fmt, I, H, sd_h));
  void* up = staging.upload(random_kquant(gate_up.fmt, I, H, sd_h));
  void* dn = staging.upload(random_kquant(down.fmt, H, I, sd_i));
  gate_up.quant = mem.alloc(velkora_moe_kquant_gate_up_quant_bytes(gate_up.fmt, 1));
  gate_up.meta = mem.alloc(velkora_moe_kquant_gate_up_meta_bytes(gate_up.fmt, 1));
  down.quant = mem.alloc(velkora_moe_kquant_down_quant_bytes(down.fmt, 1));
  down.meta = mem.alloc(velkora_moe_kquant_down_meta_bytes(down.fmt, 1));
  check(velkora_moe_kquant_shuffle_gate_up(gate_up.fmt, gate, up, gate_up.quant, gate_up.meta, 1,
                                           nullptr),
        "moe_kquant_shuffle_gate_up");
  check(velkora_moe_kquant_shuffle_down(down.fmt, dn, down.quant, down.meta, 1, nullptr),
        "moe_kquant_shuffle_down");
  check(velkora_synchronize(nullptr), "synchronize");
}

MoeWeights make_moe(Arena& mem, int64_t decode_rows) {
  VelkoraModelConfig c;
  velkora_model_config(&c);
  MoeWeights w{};
  w.E = c.moe_experts, w.k = c.moe_top_k, w.I = c.moe_expert_inter;
  const int32_t E = static_cast<int32_t>(w.E);
  w.hc = make_hc(mem);
  w.norm = mem.upload(random_bf16(H, 0.8f, 1.2f));
  // the router: E rows of H, values up to 1.7 / sqrt(H) (logits of a normalised row about unit
  // scale), and the selection biases of the filled experts
  const float a = 1.7f / std::sqrt(static_cast<float>(H));
  w.router_host = random_bf16(w.E * H, -a, a);
  w.bias.assign(static_cast<size_t>(w.E), kUnfilledBias);
  for (int64_t i = 0; i < kFilled; ++i)
    w.bias[static_cast<size_t>(i * (w.E - 1) / (kFilled - 1))] = 0;
  {
    Arena staging;
    w.router = mem.alloc(velkora_moe_shuffle_router_bytes());
    check(velkora_moe_shuffle_router(staging.upload(w.router_host), staging.upload(w.bias),
                                     w.router, nullptr),
          "moe_shuffle_router");
    check(velkora_synchronize(nullptr), "synchronize");
  }
  // the routed tensors of E experts, then the filled experts copied into place
  w.gate_up = {kExpertGateUp, mem.alloc(velkora_moe_kquant_gate_up_quant_bytes(kExpertGateUp, E)),
               mem.alloc(velkora_moe_kquant_gate_up_meta_bytes(kExpertGateUp, E))};
  w.down = {kExpertDown, mem.alloc(velkora_moe_kquant_down_quant_bytes(kExpertDown, E)),
            mem.alloc(velkora_moe_kquant_down_meta_bytes(kExpertDown, E))};
  const ExpertBytes one = expert_bytes(kExpertGateUp, kExpertDown);
  for (int64_t e = 0; e < w.E; ++e) {
    if (w.bias[static_cast<size_t>(e)] != 0) continue;
    Arena staging;
    Kq gu{kExpertGateUp, nullptr, nullptr}, dn{kExpertDown, nullptr, nullptr};
    one_expert(staging, w.I, gu, dn);
    const auto place = [e](void* planes, const void* src, int64_t n) {
      check(hipMemcpy(static_cast<uint8_t*>(planes) + e * n, src, static_cast<size_t>(n),
                      hipMemcpyDeviceToDevice),
            "hipMemcpy expert");
    };
    place(w.gate_up.quant, gu.quant, one.gu_quant);
    place(w.gate_up.meta, gu.meta, one.gu_meta);
    place(w.down.quant, dn.quant, one.dn_quant);
    place(w.down.meta, dn.meta, one.dn_meta);
  }
  w.shared_gate_up.fmt = w.shared_down.fmt = kSharedFmt;
  one_expert(mem, w.I, w.shared_gate_up, w.shared_down);
  // A decode step's rows pick at most rows x k distinct experts, here no more than the filled ones.
  const int64_t picked = std::min<int64_t>(decode_rows * w.k, kFilled);
  w.bytes = kMixes * kHcWidth * 2 + H * 2 + velkora_moe_shuffle_router_bytes() +
            picked * one.total() + expert_bytes(kSharedFmt, kSharedFmt).total();
  return w;
}

// ---- the calls ----------------------------------------------------------------------------------

// The paged caches: the raw cache (one page list per request) and the compressed entries (the
// compressed cache and the indexer's key pool share one page list per request: entry j of request
// i is slot c_table[i][j / 16] * 16 + j % 16 in both).
struct Caches {
  int64_t stride = 0, c_stride = 0;
  int32_t *table = nullptr, *c_table = nullptr;
  std::vector<int32_t> c_table_host;
  void *raw = nullptr, *compressed = nullptr, *index_keys = nullptr;
  float* carry = nullptr;  // kCarryRows rows of kKvWidth fp32 per served request
  int32_t c_slot(int i, int64_t j) const {
    return c_table_host[static_cast<size_t>(i * c_stride + j / kPage)] * kPage + j % kPage;
  }
};

struct Tables {
  int64_t M = 0, requests = 0, max_entries = 1;
  std::vector<int32_t> req_of_row, pos_of_row;
  int64_t* pos64 = nullptr;
  int32_t *rows = nullptr, *pos = nullptr, *slot_map = nullptr, *kv_lens = nullptr,
          *q_start = nullptr, *q_map = nullptr, *row_req = nullptr, *n_comp = nullptr,
          *n_entries = nullptr;
  int64_t* req_off = nullptr;
  // The compressor items of the call: complete blocks, their windows, slots and rope rows.
  int64_t items = 0;
  int32_t *cur_row = nullptr, *prev_row = nullptr, *c_slots = nullptr;
  int64_t* item_pos = nullptr;
  // decode: the carry rows each request's new row goes to, and the carries that slide
  std::vector<int64_t> carry_row;
  int64_t slides = 0;
  int64_t *slide_rows = nullptr, *no_rows = nullptr;  // the carries that slide; -1 for each
  void* streams = nullptr;  // the four residual streams entering the layer
};

struct Scratch {
  void *fanout, *q_scratch, *hc_scratch, *o_scratch;
  float *mix_in, *mix, *kv_out, *head_w, *scores, *split_ws;
  float *cos, *sin, *item_cos, *item_sin;
  void *x, *q_down, *kv, *q, *qn, *index_q, *index_out, *attn, *attn_out, *streams_out;
  int8_t* mask;
  int32_t *sel, *sel_cnt;
  // the MoE half: its mixes, normalised rows, workspace, output and the layer's output streams
  float* moe_mix;
  void *moe_in, *moe_ws, *moe_out, *layer_out;
};

// A hyper-connection pre-mix: 24 mixes from the unweighted norm of the four streams (fp32 prefill
// rows of 128, bf16 decode rows of 24), the Sinkhorn split into `mix` (pre 4 | post 4 | comb 16),
// the streams summed with the pre weights into x. The post-mix (`velkora_dsv4_hc_expand`) reads
// the post weights and the combination from `mix`.
void hc_pre(const HcMix& hc, const void* streams, const Scratch& s, float* mix, void* x,
            int64_t M, bool decode) {
  check(velkora_dsv4_norm_proj_bf16(VELKORA_DSV4_PROJ_HC_FN, streams, nullptr, kEps, hc.fn.padded,
                                    hc.fn.rows, s.mix_in, s.hc_scratch, M, decode ? 2 : 0,
                                    nullptr),
        "dsv4_norm_proj_bf16 HC_FN");
  check(
      velkora_dsv4_hc_split_sinkhorn(s.mix_in, hc.fa, hc.fb, mix, M, kStreams,
                                     decode ? kMixes : 128, decode, kSinkhornIters, kEps, nullptr),
      "dsv4_hc_split_sinkhorn");
  check(velkora_dsv4_hc_weighted_sum(streams, mix, x, M, kStreams, H, kMixes, nullptr),
        "dsv4_hc_weighted_sum");
}

void attention_call(const Weights& w, const Caches& c, const Tables& t, const Scratch& s,
                    bool decode) {
  const int64_t M = t.M;
  const int32_t mode = decode ? 2 : 0;
  // 1. the hyper-connection pre-mix of the four streams
  hc_pre(w.hc, t.streams, s, s.mix, s.x, M, decode);
  // 2. attention norm and fan-out: Kv3072 (fp32 prefill, bf16 decode), the q latent, the
  //    indexer's head-weight projection
  check(velkora_dsv4_attn_fanout(s.x, w.attn_norm, kEps, VELKORA_DSV4_PROJ_KV3072, w.kv.fmt,
                                 w.kv.quant, w.kv.meta, s.kv_out, w.q_down.fmt, w.q_down.quant,
                                 w.q_down.meta, s.q_down, w.index_w.padded, w.index_w.rows,
                                 s.index_out, s.fanout, M, mode, nullptr),
        "dsv4_attn_fanout");
  // 3. the raw kv row: norm, rotary tail at the row's position, fp8 round trip, raw cache
  check(velkora_dsv4_rope_cos_sin(t.pos64, w.rope_freq, 1.0f, s.cos, s.sin, M, nullptr),
        "dsv4_rope_cos_sin");
  check(
      velkora_dsv4_rmsnorm(s.kv_out, w.kv_norm, s.kv, kLatent, M, kEps, kKvWidth, !decode, nullptr),
      "dsv4_rmsnorm kv");
  check(velkora_dsv4_rope_tail(s.kv, s.cos, s.sin, kLatent, 1, M, 0, nullptr), "dsv4_rope_tail kv");
  check(velkora_dsv4_fp8_kv_quantize(s.kv, kLatent, 64, M, nullptr), "dsv4_fp8_kv_quantize");
  check(velkora_resolve_slots(c.table, c.stride, t.rows, t.pos, t.slot_map, M, kPage, nullptr),
        "resolve_slots");
  check(velkora_reshape_and_cache(s.kv, nullptr, kLatent, kLatent, c.raw, nullptr, t.slot_map, M,
                                  kPage, nullptr),
        "reshape_and_cache");
  // 4. q projection, the per-head unweighted norm and rotary tail; the indexer's queries rotate too
  check(velkora_dsv4_q_proj_kquant(s.q_down, w.q_norm, kEps, w.q_up.fmt, w.q_up.quant, w.q_up.meta,
                                   s.q, w.index_q_up.fmt, w.index_q_up.quant, w.index_q_up.meta,
                                   s.index_q, s.q_scratch, M, mode, nullptr),
        "dsv4_q_proj_kquant");
  check(velkora_dsv4_rmsnorm(s.q, nullptr, s.qn, kLatent, M * kQHeads, kEps, 0, 0, nullptr),
        "dsv4_rmsnorm q");
  check(velkora_dsv4_rope_tail(s.qn, s.cos, s.sin, kLatent, kQHeads, M, 0, nullptr),
        "dsv4_rope_tail q");
  check(velkora_dsv4_rope_tail(s.index_q, s.cos, s.sin, kIdxDim, kIdxHeads, M, 0, nullptr),
        "dsv4_rope_tail index q");
  // 5. the compressors. Prefill pools straight from the fan-out's fp32 rows; decode first puts
  //    its bf16 row into its request's carry (an fp32 copy: the head-weight scaling with scale 1),
  //    then pools the blocks it completes from the carry and slides those carries by one block.
  const float* src = s.kv_out;
  int64_t src_stride = kKvWidth;
  if (decode) {
    for (int64_t r = 0; r < M; ++r)
      check(velkora_dsv4_indexer_weights(
                static_cast<const uint16_t*>(static_cast<void*>(s.kv_out)) + r * kKvWidth,
                c.carry + t.carry_row[r] * kKvWidth, 1, kKvWidth, kKvWidth, 1, 1.0f, nullptr),
            "dsv4_indexer_weights (carry row)");
    src = c.carry;
  }
  if (t.items > 0) {
    check(velkora_dsv4_rope_cos_sin(t.item_pos, w.rope_freq, 1.0f, s.item_cos, s.item_sin, t.items,
                                    nullptr),
          "dsv4_rope_cos_sin items");
    check(velkora_dsv4_compressor_pool(
              nullptr, nullptr, w.c_bias, w.c_norm, nullptr, t.cur_row, t.prev_row, nullptr,
              kLatent, 2, kRatio, t.items, kEps, s.item_cos, s.item_sin, 64, c.compressed,
              t.c_slots, 1, kPage, src + kCkv, src + kCscore, t.cur_row, src_stride, nullptr),
          "dsv4_compressor_pool");
    check(velkora_dsv4_compressor_pool(
              nullptr, nullptr, w.i_bias, w.i_norm, nullptr, t.cur_row, t.prev_row, nullptr,
              kIdxDim, 2, kRatio, t.items, kEps, s.item_cos, s.item_sin, 64, c.index_keys,
              t.c_slots, 0, kPage, src + kIkv, src + kIscore, t.cur_row, src_stride, nullptr),
          "dsv4_compressor_pool index keys");
  }
  if (decode && t.slides > 0) {
    check(velkora_dsv4_carry_slide(c.carry, c.carry, t.slide_rows, t.no_rows, t.slides, kRatio,
                                   kRatio, kKvWidth, 0, nullptr),
          "dsv4_carry_slide");
  }
  // 6. the indexer: head weights, scores over the complete compressed entries, top-k (prefill:
  //    the mask plane; decode: the selection)
  check(velkora_dsv4_indexer_weights(s.index_out, s.head_w, M, kIdxHeads, decode ? 64 : 128, decode,
                                     1.0f / std::sqrt(static_cast<float>(kIdxHeads * kIdxDim)),
                                     nullptr),
        "dsv4_indexer_weights");
  check(velkora_dsv4_indexer_scores(s.index_q, c.index_keys, c.c_table, s.head_w, s.scores,
                                    t.n_comp, t.row_req, t.req_off, 0, t.requests, M, t.max_entries,
                                    t.max_entries, c.c_stride, kIdxHeads, kIdxDim, kPage, nullptr),
        "dsv4_indexer_scores");
  check(velkora_dsv4_indexer_topk_mask(s.scores, decode ? nullptr : s.mask,
                                       decode ? s.sel : nullptr, decode ? s.sel_cnt : nullptr,
                                       t.pos64, t.row_req, t.n_entries, M, t.max_entries,
                                       decode ? 0 : t.max_entries, kTopK, kRatio, kTopK, nullptr),
        "dsv4_indexer_topk_mask");
  // 7. MLA attention over the raw window and the chosen compressed entries, with the sink
  const float scale = 1.0f / std::sqrt(static_cast<float>(kLatent));
  if (decode && velkora_dsv4_mla_split_worth(M))
    check(velkora_dsv4_mla_attn_split_compressed(
              s.qn, c.raw, nullptr, s.attn, c.table, t.kv_lens, t.q_start, t.requests, c.stride, M,
              scale, t.q_map, w.sink, kWindow, c.compressed, nullptr, c.c_table, nullptr, nullptr,
              c.c_stride, 0, s.sel, s.sel_cnt, kTopK, s.split_ws, kPage, nullptr),
          "dsv4_mla_attn_split_compressed");
  else
    check(velkora_dsv4_mla_attn_prefill_compressed(
              s.qn, c.raw, nullptr, s.attn, c.table, t.kv_lens, t.q_start, t.requests, c.stride,
              static_cast<int32_t>(M), scale, t.q_map, w.sink, kWindow, c.compressed, nullptr,
              c.c_table, decode ? nullptr : t.n_comp, decode ? nullptr : s.mask, c.c_stride,
              decode ? 0 : t.max_entries, decode ? s.sel : nullptr, decode ? s.sel_cnt : nullptr,
              decode ? kTopK : 0, kPage, nullptr),
          "dsv4_mla_attn_prefill_compressed");
  // 8. output projection (the tail turned back, eight wo_a groups, wo_b), post-mix into streams
  const void* gq[8];
  const void* gm[8];
  for (int g = 0; g < 8; ++g) gq[g] = w.wo_a[g].quant, gm[g] = w.wo_a[g].meta;
  check(velkora_dsv4_o_proj_kquant(s.attn, s.cos, s.sin, w.wo_a[0].fmt, gq, gm, w.o_out.fmt,
                                   w.o_out.quant, w.o_out.meta, s.attn_out, s.o_scratch, M, mode,
                                   nullptr),
        "dsv4_o_proj_kquant");
  check(velkora_dsv4_hc_expand(t.streams, s.attn_out, s.mix + 4, s.mix + 8, s.streams_out, M,
                               kStreams, H, kMixes, kMixes, nullptr),
        "dsv4_hc_expand");
}

// The MoE half: its own pre-mix of the attention's output streams, the MoE norm, the routed
// experts and the shared expert in one split MoE call (the router ranks the experts by
// sqrt(softplus(logit)) + bias and weighs the top 6 by 1.5 s / (sum of their s), the shared expert
// by 1), and the post-mix into the layer's output streams.
void moe_call(const MoeWeights& w, const Tables& t, const Scratch& s, bool decode) {
  const int64_t M = t.M;
  hc_pre(w.hc, s.streams_out, s, s.moe_mix, s.x, M, decode);
  check(velkora_dsv4_rmsnorm(s.x, w.norm, s.moe_in, H, M, kEps, 0, 0, nullptr), "dsv4_rmsnorm moe");
  check(velkora_fused_moe_kquant_split(
            w.gate_up.fmt, w.down.fmt, w.shared_gate_up.fmt, w.shared_down.fmt, s.moe_in, w.router,
            w.gate_up.quant, w.gate_up.meta, w.down.quant, w.down.meta, w.shared_gate_up.quant,
            w.shared_gate_up.meta, w.shared_down.quant, w.shared_down.meta, s.moe_out, s.moe_ws, M,
            nullptr),
        "fused_moe_kquant_split");
  check(velkora_dsv4_hc_expand(s.streams_out, s.moe_out, s.moe_mix + 4, s.moe_mix + 8, s.layer_out,
                               M, kStreams, H, kMixes, kMixes, nullptr),
        "dsv4_hc_expand moe");
}

// Whether every row's routed experts are filled ones, as the example's premise has it: the router's
// expert ids, read from the MoE workspace after the call (its second slab, docs/moe.md: M rows of
// k + 1 int32, after the M rows of k + 1 fp32 weights rounded up to 256 bytes), k distinct filled
// experts and the shared expert's id E last. A router that dropped the biases would reach experts
// of zero weight on both roads alike, which no decode-against-prefill check could see.
bool routed_to_filled(const MoeWeights& w, const void* ws, int64_t M) {
  const int64_t slots = w.k + 1, first = (4 * M * slots + 255) / 256 * 256;
  std::vector<int32_t> ids(static_cast<size_t>(M * slots));
  check(hipMemcpy(ids.data(), static_cast<const uint8_t*>(ws) + first, ids.size() * 4,
                  hipMemcpyDeviceToHost),
        "hipMemcpy topk_ids");
  for (int64_t r = 0; r < M; ++r) {
    const int32_t* row = &ids[static_cast<size_t>(r * slots)];
    if (row[w.k] != w.E) return false;
    for (int64_t j = 0; j < w.k; ++j) {
      if (row[j] < 0 || row[j] >= w.E || w.bias[static_cast<size_t>(row[j])] != 0) return false;
      if (std::count(row, row + w.k, row[j]) != 1) return false;
    }
  }
  return true;
}

Tables make_tables(Arena& mem, const Caches& c, const Call& call,
                   const std::vector<Bf16>& streams_host) {
  Tables t;
  t.M = call.rows();
  t.requests = static_cast<int64_t>(call.req.size());
  std::vector<int32_t> rows, lens, q_start{0}, n_comp, n_entries, cur, prev, slots;
  std::vector<int64_t> pos64, req_off, item_pos, slide_rows;
  Bf16 streams;
  for (int i = 0; i < static_cast<int>(t.requests); ++i) {
    const int r = call.req[i];
    const int32_t end = call.first[i] + call.count[i];
    for (int32_t p = call.first[i]; p < end; ++p) {
      rows.push_back(r);
      t.req_of_row.push_back(i);
      t.pos_of_row.push_back(p);
      pos64.push_back(p);
      n_comp.push_back((p + 1) / static_cast<int32_t>(kRatio));
      const Bf16& src = streams_host[r % 2];
      streams.insert(streams.end(), src.begin() + p * kHcWidth, src.begin() + (p + 1) * kHcWidth);
      if (call.decode) t.carry_row.push_back(kCarryRows * i + kRatio + p % kRatio);
      if (p % kRatio != kRatio - 1) continue;
      // p completes compressed entry b: its window and the one before it
      const int64_t b = p / kRatio;
      item_pos.push_back(b * kRatio);
      slots.push_back(c.c_slot(r, b));
      if (call.decode) {
        cur.push_back(static_cast<int32_t>(kCarryRows * i + kRatio));
        prev.push_back(b > 0 ? static_cast<int32_t>(kCarryRows * i) : -1);
        slide_rows.push_back(kCarryRows * i);
      } else {
        cur.push_back(static_cast<int32_t>(call.row_of(i, static_cast<int32_t>(b * kRatio))));
        prev.push_back(
            b > 0 ? static_cast<int32_t>(call.row_of(i, static_cast<int32_t>((b - 1) * kRatio)))
                  : -1);
      }
    }
    lens.push_back(end);
    q_start.push_back(q_start.back() + call.count[i]);
    n_entries.push_back(end / static_cast<int32_t>(kRatio));
    t.max_entries = std::max<int64_t>(t.max_entries, n_entries.back());
    req_off.push_back(i * c.c_stride);
  }
  std::vector<int32_t> map(static_cast<size_t>(2 * t.M));
  check(velkora_prefill_q_blocks(call.count.data(), t.requests) == t.M ? hipSuccess
                                                                       : hipErrorInvalidValue,
        "prefill_q_blocks (one query row a block)");
  velkora_prefill_q_block_map(call.count.data(), t.requests, map.data());
  t.pos64 = mem.upload(pos64);
  t.rows = mem.upload(rows);
  t.pos = mem.upload(t.pos_of_row);
  t.slot_map = mem.alloc<int32_t>(t.M * 4);
  t.kv_lens = mem.upload(lens);
  t.q_start = mem.upload(q_start);
  t.q_map = mem.upload(map);
  t.row_req = mem.upload(t.req_of_row);
  t.n_comp = mem.upload(n_comp);
  t.n_entries = mem.upload(n_entries);
  t.req_off = mem.upload(req_off);
  t.items = static_cast<int64_t>(item_pos.size());
  t.cur_row = mem.upload(cur);
  t.prev_row = mem.upload(prev);
  t.c_slots = mem.upload(slots);
  t.item_pos = mem.upload(item_pos);
  t.slides = static_cast<int64_t>(slide_rows.size());
  t.slide_rows = mem.upload(slide_rows);
  t.no_rows = mem.upload(std::vector<int64_t>(slide_rows.size(), -1));
  t.streams = mem.upload(streams);
  return t;
}

// Roundings on the way to the attention output, each 2^-8 relative (see `tolerance`): the stream
// sum, the attention norm, the fan-out's projections, the kv and q norms, the rotary tails, the
// q projection, the attention, the turned-back tail, the eight groups and wo_b. The fp8 round trip
// of the keys counts apart: a key value that sits next to an fp8 rounding boundary may land on
// either side on the two roads, 2^-4 of it relative (16 bf16 roundings), and the scores sum 448
// such values.
constexpr int kAttnRoundings = 12 + 16, kLayerRoundings = kAttnRoundings + 2;
// The MoE half adds its mixes, the stream sum, the MoE norm, the activation, the experts' down
// outputs, their weighted sum and the post-mix.
constexpr int kMoeRoundings = kLayerRoundings + 7;

}  // namespace

bool run_geometry2(int32_t L0, int32_t L1) {
  if (velkora_select_geometry(2) != 0) return false;
  char name[64];
  velkora_geometry_name(2, name, sizeof(name));
  std::printf(
      "geometry 2 \"%s\": hidden %lld in 4 hyper-connection streams, MLA of %lld query "
      "heads over one latent kv head of %lld, ratio-%lld compressor and indexer (top %lld"
      " of the compressed entries, raw window %d)\n",
      name, (long long)H, (long long)kQHeads, (long long)kLatent, (long long)kRatio,
      (long long)kTopK, kWindow);
  Arena mem;
  const auto t_build = Clock::now();
  const Weights w = make_weights(mem);
  const double build_s = seconds_since(t_build);

  std::vector<Call> calls;
  calls.push_back({false, {0, 1, 2, 3}, {0, 0, 0, 0}, {L0, L1, L0 + kSteps, L1 + kSteps}});
  for (int s = 0; s < kSteps; ++s) calls.push_back({true, {0, 1}, {L0 + s, L1 + s}, {1, 1}});
  const int32_t final_len[4] = {L0 + kSteps, L1 + kSteps, L0 + kSteps, L1 + kSteps};

  // The caches: raw pages and compressed-entry pages dealt to the four requests in turn.
  Caches c;
  c.stride = velkora_kv_blocks_for(L1 + kSteps, kPage);
  c.c_stride = velkora_kv_blocks_for((L1 + kSteps) / kRatio, kPage);
  std::vector<int32_t> table(static_cast<size_t>(4 * c.stride), 0);
  c.c_table_host.assign(static_cast<size_t>(4 * c.c_stride), 0);
  int32_t pages = 0, c_pages = 0;
  for (int64_t p = 0; p < c.stride; ++p)
    for (int r = 0; r < 4; ++r)
      if (p < velkora_kv_blocks_for(final_len[r], kPage)) table[r * c.stride + p] = pages++;
  for (int64_t p = 0; p < c.c_stride; ++p)
    for (int r = 0; r < 4; ++r)
      if (p < velkora_kv_blocks_for(final_len[r] / kRatio, kPage))
        c.c_table_host[r * c.c_stride + p] = c_pages++;
  c.table = mem.upload(table);
  c.c_table = mem.upload(c.c_table_host);
  c.raw = mem.alloc(pages * kPage * kLatent * 2);
  c.compressed = mem.alloc(c_pages * kPage * kLatent * 2);
  c.index_keys = mem.alloc(c_pages * kPage * kIdxDim * 2);
  c.carry = mem.alloc<float>(2 * kCarryRows * kKvWidth * 4);

  std::vector<Bf16> streams_host;
  for (int32_t L : {L0, L1}) streams_host.push_back(random_bf16((L + kSteps) * kHcWidth, -1, 1));
  std::vector<Tables> tables;
  for (const Call& call : calls) tables.push_back(make_tables(mem, c, call, streams_host));

  // Scratch for the larger of the prefill call (Mp rows) and a decode step (Md rows).
  const int64_t Mp = tables[0].M, Md = tables[1].M, E = tables[0].max_entries;
  auto both = [&](auto query) { return std::max(query(Mp, 0), query(Md, 2)); };
  Scratch s{};
  s.fanout = mem.alloc(both(velkora_dsv4_attn_fanout_scratch_bytes));
  s.q_scratch = mem.alloc(both(velkora_dsv4_q_proj_scratch_bytes));
  s.hc_scratch = mem.alloc(both([](int64_t M, int32_t mode) {
    return velkora_dsv4_norm_proj_scratch_bytes(VELKORA_DSV4_PROJ_HC_FN, M, mode);
  }));
  s.o_scratch = mem.alloc(both(velkora_dsv4_o_proj_scratch_bytes));
  s.split_ws = mem.alloc<float>(velkora_dsv4_mla_split_workspace_bytes());
  s.mix_in = mem.alloc<float>(Mp * 128 * 4);
  s.mix = mem.alloc<float>(Mp * kMixes * 4);
  s.kv_out = mem.alloc<float>(Mp * kKvWidth * 4);
  s.head_w = mem.alloc<float>(Mp * kIdxHeads * 4);
  s.scores = mem.alloc<float>(Mp * E * 4);
  s.cos = mem.alloc<float>(Mp * 32 * 4);
  s.sin = mem.alloc<float>(Mp * 32 * 4);
  s.item_cos = mem.alloc<float>(Mp * 32 * 4);
  s.item_sin = mem.alloc<float>(Mp * 32 * 4);
  s.x = mem.alloc(Mp * H * 2);
  s.q_down = mem.alloc(Mp * 1024 * 2);
  s.kv = mem.alloc(Mp * kLatent * 2);
  s.q = mem.alloc(Mp * kQWidth * 2);
  s.qn = mem.alloc(Mp * kQWidth * 2);
  s.index_q = mem.alloc(Mp * kIdxQWidth * 2);
  s.index_out = mem.alloc<float>(Mp * 128 * 4);
  s.attn = mem.alloc(Mp * kQWidth * 2);
  s.attn_out = mem.alloc(Mp * H * 2);
  s.streams_out = mem.alloc(Mp * kHcWidth * 2);
  s.mask = mem.alloc<int8_t>(Mp * E);
  s.sel = mem.alloc<int32_t>(Mp * kTopK * 4);
  s.sel_cnt = mem.alloc<int32_t>(Mp * 4);
  s.moe_mix = mem.alloc<float>(Mp * kMixes * 4);
  s.moe_in = mem.alloc(Mp * H * 2);
  s.moe_out = mem.alloc(Mp * H * 2);
  s.layer_out = mem.alloc(Mp * kHcWidth * 2);
  s.moe_ws = mem.alloc(velkora_moe_workspace_bytes(Mp));  // serves every call of Mp rows or fewer

  const auto t_moe = Clock::now();
  const MoeWeights moe = make_moe(mem, Md);
  const double moe_build_s = seconds_since(t_moe);
  const HostRouter router{&moe.router_host, &moe.bias, H, moe.E, moe.k, true};

  Worst attn_worst, streams_worst, layer_worst;
  double prefill_s = 0, decode_s = 0, moe_prefill_s = 0, moe_decode_s = 0;
  Bf16 pre_attn, pre_streams, pre_moe_in, pre_out;
  std::vector<float> pre_scores(static_cast<size_t>(Mp * E));
  int near_ties = 0, unsettled = 0;
  bool reach_ok = true;
  for (size_t k = 0; k < calls.size(); ++k) {
    const Tables& t = tables[k];
    const bool decode = calls[k].decode;
    {
      StepTrace trace(k == 1);
      const auto t0 = Clock::now();
      attention_call(w, c, t, s, decode);
      check(velkora_synchronize(nullptr), "synchronize");
      (decode ? decode_s : prefill_s) += seconds_since(t0);
      trace.print("MLA attention", w.bytes);
    }
    {
      StepTrace trace(k == 1);
      const auto t0 = Clock::now();
      moe_call(moe, t, s, decode);
      check(velkora_synchronize(nullptr), "synchronize");
      (decode ? moe_decode_s : moe_prefill_s) += seconds_since(t0);
      trace.print("hyper-connection mix + MoE", moe.bytes);
    }
    reach_ok = routed_to_filled(moe, s.moe_ws, t.M) && reach_ok;
    Bf16 attn = download(s.attn_out, t.M * H), streams = download(s.streams_out, t.M * kHcWidth);
    Bf16 moe_in = download(s.moe_in, t.M * H), out = download(s.layer_out, t.M * kHcWidth);
    if (!decode) {
      // The served requests' carries: the last complete block's rows, then the open block's.
      for (int i = 0; i < 2; ++i) {
        const int32_t L = calls[0].count[i], open = L / kRatio * kRatio;
        const int32_t from = std::max<int32_t>(open - kRatio, 0);
        const int64_t dst = kCarryRows * i + (open >= kRatio ? 0 : kRatio);
        check(hipMemcpy(c.carry + dst * kKvWidth, s.kv_out + calls[0].row_of(i, from) * kKvWidth,
                        (L - from) * kKvWidth * 4, hipMemcpyDeviceToDevice),
              "hipMemcpy carry");
      }
      check(hipMemcpy(pre_scores.data(), s.scores, pre_scores.size() * 4, hipMemcpyDeviceToHost),
            "hipMemcpy");
      pre_attn = std::move(attn);
      pre_streams = std::move(streams);
      pre_moe_in = std::move(moe_in);
      pre_out = std::move(out);
      continue;
    }
    for (int i = 0; i < 2; ++i) {
      const CheckedRows r = checked_rows(calls, k, i);
      const int64_t bound = (calls[k].first[i] + 1) / kRatio;
      if (!selection_settled(&pre_scores[r.prefill * E], bound, kTopK)) {
        ++near_ties;
        continue;
      }
      attn_worst.where = streams_worst.where = layer_worst.where = position_of(calls[k], i);
      compare(attn, r.decode, pre_attn, r.prefill, H, kAttnRoundings, attn_worst);
      compare(streams, r.decode, pre_streams, r.prefill, kHcWidth, kLayerRoundings, streams_worst);
      if (routing_settled(router, &moe_in[r.decode * H], &pre_moe_in[r.prefill * H]))
        compare(out, r.decode, pre_out, r.prefill, kHcWidth, kMoeRoundings, layer_worst);
      else
        ++unsettled;
    }
  }
  const bool pass =
      attn_worst.ratio <= 1 && streams_worst.ratio <= 1 && layer_worst.ratio <= 1 && reach_ok;
  std::printf(
      "  attention layer: Kv3072, QDown, QUp, IndexQUp, wo_a Q4_K, wo_b Q8_0, hc_fn and "
      "the indexer's head weights bf16; MLA split decode: %s\n",
      velkora_dsv4_mla_split_worth(Md) ? "yes" : "no (the compressed prefill)");
  std::printf(
      "    time per call: prefill of %lld rows %.2f s, decode of 2 rows %.2f s"
      " (weights built in %.1f s)\n",
      (long long)Mp, prefill_s, decode_s / kSteps, build_s);
  std::printf(
      "  MoE: %lld routed experts (top %lld; the %d the rows can reach filled) %s gate|up, %s "
      "down, shared expert %s, hc_fn bf16; every row routed to filled experts: %s\n",
      (long long)moe.E, (long long)moe.k, kFilled, format_name(kExpertGateUp),
      format_name(kExpertDown), format_name(kSharedFmt), reach_ok ? "yes" : "no (FAILED)");
  std::printf(
      "    time per call: prefill of %lld rows %.2f s, decode of 2 rows %.2f s"
      " (weights built in %.1f s)\n",
      (long long)Mp, moe_prefill_s, moe_decode_s / kSteps, moe_build_s);
  std::printf(
      "    decode vs prefill, worst |difference| (its tolerance): attention output %s"
      ", attention's streams out %s, layer's streams out %s  %s\n",
      attn_worst.text().c_str(), streams_worst.text().c_str(), layer_worst.text().c_str(),
      pass ? "ok" : "FAILED");
  if (near_ties)
    std::printf("    decode rows at a near tie of the indexer's top %lld, not compared: %d of %d\n",
                (long long)kTopK, near_ties, 2 * kSteps);
  if (unsettled)
    std::printf("    decode rows at a near tie of the router, layer output not compared: %d of"
                " %d\n",
                unsettled, 2 * kSteps);
  return pass;
}

}  // namespace layer
