// Rows of the projection table (proj_holders.h) for the twelve projections of geometry 2
// (attention/mla/dsv4_proj.h), generated from that id table: one KQUANT_DENSE row and one BF16
// row per distinct (N, K), held by csrc/attention/mla for both the mode switch and the decode
// entry.
//
//   depth  widths                          kernels and rung launchers
//   4096   1024, 512, 256, 3072, 1536, 128 the projection core's: the rows add host functions
//   1024   32768, 8192                     new: streams and prefill of every format (shared by
//                                          both widths), rungs 2, 4, 8 (IndexQUp's)
//   8192   4096                            new, as at 1024
//   16384  128                             formats 4, 6, 8: the draft's (group KQUANT_K16384,
//                                          which the row joins); 3, 5, 20, 23: new
//
// bf16 rows, by depth (the decode-stream flag is true for N <= 512, kDecodeFlag):
//   4096   the same widths                 the core's flag-false streams, rungs and prefill
//                                          kernel; new: the flag-true streams (512, 256, 128)
//   1024   32768, 8192                     new: flag-false streams, prefill, rungs 2, 4, 8
//   8192   4096                            new, as at 1024
//   16384  128                             the draft's prefill kernel and rungs (group
//                                          BF16_K16384, which the row joins); new: the flag-true
//                                          streams
//
// The new kernels and launchers check and print nothing, so each depth's are spread over units of
// their own under csrc/attention/mla (dsv4_proj_chains_<group>.hip): the rows with the depth's
// plain streams (the rows' prefill launchers compile the depth's prefill kernels), and the rungs
// of each form apart.
#pragma once

#include "attention/mla/dsv4_proj.h"

