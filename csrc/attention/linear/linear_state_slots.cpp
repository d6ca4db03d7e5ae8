// The recurrent-state slot map.
#include "attention/linear/linear_state_slots.h"

namespace velkora {

int32_t* linear_state_slots(int64_t seq, int64_t first, int64_t n, int64_t per_seq, int32_t* out) {
  // Ids wrap like the 64-bit products they are (never undefined), then keep their low 32 bits.
  const uint64_t base = static_cast<uint64_t>(seq) * static_cast<uint64_t>(per_seq);
  const uint64_t head = first >= 0 ? static_cast<uint64_t>(first) : base;
  int64_t j = 0;
  if (n >= 1) out[j++] = static_cast<int32_t>(head);
  for (int64_t i = 0; i < per_seq && j < n; ++i) {
    const uint64_t s = base + static_cast<uint64_t>(i);
    if (s != head) out[j++] = static_cast<int32_t>(s);
  }
  return out;
}

}  // namespace velkora
