// Latent paged attention of geometry 2, prefill (mla_attn.h, docs/mla_attention.md): the entries
// and the launches of the four latent instances of the paged prefill template.
#include <velkora/device.h>
#include <velkora/report.h>

#include "attention/full/paged_prefill.h"
#include "attention/full/paged_prefill_kernel.h"
#include "attention/mla/mla_attn.h"
#include "device/checks.h"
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

}  // namespace velkora
