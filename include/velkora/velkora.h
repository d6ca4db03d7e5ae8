/* velkora: fused GPU operators for LLM inference on gfx1151, through HIP.
 *
 * A flat C interface. The caller owns every buffer and stream; each operator checks its arguments,
 * enqueues its kernels on the caller's stream and returns the HIP status of its launches
 * (hipGetLastError). Nothing is synchronized unless the caller asks (velkora_synchronize).
 * A contract violation stops the process with "[velkora] <path>:<line>: <message>" on stderr.
 * Besides the checks each operator names, every call stops, before it enqueues anything, on what
 * the host can see it cannot serve: a null pointer it would dereference for the arguments given
 * (optional pointers stay optional; a call that launches nothing for its counts, such as M = 0,
 * checks no pointer), a negative count, stride or offset, a count its grid or a 32-bit index cannot
 * hold, a buffer or row stride off its documented alignment, an output that meets an input it must
 * not overlap; size queries stop on negative operands and on results beyond int64. These reports
 * name the operation, the argument and its value. Values inside device arrays are not read.
 * Device buffers are passed as void pointers (bf16 data, fp8 bytes, k-quant planes alike); a few
 * arguments are typed where the element type is the whole contract (int8 caches, fp16 scales,
 * int32 tables). */
#ifndef VELKORA_VELKORA_H
#define VELKORA_VELKORA_H

#include <stdbool.h>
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
/* Bytes of a shuffled bf16 or fp8 weight of n source bytes: the same n (n >= 0). */
VELKORA_API int64_t velkora_shuffle_bytes(int64_t n);
/* The HIP runtime's text for a status; any int outside 0..999 (hipErrorUnknown) gets the text of
 * hipErrorUnknown. */
VELKORA_API const char* velkora_error_string(hipError_t status);
/* Waits for everything enqueued on the stream; returns hipStreamSynchronize's status. */
VELKORA_API hipError_t velkora_synchronize(hipStream_t stream);

/* The compute-unit count that sizes split-K factors, decode slot counts and workspaces is taken
 * once per process, at the first call that needs it: the environment variable VELKORA_NUM_CUS
 * when it is set and not empty (a whole decimal number 1..1024; any other text stops the process),
 * else twice the device's multiprocessor count (40 when the device query fails or reports no
 * multiprocessors). */

/* ---- weight formats and shuffles ------------------------------------------------------------- */

/* fp8 block scales of a projection weight (one bf16 per 128 x 128 block, (N/128) x (K/128) values,
 * row-major) re-laid into `dst` (the same size) for the fp8 projections, which take the re-laid
 * fp8 data and these scales together. The fp8 encoding is e4m3 (finite, largest value 448); each
 * weight enters the GEMM as bf16(value x scale), rounded to nearest even. N and K are multiples of
 * 128 (a partial block would have no scale); any other shape stops the process. */
VELKORA_API hipError_t velkora_proj_scale_shuffle_fp8(const void* scales, void* dst, int64_t N,
                                                      int64_t K, hipStream_t stream);

/* K-quant weights. Format ids: 2 Q2_K, 3 Q3_K, 4 Q4_K, 5 Q5_K, 6 Q6_K, 8 Q8_0, 20 IQ4_NL,
 * 23 IQ4_XS; any other id stops the process. A weight of N rows (output features) x K columns is
 * re-laid once into a quant plane and a meta plane (docs/kquant_layout.md) that the k-quant GEMMs
 * read; the size queries give their byte sizes and that of the GGUF tensor. Sizes are computed in
 * checked signed 64-bit arithmetic: besides the format id they stop on negative rows, columns or
 * expert counts and on results beyond int64 (the LM head queries below also need a selected
 * geometry). */
VELKORA_API int64_t velkora_kquant_gguf_bytes(int32_t fmt, int64_t rows, int64_t cols);
/* rows x cols x bits / 8 + 4 (the shuffle zeroes the last 4 bytes). */
VELKORA_API int64_t velkora_kquant_quant_bytes(int32_t fmt, int64_t rows, int64_t cols);
/* (rows / 32) x ceil(cols / 256) x (512 + 128 for Q2_K/Q4_K/Q5_K, + 64 for Q3_K/Q6_K/IQ4_XS). */
VELKORA_API int64_t velkora_kquant_meta_bytes(int32_t fmt, int64_t rows, int64_t cols);
/* The LM head weight (vocabulary x hidden width of the active geometry). The geometry is read
 * first: with none selected these stop the process, whatever the format id. */
VELKORA_API int64_t velkora_lm_head_kquant_quant_bytes(int32_t fmt);
VELKORA_API int64_t velkora_lm_head_kquant_meta_bytes(int32_t fmt);
VELKORA_API int64_t velkora_lm_head_kquant_gguf_bytes(int32_t fmt);

/* MoE k-quant experts of the active geometry (hidden H, expert intermediate I): the gate|up planes
 * hold one 2I x H matrix per expert, its gate and up rows interleaved by bands of 32 rows (band 2b:
 * gate rows 32b..32b+31, band 2b+1: up rows 32b..32b+31); the down planes one H x I matrix per
 * expert. gate, up and down are the GGUF expert tensors (expert-major, I or H rows per expert).
 * The expert GEMMs take each weight as the k-quant projections dequantise it, rounded to bf16, and
 * activated column i = bf16(SiLU(gate row i . x) * (up row i . x)) from fp32 sums, with the
 * activation limit of geometry 2's gate_up (docs/moe.md, "K-quant experts"). */
VELKORA_API int64_t velkora_moe_kquant_gate_up_quant_bytes(int32_t fmt, int32_t experts);
VELKORA_API int64_t velkora_moe_kquant_gate_up_meta_bytes(int32_t fmt, int32_t experts);
VELKORA_API int64_t velkora_moe_kquant_down_quant_bytes(int32_t fmt, int32_t experts);
VELKORA_API int64_t velkora_moe_kquant_down_meta_bytes(int32_t fmt, int32_t experts);
VELKORA_API hipError_t velkora_moe_kquant_shuffle_gate_up(int32_t fmt, const void* gate,
                                                          const void* up, void* quant,
                                                          void* meta, int32_t experts,
                                                          hipStream_t stream);
VELKORA_API hipError_t velkora_moe_kquant_shuffle_down(int32_t fmt, const void* down,
                                                       void* quant, void* meta,
                                                       int32_t experts, hipStream_t stream);

/* MoE bf16 and fp8 experts of the active geometry (hidden H, expert intermediate I, routed experts
 * E; geometry 1 or none stops the process), re-laid once for the expert GEMMs
 * (docs/moe_expert_layout.md). experts is the number of matrices in the tensors: E for the routed
 * experts, 1 for a shared expert given alone. Per expert the output holds one 2I x H gate|up
 * matrix, its rows interleaved by bands of 32 (band 2b: gate rows 32b..32b+31, band 2b+1: the up
 * rows of the same features), or one H x I down matrix, in the weight form of docs/blk32.md;
 * experts follow each other. dst has the sources' size: experts x 2I x H elements for gate|up,
 * experts x H x I for down (2 bytes an element for bf16, 1 for fp8, whose bytes move unchanged).
 * gate and up hold I rows of H values per expert; a fused gate_up tensor holds each expert's I gate
 * rows followed by its I up rows and gives the same bytes as gate and up given apart. A negative
 * experts count stops the process, and so do null pointers when experts > 0 (with no experts
 * nothing is launched). This holds for the scale shuffles below too. */
VELKORA_API hipError_t velkora_moe_shuffle_gate_up(const void* gate, const void* up, void* dst,
                                                   int32_t experts, hipStream_t stream);
VELKORA_API hipError_t velkora_moe_shuffle_gate_up_fused(const void* gate_up, void* dst,
                                                         int32_t experts, hipStream_t stream);
VELKORA_API hipError_t velkora_moe_shuffle_down(const void* down, void* dst, int32_t experts,
                                                hipStream_t stream);
/* fp8 (e4m3 bytes); there is no fused fp8 gate|up form. */
VELKORA_API hipError_t velkora_moe_shuffle_gate_up_fp8(const void* gate, const void* up,
                                                       void* dst, int32_t experts,
                                                       hipStream_t stream);
VELKORA_API hipError_t velkora_moe_shuffle_down_fp8(const void* down, void* dst, int32_t experts,
                                                    hipStream_t stream);
/* fp8 expert block scales (bf16, one per 128 x 128 block, row-major per expert). The output holds
 * as many scales as the inputs, so dst has their total size (there is no size query):
 *   gate|up: gate_scales and up_scales hold (I/128) x (H/128) scales per expert each; dst holds
 *     2 x (I/128) x (H/128) per expert, the gate and up scale of each block side by side
 *     (experts x 4 x (I/128) x (H/128) bytes);
 *   down: (H/128) x (I/128) per expert, kept in order (experts x 2 x (H/128) x (I/128) bytes). */
VELKORA_API hipError_t velkora_moe_scale_shuffle_gate_up_fp8(const void* gate_scales,
                                                             const void* up_scales, void* dst,
                                                             int32_t experts, hipStream_t stream);
VELKORA_API hipError_t velkora_moe_scale_shuffle_down_fp8(const void* down_scales, void* dst,
                                                          int32_t experts, hipStream_t stream);
/* Bytes of the router weight panel that velkora_moe_shuffle_router writes: (E + 1) x H x 2
 * (1052672, 2105344, 2626560 on geometries 0, 2, 3). It sizes the router weight panel; it is not
 * the hidden-row copy of the MoE layer's velkora_moe_router_shuffle_bytes. */
VELKORA_API int64_t velkora_moe_shuffle_router_bytes(void);
/* The E x H bf16 router weight (src, row-major) into 128 x 64 tiles, then a tail of H x 2 bytes.
 * Geometries 0 and 3: src has one more row after the E expert rows (the shared expert's gate row),
 * copied into the tail unchanged; bias is not used. Geometry 2: bias holds E fp32 per-expert
 * biases, copied into the first E x 4 bytes of the tail; a null bias means zero biases (those bytes
 * are zeroed); the rest of the tail is not written. A null src or dst stops the process. */
VELKORA_API hipError_t velkora_moe_shuffle_router(const void* src, const void* bias, void* dst,
                                                  hipStream_t stream);

/* MoE low-bit experts. Format ids: 0 IQ2_XXS, 1 IQ3_XXS, 2 MXFP4, 3 IQ2_S, 4 IQ3_S; any other id
 * stops the process. A stacked GGUF expert tensor (gate and up: I rows of H weights per expert, a
 * fused gate_up tensor: each expert's I gate rows then its I up rows; down: H rows of I weights) is
 * re-laid into three planes p0, p1, p2 of K-block-major panels (docs/moe_expert_layout.md) that
 * the low-bit expert GEMMs read with the stride below. Sizes and strides are signed 64-bit; each
 * plane is cleared in full before the experts' rows are written, so the caller need not clear them.
 * experts is E for the routed experts, or E + 1 with the shared expert stored as expert E; the
 * strides and sizes take the same count. MXFP4 has no p2 (its size is 0, the pointer may be null).
 * An i-quant shuffle needs K (H for gate|up, I for down) to be a multiple of 256, MXFP4 of 32 (so
 * geometry 3's down tensors, I = 640, shuffle only as MXFP4). A negative experts count stops the
 * process (the size and stride queries too), and so do null planes (p2 of MXFP4 excepted; the
 * planes are cleared even with no experts) and, when experts > 0, null sources. */
VELKORA_API int64_t velkora_moe_lowbit_gate_up_p0_bytes(int32_t fmt, int32_t experts);
VELKORA_API int64_t velkora_moe_lowbit_gate_up_p1_bytes(int32_t fmt, int32_t experts);
VELKORA_API int64_t velkora_moe_lowbit_gate_up_p2_bytes(int32_t fmt, int32_t experts);
VELKORA_API int64_t velkora_moe_lowbit_down_p0_bytes(int32_t fmt, int32_t experts);
VELKORA_API int64_t velkora_moe_lowbit_down_p1_bytes(int32_t fmt, int32_t experts);
VELKORA_API int64_t velkora_moe_lowbit_down_p2_bytes(int32_t fmt, int32_t experts);
/* Panel rows: experts x 2I + 128 (gate|up) and experts x H + 128 (down). */
VELKORA_API int64_t velkora_moe_lowbit_gate_up_stride(int32_t experts);
VELKORA_API int64_t velkora_moe_lowbit_down_stride(int32_t experts);
VELKORA_API hipError_t velkora_moe_lowbit_shuffle_gate_up(int32_t fmt, const void* gate,
                                                          const void* up, void* p0, void* p1,
                                                          void* p2, int32_t experts,
                                                          hipStream_t stream);
VELKORA_API hipError_t velkora_moe_lowbit_shuffle_gate_up_fused(int32_t fmt, const void* gate_up,
                                                                void* p0, void* p1, void* p2,
                                                                int32_t experts,
                                                                hipStream_t stream);
VELKORA_API hipError_t velkora_moe_lowbit_shuffle_down(int32_t fmt, const void* down, void* p0,
                                                       void* p1, void* p2, int32_t experts,
                                                       hipStream_t stream);

/* ---- general GEMM ---------------------------------------------------------------------------- */

/* C = A x B^T for run-time M, N and K: A is M x K bf16 (row-major, row stride K), B an N x K weight
 * (one row of K weights per output column) re-laid once by a shuffle below, C M x N row-major (row
 * stride N), bf16 when bf16_out is non-zero, else fp32.
 *
 * Numerics: products of bf16 values are accumulated in fp32. A bf16 output is the fp32 sum rounded
 * once to nearest even; an fp32 output is the fp32 sum. k-quant weights are dequantised in fp32 by
 * the GGUF formulas, then rounded to bf16 (nearest even) before the product.
 * velkora_gemm_bf16_a and velkora_gemm_bf16_a2 split K across compute units when the output has
 * too few 256 x 128 tiles to fill them (the split depends on the compute-unit count, see
 * VELKORA_NUM_CUS above) and add the fp32 partials of the slices in slice order, so the last bits
 * may differ between counts. velkora_gemm_kquant_a never splits.
 *
 * Shapes: K a multiple of 32 (the k-quant formats but Q8_0 and IQ4_NL: of 256, as their shuffle
 * requires); N a multiple of 128 (whole 128-column output tiles); anything else stops the process.
 * M = 0 (or N = 0) enqueues nothing and returns hipSuccess. Buffers keep 16-byte alignment.
 *
 * Workspace: velkora_gemm_bf16_a_ws_bytes(M, K) = ceil(M / 256) x K x 512 (A re-laid, rows padded
 * to a multiple of 256) + 131072 x the compute-unit count (the split-K partials);
 * velkora_gemm_kquant_a_ws_bytes(M, K) = ceil(M / 256) x K x 512 (a negative M or K, or a size
 * beyond int64, stops the process). Calls on different streams need different workspaces. */
VELKORA_API int64_t velkora_gemm_bf16_a_ws_bytes(int64_t M, int64_t K);
VELKORA_API int64_t velkora_gemm_kquant_a_ws_bytes(int64_t M, int64_t K);
/* src: N x K bf16, row-major; dst: N x K x 2 bytes (velkora_shuffle_bytes). */
VELKORA_API hipError_t velkora_gemm_bf16_shuffle_b(const void* src, void* dst, int64_t N,
                                                   int64_t K, hipStream_t stream);
/* src: the GGUF tensor of N rows of K weights of format fmt (K a multiple of 256, or of 32 for
 * Q8_0 and IQ4_NL); quant and meta sized by velkora_kquant_quant_bytes(fmt, N, K) and
 * velkora_kquant_meta_bytes(fmt, N, K); N a multiple of 32. */
VELKORA_API hipError_t velkora_gemm_kquant_shuffle_b(int32_t fmt, const void* src, void* quant,
                                                     void* meta, int64_t N, int64_t K,
                                                     hipStream_t stream);
VELKORA_API hipError_t velkora_gemm_bf16_a(const void* a, const void* b, void* out, int64_t M,
                                           int64_t N, int64_t K, int32_t bf16_out,
                                           void* workspace, hipStream_t stream);
/* out1 = a x b1^T (N1 columns) and out2 = a x b2^T (N2 columns) from one re-layout of a, exactly
 * as two velkora_gemm_bf16_a calls would compute them; one velkora_gemm_bf16_a_ws_bytes(M, K)
 * workspace serves both. An output with N = 0 is skipped (its pointers are not read). */
VELKORA_API hipError_t velkora_gemm_bf16_a2(const void* a, const void* b1, const void* b2,
                                            void* out1, void* out2, int64_t M, int64_t N1,
                                            int64_t N2, int64_t K, int32_t bf16_out,
                                            void* workspace, hipStream_t stream);
VELKORA_API hipError_t velkora_gemm_kquant_a(int32_t fmt, const void* a, const void* w_quant,
                                             const void* w_meta, void* out, int64_t M, int64_t N,
                                             int64_t K, int32_t bf16_out, void* workspace,
                                             hipStream_t stream);

/* ---- projection core ------------------------------------------------------------------------- */

/* ---- attention core: norms and rotary embedding ---------------------------------------------- */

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
 * the temporal stream. An angle that is infinite, NaN or at least 2^52 in magnitude (an infinite
 * or NaN frequency, or one far beyond rotary frequencies) has no exact reduction: its cos and sin
 * are NaN. */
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


/* ---- attention core: paged key/value cache and decode plan ----------------------------------- */

/* Paged key/value cache. Two pools (keys, values) of pages of 16 token slots; a slot id is
 * page * 16 + offset. A request's block-table row lists its pages: entry j holds positions
 * 16 j .. 16 j + 15. bf16 data arguments (k, v, bf16 pools) are typed void*; 16-byte aligned.
 *
 * Layout inside a page (docs/kv_cache.md), the same element offsets for bf16 and int8 pools:
 *   page = HKV head blocks of 16 * D elements; head block of (page, head) at (page*HKV+head)*16*D
 *   keys:   [slot][d]  (slot-major)       element (page, head, slot, d) at head block + slot*D + d
 *   values: [d][slot]  (transposed)       element (page, head, slot, d) at head block + d*16 + slot
 *   k_scales: [page][head][slot][D/32]    one scale per 32 key elements of a slot
 *   v_scales: [page][head][slot]          one scale per slot's value vector
 * int8 rule: symmetric, scale = max|x| / 127 per group, stored as IEEE binary16 bits (at most
 * 65504); q = clamp(rint(x / scale), -127, 127), ties to even; x = q * scale. An all-zero
 * group stores scale 0 and decodes to zeros.
 *
 * Every entry that addresses a pool takes page = 16 (velkora_kv_block_sizes) and stops for any
 * other value before it reads the geometry. */

/* Pool bytes for `blocks` pages: blocks * 16 * HKV * D * (1 for int8 != 0, else 2), the same for
 * keys and values. Geometry 0, 2, 3: blocks << 13 (int8) or << 14; geometry 1: << 14 or << 15. */
VELKORA_API void velkora_kv_pool_bytes(int64_t blocks, int64_t page, int32_t int8,
                                       int64_t* k_bytes, int64_t* v_bytes);
/* int8 scale bytes for `blocks` pages: geometries 0, 3: blocks * 512 and blocks * 64; geometry 1:
 * blocks * 1024 and blocks * 128. Geometry 2 stops (its int8 write runs; size it from the rule:
 * 16 * HKV * D/32 and 16 * HKV binary16 values a page). */
VELKORA_API void velkora_kv_scale_bytes(int64_t blocks, int64_t page, int64_t* k_scale_bytes,
                                        int64_t* v_scale_bytes);
/* Stores token t's key row (HKV * D bf16 at k + t * k_row_stride elements) and value row into
 * slot slot_mapping[t]. A negative slot id is a padding token and is skipped. v_cache null writes
 * keys only (v is then not read). Strides are multiples of 8 elements. */
VELKORA_API hipError_t velkora_reshape_and_cache(const void* k, const void* v,
                                                 int64_t k_row_stride, int64_t v_row_stride,
                                                 void* k_cache, void* v_cache,
                                                 const int32_t* slot_mapping, int64_t tokens,
                                                 int64_t page, hipStream_t stream);
/* The same into int8 pools with their scale arrays (all four written); strides are multiples of
 * 32 elements. k_cache is 16-byte aligned (key rows are stored as 16-byte vectors); v_cache and the
 * scale arrays are written element by element and need only their elements' alignment. For both
 * forms tokens = 0 writes nothing (no pointer or stride is looked at); a negative count stops. */
VELKORA_API hipError_t velkora_reshape_and_cache_int8(const void* k, const void* v,
                                                      int64_t k_row_stride, int64_t v_row_stride,
                                                      int8_t* k_cache, int8_t* v_cache,
                                                      uint16_t* k_scales, uint16_t* v_scales,
                                                      const int32_t* slot_mapping, int64_t tokens,
                                                      int64_t page, hipStream_t stream);
/* slot_mapping[t] = block_table[rows[t] * block_table_stride + positions[t] / page] * page +
 * positions[t] % page: rows[t] is the token's request row, positions[t] its position (position
 * 17 of a request with pages [7, 3] is slot 49). A negative row or position gives -1 (padding,
 * skipped by the cache write). 1 <= page <= 2^31 - 1 (slot ids are int32). */
VELKORA_API hipError_t velkora_resolve_slots(const int32_t* block_table,
                                             int64_t block_table_stride, const int32_t* rows,
                                             const int32_t* positions, int32_t* slot_mapping,
                                             int64_t tokens, int64_t page, hipStream_t stream);
/* Pages for len tokens: ceil(len / page); len >= 0, page >= 1. */
VELKORA_API int64_t velkora_kv_blocks_for(int64_t len, int64_t page);
/* Entries of a window-view row: ceil(a / page) + ceil(b / page); a, b >= 0, page >= 1. */
VELKORA_API int64_t velkora_paged_window_blocks(int64_t a, int64_t b, int64_t page);
/* Window view of each request's block-table row, ca = ceil(a / page) and cb = ceil(b / page)
 * entries (a, b >= 0; 1 <= page <= 2^31 - 1, as view lengths are int32). With
 * n = ceil(seq_lens[i] / page) pages in use: when n <= ca + cb the row is the first n pages and
 * view_lens[i] = seq_lens[i]; otherwise the first ca pages followed by the last cb pages
 * (n - cb .. n - 1) and view_lens[i] = ca * page + (seq_lens[i] - (n - cb) * page), or ca * page
 * when cb is 0. Entries past the view's pages are 0. A view row with view_lens is an ordinary
 * block-table row for paged attention. */
