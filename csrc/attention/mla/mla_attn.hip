// Latent paged attention of geometry 2, prefill (mla_attn.h, docs/mla_attention.md): the entries
// and the launches of the four latent instances of the paged prefill template.
#include <velkora/device.h>
#include <velkora/report.h>

#include "attention/full/paged_prefill.h"
#include "attention/full/paged_prefill_kernel.h"
#include "attention/mla/mla_attn.h"
#include "device/checks.h"
#include "device/device_config.h"
#include "device/geometry.h"

namespace velkora {
namespace {

template <MlaInstance I>
constexpr MlaInstanceRow kRow = kMlaInstances[static_cast<int>(I)];
static_assert(kRow<MlaInstance::Selection>.selection && !kRow<MlaInstance::Compressed>.selection);

template <MlaInstance I>
constexpr auto kMlaKernel =
    &paged_gqa_flash_attn_prefill_kernel<64, 1, 512, 16, false, true, true, kRow<I>.compressed,
                                         kRow<I>.block, true, kRow<I>.selection, false, false,
                                         false>;

// Grid (rows), 512 threads, no dynamic LDS; the groups the instance does not read go as null and
// 0 (kMlaInstances).
template <MlaInstance I>
hipError_t launch_mla(const vk::bf16* q, const vk::bf16* k_cache, const vk::bf16* v_cache,
                      vk::bf16* out, const int32_t* block_table, const int32_t* kv_lens,
                      const int32_t* q_start, int64_t requests, int64_t block_table_stride,
                      int32_t rows, float scale, const int32_t* q_block_map, const float* sink,
                      int32_t window, const MlaCompressedGroup& g, hipStream_t stream) {
  constexpr MlaInstanceRow row = kRow<I>;
  constexpr MlaCompressedGroup kNone{};
  const MlaCompressedGroup& c = row.compressed ? g : kNone;
  const MlaCompressedGroup& s = row.selection ? g : kNone;
  return vk::launch<kMlaKernel<I>>(
      dim3(static_cast<uint32_t>(rows), 1, 1), dim3(prefill::kThreads, 1, 1), 0, stream, q, k_cache,
      v_cache, static_cast<const uint16_t*>(nullptr), static_cast<const uint16_t*>(nullptr), out,
      block_table, kv_lens, q_start, requests, block_table_stride, scale, q_block_map, sink, window,
      c.ck_cache, c.cv_cache, c.c_table, row.selection ? nullptr : c.c_mask_rows,
      row.selection ? nullptr : c.c_mask, c.c_table_stride,
      row.selection ? int64_t{0} : c.c_mask_stride, s.sel, s.sel_cnt, s.sel_stride,
      static_cast<const vk::bf16*>(nullptr), int64_t{0}, int64_t{0});
}

// Page, then geometry: every entry's first two checks.
void check_page_and_geometry(int64_t page) {
  if (page != kKvPageSize) fail_kv_page(page);
  const int32_t g = active_geometry();
  if (g != kDeepSeekV4Flash) fail_geometry(g);
}

// What every prefill entry launches with, after rows = 0: rows within the template's token limit,
// the counts and strides, and every array the kernel reads or writes (q, out and the key pools
// are moved in 16-byte vectors). The value pools are never read.
void check_mla_args(const char* op, const vk::bf16* q, const vk::bf16* k_cache, const vk::bf16* out,
                    const int32_t* block_table, const int32_t* kv_lens, const int32_t* q_start,
                    int64_t requests, int64_t block_table_stride, int32_t rows,
                    const int32_t* q_block_map) {
  check_range(op, "rows", rows, 1, kPagedPrefillMaxTokens[kDeepSeekV4Flash]);
  check_nonneg(op, "requests", requests);
  check_nonneg(op, "block_table_stride", block_table_stride);
  check_not_null(op, "q", q);
  check_aligned16(op, "q", q);
  check_not_null(op, "k_cache", k_cache);
  check_aligned16(op, "k_cache", k_cache);
  check_not_null(op, "out", out);
  check_aligned16(op, "out", out);
  check_not_null(op, "block_table", block_table);
  check_not_null(op, "kv_lens", kv_lens);
  check_not_null(op, "q_start", q_start);
  check_not_null(op, "q_block_map", q_block_map);
}

// The compressed group as the launch reads it: the mask form reads the counts, the mask and its
// stride; the selection form the counts of the selection and its stride.
void check_mla_group(const char* op, const MlaCompressedGroup& g) {
  check_nonneg(op, "c_table_stride", g.c_table_stride);
  if (g.sel)
    check_nonneg(op, "sel_stride", g.sel_stride);
  else
    check_nonneg(op, "c_mask_stride", g.c_mask_stride);
  check_not_null(op, "ck_cache", g.ck_cache);
  check_aligned16(op, "ck_cache", g.ck_cache);
  check_not_null(op, "c_table", g.c_table);
  if (g.sel)
    check_not_null(op, "sel_cnt", g.sel_cnt);
  else
    check_not_null(op, "c_mask_rows", g.c_mask_rows);
}

template <MlaInstance I>
void raw_entry(const char* op, const vk::bf16* q, const vk::bf16* k_cache, const vk::bf16* v_cache,
               vk::bf16* out, const int32_t* block_table, const int32_t* kv_lens,
               const int32_t* q_start, int64_t requests, int64_t block_table_stride, int32_t rows,
               float scale, const int32_t* q_block_map, const float* sink, int32_t window,
               int64_t page, hipStream_t stream) {
  check_page_and_geometry(page);
  if (rows == 0) return;  // nothing to attend: an empty grid is not a launch
  check_mla_args(op, q, k_cache, out, block_table, kv_lens, q_start, requests, block_table_stride,
                 rows, q_block_map);
  (void)launch_mla<I>(q, k_cache, v_cache, out, block_table, kv_lens, q_start, requests,
                      block_table_stride, rows, scale, q_block_map, sink, window,
                      MlaCompressedGroup{}, stream);
}

}  // namespace

void dsv4_mla_attn_prefill(const vk::bf16* q, const vk::bf16* k_cache, const vk::bf16* v_cache,
                           vk::bf16* out, const int32_t* block_table, const int32_t* kv_lens,
                           const int32_t* q_start, int64_t requests, int64_t block_table_stride,
                           int32_t rows, float scale, const int32_t* q_block_map, const float* sink,
                           int32_t window, int64_t page, hipStream_t stream) {
  raw_entry<MlaInstance::Plain>("dsv4_mla_attn_prefill", q, k_cache, v_cache, out, block_table,
                                kv_lens, q_start, requests, block_table_stride, rows, scale,
                                q_block_map, sink, window, page, stream);
}

void dsv4_mla_attn_prefill_block(const vk::bf16* q, const vk::bf16* k_cache,
                                 const vk::bf16* v_cache, vk::bf16* out, const int32_t* block_table,
                                 const int32_t* kv_lens, const int32_t* q_start, int64_t requests,
                                 int64_t block_table_stride, int32_t rows, float scale,
                                 const int32_t* q_block_map, const float* sink, int32_t window,
                                 int64_t page, hipStream_t stream) {
  raw_entry<MlaInstance::Block>("dsv4_mla_attn_prefill_block", q, k_cache, v_cache, out,
                                block_table, kv_lens, q_start, requests, block_table_stride, rows,
                                scale, q_block_map, sink, window, page, stream);
}

hipError_t launch_dsv4_mla_prefill_compressed(
    const vk::bf16* q, const vk::bf16* k_cache, const vk::bf16* v_cache, vk::bf16* out,
    const int32_t* block_table, const int32_t* kv_lens, const int32_t* q_start, int64_t requests,
    int64_t block_table_stride, int32_t rows, float scale, const int32_t* q_block_map,
    const float* sink, int32_t window, const vk::bf16* ck_cache, const vk::bf16* cv_cache,
    const int32_t* c_table, const int32_t* c_mask_rows, const int8_t* c_mask,
    int64_t c_table_stride, int64_t c_mask_stride, const int32_t* sel, const int32_t* sel_cnt,
    int64_t sel_stride, hipStream_t stream) {
  const MlaCompressedGroup g{ck_cache,       cv_cache,      c_table, c_mask_rows, c_mask,
                             c_table_stride, c_mask_stride, sel,     sel_cnt,     sel_stride};
  return (sel ? launch_mla<MlaInstance::Selection>
              : launch_mla<MlaInstance::Compressed>)(q, k_cache, v_cache, out, block_table, kv_lens,
                                                     q_start, requests, block_table_stride, rows,
                                                     scale, q_block_map, sink, window, g, stream);
}

void dsv4_mla_attn_prefill_compressed(
    const vk::bf16* q, const vk::bf16* k_cache, const vk::bf16* v_cache, vk::bf16* out,
    const int32_t* block_table, const int32_t* kv_lens, const int32_t* q_start, int64_t requests,
    int64_t block_table_stride, int32_t rows, float scale, const int32_t* q_block_map,
    const float* sink, int32_t window, const vk::bf16* ck_cache, const vk::bf16* cv_cache,
    const int32_t* c_table, const int32_t* c_mask_rows, const int8_t* c_mask,
    int64_t c_table_stride, int64_t c_mask_stride, int64_t page, const int32_t* sel,
    const int32_t* sel_cnt, int64_t sel_stride, hipStream_t stream) {
  constexpr const char* kOp = "dsv4_mla_attn_prefill_compressed";
  check_page_and_geometry(page);
  if (rows == 0) return;
  const MlaCompressedGroup g{ck_cache,       cv_cache,      c_table, c_mask_rows, c_mask,
                             c_table_stride, c_mask_stride, sel,     sel_cnt,     sel_stride};
  check_mla_args(kOp, q, k_cache, out, block_table, kv_lens, q_start, requests, block_table_stride,
                 rows, q_block_map);
  check_mla_group(kOp, g);
  (void)launch_dsv4_mla_prefill_compressed(
      q, k_cache, v_cache, out, block_table, kv_lens, q_start, requests, block_table_stride, rows,
      scale, q_block_map, sink, window, ck_cache, cv_cache, c_table, c_mask_rows, c_mask,
      c_table_stride, c_mask_stride, sel, sel_cnt, sel_stride, stream);
}

int64_t dsv4_mla_raw_ring_blocks(int64_t a, int64_t b, int64_t c) {
  constexpr const char* kOp = "dsv4_mla_raw_ring_blocks";
  const int32_t g = active_geometry();
  if (g != kDeepSeekV4Flash) fail_geometry(g);
  check_nonneg(kOp, "a", a);
  check_nonneg(kOp, "b", b);
  check_range(kOp, "c", c, 1, INT64_MAX);
  return checked_add(kOp, checked_add(kOp, checked_add(kOp, a, b), c), 125) / c;
}


// ---- split decode ----------------------------------------------------------------------------

namespace {
constexpr int kMlaPartialFloats = static_cast<int>(kMlaSplitPartialBytes / 4);
constexpr int kMlaStatsFloats = static_cast<int>(kMlaSplitStatsBytes / 4);
static_assert(kMlaPartialFloats == prefill::kMlaHeads * prefill::kMlaDim &&
              kMlaStatsFloats == 2 * prefill::kMlaHeads);

// The last slot of a row: merges the row's `working` partials (slots s0 ..) into its output row.
// Per head h: m = max m_s, f_s = 2^(m_s - m), l = sum l_s f_s plus the sink's weight (when l > 0),
// out = (sum o_s f_s) / l rounded to bf16 (0 when l = 0). Slot order fixed: deterministic.
VK_DEVICE void mla_merge_row(prefill::MlaLds& lds, int t, const float* partial, const float* stats,
                             int s0, int working, const float* sink, vk::bf16* orow) {
  using namespace prefill;
  float* f = reinterpret_cast<float*>(lds.k);  // [slot][head] factors (16 KiB at most)
  float* inv = lds.l;
  if (t < kMlaHeads) {
    float m = kLowest;
    for (int j = 0; j < working; ++j) m = __builtin_fmaxf(m, stats[(s0 + j) * kMlaStatsFloats + t]);
    float l = 0.0f;
    for (int j = 0; j < working; ++j) {
      const float* st = stats + (s0 + j) * kMlaStatsFloats;
      const float w = vk::exp2f_ftz(st[t] - m);
      f[j * kMlaHeads + t] = w;
      l += st[kMlaHeads + t] * w;
    }
    if (sink != nullptr && l > 0.0f) l += vk::exp2f_ftz(sink[t] * kLog2e - m);
    inv[t] = l > 0.0f ? 1.0f / l : 0.0f;
  }
  vk::lds_barrier();
  // 8 values a thread a step: 64 heads x 512 values in 8 steps; the slots' values loaded 4 slots
  // at a time (one round trip each), added in slot order.
  constexpr int kChunks = kMlaHeads * kMlaDim / 8, kBatch = 4;
#pragma unroll 1
  for (int c = t; c < kChunks; c += kThreads) {
    const int h = c / (kMlaDim / 8), d = c % (kMlaDim / 8) * 8;
    float acc[8] = {0, 0, 0, 0, 0, 0, 0, 0};
#pragma unroll 1
    for (int j0 = 0; j0 < working; j0 += kBatch) {
      vk::u32x4 x[kBatch][2];
#pragma unroll
      for (int j = 0; j < kBatch; ++j)
        if (j0 + j < working) {
          const float* src = partial + static_cast<int64_t>(s0 + j0 + j) * kMlaPartialFloats +
                             h * kMlaDim + d;
          x[j][0] = vk::load16(src);
          x[j][1] = vk::load16(src + 4);
        }
      vk::schedule_fence();  // the loads above stay in flight together
#pragma unroll
      for (int j = 0; j < kBatch; ++j)
        if (j0 + j < working) {
          const float w = f[(j0 + j) * kMlaHeads + h];
#pragma unroll
          for (int e = 0; e < 4; ++e) {
            acc[e] += vk::bits_float(x[j][0][e]) * w;
            acc[4 + e] += vk::bits_float(x[j][1][e]) * w;
          }
        }
    }
    vk::u32x4 o;
#pragma unroll
    for (int e = 0; e < 4; ++e)
      o[e] = static_cast<uint32_t>(vk::to_bf16(acc[2 * e] * inv[h]).bits) |
             static_cast<uint32_t>(vk::to_bf16(acc[2 * e + 1] * inv[h]).bits) << 16;
    vk::store16(orow + h * kMlaDim + d, o);
  }
}
// ---- one row: head groups x key chunks --------------------------------------------------------
// At one row the slots split the heads as well as the keys: unit (g, c) attends head group g (16
// heads: one WMMA row tile) over key chunk c, so a chunk's keys are read by the 4 units of its
// group set (close together in time: L2 hits after the first) and the partials are 16 x 512 fp32 a
// unit, 128 KiB a chunk. Inside a block, wave w takes key half kh = w / 8 of a trip's 32 keys (a
// tile of 16) and value eighth de = w % 8 (64 of the 512 values): it scores its 16 heads against
// its tile over its 64 values (4 WMMAs; the eight eighths meet in LDS), and owns the 16 x 64 output
// block of its heads and values (4 WMMAs a trip). The two key halves keep their own online softmax,
// spread over the waves of the half (wave de runs heads 2 de and 2 de + 1), and are merged when the
// chunk ends: wave (de, kh) then holds heads 8 kh .. 8 kh + 7 of its values, writes them to the
// chunk's partial and counts its arrival; the last of the chunks' waves of the same heads and
// values merges them. A wave's keys stay its own: it loads them to registers (the score operand)
// and copies them to a stage of its own in LDS (the transposed value operand), so the block meets
// at two barriers a trip.
constexpr int kGroupHeads = 16, kGroups = prefill::kMlaHeads / kGroupHeads;
constexpr int kMaxChunks = 4;       // key chunks of one row: at most 4 partials a group to merge
constexpr int kMinChunkTrips = 4;   // trips of 32 keys a chunk takes at least
constexpr int kStageRow = 64 + 8;   // a stage row: 64 values and a pad chunk
constexpr int kBatchTrips = 16;     // trips whose keys the block describes at once (a key a thread)
constexpr int kAhead = 3;           // trips whose keys a lane looks up itself before the first

// The source of a key the row does not attend: a wave's 64 values of zeros (never the pools). In
// global memory, as the pools are, so that the key loads stay global loads.
alignas(16) static __device__ uint32_t kNoKey[32] = {};

struct alignas(16) MlaGroupLds {
  // per wave: its 16 keys x 64 values; after the chunk, the half of its output block that its
  // partner of the other key half merges (fp32 [row 0..3][b][lane])
  vk::bf16 stage[prefill::kWaves][16 * kStageRow];
  // each eighth's partial scores: [kh][row pair e][eighth][lane]
  float part[2][8][8][32];
  vk::bf16 p[2][kGroupHeads * 16];  // weights of each half's tile, [row][key]
  float alpha[2][kGroupHeads];      // each half's rescale factor of the running output
  float tm[2][kGroupHeads], tl[2][kGroupHeads];  // each half's maxima and sums, for the merge
  // Key k of trip i of a batch (tile 2 trip + k / 16) at [batch % 2][32 i + k]: its pool slot
  // (page x 16 + offset: int32 below 2^27 pages, 2 TiB of keys), -1 when the row does not.
  int32_t slot[2][kBatchTrips * 32];
};

// The units of a row of `ntiles` key tiles over `slots` slots: key chunks (at least one, at most
// kMaxChunks and slots / 4, each at least kMinChunkTrips trips of 32 keys when the row has them).
VK_DEVICE int group_chunks(int ntiles, int slots) {
  const int pairs = (ntiles + 1) / 2;
  int c = (pairs + kMinChunkTrips - 1) / kMinChunkTrips;
  c = c < kMaxChunks ? c : kMaxChunks;
  c = c < slots / kGroups ? c : slots / kGroups;
  return c > 1 ? c : 1;
}

// A key's pool slot in two steps (mla_describe's result as page x 16 + offset, -1 when not
// attended), so that the first loads of several keys are in flight together: step 1 reads the
// raw block table, the selection or the mask byte; step 2 the compressed table.
struct KeyLookup {
  int32_t v;  // raw: the page (-1: none); compressed: the position j (-1: none)
  bool raw;
  int k;
};
template <bool SEL>
VK_DEVICE KeyLookup lookup_first(const prefill::MlaKeys& r, int tile, int k,
                                 const int32_t* block_table, int64_t block_table_stride,
                                 const int8_t* c_mask, int64_t c_mask_stride, const int32_t* sel,
                                 int64_t sel_stride) {
  KeyLookup x{-1, tile < r.nraw, k};
  if (x.raw) {
    const int64_t pg = r.lo / 16 + tile, kp = pg * 16 + k;
    if (kp >= r.lo && kp <= r.pos) x.v = block_table[r.req * block_table_stride + pg];
  } else {
    const int64_t e = static_cast<int64_t>(tile - r.nraw) * 16 + k;
    if (e < r.n) {
      if constexpr (SEL)
        x.v = sel[r.row * sel_stride + e];
      else
        x.v = c_mask == nullptr || c_mask_stride == 0 || c_mask[r.row * c_mask_stride + e] != 0
                  ? static_cast<int32_t>(e)
                  : -1;
    }
  }
  return x;
}
// Step 2 of N keys: the compressed table's entries loaded together, then the slots.
template <int N>
VK_DEVICE void lookup_slots(const prefill::MlaKeys& r, const KeyLookup (&x)[N],
                            const int32_t* c_table, int64_t c_table_stride, int32_t (&slot)[N]) {
  int32_t page[N];
#pragma unroll
  for (int i = 0; i < N; ++i) {
    page[i] = x[i].raw ? x[i].v : -1;
    if (!x[i].raw && x[i].v >= 0) page[i] = c_table[r.req * c_table_stride + x[i].v / 16];
  }
  vk::schedule_fence();  // the loads above stay in flight together
#pragma unroll
  for (int i = 0; i < N; ++i)
    slot[i] = page[i] < 0 ? -1 : page[i] * 16 + (x[i].raw ? x[i].k : x[i].v % 16);
}

template <bool SEL>
VK_DEVICE void mla_decode_one_row(
    const vk::bf16* q, const vk::bf16* k_cache, vk::bf16* out, const int32_t* block_table,
    const int32_t* kv_lens, const int32_t* q_start, int64_t block_table_stride, float scale,
    const int32_t* q_block_map, const float* sink, int32_t window, const vk::bf16* ck_cache,
    const int32_t* c_table, const int32_t* c_mask_rows, const int8_t* c_mask,
    int64_t c_table_stride, int64_t c_mask_stride, float* partial, float* stats,
    const int32_t* sel, const int32_t* sel_cnt, int64_t sel_stride) {
  using namespace prefill;
  constexpr int D = kMlaDim;
  __shared__ MlaGroupLds lds;
  const int t = static_cast<int>(threadIdx.x), lane = static_cast<int>(vk::lane_id());
  const int wave = vk::readfirstlane(t / vk::kWaveSize);
  const int col = lane % 16, half = lane / 16;
  const int kh = wave / 8, de = wave % 8;
  const int slots = static_cast<int>(gridDim.x), s = static_cast<int>(blockIdx.x);
  MlaKeys r;
  if (!mla_row_keys<true, false, SEL>(r, 0, kv_lens, q_start, q_block_map, window, c_mask_rows,
                                       sel_cnt))
    return;  // the pair names no token: no row to write
  const int ntiles = r.ntiles;
  const int pairs = (ntiles + 1) / 2;
  const int chunks = vk::readfirstlane(group_chunks(ntiles, slots));
  uint32_t* arrived = reinterpret_cast<uint32_t*>(stats + slots * kMlaStatsFloats);
  const float sl2 = scale * kLog2e;
  auto first = [&](int tile, int k) {
    return lookup_first<SEL>(r, tile, k, block_table, block_table_stride, c_mask, c_mask_stride,
                             sel, sel_stride);
  };
  auto slot_of = [&](const KeyLookup& x) {
    const KeyLookup xs[1] = {x};
    int32_t sl[1];
    lookup_slots(r, xs, c_table, c_table_stride, sl);
    return sl[0];
  };
  // Key t of batch b of a chunk starting at trip p0 (trip p0 + 16 b + t / 32, below p1), step 1.
  auto batch_key = [&](int p0, int p1, int b) {
    const int trip = p0 + b * kBatchTrips + t / 32;
    return trip < p1 ? first(2 * trip + (t % 32) / 16, t % 16) : KeyLookup{-1, true, 0};
  };
  // The slot of this lane's key of trip i of the chunk (key `col` of tile 2 trip + kh).
  auto key_slot = [&](int i) {
    return lds.slot[(i / kBatchTrips) % 2][(i % kBatchTrips) * 32 + kh * 16 + col];
  };
  // This lane's key of the trip, values 64 de ..: the score operand's four 16-value steps, two
  // 16-byte chunks each (both half-waves load the same key); a key the row does not attend
  // (slot -1) comes from kNoKey.
  const vk::bf16* no_key = reinterpret_cast<const vk::bf16*>(kNoKey);
  auto load = [&](int trip, int32_t sl, vk::u32x4 (&regs)[4][2]) {
    const vk::bf16* pool = 2 * trip + kh < r.nraw ? k_cache : ck_cache;
    const vk::bf16* src =
        sl >= 0 ? pool + kv::key_offset(sl / 16, 0, sl % 16, de * 64, 1, D) : no_key;
#pragma unroll
    for (int ks = 0; ks < 4; ++ks)
#pragma unroll
      for (int j = 0; j < 2; ++j) regs[ks][j] = vk::load16(src + ks * 16 + j * 8);
  };
  vk::bf16* stage = lds.stage[wave];

  for (int u = s; u < kGroups * chunks; u += slots) {
    const int g = u % kGroups, c = u / kGroups;
    const int p0 = c * pairs / chunks, p1 = (c + 1) * pairs / chunks;
    if (u != s) vk::lds_barrier();  // the unit before is done with the LDS
    // This wave's score operand: heads 16 g + col, values 64 de ..
    vk::i16x16 qa[4];
    const vk::bf16* qrow = q + (r.row * kMlaHeads + g * kGroupHeads + col) * D + de * 64;
#pragma unroll
    for (int ks = 0; ks < 4; ++ks)
      qa[ks] = join(vk::load16(qrow + ks * 16), vk::load16(qrow + ks * 16 + 8));
    // The keys of the chunk's first two batches (to LDS, read from trip p0 + 3 on) and this lane's
    // own key of the first kAhead trips, looked up together: two dependent L2 reads before the
    // first key load, no barrier.
    int32_t ahead[kAhead];
    {
      KeyLookup x[kAhead + 2];
      x[kAhead] = batch_key(p0, p1, 0);
      x[kAhead + 1] = batch_key(p0, p1, 1);
#pragma unroll
      for (int i = 0; i < kAhead; ++i)
        x[i] = p0 + i < p1 ? first(2 * (p0 + i) + kh, col) : KeyLookup{-1, true, 0};
      int32_t sl[kAhead + 2];
      lookup_slots(r, x, c_table, c_table_stride, sl);
#pragma unroll
      for (int i = 0; i < kAhead; ++i) ahead[i] = sl[i];
      lds.slot[0][t] = sl[kAhead];
      lds.slot[1][t] = sl[kAhead + 1];
    }
    vk::f32x8 o[4];
#pragma unroll
    for (int b = 0; b < 4; ++b) o[b] = vk::f32x8{0, 0, 0, 0, 0, 0, 0, 0};
    // the running maximum and sum of row 2 de + half of key half kh (every lane of the half-wave)
    float m_own = kLowest, l_own = 0.0f;

    // O = alpha O + P V of trip `trip` (its keys in the wave's stage, P and alpha in LDS).
    auto pv = [&]() {
      vk::f32x8 alpha;
#pragma unroll
      for (int e = 0; e < 8; ++e) alpha[e] = lds.alpha[kh][2 * e + half];
#pragma unroll
      for (int b = 0; b < 4; ++b) o[b] *= alpha;
      const vk::bf16* pp = lds.p[kh] + col * 16;
      const vk::i16x16 pa = join(lds_load16(pp), lds_load16(pp + 8));
#pragma unroll
      for (int b = 0; b < 4; ++b) {
        vk::i16x16 vb;
#pragma unroll
        for (int k = 0; k < 16; ++k)
          vb[k] = static_cast<short>(stage[k * kStageRow + b * 16 + col].bits);
        o[b] = vk::wmma_bf16(pa, vb, o[b]);
      }
    };

    using Keys = vk::u32x4[4][2];
    // Slots of this lane's keys of the next two loads (trips p + 1 and p + 2 of an even trip p).
    int32_t next1 = ahead[1], next2 = ahead[2];
    // Trip p: P V of the trip before, the scores of this one (keys in `use`, slot `use_slot`), its
    // softmax. The trips go in pairs: an even trip loads the keys of the next two (p + 1 into
    // `other`, p + 2 into `use` once its scores and stage are done), so one DRAM round trip serves
    // two trips, and after its first barrier reads the slots of the two after those.
    auto trip = [&]<bool kEven>(int p, Keys& use, int32_t& use_slot, Keys& other,
                                int32_t& other_slot) {
      const int i = p - p0;
      const bool attended = use_slot >= 0;
      if constexpr (kEven) {
        load(p + 1, next1, other);
        other_slot = next1;
      }
      if (p > p0) pv();
      // Partial scores of the 16 heads against the wave's tile over its 64 values.
      vk::f32x8 acc = {0, 0, 0, 0, 0, 0, 0, 0};
#pragma unroll
      for (int ks = 0; ks < 4; ++ks) acc = vk::wmma_bf16(qa[ks], join(use[ks][0], use[ks][1]), acc);
#pragma unroll
      for (int e = 0; e < 8; ++e) lds.part[kh][e][de][lane] = acc[e];
      // The value operand of the next P V: the tile to the stage, key `col` (both half-waves
      // write the same values).
#pragma unroll
      for (int ks = 0; ks < 4; ++ks)
#pragma unroll
        for (int j = 0; j < 2; ++j)
          lds_store16(stage + col * kStageRow + ks * 16 + j * 8, use[ks][j]);
      if constexpr (kEven) {
        load(p + 2, next2, use);
        use_slot = next2;
      }
      vk::lds_barrier();
      if constexpr (kEven) {
        next1 = p + 3 < p1 ? key_slot(i + 3) : -1;
        next2 = p + 4 < p1 ? key_slot(i + 4) : -1;
      }
      // Online softmax of key half kh's tile, row 2 de + half (lane: key `col`), base 2: the eight
      // eighths' partial scores added in eighth order.
      {
        const float* ps = lds.part[kh][de][0] + lane;
        float x = ps[0];
#pragma unroll
        for (int j = 1; j < 8; ++j) x += ps[32 * j];
        const float sc = attended ? x * sl2 : kNegInf;
        const float m_new = half_max(sc, m_own);
        const uint32_t hi = bf16_hi_rne_weight(vk::exp2f_ftz(sc - m_new));
        lds.p[kh][(2 * de + half) * 16 + col] =
            vk::bf16::from_bits(static_cast<uint16_t>(hi >> 16));
        const float alpha = vk::exp2f_ftz(m_own - m_new);
        float w = vk::bits_float(hi);
        w = vk::add_xor_reg<8>(w, w);
        w = vk::add_xor_reg<4>(w, w);
        w = vk::add_xor_reg<2>(w, w);
        w = vk::add_xor_reg<1>(w, w);
        l_own = l_own * alpha + w;
        m_own = m_new;
        if (col == 0) lds.alpha[kh][2 * de + half] = alpha;
      }
      vk::lds_barrier();
    };
    Keys ka, kb;
    int32_t sa = ahead[0], sb = -1;
    if (p0 < p1) load(p0, ahead[0], ka);
    for (int pb = p0; pb < p1; pb += kBatchTrips) {
      // the next batch, a batch ahead (written before the barriers of this batch's first trip;
      // batches 0 and 1 before the first)
      if (pb > p0 && pb + kBatchTrips < p1)
        lds.slot[((pb - p0) / kBatchTrips + 1) % 2][t] =
            slot_of(batch_key(p0, p1, (pb - p0) / kBatchTrips + 1));
      const int pe = pb + kBatchTrips < p1 ? pb + kBatchTrips : p1;
      for (int p = pb; p < pe; p += 2) {
        trip.template operator()<true>(p, ka, sa, kb, sb);
        if (p + 1 < pe) trip.template operator()<false>(p + 1, kb, sb, ka, sa);
      }
    }
    if (p0 < p1) pv();

    // Merge the key halves: m = max, each half's output and sum scaled by 2^(m_kh - m), half 1's
    // output (scaled) added to half 0's (a fixed order). Wave (de, kh) keeps rows e = 4 kh .. 4 kh
    // + 3 (heads 8 kh ..) and hands the other four to its partner through its own stage.
    if (col == 0) {
      lds.tm[kh][2 * de + half] = m_own;
      lds.tl[kh][2 * de + half] = l_own;
    }
    // (each wave's half in its own branch: the rows' indices stay constants)
    float mo[4][4], mh[4], lh[4];
    auto halves = [&]<int K>() {
      float* xo = reinterpret_cast<float*>(stage);
#pragma unroll
      for (int el = 0; el < 4; ++el)
#pragma unroll
        for (int b = 0; b < 4; ++b) xo[(el * 4 + b) * 32 + lane] = o[b][4 * (1 - K) + el];
      vk::lds_barrier();
      const float* xp = reinterpret_cast<const float*>(lds.stage[(1 - K) * 8 + de]);
      // the partner's values and both halves' statistics read together, one LDS round trip
      float tm[2][4], tl[2][4], xv[4][4];
#pragma unroll
      for (int el = 0; el < 4; ++el) {
        const int h = 8 * K + 2 * el + half;
        for (int i = 0; i < 2; ++i) {
          tm[i][el] = lds.tm[i][h];
          tl[i][el] = lds.tl[i][h];
        }
#pragma unroll
        for (int b = 0; b < 4; ++b) xv[el][b] = xp[(el * 4 + b) * 32 + lane];
      }
      vk::schedule_fence();
#pragma unroll
      for (int el = 0; el < 4; ++el) {
        const float m0 = tm[0][el], m1 = tm[1][el], m = __builtin_fmaxf(m0, m1);
        const float f0 = vk::exp2f_ftz(m0 - m), f1 = vk::exp2f_ftz(m1 - m);
        mh[el] = m;
        lh[el] = tl[0][el] * f0 + tl[1][el] * f1;
#pragma unroll
        for (int b = 0; b < 4; ++b) {
          const float mine = o[b][4 * K + el], theirs = xv[el][b];
          if constexpr (K == 0)
            mo[el][b] = mine * f0 + theirs * f1;
          else
            mo[el][b] = theirs * f0 + mine * f1;
        }
      }
    };
    if (kh)
      halves.template operator()<1>();
    else
      halves.template operator()<0>();
    // The chunk's partial of these 16 x 64 values and their heads' statistics (each of the eight
    // waves of a head half writes the same statistics), then the arrival on the counter of these
    // heads and values: the last of the chunks' waves to arrive merges them.
    {
      float* po = partial + static_cast<int64_t>(c) * kMlaPartialFloats +
                  (g * kGroupHeads + 8 * kh + half) * D + de * 64 + col;
#pragma unroll
      for (int el = 0; el < 4; ++el)
#pragma unroll
        for (int b = 0; b < 4; ++b) po[2 * el * D + b * 16] = mo[el][b];
      if (col == 0) {
        float* st = stats + c * kMlaStatsFloats + g * kGroupHeads + 8 * kh + half;
#pragma unroll
        for (int el = 0; el < 4; ++el) {
          st[2 * el] = mh[el];
          st[kMlaHeads + 2 * el] = lh[el];
        }
      }
    }
    __threadfence();
    // (every lane's stores before the count: on the CPU target the lanes of a wave meet only at
    // its collectives)
    (void)vk::ballot(true);
    uint32_t prev = 0;
    if (lane == 0) prev = vk::atomic_add(&arrived[(g * 8 + de) * 2 + kh], 1u);
    if (vk::readfirstlane(static_cast<int>(prev)) != chunks - 1) continue;
    __threadfence();
    {
      // Lane: head hh = 16 g + 8 kh + lane / 4, values 64 de + 16 (lane % 4) ..; chunks in order.
      const int hh = g * kGroupHeads + 8 * kh + lane / 4, d0 = de * 64 + (lane % 4) * 16;
      // the sink, every chunk's statistics and values loaded before any is used
      const float sk = sink != nullptr ? sink[hh] : 0.0f;
      float ms[kMaxChunks], ls[kMaxChunks];
      vk::u32x4 x[kMaxChunks][4];
#pragma unroll
      for (int j = 0; j < kMaxChunks; ++j) {
        const int jj = j < chunks ? j : 0;
        ms[j] = stats[jj * kMlaStatsFloats + hh];
        ls[j] = stats[jj * kMlaStatsFloats + kMlaHeads + hh];
        const float* src = partial + static_cast<int64_t>(jj) * kMlaPartialFloats + hh * D + d0;
#pragma unroll
        for (int v = 0; v < 4; ++v) x[j][v] = vk::load16(src + 4 * v);
      }
      vk::schedule_fence();  // the loads above stay in flight together
      // (chunk 0 always counts: chunks >= 1)
      float m = kLowest;
#pragma unroll
      for (int j = 0; j < kMaxChunks; ++j)
        if (j == 0 || j < chunks) m = __builtin_fmaxf(m, ms[j]);
      float l = 0.0f, acc[16];
#pragma unroll
      for (int e = 0; e < 16; ++e) acc[e] = 0.0f;
#pragma unroll
      for (int j = 0; j < kMaxChunks; ++j)
        if (j == 0 || j < chunks) {
          const float w = vk::exp2f_ftz(ms[j] - m);
          l += ls[j] * w;
#pragma unroll
          for (int v = 0; v < 4; ++v)
#pragma unroll
            for (int e = 0; e < 4; ++e) acc[4 * v + e] += vk::bits_float(x[j][v][e]) * w;
        }
      if (sink != nullptr && l > 0.0f) l += vk::exp2f_ftz(sk * kLog2e - m);
      const float inv = l > 0.0f ? 1.0f / l : 0.0f;
      vk::bf16* orow = out + (r.row * kMlaHeads + hh) * D + d0;
#pragma unroll
      for (int v = 0; v < 2; ++v) {
        vk::u32x4 w;
#pragma unroll
        for (int e = 0; e < 4; ++e)
          w[e] = static_cast<uint32_t>(vk::to_bf16(acc[8 * v + 2 * e] * inv).bits) |
                 static_cast<uint32_t>(vk::to_bf16(acc[8 * v + 2 * e + 1] * inv).bits) << 16;
        vk::store16(orow + 8 * v, w);
      }
    }
  }
}

}  // namespace

// Slot blockIdx.x of gridDim.x (rows <= slots <= 64). One row (R = 64): mla_decode_one_row.
// Several rows (R = 128): row r owns slots r slots / rows .. (r + 1) slots / rows - 1. The row's
// key tiles (raw, then compressed: docs/mla_attention.md) are cut into chunks of R / 16 tiles and
// the chunks dealt to the row's first min(slots of the row, chunks) slots in order, a run of whole
// chunks each; the other slots of the row only arrive. A working slot writes its unnormalised
// partial output and its heads' base-2 maxima and sums into its workspace regions; the row's last
// arrival merges them (no waiting: the blocks may run one after another).
template <int HQ, int HKV, int D, int PAGE, bool COMP, bool SEL, int R>
__global__ void __launch_bounds__(512) VK_PREFILL_WAVES(4)
dsv4_mla_decode_kernel(const vk::bf16* q, const vk::bf16* k_cache, const vk::bf16* v_cache,
                       vk::bf16* out, const int32_t* block_table, const int32_t* kv_lens,
                       const int32_t* q_start, int64_t requests, int64_t block_table_stride,
                       float scale, const int32_t* q_block_map, const float* sink, int32_t window,
                       const vk::bf16* ck_cache, const vk::bf16* cv_cache, const int32_t* c_table,
                       const int32_t* c_mask_rows, const int8_t* c_mask, int64_t c_table_stride,
                       int64_t c_mask_stride, float* partial, float* stats, int32_t rows,
                       const int32_t* sel, const int32_t* sel_cnt, int64_t sel_stride) {
  using namespace prefill;
  static_assert(HQ == kMlaHeads && HKV == 1 && D == kMlaDim && PAGE == kv::kPage && COMP &&
                (R == 64 || R == 128));
  if constexpr (R == 64) {
    mla_decode_one_row<SEL>(q, k_cache, out, block_table, kv_lens, q_start, block_table_stride,
                            scale, q_block_map, sink, window, ck_cache, c_table, c_mask_rows,
                            SEL ? nullptr : c_mask, c_table_stride, c_mask_stride, partial, stats,
                            sel, sel_cnt, sel_stride);
  } else {
  __shared__ MlaLds lds;
  __shared__ int32_t arrival;  // this slot arrived last on its row
  const MlaLane L = MlaLane::get();
  const int slots = static_cast<int>(gridDim.x), s = static_cast<int>(blockIdx.x);
  const int row = ((s + 1) * rows - 1) / slots;
  const int s0 = row * slots / rows, nslots = (row + 1) * slots / rows - s0;
  MlaKeys r;
  const bool valid = mla_row_keys<true, false, SEL>(r, row, kv_lens, q_start, q_block_map, window,
                                                     c_mask_rows, sel_cnt);
  constexpr int kChunk = R / 16;  // tiles a chunk
  const int ntiles = valid ? r.ntiles : 0;
  const int chunks = (ntiles + kChunk - 1) / kChunk;
  const int working = vk::readfirstlane(chunks < nslots ? chunks : nslots);
  const int k = s - s0;
  if (k < working) {
    const int first = k * chunks / working * kChunk;
    const int last_chunk = (k + 1) * chunks / working * kChunk;
    const int end = vk::readfirstlane(last_chunk < ntiles ? last_chunk : ntiles);
    vk::f32x8 o[8];
#pragma unroll
    for (int b = 0; b < 8; ++b) o[b] = vk::f32x8{0, 0, 0, 0, 0, 0, 0, 0};
    float m_own = kLowest, l_own = 0.0f;
    mla_attend<true, SEL>(lds, L, r, first, end, q, k_cache, block_table, block_table_stride, scale,
                          ck_cache, c_table, SEL ? nullptr : c_mask, c_table_stride,
                          c_mask_stride, sel, sel_stride, o, m_own, l_own);
    float* po = partial + static_cast<int64_t>(s) * kMlaPartialFloats +
                (L.rt * 16 + L.half) * kMlaDim + L.dq * 128 + L.col;
#pragma unroll
    for (int b = 0; b < 8; ++b)
#pragma unroll
      for (int e = 0; e < 8; ++e) po[2 * e * kMlaDim + b * 16] = o[b][e];
    if (L.dq == 0 && L.col % 2 == 0) {
      float* st = stats + s * kMlaStatsFloats;
      const int h = L.rt * 16 + 2 * L.own + L.half;
      st[h] = m_own;
      st[kMlaHeads + h] = l_own;
    }
  }

  // Arrival: the partial is visible before the count; the row's last arrival merges. The counters
  // follow the statistics of the launch's slots in the workspace.
  __threadfence();
  __syncthreads();
  if (L.t == 0) {
    uint32_t* arrived = reinterpret_cast<uint32_t*>(stats + slots * kMlaStatsFloats);
    arrival = vk::atomic_add(&arrived[row], 1u) == static_cast<uint32_t>(nslots - 1);
  }
  __syncthreads();
  if (!arrival) return;
  __threadfence();
  if (valid)
    mla_merge_row(lds, L.t, partial, stats, s0, working, sink, out + r.row * kMlaHeads * kMlaDim);
  }
}

namespace {

template <int I>
constexpr auto kDecodeKernel =
    &dsv4_mla_decode_kernel<64, 1, 512, 16, true, kMlaDecodeInstances[I].selection,
                            kMlaDecodeInstances[I].r>;

template <int I>
hipError_t launch_decode(int slots, const vk::bf16* q, const vk::bf16* k_cache,
                         const vk::bf16* v_cache, vk::bf16* out, const int32_t* block_table,
                         const int32_t* kv_lens, const int32_t* q_start, int64_t requests,
                         int64_t block_table_stride, int32_t rows, float scale,
                         const int32_t* q_block_map, const float* sink, int32_t window,
                         const MlaCompressedGroup& g, float* workspace, hipStream_t stream) {
  float* stats = workspace + slots * (kMlaSplitPartialBytes / 4);
  return vk::launch<kDecodeKernel<I>>(
      dim3(static_cast<uint32_t>(slots), 1, 1), dim3(prefill::kThreads, 1, 1), 0, stream, q,
      k_cache, v_cache, out, block_table, kv_lens, q_start, requests, block_table_stride, scale,
      q_block_map, sink, window, g.ck_cache, g.cv_cache, g.c_table, g.c_mask_rows, g.c_mask,
      g.c_table_stride, g.c_mask_stride, workspace, stats, rows, g.sel, g.sel_cnt, g.sel_stride);
}

int32_t split_slots() {
  const int32_t c = device_num_cus();
  return c >= 2 ? c : 1;
}

void check_geometry_2() {
  const int32_t g = active_geometry();
  if (g != kDeepSeekV4Flash) fail_geometry(g);
}

}  // namespace

void dsv4_mla_decode_split(const vk::bf16* q, const vk::bf16* k_cache, const vk::bf16* v_cache,
                           vk::bf16* out, const int32_t* block_table, const int32_t* kv_lens,
                           const int32_t* q_start, int64_t requests, int64_t block_table_stride,
                           int64_t rows, float scale, const int32_t* q_block_map, const float* sink,
                           int32_t window, const vk::bf16* ck_cache, const vk::bf16* cv_cache,
                           const int32_t* c_table, const int32_t* c_mask_rows, const int8_t* c_mask,
                           int64_t c_table_stride, int64_t c_mask_stride, const int32_t* sel,
                           const int32_t* sel_cnt, int64_t sel_stride, float* workspace,
                           hipStream_t stream) {
  constexpr const char* kOp = "dsv4_mla_attn_split_compressed";
  const int32_t c = device_num_cus(), slots = split_slots();
  const int32_t rows32 = static_cast<int32_t>(rows);
  if (rows > slots || c > kMlaSplitMaxSlots) {
    (void)launch_dsv4_mla_prefill_compressed(
        q, k_cache, v_cache, out, block_table, kv_lens, q_start, requests, block_table_stride,
        rows32, scale, q_block_map, sink, window, ck_cache, cv_cache, c_table, c_mask_rows,
        c_mask, c_table_stride, c_mask_stride, sel, sel_cnt, sel_stride, stream);
    return;
  }
  check_not_null(kOp, "workspace", workspace);
  check_aligned16(kOp, "workspace", workspace);
  // The arrival counters start from 0 on the stream; a failed clear launches nothing (its status
  // is the export's).
  char* counters = reinterpret_cast<char*>(workspace) +
                   slots * (kMlaSplitPartialBytes + kMlaSplitStatsBytes);
  if (hipMemsetAsync(counters, 0, kMlaSplitCounterBytes, stream) != hipSuccess) return;
  const MlaCompressedGroup g{ck_cache,       cv_cache,      c_table, c_mask_rows, c_mask,
                             c_table_stride, c_mask_stride, sel,     sel_cnt,     sel_stride};
  using Launch = hipError_t (*)(int, const vk::bf16*, const vk::bf16*, const vk::bf16*, vk::bf16*,
                                const int32_t*, const int32_t*, const int32_t*, int64_t, int64_t,
                                int32_t, float, const int32_t*, const float*, int32_t,
                                const MlaCompressedGroup&, float*, hipStream_t);
  constexpr Launch kLaunch[4] = {launch_decode<0>, launch_decode<1>, launch_decode<2>,
                                 launch_decode<3>};
  (void)kLaunch[mla_decode_instance(rows, sel != nullptr)](
      slots, q, k_cache, v_cache, out, block_table, kv_lens, q_start, requests, block_table_stride,
      rows32, scale, q_block_map, sink, window, g, workspace, stream);
}

void dsv4_mla_attn_split_compressed(
    const vk::bf16* q, const vk::bf16* k_cache, const vk::bf16* v_cache, vk::bf16* out,
    const int32_t* block_table, const int32_t* kv_lens, const int32_t* q_start, int64_t requests,
    int64_t block_table_stride, int64_t rows, float scale, const int32_t* q_block_map,
    const float* sink, int32_t window, const vk::bf16* ck_cache, const vk::bf16* cv_cache,
    const int32_t* c_table, const int32_t* c_mask_rows, const int8_t* c_mask,
    int64_t c_table_stride, int64_t c_mask_stride, const int32_t* sel, const int32_t* sel_cnt,
    int64_t sel_stride, float* workspace, int64_t page, hipStream_t stream) {
  constexpr const char* kOp = "dsv4_mla_attn_split_compressed";
  check_page_and_geometry(page);
  if (rows == 0) return;
  // (int64 here: refused outside the compressed launch's range rather than cut to 32 bits)
  check_range(kOp, "rows", rows, 1, kPagedPrefillMaxTokens[kDeepSeekV4Flash]);
  const MlaCompressedGroup g{ck_cache,       cv_cache,      c_table, c_mask_rows, c_mask,
                             c_table_stride, c_mask_stride, sel,     sel_cnt,     sel_stride};
  check_mla_args(kOp, q, k_cache, out, block_table, kv_lens, q_start, requests, block_table_stride,
                 static_cast<int32_t>(rows), q_block_map);
  check_mla_group(kOp, g);
  dsv4_mla_decode_split(q, k_cache, v_cache, out, block_table, kv_lens, q_start, requests,
                        block_table_stride, rows, scale, q_block_map, sink, window, ck_cache,
                        cv_cache, c_table, c_mask_rows, c_mask, c_table_stride, c_mask_stride, sel,
                        sel_cnt, sel_stride, workspace, stream);
}

int32_t dsv4_mla_split_worth(int64_t rows) {
  check_geometry_2();
  return rows < static_cast<int64_t>(device_num_cus()) ? 1 : 0;
}

int64_t dsv4_mla_split_workspace_bytes() {
  check_geometry_2();
  return static_cast<int64_t>(split_slots()) * (kMlaSplitPartialBytes + kMlaSplitStatsBytes) +
         kMlaSplitCounterBytes;
}

}  // namespace velkora
