// The geometry-2 output projection (docs/dsv4_layer.md): the attention output of 64 heads of 512
// has each head's rotary tail turned back (the inverse rotation), then every group of eight heads
// (4096 columns) goes through its own k-quant weight of 1024 x 4096, and the eight group results
// side by side (8192 columns) through OOut to the hidden width 4096. Decode runs the eight groups
// as one grouped projection; Prefill runs eight GEMMs that write straight into the blk32 operand
// of the last one. Host code only.
#pragma once

#include <cstddef>
#include <cstdint>

#include <hip/hip_runtime_api.h>
#include <velkora/device.h>

#include "device/checks.h"
#include "gemm_core/gemm_w_kquant.h"

namespace velkora {

inline constexpr int kDsv4OProjGroups = 8;

// The output projection's arguments, in the order of velkora_dsv4_o_proj_kquant's.
struct Dsv4OProjArgs {
  const vk::bf16* x;  // M x 32768 (64 heads of 512)
  const float* cos;   // the rotary tables, 32 floats a row
  const float* sin;
  int32_t group_fmt;
  const void* const* group_w_quant;  // host arrays of eight device pointers (quant planes, meta
  const void* const* group_w_meta;   // planes), group 0 first
  int32_t out_fmt;
  gemm_core::KQuantWeight out_w;
  vk::bf16* out;  // M x 4096, both modes
  void* scratch;
};
static_assert(sizeof(Dsv4OProjArgs) == 88 && offsetof(Dsv4OProjArgs, group_fmt) == 24 &&
              offsetof(Dsv4OProjArgs, group_w_quant) == 32 &&
              offsetof(Dsv4OProjArgs, group_w_meta) == 40 &&
              offsetof(Dsv4OProjArgs, out_fmt) == 48 && offsetof(Dsv4OProjArgs, out_w) == 56 &&
              offsetof(Dsv4OProjArgs, out) == 72 && offsetof(Dsv4OProjArgs, scratch) == 80);

// Decode: M x 81920 (the eight rotated groups, then the grouped output) + OOut's projection
// scratch; Prefill: Mp x 24576 (one blk32 group, then the blk32 group results), Mp = roundup(M,
// 256).
int64_t dsv4_o_proj_scratch_bytes(int64_t M, ProjMode mode);
void dsv4_o_proj_kquant(const Dsv4OProjArgs* args, int64_t M, ProjMode mode, hipStream_t stream);

}  // namespace velkora