VELKORA_API hipError_t velkora_paged_window_view(const int32_t* block_table,
                                                 int64_t block_table_stride,
                                                 const int32_t* seq_lens, int32_t requests,
                                                 int64_t a, int64_t b, int32_t* view_table,
                                                 int64_t view_stride, int32_t* view_lens,
                                                 int64_t page, hipStream_t stream);

/* Paged decode plan (geometries 0, 1, 3; others stop). Work slots are the thread blocks of the
 * decode partition kernel: max(requests * HKV, compute units), at least 1. */
VELKORA_API int32_t velkora_paged_decode_num_slots(int32_t requests);
/* int32 elements of a plan: 4 * num_slots + 2 * requests * HKV, six arrays back to back:
 *   slot_a[num_slots] request served by the work slot, -1 when idle
 *   slot_b[num_slots] key/value head served (0 when idle)
 *   slot_c[num_slots] first key position of the slot's stretch (0 when idle)
 *   slot_d[num_slots] one past its last key position (0 when idle)
 *   pair_a[requests * HKV] first work slot of pair (request, head), index request * HKV + head
 *   pair_b[requests * HKV] work slots of the pair (>= 1): pair_a .. pair_a + pair_b - 1
 * A pair's stretches cover its sequence once, in order, cut at multiples of 16 positions. */
VELKORA_API int64_t velkora_paged_decode_plan_elems(int64_t requests, int64_t num_slots);
/* Workspace bytes: num_slots * q_rows * G * (D + 2) * 4 (G = query heads per key/value head). */
VELKORA_API int64_t velkora_paged_decode_workspace_size(int64_t num_slots, int64_t q_rows);
/* Builds the plan on the stream from the device array seq_lens (requests entries). Every pair gets
 * one work slot; the spare work slots go to the pairs in proportion to their page counts, up to
 * what each pair can use (docs/kv_cache.md); a pair's pages are cut into stretches of nearly equal
 * page counts, at least plan_param pages each (values below 1 mean 1; a pair shorter than that
 * has one stretch). Work slots stay idle only when every pair has all it can use. plan_flag is
 * not read. num_slots >= requests * HKV; requests <= 2048 (geometry
 * 1: 1024). */
VELKORA_API hipError_t velkora_paged_attn_decode_plan(const int32_t* seq_lens, int32_t* plan,
                                                      int64_t requests, int64_t num_slots,
                                                      int64_t plan_param, int32_t plan_flag,
                                                      hipStream_t stream);


/* ---- attention core: paged attention --------------------------------------------------------- */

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
 * themselves); a row that sees no key is written as zeros. int8 cache: key element = q8 x the
 * scale of its 32-element group, value element = q8 x its slot's scale (binary16 scales,
 * docs/kv_cache.md), and nothing else is rounded on the way in.
 * Numerics, what is rounded where:
 *   scores  fp32 dot products of the bf16 query with the keys, times scale. int8: the fp32 dot
 *           product of each 16 elements with their int8 codes (exact as bf16), times the scale of
 *           their 32-element group, summed in fp32: the scores of the dequantised keys, no key
 *           element rounded.
 *   softmax fp32 (maximum, exp, and the denominator: the fp32 sum of the unrounded exponentials).
 *   weights each key's exponential (int8: times its slot's value scale, in fp32) is rounded once
 *           to bf16 and multiplies the bf16 values (int8: the exact codes), fp32 accumulation.
 *   output  rounded once to bf16 (nearest even).
 * So each output element lies within half a bf16 ulp, plus 2^-8 x sum(p |v|) / sum(p) for the
 * weights, plus fp32 rounding, of softmax(scale x q . k) . v over the dequantised keys and values.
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


/* ---- attention input (QKV) projection ------------------------------------------------------------ */

/* The first step of a full-attention layer (geometries 0, 1 and 3; any other geometry, or none,
 * stops the process, also at M = 0): M rows of the hidden state x (K bf16 values, row-major), RMS-
 * normalised when norm_weight is given, multiplied by the fused q|gate, k, v weight into out
 * (M x N bf16, row-major), and on geometry 3 optionally by the indexer weight into out_index
 * (M x 640 bf16, row-major). Shapes: geometry 0 K 2048, N 9216; geometry 1 K 5120, N 14336;
 * geometry 3 K 2560, N 13312 (+ indexer 640).
 *
 * Output row: the projection keeps the weight's row order (out(r, n) = sum_k a(r, k) W(n, k)), so
 * the fused row is, per query head, its 256 query values and then its 256 gate values, followed by
 * the k heads and then the v heads (256 values each): VelkoraModelConfig's q_head_stride,
 * gate_offset, k_offset and v_offset, as velkora_attn_out_scale_oproj reads the gate.
 *
 * Norm (as velkora_rmsnorm and velkora_rmsnorm_residual): a(r) = bf16(v * scale * norm_weight)
 * with v = x(r), or with a residual v = residual(r) = bf16(residual(r) + x(r)), written back in
 * place; scale = 1 / sqrt(mean(v^2) + eps) in fp32. Without norm_weight the residual is ignored
 * (neither read nor written) and a = x. x, residual and norm_weight are 16-byte aligned.
 *
 * mode: 2 is Decode (row streams; the indexer splits K from 10 compute units), anything else
 * Prefill (x normalised or re-laid straight into the blk32 activation form in the scratch, then
 * the tiled GEMM). Both project the same bf16 rows with fp32 accumulation and round the output to
 * nearest even, so they agree to bf16 precision.
 *
 * scratch: velkora_qkv_proj_scratch_bytes(M) bytes, Mp = roundup(M, 256):
 *   bytes 0 .. Mp x K x 2: the prepared rows (Decode: row-major; Prefill: blk32 activation form);
 *   after them: fp32 split-K partials (the geometry-3 indexer in Decode).
 *   Decode without norm_weight prepares nothing: the whole buffer is partials, and it may be null
 *   when nothing splits (geometries 0 and 1). M = 0 launches nothing and takes a null scratch.
 * Weights are passed re-laid by the shuffles below: bf16 (w), or fp8 e4m3 data with its bf16
 * 128 x 128 block scales re-laid by velkora_proj_scale_shuffle_fp8 (w_data, w_scales). The fp8
 * product takes each weight as bf16(value x scale), rounded to nearest even, accumulates in fp32
 * and rounds the output to nearest even. w_index (bf16, 640 x 2560, re-laid by
 * velkora_qkv_proj_index_shuffle_w) is accepted on geometry 3 only, and then needs out_index;
 * without it out_index is not used. */
VELKORA_API int64_t velkora_qkv_proj_scratch_bytes(int64_t M);
VELKORA_API hipError_t velkora_qkv_proj(const void* x, void* residual, const void* norm_weight,
                                        float eps, const void* w, void* scratch, void* out,
                                        int64_t M, int32_t mode, const void* w_index,
                                        void* out_index, hipStream_t stream);
VELKORA_API hipError_t velkora_qkv_proj_fp8(const void* x, void* residual, const void* norm_weight,
                                            float eps, const void* w_data, const void* w_scales,
                                            void* scratch, void* out, int64_t M, int32_t mode,
                                            const void* w_index, void* out_index,
                                            hipStream_t stream);
/* k-quant weights: fmt is the format the weight was re-laid with (nothing in the planes records
 * it); formats 3, 4, 5, 6, 8, 20, 23 (2 passes the format check and then stops the process, also
 * at M = 0). Each weight takes the value of its GGUF block definition, computed in fp32 and rounded
 * to bf16 (nearest even) before the product; the product accumulates in fp32 and the output is
 * rounded to nearest even. */
VELKORA_API hipError_t velkora_qkv_proj_kquant(int32_t fmt, const void* x, void* residual,
                                               const void* norm_weight, float eps,
                                               const void* w_quant, const void* w_meta,
                                               void* scratch, void* out, int64_t M, int32_t mode,
                                               const void* w_index, void* out_index,
                                               hipStream_t stream);
/* Split-half k-quant forms: the weight stored as two halves in different formats, each re-laid by
 * its own re-layout below. qk|v (velkora_qkv_proj_pair_kquant): the qk half (the q|gate and k rows,
 * N1 = 8704, 13312, 12800) in format qk_fmt and the v half (N2 = 512, 1024, 512) in format v_fmt;
 * v_fmt is checked before qk_fmt. q|kv (velkora_qkv_proj_q_kv_kquant): the q half (the q|gate
 * rows, N1 = 8192, 12288, 12288) in format q_fmt and the kv half (the k and v rows, N2 = 1024,
 * 2048, 1024) in bf16, re-laid by velkora_qkv_proj_kv_shuffle_w. Formats 3, 4, 5, 6, 8, 20, 23
 * (2 passes the format check and stops the process once a call of M > 0 reaches its half). x,
 * residual, norm_weight, eps, scratch (velkora_qkv_proj_scratch_bytes(M)), mode, w_index and
 * out_index as in the fused operators, except that M = 0 returns before anything else is looked
 * at (w_index included).
 *
 * Output: not the fused row but two row-major blocks in the same M x (N1 + N2) buffer: the first
 * half's M x N1 values (row stride N1) at out, then the second half's M x N2 values (row stride N2)
 * at out + M x N1 elements. (velkora_qk_norm_rope_split_k reads q and k from it with their own
 * pointers and strides.)
 *
 * Decode (mode 2) with 1 to 32 rows runs both halves as one segmented launch and one reduction:
 * the first half streams over the whole K, the second is split into 8 slices of K (4 on geometry
 * 3) whose fp32 partial sums go to the scratch's fp32 region and are then added in slice order
 * and rounded to nearest even. Other calls (Prefill, Decode above 32 rows) run the two halves as
 * two projections; the narrow second half may then split K by the compute-unit count. Both roads
 * compute each output from the same bf16 operands with fp32 accumulation and round it to nearest
 * even: the first half is the same bits on both, the second agrees to bf16 precision (its fp32
 * sums are grouped by the slices of the road it takes).
 * In Decode without norm_weight the pair needs a scratch for its partials.
 *
 * Equal qk and v formats pass in Prefill and in Decode above 32 rows but stop the process in a
 * decode of 1 to 32 rows: a weight stored in one format is the fused weight's job
 * (velkora_qkv_proj_kquant). */
VELKORA_API hipError_t velkora_qkv_proj_pair_kquant(int32_t qk_fmt, int32_t v_fmt, const void* x,
                                                    void* residual, const void* norm_weight,
                                                    float eps, const void* wqk_quant,
                                                    const void* wqk_meta, const void* wv_quant,
                                                    const void* wv_meta, void* scratch, void* out,
                                                    int64_t M, int32_t mode, const void* w_index,
                                                    void* out_index, hipStream_t stream);
VELKORA_API hipError_t velkora_qkv_proj_q_kv_kquant(int32_t q_fmt, const void* x, void* residual,
                                                    const void* norm_weight, float eps,
                                                    const void* wq_quant, const void* wq_meta,
                                                    const void* wkv, void* scratch, void* out,
                                                    int64_t M, int32_t mode, const void* w_index,
                                                    void* out_index, hipStream_t stream);
/* Weight re-layouts at the active geometry's shape: src as the checkpoint stores it (N rows of K
 * bf16 values, or fp8 bytes) into dst of the same size (velkora_shuffle_bytes). The fused weight
 * (N x K), the indexer weight (640 x 2560, geometry 3 only; other geometries stop the process) and
 * the bf16 kv half (the k and v rows: 1024 x 2048, 2048 x 5120, 1024 x 2560). */
VELKORA_API hipError_t velkora_qkv_proj_shuffle_w(const void* src, void* dst, hipStream_t stream);
VELKORA_API hipError_t velkora_qkv_proj_index_shuffle_w(const void* src, void* dst,
                                                        hipStream_t stream);
VELKORA_API hipError_t velkora_qkv_proj_shuffle_w_fp8(const void* src, void* dst,
                                                      hipStream_t stream);
VELKORA_API hipError_t velkora_qkv_proj_kv_shuffle_w(const void* src, void* dst,
                                                     hipStream_t stream);
/* k-quant re-layouts: src is the N x K GGUF tensor of format fmt (N rows of K/256 blocks, rows back
 * to back); quant and meta are planes of velkora_kquant_quant_bytes(fmt, N, K) and
 * velkora_kquant_meta_bytes(fmt, N, K) bytes (the quant plane's last 4 bytes are zeroed). The
 * fused weight, the qk half (q|gate and k rows: 8704, 13312, 12800 x K), the v half (512, 1024,
 * 512 x K) and the q half (8192, 12288, 12288 x K). A re-layout launch that fails is returned
 * rather than the last error. */
VELKORA_API hipError_t velkora_qkv_proj_shuffle_w_kquant(int32_t fmt, const void* src, void* quant,
                                                         void* meta, hipStream_t stream);
VELKORA_API hipError_t velkora_qkv_proj_qk_shuffle_w_kquant(int32_t fmt, const void* src,
                                                            void* quant, void* meta,
                                                            hipStream_t stream);
VELKORA_API hipError_t velkora_qkv_proj_v_shuffle_w_kquant(int32_t fmt, const void* src,
                                                           void* quant, void* meta,
                                                           hipStream_t stream);
VELKORA_API hipError_t velkora_qkv_proj_q_shuffle_w_kquant(int32_t fmt, const void* src,
                                                           void* quant, void* meta,
                                                           hipStream_t stream);

/* ---- attention output scale and projection ------------------------------------------------------ */

/* The last step of a full-attention layer (geometries 0, 1 and 3; any other geometry, or none,
 * stops the process, also at M = 0): the attention output x (M rows of K = query heads x 256 bf16
 * values, row-major) is gated element by element and multiplied by the output-projection weight
 * (N rows of K) into out (M x N bf16, row-major). Shapes: geometry 0 K 4096, N 2048; geometry 1
 * K 6144, N 5120; geometry 3 K 6144, N 2560.
 *
 * Gate: the projected activation is a(r, c) = bf16(x(r, c) * sigmoid(g(r, c))), computed in fp32
 * and rounded once to nearest even; the projection runs on these bf16 values with fp32
 * accumulation: out(r, n) = bf16(sum_c a(r, c) * W(n, c)). For column
 * c = 256 h + d (query head h, dimension d), g(r, c) = gate[r * gate_stride + 512 h + d]: the gate
 * is read where the fused QKV projection writes it, each head's 256 gate values following its 256
 * query values. Pass gate = the fused output + gate_offset (VelkoraModelConfig, 256 elements) and
 * gate_stride = the fused row length (qkv_width) for a fused output of qkv_width columns.
 * gate_stride counts elements (bf16 values), like every row stride of the library; it and the gate
 * pointer keep 16-byte alignment. (docs/attn_out_gate.md draws the buffers.)
 *
 * decode: non-zero runs the decode path (the gate into the scratch, then row streams with split-K
 * by the compute-unit count), zero the prefill path (the gate fused into the re-layout of x into
 * the scratch, then the tiled GEMM). Both project the same bf16 gated activation, so they agree
 * to bf16 precision (the order of the fp32 sums differs between the paths).
 * scratch: velkora_attn_out_scale_oproj_scratch_bytes(M) bytes, required on both paths.
 * Weights are passed re-laid by the shuffles below: bf16 (w), fp8 e4m3 data with its re-laid
 * bf16 128 x 128 block scales (w_data, w_scales; velkora_proj_scale_shuffle_fp8), or k-quant
 * planes (fmt, w_quant, w_meta; formats 3, 4, 5, 6, 8, 20, 23; 2 stops the process). M = 0
 * launches nothing. */
VELKORA_API int64_t velkora_attn_out_scale_oproj_scratch_bytes(int64_t M);
VELKORA_API hipError_t velkora_attn_out_scale_oproj(const void* x, const void* gate,
                                                    int64_t gate_stride, const void* w,
                                                    void* scratch, void* out, int64_t M,
                                                    int32_t decode, hipStream_t stream);
VELKORA_API hipError_t velkora_attn_out_scale_oproj_fp8(const void* x, const void* gate,
                                                        int64_t gate_stride, const void* w_data,
                                                        const void* w_scales, void* scratch,
                                                        void* out, int64_t M, int32_t decode,
                                                        hipStream_t stream);
VELKORA_API hipError_t velkora_attn_out_scale_oproj_kquant(int32_t fmt, const void* x,
                                                           const void* gate, int64_t gate_stride,
                                                           const void* w_quant,
                                                           const void* w_meta, void* scratch,
                                                           void* out, int64_t M, int32_t decode,
                                                           hipStream_t stream);
/* The projection alone, on an activation a that the caller already gated and wrote in the
 * activation form of the blk32 layout (docs/blk32.md) with roundup(M, 256) rows. */
VELKORA_API hipError_t velkora_attn_oproj_shuffled_a(const void* a, const void* w, void* out,
                                                     int64_t M, hipStream_t stream);
VELKORA_API hipError_t velkora_attn_oproj_shuffled_a_fp8(const void* a, const void* w_data,
                                                         const void* w_scales, void* out,
                                                         int64_t M, hipStream_t stream);
VELKORA_API hipError_t velkora_attn_oproj_shuffled_a_kquant(int32_t fmt, const void* a,
                                                            const void* w_quant,
                                                            const void* w_meta, void* out,
                                                            int64_t M, hipStream_t stream);
/* Weight re-layouts for the active geometry's N x K: src as the checkpoint stores it (N rows of K
 * bf16 values, or fp8 bytes) into dst of the same size (velkora_shuffle_bytes); k-quant: the GGUF
 * blocks of the N x K weight into planes sized by velkora_kquant_quant_bytes(fmt, N, K) and
 * velkora_kquant_meta_bytes(fmt, N, K). */
VELKORA_API hipError_t velkora_attn_out_scale_oproj_shuffle_w(const void* src, void* dst,
                                                              hipStream_t stream);
VELKORA_API hipError_t velkora_attn_out_scale_oproj_shuffle_w_fp8(const void* src, void* dst,
                                                                  hipStream_t stream);
VELKORA_API hipError_t velkora_attn_out_scale_oproj_shuffle_w_kquant(int32_t fmt, const void* src,
                                                                     void* quant, void* meta,
                                                                     hipStream_t stream);

/* ---- dense MLP ------------------------------------------------------------------------------- */

/* The dense MLP of geometry 1 (hidden H = 5120, intermediate I = 17408), as the model's published
 * reference defines it:
 *
 *   out = down(act),  act = bf16(silu(g) x u),  g | u = the gate and up outputs, bf16(x x w^T)
 *
 * silu(g) = g / (1 + exp(-g)), computed in fp32 from the bf16 gate and up outputs; the activation
 * is rounded once to nearest even. No clamp: a large finite |g| gives no NaN (for very negative
 * g the activation is a signed zero, for very positive g it is bf16(g x u)); silu(+inf) = +inf and
 * silu(-inf) is NaN (-inf / inf), so g = -inf gives a NaN activation. Every product accumulates
 * in fp32 and writes bf16 rounded to nearest even; dequantised weights enter it as bf16 (fp8:
 * bf16(value x block scale); k-quant: the GGUF block value rounded from fp32 to bf16).
 *
 * x and out: M rows of H bf16, row-major (x 16-byte aligned). Weights as the shuffles below write
 * them: the gate_up weight is one 2I x H matrix, the gate's I rows then the up's I rows; the down
 * weight is H x I. fp8 weights: e4m3 data plus bf16 128 x 128 block scales re-laid by
 * velkora_proj_scale_shuffle_fp8. A k-quant format id must be the one the weight was shuffled with;
 * the projections take 3, 4, 5, 6, 8, 20, 23 (Q2_K stops in the format switch).
 *
 * workspace: velkora_fused_mlp_workspace_bytes(M) bytes, carved per call (its size is not passed):
 * the gate|up output (M rows of 2I bf16) first, then the scratch of the two steps in turn. In
 * Prefill the activation is formed while it is re-laid for the down GEMM; the pad rows of that
 * re-layout (up to a multiple of 256 rows) are zeros, and gate|up rows at or past M are never
 * read. Calls in flight on different streams need different workspaces.
 *
 * decode non-zero: Decode (row streams; the down projection splits K from 80 compute units);
 * zero: Prefill. M = 0 launches nothing (after the geometry test). Every call needs geometry 1.
 * The k-quant operators check their format ids from the last to the first.
 *
 * The _split operators take the gate and up halves (I x H each, velkora_mlp_gate_shuffle_w_kquant
 * and velkora_mlp_up_shuffle_w_kquant) in two DIFFERENT k-quant formats (equal formats stop the
 * process: such a weight is velkora_mlp_gate_up_shuffle_w_kquant's). Their gate|up output is the
 * cut layout: the gate block (M rows of I, row stride I), then the up block of the same shape.
 * Prefill, and Decode with M > 32, run the two projections one after the other. Decode with
 * 1 <= M <= 32 runs both in one launch; when the up format has more bits per weight than the
 * gate's (3 < 4 = IQ4_NL = IQ4_XS < 5 < 6 < 8) the up half splits K into 2 slices (4 for Q3_K gate
 * with Q8_0 up) whose fp32 partial sums, kept in the workspace's scratch, a reduction adds in
 * slice order from +0.0 and rounds to bf16 nearest even. The gate block, and the up block of an
 * unsplit pair, have the bits of the two-projection road; a split up block can differ from them
 * only by the fp32 rounding of its sums. */
VELKORA_API int64_t velkora_fused_mlp_workspace_bytes(int64_t M);
VELKORA_API hipError_t velkora_fused_mlp(const void* x, const void* w_gate_up, const void* w_down,
                                         void* out, void* workspace, int64_t M, int32_t decode,
                                         hipStream_t stream);
VELKORA_API hipError_t velkora_fused_mlp_fp8(const void* x, const void* w_gate_up,
                                             const void* gate_up_scales, const void* w_down,
                                             const void* down_scales, void* out, void* workspace,
                                             int64_t M, int32_t decode, hipStream_t stream);
VELKORA_API hipError_t velkora_fused_mlp_kquant(int32_t gate_up_fmt, int32_t down_fmt,
                                                const void* x, const void* gate_up_quant,
                                                const void* gate_up_meta, const void* down_quant,
                                                const void* down_meta, void* out, void* workspace,
                                                int64_t M, int32_t decode, hipStream_t stream);
VELKORA_API hipError_t velkora_fused_mlp_kquant_bf16_down(int32_t gate_up_fmt, const void* x,
                                                          const void* gate_up_quant,
                                                          const void* gate_up_meta,
                                                          const void* w_down, void* out,
                                                          void* workspace, int64_t M,
                                                          int32_t decode, hipStream_t stream);
VELKORA_API hipError_t velkora_fused_mlp_kquant_split(
    int32_t gate_fmt, int32_t up_fmt, int32_t down_fmt, const void* x, const void* gate_quant,
    const void* gate_meta, const void* up_quant, const void* up_meta, const void* down_quant,
    const void* down_meta, void* out, void* workspace, int64_t M, int32_t decode,
    hipStream_t stream);
