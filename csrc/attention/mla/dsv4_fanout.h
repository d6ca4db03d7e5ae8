// The geometry-2 attention layer's norm-and-project entries (docs/dsv4_layer.md): the attention
// fan-out (the hidden state's norm, then the key/value projection `which`, QDown and, optionally,
// IndexProj), the q projection (the q latent's norm, then QUp and, optionally, IndexQUp) and the
// two norm projections (a norm over K(which), then the k-quant or bf16 projection `which`). Each is
// a sequence of existing entries on the caller's stream: Decode runs the projection entries of
// dsv4_proj.h on the normalised rows, Prefill writes them once in the blk32 layout and runs the
// general GEMMs (gemm/gemm_general.h) on them. Host code only.
//
// Scratch: one caller buffer per call, sized by the entry's query for the same M and mode (and
// compute-unit count). Decode: the normalised rows, bf16 row-major, then the projections' shared
// workspace; Prefill: the rows in the blk32 layout padded to Mp = roundup(M, 256), then the bf16
// GEMM's split-K workspace where one runs.
#pragma once

#include <cstddef>
#include <cstdint>

#include <hip/hip_runtime_api.h>
#include <velkora/device.h>

#include "device/checks.h"
#include "gemm_core/gemm_w_kquant.h"

namespace velkora {

// The fan-out's arguments, in the order of velkora_dsv4_attn_fanout's.
struct Dsv4AttnFanoutArgs {
  const vk::bf16* x;            // M x 4096
  const vk::bf16* norm_weight;  // 4096, or null (unweighted)
  float eps;
  int32_t which;  // the key/value projection: an id of input width 4096
  int32_t fmt;
  gemm_core::KQuantWeight w;
  void* out;  // M x N(which): bf16 in Decode, fp32 in Prefill
  int32_t q_down_fmt;
  gemm_core::KQuantWeight q_down_w;
  vk::bf16* q_down_out;             // M x 1024
  const vk::bf16* index_w_prefill;  // 128 x 4096, weight form of the blk32 layout
  const vk::bf16* index_w_decode;   // 64 x 4096, row-major
  void* index_out;  // M x 64 bf16 (Decode), M x 128 fp32 (Prefill); null: no indexer projection
  void* scratch;
};
static_assert(sizeof(Dsv4AttnFanoutArgs) == 120 && offsetof(Dsv4AttnFanoutArgs, eps) == 16 &&
              offsetof(Dsv4AttnFanoutArgs, which) == 20 &&
              offsetof(Dsv4AttnFanoutArgs, fmt) == 24 && offsetof(Dsv4AttnFanoutArgs, w) == 32 &&
              offsetof(Dsv4AttnFanoutArgs, out) == 48 &&
              offsetof(Dsv4AttnFanoutArgs, q_down_fmt) == 56 &&
              offsetof(Dsv4AttnFanoutArgs, q_down_w) == 64 &&
              offsetof(Dsv4AttnFanoutArgs, q_down_out) == 80 &&
              offsetof(Dsv4AttnFanoutArgs, index_w_prefill) == 88 &&
              offsetof(Dsv4AttnFanoutArgs, index_w_decode) == 96 &&
              offsetof(Dsv4AttnFanoutArgs, index_out) == 104 &&
              offsetof(Dsv4AttnFanoutArgs, scratch) == 112);

// The q projection's arguments, in the order of velkora_dsv4_q_proj_kquant's.
struct Dsv4QProjArgs {
  const vk::bf16* x;            // M x 1024
  const vk::bf16* norm_weight;  // 1024, or null
  float eps;
  int32_t q_up_fmt;
  gemm_core::KQuantWeight q_up_w;
  vk::bf16* q_up_out;  // M x 32768
  int32_t index_q_up_fmt;
  gemm_core::KQuantWeight index_q_up_w;
  vk::bf16* index_q_up_out;  // M x 8192; null: no indexer projection
  void* scratch;
};
static_assert(sizeof(Dsv4QProjArgs) == 88 && offsetof(Dsv4QProjArgs, eps) == 16 &&
              offsetof(Dsv4QProjArgs, q_up_fmt) == 20 && offsetof(Dsv4QProjArgs, q_up_w) == 24 &&
              offsetof(Dsv4QProjArgs, q_up_out) == 40 &&
              offsetof(Dsv4QProjArgs, index_q_up_fmt) == 48 &&
              offsetof(Dsv4QProjArgs, index_q_up_w) == 56 &&
              offsetof(Dsv4QProjArgs, index_q_up_out) == 72 &&
              offsetof(Dsv4QProjArgs, scratch) == 80);

// Fan-out: Decode M x 8192 + the largest of the projection scratch of QDown, Kv512, Kv1536 and
// Kv3072 and IndexProj's narrow partials; Prefill Mp x 8192 + the bf16 GEMM's workspace of
// (Mp, 128, 4096). Covers every `which` of input width 4096.
int64_t dsv4_attn_fanout_scratch_bytes(int64_t M, ProjMode mode);
void dsv4_attn_fanout(const Dsv4AttnFanoutArgs* args, int64_t M, ProjMode mode, hipStream_t stream);

// q projection: Decode M x 2048 + the larger of QUp's and IndexQUp's projection scratch; Prefill
// Mp x 2048.
int64_t dsv4_q_proj_scratch_bytes(int64_t M, ProjMode mode);
void dsv4_q_proj_kquant(const Dsv4QProjArgs* args, int64_t M, ProjMode mode, hipStream_t stream);

// k-quant norm projection of id `which` (K = K(which)): Decode the id's projection scratch +
// M x K x 2; Prefill Mp x K x 2. out: bf16 in Decode, fp32 in Prefill.
int64_t dsv4_norm_proj_kquant_scratch_bytes(int32_t which, int64_t M, ProjMode mode);
void dsv4_norm_proj_kquant(int32_t which, const vk::bf16* x, const vk::bf16* norm_weight, float eps,
                           int32_t fmt, const uint32_t* w_quant, const uint8_t* w_meta, void* out,
                           void* scratch, int64_t M, ProjMode mode, hipStream_t stream);

// bf16 norm projection: Decode M x K x 2 + the larger of the id's narrow partials (HcFn and
// IndexProj only: another id stops in the narrow query) and its projection scratch; Prefill
// Mp x K x 2 + the bf16 GEMM's workspace of (Mp, N, K). In Decode a non-null w_narrow runs the
// narrow projection (M x 24 or M x 64 bf16), else the bf16 chain (M x N bf16); Prefill runs the
// general GEMM into fp32 and does not read w_narrow.
int64_t dsv4_norm_proj_scratch_bytes(int32_t which, int64_t M, ProjMode mode);
void dsv4_norm_proj_bf16(int32_t which, const vk::bf16* x, const vk::bf16* norm_weight, float eps,
                         const vk::bf16* w, const vk::bf16* w_narrow, void* out, void* scratch,
                         int64_t M, ProjMode mode, hipStream_t stream);

// The most rows a call of projection `which` in `mode` can run: its grids' bound
// (dsv4_proj_max_rows), and in Decode the narrow projection's when `narrow` is set. Shared with the
// output projection, whose steps are projections too.
int64_t dsv4_layer_max_rows(int32_t which, ProjMode mode, bool narrow = false);

}  // namespace velkora
