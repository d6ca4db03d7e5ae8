/* velkora: fused GPU operators for LLM inference on gfx1151, through HIP.
 *
 * A flat C interface. The caller owns every buffer and stream; each operator checks its arguments,
 * enqueues its kernels on the caller's stream and returns the HIP status of its launches
 * (hipGetLastError). Nothing is synchronized unless the caller asks (velkora_synchronize).
 * A contract violation stops the process with "[velkora] <path>:<line>: <message>" on stderr. */
#ifndef VELKORA_VELKORA_H
#define VELKORA_VELKORA_H

#include <stddef.h>
#include <stdint.h>

#include <hip/hip_runtime_api.h>

#if defined(_WIN32)
#if defined(VELKORA_BUILDING)
#define VELKORA_API __declspec(dllexport)
#else
#define VELKORA_API __declspec(dllimport)
#endif
#else
#define VELKORA_API __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* ---- registry, device configuration and generic queries ------------------------------------- */

/* ---- weight formats and shuffles --------------------------------------------------------------- */

/* ---- projection core ------------------------------------------------------------------------------ */

/* ---- attention core: norms and rotary embedding ------------------------------------------------ */

/* ---- attention core: paged key/value cache and decode plan ------------------------------------ */

/* ---- attention core: paged attention -------------------------------------------------------------- */

/* -- paged prefill attention -- */
/* Causal attention of a prefill's query tokens over the paged cache (geometries 0, 1, 3; the
 * planning functions serve every geometry). bf16 arguments (q, out, bf16 pools, extra) are typed
 * void*, 16-byte aligned. Rows of q and out: HQ * D bf16 each (all query heads of one token).
 *
 * Query blocks: prefill_q_block tokens of one request (16 on geometries 0 and 3, 32 on 1, 1 on 2).
 * The caller plans with the query lengths: velkora_prefill_q_blocks gives the grid size,
 * velkora_prefill_q_block_map the (request, block) int32 pairs (host memory; copy them to the
 * device), then writes the new keys and values into the cache and calls the attention on the same
 * stream. The lengths given to the planning must be q_start[r + 1] - q_start[r].
 *
 * The per-request arrays (device memory), the same in every instance of the prefill kernel:
 *   block_table  int32 [requests][block_table_stride]: entry p of row r is the page holding key
 *                positions 16 p .. 16 p + 15 of request r
 *   kv_lens      int32 [requests]: keys of request r in the cache, this call's tokens included
 *   q_start      int32 [requests + 1]: request r's query rows are q_start[r] .. q_start[r+1] - 1
 *   requests     the request count (not read by the kernels; the map names the requests)
 *   block_table_stride  int32 entries between block-table rows
 * Query token i of request r (qlen = q_start[r+1] - q_start[r], L = kv_lens[r]) is at position
 * L - qlen + i and attends keys 0 .. L - qlen + i with softmax(scale * q.k); a row with no key
 * (L < qlen) is written as zeros. Rows outside every request are not written.
 * Numerics: fp32 scores and online softmax, probabilities rounded to bf16 for P V with fp32
 * accumulation, one bf16 rounding of the result. int8 caches are dequantised exactly
 * (x = q * scale, docs/kv_cache.md): scales applied in fp32 to the keys' group scores, P V in fp16
 * on the integer values with weights p * scale normalised per page. docs/paged_prefill.md has the
 * details.
 *
 * Every attention call checks page = 16 first, then the geometry (0, 1 or 3); q_blocks = 0
 * launches nothing. q_blocks must equal the map's pair count, the call's query tokens must stay
 * within velkora_paged_prefill_max_tokens() and the lengths be non-negative: none of this is
 * tested. */

/* Most query tokens one call may carry: 262144 (geometry 0), 174762 (1, 3), 32768 (2). */
VELKORA_API int64_t velkora_paged_prefill_max_tokens(void);
/* Query blocks for n requests of seq_lens[i] query tokens (host array): sum of
 * ceil(seq_lens[i] / prefill_q_block) over the lengths above 0; 0 when n < 1. */
VELKORA_API int64_t velkora_prefill_q_blocks(const int32_t* seq_lens, int64_t n);
/* Writes, request by request, the pairs (i, 0), (i, 1), ..., (i, ceil(seq_lens[i] / qb) - 1) as
 * int32 into q_block_map (host array of 2 * velkora_prefill_q_blocks(seq_lens, n) entries). */
VELKORA_API void velkora_prefill_q_block_map(const int32_t* seq_lens, int64_t n,
                                             int32_t* q_block_map);
/* bf16 cache. extra not null fuses the output gate: every output element is multiplied by
 * sigmoid(extra[row * extra_a + head * extra_b + d]) before its bf16 rounding (row of q, query
 * head, element; strides in elements). For the fused q|gate rows of the QKV projection: extra =
 * rows + head_dim, extra_a = row stride, extra_b = 2 * head_dim. extra null: plain attention. */
VELKORA_API hipError_t velkora_paged_attn_prefill(const void* q, const void* k_cache,
                                                  const void* v_cache, void* out,
                                                  const int32_t* block_table,
                                                  const int32_t* kv_lens, const int32_t* q_start,
                                                  int64_t requests, int64_t block_table_stride,
                                                  int32_t q_blocks, float scale, int64_t page,
                                                  hipStream_t stream, const int32_t* q_block_map,
                                                  const void* extra, int64_t extra_a,
                                                  int64_t extra_b);
/* int8 cache with its binary16 scale arrays (docs/kv_cache.md). */
VELKORA_API hipError_t velkora_paged_attn_prefill_int8(
    const void* q, const int8_t* k_cache, const int8_t* v_cache, const uint16_t* k_scales,
    const uint16_t* v_scales, void* out, const int32_t* block_table, const int32_t* kv_lens,
    const int32_t* q_start, int64_t requests, int64_t block_table_stride, int32_t q_blocks,
    float scale, int64_t page, hipStream_t stream, const int32_t* q_block_map);
/* -- end of paged prefill attention -- */


/* ---- attention output scale and projection ------------------------------------------------------ */

/* ---- model file reader --------------------------------------------------------------------------- */

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* VELKORA_VELKORA_H */