VELKORA_API hipError_t velkora_fused_mlp_kquant_split_bf16_down(
    int32_t gate_fmt, int32_t up_fmt, const void* x, const void* gate_quant, const void* gate_meta,
    const void* up_quant, const void* up_meta, const void* w_down, void* out, void* workspace,
    int64_t M, int32_t decode, hipStream_t stream);

/* Weight shuffles of the dense MLP (geometry 1). bf16 and fp8: src is the N x K checkpoint tensor
 * (bf16, or e4m3 bytes), dst a buffer of the same size (velkora_shuffle_bytes); the fp8 scales go
 * through velkora_proj_scale_shuffle_fp8. k-quant: src is the GGUF tensor of N rows of K weights
 * (velkora_kquant_gguf_bytes), quant and meta are sized by velkora_kquant_quant_bytes and
 * velkora_kquant_meta_bytes; the shuffle zeroes the quant plane's last 4 bytes. Shapes: gate_up
 * 34816 x 5120, gate and up halves 17408 x 5120 each (the gate and up shuffles are the same
 * operation), down 5120 x 17408. A k-quant shuffle returns its re-layout launch's failure in
 * preference to hipGetLastError(). */
VELKORA_API hipError_t velkora_mlp_gate_up_shuffle_w(const void* src, void* dst,
                                                     hipStream_t stream);
VELKORA_API hipError_t velkora_mlp_gate_up_shuffle_w_fp8(const void* src, void* dst,
                                                         hipStream_t stream);
VELKORA_API hipError_t velkora_mlp_gate_up_shuffle_w_kquant(int32_t fmt, const void* src,
                                                            void* quant, void* meta,
                                                            hipStream_t stream);
VELKORA_API hipError_t velkora_mlp_gate_shuffle_w_kquant(int32_t fmt, const void* src, void* quant,
                                                         void* meta, hipStream_t stream);
VELKORA_API hipError_t velkora_mlp_up_shuffle_w_kquant(int32_t fmt, const void* src, void* quant,
                                                       void* meta, hipStream_t stream);
VELKORA_API hipError_t velkora_mlp_down_shuffle_w(const void* src, void* dst, hipStream_t stream);
VELKORA_API hipError_t velkora_mlp_down_shuffle_w_fp8(const void* src, void* dst,
                                                      hipStream_t stream);
VELKORA_API hipError_t velkora_mlp_down_shuffle_w_kquant(int32_t fmt, const void* src,
                                                         void* quant, void* meta,
                                                         hipStream_t stream);

/* ---- DFlash draft projections ---------------------------------------------------------------- */

/* The eight projections of the DFlash drafts, by id (VELKORA_DRAFT_PROJ_*); the weight of each is
 * N rows of K columns, for draft 0 / draft 1:
 *
 *   id  name                    draft 0        draft 1
 *   0   draft_fc                2048 x 16384   5120 x 25600
 *   1   draft_ctx_kv_proj       12288 x 2048   10240 x 5120
 *   2   draft_qkv_proj          6144 x 2048    6144 x 5120
 *   3   draft_o_proj            2048 x 4096    5120 x 4096
 *   4   draft_gate_up           12288 x 2048   34816 x 5120
 *   5   draft_down              2048 x 6144    5120 x 17408
 *   6   draft_conv_proj         not carried    1280 x 5120
 *   7   draft_selector_hidden   not carried    256 x 5120
 *
 * out (M rows of N bf16, row-major) = x (M rows of K bf16, row-major) x W^T. Every call reads the
 * active draft (velkora_select_draft) and uses that draft's shape; no draft selected, or a draft
 * that does not carry the id (draft 0 with ids 6 and 7), stops the process, also at M = 0. Weights
 * are re-laid once, under the draft they belong to: nothing records which draft a re-laid weight
 * was made for. An id outside 0..7 stops the process (before the format check of the k-quant
 * exports).
 *
 * Numerics: the weights enter the products as bf16 (k-quant weights dequantised, then rounded to
 * nearest even), the sums are fp32 and each output is rounded once to bf16 (docs/blk32.md,
 * docs/decode_splitk.md). Decode and prefill agree to bf16 rounding of the sums.
 *
 * decode: non-zero runs the decode path (row streams, split-K over the compute units), zero the
 * prefill path (x re-laid into the scratch, then the tiled GEMM). M = 0 launches nothing. M is at
 * most what one call's launches hold, and so for the scratch query: in decode 2097120 rows (65535
 * blocks of 32 rows), in prefill the largest multiple of 256 whose re-layout (M x K / 2048 blocks)
 * and GEMM (M / 256 x N / 128 blocks) stay within 2^31 - 1 blocks; a larger M stops the process
 * ("<row name>: M must lie in 0..<bound> (got M)").
 * scratch: velkora_draft_proj_scratch_bytes(id, M, decode) bytes; it may be null when that is 0.
 * The size depends on the compute-unit count (VELKORA_NUM_CUS overrides it): size the scratch and
 * run under the same count. The same size serves the bf16 and the k-quant form of a projection.
 * k-quant: fmt 4 (Q4_K), 6 (Q6_K) or 8 (Q8_0); another k-quant format id stops the process in the
 * projection, an id that is no k-quant format at the export. The planes quant and meta (w_quant,
 * w_meta) are sized by velkora_kquant_quant_bytes(fmt, N, K) and velkora_kquant_meta_bytes(fmt,
 * N, K); src holds the N GGUF rows of K weights, back to back.
 * x, w, out (and w_quant, w_meta) may be null only at M = 0; src, dst, quant and meta never. */
#define VELKORA_DRAFT_PROJ_FC 0
#define VELKORA_DRAFT_PROJ_CTX_KV 1
#define VELKORA_DRAFT_PROJ_QKV 2
#define VELKORA_DRAFT_PROJ_O 3
#define VELKORA_DRAFT_PROJ_GATE_UP 4
#define VELKORA_DRAFT_PROJ_DOWN 5
#define VELKORA_DRAFT_PROJ_CONV 6
#define VELKORA_DRAFT_PROJ_SELECTOR_HIDDEN 7

/* Re-lays the bf16 weight src (N x K row-major) into dst (N x K bf16, the blk32 weight form). */
VELKORA_API hipError_t velkora_draft_proj_shuffle_w(int32_t id, const void* src, void* dst,
                                                    hipStream_t stream);
/* Scratch bytes of one call of M rows (decode non-zero: the decode path). Decode: the split-K
 * workspace M x sk x N x 4, where sk is the split the compute-unit count c selects (with
 * T = N / 128: none below c = 2T, else the largest of the K's rungs r with r x T <= c; ids 1 and 4
 * never split), 0 without a split. Prefill: the larger of that and roundup(M, 256) x K x 2. */
VELKORA_API int64_t velkora_draft_proj_scratch_bytes(int32_t id, int64_t M, int32_t decode);
VELKORA_API hipError_t velkora_draft_proj(int32_t id, const void* x, const void* w, void* scratch,
                                          void* out, int64_t M, int32_t decode,
                                          hipStream_t stream);
/* Re-lays GGUF blocks of format fmt into the planes quant and meta. */
VELKORA_API hipError_t velkora_draft_proj_shuffle_w_kquant(int32_t id, int32_t fmt,
                                                           const void* src, void* quant,
                                                           void* meta, hipStream_t stream);
VELKORA_API hipError_t velkora_draft_proj_kquant(int32_t id, int32_t fmt, const void* x,
                                                 const void* w_quant, const void* w_meta,
                                                 void* scratch, void* out, int64_t M,
                                                 int32_t decode, hipStream_t stream);

/* ---- DFlash draft attention layers ----------------------------------------------------------- */

/* The drafts' rotary tables and per-head q/k RMS norms, for both drafts (32 query heads, 8
 * key/value heads, 128-value heads, the whole head rotated); docs/dflash.md. Every call needs a
 * selected draft (velkora_select_draft) and stops without one, also for n = 0; no geometry is
 * needed. n = 0 launches nothing. bf16 arguments are typed void*.
 *
 * velkora_draft_rope_cos_sin: cos[t * 64 + i], sin[t * 64 + i] = the cos and sin of the angle
 * positions[t] * freq[i], taken exactly and rounded once to float (the main models' tables,
 * docs/rope.md). freq holds 64 inverse frequencies, theta^(-2i/128) for i = 0..63 (theta the
 * checkpoint's rope theta). The tables serve the two norm-rope calls, row t for input row t.
 *
 * velkora_draft_qk_norm_rope: row t of qk (row_stride elements apart) holds the 32 query heads, head
 * h at elements h * 128, and 4096 elements in the 8 key heads (elements past 5119 are not read, so
 * the 6144-value rows of the draft's qkv projection serve as they are). Each head x becomes
 * y = bf16(x * rsqrt(sum(x^2) / 128 + eps) * w), the statistics in fp32, w the 128-value weight of
 * its kind (q_weight for every query head, k_weight for every key head); then dims i and i + 64
 * (i < 64) rotate as a pair with table entry i: (a cos - b sin, a sin + b cos) in fp32 on the bf16
 * values y, rounded once to bf16. q_out receives n dense rows of 4096 values (head h at h * 128),
 * k_out n dense rows of 1024.
 * velkora_draft_k_norm_rope: the same for the 8 key heads of rows that carry no queries (row t of k
 * holds key head h at h * 128); no query buffer or weight is read.
 * The caller's contract: qk, k, the weights, q_out and k_out 16-byte aligned and row_stride a
 * multiple of 8 elements (checked), the tables at least n rows. */
VELKORA_API hipError_t velkora_draft_rope_cos_sin(const int64_t* positions, const float* freq,
                                                  float* cos, float* sin, int64_t n,
                                                  hipStream_t stream);
VELKORA_API hipError_t velkora_draft_qk_norm_rope(const void* qk, int64_t row_stride,
                                                  const void* q_weight, const void* k_weight,
                                                  const float* cos, const float* sin, void* q_out,
                                                  void* k_out, int64_t n, float eps,
                                                  hipStream_t stream);
VELKORA_API hipError_t velkora_draft_k_norm_rope(const void* k, int64_t row_stride,
                                                 const void* k_weight, const float* cos,
                                                 const float* sin, void* k_out, int64_t n,
                                                 float eps, hipStream_t stream);

/* The drafts' paged key/value cache (docs/dflash.md): two pools of bf16 pages of 16 slots in the
 * layout of docs/kv_cache.md with HKV 8 and D 128 (a slot 1024 elements, a page 16384). The
 * caller sizes them: pages * 32768 bytes each. page must be 16 and is checked first (also before
 * the draft check); then the draft.
 *
 * velkora_draft_reshape_and_cache: token t's key row (8 heads of 128 bf16 at k + t * k_row_stride
 * elements) and value row go to slot slot_mapping[t]; a negative slot id is a padding token and is
 * skipped. v_cache null writes keys only (v is then not read and may be null). Both strides must be
 * multiples of 8 elements (checked when tokens > 0, the value stride also without a value cache);
 * tokens 0 launches nothing. */
VELKORA_API hipError_t velkora_draft_reshape_and_cache(const void* k, const void* v,
                                                       int64_t k_row_stride, int64_t v_row_stride,
                                                       void* k_cache, void* v_cache,
                                                       const int32_t* slot_mapping, int64_t tokens,
                                                       int64_t page, hipStream_t stream);

/* The drafts' paged attention (docs/dflash.md): a block of r = block_rows query rows a request
 * (1, 4, 8 or 16) attends the request's cached keys, every row seeing all seq_lens[i] of them (the
 * block attends as a whole, no causal mask). A step, on one stream: size the buffers
 * (velkora_draft_paged_attn_num_slots, _plan_elems, _workspace_size), write the new keys and values
 * (velkora_draft_reshape_and_cache), build the plan from seq_lens (velkora_draft_paged_attn_plan),
 * then velkora_draft_paged_attn with the same requests, num_slots and plan and a workspace sized for
 * r.
 *
 * q, out: bf16 rows of 4096 (32 heads of 128), request i's rows i * r .. i * r + r - 1, dense.
 * Query head h reads key/value head h / 4. block_table: request i's pages at
 * block_table + i * block_table_stride (entry j holds positions 16 j .. 16 j + 15). Each output row
 * is softmax(scale * q . k) . v over keys 0 .. seq_lens[i] - 1, rounded to bf16 with the attention
 * core's rounding points (velkora_paged_attn_decode): fp32 scores of the bf16 query and keys times
 * scale, fp32 softmax, each weight rounded once to bf16 against the bf16 values with fp32 sums,
 * the output rounded once. A request with seq_lens[i] = 0 gets zero rows. scale is the caller's
 * (1 / sqrt(128) for the reference model). Checks in order: page 16, the draft, block_rows; then
 * requests 0 returns without a launch; then the counts (requests and num_slots up to 2^31 - 1,
 * block_table_stride >= 0) and the buffers (q, k_cache, v_cache 16-byte aligned; none null).
 *
 * velkora_draft_paged_attn_plan: the attention core's plan with 8 key/value heads
 * (velkora_paged_attn_decode_plan, docs/kv_cache.md): every (request, head) pair gets a work slot,
 * the spare slots go to the pairs by their page counts; plan_arg is the smallest stretch in pages
 * (below 1 means 1), plan_flag is not read. num_slots >= 8 * requests and requests <= 1024 (the
 * plan's one workgroup holds 64 bytes a request of LDS), both checked, stopping the process.
 * velkora_draft_paged_attn_num_slots: max(8 * requests, compute units), at least 1 (the
 * compute-unit count is resolved first, VELKORA_NUM_CUS overriding it).
 * velkora_draft_paged_attn_plan_elems: 4 * num_slots + 16 * requests int32 entries, the arrays of
 * velkora_paged_decode_plan_elems with 8 key/value heads.
 * velkora_draft_paged_attn_workspace_size: num_slots * block_rows * 2080 bytes (4 heads a
 * key/value head, 130 floats a head row). Negative operands and results beyond int64 stop. */
VELKORA_API hipError_t velkora_draft_paged_attn(const void* q, const int32_t* block_table,
                                                const void* k_cache, const void* v_cache, void* out,
                                                const int32_t* seq_lens, const int32_t* plan,
                                                int64_t requests, int64_t block_table_stride,
                                                int64_t num_slots, float* workspace, float scale,
                                                int64_t block_rows, int64_t page,
                                                hipStream_t stream);
VELKORA_API hipError_t velkora_draft_paged_attn_plan(const int32_t* seq_lens, int32_t* plan,
                                                     int64_t requests, int64_t num_slots,
                                                     int32_t plan_arg, int32_t plan_flag,
                                                     hipStream_t stream);
VELKORA_API int32_t velkora_draft_paged_attn_num_slots(int32_t requests);
VELKORA_API int64_t velkora_draft_paged_attn_plan_elems(int64_t requests, int64_t num_slots);
VELKORA_API int64_t velkora_draft_paged_attn_workspace_size(int64_t num_slots,
                                                            int64_t block_rows);
/* ---- DeepSeek-V4 projections (geometry 2) ------------------------------------------------------ */

/* The twelve fixed projections of geometry 2, by id (VELKORA_DSV4_PROJ_*); the weight of each is
 * N rows of K columns (docs/dsv4_projections.md gives each id's role in the reference model):
 *
 *   id  macro                           N      K
 *   0   VELKORA_DSV4_PROJ_Q_DOWN        1024   4096
 *   1   VELKORA_DSV4_PROJ_Q_UP          32768  1024
 *   2   VELKORA_DSV4_PROJ_KV512         512    4096
 *   3   VELKORA_DSV4_PROJ_HIDDEN1024A   1024   4096
 *   4   VELKORA_DSV4_PROJ_HIDDEN1024B   1024   4096
 *   5   VELKORA_DSV4_PROJ_O_OUT         4096   8192
 *   6   VELKORA_DSV4_PROJ_INDEX_Q_UP    8192   1024
 *   7   VELKORA_DSV4_PROJ_HIDDEN256     256    4096
 *   8   VELKORA_DSV4_PROJ_HC_FN         128    16384
 *   9   VELKORA_DSV4_PROJ_INDEX_PROJ    128    4096
 *   10  VELKORA_DSV4_PROJ_KV3072        3072   4096
 *   11  VELKORA_DSV4_PROJ_KV1536        1536   4096
 *
 * HC_FN (24 rows) and INDEX_PROJ (64 rows) are padded to one 128-row tile with zero weight rows;
 * all 128 output columns are written. An id outside 0..11 stops the process, and so does any
 * call while the active geometry is not 2 (after the checks of the id and the format).
 *
 * out (M rows of N bf16, row-major) = x (M rows of K bf16, row-major) x W^T. W is a k-quant
 * weight of format fmt, re-laid by velkora_gemm_kquant_shuffle_b for N rows and K columns into
 * w_quant and w_meta. Formats 3 (Q3_K), 4 (Q4_K), 5 (Q5_K), 6 (Q6_K), 8 (Q8_0), 20 (IQ4_NL) and
 * 23 (IQ4_XS) run; 2 (Q2_K) stops the process in the projection (also at M = 0), an id that is no
 * k-quant format at the export. Numerics: the weights are dequantised in fp32 and rounded to bf16,
 * products are summed in fp32 (split-K partials added in slice order) and each output is rounded
 * once to bf16.
 *
 * mode: 2 runs the decode path (row streams of 16 rows up to M = 16, else 32; K split over the
 * compute units when there are at least 2 x N/128 of them and N <= 8192, into 2, 4 or 8 slices,
 * and for HC_FN and INDEX_PROJ up to M = 32, HIDDEN256 up to M = 16, into 16 (K 4096) or 32 slices
 * once the compute units hold that many times N/128), anything else the prefill path (x re-laid
 * into the scratch in the blk32 layout, then the tiled GEMM). M = 0
 * launches nothing and checks no pointer; at M > 0 x, w_quant, w_meta and out must not be null.
 * M may not be negative, nor larger than the id's grids hold: in decode 2097120 rows, in prefill
 * 1073741568 (K 4096), 2147483392 (K 1024), 536870656 (K 8192) or 268435200 (K 16384).
 * scratch: velkora_dsv4_proj_scratch_bytes(which, M) bytes. The prefill path needs it; the decode
 * path only when it splits (never for Q_UP), and may be given null otherwise. The size depends on
 * the compute-unit count (VELKORA_NUM_CUS overrides it): size the scratch and run under the same
 * count. */
#define VELKORA_DSV4_PROJ_Q_DOWN 0
#define VELKORA_DSV4_PROJ_Q_UP 1
#define VELKORA_DSV4_PROJ_KV512 2
#define VELKORA_DSV4_PROJ_HIDDEN1024A 3
#define VELKORA_DSV4_PROJ_HIDDEN1024B 4
#define VELKORA_DSV4_PROJ_O_OUT 5
#define VELKORA_DSV4_PROJ_INDEX_Q_UP 6
#define VELKORA_DSV4_PROJ_HIDDEN256 7
#define VELKORA_DSV4_PROJ_HC_FN 8
#define VELKORA_DSV4_PROJ_INDEX_PROJ 9
#define VELKORA_DSV4_PROJ_KV3072 10
#define VELKORA_DSV4_PROJ_KV1536 11

/* Scratch bytes of one projection of M rows, in either mode: the larger of the prefill's
 * roundup(M, 256) x K x 2 and the decode's split-K partials M x sk x N x 4, where sk is the split
 * the compute-unit count c selects (with T = N / 128: none below c = 2T, else the largest of 2, 4
 * and 8 with sk x T <= c; Q_UP never splits and its size does not depend on c). M = 0 gives 0.
 * M is refused as in velkora_dsv4_proj_kquant, at the larger of the two modes' bounds. */
VELKORA_API int64_t velkora_dsv4_proj_scratch_bytes(int32_t which, int64_t M);
VELKORA_API hipError_t velkora_dsv4_proj_kquant(int32_t which, int32_t fmt, const void* x,
                                                const void* w_quant, const void* w_meta,
                                                void* scratch, void* out, int64_t M,
                                                int32_t mode, hipStream_t stream);
/* The same projection with a bf16 weight: w is the N x K weight re-laid by
 * velkora_gemm_bf16_shuffle_b (HC_FN and INDEX_PROJ padded to 128 rows with zero rows first). The
 * weight enters the products as given; sums are fp32 (split-K partials added in slice order) and
 * each output is rounded once to bf16. Modes, M, the scratch and the checks as in
 * velkora_dsv4_proj_kquant, with w in place of the two planes and no format. */
VELKORA_API hipError_t velkora_dsv4_proj_bf16(int32_t which, const void* x, const void* w,
                                              void* scratch, void* out, int64_t M, int32_t mode,
                                              hipStream_t stream);

/* Eight decode projections of 1024 x 4096 in one launch (the output projection's head groups):
 * group g multiplies its block of x (M rows of 4096 bf16 at element g x M x 4096) by its own
 * k-quant weight of format fmt (w_quant[g], w_meta[g], re-laid by velkora_gemm_kquant_shuffle_b
 * for 1024 rows of 4096; all eight in one format) into columns g x 1024 .. g x 1024 + 1023 of out,
 * M rows of 8192 bf16. Each group's values are exactly those of velkora_dsv4_proj_kquant's decode
 * of that weight on 1 compute unit (the dequantisation, fp32 sums and one rounding). Formats and
 * their stops as in velkora_dsv4_proj_kquant. w_quant, w_meta: host arrays of eight device
 * pointers, read during the call. M: 0..2097120; M = 0 launches nothing and checks no pointer; at
 * M > 0 x, out, both arrays and their sixteen pointers must not be null. Never splits K: no
 * scratch. */
VELKORA_API hipError_t velkora_dsv4_proj_kquant_grouped(int32_t fmt, const void* x,
                                                        const void* const* w_quant,
                                                        const void* const* w_meta, void* out,
                                                        int64_t M, hipStream_t stream);

/* The narrow projections of HC_FN and INDEX_PROJ at their own width R (24 and 64 output rows):
 * out (M x R bf16, row-major) = x (M x K bf16, row-major) x w^T, w the R x K bf16 weight,
 * row-major (not re-laid). K is cut into `split` slices of K / split columns (with
 * q = compute units / max(M, 1): 1 when q < 2, else the largest power of two not above q, at
 * most 64 for HC_FN and 16 for INDEX_PROJ); each slice's products are summed in fp32, the slices'
 * sums added in slice order in fp32 and each output rounded once to bf16. partials:
 * velkora_dsv4_narrow_proj_partials_bytes(which, M) bytes (M x R x 4 x split), sized and used
 * under the same compute-unit count. which: 0..11, and then it must be HC_FN or INDEX_PROJ (another
 * id stops the process). M: 0..65535; M = 0 launches nothing and checks no pointer, at M > 0 x, w,
 * partials and out must not be null. Two launches on the stream. */
