// Geometry 3's QSA attention layer and a PLE step, as docs/qsa.md and docs/ple.md compose them.
//
// The attention: the fused QKV projection with its indexer output (4 index query heads of 128 and
// one index key row of 128 a token), q/k norm and rotation, the paged cache write; the index
// queries (normalised and weighted), the index keys pooled over blocks of 4 positions into a paged
// pool as they arrive (the streaming form, which carries an open block's rows between calls); the
// scores of every complete block and each row's top 2; the per-tile union of the rows' picks and
// their own block (the axis) with its mask plane; the QSA attention of each tile of 4 query rows
// over its axis; the gated output projection. A tile is one sequence's rows, so each request's
// rows of a call are padded to whole tiles with rows at position -1 (no key written, no pick).
//
// The PLE step on the attention output: a scalar gate per row from the row and the position's
// PLE key row, the gated PLE value row as the residual of a dilated causal convolution (width 4)
// of the value rows, whose last 3 rows each request carries in its state slot between calls.
//
// Checked like the other layers: each decode row against the same position of the reference
// requests' prefill.
#include "layer_common.h"

namespace layer {
namespace {

constexpr int64_t kTile = 4, kRatio = 4, kTopK = 2, kIdxHeads = 4, kIdxDim = 128, kIdxWidth = 640;
constexpr int64_t kPage = 16, kPleWidth = 4, kPleState = kPleWidth - 1;
constexpr int64_t kCells = 48;  // >= ratio x the union a tile can hold ((top-k + 1) x 4 blocks)

// A call's rows: each request's rows padded to whole tiles; padding rows carry position -1.
struct Tables {
  int64_t M = 0, real = 0, requests = 0, tiles = 0, max_entries = 1, x_blocks = 1;
  std::vector<int64_t> first_row;  // each request's first row (padded layout)
  std::vector<int32_t> count;      // each request's real rows
  int64_t *pos64 = nullptr, *pick_pos = nullptr, *produce_pos = nullptr;
  int32_t *rows = nullptr, *pos = nullptr, *slot_map = nullptr, *kv_lens = nullptr,
          *row_req = nullptr, *n_comp = nullptr, *n_entries = nullptr, *tile_req = nullptr,
          *offsets = nullptr, *compact_offsets = nullptr, *ple_read = nullptr, *ple_write = nullptr;
  int64_t* req_off = nullptr;
  void *x = nullptr, *ple_k = nullptr, *ple_v = nullptr;  // padded x; compact PLE rows
};

struct Weights {
  void *in_norm, *q_norm, *k_norm, *index_norm, *ple_conv, *ple_bias;
  Weight qkv, index, oproj;
  float *freq, *fvec, *f1;
  int64_t bytes;
};

struct Buffers {
  void *fused, *index_out, *q, *k, *attn, *attn_out, *iq, *keys, *proj_scratch, *oproj_scratch;
  void *index_pool, *carry, *ple_state, *ple_h, *ple_out;
  float *cos, *sin, *head_w, *f0, *scores, *gate, *gated;
  int64_t* produce_pos;
  int32_t *index_table, *sel, *sel_cnt, *axis_idx, *axis_cnt;
  int8_t* mask;
  int64_t index_stride, blocks;
};

// Copies each request's real rows (width elements of `elem` bytes) between the padded and the
// compact layout.
void compact(const Tables& t, const void* padded, void* dense, int64_t width, int64_t elem) {
  int64_t at = 0;
  for (int64_t i = 0; i < t.requests; ++i) {
    check(hipMemcpy(static_cast<char*>(dense) + at * width * elem,
                    static_cast<const char*>(padded) + t.first_row[i] * width * elem,
                    t.count[i] * width * elem, hipMemcpyDeviceToDevice),
          "hipMemcpy (compact rows)");
    at += t.count[i];
  }
}

void qsa_layer(const VelkoraModelConfig& c, const Weights& w, const Tables& t, const Buffers& b,
               int32_t* table, int64_t stride, void* k_cache, void* v_cache, bool decode) {
  const int64_t M = t.M;
  const int32_t mode = decode ? 2 : 0;
  // 1. input norm, the fused projection and the indexer's 640 columns
  check(velkora_qkv_proj(t.x, nullptr, w.in_norm, kEps, w.qkv.w, b.proj_scratch, b.fused, M, mode,
                         w.index.w, b.index_out, nullptr),
        "qkv_proj (with indexer)");
  // 2. q/k norm and rotation, keys and values into the cache (padding rows have no slot)
  check(velkora_rope_cos_sin(t.pos64, w.freq, b.cos, b.sin, M, nullptr), "rope_cos_sin");
  check(velkora_qk_norm_rope(b.fused, c.qkv_width, w.q_norm, w.k_norm, b.cos, b.sin, b.q, b.k, M,
                             kEps, nullptr),
        "qk_norm_rope");
  check(velkora_resolve_slots(table, stride, t.rows, t.pos, t.slot_map, M, kPage, nullptr),
        "resolve_slots");
  check(velkora_reshape_and_cache(b.k, static_cast<const uint16_t*>(b.fused) + c.v_offset,
                                  c.kv_heads * c.head_dim, c.qkv_width, k_cache, v_cache,
                                  t.slot_map, M, kPage, nullptr),
        "reshape_and_cache");
  // 3. the index: queries, keys pooled into the paged index-key pool (real rows only), scores
  //    of the complete blocks, each row's top picks
  check(velkora_qwen4exp_indexer_q(b.index_out, kIdxWidth, w.fvec, b.f0, w.f1, b.iq, M, kIdxHeads,
                                   kIdxDim, 1.0f, nullptr),
        "qwen4exp_indexer_q");
  compact(t, b.index_out, b.keys, kIdxWidth, 2);
  check(velkora_qwen4exp_qsa_produce(static_cast<uint16_t*>(b.keys) + kIdxHeads * kIdxDim,
                                     kIdxWidth, b.carry, b.produce_pos, t.compact_offsets,
                                     b.index_table, nullptr, nullptr, nullptr, nullptr,
                                     w.index_norm, nullptr, b.index_pool, t.requests,
                                     b.index_stride, 0, t.x_blocks, kIdxDim, kRatio, kEps, nullptr),
        "qwen4exp_qsa_produce");
  check(velkora_dsv4_indexer_scores(b.iq, b.index_pool, b.index_table, b.head_w, b.scores, t.n_comp,
                                    t.row_req, t.req_off, 0, t.requests, M, t.max_entries,
                                    t.max_entries, b.index_stride, kIdxHeads, kIdxDim, kPage,
                                    nullptr),
        "dsv4_indexer_scores");
  check(velkora_dsv4_indexer_topk_mask(b.scores, nullptr, b.sel, b.sel_cnt, t.pos64, t.row_req,
                                       t.n_entries, M, t.max_entries, 0, kTopK, kRatio, kTopK,
                                       nullptr),
        "dsv4_indexer_topk_mask");
  // 4. each tile's axis and mask, the QSA attention, the gated output projection
  check(velkora_qwen4exp_qsa_tile_axis(b.sel, b.sel_cnt, t.pick_pos, b.axis_idx, b.axis_cnt, b.mask,
                                       M, kTopK, kCells, kCells, b.blocks, kTile, kRatio, nullptr),
        "qwen4exp_qsa_tile_axis");
  check(velkora_qwen4exp_qsa_attn_prefill(
            b.q, k_cache, v_cache, b.attn, table, t.kv_lens, nullptr, stride, t.tiles,
            1.0f / std::sqrt(static_cast<float>(c.head_dim)), t.tile_req, b.mask, kCells,
            b.axis_idx, b.axis_cnt, kCells, kPage, nullptr, 0, 0, nullptr),
        "qwen4exp_qsa_attn_prefill");
  check(velkora_attn_out_scale_oproj(b.attn, static_cast<const uint16_t*>(b.fused) + c.gate_offset,
                                     c.qkv_width, w.oproj.w, b.oproj_scratch, b.attn_out, M, decode,
                                     nullptr),
        "attn_out_scale_oproj");
  // 5. PLE on the real rows: the gate from the attention output and the PLE key row, the
  //    convolution of the PLE value rows with the gated values as its residual
  compact(t, b.attn_out, b.ple_h, c.hidden, 2);
  check(velkora_qwen4exp_ple_gate(b.ple_h, t.ple_k, t.ple_v, b.gate, b.gated, t.real, 1, c.hidden,
                                  nullptr),
        "qwen4exp_ple_gate");
  check(velkora_qwen4exp_ple_conv(t.ple_v, b.ple_state, t.ple_read, t.compact_offsets, t.ple_write,
                                  b.gated, w.ple_conv, w.ple_bias, b.ple_out, t.requests, t.real,
                                  c.hidden, kPleWidth, 1, nullptr),
        "qwen4exp_ple_conv");
}

Tables make_tables(Arena& mem, const Call& call, const std::vector<Bf16>& x_host,
                   const std::vector<Bf16>& ple_k, const std::vector<Bf16>& ple_v, int64_t H,
                   int64_t index_stride) {
  Tables t;
  t.requests = static_cast<int64_t>(call.req.size());
  std::vector<int64_t> pos64, pick_pos, req_off;
  std::vector<int32_t> rows, pos, lens, row_req, n_comp, n_entries, tile_req, compact_offsets{0},
      ple_read, ple_write;
  Bf16 x, k, v;
  for (int i = 0; i < static_cast<int>(t.requests); ++i) {
    const int r = call.req[i], served = r % 2;
    const int32_t end = call.first[i] + call.count[i];
    const int64_t padded = (call.count[i] + kTile - 1) / kTile * kTile;
    t.first_row.push_back(static_cast<int64_t>(rows.size()));
    t.count.push_back(call.count[i]);
    for (int64_t j = 0; j < padded; ++j) {
      const bool real = j < call.count[i];
      const int32_t p = real ? call.first[i] + static_cast<int32_t>(j) : -1;
      rows.push_back(real ? r : -1);
      pos.push_back(p);
      pos64.push_back(std::max(p, 0));
      pick_pos.push_back(p);
      row_req.push_back(i);
      n_comp.push_back(real ? (p + 1) / static_cast<int32_t>(kRatio) : 0);
      if (real) {
        x.insert(x.end(), x_host[served].begin() + p * H, x_host[served].begin() + (p + 1) * H);
        k.insert(k.end(), ple_k[served].begin() + p * H, ple_k[served].begin() + (p + 1) * H);
        v.insert(v.end(), ple_v[served].begin() + p * H, ple_v[served].begin() + (p + 1) * H);
      } else {
        x.insert(x.end(), static_cast<size_t>(H), 0);
      }
    }
    for (int64_t j = 0; j < padded; j += kTile) tile_req.push_back(i);
    lens.push_back(end);
    n_entries.push_back(end / static_cast<int32_t>(kRatio));
    t.max_entries = std::max<int64_t>(t.max_entries, n_entries.back());
    t.x_blocks = std::max<int64_t>(t.x_blocks, (call.count[i] + 2 * kRatio - 2) / kRatio);
    req_off.push_back(i * index_stride);
    compact_offsets.push_back(compact_offsets.back() + call.count[i]);
    ple_read.push_back(call.decode ? r : -1);
    ple_write.push_back(r);
  }
  t.M = static_cast<int64_t>(rows.size());
  t.real = compact_offsets.back();
  t.tiles = static_cast<int64_t>(tile_req.size());
  // The positions the produce has absorbed are its own (read and written in place), not the call's.
  t.pos64 = mem.upload(pos64);
  t.pick_pos = mem.upload(pick_pos);
  t.rows = mem.upload(rows);
  t.pos = mem.upload(pos);
  t.slot_map = mem.alloc<int32_t>(t.M * 4);
  t.kv_lens = mem.upload(lens);
  t.row_req = mem.upload(row_req);
  t.n_comp = mem.upload(n_comp);
  t.n_entries = mem.upload(n_entries);
  t.tile_req = mem.upload(tile_req);
  t.compact_offsets = mem.upload(compact_offsets);
  t.ple_read = mem.upload(ple_read);
  t.ple_write = mem.upload(ple_write);
  t.req_off = mem.upload(req_off);
  t.x = mem.upload(x);
  t.ple_k = mem.upload(k);
  t.ple_v = mem.upload(v);
  return t;
}

// Roundings on the way to the attention output, as the full-attention layer's (input norm,
// projection, q/k norm and rope, attention, gate, output projection); the PLE output adds the
// gate's product and the convolution's one rounding, its input rows being the exact PLE values.
constexpr int kQsaRoundings = 6, kPleRoundings = kQsaRoundings + 2;

}  // namespace

bool run_qsa_layer(int32_t L0, int32_t L1) {
  if (velkora_select_geometry(3) != 0) return false;
  VelkoraModelConfig c;
  velkora_model_config(&c);
  const int64_t H = c.hidden;
  std::printf(
      "geometry 3, QSA attention: index of blocks of %lld positions, each row's top %lld "
      "blocks and its own, tiles of %lld query rows; then a PLE step (width %lld)\n",
      (long long)kRatio, (long long)kTopK, (long long)kTile, (long long)kPleWidth);
  Arena mem;
  const auto t_build = Clock::now();
  Weights w{};
  w.in_norm = mem.upload(random_bf16(H, 0.8f, 1.2f));
  w.q_norm = mem.upload(random_bf16(c.head_dim, 0.8f, 1.2f));
  w.k_norm = mem.upload(random_bf16(c.head_dim, 0.8f, 1.2f));
  w.index_norm = mem.upload(random_bf16(kIdxDim, 0.8f, 1.2f));
  w.qkv = make_weight(mem, kBf16, c.qkv_width, H, velkora_qkv_proj_shuffle_w, nullptr);
  w.index = make_weight(mem, kBf16, kIdxWidth, H, velkora_qkv_proj_index_shuffle_w, nullptr);
  w.oproj = make_weight(mem, kBf16, H, c.q_heads * c.head_dim,
                        velkora_attn_out_scale_oproj_shuffle_w, nullptr);
  std::vector<float> freq(32), fvec(kIdxDim), f1(kIdxHeads);
  for (int i = 0; i < 32; ++i) freq[i] = std::pow(1e7f, -static_cast<float>(i) / 32);
  for (auto& f : fvec) f = rng.uniform(0.8f, 1.2f);
  for (auto& f : f1) f = rng.uniform(0.5f, 1.5f);
  w.freq = mem.upload(freq);
  w.fvec = mem.upload(fvec);
  w.f1 = mem.upload(f1);
  w.ple_conv = mem.upload(random_bf16(kPleWidth * H, -0.5f, 0.5f));
  w.ple_bias = mem.upload(random_bf16(H, -0.1f, 0.1f));
  w.bytes = w.qkv.bytes + w.index.bytes + w.oproj.bytes + (kPleWidth + 1) * H * 2;
  const double build_s = seconds_since(t_build);

  std::vector<Call> calls;
  calls.push_back({false, {0, 1, 2, 3}, {0, 0, 0, 0}, {L0, L1, L0 + kSteps, L1 + kSteps}});
  for (int s = 0; s < kSteps; ++s) calls.push_back({true, {0, 1}, {L0 + s, L1 + s}, {1, 1}});
  const int32_t final_len[4] = {L0 + kSteps, L1 + kSteps, L0 + kSteps, L1 + kSteps};

  // The paged cache and the index-key pool, pages dealt to the four requests in turn.
  const int64_t stride = velkora_kv_blocks_for(L1 + kSteps, kPage);
  Buffers b{};
  b.index_stride = velkora_kv_blocks_for((L1 + kSteps) / kRatio, kPage);
  b.blocks = (L1 + kSteps + kRatio - 1) / kRatio;
  std::vector<int32_t> table(static_cast<size_t>(4 * stride), 0),
      index_table(static_cast<size_t>(4 * b.index_stride), 0);
  int32_t pages = 0, index_pages = 0;
  for (int64_t p = 0; p < stride; ++p)
    for (int r = 0; r < 4; ++r)
      if (p < velkora_kv_blocks_for(final_len[r], kPage)) table[r * stride + p] = pages++;
  for (int64_t p = 0; p < b.index_stride; ++p)
    for (int r = 0; r < 4; ++r)
      if (p < velkora_kv_blocks_for(final_len[r] / kRatio, kPage))
        index_table[r * b.index_stride + p] = index_pages++;
  int32_t* dtable = mem.upload(table);
  b.index_table = mem.upload(index_table);
  int64_t k_bytes = 0, v_bytes = 0;
  velkora_kv_pool_bytes(pages, kPage, 0, &k_bytes, &v_bytes);
  void* k_cache = mem.alloc(k_bytes);
  void* v_cache = mem.alloc(v_bytes);
  b.index_pool = mem.alloc(index_pages * kPage * kIdxDim * 2);
  // the produce's carry (8 rows of 128 a sequence) and absorbed positions start at zero, as does
  // PLE's state
  b.carry = mem.alloc(4 * 8 * kIdxDim * 2);
  b.produce_pos = mem.alloc<int64_t>(4 * 8);
  b.ple_state = mem.alloc(4 * kPleState * H * 2);
  check(hipMemset(b.carry, 0, 4 * 8 * kIdxDim * 2), "hipMemset");
  check(hipMemset(b.produce_pos, 0, 4 * 8), "hipMemset");

  std::vector<Bf16> x_host, ple_k, ple_v;
  for (int32_t L : {L0, L1}) {
    x_host.push_back(random_bf16((L + kSteps) * H, -1.0f, 1.0f));
    ple_k.push_back(random_bf16((L + kSteps) * H, -1.0f, 1.0f));
    ple_v.push_back(random_bf16((L + kSteps) * H, -1.0f, 1.0f));
  }
  std::vector<Tables> tables;
  for (const Call& call : calls)
    tables.push_back(make_tables(mem, call, x_host, ple_k, ple_v, H, b.index_stride));

  const int64_t Mp = tables[0].M, Md = tables[1].M;
  b.fused = mem.alloc(Mp * c.qkv_width * 2);
  b.index_out = mem.alloc(Mp * kIdxWidth * 2);
  b.keys = mem.alloc(Mp * kIdxWidth * 2);
  b.q = mem.alloc(Mp * c.q_heads * c.head_dim * 2);
  b.k = mem.alloc(Mp * c.kv_heads * c.head_dim * 2);
  b.attn = mem.alloc(Mp * c.q_heads * c.head_dim * 2);
  b.attn_out = mem.alloc(Mp * H * 2);
  b.iq = mem.alloc(Mp * kIdxHeads * kIdxDim * 2);
  b.proj_scratch =
      mem.alloc(std::max(velkora_qkv_proj_scratch_bytes(Mp), velkora_qkv_proj_scratch_bytes(Md)));
  b.oproj_scratch = mem.alloc(std::max(velkora_attn_out_scale_oproj_scratch_bytes(Mp),
                                       velkora_attn_out_scale_oproj_scratch_bytes(Md)));
  b.cos = mem.alloc<float>(Mp * 32 * 4);
  b.sin = mem.alloc<float>(Mp * 32 * 4);
  b.head_w = mem.upload(std::vector<float>(static_cast<size_t>(Mp * kIdxHeads), 1.0f));
  b.f0 = b.head_w;  // unit head weights: the scale sits in f1
  b.scores = mem.alloc<float>(Mp * tables[0].max_entries * 4);
  b.sel = mem.alloc<int32_t>(Mp * kTopK * 4);
  b.sel_cnt = mem.alloc<int32_t>(Mp * 4);
  b.axis_idx = mem.alloc<int32_t>(Mp / kTile * kCells * 4);
  b.axis_cnt = mem.alloc<int32_t>(Mp / kTile * 4);
  b.mask = mem.alloc<int8_t>(Mp * kCells);
  b.ple_h = mem.alloc(Mp * H * 2);
  b.ple_out = mem.alloc(Mp * H * 2);
  b.gate = mem.alloc<float>(Mp * 4);
  b.gated = mem.alloc<float>(Mp * H * 4);

  Worst attn_worst, ple_worst;
  double prefill_s = 0, decode_s = 0;
  Bf16 pre_attn, pre_ple;
  const int64_t E = tables[0].max_entries;
  std::vector<float> pre_scores(static_cast<size_t>(Mp * E));
  int near_ties = 0;
  for (size_t k = 0; k < calls.size(); ++k) {
    const Tables& t = tables[k];
    const bool decode = calls[k].decode;
    StepTrace trace(k == 1);
    const auto t0 = Clock::now();
    qsa_layer(c, w, t, b, dtable, stride, k_cache, v_cache, decode);
    check(velkora_synchronize(nullptr), "synchronize");
    (decode ? decode_s : prefill_s) += seconds_since(t0);
    trace.print("QSA attention + PLE", w.bytes);
    Bf16 attn = download(b.attn_out, t.M * H), ple = download(b.ple_out, t.real * H);
    if (!decode) {
      check(hipMemcpy(pre_scores.data(), b.scores, pre_scores.size() * 4, hipMemcpyDeviceToHost),
            "hipMemcpy");
      pre_attn = std::move(attn);
      pre_ple = std::move(ple);
      continue;
    }
    // decode row of request i: padded row first_row[i], compact row i; its reference's prefill
    // row: padded first_row[i + 2] + position, compact offset of request i + 2 + position
    const Tables& pre = tables[0];
    for (int i = 0; i < 2; ++i) {
      const int32_t p = calls[k].first[i];
      int64_t compact_ref = 0;
      for (int j = 0; j < i + 2; ++j) compact_ref += pre.count[j];
      const int64_t rp = pre.first_row[i + 2] + p;
      if (!selection_settled(&pre_scores[rp * E], (p + 1) / kRatio, kTopK)) {
        ++near_ties;
        continue;
      }
      attn_worst.where = ple_worst.where = position_of(calls[k], i);
      compare(attn, t.first_row[i], pre_attn, pre.first_row[i + 2] + p, H, kQsaRoundings,
              attn_worst);
      compare(ple, i, pre_ple, compact_ref + p, H, kPleRoundings, ple_worst);
    }
  }
  const bool pass = attn_worst.ratio <= 1 && ple_worst.ratio <= 1;
  std::printf("  QSA attention + PLE: projections bf16 (QKV with the indexer's 640 columns)\n");
  std::printf(
      "    time per call: prefill of %lld rows (%lld with tile padding) %.2f s, decode of 2 "
      "rows %.2f s (weights built in %.1f s)\n",
      (long long)tables[0].real, (long long)Mp, prefill_s, decode_s / kSteps, build_s);
  std::printf(
      "    decode vs prefill, worst |difference| (its tolerance): attention output %s, "
      "PLE output %s  %s\n",
      attn_worst.text().c_str(), ple_worst.text().c_str(), pass ? "ok" : "FAILED");
  if (near_ties)
    std::printf("    decode rows at a near tie of the index's top %lld, not compared: %d of %d\n",
                (long long)kTopK, near_ties, 2 * kSteps);
  return pass;
}

}  // namespace layer
