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

/* Version of this interface: 58. */
VELKORA_API int32_t velkora_abi_version(void);

/* Model geometries, selected once per process before any operator runs:
 *   0 "qwen3.6-35b-a3b", 1 "qwen3.6-27b", 2 "deepseek-v4-flash", 3 "qwen3.8-flash-next".
 * Returns 0 and makes `id` the active geometry, or 1 for any other id (the active geometry is left
 * as it was). Selecting again switches the geometry for every later call. Operators that depend on
 * the geometry stop the process when none is selected or when they do not carry it. */
VELKORA_API int32_t velkora_select_geometry(int32_t id);
/* The active geometry, -1 when none is selected. */
VELKORA_API int32_t velkora_active_geometry(void);

/* Name queries return the full length of the name (0 for an id without a name) and, when buf is
 * not null and cap > 0, copy at most cap - 1 bytes of it followed by a NUL. A result >= cap means
 * the copy was truncated. */
VELKORA_API int64_t velkora_geometry_name(int32_t id, char* buf, int64_t cap);

/* Shapes of the active geometry. Fields a geometry has no part for are 0 (the linear-attention and
 * fused-input-projection fields for geometry 2, the MoE fields for geometry 1, the dense-MLP
 * fields for every geometry but 1). Fields named la_* describe linear attention. */
typedef struct VelkoraModelConfig {
  int64_t hidden;              /* model width */
  int64_t q_heads;             /* attention query heads */
  int64_t kv_heads;            /* attention key/value heads */
  int64_t head_dim;            /* attention head size */
  int64_t kv_page;             /* slots per KV page */
  int64_t vocab;               /* vocabulary size */
  int64_t qkv_width;           /* columns of the fused input projection: q|gate, k, v */
  int64_t q_head_stride;       /* 2 x head_dim: distance between query heads in the q|gate section */
  int64_t gate_offset;         /* head_dim: a head's gate half after its q half */
  int64_t k_offset;            /* first k column: 2 x q_heads x head_dim */
  int64_t v_offset;            /* first v column: k_offset + kv_heads x head_dim */
  int64_t la_k_heads;          /* key heads */
  int64_t la_v_heads;          /* value heads */
  int64_t la_k_head_dim;       /* key head size */
  int64_t la_v_head_dim;       /* value head size */
  int64_t la_key_dim;          /* la_k_heads x la_k_head_dim */
  int64_t la_value_dim;        /* la_v_heads x la_v_head_dim */
  int64_t la_conv_dim;         /* causal-conv channels: 2 x la_key_dim + la_value_dim */
  int64_t la_conv_kernel;      /* causal-conv taps */
  int64_t la_conv_state;       /* conv state rows kept per sequence: la_conv_kernel - 1 */
  int64_t la_in_proj_width;    /* fused input projection: la_conv_dim + la_value_dim + 2 x la_v_heads */
  int64_t la_in_proj_padded;   /* la_in_proj_width rounded up to a multiple of 128 */
  int64_t la_ba_width;         /* b|a projection columns: 2 x la_v_heads padded to 128 */
  int64_t la_qkv_offset;       /* first qkv column of the fused input-projection row */
  int64_t la_z_offset;         /* first z column: la_conv_dim */
  int64_t la_b_offset;         /* first b column: la_conv_dim + la_value_dim */
  int64_t la_a_offset;         /* first a column: la_b_offset + la_v_heads */
  int64_t moe_experts;         /* routed experts */
  int64_t moe_router_experts;  /* router logit columns */
  int64_t moe_expert_ids;      /* expert ids including the shared expert (its id is moe_experts) */
  int64_t moe_top_k;           /* routed experts per token */
  int64_t moe_slots_per_token; /* moe_top_k + 1 (the shared expert's slot) */
  int64_t moe_expert_inter;    /* intermediate size of one expert */
  int64_t sampling_max_k;      /* largest k of the sampling operators */
  int64_t decode_max_rows;     /* largest M of the LM-head and multi-projection decode launches */
  int64_t mlp_inter;           /* dense-MLP intermediate size */
  int64_t mlp_gate_up_width;   /* dense-MLP gate|up projection columns: 2 x mlp_inter */
} VelkoraModelConfig;

/* Writes all fields for the active geometry; stops the process when none is selected. */
VELKORA_API void velkora_model_config(VelkoraModelConfig* out);

/* KV page sizes (slots per page) this build carries: returns their number (1) and writes them
 * (16), at most cap of them, to out when out is not null. */
VELKORA_API int32_t velkora_kv_block_sizes(int64_t* out, int64_t cap);

/* Shape of a DFlash draft model. fc_layers is the number of target-model hidden states
 * concatenated into the input of the draft's fc projection (K = fc_layers x target hidden). */
typedef struct VelkoraDraftShape {
  int64_t hidden;
  int64_t layers;
  int64_t heads;
  int64_t kv_heads;
  int64_t head_dim;
  int64_t intermediate;
  int64_t fc_layers;
} VelkoraDraftShape;

/* Drafts this build carries: 0 "qwen3.6-35b-a3b-dflash" {2048, 6, 32, 8, 128, 6144, 8},
 * 1 "qwen3.8-27b-dflash2" {5120, 5, 32, 8, 128, 17408, 5}.
 * velkora_select_draft takes the shape a checkpoint declares: when it is one of these, that draft
 * becomes active and 0 is returned; otherwise 1, and the active draft is left as it was. */
VELKORA_API int32_t velkora_select_draft(VelkoraDraftShape shape);
/* The active draft, -1 when none is selected. */
VELKORA_API int32_t velkora_active_draft(void);
VELKORA_API int64_t velkora_draft_count(void);
/* Copies draft i's shape to out and returns 0; returns 1 and writes nothing for any other i. */
VELKORA_API int32_t velkora_draft_shape(int32_t i, VelkoraDraftShape* out);
VELKORA_API int64_t velkora_draft_name(int32_t i, char* buf, int64_t cap);

/* Largest k of the top-k and multinomial sampling operators. */
VELKORA_API int32_t velkora_sampling_max_k(void); /* 1024 */
/* Bytes of a shuffled bf16 or fp8 weight of n source bytes: the same n. */
VELKORA_API int64_t velkora_shuffle_bytes(int64_t n);
/* The HIP runtime's text for a status. */
VELKORA_API const char* velkora_error_string(hipError_t status);
/* Waits for everything enqueued on the stream; returns hipStreamSynchronize's status. */
VELKORA_API hipError_t velkora_synchronize(hipStream_t stream);

/* The compute-unit count that sizes split-K factors, decode slot counts and workspaces is taken
 * once per process, at the first call that needs it: the environment variable VELKORA_NUM_CUS
 * when it is set and not empty (a whole decimal number 1..1024; any other text stops the process),
 * else twice the device's multiprocessor count (40 when the device query fails). */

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