VELKORA_API int64_t velkora_dsv4_narrow_proj_rows(int32_t which);
VELKORA_API int64_t velkora_dsv4_narrow_proj_partials_bytes(int32_t which, int64_t M);
VELKORA_API hipError_t velkora_dsv4_narrow_proj_bf16(int32_t which, const void* x, const void* w,
                                                     void* partials, void* out, int64_t M,
                                                     hipStream_t stream);

/* ---- DeepSeek-V4 attention layer entries (geometry 2) ------------------------------------------ */

/* A norm followed by one or more of the projections above, one call each; docs/dsv4_layer.md gives
 * the composition, the layouts and how a layer strings them together. Each entry's result is its
 * steps' results in sequence: the RMS norm of velkora_dsv4_rmsnorm (fp32 sum of squares, one bf16
 * rounding; norm_weight may be null for the unweighted norm), its rows rounded to bf16 in both
 * modes, then each projection on those rows. mode: 2 is decode (the projections of
 * velkora_dsv4_proj_kquant / _bf16 / _kquant_grouped / velkora_dsv4_narrow_proj_bf16 on the
 * row-major normalised rows), anything else prefill (the rows laid once in the blk32 layout, then
 * the general GEMMs: the same dequantisation, fp32 sums and one rounding of each output).
 *
 * Every entry stops the process when the active geometry is not 2 or its scratch is null (the norm
 * projections test the scratch first), refuses a negative M and one above the bound of
 * velkora_dsv4_proj_kquant for the projections it runs in that mode (65535 when it runs a narrow
 * projection), and at M > 0 a null buffer it reads or writes. M = 0 checks the ids, formats,
 * geometry and scratch, launches nothing and returns hipSuccess. Format ids are checked against
 * {2, 3, 4, 5, 6, 8, 20, 23}; format 2 runs in prefill and stops the decode projections. The
 * scratch is one buffer of the entry's *_scratch_bytes(M, mode) bytes, which depends on the
 * compute-unit count (VELKORA_NUM_CUS): size and run under the same count.
 *
 * Attention fan-out: the RMS norm of x (M x 4096 bf16, norm_weight 4096), then
 *   out         = rows x W(which)^T   M x N(which): bf16 in decode, fp32 in prefill
 *   q_down_out  = rows x W(Q_DOWN)^T  M x 1024 bf16
 *   index_out   = rows x W(INDEX_PROJ)^T, when index_out is not null: decode M x 64 bf16 through
 *                 the narrow projection with index_w_decode (64 x 4096 bf16, row-major); prefill
 *                 M x 128 fp32 through the bf16 GEMM with index_w_prefill (index_w_decode padded
 *                 with 64 zero rows to 128, re-laid by velkora_gemm_bf16_shuffle_b), whose
 *                 columns 64..127 are then 0.
 * which names an id of input width 4096 (Q_DOWN, KV512, HIDDEN1024A/B, HIDDEN256, INDEX_PROJ,
 * KV3072, KV1536); another id stops the process. The k-quant weights are re-laid by
 * velkora_gemm_kquant_shuffle_b (w_quant, w_meta in format fmt; q_down_* in q_down_fmt). The three
 * indexer pointers are all null or all set (else the process stops), in both modes. Checks: which,
 * then fmt, then q_down_fmt. Scratch: decode M x 8192 + the largest of
 * velkora_dsv4_proj_scratch_bytes(Q_DOWN, KV512, KV1536, KV3072; M) and
 * velkora_dsv4_narrow_proj_partials_bytes(INDEX_PROJ, M); prefill Mp x 8192 plus the bf16 GEMM's
 * split-K partials for (Mp, 128, 4096), Mp = roundup(M, 256). */
VELKORA_API int64_t velkora_dsv4_attn_fanout_scratch_bytes(int64_t M, int32_t mode);
VELKORA_API hipError_t velkora_dsv4_attn_fanout(
    const void* x, const void* norm_weight, float eps, int32_t which, int32_t fmt,
    const void* w_quant, const void* w_meta, void* out, int32_t q_down_fmt,
    const void* q_down_quant, const void* q_down_meta, void* q_down_out,
    const void* index_w_prefill, const void* index_w_decode, void* index_out, void* scratch,
    int64_t M, int32_t mode, hipStream_t stream);

/* q projection: the RMS norm of x (M x 1024 bf16, the fan-out's q_down_out; norm_weight 1024), then
 * q_out = rows x W(Q_UP)^T (M x 32768 bf16, 64 heads of 512) and, when index_q_out is not null,
 * index_q_out = rows x W(INDEX_Q_UP)^T (M x 8192 bf16, 64 heads of 128); bf16 in both modes. Both
 * formats are checked, index_q_fmt also when index_q_out is null. Scratch: decode M x 2048 + the
 * larger of velkora_dsv4_proj_scratch_bytes(Q_UP, M) and (INDEX_Q_UP, M); prefill Mp x 2048. */
VELKORA_API int64_t velkora_dsv4_q_proj_scratch_bytes(int64_t M, int32_t mode);
VELKORA_API hipError_t velkora_dsv4_q_proj_kquant(
    const void* x, const void* norm_weight, float eps, int32_t q_fmt, const void* q_quant,
    const void* q_meta, void* q_out, int32_t index_q_fmt, const void* index_q_quant,
    const void* index_q_meta, void* index_q_out, void* scratch, int64_t M, int32_t mode,
    hipStream_t stream);

/* Norm projections: the RMS norm of x (M x K(which) bf16, norm_weight K(which)), then projection
 * which (0..11) on the rows into out: bf16 M x N(which) in decode, fp32 in prefill.
 * k-quant: weight re-laid by velkora_gemm_kquant_shuffle_b in format fmt (checked before which).
 * Scratch: decode velkora_dsv4_proj_scratch_bytes(which, M) + M x K x 2; prefill Mp x K x 2.
 * bf16: w is the N x K weight re-laid by velkora_gemm_bf16_shuffle_b. In decode a non-null
 * w_narrow (HC_FN or INDEX_PROJ only, as velkora_dsv4_narrow_proj_bf16 takes it) runs the narrow
 * projection instead, out then M x 24 or M x 64 bf16; prefill does not read w_narrow. Scratch:
 * decode M x K x 2 + the larger of velkora_dsv4_narrow_proj_partials_bytes(which, M) and
 * velkora_dsv4_proj_scratch_bytes(which, M); that query serves HC_FN and INDEX_PROJ only and stops
 * the process for another id in decode: size a decode call of another id (which takes no narrow
 * weight) as M x K x 2 + velkora_dsv4_proj_scratch_bytes(which, M). Prefill: Mp x K x 2 plus the
 * bf16 GEMM's split-K partials for (Mp, N, K). */
VELKORA_API int64_t velkora_dsv4_norm_proj_scratch_bytes(int32_t which, int64_t M, int32_t mode);
VELKORA_API hipError_t velkora_dsv4_norm_proj_bf16(int32_t which, const void* x,
                                                   const void* norm_weight, float eps,
                                                   const void* w, const void* w_narrow, void* out,
                                                   void* scratch, int64_t M, int32_t mode,
                                                   hipStream_t stream);
VELKORA_API int64_t velkora_dsv4_norm_proj_kquant_scratch_bytes(int32_t which, int64_t M,
                                                                int32_t mode);
VELKORA_API hipError_t velkora_dsv4_norm_proj_kquant(int32_t which, const void* x,
                                                     const void* norm_weight, float eps,
                                                     int32_t fmt, const void* w_quant,
                                                     const void* w_meta, void* out, void* scratch,
                                                     int64_t M, int32_t mode, hipStream_t stream);

/* Output projection: x is the attention output, M x 32768 bf16 (64 heads of 512). Every head's
 * rotary tail is turned back (the inverse rotation of velkora_dsv4_rope_tail with a non-zero
 * variant, tables cos and sin), giving bf16 rows; group g (heads 8g..8g+7, 4096 columns) is
 * multiplied by its own 1024 x 4096 k-quant weight (grouped_quant[g], grouped_meta[g]: host arrays
 * of eight device pointers, read during the call; all in grouped_fmt) into columns
 * g x 1024 .. g x 1024 + 1023 of an M x 8192 bf16 matrix, and that by W(O_OUT) (out_quant,
 * out_meta in out_fmt) into out, M x 4096 bf16 in both modes. Checks: grouped_fmt, then out_fmt.
 * Scratch: decode M x 81920 + velkora_dsv4_proj_scratch_bytes(O_OUT, M); prefill
 * roundup(M, 256) x 24576. */
VELKORA_API int64_t velkora_dsv4_o_proj_scratch_bytes(int64_t M, int32_t mode);
VELKORA_API hipError_t velkora_dsv4_o_proj_kquant(const void* x, const float* cos,
                                                  const float* sin, int32_t grouped_fmt,
                                                  const void* const* grouped_quant,
                                                  const void* const* grouped_meta,
                                                  int32_t out_fmt, const void* out_quant,
                                                  const void* out_meta, void* out, void* scratch,
                                                  int64_t M, int32_t mode, hipStream_t stream);

/* ---- DFlash draft per-row operators ----------------------------------------------------------- */

/* The drafts' per-row operators (docs/dflash.md). Each reads the selected draft first and stops
 * without one, or with a draft that does not carry the operator, also for a call that would launch
 * nothing. bf16 arguments are typed void*.
 *
 * velkora_draft_swiglu: the draft MLP's activation between draft_gate_up and draft_down, I = 6144
 * (draft 0) or 17408 (draft 1). Row r of gate_up (gate_up_stride elements apart) holds the gate
 * half g at elements 0 .. I - 1 and the up half u at I .. 2I - 1; out receives rows dense rows of
 * I values, out = bf16(silu(g) * u) with silu(g) = g / (1 + e^-g), all in fp32 and rounded once
 * (the dense MLP's activation, bit for bit). Special values are what that formula gives: g = -inf
 * gives NaN, g below about -88.7 a signed zero, g = +inf gives inf * u, NaN stays NaN. Elements
 * from 2I up to the stride are neither read nor written. Checks in order: the draft; a stride
 * below 2I stops ("gate_up stride %lld is narrower than gate|up (%lld)"); rows below 1 launch
 * nothing; then rows up to 2^31 - 1, gate_up and out not null and 16-byte aligned and the stride a
 * multiple of 8 elements. */
VELKORA_API hipError_t velkora_draft_swiglu(const void* gate_up, int64_t gate_up_stride, void* out,
                                            int64_t rows, hipStream_t stream);

/* velkora_draft_dyn_conv: draft 1's dynamic convolution over the M rows of a draft step, whole
 * blocks of blk consecutive rows (docs/dflash.md). in0: M rows of 5120 bf16 (the step's rows); in1:
 * each row's kernel logits, row t holding 16 x blk values (head h's at (t * 16 + h) * blk); in2:
 * the channel gains of both sites, 2 rows of 5120 (site 0 before the sublayer, 1 after); out: M
 * rows of 5120. Row t lies in block b = t / blk; channel c in head h = c / 320. With
 * w_u = softmax over u < blk of in1[(t * 16 + h) * blk + u] (fp32, the maximum subtracted),
 * out[t][c] = bf16(in0[t][c] + in2[site][c] * sum_u w_u * in0[b * blk + u][c]), the sum in fp32
 * in u order. Checks in order: the draft (draft 1 only); site 0 or 1 ("conv site is 0 (before the
 * sublayer) or 1 (after), got %d"); blk >= 1 and M a multiple of blk ("a draft step is whole
 * blocks: M=%lld is not a multiple of blk=%lld"); M below 1 launches nothing; then M up to
 * 2^31 - 1, no buffer null, in0, in2 and out 16-byte aligned; last, an out overlapping in0. */
VELKORA_API hipError_t velkora_draft_dyn_conv(const void* in0, const void* in1, const void* in2,
                                              void* out, int64_t M, int64_t blk, int32_t site,
                                              hipStream_t stream);

/* Draft 1's candidate selector (docs/dflash.md): b rows of c columns, pair p = r * c + j.
 * velkora_draft_select_scratch_bytes(n): n * 128 bytes for n = b * c pairs (negative n and results
 * beyond int64 stop). velkora_draft_select: first the 16 best ids of each pair's V float logits
 * (row p at logits + p * V), in descending score, equal scores by ascending id, NaN below every
 * number; for V below 16 the spare slots, after every real candidate, hold id -1 and score -inf.
 * The scratch holds the scores (n x 16 floats, the logits' values) at its start and the ids (n x
 * 16 int32) n * 64 bytes in. Then each row r walks its pairs in order with prev = walk_in[r]
 * (negative: none): q = walk_x[p] + walk_z (.) walk_y[prev] (without the second term when prev < 0)
 * in fp32; candidate k scores s_k = score_k + q . walk_y[id_k] in fp32; the largest s_k wins,
 * equal ones go to the smaller k, NaN scores and empty slots never win; walk_out[p] = the winning
 * id (-1 when no slot can win) and prev = that id. walk_x: n rows of 256 bf16 (each pair's selector
 * hidden row), walk_y: the token table, rows of 256 bf16 indexed by vocabulary id, walk_z: 256
 * bf16 gains, walk_in: b int64 anchors, walk_out: n int64 ids. Checks in order: the draft (draft 1
 * only); b or c below 1 launches nothing; V above 2^31 - 1 stops ("the selector keeps candidate ids
 * as int32; V=%lld does not fit"), V below 1 stops ("the selector needs V >= 1 (got %lld)"); then
 * b, c and b * c up to 2^31 - 1, no buffer null, walk_y 16-byte aligned. */
VELKORA_API int64_t velkora_draft_select_scratch_bytes(int64_t n);
VELKORA_API hipError_t velkora_draft_select(const void* walk_x, const float* logits,
                                            const void* walk_y, const void* walk_z,
                                            const int64_t* walk_in, int64_t* walk_out,
                                            void* scratch, int64_t b, int64_t c, int64_t V,
                                            hipStream_t stream);

/* ---- model file reader ----------------------------------------------------------------------- */

/* Streams byte ranges of files into device memory: direct reads of each range's 4096-aligned span,
 * in chunks of chunk_bytes with up to queue_depth reads in flight, into num_buffers pinned host
 * buffers, each finished chunk copied to the device asynchronously on the caller's stream. Open
 * files are cached by their path's exact bytes (two spellings of one file are two entries) until
 * the reader is destroyed; a file's size is taken when it is first opened. One thread at a time
 * per reader; the reader starts no thread. */
typedef struct FileReader FileReader;

/* chunk_bytes: a positive multiple of 4096 below 2 GiB; 1 <= queue_depth <= 4096 (the completion
 * queue's capacity); queue_depth < num_buffers <= 65536 (a buffer whose copy may still be running
 * is never the only one free). A shape outside these stops the process. Returns null when the
 * completion queue cannot be created. */
VELKORA_API FileReader* velkora_file_reader_create(int32_t queue_depth, int64_t chunk_bytes,
                                                   int32_t num_buffers);

/* Delivers bytes [offset, offset + length) of the file at `path` to `dst` (device) on `stream`;
 * the copies may still be running on return. Returns 0 when length < 1 (the file is not touched);
 * hipErrorInvalidValue for a negative offset (nothing read); hipErrorFileNotFound (301) when the
 * file cannot be opened or is neither a regular file nor a block device (a directory, FIFO or
 * character device fails at once; it is not cached, a later read tries again), a read fails or
 * comes back short, or the range reaches past the end of the file (the bytes before the end are
 * delivered); else the HIP status after the last copy was enqueued. After a failure, copies
 * enqueued for earlier chunks stay on the stream, so dst may be partly written. */
VELKORA_API int32_t velkora_file_reader_read(FileReader* reader, const char* path, int64_t offset,
                                             int64_t length, void* dst, hipStream_t stream);

/* Closes the cached files and frees the reader (null is ignored); reads still in flight are
 * waited for first. Copies enqueued by earlier reads are not: synchronize the streams the reader
 * copied on before destroying it. */
VELKORA_API void velkora_file_reader_destroy(FileReader* reader);

/* ---- linear attention: recurrent state ------------------------------------------------------- */

/* The gated-delta-rule layer of geometries 0, 1 and 3 (16 key heads, HV = 32 / 48 / 48 value heads,
 * head size 128, conv channels C = 8192 / 10240 / 10240). docs/linear_attention.md is the contract
 * these functions keep: the qkv row layout, the gates, the normalisation and the recurrence, the
 * slot layouts of the state pools, and the zero-state and skip rules of the slot tables.
 *
 * Recurrent state pool: fp32, one slot per sequence state, HV x 128 x 128 values a slot (value
 * head h, key index i, value index j at ((slot x HV + h) x 128 + i) x 128 + j). A negative read
 * slot starts from a zero state; a negative write slot stores nothing; a write slot may equal its
 * read slot. */

/* Sizes a pool for n_seqs sequences of per_seq slots each: n_seqs x per_seq + 1 slots (stored
 * through slots) of which n_seqs x per_seq are usable (through usable); a null pointer skips its
 * store. Negative counts, and a size beyond int64, stop the process. See
 * docs/linear_attention.md, "Pools and the slot map". */
VELKORA_API void velkora_linear_state_pool(int64_t n_seqs, int64_t per_seq, int64_t* slots,
                                           int64_t* usable);

/* Lists the slot ids of sequence seq (which owns seq x per_seq .. seq x per_seq + per_seq - 1)
 * into out (host), at most n of them: the head first (first, or the sequence's own first slot when
 * first is negative), then the sequence's slots in increasing order without the head. Ids keep the
 * low 32 bits of their 64-bit value. Entries past those written are untouched; n <= 0 writes
 * nothing. Returns out. out must not be null when n >= 1. See docs/linear_attention.md. */
VELKORA_API int32_t* velkora_linear_state_slots(int64_t seq, int64_t first, int64_t n,
                                                int64_t per_seq, int32_t* out);

/* Gated delta rule over B sequences of T rows (row t of sequence b is row b x T + t), from the
 * state in slot read_slots[b], one block per value head and sequence.
 *   qkv:   B x T post-conv rows of C bf16 (row stride C): q of key head i at 128 i, k of key head i
 *          at 2048 + 128 i, v of value head h at 4096 + 128 h; value head h reads key head
 *          h / (HV / 16).
 *   b, a:  the b and a logits, HV bf16 each per row, row stride ba_stride (>= HV).
 *   head_decay, head_bias: HV fp32 each (the checkpoint's A_log and dt_bias).
 * Per row and head, in fp32: beta = sigmoid(b), alpha = exp(-exp(head_decay) x softplus(a +
 * head_bias)); q^ = q / sqrt(sum q^2 + 1e-6) / sqrt(128), k^ = k / sqrt(sum k^2 + 1e-6);
 * S <- alpha S, u = beta (v - S^T k^), S += k^ u^T, o = S^T q^, o rounded once to bf16.
 * qkv, out and state are 16-byte aligned. Geometry 2 or none stops the process, then
 * ba_stride < HV does (also when B or T is 0); B = 0 or T = 0 launches nothing. Returns
 * hipGetLastError(). */

/* The outputs only (docs/linear_attention.md, "The recurrence"): out receives B x T rows of
 * HV x 128 bf16 (packed); the pool is only read. */
VELKORA_API hipError_t velkora_gated_delta_rule_decode_readonly(
    const void* qkv, const void* b, const void* a, int64_t ba_stride, const float* head_decay,
    const float* head_bias, const int32_t* read_slots, const float* state, void* out, int64_t B,
    int64_t T, hipStream_t stream);

/* The state only (docs/linear_attention.md, "The recurrence"): each sequence's state after its T
 * rows goes to slot write_slots[b]; no output is written. */
VELKORA_API hipError_t velkora_gated_delta_rule_advance(const void* qkv, const void* b,
                                                        const void* a, int64_t ba_stride,
                                                        const float* head_decay,
                                                        const float* head_bias,
                                                        const int32_t* read_slots,
                                                        const int32_t* write_slots, float* state,
                                                        int64_t B, int64_t T, hipStream_t stream);

/* ---- linear attention: the layer's records, workspace and output-projection weights ---------- */

/* The weights of one linear-attention layer (docs/linear_attention.md, "The layer's records"):
 * device pointers (null = the form is absent) and k-quant format ids. The layer picks its
 * input-projection form and its output-projection form from the pointers present: the output
 * projection is fp8 (out_proj as fp8 data, out_proj_scales) when qz_fp8_scales is set, else k-quant
 * (out_quant, out_meta, out_fmt) when out_quant is set, else bf16 (out_proj). A format id is 8 when
 * its quant plane is null. Weights are in the layouts their shuffle exports write. */
typedef struct LinearAttnWeights {
  const void* in_proj;          /* bf16: the fused input projection (qkv, z, b, a columns) */
  const void* conv_weight;      /* bf16: the causal conv's weight */
  const float* head_decay;      /* HV fp32, read by the delta rule */
  const float* head_bias;       /* HV fp32, read by the delta rule */
  const void* norm_weight;      /* bf16: the gated norm's 128 values */
  const void* out_proj;         /* the output projection: bf16, or fp8 data */
  const void* qz_fp8;           /* fp8 data of the qkv|z input projection */
  const void* qz_fp8_scales;    /* bf16: its block scales */
  const void* ba_proj;          /* bf16: the b|a projection (128 columns) */
  const void* out_proj_scales;  /* bf16: block scales of an fp8 output projection */
  const void* qz_quant;         /* k-quant qkv|z weight: quant plane */
  const void* qz_meta;          /* its meta plane */
  int32_t qz_fmt;               /* its format id */
  const void* qkv_quant;        /* k-quant qkv weight (qkv and z stored apart): quant plane */
  const void* qkv_meta;
  int32_t qkv_fmt;
  const void* z_quant;          /* k-quant z weight: quant plane */
  const void* z_meta;
  int32_t z_fmt;
  const void* out_quant;        /* k-quant output projection: quant plane */
  const void* out_meta;
  int32_t out_fmt;
  bool grouped;                 /* the gated norm's head order (docs/linear_attention.md) */
} LinearAttnWeights;

/* The row blocks a roll-forward decode retains for a later advance (docs/linear_attention.md,
 * "The layer's records"), each sized by velkora_linear_attn_retain_bytes(M, which) with which =
 * 0, 1, 2: the pre-conv qkv rows (M x C bf16), the post-conv qkv rows (M x C bf16) and the b|a
 * logit rows (M x 2 HV bf16: HV b values, then HV a values), packed, in the decode's row order. */
