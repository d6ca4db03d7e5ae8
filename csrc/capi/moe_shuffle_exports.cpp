// Exports: MoE bf16 and fp8 expert re-lays, fp8 expert scales, the router panel, and the low-bit
// expert planes with their sizes and strides. Each export that takes an expert format id checks it
// first; each one that reads the geometry reads it before testing its counts and pointers. A call
// that moves nothing (no experts) needs no source or destination; the low-bit planes are cleared
// even then, and the router always runs.
#include <velkora/report.h>
#include <velkora/velkora.h>

#include "device/checks.h"
#include "device/geometry.h"
#include "gemm/moe_lowbit_shuffle.h"
#include "gemm/moe_shuffle_weights_v2.h"

using namespace velkora;

namespace {

// Stops for geometry 1 or none, before any argument is tested.
void require_moe_geometry() {
  MoeDims d;
  moe_dims(&d);
}

// Reports come from this unit at the line of the check's call (the shared checks of
// device/checks.h). True when the call moves any experts.
bool any_experts(int64_t experts, const char* fn, Here at = Here::current()) {
  return check_nonneg(fn, "experts", experts, at) > 0;
}

// The planes a low-bit shuffle clears and writes: p2 only for the i-quants.
void need_planes(int32_t fmt, void* p0, void* p1, void* p2, const char* fn) {
  check_not_null(fn, "p0", p0);
  check_not_null(fn, "p1", p1);
  if (fmt != 2) check_not_null(fn, "p2", p2);  // MXFP4 (2) has no p2
}

// A low-bit plane size: format id, geometry, then the count.
int64_t lowbit_size(int64_t (*query)(int32_t, int64_t), int32_t fmt, int32_t experts,
                    const char* fn) {
  check_expert_format(fmt);
  require_moe_geometry();
  any_experts(experts, fn);
  return query(fmt, experts);
}

}  // namespace

