// Exports: MoE bf16 and fp8 expert re-lays, fp8 expert scales, the router panel, and the low-bit
// expert planes with their sizes and strides. Each export that takes an expert format id checks it
// first; each one that reads the geometry reads it before testing its pointers and counts.
#include <velkora/report.h>
#include <velkora/velkora.h>

#include "capi/checks.h"
#include "device/geometry.h"
#include "gemm/moe_lowbit_shuffle.h"
#include "gemm/moe_shuffle_weights_v2.h"

using namespace velkora;

namespace {

// Report lines of the pointer and count checks, one per export.
enum Line : int {
  kGateUp = 662,
  kGateUpFused = 668,
  kDown = 673,
  kGateUpFp8 = 679,
  kDownFp8 = 685,
  kScaleGateUp = 691,
  kScaleDown = 697,
  kRouter = 704,
  kLowbitGateUp = 712,
  kLowbitGateUpFused = 720,
  kLowbitDown = 727,
};

// Stops for geometry 1 or none, before any argument is tested.
void require_moe_geometry() {
  MoeDims d;
  moe_dims(&d);
}

constexpr const char* kSrc = "csrc\\capi\\velkora_capi";

// A pointer the call dereferences: "<fn>: <arg> must not be null".
template <class P>
P* need(P* p, const char* fn, const char* arg, int line) {
  if (!p) fatal(kSrc, line, "%s: %s must not be null", fn, arg);
  return p;
}
// The experts count: "<fn>: experts must not be negative (got <n>)".
int32_t need_count(int32_t experts, const char* fn, int line) {
  if (experts < 0) fatal(kSrc, line, "%s: experts must not be negative (got %d)", fn, experts);
  return experts;
}

// The planes a low-bit shuffle writes: p2 only for the i-quants.
void need_planes(int32_t fmt, void* p0, void* p1, void* p2, const char* fn, int line) {
  need(p0, fn, "p0", line);
  need(p1, fn, "p1", line);
  if (fmt != 2) need(p2, fn, "p2", line);  // MXFP4 (2) has no p2
}

}  // namespace

