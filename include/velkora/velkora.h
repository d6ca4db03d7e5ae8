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

/* Paged decode (geometries 0, 1 and 3). Per step: write the new keys and values into the cache,
 * build the plan (velkora_paged_attn_decode_plan), then this call, all on one stream, with the
 * same requests, num_slots and seq_lens as the plan and a workspace sized for at least q_rows.
 *
 * q and out: bf16 rows of HQ x D elements (all query heads of one token, head after head), both
 * advanced by q_row_offset rows; request r's q_rows rows start at row r x q_row_stride of that
 * view (q_row_stride 0 means q_rows). Query head h G + g (G = HQ / HKV) reads key/value head h.
 * Each output row is softmax(scale x q . k) . v over the keys the row sees, rounded to bf16:
 * query row j (0-based) of a request of length L = seq_lens[r] sees key positions
 * 0 .. L - q_rows + j (the q_rows new tokens are the sequence's last q_rows positions, causal among
 * themselves); a row that sees no key is written as zeros. Scores and the softmax are fp32, the
 * probabilities enter the value product as bf16. int8 cache: key element = q8 x the scale of its
 * 32-element group, value element = q8 x its slot's scale (binary16 scales, docs/kv_cache.md).
 * page must be 16 (checked first), then the geometry, then q_rows 1..8; requests 0 launches
 * nothing. Returns hipGetLastError(). */
VELKORA_API int32_t velkora_paged_decode_max_q_tokens(void);
VELKORA_API hipError_t velkora_paged_attn_decode(
    const void* q, const int32_t* block_table, const void* k_cache, const void* v_cache, void* out,
    const int32_t* seq_lens, const int32_t* plan, int64_t requests, int64_t block_table_stride,
    int64_t num_slots, float* workspace, float scale, int64_t q_rows, int64_t page,
    int64_t q_row_stride, int64_t q_row_offset, hipStream_t stream);
VELKORA_API hipError_t velkora_paged_attn_decode_int8(
    const void* q, const int32_t* block_table, const int8_t* k_cache, const int8_t* v_cache,
    const uint16_t* k_scales, const uint16_t* v_scales, void* out, const int32_t* seq_lens,
    const int32_t* plan, int64_t requests, int64_t block_table_stride, int64_t num_slots,
    float* workspace, float scale, int64_t q_rows, int64_t page, int64_t q_row_stride,
    int64_t q_row_offset, hipStream_t stream);

/* ---- attention output scale and projection ------------------------------------------------------ */

/* ---- model file reader --------------------------------------------------------------------------- */

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* VELKORA_VELKORA_H */
