// The dual-format k-quant member of the expert GEMM family: one narrow decode kernel a role runs
// the routed experts (format F) and the shared expert (format S, Q8_0 in every instance) of one
// sorted layout together.
//
// Weights: the KQuantDualWeight record, two k-quant weights in the expert layout of
// gemm_moe_kquant.h (the routed planes with experts 0..E-1 back to back, the shared planes with
// one expert) and the shared expert's id E. A tile of bucket e < E reads expert e of the routed
// planes with MoeWKQuant<F>'s reader; a tile of bucket E reads expert 0 of the shared planes with
// MoeWKQuant<S>'s. The choice is made once per workgroup (its tile has one expert), so each branch
// is the single-format narrow kernel's loop and a row's sums are exactly what that kernel writes.
//
// Only the narrow decode policies MoeDecodeDot2<1 | 2 | 4, 128> carry this tag: 128 threads, no
// LDS; a call outside the narrow window runs the split path (routed set, then shared set).
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "gemm_core/gemm_moe_kquant.h"

namespace velkora::gemm_core {

template <int F, int S>
struct MoeWKQuantDual {
  static constexpr int kFormat = F, kSharedFormat = S;
};
// The instances' tag: routed format F, shared Q8_0.
template <int F>
using MoeWKQuantDualQ8 = MoeWKQuantDual<F, kQ8_0>;

// 40 bytes at offset 8 of the kernel's parameters.
struct KQuantDualWeight {
  KQuantWeight routed;  // experts 0..E-1, format F
  KQuantWeight shared;  // the shared expert alone, format S
  int32_t shared_id;    // E: the bucket whose tiles read `shared`
  int32_t zero;         // 0
};
static_assert(sizeof(KQuantDualWeight) == 40 && offsetof(KQuantDualWeight, shared) == 16 &&
              offsetof(KQuantDualWeight, shared_id) == 32);

template <int F, int S>
struct MoeWeightReader<MoeWKQuantDual<F, S>> {
  using Record = KQuantDualWeight;
  using Routed = MoeWeightReader<MoeWKQuant<F>>;
  using Shared = MoeWeightReader<MoeWKQuant<S>>;
  static constexpr bool kDot2Rows3 = false;

  // body(reader tag, set record, index) of expert e (moe_with_expert): the shared set's expert 0
  // for e = E, else the routed set's expert e. When both sets have one format (F = 8) there is one
  // body and the set is chosen by value: two calls of one body would be merged into one reading
  // either record through memory (private scratch).
  template <class Body>
  VK_DEVICE static void with_expert(const Record& w, int32_t e, Body&& body) {
    const bool shared = e == w.shared_id;
    if constexpr (std::is_same_v<Routed, Shared>) {
      body(std::type_identity<Routed>{}, shared ? w.shared : w.routed, shared ? 0 : e);
    } else if (shared) {
      body(std::type_identity<Shared>{}, w.shared, 0);
    } else {
      body(std::type_identity<Routed>{}, w.routed, e);
    }
  }
};

namespace moe_detail {
// 128 bytes: A 0, W 8 (routed 8, shared 24, E 40, zero 44), C 48, columns 56, map 64.
static_assert(check_records<MoeWKQuantDualQ8<4>, 40>());
}  // namespace moe_detail

}  // namespace velkora::gemm_core
