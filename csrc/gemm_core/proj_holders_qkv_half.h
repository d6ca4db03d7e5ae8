// Rows of the projection table (proj_holders.h) for the split-half QKV projection, and the split-K
// rung launchers its narrow halves reach.
//
// Halves: one row per (depth, half), N from the QKV shape table (attention/full/qkv_proj.h). The
// k-quant halves (qk, v, q) are KQUANT_DENSE rows, the bf16 kv half a BF16 row; all are held by
// the full-attention directory, except the geometry-0 q half (8192 x 2048), whose shape is a
// linear-attention projection and is held there. Each row joins the group of its form and depth,
// whose unit compiles that depth's kernels once for all its rows.
//
// Rungs: the v halves (and the geometry-0 q half) split K in formats whose rungs no other row
// compiled: 3, 5, 20 and 23 at K 2048 and 5120, every format at K 2560. The launchers check and
// print nothing, so they form groups of their own, rungs only, each compiled by its own unit
// (attention/linear/linear_proj_rungs_<group>.hip) to spread the build.
#pragma once

// VELKORA_QKV_HALF_ROWS_<GROUP>(ROW): the halves of the group's form and depth.
#define VELKORA_QKV_HALF_ROWS_BF16_K2048(ROW) \
  ROW(BF16, 1024, 2048, AttentionFullHolder, AttentionFullHolder)
#define VELKORA_QKV_HALF_ROWS_KQUANT_K2048(ROW)                              \
  ROW(KQUANT_DENSE, 8704, 2048, AttentionFullHolder, AttentionFullHolder)   \
  ROW(KQUANT_DENSE, 512, 2048, AttentionFullHolder, AttentionFullHolder)    \
  ROW(KQUANT_DENSE, 8192, 2048, AttentionLinearHolder, AttentionLinearHolder)
#define VELKORA_QKV_HALF_ROWS_BF16_K5120(ROW) \
  ROW(BF16, 2048, 5120, AttentionFullHolder, AttentionFullHolder)
#define VELKORA_QKV_HALF_ROWS_KQUANT_K5120(ROW)                              \
  ROW(KQUANT_DENSE, 13312, 5120, AttentionFullHolder, AttentionFullHolder)  \
  ROW(KQUANT_DENSE, 1024, 5120, AttentionFullHolder, AttentionFullHolder)   \
  ROW(KQUANT_DENSE, 12288, 5120, AttentionFullHolder, AttentionFullHolder)
#define VELKORA_QKV_HALF_ROWS_BF16_K2560(ROW) \
  ROW(BF16, 1024, 2560, AttentionFullHolder, AttentionFullHolder)
#define VELKORA_QKV_HALF_ROWS_KQUANT_K2560(ROW)                              \
  ROW(KQUANT_DENSE, 12800, 2560, AttentionFullHolder, AttentionFullHolder)  \
  ROW(KQUANT_DENSE, 512, 2560, AttentionFullHolder, AttentionFullHolder)    \
  ROW(KQUANT_DENSE, 12288, 2560, AttentionFullHolder, AttentionFullHolder)

// The rung groups.
#define VELKORA_PROJ_CHAINS_RUNGS_KQUANT_REST_K2048(ROW, STREAMS, RUNGS) RUNGS(KQUANT_REST, 2048)
#define VELKORA_PROJ_CHAINS_RUNGS_KQUANT_REST_K5120(ROW, STREAMS, RUNGS) RUNGS(KQUANT_REST, 5120)
#define VELKORA_PROJ_CHAINS_RUNGS_KQUANT_K2560(ROW, STREAMS, RUNGS) RUNGS(KQUANT, 2560)
#define VELKORA_PROJ_CHAINS_RUNGS_KQUANT_REST_K2560(ROW, STREAMS, RUNGS) RUNGS(KQUANT_REST, 2560)
#define VELKORA_QKV_HALF_GROUPS(G)                                                       \
  G(RUNGS_KQUANT_REST_K2048) G(RUNGS_KQUANT_REST_K5120) G(RUNGS_KQUANT_K2560)            \
  G(RUNGS_KQUANT_REST_K2560)
