// The geometry-2 projection API: the id table's queries and the k-quant and bf16 entries, which
// route each id to the shared chain of its (N, K) (gemm_core/proj_chain_instances.h; the rows are
// gemm_core/proj_rows_dsv4.h's, held by this directory, so the chain's reports print
// csrc\attention\mla\..\..\gemm_core\...).
#include "attention/mla/dsv4_proj.h"

#include <velkora/report.h>
#include <velkora/velkora.h>

#include "attention/mla/dsv4_proj_wide.h"
#include "device/device_config.h"
#include "device/geometry.h"
#include "gemm_core/proj_chain_instances.h"
#include "gemm_core/gemm_entry_proj_grouped.h"

namespace velkora {

namespace {

// The public id macros are the table's ids.
#define VELKORA_DSV4_PROJ_MACRO_IS_ID(ARG, id, macro, name, N, K, chain) \
  static_assert(VELKORA_DSV4_PROJ_##macro == id);
VELKORA_DSV4_PROJ_TABLE(VELKORA_DSV4_PROJ_MACRO_IS_ID, _)
#undef VELKORA_DSV4_PROJ_MACRO_IS_ID

constexpr const char* kSrc = "csrc\\attention\\mla\\dsv4_proj";
constexpr int kIdLine = 73;
constexpr const char* kScratchOp = "dsv4_proj_scratch_bytes";

// The geometry, then the id (the report of line 73); returns the id's shape.
const Dsv4ProjShape& checked_shape(int32_t which) {
  with_geometry_of<DeepSeekV4Flash>([](auto) {});
  if (static_cast<uint32_t>(which) >= static_cast<uint32_t>(kDsv4ProjCount))
    fatal(kSrc, kIdLine, "dsv4_proj: projection %d is not one this library carries", which);
  return kDsv4ProjShapes[which];
}

}  // namespace

int64_t dsv4_proj_max_rows(int32_t which, ProjMode mode) {
  const Dsv4ProjShape& s = kDsv4ProjShapes[which];
  const int64_t decode = dsv4_proj_decode_max_rows(s.N);
  const int64_t prefill = dsv4_proj_prefill_max_rows(s.N, s.K);
  if (mode == Decode) return decode;
  if (mode == Prefill || mode == PrefillShuffledA) return prefill;
  return decode > prefill ? decode : prefill;
}

int64_t dsv4_proj_n(int32_t which) { return checked_shape(which).N; }
int64_t dsv4_proj_k(int32_t which) { return checked_shape(which).K; }

int64_t dsv4_proj_scratch_bytes(int32_t which, int64_t M) {
  const Dsv4ProjShape& s = checked_shape(which);
  // the prefill's blk32 activation: M rounded up to 256 rows (truncating division: M 0 gives 0)
  const int64_t rows = checked_add(kScratchOp, M, 255) / 256 * 256;
  const int64_t act = checked_mul(kScratchOp, checked_mul(kScratchOp, rows, s.K), 2);
  // widths above gemm_core::kSplitkMaxN (QUp) never split: the count is not read
  if (s.N > gemm_core::kSplitkMaxN) return act;
  // the decode's partials at the rung the launch takes
  const int sk = gemm_core::select_splitk_rung(s.N, s.K, device_num_cus());
  if (sk == 0) return act;
  const int64_t ws = checked_mul(kScratchOp, checked_mul(kScratchOp, M, sk), s.N * 4);
  return static_cast<uint64_t>(ws) > static_cast<uint64_t>(act) ? ws : act;
}

void dsv4_proj_kquant(int32_t which, int32_t fmt, const vk::bf16* x, const uint32_t* w_quant,
                      const uint8_t* w_meta, void* scratch, vk::bf16* out, int64_t M,
                      ProjMode mode, hipStream_t stream) {
  checked_shape(which);
  if (mode == Decode &&
      dsv4_proj_decode_wide(which, false, fmt, x, w_quant, w_meta, scratch, out, M, stream))
    return;
  // One format switch per (N, K): ids 0, 3 and 4 reach the same one.
  switch (which) {
#define VELKORA_DSV4_PROJ_ROUTE(ARG, id, macro, name, N, K, chain)                               \
  case id:                                                                                       \
    gemm_core::dispatch_proj_by_format<N, K, DENSE_PROJECTION, gemm_core::AttentionMlaHolder>( \
        fmt, x, w_quant, w_meta, scratch, out, M, "dsv4_proj_kquant", mode, stream);            \
    return;
    VELKORA_DSV4_PROJ_TABLE(VELKORA_DSV4_PROJ_ROUTE, _)
#undef VELKORA_DSV4_PROJ_ROUTE
  }
}

void dsv4_proj_bf16(int32_t which, const vk::bf16* x, const vk::bf16* w, void* scratch,
                    vk::bf16* out, int64_t M, ProjMode mode, hipStream_t stream) {
  checked_shape(which);
  if (mode == Decode && dsv4_proj_decode_wide(which, true, 0, x, w, nullptr, scratch, out, M, stream))
    return;
  // One chain per (N, K): ids 0, 3 and 4 reach the same one.
  switch (which) {
#define VELKORA_DSV4_PROJ_BF16_ROUTE(ARG, id, macro, name, N, K, chain)                          \
  case id:                                                                                     \
    gemm_core::proj_gemm<gemm_core::WDenseBf16, N, K, gemm_core::AttentionMlaHolder>(          \
        "dsv4_proj_bf16", x, w, out, M, mode, scratch, stream);                                \
    return;
    VELKORA_DSV4_PROJ_TABLE(VELKORA_DSV4_PROJ_BF16_ROUTE, _)
#undef VELKORA_DSV4_PROJ_BF16_ROUTE
  }
}

hipError_t dsv4_proj_kquant_grouped(int32_t fmt, const vk::bf16* x, const uint32_t* const* w_quant,
                                    const uint8_t* const* w_meta, vk::bf16* out, int64_t M,
                                    hipStream_t stream) {
  with_geometry_of<DeepSeekV4Flash>([](auto) {});
  return gemm_core::dispatch_proj_grouped_by_format<1024, 4096, gemm_core::AttentionMlaHolder>(
      fmt, x, w_quant, w_meta, out, M, stream);
}

}  // namespace velkora
