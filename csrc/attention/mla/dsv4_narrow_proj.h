// The narrow projections of geometry 2: HcFn (24 output rows over K 16384) and IndexProj (64
// rows over K 4096) computed at their own width from a row-major bf16 weight, K split into
// slices across blocks so that a few rows still fill the device, then the slices' fp32 partials
// reduced. docs/dsv4_projections.md gives the layouts and the numerics.
//
// Every entry checks the active geometry first (it must be 2), then the id: an id other than 8
// (HcFn) or 9 (IndexProj) stops with the report of line 133.
#pragma once

#include <cstdint>

#include <hip/hip_runtime_api.h>
#include <velkora/device.h>

namespace velkora {

// The output rows R of id `which`: 24 (HcFn) or 64 (IndexProj).
int32_t dsv4_narrow_proj_rows(int32_t which);

// The slices K is cut into for M rows on `cus` compute units: with q = cus / max(M, 1), 1 when
// q < 2, else the largest power of two not above q, capped at 64 (HcFn) or 16 (IndexProj). The
// partials query and the projection both take it from here.
int32_t dsv4_narrow_proj_split(int32_t which, int64_t M, int32_t cus);

// Bytes of the partials of M rows: M x R x 4 x split, at the device's compute-unit count
// (device_num_cus). M = 0 gives 0.
int64_t dsv4_narrow_proj_partials_bytes(int32_t which, int64_t M);

// out (M x R bf16, row-major) = x (M x K bf16, row-major) x w^T, w the R x K bf16 weight,
// row-major. Two launches: the slices' fp32 sums into `partials`
// (dsv4_narrow_proj_partials_bytes), then their reduction into out. M = 0 launches nothing.
// Returns the status of the last push or launch.
hipError_t dsv4_narrow_proj_bf16(int32_t which, const vk::bf16* x, const vk::bf16* w,
                                 float* partials, vk::bf16* out, int64_t M, hipStream_t stream);

}  // namespace velkora
