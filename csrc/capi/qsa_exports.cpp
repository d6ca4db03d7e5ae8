// QSA indexer exports (geometry 3; the gather also geometry 2): each forwards its arguments
// unchanged, in order, and returns hipGetLastError(). The operations run their own checks and the
// boundary refusals (docs/qsa.md).
#include <velkora/velkora.h>

#include "attention/mla/qsa_indexer.h"

namespace {
// The exports take untyped pointers; in() views a buffer the operation only reads as bf16
// elements, and io() views one it writes or updates.
const vk::bf16* in(const void* p) { return static_cast<const vk::bf16*>(p); }
vk::bf16* io(void* p) { return static_cast<vk::bf16*>(p); }
}  // namespace

extern "C" {

VELKORA_API hipError_t velkora_qwen4exp_indexer_pool_norm(const void* in0, const void* in1,
                                                          void* out, int64_t n, int64_t D,
                                                          int64_t ratio, float eps,
                                                          hipStream_t stream) {
  velkora::qwen4exp_indexer_pool_norm(in(in0), in(in1), io(out), n, D, ratio, eps, stream);
  // hipGetLastError returns and clears the thread's last HIP error, so a failure left by an
  // earlier call on this thread can also surface here.
  return hipGetLastError();
}

// The int32 and int64 index arrays, beta and the sizes pass through untouched; only the untyped
// buffers are cast, with inout and out cast as writable.
VELKORA_API hipError_t velkora_qwen4exp_qsa_produce(
    const void* k, int64_t k_stride, void* inout, int64_t* inout_pos, const int32_t* in0,
    const int32_t* in1, const int32_t* in2, const int32_t* in3, const int64_t* in4,
    const int32_t* in5, const void* in6, const float* in7, void* out, int64_t n, int64_t p14,
    int64_t p15, int64_t x_blocks, int64_t D, int64_t ratio, float beta, hipStream_t stream) {
  velkora::qwen4exp_qsa_produce(in(k), k_stride, io(inout), inout_pos, in0, in1, in2, in3, in4, in5,
                                in(in6), in7, io(out), n, p14, p15, x_blocks, D, ratio, beta,
                                stream);
  return hipGetLastError();
}

VELKORA_API hipError_t velkora_qwen4exp_indexer_q(const void* qk, int64_t qk_stride,
                                                  const float* fvec, const float* f0,
                                                  const float* f1, void* out, int64_t M,
                                                  int64_t heads, int64_t D, float alpha,
                                                  hipStream_t stream) {
  // fvec is handed on as an array of f32x4, so the caller's floats are read in groups of four.
  velkora::qwen4exp_indexer_q(in(qk), qk_stride, reinterpret_cast<const vk::f32x4*>(fvec), f0, f1,
                              io(out), M, heads, D, alpha, stream);
  return hipGetLastError();
}

// Every pointer here is already typed, so this export casts nothing and only forwards.
VELKORA_API hipError_t velkora_qwen4exp_qsa_tile_axis(
    const int32_t* picks, const int32_t* pick_cnt, const int64_t* pick_pos, int32_t* axis_idx,
    int32_t* axis_cnt, int8_t* mask_plane, int64_t rows, int64_t pick_stride, int64_t cells,
    int64_t mask_width, int64_t blocks, int64_t tile_rows, int64_t ratio, hipStream_t stream) {
  velkora::qwen4exp_qsa_tile_axis(picks, pick_cnt, pick_pos, axis_idx, axis_cnt, mask_plane, rows,
                                  pick_stride, cells, mask_width, blocks, tile_rows, ratio, stream);
  return hipGetLastError();
}

// Both sources are read as bf16 and both destinations are written as bf16; dst_idx and the index
// inputs keep their integer types.
VELKORA_API hipError_t velkora_qwen4exp_qsa_gather(
    const void* src0, const void* src1, const int32_t* in0, const int32_t* in1, const int32_t* in2,
    const int64_t* in3, const int32_t* in4, void* dst0, void* dst1, int32_t* dst_idx, int64_t n,
    int64_t s0, int64_t pages, int64_t s1, int64_t ratio, int64_t count, int64_t page,
    hipStream_t stream) {
  velkora::qwen4exp_qsa_gather(in(src0), in(src1), in0, in1, in2, in3, in4, io(dst0), io(dst1),
                               dst_idx, n, s0, pages, s1, ratio, count, page, stream);
  return hipGetLastError();
}

}  // extern "C"