typedef struct LinearAttnRetain {
  void* qkv_rows;
  void* conv_rows;
  void* ba_rows;
} LinearAttnRetain;

/* Bytes of the layer's workspace for a call of M rows: mode 2 sizes a decode call, any other value
 * a prefill call (docs/linear_attention.md, "The workspace"). The size depends on the compute-unit
 * count (see VELKORA_NUM_CUS above), so it holds for the process that asked. Geometry 2 or none
 * stops the process; so do a negative M and a size beyond int64. */
VELKORA_API int64_t velkora_fused_linear_attn_workspace_bytes(int64_t M, int32_t mode);

/* Bytes of retained row block `which` of a roll-forward decode of M rows: 0 the pre-conv qkv rows
 * (M x C x 2), 1 the post-conv qkv rows (M x C x 2), 2 the b|a rows (M x HV x 4); -1 for any other
 * which (after the geometry is read). Geometry 2 or none stops the process; so do a negative M
 * and a size beyond int64. */
VELKORA_API int64_t velkora_linear_attn_retain_bytes(int64_t M, int32_t which);

/* One linear-attention layer (geometries 0, 1 and 3; any other, or none, stops the process) from
 * M hidden rows x to M output rows out (M x H bf16, nothing added), on stream, nothing waited for
 * (docs/linear_attention.md, "The layer"):
 *   1. input_norm_weight set: RMS norm of x (eps as given; with residual, residual = bf16(residual
 *      + x) first and the sum normalised); else x as it is (a prefill re-lays it). A residual
 *      without input_norm_weight is ignored.
 *   2. input projection: k-quant halves (qkv_quant, qkv_meta, z_quant, z_meta, ba_proj) when
 *      qkv_quant is set, else fp8 qkv|z (qz_fp8, qz_fp8_scales, ba_proj) when qz_fp8_scales is
 *      set, else k-quant qkv|z (qz_quant, qz_meta, ba_proj) when qz_quant is set, else the fused
 *      bf16 in_proj; at most one of the three may be set.
 *   3. causal conv1d + SiLU, 4. gated delta rule (docs/linear_attention.md, "The conv", "The
 *      recurrence"; a prefill of one sequence always takes the chunked schedule), with the states
 *      in the pools conv_state and ssm_state: prefill tables t0 (B + 1 row offsets), t1 (write
 *      slots), t2 (read slots) and the checkpoints (ckpt_max 0: none); decode: M = B x T rows,
 *      read slots t2, write slots t3.
 *   5. gated norm per value head of 128: y_i = x_i rsqrt(mean(x^2) + 1e-6) norm_weight_i
 *      SiLU(z_i), fp32, rounded once to bf16; norm_weight (128 values) is shared by all heads and
 *      used as given. grouped == 0: head h stays at position h; grouped != 0: head h goes to
 *      position (h mod r) x 16 + h div r, r = HV / 16 (for an output weight whose input columns
 *      are stored in that order; the caller permutes the rows of the qkv, z and b|a weights, the
 *      conv weights and the two gate vectors into this library's order). Geometry 3 computes what
 *      geometry 1 computes.
 *   6. output projection: fp8 (out_proj data, out_proj_scales) when qz_fp8_scales is set, even
 *      with out_quant set; else k-quant (out_quant, out_meta, out_fmt) when out_quant is set; else
 *      bf16 out_proj.
 * Weights are in the layouts of their re-layout exports; head_decay and head_bias are HV fp32. A
 * format id is checked (qz_fmt, qkv_fmt, z_fmt, out_fmt in that order) only when its quant plane is
 * set. workspace: velkora_fused_linear_attn_workspace_bytes(M, mode) bytes. mode 2 is a decode,
 * any other value a prefill. pre_conv_rows set (with post_conv_rows and ba_rows, sized by
 * velkora_linear_attn_retain_bytes) makes a decode a roll-forward decode: both pools stay as they
 * were, the three blocks receive the pre-conv qkv rows, the post-conv rows and the b|a logits, and
 * t3 is not read; velkora_linear_attn_advance later moves the states. M = 0 returns at once. A
 * prefill's B or ckpt_max outside 0..2147483647, or with ckpt_max > 0 a null ckpt_at, ckpt_slots,
 * conv_ckpt or ssm_ckpt, stops the process first; then a missing workspace, retained blocks
 * outside decode or incomplete, a decode with M not a multiple of B >= 1, a null operand, two
 * input forms or a null weight the chosen forms read stop it. Returns the status of
 * the first launch that failed (nothing that writes a pool runs after it, so the pools keep their
 * contents), else hipGetLastError(). */
VELKORA_API hipError_t velkora_fused_linear_attn(
    const void* x, void* residual, const void* input_norm_weight, float eps, const void* in_proj,
    const void* conv_weight, const float* head_decay, const float* head_bias,
    const void* norm_weight, const void* out_proj, const void* qz_fp8, const void* qz_fp8_scales,
    const void* ba_proj, const void* out_proj_scales, const void* qz_quant, const void* qz_meta,
    const void* out_quant, const void* out_meta, int32_t qz_fmt, int32_t out_fmt,
    const void* qkv_quant, const void* qkv_meta, int32_t qkv_fmt, const void* z_quant,
    const void* z_meta, int32_t z_fmt, int32_t grouped, const int32_t* t0, const int32_t* t1,
    const int32_t* t2, const int32_t* t3, void* conv_state, float* ssm_state,
    const int32_t* ckpt_at, const int32_t* ckpt_slots, int64_t ckpt_max, void* conv_ckpt,
    float* ssm_ckpt, void* workspace, void* out, int64_t B, int64_t M, int32_t mode,
    hipStream_t stream, void* pre_conv_rows, void* post_conv_rows, void* ba_rows);

/* The second half of a roll-forward (docs/linear_attention.md, "The roll-forward"): rolls each
 * sequence's conv state and delta-rule state forward over the rows a roll-forward decode retained
 * (pre_conv_rows, post_conv_rows, ba_rows: the blocks of its LinearAttnRetain), as a plain decode
 * of those rows would have left them. The rows are B sequences of T rows in the decode's order;
 * sequence b reads both states from slot read_slots[b] and stores them in slot write_slots[b] of
 * conv_state (bf16) and ssm_state (fp32). head_decay and head_bias are the layer's (HV fp32 each);
 * no conv weight is needed. The blocks are only read. A null block stops the process before the
 * geometry is read; then geometry 2 or none stops it; then a negative B or T, or B above 2^31 - 1.
 * B = 0 or T = 0 launches nothing (and needs no other pointer); otherwise a null gate vector,
 * table or pool stops the process, and so does a misaligned pre_conv_rows, post_conv_rows or pool
 * (16-byte aligned). Enqueue it after the roll-forward decode whose rows it reads. Returns the
 * first failed launch (when the conv state's launch fails, the delta-rule state's is not enqueued,
 * so no write slot changes), else hipGetLastError(). */
VELKORA_API hipError_t velkora_linear_attn_advance(const void* pre_conv_rows,
                                                   const void* post_conv_rows, const void* ba_rows,
                                                   const float* head_decay, const float* head_bias,
                                                   const int32_t* read_slots,
                                                   const int32_t* write_slots, void* conv_state,
                                                   float* ssm_state, int64_t B, int64_t T,
                                                   hipStream_t stream);

/* Re-layouts of the input-projection weights (docs/linear_attention.md, "The input projection").
 * Each weight is N rows of K = hidden inputs (K 2048, 5120, 2560 on geometries 0, 1, 3; geometry 2
 * or none stops the process):
 *
 *   weight              geometry 0      geometry 1      geometry 3      export
 *   fused (bf16)        12416 x 2048    16512 x 5120    16512 x 2560    _shuffle_w
 *   qkv|z (fp8, kq)     12288 x 2048    16384 x 5120    16384 x 2560    _qz_shuffle_w_fp8 / _kquant
 *   b|a (bf16)          128 x 2048      128 x 5120      128 x 2560      _ba_shuffle_w
 *   qkv half (kq)       8192 x 2048     10240 x 5120    10240 x 2560    _qkv_shuffle_w_kquant
 *   z half (kq)         4096 x 2048     6144 x 5120     6144 x 2560     _z_shuffle_w_kquant
 *
 * The fused rows are qkv (C), z (V), b (HV), a (HV), then pad rows up to a multiple of 128; the
 * qkv|z rows qkv then z; the b|a rows b, a, then pad rows. bf16 and fp8: src as the checkpoint
 * stores it (N rows of K bf16 values, or fp8 e4m3 bytes) into dst of the same size, in the weight
 * form of the blk32 layout (docs/blk32.md); the fp8 block scales go through
 * velkora_proj_scale_shuffle_fp8. k-quant: the GGUF blocks of the N x K weight into planes sized
 * by velkora_kquant_quant_bytes(fmt, N, K) and velkora_kquant_meta_bytes(fmt, N, K); fmt must be a
 * k-quant id and then one of the dense-projection set {3, 4, 5, 6, 8, 20, 23}. Buffers are not
 * null; bf16 ones are 16-byte aligned. Returns hipGetLastError(). */
VELKORA_API hipError_t velkora_linear_in_proj_shuffle_w(const void* src, void* dst,
                                                        hipStream_t stream);
VELKORA_API hipError_t velkora_linear_in_proj_qz_shuffle_w_fp8(const void* src, void* dst,
                                                               hipStream_t stream);
VELKORA_API hipError_t velkora_linear_in_proj_ba_shuffle_w(const void* src, void* dst,
                                                           hipStream_t stream);
VELKORA_API hipError_t velkora_linear_in_proj_qz_shuffle_w_kquant(int32_t fmt, const void* src,
                                                                  void* quant, void* meta,
                                                                  hipStream_t stream);
VELKORA_API hipError_t velkora_linear_in_proj_qkv_shuffle_w_kquant(int32_t fmt, const void* src,
                                                                   void* quant, void* meta,
                                                                   hipStream_t stream);
VELKORA_API hipError_t velkora_linear_in_proj_z_shuffle_w_kquant(int32_t fmt, const void* src,
                                                                 void* quant, void* meta,
                                                                 hipStream_t stream);

/* Re-layouts of the output-projection weight (N = hidden rows of K = V inputs: 2048 x 4096,
 * 5120 x 6144, 2560 x 6144 on geometries 0, 1, 3; geometry 2 or none stops the process): src as
 * the checkpoint stores it (N rows of K bf16 values, or fp8 bytes) into dst of the same size, in
 * the weight form of the blk32 layout (docs/blk32.md); fp8 scales go through
 * velkora_proj_scale_shuffle_fp8. k-quant: the GGUF blocks of the N x K weight into planes sized by
 * velkora_kquant_quant_bytes(fmt, N, K) and velkora_kquant_meta_bytes(fmt, N, K); fmt must be a
 * k-quant id and then one of the dense-projection set {3, 4, 5, 6, 8, 20, 23}. bf16 buffers are
 * 16-byte aligned. Returns hipGetLastError(). See docs/linear_attention.md, "The output
 * projection". */
VELKORA_API hipError_t velkora_linear_out_proj_shuffle_w(const void* src, void* dst,
                                                         hipStream_t stream);
VELKORA_API hipError_t velkora_linear_out_proj_shuffle_w_fp8(const void* src, void* dst,
                                                             hipStream_t stream);
VELKORA_API hipError_t velkora_linear_out_proj_shuffle_w_kquant(int32_t fmt, const void* src,
                                                                void* quant, void* meta,
                                                                hipStream_t stream);

/* ---- MoE layer: workspace and dispatch knobs ------------------------------------------------- */

/* A MoE layer call of M token rows (geometries 0, 2 and 3; any other, or none, stops the process)
 * works on one caller buffer, the MoE workspace, which it carves into twelve slabs (docs/moe.md).
 * Every step puts the call's row tiles in grid y (at most 65535): besides M <= 2^31 - 1, each
 * layer (and the router) refuses an M above (65535 - moe_expert_ids) x t / moe_slots_per_token
 * rows, t the tile rows of large M (128, or the forced tile): "<export>: M must lie in 0..<that>
 * (got M)".
 *
 * Row tile: every step of a call sorts the token slots into row tiles whose height follows M:
 * 16 rows up to M = 768 (the decode regime), 64 rows from 769 to 2048 and 128 above (the prefill
 * regime, in which the router also copies the hidden rows into the tile layout), unless a tile is
 * forced below.
 *
 * velkora_moe_workspace_bytes(M): the workspace bytes a call of M rows needs: the largest layout
 * of M and of the tile bounds 768 and 2048 below M, so one buffer of this size serves every call
 * of M or fewer rows. The size depends on the compute-unit count (one slab holds
 * (E + 1) x (units + 1) sort counters; the count is read once per process, see VELKORA_NUM_CUS
 * above) and on the tile forced when it is asked. M must be in 0..2147483647, else the process
 * stops. */
VELKORA_API int64_t velkora_moe_workspace_bytes(int64_t M);
/* Bytes of the router's tile-layout copy of the hidden rows (the "hidden_shuffled" slab inside
 * the workspace): t x ceil(M / t) x H x 2 in the prefill regime (t the tile rows), 0 in the decode
 * regime. Not to be confused with velkora_moe_shuffle_router_bytes, the size of the re-laid router
 * weight panel. M as above. */
VELKORA_API int64_t velkora_moe_router_shuffle_bytes(int64_t M);

/* ---- MoE layer: router ---------------------------------------------------------------------------
 *
 * The router writes, for each of the M token rows, k + 1 entries: rows of k + 1 fp32 weights
 * (topk_weights) and int32 expert ids (topk_ids), entries 0..k-1 the routed experts, entry k the
 * shared expert with id E. x holds M rows of H bf16 values; router_w is the panel of
 * velkora_moe_shuffle_router (the E x H router weight, then the shared expert's gate row on
 * geometries 0 and 3, or the E fp32 selection biases on geometry 2). Every logit is
 * l_e = sum over h of x_h W[e][h], bf16 inputs, fp32 sums, kept in fp32 (docs/moe.md, "Router").
 *
 * Learned router (inside the MoE layer calls), by geometry:
 *   0, 3: p = softmax(l) over all E experts in fp32; the k largest p; w_j = p_j / (sum of the k
 *         chosen p); entry k: sigmoid(g . x), g the shared expert's gate row.
 *   2:    s_e = sqrt(softplus(l_e)), softplus(l) = l above 20, else log(1 + e^l); the k largest
 *         s_e + b_e (the bias only selects); w_j = 1.5 s_j / (sum of the k chosen s);
 *         entry k: 1.0.
 * Entries 0..k-1 run by descending key (p, or s + b), equal keys by the smaller id, NaN keys last,
 * so the k ids are distinct and in 0..E-1. Sums in fp32, the weights' sum in entry order.
 *
 * velkora_moe_router_tid2eid: the token-id router. tid2eid is an int64 table of V x k expert ids
 * (V the vocabulary of the active geometry: 248320 on geometries 0 and 3, 129280 on geometry 2);
 * row r takes ids tid2eid[token_ids[r] x k + j], j < k, in table order, and weights
 *   w_j = scale x s_j / (sum of the valid s), s_j = sqrt(softplus(l_j)) over its own k logits,
 * scale 1.0 on geometries 0 and 3 and 1.5 on geometry 2; entry k as above. An entry outside
 * 0..E-1 (a -1 pad, for instance), and every entry of a token id outside 0..V-1, routes that slot
 * to id E with weight 0 and leaves it out of the sum (no valid slot: all weights 0). In the prefill
 * regime (velkora_moe_router_shuffle_bytes(M) > 0) the call also writes the hidden rows' tile-layout
 * copy into hidden_shuffled (that many bytes; may be null otherwise). M must be in 0..2147483647;
 * M = 0 launches nothing. A null router_w stops with "moe_router_tid2eid: router_w is required",
 * a null hidden_shuffled where the copy is needed with "moe_shuffle_hidden: hidden_shuffled is
 * required at M=%lld; size it with moe_router_shuffle_bytes(M)". x, router_w and hidden_shuffled
 * are 16-byte aligned. Returns hipGetLastError(). */
VELKORA_API hipError_t velkora_moe_router_tid2eid(const void* x, const void* router_w,
                                                  const int64_t* tid2eid, const int32_t* token_ids,
                                                  float* topk_weights, int32_t* topk_ids,
                                                  void* hidden_shuffled, int64_t M,
                                                  hipStream_t stream);

/* Process-wide knobs, read by every later MoE call; set them only while no MoE operator is being
 * issued. They keep their values until set again.
 *
 * velkora_moe_dispatch_force(tile_rows, lds): forces the row tile {tile_rows, lds != 0} for every
 * M; tile_rows 0 returns to the choice by M (lds is then ignored). tile_rows must be 0, 16, 64 or
 * 128, else the process stops with "moe dispatch tile rows must be 0, 16, 64 or 128 (got %d)" and
 * the knob keeps its value. The regime flag is free: the prefill regime (lds != 0) has kernels for
 * tiles 64 and 128 only, so {16, 1} stops at the first step with "no compiled variant for 16";
 * {64, 0} and {128, 0} run the decode regime on 64- or 128-row tiles.
 * velkora_moe_variant_force(i): variants 0 {16, decode} "variant-0", 1 {64, prefill} "variant-1",
 * 2 {128, prefill} "variant-2" (velkora_moe_variant_count() of them); any other i, negative ones
 * included, returns to the choice by M, whose name is "auto". The two force calls set the same
 * knob: the later one wins.
 * velkora_moe_*_narrow_force_max_m(max_m): the largest M (0..4, default 4) for which the low-bit,
 * k-quant or fp8 experts take their narrow decode kernels in the decode regime; 0 leaves no
 * positive M on them. Another value stops the process with "max_m must be in 0..4 (got %d)" and
 * the knob keeps its value.
 * velkora_moe_lowbit_force_split(flag): non-zero runs the routed low-bit experts and a k-quant
 * shared expert as two launches instead of one merged launch (default 0). */
VELKORA_API void velkora_moe_dispatch_force(int32_t tile_rows, int32_t lds);
VELKORA_API int32_t velkora_moe_variant_count(void);
VELKORA_API void velkora_moe_variant_force(int32_t index);
VELKORA_API const char* velkora_moe_variant_name(int32_t index);
VELKORA_API void velkora_moe_lowbit_narrow_force_max_m(int32_t max_m);
VELKORA_API void velkora_moe_kquant_narrow_force_max_m(int32_t max_m);
VELKORA_API void velkora_moe_fp8_narrow_force_max_m(int32_t max_m);
VELKORA_API void velkora_moe_lowbit_force_split(int32_t flag);

/* ---- MoE layer: bf16 experts --------------------------------------------------------------------
 *
 * velkora_fused_moe: one whole MoE layer on the active geometry (0, 2 or 3; any other, or none,
 * stops the process) for M token rows, on `stream`:
 *   out[t] = bf16( sum over j = 0..k of w[t][j] * y[t][j] ),
 * where slots j < k are the token's k routed experts and slot k the shared expert (id E), with the
 * learned router above (w, the routing weights; the shared slot weighs sigmoid(g . x) on
 * geometries 0 and 3 and 1.0 on geometry 2), and y[t][j] the output row of expert e = the slot's
 * expert on x[t]:
 *   g_i = sum over h of x_h G_e[i][h],  u_i = sum over h of x_h U_e[i][h]   (fp32 sums of bf16
 *         products; i < I; G_e, U_e the expert's gate and up rows, row i of each paired)
 *   geometry 2 only: g_i = min(g_i, 10), u_i = min(max(u_i, -10), 10)
 *   act_i = bf16( g_i / (1 + exp(-g_i)) * u_i )                (accurate fp32 exp and division)
 *   y_c   = bf16( sum over i of act_i D_e[c][i] )              (fp32 sum; c < H; D_e the down rows)
 * The weighted sum runs in fp32 in slot order (the shared slot last), rounded once to nearest
 * even; every bf16() above rounds to nearest even. docs/moe.md ("Layer") has the steps.
 *
 * x: M rows of H bf16; router_w: the panel of velkora_moe_shuffle_router; w_gate_up and w_down:
 * E + 1 experts (the routed experts 0..E-1, then the shared expert as expert E) re-laid by
 * velkora_moe_shuffle_gate_up (or _gate_up_fused) and velkora_moe_shuffle_down with experts =
 * E + 1; only the experts the router picks are read. out: M rows of H bf16, written only by the
 * last step. workspace: velkora_moe_workspace_bytes(M) bytes (its contents need no preparation and
 * are overwritten; layers may share one workspace when their calls are ordered on one stream). x,
 * router_w, w_gate_up, w_down, out and workspace are 16-byte aligned. M must be in 0..2147483647;
 * M = 0 launches nothing and returns hipSuccess. A null x, w_gate_up, w_down or out stops the
 * process ("velkora_fused_moe: <arg> is null"), a null workspace with "fused_moe needs
 * moe_workspace_bytes(M)", a null router_w with "moe_router: router_w is required"; a forced tile
 * {16, 1} stops with "no compiled variant for 16" before anything is launched. Returns
 * hipGetLastError(). */
VELKORA_API hipError_t velkora_fused_moe(const void* x, const void* router_w, const void* w_gate_up,
                                         const void* w_down, void* out, void* workspace, int64_t M,
                                         hipStream_t stream);

/* ---- MoE layer: fp8 experts ---------------------------------------------------------------------
 *
 * velkora_fused_moe_fp8: velkora_fused_moe with fp8 expert weights and bf16 block scales. The
 * weights are e4m3 bytes (finite form: no infinities, largest value 448, codes 0x7f and 0xff NaN),
 * one bf16 scale per 128 x 128 block; each weight w = value x scale enters the products as
 * bf16(w), rounded to nearest even, the rule of the dense fp8 projections: fp8 and bf16 experts
 * holding the same values give the same output, up to the order of the fp32 sums. Every other
 * step and rounding is velkora_fused_moe's, except that NO activation limit applies on any
 * geometry: on geometry 2 g and u enter silu(g) x u unlimited (the bf16 experts limit them there).
 *
 * w_gate_up and w_down: E + 1 experts re-laid by velkora_moe_shuffle_gate_up_fp8 and
 * velkora_moe_shuffle_down_fp8 with experts = E + 1 (the shared expert as expert E);
 * gate_up_scales and down_scales: their scales for E + 1 experts, re-laid by
 * velkora_moe_scale_shuffle_gate_up_fp8 and velkora_moe_scale_shuffle_down_fp8. x, router_w,
 * w_gate_up, w_down, out and workspace are 16-byte aligned. M must be in 0..2147483647; M = 0
 * launches nothing and returns hipSuccess. A null x, w_gate_up, w_down, gate_up_scales,
 * down_scales or out stops the process ("velkora_fused_moe_fp8: <arg> is null"), a null workspace
 * with "fused_moe_fp8 needs moe_workspace_bytes(M)", a null router_w with "moe_router: router_w
 * is required"; a forced tile {16, 1} stops with "no compiled variant for 16" before anything is
 * launched. The expert kernels take the narrow decode path while M <= the fp8 knob
 * (velkora_moe_fp8_narrow_force_max_m, default 4) in the decode regime. Returns
 * hipGetLastError(). */
