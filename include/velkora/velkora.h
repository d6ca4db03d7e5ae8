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

/* K-quant weights. Format ids: 2 Q2_K, 3 Q3_K, 4 Q4_K, 5 Q5_K, 6 Q6_K, 8 Q8_0, 20 IQ4_NL,
 * 23 IQ4_XS; any other id stops the process. A weight of N rows (output features) x K columns is
 * re-laid once into a quant plane and a meta plane (docs/kquant_layout.md) that the k-quant GEMMs
 * read; the size queries give their byte sizes and that of the GGUF tensor. Sizes are computed in
 * signed 64-bit arithmetic and check nothing but the format id. */
VELKORA_API int64_t velkora_kquant_gguf_bytes(int32_t fmt, int64_t rows, int64_t cols);
/* rows x cols x bits / 8 + 4 (the shuffle zeroes the last 4 bytes). */
VELKORA_API int64_t velkora_kquant_quant_bytes(int32_t fmt, int64_t rows, int64_t cols);
/* (rows / 32) x ceil(cols / 256) x (512 + 128 for Q2_K/Q4_K/Q5_K, + 64 for Q3_K/Q6_K/IQ4_XS). */
VELKORA_API int64_t velkora_kquant_meta_bytes(int32_t fmt, int64_t rows, int64_t cols);
/* The LM head weight (vocabulary x hidden width of the active geometry). */
VELKORA_API int64_t velkora_lm_head_kquant_quant_bytes(int32_t fmt);
VELKORA_API int64_t velkora_lm_head_kquant_meta_bytes(int32_t fmt);
VELKORA_API int64_t velkora_lm_head_kquant_gguf_bytes(int32_t fmt);

/* MoE k-quant experts of the active geometry (hidden H, expert intermediate I): the gate|up planes
 * hold one 2I x H matrix per expert, its gate and up rows interleaved by bands of 32 rows (band 2b:
 * gate rows 32b..32b+31, band 2b+1: up rows 32b..32b+31); the down planes one H x I matrix per
 * expert. gate, up and down are the GGUF expert tensors (expert-major, I or H rows per expert). */
VELKORA_API int64_t velkora_moe_kquant_gate_up_quant_bytes(int32_t fmt, int32_t experts);
VELKORA_API int64_t velkora_moe_kquant_gate_up_meta_bytes(int32_t fmt, int32_t experts);
VELKORA_API int64_t velkora_moe_kquant_down_quant_bytes(int32_t fmt, int32_t experts);
VELKORA_API int64_t velkora_moe_kquant_down_meta_bytes(int32_t fmt, int32_t experts);
VELKORA_API hipError_t velkora_moe_kquant_shuffle_gate_up(int32_t fmt, const void* gate,
                                                          const void* up, uint32_t* quant,
                                                          uint8_t* meta, int32_t experts,
                                                          hipStream_t stream);
VELKORA_API hipError_t velkora_moe_kquant_shuffle_down(int32_t fmt, const void* down,
                                                       uint32_t* quant, uint8_t* meta,
                                                       int32_t experts, hipStream_t stream);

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
