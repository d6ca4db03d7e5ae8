// Rows of the projection table (proj_holders.h) for the linear attention's input projection
// (attention/linear/linear_in_proj.h), geometries 0, 1 and 3 at K 2048, 5120 and 2560:
//
//   projection   geometry 0 (K 2048)  geometry 1 (K 5120)  geometry 3 (K 2560)  form
//   fused        12416                16512                16512                bf16
//   qkv|z        12288                16384                16384                fp8, k-quant
//   b|a          128                  128                  128                  bf16
//   qkv half     8192                 10240                10240                k-quant
//   z half       4096                 6144                 6144                 k-quant
//
// bf16 and k-quant kernels take N at run time, so those rows join the group of their form and
// depth (VELKORA_LINEAR_IN_ROWS_<GROUP>, one line in each), whose unit already compiles that
// depth's kernels: the rows add host functions only, and the b|a rows (N <= 512, stream flag true)
// the flag-true bf16 streams at K 2048 and 2560. fp8 kernels carry N: the three fp8 rows are
// groups of their own (LINEAR_IN_FP8_K<depth>, each compiled by
// attention/linear/linear_in_proj_chains_fp8_k<depth>.hip), and their kernels are new.
//
// Shapes the table already held keep their rows: the qkv half of geometry 0 (8192 x 2048, this
// directory's, proj_holders_qkv_half.h) and the draft unit's formats 4, 6 and 8 at 12288 x 2048,
// 10240 x 5120 and 6144 x 5120. The KQUANT_REST rows below add formats 3, 5, 20 and 23 at those
// three shapes; their format switches (this directory's) reach formats 4, 6 and 8 through
// ChainHolderT, whose mode switches print the draft unit's path.
#pragma once

#define VELKORA_LINEAR_IN_ROWS_BF16_K2048(ROW, STREAMS)                  \
  STREAMS(BF16, 2048, true)                                              \
  ROW(BF16, 12416, 2048, AttentionLinearHolder, AttentionLinearHolder)   \
  ROW(BF16, 128, 2048, AttentionLinearHolder, AttentionLinearHolder)
#define VELKORA_LINEAR_IN_ROWS_BF16_K5120(ROW, STREAMS)                  \
  ROW(BF16, 16512, 5120, AttentionLinearHolder, AttentionLinearHolder)   \
  ROW(BF16, 128, 5120, AttentionLinearHolder, AttentionLinearHolder)
#define VELKORA_LINEAR_IN_ROWS_BF16_K2560(ROW, STREAMS)                  \
  STREAMS(BF16, 2560, true)                                              \
  ROW(BF16, 16512, 2560, AttentionLinearHolder, AttentionLinearHolder)   \
  ROW(BF16, 128, 2560, AttentionLinearHolder, AttentionLinearHolder)

#define VELKORA_LINEAR_IN_ROWS_KQUANT_K2048(ROW, STREAMS)                        \
  ROW(KQUANT_REST, 12288, 2048, AttentionLinearHolder, AttentionLinearHolder)    \
  ROW(KQUANT_DENSE, 4096, 2048, AttentionLinearHolder, AttentionLinearHolder)
#define VELKORA_LINEAR_IN_ROWS_KQUANT_K5120(ROW, STREAMS)                        \
  ROW(KQUANT_DENSE, 16384, 5120, AttentionLinearHolder, AttentionLinearHolder)   \
  ROW(KQUANT_REST, 10240, 5120, AttentionLinearHolder, AttentionLinearHolder)    \
  ROW(KQUANT_REST, 6144, 5120, AttentionLinearHolder, AttentionLinearHolder)
#define VELKORA_LINEAR_IN_ROWS_KQUANT_K2560(ROW, STREAMS)                        \
  ROW(KQUANT_DENSE, 16384, 2560, AttentionLinearHolder, AttentionLinearHolder)   \
  ROW(KQUANT_DENSE, 10240, 2560, AttentionLinearHolder, AttentionLinearHolder)   \
  ROW(KQUANT_DENSE, 6144, 2560, AttentionLinearHolder, AttentionLinearHolder)

// The fp8 qkv|z groups.
#define VELKORA_PROJ_CHAINS_LINEAR_IN_FP8_K2048(ROW, STREAMS, RUNGS) \
  ROW(FP8, 12288, 2048, AttentionLinearHolder, AttentionLinearHolder)
#define VELKORA_PROJ_CHAINS_LINEAR_IN_FP8_K5120(ROW, STREAMS, RUNGS) \
  ROW(FP8, 16384, 5120, AttentionLinearHolder, AttentionLinearHolder)
#define VELKORA_PROJ_CHAINS_LINEAR_IN_FP8_K2560(ROW, STREAMS, RUNGS) \
  ROW(FP8, 16384, 2560, AttentionLinearHolder, AttentionLinearHolder)
#define VELKORA_LINEAR_IN_GROUPS(G) \
  G(LINEAR_IN_FP8_K2048) G(LINEAR_IN_FP8_K5120) G(LINEAR_IN_FP8_K2560)