extern "C" {

hipError_t velkora_moe_shuffle_gate_up(const void* gate, const void* up, void* dst,
                                       int32_t experts, hipStream_t stream) {
  const char* fn = __func__;
  require_moe_geometry();
  if (any_experts(experts, fn)) {
    check_not_null(fn, "gate", gate);
    check_not_null(fn, "up", up);
    check_not_null(fn, "dst", dst);
  }
  moe_shuffle_gate_up(gate, up, dst, experts, stream);
  return hipGetLastError();
}

hipError_t velkora_moe_shuffle_gate_up_fused(const void* gate_up, void* dst, int32_t experts,
                                             hipStream_t stream) {
  const char* fn = __func__;
  require_moe_geometry();
  if (any_experts(experts, fn)) {
    check_not_null(fn, "gate_up", gate_up);
    check_not_null(fn, "dst", dst);
  }
  moe_shuffle_gate_up_fused(gate_up, dst, experts, stream);
  return hipGetLastError();
}

hipError_t velkora_moe_shuffle_down(const void* down, void* dst, int32_t experts,
                                    hipStream_t stream) {
  const char* fn = __func__;
  require_moe_geometry();
  if (any_experts(experts, fn)) {
    check_not_null(fn, "down", down);
    check_not_null(fn, "dst", dst);
  }
  moe_shuffle_down(down, dst, experts, stream);
  return hipGetLastError();
}

hipError_t velkora_moe_shuffle_gate_up_fp8(const void* gate, const void* up, void* dst,
                                           int32_t experts, hipStream_t stream) {
  const char* fn = __func__;
  require_moe_geometry();
  if (any_experts(experts, fn)) {
    check_not_null(fn, "gate", gate);
    check_not_null(fn, "up", up);
    check_not_null(fn, "dst", dst);
  }
  moe_shuffle_gate_up_fp8(gate, up, dst, experts, stream);
  return hipGetLastError();
}

hipError_t velkora_moe_shuffle_down_fp8(const void* down, void* dst, int32_t experts,
                                        hipStream_t stream) {
  const char* fn = __func__;
  require_moe_geometry();
  if (any_experts(experts, fn)) {
    check_not_null(fn, "down", down);
    check_not_null(fn, "dst", dst);
  }
  moe_shuffle_down_fp8(down, dst, experts, stream);
  return hipGetLastError();
}

hipError_t velkora_moe_scale_shuffle_gate_up_fp8(const void* gate_scales, const void* up_scales,
                                                 void* dst, int32_t experts, hipStream_t stream) {
  const char* fn = __func__;
  require_moe_geometry();
  if (any_experts(experts, fn)) {
    check_not_null(fn, "gate_scales", gate_scales);
    check_not_null(fn, "up_scales", up_scales);
    check_not_null(fn, "dst", dst);
  }
  moe_scale_shuffle_gate_up_fp8(gate_scales, up_scales, dst, experts, stream);
  return hipGetLastError();
}

hipError_t velkora_moe_scale_shuffle_down_fp8(const void* down_scales, void* dst, int32_t experts,
                                              hipStream_t stream) {
  const char* fn = __func__;
  require_moe_geometry();
  if (any_experts(experts, fn)) {
    check_not_null(fn, "down_scales", down_scales);
    check_not_null(fn, "dst", dst);
  }
  moe_scale_shuffle_down_fp8(down_scales, dst, experts, stream);
  return hipGetLastError();
}

int64_t velkora_moe_shuffle_router_bytes(void) { return moe_shuffle_router_bytes(); }

hipError_t velkora_moe_shuffle_router(const void* src, const void* bias, void* dst,
                                      hipStream_t stream) {
  const char* fn = __func__;
  require_moe_geometry();
  check_not_null(fn, "src", src);
  check_not_null(fn, "dst", dst);
  moe_shuffle_router(src, bias, dst, stream);
  return hipGetLastError();
}

int64_t velkora_moe_lowbit_gate_up_p0_bytes(int32_t fmt, int32_t experts) {
  return lowbit_size(moe_lowbit_gate_up_p0_bytes, fmt, experts, __func__);
}
int64_t velkora_moe_lowbit_gate_up_p1_bytes(int32_t fmt, int32_t experts) {
  return lowbit_size(moe_lowbit_gate_up_p1_bytes, fmt, experts, __func__);
}
int64_t velkora_moe_lowbit_gate_up_p2_bytes(int32_t fmt, int32_t experts) {
  return lowbit_size(moe_lowbit_gate_up_p2_bytes, fmt, experts, __func__);
}
int64_t velkora_moe_lowbit_down_p0_bytes(int32_t fmt, int32_t experts) {
  return lowbit_size(moe_lowbit_down_p0_bytes, fmt, experts, __func__);
}
int64_t velkora_moe_lowbit_down_p1_bytes(int32_t fmt, int32_t experts) {
  return lowbit_size(moe_lowbit_down_p1_bytes, fmt, experts, __func__);
}
int64_t velkora_moe_lowbit_down_p2_bytes(int32_t fmt, int32_t experts) {
  return lowbit_size(moe_lowbit_down_p2_bytes, fmt, experts, __func__);
}
// The strides: geometry, then the count, as the sizes.
int64_t velkora_moe_lowbit_gate_up_stride(int32_t experts) {
  require_moe_geometry();
  any_experts(experts, __func__);
  return moe_lowbit_gate_up_stride(experts);
}
int64_t velkora_moe_lowbit_down_stride(int32_t experts) {
  require_moe_geometry();
  any_experts(experts, __func__);
  return moe_lowbit_down_stride(experts);
}

// A negative experts count stops in the shuffle itself, before it clears anything.
hipError_t velkora_moe_lowbit_shuffle_gate_up(int32_t fmt, const void* gate, const void* up,
                                              void* p0, void* p1, void* p2, int32_t experts,
                                              hipStream_t stream) {
  const char* fn = __func__;
  check_expert_format(fmt);
  require_moe_geometry();
  if (experts > 0) {
    check_not_null(fn, "gate", gate);
    check_not_null(fn, "up", up);
  }
  need_planes(fmt, p0, p1, p2, fn);
  moe_lowbit_shuffle_gate_up(fmt, gate, up, p0, p1, p2, experts, stream);
  return hipGetLastError();
}

hipError_t velkora_moe_lowbit_shuffle_gate_up_fused(int32_t fmt, const void* gate_up, void* p0,
                                                    void* p1, void* p2, int32_t experts,
                                                    hipStream_t stream) {
  const char* fn = __func__;
  check_expert_format(fmt);
  require_moe_geometry();
  if (experts > 0) check_not_null(fn, "gate_up", gate_up);
  need_planes(fmt, p0, p1, p2, fn);
  moe_lowbit_shuffle_gate_up_fused(fmt, gate_up, p0, p1, p2, experts, stream);
  return hipGetLastError();
}

hipError_t velkora_moe_lowbit_shuffle_down(int32_t fmt, const void* down, void* p0, void* p1,
                                           void* p2, int32_t experts, hipStream_t stream) {
  const char* fn = __func__;
  check_expert_format(fmt);
  require_moe_geometry();
  if (experts > 0) check_not_null(fn, "down", down);
  need_planes(fmt, p0, p1, p2, fn);
  moe_lowbit_shuffle_down(fmt, down, p0, p1, p2, experts, stream);
  return hipGetLastError();
}

}  // extern "C"
