// The DFlash draft projections: eight weight matrices per draft, each reached by a DraftProjId and
// offering five operations (draft_proj_ops). Every operation reads the active draft first and runs
// the chain compiled for that draft's shape of the matrix (the shared projection chains,
// gemm_core/proj_holders.h); an unselected draft, or one the row does not carry, stops through
// fail_draft.
//
// Numerics are the projection chain's (docs/decode_splitk.md, docs/blk32.md): the weights enter
// the products as bf16 (k-quant weights dequantised, then rounded to nearest even), the sums are
// fp32, and each output is rounded once to bf16.
#pragma once

#include <array>
#include <cstdint>

#include <hip/hip_runtime_api.h>
#include <velkora/device.h>

#include "device/checks.h"
#include "device/geometry.h"

namespace velkora {

enum DraftProjId : int32_t {
  draft_fc = 0,
  draft_ctx_kv_proj = 1,
  draft_qkv_proj = 2,
  draft_o_proj = 3,
  draft_gate_up = 4,
  draft_down = 5,
  draft_conv_proj = 6,
  draft_selector_hidden = 7,
};
inline constexpr int32_t kDraftProjCount = 8;

// The weight shape of a projection in one draft: N output columns (weight rows), K input columns.
// N = 0: the draft does not carry the projection.
struct DraftProjShape {
  int64_t N, K;
};

// Name strings (the bf16 and the k-quant one); the chain prints them in its prefill report.
struct DraftProjNames {
  const char* name;
  const char* kquant_name;
};

// The table: shapes per draft and id, names per id.
inline constexpr DraftProjShape kDraftProjShapes[kDraftCount][kDraftProjCount] = {
    {{2048, 16384}, {12288, 2048}, {6144, 2048}, {2048, 4096}, {12288, 2048}, {2048, 6144},
     {0, 0}, {0, 0}},
    {{5120, 25600}, {10240, 5120}, {6144, 5120}, {5120, 4096}, {34816, 5120}, {5120, 17408},
     {1280, 5120}, {256, 5120}},
};
inline constexpr DraftProjNames kDraftProjNames[kDraftProjCount] = {
    {"draft_fc", "draft_fc_kquant"},
    {"draft_ctx_kv_proj", "draft_ctx_kv_proj_kquant"},
    {"draft_qkv_proj", "draft_qkv_proj_kquant"},
    {"draft_o_proj", "draft_o_proj_kquant"},
    {"draft_gate_up", "draft_gate_up_kquant"},
    {"draft_down", "draft_down_kquant"},
    {"draft_conv_proj", "draft_conv_proj_kquant"},
    {"draft_selector_hidden", "draft_selector_hidden_kquant"},
};

// One row of draft_proj_ops. x, out, dst: bf16; src: the N x K bf16 weight row-major (shuffle_w)
// or its GGUF blocks (shuffle_w_kquant); w: the blk32 weight shuffle_w wrote; quant, meta: the
// planes shuffle_w_kquant wrote (sized by velkora_kquant_quant_bytes / _meta_bytes for fmt, N,
// K); fmt: 4 (Q4_K), 6 (Q6_K) or 8 (Q8_0), any other stops. x holds M rows of K, out receives M
// rows of N. scratch: scratch_bytes(M, mode == Decode) bytes (null allowed where that is 0, and in
// PrefillShuffledA, where x is already the blk32 activation).
struct DraftProjOps {
  void (*shuffle_w)(const vk::bf16* src, vk::bf16* dst, hipStream_t stream);
  int64_t (*scratch_bytes)(int64_t M, bool decode);
  void (*proj)(const vk::bf16* x, const vk::bf16* w, void* scratch, vk::bf16* out, int64_t M,
               ProjMode mode, hipStream_t stream);
  void (*shuffle_w_kquant)(int32_t fmt, const void* src, uint32_t* quant, uint8_t* meta,
                           hipStream_t stream);
  void (*proj_kquant)(int32_t fmt, const vk::bf16* x, const uint32_t* w_quant,
                      const uint8_t* w_meta, void* scratch, vk::bf16* out, int64_t M,
                      ProjMode mode, hipStream_t stream);
};

// Indexed by DraftProjId.
extern const std::array<DraftProjOps, kDraftProjCount> draft_proj_ops;

// Scratch bytes of one call of M >= 0 rows on N x K at `cus` compute units: the split-K workspace
// M x sk x N x 4 of the decode's rung sk (0 when it does not split), and in prefill the larger of
// that and the blk32 activation roundup(M, 256) x K x 2; a size beyond int64 stops.
int64_t draft_proj_scratch_bytes_at(int64_t N, int64_t K, int64_t M, bool decode, int32_t cus);

}  // namespace velkora
