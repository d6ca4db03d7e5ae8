// Paged decode attention launchers of geometry 1 (24 query heads over 4 key/value heads),
// bf16 cache.
#include "attention/full/paged_decode_attn_launch.h"

namespace velkora {

VK_DECODE_LAUNCHERS(24, 4, false)

}  // namespace velkora
