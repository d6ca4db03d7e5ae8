// The hyper-connection down projection of geometry 3 (hyper/hyper_qwen4exp_down.h): the bf16 chain
// of the projection table (held here, compiled with the MTP head's depth-10240 group) and this
// unit's own Q8_0 and IQ4_NL chains.
//
// The k-quant chains stay here rather than in the table: a table k-quant row compiles whole format
// sets (KQUANT {4, 6, 8}, KQUANT_REST {3, 5, 20, 23}) with their mode switches and prefill
// launchers, and restricting one to {8, 20} without a prefill launcher needs a form of its own
// across the table's expansion and check macros. No other caller projects at (384, 10240), so
// there is nothing to share, and a local chain (IncludingUnit) prints this unit's path, the same
// one a HyperHolder row would.
#include "hyper/hyper_qwen4exp_down.h"

#include <type_traits>

#include <velkora/kquant_sets.h>
#include <velkora/report.h>

#include "device/checks.h"
#include "device/device_config.h"
#include "device/geometry.h"
#include "gemm_core/proj_chain_instances.h"
#include "mtp/mtp.h"

namespace velkora {
namespace {

constexpr const char* kSrc = "csrc\\hyper\\hyper_qwen4exp_down";
constexpr int kNoHcLine = 76;
constexpr int kNoHcKQuantLine = 89;
constexpr const char* kNoHc = "qwen4exp_hc_down_decode: this geometry has no hyper-connections";

constexpr int64_t kN = 384, kK = 10240;

// The chain's holder: the table's row for bf16, this unit for k-quant.
template <class W>
using DownHolder = std::conditional_t<std::is_same_v<W, gemm_core::WDenseBf16>,
                                      gemm_core::HyperHolder, gemm_core::IncludingUnit>;
static_assert(std::is_same_v<gemm_core::ChainDecodeHolderT<gemm_core::WDenseBf16, kN, kK,
                                                           gemm_core::HyperHolder>,
                             gemm_core::HyperHolder>,
              "the bf16 chain is the table's row");

// f() on geometry 3; geometries 0 and 1 stop at `line`, the others with the geometry report.
template <class F>
void on_hc_geometry(int line, F&& f) {
  const int32_t g = active_geometry();
  if (g == kQwen38FlashNext) return f();
  if (g == kQwen36MoeA3B || g == kQwen3627B) fatal(kSrc, line, kNoHc);
  fail_geometry(g);
}

}  // namespace

int64_t hc_down_ws_bytes(int64_t M) {
  constexpr const char* op = "hc_down_ws_bytes";
  const int32_t g = active_geometry();
  if (g == kQwen36MoeA3B || g == kQwen3627B) return 0;
  if (g != kQwen38FlashNext) fail_geometry(g);
  check_nonneg(op, "M", M);
  const int sk = gemm_core::select_splitk_rung(kN, kK, device_num_cus());
  return sk == 0 ? 0 : checked_mul(op, M, int64_t{sk} * kN * 4);
}

void qwen4exp_hc_down_decode(const vk::bf16* a, const vk::bf16* w, vk::bf16* c, int64_t M,
                             float* splitk_ws, hipStream_t stream) {
  on_hc_geometry(kNoHcLine, [&] {
    using W = gemm_core::WDenseBf16;
    (void)gemm_core::proj_gemm_decode<W, kN, kK, DownHolder<W>>(a, w, c, M, stream, splitk_ws);
  });
}

void qwen4exp_hc_down_decode_kquant(int32_t fmt, const vk::bf16* a, const uint32_t* quant,
                                    const uint8_t* meta, vk::bf16* c, int64_t M, float* splitk_ws,
                                    hipStream_t stream) {
  on_hc_geometry(kNoHcKQuantLine, [&] {
    gemm_core::kquant_switch<RAGGED_K>(fmt, gemm_core::kRaggedKExtSwitchLine, [&](auto q) {
      using W = gemm_core::WDenseKQuant<decltype(q)::value>;
      (void)gemm_core::proj_gemm_decode<W, kN, kK, DownHolder<W>>(
          a, gemm_core::KQuantWeight{quant, meta}, c, M, stream, splitk_ws);
    });
  });
}

}  // namespace velkora