VELKORA_API hipError_t velkora_fused_moe_fp8(const void* x, const void* router_w,
                                             const void* w_gate_up, const void* w_down,
                                             const void* gate_up_scales, const void* down_scales,
                                             void* out, void* workspace, int64_t M,
                                             hipStream_t stream);

/* ---- MoE layer: quantized routed experts with a shared expert stored apart ----------------------
 *
 * The split layers compute the layer of velkora_fused_moe (the same router, slots, expert FFN,
 * weighted sum and roundings; out[t] = bf16(sum over j = 0..k of w[t][j] y[t][j]), the shared
 * expert weighted by entry k of the router) with the routed experts in a quantized format and the
 * shared expert in tensors of its own:
 *   routed experts: tensors of E experts (the shared expert is not among them), k-quant planes of
 *     velkora_moe_kquant_shuffle_gate_up / _down with experts = E, or low-bit planes p0, p1, p2 of
 *     velkora_moe_lowbit_shuffle_gate_up (_gate_up_fused) / _down with experts = E, read with the
 *     panel strides of E experts (velkora_moe_lowbit_gate_up_stride(E), _down_stride(E));
 *   shared expert: four pointers. With both meta planes given (shared_gate_up_meta and
 *     shared_down_meta) it is k-quant: shared_gate_up and shared_down are the planes of the k-quant
 *     shuffles with experts = 1, in formats shared_gate_up_fmt and shared_down_fmt. With both meta
 *     planes null it is bf16: shared_gate_up and shared_down are the tensors of
 *     velkora_moe_shuffle_gate_up (_fused) / velkora_moe_shuffle_down with experts = 1, 16-byte
 *     aligned, and the two shared formats play no part. One meta plane without the other stops
 *     the process with "the shared expert needs metadata for both slabs or for neither" (after the
 *     sort has been enqueued).
 * Each weight enters the products as its dequantised value rounded to bf16 (nearest even): the
 * k-quant and low-bit rules of docs/moe.md; everything after is velkora_fused_moe's arithmetic,
 * geometry 2's activation limit included. Formats: k-quant ids {2, 3, 4, 5, 6, 8, 20, 23} (else
 * "%d is not a k-quant format id (see kquant_sets's FORMATS list)"), low-bit ids 0..4 (else
 * "expert quant format must be 0 (IQ2_XXS), 1 (IQ3_XXS), 2 (MXFP4), 3 (IQ2_S) or 4 (IQ3_S), got
 * %d"). A shared format is checked only when its meta plane is given (else 8 is passed on).
 * Geometry 3's down projection (K = I = 640) takes only k-quant formats 8 (Q8_0) and 20 (IQ4_NL),
 * routed and shared alike (another stops with "k-quant format %d is not in this build's ragged-K
 * set (kquant_sets)" after the gate_up launch of the call concerned), and of the low-bit formats
 * only MXFP4 (the only one its down tensors shuffle to).
 *
 * Combined launches: a decode call (M <= velkora_moe_kquant_narrow_force_max_m's value, no LDS
 * tile) of the k-quant split layer with a Q8_0 shared expert (both metas given) runs the routed and
 * the shared expert in one launch per projection; a call of the low-bit split layer on 128-row LDS
 * tiles (M > 2048, or such a tile forced) with i-quant routed experts (no MXFP4) and a Q5_K or
 * Q6_K shared expert likewise, unless velkora_moe_lowbit_force_split(1) is in force. Neither changes
 * the result: each output row is the one the routed call and the shared call give.
 *
 * Checks, in order: the shared formats (gate_up, then down), then the routed formats (down, then
 * gate_up), the geometry (0, 2 or 3; any other, or none, stops), M in 0..2147483647; then for
 * M > 0: null routed weights (k-quant quant and meta planes; low-bit p0 and p1, and p2 unless the
 * format is MXFP4), a null x, shared_gate_up, shared_down or out ("<export>: <arg> is null"), x,
 * router_w, out, workspace off 16-byte alignment; then the layer: a null workspace ("<body> needs
 * moe_workspace_bytes(M)", body fused_moe_kquant_split, fused_moe_lowbit_split or
 * fused_moe_lowbit_kquant_down_split), a null router_w ("moe_router: router_w is required").
 * M = 0 runs these checks up to M's and returns hipSuccess with nothing launched. The workspace is
 * velkora_moe_workspace_bytes(M) bytes, as for velkora_fused_moe. Returns hipGetLastError().
 *
 * velkora_fused_moe_kquant_split: routed gate_up and down in k-quant formats gate_up_fmt and
 * down_fmt.
 * velkora_fused_moe_lowbit_split: routed gate_up and down in low-bit formats gate_up_fmt and
 * down_fmt.
 * velkora_fused_moe_lowbit_kquant_down_split: routed gate_up in low-bit format gate_up_fmt, routed
 * down in k-quant format down_fmt (k-quant format checked first).
 * velkora_moe_experts_lowbit_split_tid2eid: velkora_fused_moe_lowbit_split with the token-id
 * router of velkora_moe_router_tid2eid (tid2eid, token_ids as there; a -1 entry gives a slot of
 * weight 0) in place of the learned one. Its order: the shared formats, the geometry, M, the
 * pointers above and null tid2eid or token_ids, the workspace ("velkora_moe_experts_lowbit_split_tid2eid
 * needs moe_workspace_bytes(M)"), the router call is enqueued, and only then the routed formats
 * (down, then gate_up; M = 0 checks them as well). */
VELKORA_API hipError_t velkora_fused_moe_kquant_split(
    int32_t gate_up_fmt, int32_t down_fmt, int32_t shared_gate_up_fmt, int32_t shared_down_fmt,
    const void* x, const void* router_w, const void* gate_up_quant, const void* gate_up_meta,
    const void* down_quant, const void* down_meta, const void* shared_gate_up,
    const void* shared_gate_up_meta, const void* shared_down, const void* shared_down_meta,
    void* out, void* workspace, int64_t M, hipStream_t stream);
VELKORA_API hipError_t velkora_fused_moe_lowbit_split(
    int32_t gate_up_fmt, int32_t down_fmt, int32_t shared_gate_up_fmt, int32_t shared_down_fmt,
    const void* x, const void* router_w, const void* gate_up_p0, const void* gate_up_p1,
    const void* gate_up_p2, const void* down_p0, const void* down_p1, const void* down_p2,
    const void* shared_gate_up, const void* shared_gate_up_meta, const void* shared_down,
    const void* shared_down_meta, void* out, void* workspace, int64_t M, hipStream_t stream);
VELKORA_API hipError_t velkora_fused_moe_lowbit_kquant_down_split(
    int32_t gate_up_fmt, int32_t down_fmt, int32_t shared_gate_up_fmt, int32_t shared_down_fmt,
    const void* x, const void* router_w, const void* gate_up_p0, const void* gate_up_p1,
    const void* gate_up_p2, const void* down_quant, const void* down_meta,
    const void* shared_gate_up, const void* shared_gate_up_meta, const void* shared_down,
    const void* shared_down_meta, void* out, void* workspace, int64_t M, hipStream_t stream);
VELKORA_API hipError_t velkora_moe_experts_lowbit_split_tid2eid(
    int32_t gate_up_fmt, int32_t down_fmt, int32_t shared_gate_up_fmt, int32_t shared_down_fmt,
    const void* x, const void* router_w, const int64_t* tid2eid, const int32_t* token_ids,
    const void* gate_up_p0, const void* gate_up_p1, const void* gate_up_p2, const void* down_p0,
    const void* down_p1, const void* down_p2, const void* shared_gate_up,
    const void* shared_gate_up_meta, const void* shared_down, const void* shared_down_meta,
    void* out, void* workspace, int64_t M, hipStream_t stream);

/* ---- model edges: token embedding, LM head, MTP head --------------------------------------------- */

/* Shapes of the active geometry: hidden width H (2048, 5120, 4096, 2560 for geometries 0..3) and
 * vocabulary V (248320; 129280 on geometry 2). Every function here stops the process when no
 * geometry is selected (the MTP functions also on geometry 2, which has no MTP head); the k-quant
 * ones check their format id first. bf16 tensors are passed as void*, row-major. Besides the operations' own checks, each
 * refuses a negative or oversized row count, null pointers it would use and buffers off the
 * 16-byte alignment stated below, before anything is enqueued; a call of 0 rows checks no
 * pointer. Operators return hipGetLastError(). */

/* out (n x H bf16) row i = row ids[i] of table (V x H bf16). An id outside 0 .. V-1 (a -1
 * padding id, say) gives a row of zeros; the table is never read outside its V rows. n = 0
 * launches nothing. table and out are 16-byte aligned. */
VELKORA_API hipError_t velkora_gather_embedding(const int64_t* ids, const void* table, void* out,
                                                int64_t n, hipStream_t stream);

/* LM head: out (M x V fp32 logits, row stride V) = x (M x H bf16) x W^T, W the V x H vocabulary
 * matrix (row v = the weights of token v). Each logit is an fp32 sum of products of bf16 values,
 * not rounded further. A k-quant weight enters the products as its GGUF dequantised value rounded
 * to bf16 (nearest even). x, w, w_quant, w_meta, out and a_scratch are 16-byte aligned.
 *
 * velkora_lm_head_shuffle_weight: the row-major V x H bf16 checkpoint matrix w_src into the blk32
 * layout at w_dst (the same V x H x 2 bytes), the w of velkora_lm_head.
 * velkora_lm_head_kquant_shuffle_weight: the GGUF k-quant tensor of V rows x H columns in format
 * fmt into the planes (sizes: velkora_lm_head_kquant_quant_bytes / _meta_bytes). w_src, w_dst,
 * quant and meta are 16-byte aligned. */
VELKORA_API hipError_t velkora_lm_head_shuffle_weight(const void* w_src, void* w_dst,
                                                      hipStream_t stream);
VELKORA_API hipError_t velkora_lm_head_kquant_shuffle_weight(int32_t fmt, const void* gguf_src,
                                                             void* quant, void* meta,
                                                             hipStream_t stream);
/* M <= 32 runs decode (M < 1 stops the process: "lm_head decode takes at least one row"), M > 32
 * prefill, which re-lays x into a_scratch first (velkora_lm_head_scratch_bytes(M) bytes; a null
 * a_scratch then stops the process). */
VELKORA_API hipError_t velkora_lm_head(const void* x, const void* w, float* out, int64_t M,
                                       void* a_scratch, hipStream_t stream);
VELKORA_API hipError_t velkora_lm_head_kquant(int32_t fmt, const void* x, const void* w_quant,
                                              const void* w_meta, float* out, int64_t M,
                                              void* a_scratch, hipStream_t stream);
/* The two computations called directly: decode (any M >= 1, one block per 128 columns and per 16
 * or 32 rows) and prefill (any M >= 0, needs a_scratch of velkora_lm_head_prefill_scratch_bytes(M)
 * when M > 0; M = 0 launches nothing). Both give the same logits up to the order of the fp32
 * sums. */
VELKORA_API hipError_t velkora_lm_head_gemm_decode(const void* x, const void* w, float* out,
                                                   int64_t M, hipStream_t stream);
VELKORA_API hipError_t velkora_lm_head_gemm_prefill(const void* x, const void* w, void* a_scratch,
                                                    float* out, int64_t M, hipStream_t stream);
/* 0 for 0 <= M <= 32, else velkora_lm_head_prefill_scratch_bytes(M); a negative M stops the
 * process. */
VELKORA_API int64_t velkora_lm_head_scratch_bytes(int64_t M);
/* ceil(M/256) x 256 x H x 2; a negative M stops the process. */
VELKORA_API int64_t velkora_lm_head_prefill_scratch_bytes(int64_t M);

/* MTP head of geometries 0, 1 and 3.
 * velkora_mtp_pre_fc: out (rows x 2H bf16) row r = [bf16(in0[r] x s0 x in2) | bf16(in1[r] x s1 x
 * in3)], s = 1 / sqrt(mean(x^2) + eps) over the half's input row in fp32; in0 is the token
 * embedding, in1 the previous position's hidden state (rows x H each), in2 and in3 their norm
 * weights (H each), used as given, as by velkora_rmsnorm. rows = 0 launches nothing. All five
 * buffers are 16-byte aligned.
 * velkora_mtp_fc: out (M x H bf16) = x (M x 2H bf16) x W^T, bf16 products summed in fp32 and
 * rounded once, W the H x 2H fc weight as velkora_mtp_fc_shuffle_w re-lays it (same size). decode
 * non-zero streams the rows (splitting K over the compute units, with the scratch as split-K
 * workspace); zero re-lays x into the scratch and runs the tiled GEMM. scratch:
 * velkora_mtp_fc_scratch_bytes(M) bytes (serves both modes; decode may pass null when it does not
 * split); a negative M stops the process. M = 0 launches nothing. x, w, out and scratch, and the
 * w_src and w_dst of velkora_mtp_fc_shuffle_w, are 16-byte aligned. */
VELKORA_API hipError_t velkora_mtp_pre_fc(const void* in0, const void* in1, const void* in2,
                                          const void* in3, void* out, int64_t rows, float eps,
                                          hipStream_t stream);
VELKORA_API hipError_t velkora_mtp_fc_shuffle_w(const void* w_src, void* w_dst,
                                                hipStream_t stream);
VELKORA_API int64_t velkora_mtp_fc_scratch_bytes(int64_t M);
VELKORA_API hipError_t velkora_mtp_fc(const void* x, const void* w, void* scratch, void* out,
                                      int64_t M, int32_t decode, hipStream_t stream);

/* ---- hyper-connections (geometry 3): stream operators ------------------------------------------ */

/* A token of geometry 3 carries n_hc = 4 residual streams of E = 2560 bf16 values, stored as one
 * row of n_hc x E values, stream after stream (stream s at columns s E .. s E + E - 1); M tokens
 * are an M x (n_hc x E) row-major matrix, the stream rows. Layouts, arithmetic and rounding points:
 * docs/hyper_connections.md ("Geometry 3"). All arithmetic is fp32 with one rounding to bf16
 * (nearest even) per output. A type flag is non-zero for bf16 coefficients or inputs, zero for
 * fp32; strides count elements. M = 0 launches nothing and checks nothing. Then the shape checks
 * stop the process: the norms take n_hc 4 and E 2560 only ("<op>: no instantiation for n_hc %lld E
 * %lld"), fold and combine n_hc 4 ("<op>: no instantiation for n_hc %lld") and E a multiple of 8
 * ("<op>: E %lld is not a whole 8-element chunk"). Besides, each refuses a negative M, E, lr or
 * stride (and an E or lr of 0), a grid past 2^31 - 1 blocks, null pointers it would use and
 * off-alignment buffers: x, y, weight, out and norm_out are 16-byte aligned (the activation's in
 * and out only their element's: 2 bytes, 4 for fp32 in). These functions do not read the geometry.
 * Operators return hipGetLastError().
 *
 * velkora_qwen4exp_hc_norm: out (the stream rows' layout) = the RMS norm of each (token, stream)
 * row of E values: bf16(x x s x weight[s' E + c]) with s = 1 / sqrt(sum of the row's squares / E +
 * eps) in fp32, s' the stream; weight holds n_hc x E bf16 values (a model with one shared weight
 * passes it four times). Each row gives the bits velkora_rmsnorm gives a 2560-value row with that
 * stream's weight.
 * velkora_qwen4exp_hc_lowrank_act: out (M x lr bf16, compact) [t][j] = bf16(silu(in[t stride + j])
 * x (1 / divisor)) for j < lr, silu(v) = v / (1 + e^-v) in fp32 (silu(-inf) is NaN, an input below
 * about -88.7 gives a signed zero, +inf stays +inf, NaN stays NaN); 1 / divisor is computed in
 * fp32 from the divisor converted to float.
 * velkora_qwen4exp_hc_fold: out (M x E bf16) [t][c] = bf16(sum over s of coeff[t stride + s] x
 * x[t][s E + c]), summed in stream order.
 * velkora_qwen4exp_hc_combine: out (M x n_hc E) [t][k E + c] = bf16(sum over u of R[u][k] x
 * x[t][u E + c] + 0.25 p[k] y[t E + c]), with p[k] = coeff[t stride + k] and R[u][k] =
 * coeff[t stride + 4 + 4 u + k] (the weight from stream u to stream k); the stream sum runs over u
 * in order, then the post term is added. y is compact (M x E).
 * velkora_qwen4exp_hc_combine_norm: the combine into out, then velkora_qwen4exp_hc_norm of those
 * rounded rows into norm_out, bit for bit the two calls. */
VELKORA_API hipError_t velkora_qwen4exp_hc_norm(const void* x, const void* weight, void* out,
                                                int64_t M, int64_t n_hc, int64_t E, float eps,
                                                hipStream_t stream);
VELKORA_API hipError_t velkora_qwen4exp_hc_lowrank_act(const void* in, void* out, int64_t M,
                                                       int64_t lr, int64_t stride,
                                                       int32_t bf16_input, int64_t divisor,
                                                       hipStream_t stream);
VELKORA_API hipError_t velkora_qwen4exp_hc_fold(const void* x, const void* coeff, void* out,
                                                int64_t M, int64_t n_hc, int64_t E,
                                                int64_t stride, int32_t bf16_coeff,
                                                hipStream_t stream);
VELKORA_API hipError_t velkora_qwen4exp_hc_combine(const void* x, const void* y, const void* coeff,
                                                   void* out, int64_t M, int64_t n_hc, int64_t E,
                                                   int64_t stride, int32_t bf16_coeff,
                                                   hipStream_t stream);
VELKORA_API hipError_t velkora_qwen4exp_hc_combine_norm(const void* x, const void* y,
                                                        const void* coeff, void* out,
                                                        const void* weight, void* norm_out,
                                                        int64_t M, int64_t n_hc, int64_t E,
                                                        int64_t stride, int32_t bf16_coeff,
                                                        float eps, hipStream_t stream);

/* ---- hyper-connections (geometry 3): the mix and the sublayer entries --------------------------- */

/* The mix (docs/hyper_connections.md, "Mix"): the one input row of E values a sublayer reads, from
 * a token's streams. xn = velkora_qwen4exp_hc_norm(x); lo (M x down_width bf16, row-major) =
 * bf16(xn W_down^T); a = bf16(silu(lo[:, :lr]) x (1 / n_hc)); atom_s[c] = sum over k of a[k]
 * W_up[s E + c][k] in fp32; out (M x E bf16, row-major) [c] = bf16(atom_0 xn[c] + atom_1 xn[E + c]
 * + atom_2 xn[2E + c] + atom_3 xn[3E + c]), fp32 in stream order, one rounding.
 * Weights, re-laid by the general GEMM's shuffle exports (the mix has none of its own):
 *   down: down_width rows of n_hc E: velkora_gemm_bf16_shuffle_b(src, dst, down_width, n_hc E) or
 *         velkora_gemm_kquant_shuffle_b(fmt, ..., down_width, n_hc E);
 *   up:   n_hc E rows of lr in the checkpoint's row order (row s E + c is atom s of channel c):
 *         velkora_gemm_bf16_shuffle_b(src, dst, 10240, 320) or velkora_gemm_kquant_shuffle_b(fmt,
 *         ..., 10240, 320).
 * The k-quant form takes formats 8 (Q8_0) and 20 (IQ4_NL) for both weights (another id of the
 * k-quant set stops the process with "k-quant format %d is not in this build's ragged-K set
 * (kquant_sets)"). Up to 32 tokens of the fused shape (n_hc 4, E 2560, down_width 384, lr 320) take
 * the decode arm, which uses norm_rows (M x n_hc E, velkora_qwen4exp_hc_combine_norm's normalised
 * rows) instead of normalising x when it is not null; every other call the prefill arm, which
 * ignores them. Geometries 0 and 1 take the prefill arm; geometry 2, or none, stops a call of M <=
 * 32. workspace: velkora_qwen4exp_hc_mix_ws_bytes(M, n_hc, E, lr) bytes (w = lr); a null workspace
 * or lo stops the process. M = 0 does nothing. Returns hipGetLastError(). */
VELKORA_API int64_t velkora_qwen4exp_hc_mix_ws_bytes(int64_t M, int64_t n_hc, int64_t E, int64_t w);
VELKORA_API hipError_t velkora_qwen4exp_hc_mix(const void* x, const void* norm_weight,
                                               const void* down_weight, const void* up_weight,
                                               void* lo, void* out, int64_t M, int64_t n_hc,
                                               int64_t E, int64_t down_width, int64_t lr, float eps,
                                               void* workspace, const void* norm_rows,
                                               hipStream_t stream);
VELKORA_API hipError_t velkora_qwen4exp_hc_mix_kquant(
    int32_t fmt, const void* x, const void* norm_weight, const void* down_quant,
    const void* down_meta, const void* up_quant, const void* up_meta, void* lo, void* out, int64_t M,
    int64_t n_hc, int64_t E, int64_t down_width, int64_t lr, float eps, void* workspace,
    const void* norm_rows, hipStream_t stream);

/* The sublayer entries: the mix, then the k-quant QKV projection (velkora_qkv_proj_kquant without
 * a norm weight) or the linear-attention layer (velkora_fused_linear_attn without a norm weight)
 * on its output, sharing one workspace: the mixed rows (row-major in decode, the blk32 layout in
 * prefill), then the mix's workspace, which the sublayer then takes as its scratch or workspace.
 * Arguments 2 to 10 are the mix's record: norm weight, down weight (bf16, or the quant plane),
 * down meta plane (not null: k-quant weights), up quant plane (or the bf16 up weight), up meta
 * plane, mix format (checked only with a down meta plane, after the sublayer's formats), down
 * width (int64), lr (int64), eps. Then lo and the optional normalised rows, as for the mix. mode 2
 * is a decode, any other value a prefill. Geometry 3 only (0 and 1 stop with "<entry>: this
 * geometry has no hyper-connections", 2 or none with the geometry report). The workspace holds
 * velkora_qwen4exp_hc_qkv_ws_bytes(M) or velkora_qwen4exp_hc_linear_ws_bytes(M) bytes: those
 * size a mix of lr 320, so a record whose lr is above 320 stops the process; so does a null
 * workspace. M = 0 does nothing. Returns hipGetLastError(). */
