// The slot ids of one sequence in a recurrent-state pool (conv states and delta-rule states are
// addressed by the same ids). A pool for n sequences of per_seq slots has n x per_seq + 1 slots:
// sequence s owns s x per_seq .. s x per_seq + per_seq - 1, and the last slot belongs to none.
#pragma once

#include <cstdint>

namespace velkora {

// Writes at most n ids to out: the head (first, or the sequence's own first slot when first is
// negative), then the sequence's slots in increasing order without the head. Ids are truncated to
// 32 bits; nothing is compared with a pool size. n <= 0 writes nothing. Returns out.
int32_t* linear_state_slots(int64_t seq, int64_t first, int64_t n, int64_t per_seq, int32_t* out);

}  // namespace velkora
