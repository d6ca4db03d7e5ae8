// The input projection's scratch query (linear_in_proj.h): the largest need of the paths a call of
// M rows may take, each split at the rung its decode chain picks.
#include <algorithm>
#include <iterator>
#include <type_traits>

#include "attention/linear/la_conventions.h"
#include "attention/linear/linear_in_proj.h"
#include "capi/checks.h"
#include "device/device_config.h"
#include "gemm_core/gemm_proj_core.h"

namespace velkora {
namespace {

// The triple launch's largest z and b|a splits, whose partials it keeps per row.
template <class G>
inline constexpr int64_t kTripleSplit = std::is_same_v<G, Qwen38FlashNext> ? 4 : 8;

// The b|a projection's width (2 HV logits, padded to one column tile).
constexpr int64_t kBaWidth = 128;

}  // namespace

int64_t linear_in_proj_scratch_bytes(int64_t M) {
  return la::with_geometry([&](auto g) -> int64_t {
    using G = decltype(g);
    using S = la::Shape<G>;
    constexpr int64_t K = G::kHidden;
    constexpr const char* op = "linear_in_proj_scratch_bytes";
    check_nonneg(op, "M", M);
    const int64_t cus = device_num_cus();
    // The decode partials of one projection of width N: M x sk x N fp32 when it splits.
    auto partials = [&](int64_t N) {
      return checked_mul(op, M, gemm_core::select_splitk_rung(N, K, cus) * N * 4);
    };
    constexpr int64_t triple_row = kTripleSplit<G> * (S::V + kBaWidth) * 4;
    const int64_t terms[] = {checked_mul(op, M / 256 + (M % 256 != 0 ? 1 : 0), 256 * K * 2),
                             partials(kBaWidth), partials(S::V), partials(S::C),
                             std::min<int64_t>(M, 32) * triple_row};
    return *std::max_element(std::begin(terms), std::end(terms));
  });
}

}  // namespace velkora