VELKORA_API int64_t velkora_qwen4exp_hc_qkv_ws_bytes(int64_t M);
VELKORA_API int64_t velkora_qwen4exp_hc_linear_ws_bytes(int64_t M);
VELKORA_API hipError_t velkora_qwen4exp_hc_qkv_proj_kquant(
    const void* x, const void* norm_weight, const void* down_weight, const void* down_meta,
    const void* up_quant, const void* up_meta, int32_t mix_fmt, int64_t down_width, int64_t lr,
    float eps, void* lo, const void* norm_rows, int32_t fmt, const void* w_quant,
    const void* w_meta, const void* w_index, void* out_index, void* workspace, void* out,
    int64_t M, int32_t mode, hipStream_t stream);
VELKORA_API hipError_t velkora_qwen4exp_hc_linear_attn(
    const void* x, const void* norm_weight, const void* down_weight, const void* down_meta,
    const void* up_quant, const void* up_meta, int32_t mix_fmt, int64_t down_width, int64_t lr,
    float eps, void* lo, const void* norm_rows, const void* in_proj, const void* conv_weight,
    const float* head_decay, const float* head_bias, const void* norm_weight_la,
    const void* out_proj, const void* qz_fp8, const void* qz_fp8_scales, const void* ba_proj,
    const void* out_proj_scales, const void* qz_quant, const void* qz_meta, const void* out_quant,
    const void* out_meta, int32_t qz_fmt, int32_t out_fmt, const void* qkv_quant,
    const void* qkv_meta, int32_t qkv_fmt, const void* z_quant, const void* z_meta, int32_t z_fmt,
    int32_t grouped, const int32_t* t0, const int32_t* t1, const int32_t* t2, const int32_t* t3,
    void* conv_state, float* ssm_state, const int32_t* ckpt_at, const int32_t* ckpt_slots,
    int64_t ckpt_max, void* conv_ckpt, float* ssm_ckpt, void* workspace, void* out, int64_t B,
    int64_t M, int32_t mode, hipStream_t stream, void* pre_conv_rows, void* post_conv_rows,
    void* ba_rows);

/* ---- sampling ---------------------------------------------------------------------------------- */

/* Token sampling on fp32 rows, one block per row; V and the row count are run-time values and no
 * geometry is read. Chain: softmax, then top-k / top-p on its output, then the multinomial draw with
 * the same k (the filter's probs and ids become the draw's probs and cand_ids); or argmax alone on
 * the logits. Rows of V floats start at r x V, candidate rows of k entries at r x k. Token ids and
 * row indices are below 2^32. Each function refuses a negative rows or V and null pointers it would
 * dereference (row_top_k may be null) before anything is enqueued; rows = 0 launches nothing.
 * Returns hipGetLastError(). */

/* probs = softmax(logits / temperature[r]) per row, in fp32: p = exp(x r - m) / S with r = 1 / T
 * formed once per row, m the row maximum of x r and S the sum of the exponentials. S is summed in
 * one order fixed by the row alone (not by the row count, nor by how many blocks share a row): the
 * row in chunks of 4096 elements, each chunk's (maximum, rescaled sum) reduced within the chunk in
 * a fixed order, the chunks' pairs combined in a fixed tree over consecutive groups of 32 chunks,
 * the groups in order; so a row gives the same bits in any call. With at most half as many rows as compute units a row is cut over several blocks (two
 * launches). A temperature <= 0 or NaN (or so small that 1 / T overflows) takes the T -> 0 limit:
 * 1 at the first maximum of the logits (NaN never counts; -0 and +0 are equal), 0 elsewhere. */
VELKORA_API hipError_t velkora_sampling_softmax(const float* logits, float* probs, int64_t rows,
                                                int64_t V, const float* temperature,
                                                hipStream_t stream);

/* Top-k, then top-p over the renormalised top-k set, into k slots per row (probs, ids).
 * k in 1..velkora_sampling_max_k() and k <= V, else the process stops (also at rows = 0).
 *  - Candidates: the k largest of in_probs, ties to the smaller id, NaN below every number; slot
 *    order descending probability, ties smaller id first.
 *  - n = row_top_k[r] clamped to 1..k (k when row_top_k is null). Slot j < n stays while
 *    c(j-1) / c(n-1) < row_top_p[r], with c(j) the fp32 running sum of slots 0..j (c(-1) = 0):
 *    the shortest prefix reaching top_p; slot 0 always stays (a NaN top_p keeps it alone).
 *  - Kept probabilities are multiplied by 1 / (their sum); a sum that is not positive gives zeros.
 *    The other slots hold 0 with their candidate's id, so a draw never picks them.
 * With one row, its threshold search and its gather are cut over several blocks (the same
 * selection and the same slots). */
VELKORA_API hipError_t velkora_sampling_topk_topp(const float* in_probs, float* probs, int64_t* ids,
                                                  int64_t rows, int64_t V, int64_t k,
                                                  const int32_t* row_top_k, const float* row_top_p,
                                                  hipStream_t stream);

/* out[r] = cand_ids[r x k + j] for the first slot j whose running sum c(j) of probs (fp32, slot
 * order, the same scan as the top-p) exceeds uniforms[r]; when none does (u at or above the total),
 * the last slot with a positive probability; when all are 0, slot 0. uniforms[r] is meant to lie
 * in [0, 1). k in 1..velkora_sampling_max_k(), else the process stops (also at rows = 0). */
VELKORA_API hipError_t velkora_sampling_multinomial(const float* probs, const int64_t* cand_ids,
                                                    const float* uniforms, int64_t* out,
                                                    int64_t rows, int64_t k, hipStream_t stream);

/* out[r] = the index of row r's largest logit, the smallest index among equals (-0 and +0 are
 * equal). NaN never wins, +inf can; a row of NaN only gives 0. With fewer rows than compute units
 * each row is cut over several blocks, whose results the last of them combines (the same index as
 * a block a row). */
VELKORA_API hipError_t velkora_sampling_argmax(const float* logits, int64_t* out, int64_t rows,
                                               int64_t V, hipStream_t stream);

/* ---- vision encoder -------------------------------------------------------------------------- */

/* Operators of a vision encoder with one compiled shape: hidden 1152, 16 heads of 72. bf16 tensors
 * are passed as void*, row-major. Numerics: fp32 arithmetic, bf16 results rounded once to nearest
 * even. Activation ids (act): 0 identity; 1 GELU, tanh form 0.5 x (1 + tanh(0.7978845834 (x +
 * 0.044715 x^3))); 2 GELU, erf form 0.5 x (1 + erf(x 0.70710677)); any other id acts as 0.
 * Besides the operations' own shape checks, each function refuses negative row counts and null
 * pointers (other than the optional bias and residual) or misaligned buffers it would use, before
 * anything is enqueued. Operators return hipGetLastError(). */

/* Layer norm of rows of H = 1152 bf16 (H other than 1152 stops the process): mean and mean of
 * squares over the row in fp32, variance = max(mean of squares - mean^2, 0), out = (x - mean) /
 * sqrt(variance + eps) x scale + shift. x, scale, shift and out are 16-byte aligned. rows = 0
 * launches nothing. */
VELKORA_API hipError_t velkora_vision_layernorm(const void* x, const void* scale, const void* shift,
                                                void* out, int64_t rows, int64_t H, float eps,
                                                hipStream_t stream);

/* out = bf16(act(x + bias[col]) + residual) over rows x cols values; x is fp32, bias (cols bf16)
 * and residual (rows x cols bf16) may be null, which leaves their term out. rows x cols = 0
 * launches nothing; rows and cols whose product exceeds what the launch holds (1024 values a
 * block, 2^31 - 1 blocks) stop the process. */
VELKORA_API hipError_t velkora_vision_bias_act(const float* x, const void* bias,
                                               const void* residual, void* out, int64_t rows,
                                               int64_t cols, int32_t act, hipStream_t stream);

/* Rotary embedding, in place, of the query and key slices of packed rows: qk holds tokens rows of
 * 3456 bf16 (queries at columns 0..1151, keys at 1152..2303, values at 2304..3455, untouched);
 * head h of a slice at columns 72 h .. 72 h + 71. cos_table and sin_table hold tokens x 72 floats.
 * Per token t, slice, head and pair j < 36, with a at head column j and b at j + 36:
 * a' = a cos[t][j] - b sin[t][j], b' = b cos[t][j + 36] + a sin[t][j + 36] (from the old a, b).
 * heads x head_dim must equal hidden, then head_dim must be 72 and hidden 1152 (all compared as
 * the int64 values given), else the process stops; tokens < 1 then launches nothing, and more
 * tokens than the grid holds (one thread a pair: 2^31 - 1 blocks of 256 pairs) stop. */
VELKORA_API hipError_t velkora_vision_rope_qk(void* qk, const float* cos_table,
                                              const float* sin_table, int64_t tokens,
                                              int64_t hidden, int64_t heads, int64_t head_dim,
                                              hipStream_t stream);

/* Attention of every query over all tokens keys of the call (no mask), per head: softmax of
 * q.k / sqrt(72), then the probability-weighted sum of the values. q, k and v point at rows of
 * stride 3456 bf16 (for one packed buffer: its start, start + 1152 and start + 2304 elements),
 * 16-byte aligned; out receives tokens rows of 1152 bf16. QK^T and PV accumulate in fp32; the
 * probabilities (exp2 of the scores scaled by log2(e) / sqrt(72), less the running maximum) enter
 * PV rounded to bf16 and the row sum adds those rounded values; the output is rounded once.
 * tokens < 1 returns first, before any shape check; then heads x head_dim must equal hidden,
 * head_dim must be 72 and hidden 1152 (compared as the int64 values given), and tokens must fit
 * the grid (one block a tile of query rows: 2^31 - 1 tiles). */
VELKORA_API hipError_t velkora_vision_attn(const void* q, const void* k, const void* v, void* out,
                                           int64_t tokens, int64_t hidden, int64_t heads,
                                           int64_t head_dim, hipStream_t stream);

/* ---- sparse-attention indexer (geometries 2 and 3) ---------------------------------------------- */

/* Head weights, scores over the paged index keys, and the top-k selection / mask plane that the
 * compressed MLA attention reads. Formulas, layouts and the bookkeeping arrays: docs/dsv4_indexer.md.
 * Each export returns hipGetLastError(); every refusal stops the process before anything is
 * enqueued. */

/* out[r * n + c] = scale * x[r * stride + c], fp32 (x bf16 when x_bf16 is non-zero, else fp32).
 * The caller passes scale = heads^-1/2 * 128^-1/2. rows = 0 or n = 0 launches nothing; a negative
 * rows, n or stride, rows x n beyond the grid, and a null x or out are refused. */
VELKORA_API hipError_t velkora_dsv4_indexer_weights(const void* x, float* out, int64_t rows,
                                                    int64_t n, int64_t stride, int32_t x_bf16,
                                                    float scale, hipStream_t stream);

/* out[r * out_stride + p] = sum_h head_w[r * heads + h] * max(0, sum_d q[r][h][d] * k_p[d]) for
 * p < n_comp[r], -inf for n_comp[r] <= p < max_n_comp; columns from max_n_comp on are untouched.
 * fp32 products; the three kernel shapes differ only by fp32 reassociation (geometry 2's q . k sums
 * run on the bf16 matrix instruction in every shape, 16 products at a time; docs/dsv4_indexer.md).
 *  q        bf16 [rows][heads][128], 16-byte aligned
 *  keys     bf16 key pool, 128 values a slot (slot s at s * 128), 16-byte aligned; k_p is the slot
 *           table_row[p / 16] * 16 + p % 16 of the row's block-table row
 *  head_w   fp32 [rows][heads] (velkora_dsv4_indexer_weights)
 *  n_comp   int32 [rows]: positions row r scores; above max_n_comp counts as max_n_comp, negative
 *           as 0 (every shape)
 *  req      int32 [rows]: request of each row; table row = block_table + req[r] * table_stride
 *           (read when B > 1 or rows < 64)
 *  req_off  int64 [requests]: element offset of each request's table row, and req0 the request of
 *           every row of the call (read when B = 1 and rows >= 64); req_off[b] = b * table_stride
 *  heads 64 with head_size 128 in geometry 2, 4 with 128 in geometry 3; page 16.
 * rows = 0 or max_n_comp = 0 returns before any check. Then out_stride < max_n_comp, B <= 0, a page
 * other than 16, another geometry and other heads stop the process, and after them a negative or
 * oversized rows or max_n_comp (max_n_comp below 2^31; rows up to 65535, or 65535 x 64 on the tiled
 * shape), null arrays the launch reads and an unaligned q or keys. */
VELKORA_API hipError_t velkora_dsv4_indexer_scores(
    const void* q, const void* keys, const int32_t* block_table, const float* head_w, float* out,
    const int32_t* n_comp, const int32_t* req, const int64_t* req_off, int32_t req0, int64_t B,
    int64_t rows, int64_t max_n_comp, int64_t out_stride, int64_t table_stride, int64_t heads,
    int64_t head_size, int64_t page, hipStream_t stream);

/* Top-k selection and/or mask plane from the scores, one block per row. Row r's candidates are the
 * positions j < bound(r) = min((pos[r] + 1) / ratio, n_entries[req[r]], scores_stride) (0 when
 * negative): the compressed blocks complete at the row's token. pos int64 [rows], req int32 [rows],
 * n_entries int32 [requests]: the compressed entries each request holds. The selection is the
 * min(topk, bound) candidates of highest score, ties to the smaller position, NaN below -inf;
 * topk <= 0 selects nothing.
 *  sel      int32, row r at r * sel_stride: the chosen positions ascending, then -1 up to topk;
 *           null for no selection. sel_cnt int32 [rows]: their number (required with sel).
 *  mask     int8, row r at r * mask_stride: 1 for a chosen position, 0 for every other column
 *           below scores_stride; bytes past scores_stride untouched. Present only when mask and
 *           mask_stride are both non-zero; the mask-only form marks the same set.
 * rows = 0, or neither output present, returns before any check. Then ratio <= 0, a ratio or topk
 * beyond 32 bits, mask_stride < scores_stride (mask present), sel without sel_cnt, and
 * sel_stride < topk (sel present) stop the process, in that order; after them rows beyond 2^31 - 1,
 * a negative scores_stride or sel_stride (sel present), and a null scores, pos, req or n_entries. */
VELKORA_API hipError_t velkora_dsv4_indexer_topk_mask(
    const float* scores, int8_t* mask, int32_t* sel, int32_t* sel_cnt, const int64_t* pos,
    const int32_t* req, const int32_t* n_entries, int64_t rows, int64_t scores_stride,
    int64_t mask_stride, int64_t sel_stride, int64_t ratio, int64_t topk, hipStream_t stream);

/* ---- latent (MLA) paged attention of geometry 2, prefill ---------------------------------------- */

/* 64 query heads of 512 against one key/value head of 512 whose key rows are also its values, over
 * a paged raw cache and, in the compressed form, a paged compressed cache (bf16, pages of 16 slots,
 * slot s at s * 512). Keys, positions, the mask and selection, the sink and the numerics:
 * docs/mla_attention.md. Arguments 1 to 12 have the roles of velkora_paged_attn_prefill's (q,
 * key pages, value pages, out, block_table, kv_lens, q_start, requests, block_table_stride, rows,
 * scale, q_block_map; docs/paged_prefill.md), with one query row a block: rows is the number of
 * query rows (velkora_prefill_q_blocks in geometry 2) and the map holds one pair a row.
 *  q, out     bf16 [rows][64][512], 16-byte aligned
 *  k_cache    raw key pages, 16-byte aligned; v_cache (and cv_cache) are never read, may be null
 *  sink       fp32 [64]: one logit per head, added to the softmax denominator only; null: none
 *  window     raw keys of row r at position p: max(0, p - window + 1) .. p (window <= 0: 0 .. p);
 *             the block form: (p / window) * window .. p
 * Each export checks the page (16), then the geometry (2); rows = 0 then enqueues nothing. After
 * that rows outside 1..32768 (velkora_paged_prefill_max_tokens in geometry 2), a negative count
 * or stride the call reads, a null array it reads and an unaligned q, out or key pool stop the
 * process. Each returns hipGetLastError(). */
VELKORA_API hipError_t velkora_dsv4_mla_attn_prefill(
    const void* q, const void* k_cache, const void* v_cache, void* out, const int32_t* block_table,
    const int32_t* kv_lens, const int32_t* q_start, int64_t requests, int64_t block_table_stride,
    int32_t rows, float scale, const int32_t* q_block_map, const float* sink, int32_t window,
    int64_t page, hipStream_t stream);
/* As above over the raw keys of the row's own window-aligned block. */
VELKORA_API hipError_t velkora_dsv4_mla_attn_prefill_block(
    const void* q, const void* k_cache, const void* v_cache, void* out, const int32_t* block_table,
    const int32_t* kv_lens, const int32_t* q_start, int64_t requests, int64_t block_table_stride,
    int32_t rows, float scale, const int32_t* q_block_map, const float* sink, int32_t window,
    int64_t page, hipStream_t stream);
/* The plain raw keys and compressed positions in one softmax. Position j of request i is slot
 * c_table[i * c_table_stride + j / 16] * 16 + j % 16 of ck_cache (16-byte aligned).
 *  sel null   row r attends each j < c_mask_rows[r] whose byte c_mask[r * c_mask_stride + j] is
 *             non-zero (c_mask null or c_mask_stride 0: every j below the count)
 *  sel        row r attends sel[r * sel_stride + t] for t < sel_cnt[r], negative entries skipped
 *             (sel_cnt required); c_mask_rows, c_mask and c_mask_stride are not read
 * The counts, the mask and the selection name only compressed blocks complete at the row's token
 * (velkora_dsv4_indexer_topk_mask writes them so). */
VELKORA_API hipError_t velkora_dsv4_mla_attn_prefill_compressed(
    const void* q, const void* k_cache, const void* v_cache, void* out, const int32_t* block_table,
    const int32_t* kv_lens, const int32_t* q_start, int64_t requests, int64_t block_table_stride,
    int32_t rows, float scale, const int32_t* q_block_map, const float* sink, int32_t window,
    const void* ck_cache, const void* cv_cache, const int32_t* c_table, const int32_t* c_mask_rows,
    const int8_t* c_mask, int64_t c_table_stride, int64_t c_mask_stride, const int32_t* sel,
    const int32_t* sel_cnt, int64_t sel_stride, int64_t page, hipStream_t stream);
/* Pages the raw cache ring needs: (a + b + c + 125) / c, the ceiling of (a + b + 126) / c, with a
 * the raw window, b the longest query chunk of one call and c the page size (16). Entry p / 16 of
 * a block-table row names the page that holds position p, so a ring of pages is listed cyclically;
 * the kernels read only the entries of pages that hold attended keys. The geometry (2) is checked
 * first; then a negative a or b, a c below 1 and a sum beyond int64 stop the process. */
VELKORA_API int64_t velkora_dsv4_mla_raw_ring_blocks(int64_t a, int64_t b, int64_t c);
/* Decode attention over the compressed group, split over the compute units (slots = max(units, 1)):
 * the result of velkora_dsv4_mla_attn_prefill_compressed with the same arguments (the same keys,
 * sink, scale and bf16 rounding; only the fp32 order of the sums and the merge differs: see
 * docs/mla_attention.md), rows as int64.
 * rows <= slots on a device of at most 64 units: one launch of slots 512-thread blocks that write
 * their partials into the workspace (velkora_dsv4_mla_split_workspace_bytes() bytes, 16-byte
 * aligned, caller-owned; its contents on entry never matter) and merge them into out in the same
 * launch; its arrival counters (the last 256 bytes) are zeroed on the stream before the launch,
 * and a failed clear launches nothing. Otherwise: exactly the launch of
 * velkora_dsv4_mla_attn_prefill_compressed, workspace untouched. Two split decodes that may overlap
 * on different streams need separate workspaces; nothing else bounds the calls in flight. Checks:
 * those of the compressed export (rows = 0 enqueues nothing; rows outside 1..32768 stop the
 * process), then a null or unaligned workspace on the split path. */
VELKORA_API hipError_t velkora_dsv4_mla_attn_split_compressed(
    const void* q, const void* k_cache, const void* v_cache, void* out, const int32_t* block_table,
    const int32_t* kv_lens, const int32_t* q_start, int64_t requests, int64_t block_table_stride,
    int64_t rows, float scale, const int32_t* q_block_map, const float* sink, int32_t window,
    const void* ck_cache, const void* cv_cache, const int32_t* c_table, const int32_t* c_mask_rows,
    const int8_t* c_mask, int64_t c_table_stride, int64_t c_mask_stride, const int32_t* sel,
    const int32_t* sel_cnt, int64_t sel_stride, float* workspace, int64_t page,
    hipStream_t stream);
/* 1 when rows < the compute-unit count (signed), else 0: whether the split pays. Geometry 2. */
VELKORA_API int32_t velkora_dsv4_mla_split_worth(int64_t rows);
/* Workspace bytes of the split decode: max(compute units, 1) x 131584 + 256. Geometry 2. */
VELKORA_API int64_t velkora_dsv4_mla_split_workspace_bytes(void);

/* ---- QSA indexer (geometry 3; the gather also geometry 2) --------------------------------------- */

/* Index-key pooling, index queries, the per-tile union of block picks (the axis) with its mask
 * plane, and the gather of the axis cells into pages of their own. Definitions, argument roles,
 * summation orders and layouts: docs/qsa.md. A position is a slot of a sequence's KV cache, R the
 * ratio, block b the positions bR .. bR + R - 1, an index key 128 values. Each export returns
 * hipGetLastError(); a zero row or item count returns before any check; every refusal stops the
 * process before anything is enqueued (docs/qsa.md, "Refusals"). bf16 buffers are typed void*. */

/* out[b][d] = bf16(m_d x rsqrt(sum_d m_d^2 / 128 + eps) x in1[d]), m_d = (sum over j < R of
 * in0[(bR + j) 128 + d]) / R in fp32 (the sum order of docs/qsa.md). in0: n R compact key rows;
 * in1: the 128 bf16 norm weights; out: n rows of 128. D 128 (line 795), ratio >= 1 (line 796). */
VELKORA_API hipError_t velkora_qwen4exp_indexer_pool_norm(const void* in0, const void* in1,
                                                          void* out, int64_t n, int64_t D,
                                                          int64_t ratio, float eps,
                                                          hipStream_t stream);

