// One step of each DFlash draft model through the public C interface, as docs/dflash.md strings
// its exports together. The context: the target's hidden states of 21 positions through the fc
// projection and the context kv projection (the draft's first layer's keys and values), keys
// normalised and rotated, both written into the paged cache. The step: a block of query rows
// (4 for draft 0, 8 for draft 1) through the qkv projection, q/k norm and rotation, the cache write
// of the block's keys, the draft paged attention (every row sees the context and the whole
// block), the output projection, then the MLP (gate|up, SwiGLU, down). Draft 1 also runs its
// dynamic convolution before the attention and after it (kernel logits from its conv projection)
// and its candidate selector on the block's output.
//
// The check: the same block computed one row at a time, as an engine without block kernels would:
// each projection, norm and cache write on one row, and the attention as one request per row
// (block of 1) over the same keys, on pages of its own. Only the block operators (the dynamic
// convolution, the selector's walk) take the assembled rows. Both roads round at the same points;
// the attention splits its keys over a different number of work slots.
#include "layer_common.h"

namespace layer {
namespace {

constexpr int64_t kCtx = 21, kPage = 16, kHeadDim = 128, kQWidth = 4096, kKvWidth = 1024;
constexpr int64_t kConvHeads = 16, kSelHidden = 256, kVocab = 256;  // a slice of the vocabulary
constexpr int32_t kFmt = 4;                                         // Q4_K projections

struct Proj {
  void *quant, *meta;
  int64_t N, K;
};

Proj draft_weight(Arena& mem, int32_t id, int64_t N, int64_t K) {
  Arena staging;
  void* src = staging.upload(random_kquant(kFmt, N, K, 1.0f / std::sqrt(static_cast<float>(K))));
  Proj p{mem.alloc(velkora_kquant_quant_bytes(kFmt, N, K)),
         mem.alloc(velkora_kquant_meta_bytes(kFmt, N, K)), N, K};
  check(velkora_draft_proj_shuffle_w_kquant(id, kFmt, src, p.quant, p.meta, nullptr),
        "draft_proj_shuffle_w_kquant");
  check(velkora_synchronize(nullptr), "synchronize");
  return p;
}

// One draft projection of M rows (decode path unless told otherwise), its scratch sized here.
void project(Arena& scratch_mem, int32_t id, const Proj& w, const void* x, void* out, int64_t M,
             int32_t decode = 1) {
  void* scratch = scratch_mem.alloc(velkora_draft_proj_scratch_bytes(id, M, decode));
  check(velkora_draft_proj_kquant(id, kFmt, x, w.quant, w.meta, scratch, out, M, decode, nullptr),
        "draft_proj_kquant");
}

struct Draft {
  int32_t id;
  VelkoraDraftShape shape;
  int64_t H, I, blk;
  Proj fc, ctx_kv, qkv, o, gate_up, down, conv, sel;
  void *q_norm, *k_norm, *conv_gain, *sel_table, *sel_gain, *lm_slice;
  float* freq;
  int64_t bytes = 0;
};

// Where one road keeps its keys and values: pages of its own, the context written into both.
struct Road {
  int32_t* table;  // one block-table row
  void *k_cache, *v_cache;
};

// The draft's step over the block rows x (blk rows of H), on one road. rows_at_once: the block
// road (every operator on the blk rows, the attention one request of blk rows) or the row road
// (every per-row operator one row at a time, the attention blk requests of one row). Writes the
// attention half's output (blk x H) and the MLP's (blk x H); for draft 1 also the selector's ids.
struct StepOut {
  Bf16 attn, out;
  std::vector<int64_t> picks;
};

StepOut draft_step(const Draft& d, const Road& road, void* x, bool rows_at_once) {
  Arena mem;
  const int64_t B = d.blk, H = d.H, I = d.I;
  const int64_t n = rows_at_once ? 1 : B;  // operator calls a per-row step takes
  const int64_t M = B / n;                 // rows a call
  auto row = [](void* base, int64_t r, int64_t width) {
    return static_cast<uint16_t*>(base) + r * width;
  };
  std::vector<int64_t> pos(static_cast<size_t>(B));
  std::vector<int32_t> slots(static_cast<size_t>(B));
  for (int64_t t = 0; t < B; ++t) pos[t] = kCtx + t;
  std::vector<int32_t> table_host(static_cast<size_t>(velkora_kv_blocks_for(kCtx + B, kPage)));
  check(hipMemcpy(table_host.data(), road.table, table_host.size() * 4, hipMemcpyDeviceToHost),
        "hipMemcpy");
  for (int64_t t = 0; t < B; ++t)
    slots[t] = table_host[pos[t] / kPage] * kPage + static_cast<int32_t>(pos[t] % kPage);
  int64_t* dpos = mem.upload(pos);
  int32_t* dslots = mem.upload(slots);
  float* cos = mem.alloc<float>(B * 64 * 4);
  float* sin = mem.alloc<float>(B * 64 * 4);
  check(velkora_draft_rope_cos_sin(dpos, d.freq, cos, sin, B, nullptr), "draft_rope_cos_sin");
  void* conv_logits = mem.alloc(B * kConvHeads * d.blk * 2);
  auto dyn_conv = [&](void* in, void* out, int32_t site) {
    // the conv projection of each row, its first 16 x blk columns the kernel logits
    void* full = mem.alloc(B * d.conv.N * 2);
    for (int64_t c = 0; c < n; ++c)
      project(mem, VELKORA_DRAFT_PROJ_CONV, d.conv, row(in, c * M, H), row(full, c * M, d.conv.N),
              M);
    check(hipMemcpy2DAsync(conv_logits, kConvHeads * d.blk * 2, full, d.conv.N * 2,
                           kConvHeads * d.blk * 2, B, hipMemcpyDeviceToDevice, nullptr),
          "hipMemcpy2DAsync");
    check(velkora_draft_dyn_conv(in, conv_logits, d.conv_gain, out, B, d.blk, site, nullptr),
          "draft_dyn_conv");
  };

  // 1. draft 1: the dynamic convolution in front of the attention
  void* xin = x;
  if (d.id == 1) {
    xin = mem.alloc(B * H * 2);
    dyn_conv(x, xin, 0);
  }
  // 2. qkv projection, q/k norm and rotation, the block's keys and values into the cache
  void* qkv = mem.alloc(B * d.qkv.N * 2);
  void* q = mem.alloc(B * kQWidth * 2);
  void* k = mem.alloc(B * kKvWidth * 2);
  for (int64_t c = 0; c < n; ++c) {
    const int64_t r0 = c * M;
    project(mem, VELKORA_DRAFT_PROJ_QKV, d.qkv, row(xin, r0, H), row(qkv, r0, d.qkv.N), M);
    check(velkora_draft_qk_norm_rope(row(qkv, r0, d.qkv.N), d.qkv.N, d.q_norm, d.k_norm,
                                     cos + r0 * 64, sin + r0 * 64, row(q, r0, kQWidth),
                                     row(k, r0, kKvWidth), M, kEps, nullptr),
          "draft_qk_norm_rope");
    check(velkora_draft_reshape_and_cache(row(k, r0, kKvWidth), row(qkv, r0, d.qkv.N) + 5120,
                                          kKvWidth, d.qkv.N, road.k_cache, road.v_cache,
                                          dslots + r0, M, kPage, nullptr),
          "draft_reshape_and_cache");
  }
  // 3. attention: every row sees the context and the whole block
  const int64_t requests = n, stride = static_cast<int64_t>(table_host.size());
  std::vector<int32_t> lens(static_cast<size_t>(requests), static_cast<int32_t>(kCtx + B));
  std::vector<int32_t> tables;
  for (int64_t r = 0; r < requests; ++r)
    tables.insert(tables.end(), table_host.begin(), table_host.end());
  const int32_t num_slots = velkora_draft_paged_attn_num_slots(static_cast<int32_t>(requests));
  int32_t* plan = mem.alloc<int32_t>(velkora_draft_paged_attn_plan_elems(requests, num_slots) * 4);
  float* ws = mem.alloc<float>(velkora_draft_paged_attn_workspace_size(num_slots, M));
  int32_t* dlens = mem.upload(lens);
  void* attn = mem.alloc(B * kQWidth * 2);
  check(velkora_draft_paged_attn_plan(dlens, plan, requests, num_slots, 1, 0, nullptr),
        "draft_paged_attn_plan");
  check(velkora_draft_paged_attn(q, mem.upload(tables), road.k_cache, road.v_cache, attn, dlens,
                                 plan, requests, stride, num_slots, ws,
                                 1.0f / std::sqrt(static_cast<float>(kHeadDim)), M, kPage, nullptr),
        "draft_paged_attn");
  // 4. output projection; draft 1's convolution after the sublayer
  void* o = mem.alloc(B * H * 2);
  for (int64_t c = 0; c < n; ++c)
    project(mem, VELKORA_DRAFT_PROJ_O, d.o, row(attn, c * M, kQWidth), row(o, c * M, H), M);
  void* h = o;
  if (d.id == 1) {
    h = mem.alloc(B * H * 2);
    dyn_conv(o, h, 1);
  }
  // 5. the MLP: gate|up, SwiGLU, down
  void* gu = mem.alloc(B * 2 * I * 2);
  void* act = mem.alloc(B * I * 2);
  void* out = mem.alloc(B * H * 2);
  for (int64_t c = 0; c < n; ++c) {
    const int64_t r0 = c * M;
    project(mem, VELKORA_DRAFT_PROJ_GATE_UP, d.gate_up, row(h, r0, H), row(gu, r0, 2 * I), M);
    check(velkora_draft_swiglu(row(gu, r0, 2 * I), 2 * I, row(act, r0, I), M, nullptr),
          "draft_swiglu");
    project(mem, VELKORA_DRAFT_PROJ_DOWN, d.down, row(act, r0, I), row(out, r0, H), M);
  }
  StepOut result{download(h, B * H), download(out, B * H), {}};
  if (d.id != 1) return result;
  // 6. draft 1's candidate selector over the block's rows: each row's selector hidden row and
  //    its logits over a slice of the vocabulary (an fp32 GEMM of the output rows), one walk
  void* sel_x = mem.alloc(B * kSelHidden * 2);
  float* logits = mem.alloc<float>(B * kVocab * 4);
  for (int64_t c = 0; c < n; ++c) {
    const int64_t r0 = c * M;
    project(mem, VELKORA_DRAFT_PROJ_SELECTOR_HIDDEN, d.sel, row(out, r0, H),
            row(sel_x, r0, kSelHidden), M);
    check(velkora_gemm_bf16_a(row(out, r0, H), d.lm_slice, logits + r0 * kVocab, M, kVocab, H, 0,
                              mem.alloc(velkora_gemm_bf16_a_ws_bytes(M, H)), nullptr),
          "gemm_bf16_a (logits)");
  }
  const std::vector<int64_t> anchor{7};
  int64_t* picks = mem.alloc<int64_t>(B * 8);
  check(
      velkora_draft_select(sel_x, logits, d.sel_table, d.sel_gain, mem.upload(anchor), picks,
                           mem.alloc(velkora_draft_select_scratch_bytes(B)), 1, B, kVocab, nullptr),
      "draft_select");
  result.picks.resize(static_cast<size_t>(B));
  check(hipMemcpy(result.picks.data(), picks, B * 8, hipMemcpyDeviceToHost), "hipMemcpy");
  return result;
}

// Roundings on the way to the attention half's output: qkv projection, norm and rotation,
// attention, output projection (and draft 1's convolutions, one each). The MLP's gate and up
// values each carry those and their own; SwiGLU multiplies them (near 0 silu(g) is about g / 2,
// so the product's relative error is the sum of both), then rounds, and down adds one more.
constexpr int kDraftAttnRoundings = 6, kDraftRoundings = 2 * (kDraftAttnRoundings + 1) + 2;

}  // namespace

bool run_drafts() {
  bool ok = true;
  for (int32_t id : {0, 1}) {
    Draft d{};
    d.id = id;
    check(velkora_draft_shape(id, &d.shape) == 0 ? hipSuccess : hipErrorInvalidValue,
          "draft_shape");
    if (velkora_select_draft(d.shape) != 0) return false;
    char name[64];
    velkora_draft_name(id, name, sizeof(name));
    d.H = d.shape.hidden;
    d.I = d.shape.intermediate;
    d.blk = id == 0 ? 4 : 8;
    const int64_t H = d.H, B = d.blk, fc_k = d.shape.fc_layers * (id == 0 ? 2048 : 5120);
    std::printf(
        "draft %d \"%s\": hidden %lld, %lld query heads over %lld kv heads of %lld, MLP %lld"
        " wide; a block of %lld rows after %lld context positions\n",
        id, name, (long long)H, (long long)d.shape.heads, (long long)d.shape.kv_heads,
        (long long)d.shape.head_dim, (long long)d.I, (long long)B, (long long)kCtx);
    Arena mem;
    const auto t_build = Clock::now();
    d.fc = draft_weight(mem, VELKORA_DRAFT_PROJ_FC, H, fc_k);
    d.ctx_kv = draft_weight(mem, VELKORA_DRAFT_PROJ_CTX_KV, d.shape.layers * 2 * kKvWidth, H);
    d.qkv = draft_weight(mem, VELKORA_DRAFT_PROJ_QKV, 6144, H);
    d.o = draft_weight(mem, VELKORA_DRAFT_PROJ_O, H, kQWidth);
    d.gate_up = draft_weight(mem, VELKORA_DRAFT_PROJ_GATE_UP, 2 * d.I, H);
    d.down = draft_weight(mem, VELKORA_DRAFT_PROJ_DOWN, H, d.I);
    d.q_norm = mem.upload(random_bf16(kHeadDim, 0.8f, 1.2f));
    d.k_norm = mem.upload(random_bf16(kHeadDim, 0.8f, 1.2f));
    std::vector<float> freq(64);
    for (int i = 0; i < 64; ++i) freq[i] = std::pow(1e7f, -2.0f * i / 128);
    d.freq = mem.upload(freq);
    if (id == 1) {
      d.conv = draft_weight(mem, VELKORA_DRAFT_PROJ_CONV, 1280, H);
      d.sel = draft_weight(mem, VELKORA_DRAFT_PROJ_SELECTOR_HIDDEN, kSelHidden, H);
      d.conv_gain = mem.upload(random_bf16(2 * H, -0.5f, 0.5f));
      d.sel_table = mem.upload(random_bf16(kVocab * kSelHidden, -0.1f, 0.1f));
      d.sel_gain = mem.upload(random_bf16(kSelHidden, 0.5f, 1.5f));
      const float a = std::sqrt(3.0f / H);
      Arena staging;
      d.lm_slice = mem.alloc(kVocab * H * 2);
      check(velkora_gemm_bf16_shuffle_b(staging.upload(random_bf16(kVocab * H, -a, a)), d.lm_slice,
                                        kVocab, H, nullptr),
            "gemm_bf16_shuffle_b (logits)");
      check(velkora_synchronize(nullptr), "synchronize");
    }
    const double build_s = seconds_since(t_build);

    // Two roads, each with its own pages: the block road and the row road.
    const int64_t pages_per_road = velkora_kv_blocks_for(kCtx + B, kPage);
    void* k_pool = mem.alloc(2 * pages_per_road * 32768);
    void* v_pool = mem.alloc(2 * pages_per_road * 32768);
    Road roads[2];
    for (int r = 0; r < 2; ++r) {
      std::vector<int32_t> t(static_cast<size_t>(pages_per_road));
      for (int64_t p = 0; p < pages_per_road; ++p) t[p] = static_cast<int32_t>(2 * p + r);
      roads[r] = {mem.upload(t), k_pool, v_pool};
    }

    // The context: fc of the target's hidden states (prefill path), the first layer's keys and
    // values from the context kv projection, keys normalised and rotated, into both roads' pages.
    {
      Arena ctx_mem;
      void* target = ctx_mem.upload(random_bf16(kCtx * fc_k, -1.0f, 1.0f));
      void* hidden = ctx_mem.alloc(kCtx * H * 2);
      void* kv = ctx_mem.alloc(kCtx * d.ctx_kv.N * 2);
      void* k = ctx_mem.alloc(kCtx * kKvWidth * 2);
      project(ctx_mem, VELKORA_DRAFT_PROJ_FC, d.fc, target, hidden, kCtx, 0);
      project(ctx_mem, VELKORA_DRAFT_PROJ_CTX_KV, d.ctx_kv, hidden, kv, kCtx, 0);
      std::vector<int64_t> pos(kCtx);
      for (int64_t t = 0; t < kCtx; ++t) pos[t] = t;
      float* cos = ctx_mem.alloc<float>(kCtx * 64 * 4);
      float* sin = ctx_mem.alloc<float>(kCtx * 64 * 4);
      check(velkora_draft_rope_cos_sin(ctx_mem.upload(pos), d.freq, cos, sin, kCtx, nullptr),
            "draft_rope_cos_sin");
      check(velkora_draft_k_norm_rope(kv, d.ctx_kv.N, d.k_norm, cos, sin, k, kCtx, kEps, nullptr),
            "draft_k_norm_rope");
      for (int r = 0; r < 2; ++r) {
        std::vector<int32_t> slots(kCtx);
        for (int64_t t = 0; t < kCtx; ++t)
          slots[t] = static_cast<int32_t>((2 * (t / kPage) + r) * kPage + t % kPage);
        check(velkora_draft_reshape_and_cache(k, static_cast<uint16_t*>(kv) + kKvWidth, kKvWidth,
                                              d.ctx_kv.N, roads[r].k_cache, roads[r].v_cache,
                                              ctx_mem.upload(slots), kCtx, kPage, nullptr),
              "draft_reshape_and_cache (context)");
      }
      check(velkora_synchronize(nullptr), "synchronize");
    }

    void* x = mem.upload(random_bf16(B * H, -1.0f, 1.0f));
    StepTrace trace(true);
    const auto t0 = Clock::now();
    const StepOut block = draft_step(d, roads[0], x, true);
    const double block_s = seconds_since(t0);
    d.bytes = 0;
    for (const Proj* p : {&d.qkv, &d.o, &d.gate_up, &d.down, &d.conv, &d.sel})
      if (p->quant)
        d.bytes += velkora_kquant_quant_bytes(kFmt, p->N, p->K) +
                   velkora_kquant_meta_bytes(kFmt, p->N, p->K);
    trace.print(id == 0 ? "draft 0 step" : "draft 1 step", d.bytes);
    const auto t1 = Clock::now();
    const StepOut rows = draft_step(d, roads[1], x, false);
    const double rows_s = seconds_since(t1);

    Worst attn_worst, out_worst;
    for (int64_t r = 0; r < B; ++r) {
      attn_worst.where = out_worst.where = "block row " + std::to_string(r);
      compare(block.attn, r, rows.attn, r, H, kDraftAttnRoundings, attn_worst);
      compare(block.out, r, rows.out, r, H, kDraftRoundings, out_worst);
    }
    int same_picks = 0;
    for (size_t p = 0; p < block.picks.size(); ++p) same_picks += block.picks[p] == rows.picks[p];
    const bool pass = attn_worst.ratio <= 1 && out_worst.ratio <= 1 &&
                      same_picks == static_cast<int>(block.picks.size());
    std::printf(
        "    time: the block %.2f s, its rows one at a time %.2f s (weights built in %.1f s)"
        "\n",
        block_s, rows_s, build_s);
    std::printf(
        "    block vs rows one at a time, worst |difference| (its tolerance): attention "
        "half %s, MLP output %s",
        attn_worst.text().c_str(), out_worst.text().c_str());
    if (id == 1) std::printf(", selector picks equal %d of %zu", same_picks, block.picks.size());
    std::printf("  %s\n", pass ? "ok" : "FAILED");
    ok = ok && pass;
  }
  return ok;
}

}  // namespace layer
