// The dense-projection set in three lists, for entries whose kernels below the switch on their
// first format compile in three units side by side (one list each): an entry's unit declares the
// switches below it of every first format extern and defines those of one list, and two more
// units define the other two (attention/full/qkv_pair_instances.h,
// attention/linear/linear_triple_instances.h).
#pragma once

#include <velkora/kquant_sets.h>

#define VELKORA_DENSE_PROJECTION_UNIT0(X) X(3) X(4) X(5)
#define VELKORA_DENSE_PROJECTION_UNIT1(X) X(6) X(8)
#define VELKORA_DENSE_PROJECTION_UNIT2(X) X(20) X(23)

#define VELKORA_DENSE_PROJECTION_UNIT_IN(id) &&velkora::DENSE_PROJECTION::contains(id)
#define VELKORA_DENSE_PROJECTION_UNIT_COUNT(id) +1
static_assert(true VELKORA_DENSE_PROJECTION_UNIT0(VELKORA_DENSE_PROJECTION_UNIT_IN)
                  VELKORA_DENSE_PROJECTION_UNIT1(VELKORA_DENSE_PROJECTION_UNIT_IN)
                      VELKORA_DENSE_PROJECTION_UNIT2(VELKORA_DENSE_PROJECTION_UNIT_IN) &&
                  0 VELKORA_DENSE_PROJECTION_UNIT0(VELKORA_DENSE_PROJECTION_UNIT_COUNT)
                      VELKORA_DENSE_PROJECTION_UNIT1(VELKORA_DENSE_PROJECTION_UNIT_COUNT)
                          VELKORA_DENSE_PROJECTION_UNIT2(VELKORA_DENSE_PROJECTION_UNIT_COUNT) ==
                      velkora::DENSE_PROJECTION::size,
              "the three unit lists hold the dense-projection set, each format once");
#undef VELKORA_DENSE_PROJECTION_UNIT_COUNT
#undef VELKORA_DENSE_PROJECTION_UNIT_IN
