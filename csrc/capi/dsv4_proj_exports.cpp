// Exports of the geometry-2 projections (attention/mla/dsv4_proj.h). Each checks the k-quant
// format (the k-quant export) and the projection id, then the geometry, then refuses a negative
// row count, one the id's grids cannot hold (dsv4_proj_max_rows) and, at M > 0, null row buffers
// and weight planes; the scratch is the chain's to check. The entry then runs the id's chain.
#include <velkora/velkora.h>

#include <cstdint>

#include "attention/mla/dsv4_narrow_proj.h"
#include "attention/mla/dsv4_proj.h"
#include "device/checks.h"
#include "device/geometry.h"

namespace {

// The row count of a call of id `which` in `mode`, after the geometry (whose report comes first).
int64_t checked_rows(const char* fn, int32_t which, int64_t M, velkora::ProjMode mode) {
  // The empty lambda does nothing, and the call exists only for the geometry check, so a geometry
  // report comes before any report about M.
  velkora::with_geometry_of<velkora::DeepSeekV4Flash>([](auto) {});
  // check_range returns M when it lies in [0, bound]. The bound depends on both the id and the
  // mode, so the same M can pass in one mode and be refused in another.
  return velkora::check_range(fn, "M", M, 0, velkora::dsv4_proj_max_rows(which, mode));
}

}  // namespace

