// Query-block planning of paged prefill: how many blocks, and which (request, block) each serves.
#include "attention/full/paged_prefill.h"
#include "device/checks.h"
#include "device/geometry.h"

namespace velkora {

namespace {
// The active geometry's query-block size; stops when no compiled geometry is selected.
int64_t active_q_block() {
  const int32_t g = active_geometry();
  if (static_cast<uint32_t>(g) >= static_cast<uint32_t>(kGeometryCount)) fail_geometry(g);
  return kPrefillQBlock[g];
}
}  // namespace

int64_t prefill_q_blocks(const int32_t* seq_lens, int64_t n) {
  const int64_t qb = active_q_block();
  if (n < 1) return 0;
  check_not_null("prefill_q_blocks", "seq_lens", seq_lens);
  int64_t blocks = 0;
  for (int64_t i = 0; i < n; ++i) {
    const int64_t nb = (static_cast<int64_t>(seq_lens[i]) + qb - 1) / qb;
    if (nb > 0) blocks += nb;
  }
  return blocks;
}

void prefill_q_block_map(const int32_t* seq_lens, int64_t n, int32_t* q_block_map) {
  const int64_t qb = active_q_block();
  int32_t* pair = q_block_map;
  if (n < 1) return;
  constexpr const char* op = "prefill_q_block_map";
  check_range(op, "n", n, 1, INT32_MAX);  // request ids are int32
  check_not_null(op, "seq_lens", seq_lens);
  for (int64_t i = 0; i < n; ++i) {
    const int64_t nb = (static_cast<int64_t>(seq_lens[i]) + qb - 1) / qb;
    if (nb > 0 && pair == q_block_map) check_not_null(op, "q_block_map", q_block_map);
    for (int64_t j = 0; j < nb; ++j) {
      *pair++ = static_cast<int32_t>(i);
      *pair++ = static_cast<int32_t>(j);
    }
  }
}

int64_t paged_prefill_max_tokens() {
  const int32_t g = active_geometry();
  if (static_cast<uint32_t>(g) >= static_cast<uint32_t>(kGeometryCount)) fail_geometry(g);
  return kPagedPrefillMaxTokens[g];
}

}  // namespace velkora