// ---- the id table's rows at one depth ----------------------------------------------------------
// VELKORA_DSV4_EACH_ROW(DEPTH, ROW): ROW(KQUANT_DENSE, N, K, AttentionMlaHolder,
// AttentionMlaHolder) for each id whose chain column is DEPTH (K4096, K1024, K8192 or K16384);
// SHARED ids add none. VELKORA_DSV4_IS(x) is 1 when x is one of the VELKORA_DSV4_SAME_* names
// (which expand to "~, 1"), else 0.
#define VELKORA_DSV4_SAME_K4096_K4096 ~, 1
#define VELKORA_DSV4_SAME_K1024_K1024 ~, 1
#define VELKORA_DSV4_SAME_K8192_K8192 ~, 1
#define VELKORA_DSV4_SAME_K16384_K16384 ~, 1
#define VELKORA_DSV4_SECOND(a, b, ...) b
#define VELKORA_DSV4_IS(...) VELKORA_DSV4_SECOND(__VA_ARGS__, 0, ~)
#define VELKORA_DSV4_CAT(a, b) VELKORA_DSV4_CAT_(a, b)
#define VELKORA_DSV4_CAT_(a, b) a##b
#define VELKORA_DSV4_KEEP_1(...) __VA_ARGS__
#define VELKORA_DSV4_KEEP_0(...)
#define VELKORA_DSV4_ROW_AT(DEPTH, ROW, id, macro, name, N, K, chain)                           \
  VELKORA_DSV4_CAT(VELKORA_DSV4_KEEP_, VELKORA_DSV4_IS(VELKORA_DSV4_SAME_##chain##_##DEPTH))(   \
      ROW(KQUANT_DENSE, N, K, AttentionMlaHolder, AttentionMlaHolder))
#define VELKORA_DSV4_EACH_ROW(DEPTH, ROW) \
  VELKORA_DSV4_PROJ_TABLE(VELKORA_DSV4_ROW_AT, DEPTH, ROW)
// The same with ROW(BF16, N, K, AttentionMlaHolder, AttentionMlaHolder).
#define VELKORA_DSV4_BF16_ROW_AT(DEPTH, ROW, id, macro, name, N, K, chain)                      \
  VELKORA_DSV4_CAT(VELKORA_DSV4_KEEP_, VELKORA_DSV4_IS(VELKORA_DSV4_SAME_##chain##_##DEPTH))(   \
      ROW(BF16, N, K, AttentionMlaHolder, AttentionMlaHolder))
#define VELKORA_DSV4_EACH_BF16_ROW(DEPTH, ROW) \
  VELKORA_DSV4_PROJ_TABLE(VELKORA_DSV4_BF16_ROW_AT, DEPTH, ROW)

// ---- the groups ------------------------------------------------------------------------------
#define VELKORA_PROJ_CHAINS_DSV4_KQUANT_K4096(ROW, STREAMS, RUNGS) \
  VELKORA_DSV4_EACH_ROW(K4096, ROW)
#define VELKORA_PROJ_CHAINS_DSV4_KQUANT_K1024(ROW, STREAMS, RUNGS) \
  STREAMS(KQUANT, 1024, true)                                      \
  STREAMS(KQUANT_REST, 1024, true)                                 \
  VELKORA_DSV4_EACH_ROW(K1024, ROW)
#define VELKORA_PROJ_CHAINS_DSV4_RUNGS_KQUANT_K1024(ROW, STREAMS, RUNGS) RUNGS(KQUANT, 1024)
#define VELKORA_PROJ_CHAINS_DSV4_RUNGS_KQUANT_REST_K1024(ROW, STREAMS, RUNGS) \
  RUNGS(KQUANT_REST, 1024)
#define VELKORA_PROJ_CHAINS_DSV4_KQUANT_K8192(ROW, STREAMS, RUNGS) \
  STREAMS(KQUANT, 8192, true)                                      \
  STREAMS(KQUANT_REST, 8192, true)                                 \
  VELKORA_DSV4_EACH_ROW(K8192, ROW)
#define VELKORA_PROJ_CHAINS_DSV4_RUNGS_KQUANT_K8192(ROW, STREAMS, RUNGS) RUNGS(KQUANT, 8192)
#define VELKORA_PROJ_CHAINS_DSV4_RUNGS_KQUANT_REST_K8192(ROW, STREAMS, RUNGS) \
  RUNGS(KQUANT_REST, 8192)
// Depth 16384: the row joins group KQUANT_K16384 (VELKORA_DSV4_ROWS_KQUANT_K16384), whose unit
// compiles formats 4, 6 and 8; the other formats' streams and rungs are this group's.
#define VELKORA_PROJ_CHAINS_DSV4_KQUANT_REST_K16384(ROW, STREAMS, RUNGS) \
  STREAMS(KQUANT_REST, 16384, true)                                     \
  RUNGS(KQUANT_REST, 16384)
#define VELKORA_DSV4_ROWS_KQUANT_K16384(ROW) VELKORA_DSV4_EACH_ROW(K16384, ROW)

// bf16: the rows of depth 4096 with the flag-true streams; depths 1024 and 8192 with their
// streams and rungs (one unit each); depth 16384's row joins group BF16_K16384
// (VELKORA_DSV4_ROWS_BF16_K16384), this group compiling only its flag-true streams.
#define VELKORA_PROJ_CHAINS_DSV4_BF16_K4096(ROW, STREAMS, RUNGS) \
  STREAMS(BF16, 4096, true)                                     \
  VELKORA_DSV4_EACH_BF16_ROW(K4096, ROW)
#define VELKORA_PROJ_CHAINS_DSV4_BF16_K1024(ROW, STREAMS, RUNGS) \
  STREAMS(BF16, 1024, false)                                    \
  RUNGS(BF16, 1024)                                             \
  VELKORA_DSV4_EACH_BF16_ROW(K1024, ROW)
#define VELKORA_PROJ_CHAINS_DSV4_BF16_K8192(ROW, STREAMS, RUNGS) \
  STREAMS(BF16, 8192, false)                                    \
  RUNGS(BF16, 8192)                                             \
  VELKORA_DSV4_EACH_BF16_ROW(K8192, ROW)
#define VELKORA_PROJ_CHAINS_DSV4_BF16_K16384(ROW, STREAMS, RUNGS) STREAMS(BF16, 16384, true)
#define VELKORA_DSV4_ROWS_BF16_K16384(ROW) VELKORA_DSV4_EACH_BF16_ROW(K16384, ROW)

#define VELKORA_DSV4_GROUPS(G)                                                               \
  G(DSV4_KQUANT_K4096) G(DSV4_KQUANT_K1024) G(DSV4_RUNGS_KQUANT_K1024)                       \
  G(DSV4_RUNGS_KQUANT_REST_K1024) G(DSV4_KQUANT_K8192) G(DSV4_RUNGS_KQUANT_K8192)            \
  G(DSV4_RUNGS_KQUANT_REST_K8192) G(DSV4_KQUANT_REST_K16384) G(DSV4_BF16_K4096)              \
  G(DSV4_BF16_K1024) G(DSV4_BF16_K8192) G(DSV4_BF16_K16384)