extern "C" {

hipError_t velkora_moe_shuffle_gate_up(const void* gate, const void* up, void* dst,
                                       int32_t experts, hipStream_t stream) {
  const char* fn = __func__;
  require_moe_geometry();
  moe_shuffle_gate_up(need(gate, fn, "gate", kGateUp), need(up, fn, "up", kGateUp),
                      need(dst, fn, "dst", kGateUp), need_count(experts, fn, kGateUp), stream);
  return hipGetLastError();
}

hipError_t velkora_moe_shuffle_gate_up_fused(const void* gate_up, void* dst, int32_t experts,
                                             hipStream_t stream) {
  const char* fn = __func__;
  require_moe_geometry();
  moe_shuffle_gate_up_fused(need(gate_up, fn, "gate_up", kGateUpFused),
                            need(dst, fn, "dst", kGateUpFused),
                            need_count(experts, fn, kGateUpFused), stream);
  return hipGetLastError();
}

hipError_t velkora_moe_shuffle_down(const void* down, void* dst, int32_t experts,
                                    hipStream_t stream) {
  const char* fn = __func__;
  require_moe_geometry();
  moe_shuffle_down(need(down, fn, "down", kDown), need(dst, fn, "dst", kDown),
                   need_count(experts, fn, kDown), stream);
  return hipGetLastError();
}

hipError_t velkora_moe_shuffle_gate_up_fp8(const void* gate, const void* up, void* dst,
                                           int32_t experts, hipStream_t stream) {
  const char* fn = __func__;
  require_moe_geometry();
  moe_shuffle_gate_up_fp8(need(gate, fn, "gate", kGateUpFp8), need(up, fn, "up", kGateUpFp8),
                          need(dst, fn, "dst", kGateUpFp8), need_count(experts, fn, kGateUpFp8),
                          stream);
  return hipGetLastError();
}

hipError_t velkora_moe_shuffle_down_fp8(const void* down, void* dst, int32_t experts,
                                        hipStream_t stream) {
  const char* fn = __func__;
  require_moe_geometry();
  moe_shuffle_down_fp8(need(down, fn, "down", kDownFp8), need(dst, fn, "dst", kDownFp8),
                       need_count(experts, fn, kDownFp8), stream);
  return hipGetLastError();
}

hipError_t velkora_moe_scale_shuffle_gate_up_fp8(const void* gate_scales, const void* up_scales,
                                                 void* dst, int32_t experts, hipStream_t stream) {
  const char* fn = __func__;
  require_moe_geometry();
  moe_scale_shuffle_gate_up_fp8(need(gate_scales, fn, "gate_scales", kScaleGateUp),
                                need(up_scales, fn, "up_scales", kScaleGateUp),
                                need(dst, fn, "dst", kScaleGateUp),
                                need_count(experts, fn, kScaleGateUp), stream);
  return hipGetLastError();
}

hipError_t velkora_moe_scale_shuffle_down_fp8(const void* down_scales, void* dst, int32_t experts,
                                              hipStream_t stream) {
  const char* fn = __func__;
  require_moe_geometry();
  moe_scale_shuffle_down_fp8(need(down_scales, fn, "down_scales", kScaleDown),
                             need(dst, fn, "dst", kScaleDown), need_count(experts, fn, kScaleDown),
                             stream);
  return hipGetLastError();
}

int64_t velkora_moe_shuffle_router_bytes(void) { return moe_shuffle_router_bytes(); }

hipError_t velkora_moe_shuffle_router(const void* src, const void* bias, void* dst,
                                      hipStream_t stream) {
  const char* fn = __func__;
  require_moe_geometry();
  moe_shuffle_router(need(src, fn, "src", kRouter), bias, need(dst, fn, "dst", kRouter), stream);
  return hipGetLastError();
}

int64_t velkora_moe_lowbit_gate_up_p0_bytes(int32_t fmt, int32_t experts) {
  return moe_lowbit_gate_up_p0_bytes(check_expert_format(fmt), experts);
}
int64_t velkora_moe_lowbit_gate_up_p1_bytes(int32_t fmt, int32_t experts) {
  return moe_lowbit_gate_up_p1_bytes(check_expert_format(fmt), experts);
}
int64_t velkora_moe_lowbit_gate_up_p2_bytes(int32_t fmt, int32_t experts) {
  return moe_lowbit_gate_up_p2_bytes(check_expert_format(fmt), experts);
}
int64_t velkora_moe_lowbit_down_p0_bytes(int32_t fmt, int32_t experts) {
  return moe_lowbit_down_p0_bytes(check_expert_format(fmt), experts);
}
int64_t velkora_moe_lowbit_down_p1_bytes(int32_t fmt, int32_t experts) {
  return moe_lowbit_down_p1_bytes(check_expert_format(fmt), experts);
}
int64_t velkora_moe_lowbit_down_p2_bytes(int32_t fmt, int32_t experts) {
  return moe_lowbit_down_p2_bytes(check_expert_format(fmt), experts);
}
int64_t velkora_moe_lowbit_gate_up_stride(int32_t experts) {
  return moe_lowbit_gate_up_stride(experts);
}
int64_t velkora_moe_lowbit_down_stride(int32_t experts) { return moe_lowbit_down_stride(experts); }

hipError_t velkora_moe_lowbit_shuffle_gate_up(int32_t fmt, const void* gate, const void* up,
                                              void* p0, void* p1, void* p2, int32_t experts,
                                              hipStream_t stream) {
  const char* fn = __func__;
  check_expert_format(fmt);
  require_moe_geometry();
  need(gate, fn, "gate", kLowbitGateUp);
  need(up, fn, "up", kLowbitGateUp);
  need_planes(fmt, p0, p1, p2, fn, kLowbitGateUp);
  moe_lowbit_shuffle_gate_up(fmt, gate, up, p0, p1, p2, experts, stream);
  return hipGetLastError();
}

hipError_t velkora_moe_lowbit_shuffle_gate_up_fused(int32_t fmt, const void* gate_up, void* p0,
                                                    void* p1, void* p2, int32_t experts,
                                                    hipStream_t stream) {
  const char* fn = __func__;
  check_expert_format(fmt);
  require_moe_geometry();
  need(gate_up, fn, "gate_up", kLowbitGateUpFused);
  need_planes(fmt, p0, p1, p2, fn, kLowbitGateUpFused);
  moe_lowbit_shuffle_gate_up_fused(fmt, gate_up, p0, p1, p2, experts, stream);
  return hipGetLastError();
}

hipError_t velkora_moe_lowbit_shuffle_down(int32_t fmt, const void* down, void* p0, void* p1,
                                           void* p2, int32_t experts, hipStream_t stream) {
  const char* fn = __func__;
  check_expert_format(fmt);
  require_moe_geometry();
  need(down, fn, "down", kLowbitDown);
  need_planes(fmt, p0, p1, p2, fn, kLowbitDown);
  moe_lowbit_shuffle_down(fmt, down, p0, p1, p2, experts, stream);
  return hipGetLastError();
}

}  // extern "C"
