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

/* bf16 buffers are passed as void pointers to bf16 values (16-byte aligned rows); M counts rows. The
 * row width is the active geometry's (hidden 2048, 5120 or 2560; heads of 256 values); geometries
 * without these operators stop the process. A row count of 0 launches nothing.
 *
 * RMS norm: out = x / sqrt(mean(x^2) + eps) * weight, per row of H values. The sum of squares and
 * the scale are fp32; each output is rounded once to bf16; eps is used as given; the weight is
 * used as given (a checkpoint that stores zero-centred weights, 1 + w, is adjusted by the caller).
 * The residual form first adds x into residual in place (residual = bf16(residual + x)) and
 * normalises that sum; x is only read. */
VELKORA_API hipError_t velkora_rmsnorm(const void* x, const void* weight, void* out, int64_t M,
                                       float eps, hipStream_t stream);
VELKORA_API hipError_t velkora_rmsnorm_residual(const void* x, void* residual, const void* weight,
                                                void* out, int64_t M, float eps,
                                                hipStream_t stream);

/* Per-head q/k norm of the fused projection rows (row_stride in elements): query head h is read
 * from h * 512 (the following 256 values, its gate, are not read), key head h from
 * 2 * HQ * 256 + h * 256; values are not read. Each head is RMS-normalised over its 256 values
 * (fp32 statistics, eps as given) and scaled by a weight vector of 256 values shared by all heads
 * of its kind (q_weight for queries, k_weight for keys), then rounded to bf16. Outputs are compact:
 * q_out M x HQ x 256, k_out M x HKV x 256.
 * The rope forms then rotate each head with row m of the cos/sin tables below, exactly as
 * velkora_rope_apply_q / _k do, so qk_norm followed by rope_apply gives the same bits. The split
 * form reads the key heads from their own buffer k (row stride k_stride). */
VELKORA_API hipError_t velkora_qk_norm(const void* x, int64_t row_stride, const void* q_weight,
                                       const void* k_weight, void* q_out, void* k_out, int64_t M,
                                       float eps, hipStream_t stream);
VELKORA_API hipError_t velkora_qk_norm_rope(const void* x, int64_t row_stride, const void* q_weight,
                                            const void* k_weight, const float* cos,
                                            const float* sin, void* q_out, void* k_out, int64_t M,
                                            float eps, hipStream_t stream);
VELKORA_API hipError_t velkora_qk_norm_rope_split_k(const void* q, int64_t q_stride, const void* k,
                                                    int64_t k_stride, const void* q_weight,
                                                    const void* k_weight, const float* cos,
                                                    const float* sin, void* q_out, void* k_out,
                                                    int64_t M, float eps, hipStream_t stream);

/* Rotary tables (no geometry needed; n = 0 launches nothing). freq holds the caller's 32 inverse
 * frequencies, one per rotary pair; the angle of pair i of token t is positions[t] * freq[i],
 * formed exactly and reduced by pi/2 in extended precision, so cos/sin stay accurate to a float
 * rounding for large positions (262144 and far beyond). cos and sin receive 32 floats a token
 * (token t at t * 32, pair i at + i).
 * The multimodal table reads three position streams one after the other, positions[s * n + t]
 * (s = 0 temporal, 1 height, 2 width), and interleaves the sections 11/11/10 pair by pair: pairs
 * 1, 4, ..., 31 take the height stream, pairs 2, 5, ..., 29 the width stream, the other 11 pairs
 * the temporal stream. */
VELKORA_API hipError_t velkora_rope_cos_sin(const int64_t* positions, const float* freq,
                                            float* cos, float* sin, int64_t n,
                                            hipStream_t stream);
VELKORA_API hipError_t velkora_rope_cos_sin_mrope(const int64_t* positions, const float* freq,
                                                  float* cos, float* sin, int64_t n,
                                                  hipStream_t stream);

/* Rotary application, in place on compact rows of heads (q: HQ heads, k: HKV heads of 256 values;
 * indexer: 1 or 4 heads of 128 values, any other count stops the process, also at M = 0). The
 * first 64 dims of each head rotate, dim i paired with dim i + 32 (i < 32), by the angle of pair i
 * of the row's token: a' = a cos - b sin, b' = a sin + b cos, in fp32 on the bf16 values and
 * rounded once to bf16. The other dims are not touched. */
VELKORA_API hipError_t velkora_rope_apply_q(void* x, const float* cos, const float* sin, int64_t M,
                                            hipStream_t stream);
VELKORA_API hipError_t velkora_rope_apply_k(void* x, const float* cos, const float* sin, int64_t M,
                                            hipStream_t stream);
VELKORA_API hipError_t velkora_qwen4exp_indexer_rope(void* x, const float* cos, const float* sin,
                                                     int64_t M, int64_t heads,
                                                     hipStream_t stream);


/* ---- attention core: paged key/value cache and decode plan ------------------------------------ */

/* ---- attention core: paged attention -------------------------------------------------------------- */

/* ---- attention output scale and projection ------------------------------------------------------ */

/* ---- model file reader --------------------------------------------------------------------------- */

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* VELKORA_VELKORA_H */
