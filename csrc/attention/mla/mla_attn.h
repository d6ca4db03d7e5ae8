// Latent (MLA) paged attention of geometry 2, prefill: the plain, block and compressed entries
// over one 512-wide key/value head, and the raw-ring query. Keys, positions, the compressed group
// and the numerics: docs/mla_attention.md; the argument roles of positions 1 to 12 are those of
// the paged prefill (docs/paged_prefill.md).
#pragma once

#include <hip/hip_runtime_api.h>
#include <velkora/device.h>

#include <cstdint>

namespace velkora {

// The four instances of the prefill template: the switches they set besides F1, F2 and F5 (set in
// all of them), and the argument groups their launch passes (the others go as null and 0).
enum class MlaInstance : int { Plain = 0, Block = 1, Compressed = 2, Selection = 3 };
struct MlaInstanceRow {
  MlaInstance id;
  bool compressed;  // F3: the compressed group (kernel positions 16 to 22) is passed
  bool block;       // F4: raw keys of the row's own window-aligned block
  bool selection;   // F6: the selection (positions 23 to 25) is passed, the mask is not read
};
inline constexpr MlaInstanceRow kMlaInstances[4] = {
    {MlaInstance::Plain, false, false, false},
    {MlaInstance::Block, false, true, false},
    {MlaInstance::Compressed, true, false, false},
    {MlaInstance::Selection, true, false, true},
};

// The compressed group and the optional selection (operator arguments 15 to 24).
struct MlaCompressedGroup {
  const vk::bf16* ck_cache;    // key pages of the compressed cache (also its values)
  const vk::bf16* cv_cache;    // value pages: never read
  const int32_t* c_table;      // block table of the compressed cache, rows of c_table_stride
  const int32_t* c_mask_rows;  // per query row: compressed positions below this count ...
  const int8_t* c_mask;        // ... whose mask byte is non-zero (null or stride 0: all of them)
  int64_t c_table_stride;
  int64_t c_mask_stride;
  const int32_t* sel;      // null: no selection
  const int32_t* sel_cnt;  // with sel: entries of each row
  int64_t sel_stride;
};

// Plain: row r (query token i of its request, position p = kv_len - qlen + i) attends raw keys
// max(0, p - window + 1) .. p (window <= 0: 0 .. p). sink: one fp32 logit per head, or null.
// One launch of rows 512-thread blocks; rows = 0 launches nothing. page must be 16 (checked
// first), then the geometry must be 2.
void dsv4_mla_attn_prefill(const vk::bf16* q, const vk::bf16* k_cache, const vk::bf16* v_cache,
                           vk::bf16* out, const int32_t* block_table, const int32_t* kv_lens,
                           const int32_t* q_start, int64_t requests, int64_t block_table_stride,
                           int32_t rows, float scale, const int32_t* q_block_map, const float* sink,
                           int32_t window, int64_t page, hipStream_t stream);
// Block: raw keys (p div window) x window .. p, the row's own window-aligned block.
void dsv4_mla_attn_prefill_block(const vk::bf16* q, const vk::bf16* k_cache,
                                 const vk::bf16* v_cache, vk::bf16* out, const int32_t* block_table,
                                 const int32_t* kv_lens, const int32_t* q_start, int64_t requests,
                                 int64_t block_table_stride, int32_t rows, float scale,
                                 const int32_t* q_block_map, const float* sink, int32_t window,
                                 int64_t page, hipStream_t stream);
// Compressed: the plain raw keys and the compressed positions, in one softmax. Arguments 1 to 21,
// the page, then the selection (sel null: the mask form, sel_cnt and sel_stride unused).
void dsv4_mla_attn_prefill_compressed(
    const vk::bf16* q, const vk::bf16* k_cache, const vk::bf16* v_cache, vk::bf16* out,
    const int32_t* block_table, const int32_t* kv_lens, const int32_t* q_start, int64_t requests,
    int64_t block_table_stride, int32_t rows, float scale, const int32_t* q_block_map,
    const float* sink, int32_t window, const vk::bf16* ck_cache, const vk::bf16* cv_cache,
    const int32_t* c_table, const int32_t* c_mask_rows, const int8_t* c_mask,
    int64_t c_table_stride, int64_t c_mask_stride, int64_t page, const int32_t* sel,
    const int32_t* sel_cnt, int64_t sel_stride, hipStream_t stream);

// The launch of the compressed entry without its checks (the entry's arguments but the page, for
// rows >= 1 and arguments that pass its checks): the selection instance when sel is non-null, else
// the compressed instance with null and 0 for the selection. The split decode falls back to it.
// Returns the launch's status.
hipError_t launch_dsv4_mla_prefill_compressed(
    const vk::bf16* q, const vk::bf16* k_cache, const vk::bf16* v_cache, vk::bf16* out,
    const int32_t* block_table, const int32_t* kv_lens, const int32_t* q_start, int64_t requests,
    int64_t block_table_stride, int32_t rows, float scale, const int32_t* q_block_map,
    const float* sink, int32_t window, const vk::bf16* ck_cache, const vk::bf16* cv_cache,
    const int32_t* c_table, const int32_t* c_mask_rows, const int8_t* c_mask,
    int64_t c_table_stride, int64_t c_mask_stride, const int32_t* sel, const int32_t* sel_cnt,
    int64_t sel_stride, hipStream_t stream);

// Blocks of c slots in the raw cache ring: (a + b + c + 125) / c, the ceiling of (a + b + 126) / c
// (a: the raw window, b: the longest query chunk of one call, c: the page, 16). The geometry must
// be 2; a and b must not be negative, c must be positive.
int64_t dsv4_mla_raw_ring_blocks(int64_t a, int64_t b, int64_t c);

// ---- split decode ----------------------------------------------------------------------------
// Decode attention over the compressed group, one 512-thread block a slot (slots = max(compute
// units, 1)), the slots' partials merged into `out` inside the same launch by the last slot of each
// row to finish (at one row: by the last wave of each head group's 8-head half and 64-value eighth;
// the fp32 merge order is fixed, docs/mla_attention.md, "Split decode").

// Bytes of a slot's partial output (64 x 512 fp32) and of its statistics (the maxima and sums of
// its 64 heads, fp32); after every slot's statistics, the arrival counters of the launch (uint32,
// one a row; at one row, one a head group, value eighth and head half: 64), which the operator
// zeroes on the stream before each launch.
inline constexpr int64_t kMlaSplitPartialBytes = 131072, kMlaSplitStatsBytes = 512;
inline constexpr int kMlaSplitMaxSlots = 64;
inline constexpr int64_t kMlaSplitCounterBytes = 4 * kMlaSplitMaxSlots;

// The four decode instances: selection, and R: 64 for a single row (its slots cut the heads into 4
// groups of 16 and the keys into at most 4 chunks), 128 for several rows (a row's keys in chunks of
// 128 dealt to its slots).
struct MlaDecodeInstanceRow {
  bool selection;
  int r;
};
inline constexpr MlaDecodeInstanceRow kMlaDecodeInstances[4] = {
    {false, 64}, {true, 64}, {false, 128}, {true, 128}};
constexpr int mla_decode_instance(int64_t rows, bool selection) {
  return (rows == 1 ? 0 : 2) + (selection ? 1 : 0);
}

// The operator: page, then geometry, then the arguments of the compressed entry (rows as int64,
// 0..32768; rows = 0 launches nothing), then dsv4_mla_decode_split.
void dsv4_mla_attn_split_compressed(
    const vk::bf16* q, const vk::bf16* k_cache, const vk::bf16* v_cache, vk::bf16* out,
    const int32_t* block_table, const int32_t* kv_lens, const int32_t* q_start, int64_t requests,
    int64_t block_table_stride, int64_t rows, float scale, const int32_t* q_block_map,
    const float* sink, int32_t window, const vk::bf16* ck_cache, const vk::bf16* cv_cache,
    const int32_t* c_table, const int32_t* c_mask_rows, const int8_t* c_mask,
    int64_t c_table_stride, int64_t c_mask_stride, const int32_t* sel, const int32_t* sel_cnt,
    int64_t sel_stride, float* workspace, int64_t page, hipStream_t stream);
// The path: the split launch when rows <= slots and the device has at most 64 compute units (the
// workspace must then be non-null and 16-byte aligned; its counters are zeroed on the stream first,
// and a failed clear launches nothing), else the compressed prefill launch. For arguments that
// passed the operator's checks, rows >= 1.
void dsv4_mla_decode_split(const vk::bf16* q, const vk::bf16* k_cache, const vk::bf16* v_cache,
                           vk::bf16* out, const int32_t* block_table, const int32_t* kv_lens,
                           const int32_t* q_start, int64_t requests, int64_t block_table_stride,
                           int64_t rows, float scale, const int32_t* q_block_map, const float* sink,
                           int32_t window, const vk::bf16* ck_cache, const vk::bf16* cv_cache,
                           const int32_t* c_table, const int32_t* c_mask_rows, const int8_t* c_mask,
                           int64_t c_table_stride, int64_t c_mask_stride, const int32_t* sel,
                           const int32_t* sel_cnt, int64_t sel_stride, float* workspace,
                           hipStream_t stream);
// 1 when rows < the compute-unit count (signed 64-bit), else 0. The geometry must be 2.
int32_t dsv4_mla_split_worth(int64_t rows);
// max(compute units, 1) x 131584 + 256 (the counters). The geometry must be 2.
int64_t dsv4_mla_split_workspace_bytes();

}  // namespace velkora
