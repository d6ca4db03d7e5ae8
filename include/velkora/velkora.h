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

/* fp8 block scales of a projection weight (one bf16 per 128 x 128 block, (N/128) x (K/128) values,
 * row-major) re-laid into `dst` (the same size) for the fp8 projections, which take the re-laid
 * fp8 data and these scales together. The fp8 encoding is e4m3 (finite, largest value 448); each
 * weight enters the GEMM as bf16(value x scale), rounded to nearest even. */
VELKORA_API hipError_t velkora_proj_scale_shuffle_fp8(const void* scales, void* dst, int64_t N,
                                                      int64_t K, hipStream_t stream);

/* ---- projection core ------------------------------------------------------------------------------ */

/* ---- attention core: norms and rotary embedding ------------------------------------------------ */

/* ---- attention core: paged key/value cache and decode plan ------------------------------------ */

/* ---- attention core: paged attention -------------------------------------------------------------- */

/* ---- attention output scale and projection ------------------------------------------------------ */

/* ---- model file reader --------------------------------------------------------------------------- */

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* VELKORA_VELKORA_H */
