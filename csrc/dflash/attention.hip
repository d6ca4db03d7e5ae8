// The DFlash drafts' paged attention: the cache write, the decode plan, the partition and reduce
// passes in query blocks of 1, 4, 8 or 16 rows, and the sizes of the plan and workspace. The
// kernels are the attention core's templates instantiated for the drafts' heads (32 query heads, 8
// key/value heads of 128); the cache write is compiled by the cache unit (kv_cache_paged.hip).
#include <velkora/dispatch.h>
#include <velkora/report.h>

#include "attention/full/decode_plan.h"
#include "attention/full/decode_plan_kernel.h"
#include "attention/full/paged_decode_attn_launch.h"
#include "cache/kv_cache.h"
#include "cache/kv_layout.h"
#include "device/checks.h"
#include "dflash/draft_layers.h"
#include "gemm_core/proj_holders.h"

namespace velkora {

namespace {

constexpr const char* kSrc = "csrc\\dflash\\attention";
constexpr int kBlockLine = 84, kSlotsLine = 99, kRequestsLine = 100;
// The plan's dynamic LDS holds two words a (request, head) pair; 64 KiB hold 1024 requests.
constexpr int64_t kMaxRequests = 1024;

// The block sizes r and the partition's static LDS of each (the statistics and probabilities of
// 4r head rows in groups of 16; a block of 16 keeps its query fragments in registers): the one
// list that makes the LDS table and the dispatch table below.
#define VK_DRAFT_BLOCKS(X) X(1, 5312) X(4, 5312) X(8, 10624) X(16, 21248)
#define VK_LDS_ROW(R, LDS) {R, LDS},
constexpr int64_t kBlockLds[][2] = {VK_DRAFT_BLOCKS(VK_LDS_ROW)};
#undef VK_LDS_ROW
constexpr bool lds_table_holds() {
  for (const auto& b : kBlockLds)
    if (decode_attn::partition_lds_bytes(draft::kGroup * b[0], false, draft::kHeadDim) != b[1])
      return false;
  return true;
}
static_assert(lds_table_holds());

struct AttnCall {
  const vk::bf16* q;
  const int32_t* block_table;
  const vk::bf16 *k_cache, *v_cache;
  vk::bf16* out;
  const int32_t *seq_lens, *plan;
  int64_t requests, block_table_stride, num_slots;
  float* workspace;
  float scale;
};

// The partition and reduce of block size R: every row sees the whole sequence, 128 threads reduce.
template <int32_t R>
hipError_t run_block(const AttnCall& c, hipStream_t stream) {
  return launch_paged_gqa_flash_attn_decode<draft::kQHeads, draft::kKvHeads, draft::kHeadDim, R,
                                            false, true, 128>(
      c.q, c.block_table, c.k_cache, c.v_cache, nullptr, nullptr, c.out, c.seq_lens, c.plan,
      c.requests, c.block_table_stride, c.num_slots, c.workspace, c.scale, R, 0, stream);
}
#define VK_BLOCK_VALUE(R, LDS) , R
constexpr auto kRunBlock =
    variant_table<hipError_t(const AttnCall&, hipStream_t) VK_DRAFT_BLOCKS(VK_BLOCK_VALUE)>(
        []<int32_t V>() { return &run_block<V>; });
#undef VK_BLOCK_VALUE
#undef VK_DRAFT_BLOCKS

bool compiled_block(int64_t r) {
  for (const auto& v : kRunBlock)
    if (v.value == r) return true;
  return false;
}

}  // namespace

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

hipError_t draft_paged_attn(const vk::bf16* q, const int32_t* block_table, const vk::bf16* k_cache,
                            const vk::bf16* v_cache, vk::bf16* out, const int32_t* seq_lens,
                            const int32_t* plan, int64_t requests, int64_t block_table_stride,
                            int64_t page, int64_t num_slots, float* workspace, float scale,
                            int64_t block_rows, hipStream_t stream) {
  if (page != kv::kPage) fail_kv_page(page);
  require_draft();
  if (!compiled_block(block_rows))
    fatal(kSrc, kBlockLine,
          "draft attention takes a block of 1, 4, 8 or 16 query rows (got %lld)",
          static_cast<long long>(block_rows));
  if (requests == 0) return hipSuccess;  // a reduce grid without blocks is an invalid launch
  constexpr const char* op = "draft_paged_attn";
  // One reduce block row a request, one partition block a work slot.
  check_range(op, "requests", requests, 1, kMaxGridX);
  check_range(op, "num_slots", num_slots, 1, kMaxGridX);
  check_nonneg(op, "block_table_stride", block_table_stride);
  check_not_null(op, "q", q);
  check_aligned16(op, "q", q);
  check_not_null(op, "block_table", block_table);
  check_not_null(op, "k_cache", k_cache);
  check_aligned16(op, "k_cache", k_cache);
  check_not_null(op, "v_cache", v_cache);
  check_aligned16(op, "v_cache", v_cache);
  check_not_null(op, "out", out);
  check_not_null(op, "seq_lens", seq_lens);
  check_not_null(op, "plan", plan);
  check_not_null(op, "workspace", workspace);
  const AttnCall call{q,        block_table, k_cache,           v_cache,   out,
                      seq_lens, plan,        requests,          block_table_stride,
                      num_slots, workspace,  scale};
  return dispatch_variant(kRunBlock, static_cast<int32_t>(block_rows), call, stream);
}

hipError_t draft_paged_attn_plan(const int32_t* seq_lens, int32_t* plan, int64_t requests,
                                 int64_t num_slots, int32_t plan_arg, bool plan_flag,
                                 hipStream_t stream) {
  require_draft();
  // 8 x requests, saturated where it leaves int64 (no slot count reaches it then).
  const int64_t need = requests > INT64_MAX / 8   ? INT64_MAX
                       : requests < INT64_MIN / 8 ? INT64_MIN
                                                  : requests * draft::kKvHeads;
  if (num_slots < need)
    fatal(kSrc, kSlotsLine,
          "draft decode plan needs num_slots >= %lld for %lld requests (got %lld)",
          static_cast<long long>(need), static_cast<long long>(requests),
          static_cast<long long>(num_slots));
  if (requests > kMaxRequests)
    fatal(kSrc, kRequestsLine,
          "draft decode plan takes at most %lld requests in one call (got %lld)",
          static_cast<long long>(kMaxRequests), static_cast<long long>(requests));
  // The kernel takes the counts as int32 values; seq_lens is read per request, the plan written
  // per work slot.
  constexpr const char* op = "draft_paged_attn_plan";
  check_nonneg(op, "requests", requests);
  check_range(op, "num_slots", num_slots, 0, INT32_MAX);
  if (requests > 0) check_not_null(op, "seq_lens", seq_lens);
  if (num_slots > 0) check_not_null(op, "plan", plan);
  return launch_paged_gqa_flash_attn_decode_plan<draft::kKvHeads>(seq_lens, plan, requests,
                                                                  num_slots, plan_arg, plan_flag,
                                                                  stream);
}

int32_t draft_paged_attn_num_slots(int32_t requests, int32_t cus) {
  require_draft();
  return paged_decode_slots_for("draft_paged_attn_num_slots", requests, cus, draft::kKvHeads);
}

int64_t draft_paged_attn_plan_elems(int64_t requests, int64_t num_slots) {
  require_draft();
  return paged_decode_plan_elems_for("draft_paged_attn_plan_elems", requests, num_slots,
                                     draft::kKvHeads);
}

int64_t draft_paged_attn_workspace_size(int64_t num_slots, int64_t block_rows) {
  require_draft();
  return paged_decode_workspace_for("draft_paged_attn_workspace_size", num_slots, block_rows,
                                    "block_rows", draft::kGroup, draft::kHeadDim);
}

}  // namespace velkora
