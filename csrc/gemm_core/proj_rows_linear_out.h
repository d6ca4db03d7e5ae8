// Rows of the shared projection-chain table (proj_holders.h) for the linear attention's output
// projection (attention/linear/linear_out_proj.h), group LINEAR_OUT_PROJ, compiled by
// attention/linear/linear_out_proj_chains.hip.
//
// The shapes are the full-attention output projection's, (2048, 4096), (5120, 6144) and
// (2560, 6144): every launcher and kernel below the decode entry is the projection core's, so the
// rows' decode entries are OprojCoreHolder's. The mode switches and the k-quant format switches
// are the linear attention's, except where the table already has a row: the 2048 x 4096 bf16 and
// KQUANT rows (formats 4, 6, 8) are the draft unit's, and the KQUANT_REST row's format switch
// reaches them through ChainHolderT.
#pragma once

#define VELKORA_PROJ_CHAINS_LINEAR_OUT_PROJ(ROW, STREAMS, RUNGS)               \
  ROW(FP8, 2048, 4096, AttentionLinearHolder, OprojCoreHolder)                 \
  ROW(KQUANT_REST, 2048, 4096, AttentionLinearHolder, OprojCoreHolder)         \
  ROW(BF16, 5120, 6144, AttentionLinearHolder, OprojCoreHolder)                \
  ROW(FP8, 5120, 6144, AttentionLinearHolder, OprojCoreHolder)                 \
  ROW(KQUANT_DENSE, 5120, 6144, AttentionLinearHolder, OprojCoreHolder)        \
  ROW(BF16, 2560, 6144, AttentionLinearHolder, OprojCoreHolder)                \
  ROW(FP8, 2560, 6144, AttentionLinearHolder, OprojCoreHolder)                 \
  ROW(KQUANT_DENSE, 2560, 6144, AttentionLinearHolder, OprojCoreHolder)
