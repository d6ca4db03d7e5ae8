// The DFlash drafts' paged attention: the cache write, the decode plan, the partition and reduce
// passes in query blocks of 1, 4, 8 or 16 rows, and the sizes of the plan and workspace. The
// kernels are the attention core's templates instantiated for the drafts' heads (32 query heads, 8
// key/value heads of 128); the cache write is compiled by the cache unit (kv_cache_paged.hip).
#include <velkora/report.h>

#include "cache/kv_cache.h"
#include "cache/kv_layout.h"
#include "device/checks.h"
#include "dflash/draft_layers.h"
#include "gemm_core/proj_holders.h"

namespace velkora {

void draft_reshape_and_cache(const vk::bf16* k, const vk::bf16* v, int64_t k_stride,
                             int64_t v_stride, vk::bf16* k_cache, vk::bf16* v_cache,
                             const int32_t* slot_mapping, int64_t tokens, int64_t page,
                             hipStream_t stream) {
  if (page != kv::kPage) fail_kv_page(page);
  require_draft();
  // The write returns at tokens <= 0; a negative count has no meaning.
  check_nonneg("draft_reshape_and_cache", "tokens", tokens);
  launch_reshape_and_cache<draft::kKvHeads, draft::kHeadDim, kv::kPage, 256,
                           gemm_core::DflashHolder>(k, v, k_stride, v_stride, k_cache, v_cache,
                                                    slot_mapping, tokens, stream);
}

}  // namespace velkora
