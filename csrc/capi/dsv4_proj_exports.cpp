// Exports of the geometry-2 projections (attention/mla/dsv4_proj.h). Each checks the k-quant
// format (the k-quant export) and the projection id, then the geometry, then refuses a negative
// row count, one the id's grids cannot hold (dsv4_proj_max_rows) and, at M > 0, null row buffers
// and weight planes; the scratch is the chain's to check. The entry then runs the id's chain.
#include <velkora/velkora.h>

#include <cstdint>

#include "attention/mla/dsv4_proj.h"
#include "device/checks.h"
#include "device/geometry.h"

namespace {

// The row count of a call of id `which` in `mode`, after the geometry (whose report comes first).
int64_t checked_rows(const char* fn, int32_t which, int64_t M, velkora::ProjMode mode) {
  velkora::with_geometry_of<velkora::DeepSeekV4Flash>([](auto) {});
  return velkora::check_range(fn, "M", M, 0, velkora::dsv4_proj_max_rows(which, mode));
}

}  // namespace

extern "C" {

VELKORA_API int64_t velkora_dsv4_proj_scratch_bytes(int32_t which, int64_t M) {
  velkora::check_dsv4_proj_which(which);
  checked_rows("velkora_dsv4_proj_scratch_bytes", which, M, velkora::kDsv4AnyMode);
  return velkora::dsv4_proj_scratch_bytes(which, M);
}

VELKORA_API hipError_t velkora_dsv4_proj_kquant(int32_t which, int32_t fmt, const void* x,
                                                const void* w_quant, const void* w_meta,
                                                void* scratch, void* out, int64_t M,
                                                int32_t mode, hipStream_t stream) {
  constexpr const char* fn = "velkora_dsv4_proj_kquant";
  velkora::check_kquant_format(fmt);
  velkora::check_dsv4_proj_which(which);
  const velkora::ProjMode m = velkora::mode_from_caller(mode);
  if (checked_rows(fn, which, M, m) > 0) {
    velkora::check_not_null(fn, "x", x);
    velkora::check_not_null(fn, "w_quant", w_quant);
    velkora::check_not_null(fn, "w_meta", w_meta);
    velkora::check_not_null(fn, "out", out);
  }
  velkora::dsv4_proj_kquant(which, fmt, static_cast<const vk::bf16*>(x),
                            static_cast<const uint32_t*>(w_quant),
                            static_cast<const uint8_t*>(w_meta), scratch,
                            static_cast<vk::bf16*>(out), M, m, stream);
  return hipGetLastError();
}

}  // extern "C"