/* Streaming pool-norm of n sequences whose key rows arrive across calls: sequence s brings rows
 * in0[s] .. in0[s+1] - 1 of k (k_stride apart); its pending rows of an incomplete block are
 * carried in inout[s x 8 x 128 ..] and inout_pos[s] counts its positions (updated by the call);
 * every block the call completes is pooled as pool-norm (in6 the weight, beta the eps) and stored
 * in the paged index-key pool out at page in1[s x p14 + b / 16], offset b mod 16. in2, in3, in4,
 * in5, in7 and p15 are unused. Zero a sequence's inout area and inout_pos when it starts. Grid
 * (max(x_blocks, 1), n); x_blocks >= ceil((longest new run + R - 1) / R) gives a block each.
 * D 128, ratio 2..8, k_stride >= 128 (and a multiple of 8). */
VELKORA_API hipError_t velkora_qwen4exp_qsa_produce(
    const void* k, int64_t k_stride, void* inout, int64_t* inout_pos, const int32_t* in0,
    const int32_t* in1, const int32_t* in2, const int32_t* in3, const int64_t* in4,
    const int32_t* in5, const void* in6, const float* in7, void* out, int64_t n, int64_t p14,
    int64_t p15, int64_t x_blocks, int64_t D, int64_t ratio, float beta, hipStream_t stream);

/* Index queries: head h (0..3) of row t is q = the 128 bf16 at qk + t qk_stride + 128 h;
 * out[(4t + h) 128 + i] = bf16(((q_i x r) x fvec[i]) x (alpha x g)), r = 1 / sqrt(sum of q^2 x
 * 0.0078125 + 1e-6), g = f0[4t + h] x f1[h], all fp32. fvec: 128 fp32 weights, 16-byte aligned.
 * g and alpha must be non-negative (the scores sum ReLU(q . k) over heads of unit weight).
 * heads 4 of D 128 (line 865); qk_stride >= 512, a multiple of 8 (line 868); alpha < 0 or NaN. */
VELKORA_API hipError_t velkora_qwen4exp_indexer_q(const void* qk, int64_t qk_stride,
                                                  const float* fvec, const float* f0,
                                                  const float* f1, void* out, int64_t M,
                                                  int64_t heads, int64_t D, float alpha,
                                                  hipStream_t stream);

/* Per tile of tile_rows rows: the union of its rows' block picks (picks[r pick_stride + i] for
 * i < pick_cnt[r], plus the own block pick_pos[r] / R) in ascending order, at most V blocks (the
 * first kept). axis_cnt[tile] = R x blocks kept; axis_idx[tile cells + c] = the position of axis
 * cell c, or -1 past axis_cnt; mask_plane[r mask_width + c] = 1 when cell c's block is one row r
 * picked (or its own) and its position <= pick_pos[r], else 0, for c < cells. Checks: blocks
 * <= 65536 (line 888), cells a multiple of ratio within mask_width, ratio >= 1 (892), tile_rows a
 * positive multiple of 4 (895), cells, mask_width and mask_plane multiples of 16 (898), no
 * negative blocks, cells or pick_stride (886), LDS within 64 KiB (918). */
VELKORA_API hipError_t velkora_qwen4exp_qsa_tile_axis(
    const int32_t* picks, const int32_t* pick_cnt, const int64_t* pick_pos, int32_t* axis_idx,
    int32_t* axis_cnt, int8_t* mask_plane, int64_t rows, int64_t pick_stride, int64_t cells,
    int64_t mask_width, int64_t blocks, int64_t tile_rows, int64_t ratio, hipStream_t stream);

/* Gather of item i's axis cells (grid (pages, n, heads): 2 heads on geometry 3, 1 on geometry 2):
 * cell c < min(in1[i], pages x 16) at position p = in0[i s1 + c], 0 <= p <= in3[i], is read through
 * block-table row in4[i] (in2, stride s0) of the pools src0 / src1 and written to slot c mod 16 of
 * page i pages + c / 16 of dst0 / dst1 (the KV cache's page layout), dst_idx[i pages 16 + c] = p;
 * other cells get zero keys and values and -1. Geometry 2 gathers its 512-value latent rows from
 * src0 only (src1, dst1 unused, may be null). ratio >= 1 (line 944), page 16, geometry 2 or 3,
 * pages x 16 >= ratio (count + 1) - 1 (line 818). Pools 16-byte aligned. */
VELKORA_API hipError_t velkora_qwen4exp_qsa_gather(
    const void* src0, const void* src1, const int32_t* in0, const int32_t* in1,
    const int32_t* in2, const int64_t* in3, const int32_t* in4, void* dst0, void* dst1,
    int32_t* dst_idx, int64_t n, int64_t s0, int64_t pages, int64_t s1, int64_t ratio,
    int64_t count, int64_t page, hipStream_t stream);

/* ---- QSA prefill attention (geometry 3) --------------------------------------------------------- */

/* Tile i = query rows 4i .. 4i + 3 of q and out (compact rows of 24 heads x 256 bf16; one sequence
 * a tile, padding rows included) attends the cells of its tile axis (velkora_qwen4exp_qsa_tile_axis):
 * request in2[i]; cell c < in4[i] at position in3[i s1 + c], read through block-table row in0
 * (stride s0) of request in2[i] from the paged cache (docs/kv_cache.md). Row r sees cell c when
 * mask[r mask_stride + c] != 0 and 0 <= position < in1[request]. out = softmax(scale q k^T over the
 * visible cells) V, query head h reading key/value head h / 12: online fp32 softmax, bf16 weights
 * with fp32 P V accumulation, one bf16 rounding; a row that sees no cell is zeros. With aux (not
 * null) each output element is multiplied by sigmoid(aux[r aux_s0 + h aux_s1 + d]) before its
 * rounding, as velkora_paged_attn_prefill's extra. `reserved` (where the paged prefill takes
 * q_start) is ignored. n = 0 returns first; page 16 (fail_kv_page), then geometry 3 (geometry 2:
 * line 49; others: the geometry report). Grid (4 n, 2) blocks of 256 threads. docs/qsa.md. */
VELKORA_API hipError_t velkora_qwen4exp_qsa_attn_prefill(
    const void* q, const void* k_cache, const void* v_cache, void* out, const int32_t* in0,
    const int32_t* in1, const void* reserved, int64_t s0, int64_t n, float scale,
    const int32_t* in2, const int8_t* mask, int64_t mask_stride, const int32_t* in3,
    const int32_t* in4, int64_t s1, int64_t page, const void* aux, int64_t aux_s0, int64_t aux_s1,
    hipStream_t stream);

/* The query rows of a QSA tile: 4 under every selected geometry; none selected stops the process. */
VELKORA_API int64_t velkora_qwen4exp_qsa_q_tile(void);

/* ---- PLE operators (geometry 3) ----------------------------------------------------------------- */

/* A context gate per branch, then a dilated causal depthwise convolution with SiLU and a residual,
 * with its carried state and state checkpoints. Definitions, rounding points and layouts:
 * docs/ple.md. None reads the active geometry. Each export returns hipGetLastError(); a zero
 * count returns before any check; every refusal stops the process before anything is enqueued
 * (docs/ple.md, "Refusals"). bf16 buffers are typed void*. */

/* Block (m, j), j < n: alpha = sigmoid((h . k) x rs(h) x rs(k) / sqrt(E)), rs(x) =
 * 1 / sqrt(sum x^2 / E + 1e-6), h = in0[(m n + j) E ..], k = in1[(m n + j) E ..] (bf16 rows);
 * out_f[m n + j] = alpha; out_v[(m n + j) E + e] = alpha x in2[m E + e] (fp32). E 2560
 * (line 238). Grid M x n blocks of 320 threads. */
VELKORA_API hipError_t velkora_qwen4exp_ple_gate(const void* in0, const void* in1, const void* in2,
                                                 float* out_f, float* out_v, int64_t M, int32_t n,
                                                 int64_t E, hipStream_t stream);

/* out[t][c] = bf16(silu(sum over i < width of in2[i C + c] x xe[S + p - (width - 1 - i) d][c]
 * + in3[c]) + f_in[t C + c]) for row t at position p of its sequence (cu_seqlens: B + 1 row
 * offsets; null: row b is sequence b). S = state_mult (width - 1) state rows of C bf16 at slot
 * s x S x C of state, oldest first; xe = the S rows of read slot in0[b] (zeros when negative),
 * then the sequence's rows; d = state_mult, or 1 when 0. When S != 0 the state of write slot in1[b]
 * (none when negative; it may equal the read slot) then becomes the last S rows of xe. x, out:
 * rows x C bf16; in2: width x C bf16 weights; in3: C bf16; f_in: rows x C fp32; out must not
 * overlap x. width 1..4 (line 252), C a multiple of 8 (line 254), B = rows without cu_seqlens
 * (line 258); last, an out overlapping x. */
VELKORA_API hipError_t velkora_qwen4exp_ple_conv(const void* x, void* state, const int32_t* in0,
                                                 const int32_t* cu_seqlens, const int32_t* in1,
                                                 const float* f_in, const void* in2,
                                                 const void* in3, void* out, int64_t B,
                                                 int64_t rows, int64_t C, int64_t width,
                                                 int32_t state_mult, hipStream_t stream);

/* Checkpoint j < in6[b] of sequence b (rows from in2 as cu_seqlens, or row b when null): the
 * state after the sequence's row p = in4[b count + j] (the last S rows of xe up to that row, read
 * slot in3[b] of the state pool in0, rows in1) into slot in5[b count + j] of out. p outside the
 * sequence or a negative slot writes nothing. Reads the read slot as it stands: issue it before a
 * convolution that rewrites that slot. S = state_mult (width - 1) = 0, count = 0 or B = 0 return
 * first; C a multiple of 8 (line 287). */
VELKORA_API hipError_t velkora_qwen4exp_ple_state_checkpoint(
    const void* in0, const void* in1, const int32_t* in2, const int32_t* in3, const int32_t* in4,
    const int32_t* in5, const int32_t* in6, int64_t B, void* out, int64_t count, int64_t C,
    int32_t width, int32_t state_mult, hipStream_t stream);


/* out = bf16(act(y + bias[n]) + residual[m][n]) with y[m][n] = sum over k of x[m][k] w[n][k], the
 * fp32 sum of the bf16 products; bias and residual are added in fp32 and the result is rounded
 * once. x: M x K bf16, row-major; w: the N x K bf16 weight (one row per output column) re-laid once
 * by velkora_gemm_bf16_shuffle_b; out and residual: M x N bf16, row-major; bias: N bf16. bias and
 * residual may be null, which leaves their term out. x is first re-laid into a_scratch
 * (velkora_vision_gemm_scratch_bytes(M, K) bytes), then the GEMM runs: two launches. out may be
 * the residual's buffer (an in-place residual add) or x's. All buffers are 16-byte aligned. A null a_scratch, then N not a multiple of 128 (whole 128-column output
 * tiles) stop the process; M = 0 or N = 0 then enqueues nothing; otherwise K not a multiple of 32
 * stops the process (the re-layout's check). */
VELKORA_API hipError_t velkora_vision_gemm_bias_act(const void* x, const void* w, void* a_scratch,
                                                    void* out, const void* bias,
                                                    const void* residual, int64_t M, int64_t N,
                                                    int64_t K, int32_t act, hipStream_t stream);

/* Bytes of the activation scratch of the vision GEMM: the M x K activation re-laid in the blk32
 * layout (docs/blk32.md) with its rows padded to a multiple of 256, ceil(M / 256) x K x 512. A
 * negative M or K, or a size beyond int64, stops the process. */
VELKORA_API int64_t velkora_vision_gemm_scratch_bytes(int64_t M, int64_t K);

/* The compiled head size (72) and layer-norm width (1152): written to out[0] when capacity >= 1
 * (out must then not be null); both return 1, the number of compiled values. */
VELKORA_API int32_t velkora_vision_supported_head_dims(int64_t* out, int64_t capacity);
VELKORA_API int32_t velkora_vision_supported_ln_hidden(int64_t* out, int64_t capacity);

/* ---- geometry 2: RMS norm, rotary tail and fp8 round trip of key/value rows ------------------ */

/* These operators read no geometry. Layouts, rounding points and the table recipe:
 * docs/dsv4_norm_rope_fp8.md.
 *
 * RMS norm of rows rows of H values (H a multiple of 8): out = bf16(x * (mean(x^2) + eps)^(-1/2)
 * * weight), with weight = 1 when it is null; the sum of squares is fp32, the result rounded once
 * to bf16. x holds bf16 values, or fp32 when x_is_f32 is non-zero; its rows are x_row_stride
 * elements apart (0 means H; a multiple of 8). out: rows x H bf16, compact. rows = 0 returns
 * before any check. x, weight and out are 16-byte aligned. */
VELKORA_API hipError_t velkora_dsv4_rmsnorm(const void* x, const void* weight, void* out,
                                            int64_t H, int64_t rows, float eps,
                                            int64_t x_row_stride, int32_t x_is_f32,
                                            hipStream_t stream);

/* Rotary tail (a head's last 64 values, 32 pairs of adjacent values: pair i is (tail[2i],
 * tail[2i + 1]) and uses entry i of its token's cos/sin row). Tables: table holds 32 fp32 inverse
 * frequencies; row t of cos and sin (32 floats at t * 32) holds factor * cos(angle) and
 * factor * sin(angle), angle = positions[t] * table[i] formed exactly and reduced in extended
 * precision (as velkora_rope_cos_sin), the product taken in fp32 on the float results. n = 0 does
 * nothing.
 * The tail of every head of rows x heads heads of head_size bf16 values (contiguous; head_size even
 * and at least 64; the head k uses row k / heads of the tables) rotates in place: variant 0 maps a
 * pair (a, b) to (a cos - b sin, a sin + b cos), a non-zero variant to the inverse
 * (a cos + b sin, -a sin + b cos); fp32 on the bf16 values, rounded once. heads = 0 or rows = 0
 * does nothing.
 * The group form reads groups groups of columns columns of rows rows of row_width bf16 values,
 * group g at column col + g * columns (col and columns whole heads, head_size a multiple of 8,
 * row_width a multiple of 8), rotates the tail of every head and writes the groups one after the
 * other into out: group g is rows x columns bf16 values, row-major, at g * rows * columns. in and
 * out are 16-byte aligned; an out meeting the span read stops. groups, columns or rows 0: none. */
VELKORA_API hipError_t velkora_dsv4_rope_cos_sin(const int64_t* positions, const float* table,
                                                 float factor, float* cos, float* sin, int64_t n,
                                                 hipStream_t stream);
VELKORA_API hipError_t velkora_dsv4_rope_tail(void* x, const float* cos, const float* sin,
                                              int64_t head_size, int64_t heads, int64_t rows,
                                              int32_t variant, hipStream_t stream);
VELKORA_API hipError_t velkora_dsv4_rope_tail_group(void* out, const void* in, const float* cos,
                                                    const float* sin, int64_t head_size,
                                                    int64_t row_width, int64_t col,
                                                    int64_t columns, int64_t groups, int64_t rows,
                                                    int32_t variant, hipStream_t stream);

/* fp8 round trip of key/value rows, in place: x holds rows rows of D bf16 values (row stride D).
 * The last rope_dims values of each row are not touched; the leading D - rope_dims (a positive
 * multiple of 64) are cut into blocks of 64, and each value becomes
 * bf16(decode(encode(x / scale)) * scale) with encode the fp8 e4m3 conversion (nearest, ties to
 * the even code, subnormals kept, saturation at +-448) and scale = 2^e, e the smallest integer with
 * 2^e >= max(max |x| over the block, 1e-4) * fp32(1/448). An all-zero block stays zero; a second
 * call changes nothing. rows = 0 does nothing. */
VELKORA_API hipError_t velkora_dsv4_fp8_kv_quantize(void* x, int64_t D, int64_t rope_dims,
                                                    int64_t rows, hipStream_t stream);

/* ---- geometry 2: key/value compressor pool and carry slide ------------------------------------ */

/* Compressor (docs/dsv4_compressor.md): n_work items, block i pools item i into D values (D 128
 * or 512; coff 1 or 2). Current window: rows c0 .. c0 + r - 1 (c0 = cur_row[i], or split_rows[i]
 * with a split source), r = value_g; at coff 2 also the previous window prev_row[i] .. + r - 1
 * when prev_row[i] >= 0.
 *  input_a  kv rows fp32, row c at c * coff * D; input_b score rows, same shape (with split_rows
 *           given, split_half0 and split_half1 replace them, rows split_row_stride apart)
 *  input_c  bias [value_g][coff * D] fp32, null = 0; input_e RMSNorm weight [D] fp32, null = 1
 *  array_f  int32 per item: the cos/sin row of its rope tail, null = i
 *  coff 1: candidates (kv[c0 + j][d], score[c0 + j][d] + C[j][d]), j < r; coff 2: the previous
 *  window's (kv[p0 + j][d], score[p0 + j][d] + C[j][d]) then the current window's
 *  (kv[c0 + j][D + d], score[c0 + j][D + d] + C[j][D + d]).
 *  pooled = sum softmax(scores) * kv (fp32); v = bf16(pooled); y = bf16(v * (sum(v^2) / D +
 *  value_h)^(-1/2) * E[d]); with cos and sin (32 fp32 a row) and rope_dims 64 the last 64 values
 *  rotate as velkora_dsv4_rope_tail variant 0 does (adjacent pairs, one rounding); the leading
 *  D - rope_dims values (a positive multiple of 64 when rope_dims != 0) round-trip through fp8
 *  by the rule of velkora_dsv4_fp8_kv_quantize. Without tables the tail is left as normalised.
 *  Stores: out row i (bf16, D values at i * D) when out is given; pool row slots[i] (bf16, D
 *  values at pool + slots[i] * D) when pool is given, a negative slot skipped. paged (non-zero)
 *  needs D 512: the single-head key layout of docs/kv_cache.md, slot = page * 16 + offset, which
 *  addresses the same rows. page_size must be 16 (checked even when n_work is 0); n_work = 0 then
 *  returns. Refused: coff, null cur_row or prev_row, one of cos and sin, tables with rope_dims
 *  other than 0 or 64, negative rope_dims, the fp8 split, one of pool and slots, an incomplete
 *  split source or a stride below coff * D, paged with D other than 512, D other than 128 and 512;
 *  then null input_a or input_b without a split source, n_work beyond 2^31 - 1 and value_g
 *  outside 1 .. 2^31 - 1. */
VELKORA_API hipError_t velkora_dsv4_compressor_pool(
    const float* input_a, const float* input_b, const float* input_c, const float* input_e,
    void* out, const int32_t* cur_row, const int32_t* prev_row, const int32_t* array_f, int64_t D,
    int64_t coff, int64_t value_g, int64_t n_work, float value_h, const float* cos,
    const float* sin, int64_t rope_dims, void* pool, const int32_t* slots, int32_t paged,
    int64_t page_size, const float* split_half0, const float* split_half1,
    const int32_t* split_rows, int64_t split_row_stride, hipStream_t stream);

/* Carry slide: for y < count_y and x < count_x, row index_a[y] + u + x of a moves to row
 * index_a[y] + v + x, and likewise in b from index_b[y]; a row is width fp32 values; a negative
 * index skips that buffer for sequence y. The reference's state shift is u = r, v = 0,
 * count_x = r. Source and destination rows of one call must not overlap. A width that is a
 * multiple of 4 moves 16-byte vectors: a and b must then be 16-byte aligned. count_x, count_y or
 * width 0 does nothing; then null buffers, count_x beyond 2^31 - 1, count_y beyond 65535 and a
 * negative width are refused. */
VELKORA_API hipError_t velkora_dsv4_carry_slide(float* a, float* b, const int64_t* index_a,
                                                const int64_t* index_b, int64_t count_y,
                                                int64_t count_x, int64_t u, int64_t width,
                                                int64_t v, hipStream_t stream);

/* ---- geometry 2: hyper-connections ------------------------------------------------------------ */

/* Four residual streams a token (n_hc must be 4), stored [rows][4][width] bf16; arithmetic and
 * rounding points in docs/hyper_connections.md ("Geometry 2"). rows = 0 returns before any check;
 * rows with width 0 launches nothing. Negative rows, widths and strides, null buffers and counts
 * whose 256-thread blocks pass 2^31 - 1 are refused.
 * Split Sinkhorn: x row r at r * s, 24 mixes (bf16 when x_bf16 is non-zero, else fp32); fa the
 * three scales, fb 24 biases, fparam = eps; out row r at r * 24 fp32 = [pre 4 | post 4 | comb 16]:
 *   pre_k = sigmoid(fa0 x_k + fb_k) + eps; post_k = 2 sigmoid(fa1 x_{4+k} + fb_{4+k});
 *   comb[t][k] (weight from stream t to k) = row-softmax(fa2 x_{8+4t+k} + fb_{8+4t+k}) + eps,
 *   columns divided by (sum + eps), then iters - 1 rounds of rows then columns divided by
 *   (sum + eps). iters >= 1 (and below 2^31).
 * Gate: out row r at r * 4: sigmoid(fa0 x_k + fb_k) + fparam.
 * Broadcast: every stream of row r is x row r (x_stride bf16 apart).
 * Weighted sum: out[r][c] = bf16(sum_k w[r * s + k] x[r][k][c]).
 * Expand: out[r][k][c] = bf16(sum_t c2[r * s2 + 4t + k] x[r][t][c] + c1[r * s1 + k] y[r][c]),
 * y compact (width a row). */
VELKORA_API hipError_t velkora_dsv4_hc_split_sinkhorn(const void* x, const float* fa,
                                                      const float* fb, float* out, int64_t rows,
                                                      int64_t n_hc, int64_t s, int32_t x_bf16,
                                                      int64_t iters, float fparam,
                                                      hipStream_t stream);
VELKORA_API hipError_t velkora_dsv4_hc_gate(const void* x, const float* fa, const float* fb,
                                            float* out, int64_t rows, int64_t n_hc, int64_t s,
                                            int32_t x_bf16, float fparam, hipStream_t stream);
VELKORA_API hipError_t velkora_dsv4_hc_broadcast(const void* x, void* out, int64_t rows,
                                                 int64_t n_hc, int64_t width, int64_t x_stride,
                                                 hipStream_t stream);
VELKORA_API hipError_t velkora_dsv4_hc_weighted_sum(const void* x, const float* w, void* out,
                                                    int64_t rows, int64_t n_hc, int64_t width,
                                                    int64_t s, hipStream_t stream);
VELKORA_API hipError_t velkora_dsv4_hc_expand(const void* x, const void* y, const float* c1,
                                              const float* c2, void* out, int64_t rows,
                                              int64_t n_hc, int64_t width, int64_t s1, int64_t s2,
                                              hipStream_t stream);

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* VELKORA_VELKORA_H */
