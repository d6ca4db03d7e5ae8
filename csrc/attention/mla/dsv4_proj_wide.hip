// The wide-rung decode of the narrow projection ids (dsv4_proj_wide.h): the split-K kernels of the
// projection core at 16 and 32 slices, S = 16 rows up to M = 16, else 32 (Hidden256 at 16 slices
// and 16 rows: the band split), for bf16 and the dense-projection formats.
#include "attention/mla/dsv4_proj_wide.h"

#include <velkora/kquant_sets.h>

#include "attention/mla/dsv4_proj.h"
#include "device/device_config.h"
#include "gemm_core/gemm_entry_proj_kquant.h"
#include "gemm_core/gemm_proj_core.h"
#include "gemm_core/gemm_w_kquant.h"

namespace velkora {

namespace {

// One row block (its partials stay below the prefill's re-laid activation in the scratch): 32
// rows for one column tile; Hidden256's two tiles give the ladder's rung 8 16 blocks, which at 17
// to 32 rows run it faster than 16 slices of two units whose 32-row blocks wait on each group's
// activation.
constexpr int64_t wide_max_rows(int64_t T) { return T == 1 ? 32 : 16; }

// Rung r is compiled at depth K: 16 at 4096, 32 at 4096 and 16384.
constexpr bool wide_compiled(int64_t K, int r) { return r == 32 || (r == 16 && K == 4096); }

// One wide split of weight form W at depth K: the chain's rung launcher at sk slices, on the
// decode's row block (16 rows up to M = 16, else 32).
// Hidden256 at 16 slices and 16 rows: its 16 column bands are 16 blocks of 16 waves that add their
// slices in LDS (gemm_core::proj_decode_band_kernel), the split kernel's bits without its
// partials, fences and counters; the one-tile ids' 8 bands would leave too few blocks to issue the
// products.
template <class W, int64_t K, int Sk, int S>
hipError_t launch_wide_s(const vk::bf16* x, const gemm_core::WeightArgT<W>& w, float* ws,
                         vk::bf16* out, int64_t M, int64_t N, hipStream_t stream) {
  using Cfg = gemm_core::ProjSplitKConfigFor<W, 0, static_cast<int>(K), Sk, S>;
  const typename Cfg::Params record{x, w, ws, out, M, N, K, 0, nullptr};
  if constexpr (Sk == 16 && S == 16)
    if (N == 256) return gemm_core::launch_proj_decode_band<W, 0, K, Sk>(record, N, stream);
  return gemm_core::launch_proj_decode_splitk<W, 0, K, Sk, S>(record, N, stream);
}
template <class W, int64_t K, int Sk>
hipError_t launch_wide(const vk::bf16* x, const gemm_core::WeightArgT<W>& w, float* ws,
                       vk::bf16* out, int64_t M, int64_t N, hipStream_t stream) {
  if (M <= 16) return launch_wide_s<W, K, Sk, 16>(x, w, ws, out, M, N, stream);
  return launch_wide_s<W, K, Sk, 32>(x, w, ws, out, M, N, stream);
}

template <class W, int64_t K>
hipError_t launch_wide_rung(int32_t sk, const vk::bf16* x, const gemm_core::WeightArgT<W>& w,
                            float* ws, vk::bf16* out, int64_t M, int64_t N, hipStream_t stream) {
  if constexpr (wide_compiled(K, 16))
    if (sk == 16) return launch_wide<W, K, 16>(x, w, ws, out, M, N, stream);
  return launch_wide<W, K, 32>(x, w, ws, out, M, N, stream);
}

template <class W>
hipError_t launch_wide_depth(int64_t K, int32_t sk, const vk::bf16* x,
                             const gemm_core::WeightArgT<W>& w, float* ws, vk::bf16* out,
                             int64_t M, int64_t N, hipStream_t stream) {
  if (K == 4096) return launch_wide_rung<W, 4096>(sk, x, w, ws, out, M, N, stream);
  return launch_wide_rung<W, 16384>(sk, x, w, ws, out, M, N, stream);
}

}  // namespace

int32_t dsv4_proj_wide_rung(int32_t which, int64_t M, int32_t cus) {
  if ((which != 7 && which != 8 && which != 9) || M < 1) return 0;
  const Dsv4ProjShape& s = kDsv4ProjShapes[which];
  const int64_t T = s.N / 128;
  if (M > wide_max_rows(T)) return 0;
  for (int r : {32, 16})
    if (wide_compiled(s.K, r) && r * T <= cus) return r;
  return 0;
}

bool dsv4_proj_decode_wide(int32_t which, bool bf16, int32_t fmt, const vk::bf16* x,
                           const void* w, const uint8_t* meta, void* scratch, vk::bf16* out,
                           int64_t M, hipStream_t stream) {
  if (scratch == nullptr || (!bf16 && !DENSE_PROJECTION::contains(fmt))) return false;
  const int32_t sk = dsv4_proj_wide_rung(which, M, device_num_cus());
  if (sk == 0) return false;
  const Dsv4ProjShape& s = kDsv4ProjShapes[which];
  auto* ws = static_cast<float*>(scratch);
  if (bf16) {
    (void)launch_wide_depth<gemm_core::WDenseBf16>(s.K, sk, x, static_cast<const vk::bf16*>(w), ws,
                                                   out, M, s.N, stream);
    return true;
  }
  const gemm_core::KQuantWeight kw{static_cast<const uint32_t*>(w), meta};
  (void)gemm_core::dense_projection_switch(fmt, [&](auto q) {
    return launch_wide_depth<gemm_core::WDenseKQuant<decltype(q)::value>>(s.K, sk, x, kw, ws, out,
                                                                          M, s.N, stream);
  });
  return true;
}

}  // namespace velkora
