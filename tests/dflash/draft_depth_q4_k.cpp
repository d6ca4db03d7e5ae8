// The draft chains' depth checks of Q4_K weights (draft_depth_check.h).
#include "dflash/draft_depth_check.h"

namespace velkora::test::draft {

VELKORA_DRAFT_DEPTHS(VELKORA_DRAFT_DEPTH_INSTANCE, WDenseKQuant<4>, _)

}  // namespace velkora::test::draft
