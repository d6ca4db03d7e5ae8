// LM-head entries: the active geometry's shape, the row-count and format checks, the activation
// re-layout of prefill, and the launch of the instance (lm_head_*_instances units).
#include <velkora/kquant_sets.h>
#include <velkora/report.h>

#include "device/checks.h"
#include "embedding/embedding.h"
#include "embedding/lm_head_rows.h"
#include "gemm/gemm_general.h"
#include "gemm_core/gemm_shuffle.h"

namespace velkora {

namespace {

constexpr const char* kUnit = "csrc\\embedding\\lm_head_gemm";
constexpr int kDecodeRowsLine = 289;        // bf16 decode
constexpr int kKQuantDecodeRowsLine = 326;  // k-quant decode
constexpr int kPrefillScratchLine = 340;    // both prefill entries

constexpr const char* kDecodeRows = "lm_head decode takes at least one row, got %lld";

using lm_head::Operands;

// The decode launch: S = 16 up to 16 rows, 32 above; rows beyond its grid are refused.
template <class G, int Q>
hipError_t decode(const Operands& o, hipStream_t stream) {
  check_range("lm_head decode", "M", o.M, 1, lm_head::max_rows(G::kVocab, G::kHidden, false));
  return o.M <= 16 ? lm_head::launch<G, Q, 16>(o, stream) : lm_head::launch<G, Q, 32>(o, stream);
}

// Decode needs a row: M < 1 stops at `line`.
void check_decode_rows(int64_t M, int line) {
  if (M < 1) fatal(kUnit, line, kDecodeRows, static_cast<long long>(M));
}

// Re-lays x (M rows of H) into a_scratch, rows padded to 256, for the prefill GEMM; M = 0 does
// nothing. Returns false when there are no rows. A null a_scratch stops: the GEMM would read it.
template <class G>
bool relay_activation(const vk::bf16* x, void* a_scratch, int64_t M, hipStream_t stream) {
  if (M == 0) return false;
  if (a_scratch == nullptr)
    fatal(kUnit, kPrefillScratchLine,
          "lm_head prefill needs a_scratch of velkora_lm_head_prefill_scratch_bytes(M) (got null)");
  check_range("lm_head prefill", "M", M, 0, lm_head::max_rows(G::kVocab, G::kHidden, true));
  const gemm_core::DenseALoader loader{x, static_cast<int32_t>(G::kHidden)};
  gemm_core::launch_shuffle_blk32_a<gemm_core::DenseALoader, 0>(loader, a_scratch,
                                                                (M + 255) / 256 * 256, G::kHidden,
                                                                stream, M);
  return true;
}

template <class F>
decltype(auto) general_gemm_switch(int32_t fmt, F&& f) {
  return gemm_core::kquant_switch<GENERAL_GEMM>(fmt, gemm_core::kGeneralGemmSwitchLine,
                                                static_cast<F&&>(f));
}

}  // namespace

void lm_head_shape(int64_t* vocab, int64_t* hidden) {
  with_edge_geometry([&](auto g) {
    *vocab = decltype(g)::kVocab;
    *hidden = decltype(g)::kHidden;
  });
}

hipError_t lm_head_shuffle_weight(const vk::bf16* w_src, vk::bf16* w_dst, hipStream_t stream) {
  with_edge_geometry([&](auto g) {
    using G = decltype(g);
    gemm_core::launch_shuffle_blk32_w<gemm_core::DenseALoader, G::kVocab, G::kHidden>(w_src, w_dst,
                                                                                     stream);
  });
  return hipGetLastError();
}

int64_t lm_head_prefill_scratch_bytes(int64_t M) {
  constexpr const char* op = "lm_head_prefill_scratch_bytes";
  return with_edge_geometry([&](auto g) {
    check_nonneg(op, "M", M);
    const int64_t tiles = M / 256 + (M % 256 != 0);
    return checked_mul(op, tiles, int64_t{256} * 2 * decltype(g)::kHidden);
  });
}

hipError_t lm_head_gemm_decode(const vk::bf16* x, const vk::bf16* w, float* out, int64_t M,
                               hipStream_t stream) {
  return with_edge_geometry([&](auto g) {
    check_decode_rows(M, kDecodeRowsLine);
    return decode<decltype(g), 0>({x, {reinterpret_cast<const uint32_t*>(w), nullptr}, out, M},
                                  stream);
  });
}

hipError_t lm_head_gemm_prefill(const vk::bf16* x, const vk::bf16* w, void* a_scratch, float* out,
                                int64_t M, hipStream_t stream) {
  return with_edge_geometry([&](auto g) -> hipError_t {
    using G = decltype(g);
    if (!relay_activation<G>(x, a_scratch, M, stream)) return hipSuccess;
    const Operands o{static_cast<const vk::bf16*>(a_scratch),
                     {reinterpret_cast<const uint32_t*>(w), nullptr}, out, M};
    return lm_head::launch<G, 0, 0>(o, stream);
  });
}

hipError_t lm_head_kquant_shuffle_weight(int32_t fmt, const void* gguf_src, uint32_t* quant,
                                         uint8_t* meta, hipStream_t stream) {
  return with_edge_geometry([&](auto g) {
    return gemm_kquant_shuffle_b(fmt, gguf_src, quant, meta, decltype(g)::kVocab,
                                 decltype(g)::kHidden, stream);
  });
}

hipError_t lm_head_kquant_gemm_decode(int32_t fmt, const vk::bf16* x, const uint32_t* quant,
                                      const uint8_t* meta, float* out, int64_t M,
                                      hipStream_t stream) {
  return with_edge_geometry([&](auto g) {
    check_decode_rows(M, kKQuantDecodeRowsLine);
    return general_gemm_switch(fmt, [&](auto q) {
      return decode<decltype(g), decltype(q)::value>({x, {quant, meta}, out, M},
                                                     stream);
    });
  });
}

hipError_t lm_head_kquant_gemm_prefill(int32_t fmt, const vk::bf16* x, const uint32_t* quant,
                                       const uint8_t* meta, void* a_scratch, float* out, int64_t M,
                                       hipStream_t stream) {
  return with_edge_geometry([&](auto g) -> hipError_t {
    using G = decltype(g);
    if (!relay_activation<G>(x, a_scratch, M, stream)) return hipSuccess;
    return general_gemm_switch(fmt, [&](auto q) {
      const Operands o{static_cast<const vk::bf16*>(a_scratch), {quant, meta}, out, M};
      return lm_head::launch<G, decltype(q)::value, 0>(o, stream);
    });
  });
}

}  // namespace velkora
