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
  // 8 values a thread a step: 64 heads x 512 values in 8 steps.
  constexpr int kChunks = kMlaHeads * kMlaDim / 8;
#pragma unroll 1
  for (int c = t; c < kChunks; c += kThreads) {
    const int h = c / (kMlaDim / 8), d = c % (kMlaDim / 8) * 8;
    float acc[8] = {0, 0, 0, 0, 0, 0, 0, 0};
    for (int j = 0; j < working; ++j) {
      const float w = f[j * kMlaHeads + h];
      const float* src = partial + static_cast<int64_t>(s0 + j) * kMlaPartialFloats + h * kMlaDim + d;
      const vk::u32x4 x0 = vk::load16(src), x1 = vk::load16(src + 4);
#pragma unroll
      for (int e = 0; e < 4; ++e) {
        acc[e] += vk::bits_float(x0[e]) * w;
        acc[4 + e] += vk::bits_float(x1[e]) * w;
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
}  // namespace

// Slot blockIdx.x of gridDim.x (rows <= slots <= 64): row r owns slots r slots / rows ..
// (r + 1) slots / rows - 1. The row's key tiles (raw, then compressed: docs/mla_attention.md) are
// cut into chunks of R / 16 tiles and the chunks dealt to the row's first min(slots of the row,
// chunks) slots in order, a run of whole chunks each; the other slots of the row only arrive. A
// working slot writes its unnormalised partial output and its heads' base-2 maxima and sums into
// its workspace regions; the row's last arrival merges them (no waiting: the blocks may run one
// after another).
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