extern "C" {

// A pure size query: nothing is enqueued and no pointer is involved.
VELKORA_API int64_t velkora_dsv4_proj_scratch_bytes(int32_t which, int64_t M) {
  velkora::check_dsv4_proj_which(which);
  // kDsv4AnyMode asks for the bound that admits a row count in any mode. The returned M is
  // discarded because the call serves only as the check.
  checked_rows("velkora_dsv4_proj_scratch_bytes", which, M, velkora::kDsv4AnyMode);
  return velkora::dsv4_proj_scratch_bytes(which, M);
}

VELKORA_API hipError_t velkora_dsv4_proj_kquant(int32_t which, int32_t fmt, const void* x,
                                                const void* w_quant, const void* w_meta,
                                                void* scratch, void* out, int64_t M,
                                                int32_t mode, hipStream_t stream) {
  constexpr const char* fn = "velkora_dsv4_proj_kquant";
  // The format is checked before the id, so a call with both wrong reports the format.
  velkora::check_kquant_format(fmt);
  velkora::check_dsv4_proj_which(which);
  // The int32 mode is converted once, and the same value drives both the row bound and the chain.
  const velkora::ProjMode m = velkora::mode_from_caller(mode);
  // With M == 0 the null checks are skipped, so empty calls may pass null buffers. The scratch is
  // never checked here.
  if (checked_rows(fn, which, M, m) > 0) {
    velkora::check_not_null(fn, "x", x);
    velkora::check_not_null(fn, "w_quant", w_quant);
    velkora::check_not_null(fn, "w_meta", w_meta);
    velkora::check_not_null(fn, "out", out);
  }
  // The quant plane is read as 32-bit words and the meta plane as bytes.
  velkora::dsv4_proj_kquant(which, fmt, static_cast<const vk::bf16*>(x),
                            static_cast<const uint32_t*>(w_quant),
                            static_cast<const uint8_t*>(w_meta), scratch,
                            static_cast<vk::bf16*>(out), M, m, stream);
  return hipGetLastError();
}

VELKORA_API hipError_t velkora_dsv4_proj_bf16(int32_t which, const void* x, const void* w,
                                              void* scratch, void* out, int64_t M, int32_t mode,
                                              hipStream_t stream) {
  constexpr const char* fn = "velkora_dsv4_proj_bf16";
  // There is no format check here, since bf16 weights have no k-quant format.
  velkora::check_dsv4_proj_which(which);
  const velkora::ProjMode m = velkora::mode_from_caller(mode);
  if (checked_rows(fn, which, M, m) > 0) {
    velkora::check_not_null(fn, "x", x);
    velkora::check_not_null(fn, "w", w);
    velkora::check_not_null(fn, "out", out);
  }
  // scratch stays untyped and is passed unchanged, like the kquant entry's.
  velkora::dsv4_proj_bf16(which, static_cast<const vk::bf16*>(x),
                          static_cast<const vk::bf16*>(w), scratch, static_cast<vk::bf16*>(out),
                          M, m, stream);
  return hipGetLastError();
}

VELKORA_API hipError_t velkora_dsv4_proj_kquant_grouped(int32_t fmt, const void* x,
                                                        const void* const* w_quant,
                                                        const void* const* w_meta, void* out,
                                                        int64_t M, hipStream_t stream) {
  constexpr const char* fn = "velkora_dsv4_proj_kquant_grouped";
  velkora::check_kquant_format(fmt);
  // This entry takes no projection id, so the geometry is checked directly before M.
  velkora::with_geometry_of<velkora::DeepSeekV4Flash>([](auto) {});
  // Zero-initialised, so that with M == 0 the chain receives eight null plane pointers and the
  // caller's arrays are never read.
  const uint32_t* quant[8] = {};
  const uint8_t* meta[8] = {};
  // The grouped chain has its own row bound, not the per-id one.
  if (velkora::check_range(fn, "M", M, 0, velkora::kDsv4GroupedMaxRows) > 0) {
    velkora::check_not_null(fn, "x", x);
    velkora::check_not_null(fn, "w_quant", w_quant);
    velkora::check_not_null(fn, "w_meta", w_meta);
    velkora::check_not_null(fn, "out", out);
    // The caller's two arrays must each hold eight planes, and every entry is checked for null
    // before it is copied.
    for (int g = 0; g < 8; ++g) {
      velkora::check_not_null(fn, "w_quant[g]", w_quant[g]);
      velkora::check_not_null(fn, "w_meta[g]", w_meta[g]);
      quant[g] = static_cast<const uint32_t*>(w_quant[g]);
      meta[g] = static_cast<const uint8_t*>(w_meta[g]);
    }
  }
  (void)velkora::dsv4_proj_kquant_grouped(fmt, static_cast<const vk::bf16*>(x), quant, meta,
                                          static_cast<vk::bf16*>(out), M, stream);
  return hipGetLastError();
}

// The narrow projections put M in grid y.
constexpr int64_t kNarrowMaxRows = velkora::kDsv4GridY;

// The id is checked first, and the call then returns the id's narrow row count.
VELKORA_API int64_t velkora_dsv4_narrow_proj_rows(int32_t which) {
  velkora::check_dsv4_proj_which(which);
  return velkora::dsv4_narrow_proj_rows(which);
}

VELKORA_API int64_t velkora_dsv4_narrow_proj_partials_bytes(int32_t which, int64_t M) {
  velkora::check_dsv4_proj_which(which);
  (void)velkora::dsv4_narrow_proj_rows(which);  // the geometry, then the id
  // The bound is grid y's limit (kNarrowMaxRows), the same for every id.
  velkora::check_range("velkora_dsv4_narrow_proj_partials_bytes", "M", M, 0, kNarrowMaxRows);
  return velkora::dsv4_narrow_proj_partials_bytes(which, M);
}

VELKORA_API hipError_t velkora_dsv4_narrow_proj_bf16(int32_t which, const void* x, const void* w,
                                                     void* partials, void* out, int64_t M,
                                                     hipStream_t stream) {
  constexpr const char* fn = "velkora_dsv4_narrow_proj_bf16";
  velkora::check_dsv4_proj_which(which);
  (void)velkora::dsv4_narrow_proj_rows(which);  // the geometry, then the id
  // Unlike the wide projections, a narrow call also requires its float partials buffer once M > 0.
  if (velkora::check_range(fn, "M", M, 0, kNarrowMaxRows) > 0) {
    velkora::check_not_null(fn, "x", x);
    velkora::check_not_null(fn, "w", w);
    velkora::check_not_null(fn, "partials", partials);
    velkora::check_not_null(fn, "out", out);
  }
  (void)velkora::dsv4_narrow_proj_bf16(which, static_cast<const vk::bf16*>(x),
                                       static_cast<const vk::bf16*>(w),
                                       static_cast<float*>(partials), static_cast<vk::bf16*>(out),
                                       M, stream);
  // The chain's own return value is discarded, so the caller sees only HIP's last error.
  return hipGetLastError();
}

}  // extern "C"
