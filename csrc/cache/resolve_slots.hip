// Block counts and slot resolution: from a request's block-table row and a token's position to the
// slot id the cache write stores that token in.
#include <velkora/device.h>
#include <velkora/report.h>

#include "cache/kv_cache.h"
#include "cache/kv_layout.h"
#include "device/checks.h"

namespace velkora {

namespace {
constexpr const char* kSrc = "csrc\\cache\\resolve_slots";
}

// One thread a token: rows[t] is the token's request row of the block table, positions[t] its
// position in that request's sequence. A negative row or position is a padding token: slot -1.
__global__ void __launch_bounds__(256)
    resolve_slots_kernel(const int32_t* block_table, int64_t block_table_stride,
                         const int32_t* rows, const int32_t* positions, int32_t* slot_mapping,
                         int64_t tokens, int32_t page) {
  const int64_t t = static_cast<int64_t>(blockIdx.x) * 256 + threadIdx.x;
  if (t >= tokens) return;
  const int32_t r = rows[t], p = positions[t];
  if (r < 0 || p < 0) {
    slot_mapping[t] = -1;
    return;
  }
  const int32_t pg = block_table[static_cast<int64_t>(r) * block_table_stride + p / page];
  slot_mapping[t] = pg * page + p % page;
}

int64_t kv_blocks_for(int64_t len, int64_t page) {
  if (page < 1)
    fatal(kSrc, 58, "kv_blocks_for: a KV page is a positive number of slots (got %lld)",
          static_cast<long long>(page));
  return kv::pages_for(check_nonneg("kv_blocks_for", "len", len), page);
}

void resolve_slots(const int32_t* block_table, int64_t block_table_stride, const int32_t* rows,
                   const int32_t* positions, int32_t* slot_mapping, int64_t tokens, int64_t page,
                   hipStream_t stream) {
  if (page < 1)
    fatal(kSrc, 47, "resolve_slots: a KV page is a positive number of slots (got %lld)",
          static_cast<long long>(page));
  if (tokens < 1) return;
  // Slot ids are int32: a page above that range cannot name a slot.
  check_range("resolve_slots", "page", page, 1, INT32_MAX);
  check_range("resolve_slots", "tokens", tokens, 1, grid_rows(1, 256));
  check_not_null("resolve_slots", "block_table", block_table);
  check_nonneg("resolve_slots", "block_table_stride", block_table_stride);
  check_not_null("resolve_slots", "rows", rows);
  check_not_null("resolve_slots", "positions", positions);
  check_not_null("resolve_slots", "slot_mapping", slot_mapping);
  const int64_t blocks = (tokens + 255) / 256;
  (void)vk::launch<&resolve_slots_kernel>(dim3(static_cast<uint32_t>(blocks)), dim3(256), 0, stream,
                                          block_table, block_table_stride, rows, positions,
                                          slot_mapping, tokens, static_cast<int32_t>(page));
}

}  // namespace velkora
