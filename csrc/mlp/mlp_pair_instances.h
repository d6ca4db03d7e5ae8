// The dense MLP's segmented pairs (gate half, up half; 17408 x 5120 each), compiled once per
// kernel family and row count in csrc/mlp/mlp_pair_<family>_s<S>.hip: for every ordered pair of
// the dense-projection set, the launch of that family (the cells of the other family, and equal
// formats, launch nothing). Other units include this header and link to them.
#pragma once

#include <velkora/kquant_sets.h>

#include "gemm_core/gemm_entry_proj_pair.h"

// One family (SPLIT: stream + split arm; else two stream arms) at S rows.
#define VELKORA_MLP_PAIR_CELL(EXT, SPLIT, S, G, U) \
  VELKORA_PAIR_LAUNCH(EXT, SPLIT, G, U, 17408, 17408, 5120, S)
#define VELKORA_MLP_PAIR_EXTERN_STREAM_16(G, U) VELKORA_MLP_PAIR_CELL(extern, false, 16, G, U)
#define VELKORA_MLP_PAIR_EXTERN_STREAM_32(G, U) VELKORA_MLP_PAIR_CELL(extern, false, 32, G, U)
#define VELKORA_MLP_PAIR_EXTERN_SPLIT_16(G, U) VELKORA_MLP_PAIR_CELL(extern, true, 16, G, U)
#define VELKORA_MLP_PAIR_EXTERN_SPLIT_32(G, U) VELKORA_MLP_PAIR_CELL(extern, true, 32, G, U)

namespace velkora::gemm_core {

#if !defined(VELKORA_MLP_PAIR_INSTANCES)
VELKORA_KQUANT_PAIRS(VELKORA_MLP_PAIR_EXTERN_STREAM_16)
VELKORA_KQUANT_PAIRS(VELKORA_MLP_PAIR_EXTERN_STREAM_32)
VELKORA_KQUANT_PAIRS(VELKORA_MLP_PAIR_EXTERN_SPLIT_16)
VELKORA_KQUANT_PAIRS(VELKORA_MLP_PAIR_EXTERN_SPLIT_32)
#endif

}  // namespace velkora::gemm_core
