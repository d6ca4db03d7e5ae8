// The segmented pairs of the split-half QKV forms (gemm_core/gemm_entry_proj_pair.h): in Decode
// with 1 to 32 rows, both halves of the input projection in one launch, the narrow second half
// split along K, then the reduction of its partials.
//
// The catalogue is one table of (K, kind, N1, N2, NB, SK), one row per geometry and kind, the
// widths from the shape table (qkv_proj.h):
//   qk|v  both halves k-quant: the qk half (q, gate, k) streams, the v half splits; one kernel per
//         ordered pair of different formats of the dense-projection set and S: 84 an entry
//   q|kv  the q half (q, gate) k-quant streams, the kv half (k, v) in bf16 splits; one kernel per
//         q format and S: 14 an entry
//   K     kind  N1     N2    NB  SK  slice  pair blocks a row block
//   2048  qk|v  8704   512   4   8   256    68 + 32  = 100
//   5120  qk|v  13312  1024  8   8   640    104 + 64 = 168
//   2560  qk|v  12800  512   4   4   640    100 + 16 = 116
//   2048  q|kv  8192   1024  8   8   256    64 + 64  = 128
//   5120  q|kv  12288  2048  16  8   640    96 + 128 = 224
//   2560  q|kv  12288  1024  8   4   640    96 + 32  = 128
// The slices of 640 start every other one in the middle of a 256-column super-block; the decode
// core loads a block's scales at the first 128-column unit of the slice that touches it.
//
// Each entry, with the switches, launchers and kernels below it, is compiled once in its own unit
// (qkv_pair_<kind>_k<K>.hip, so the six compile in parallel); its reports print this directory's
// path (AttentionFullHolder). Other units include this header and link to them. A qk|v entry's
// second-format switches are compiled in three units by first format
// (VELKORA_DENSE_PROJECTION_UNIT<n>): qkv_pair_qk_v_k<K>.hip holds the entry and the switches of
// list 0, qkv_pair_qk_v_k<K>_f<n>.hip those of list n. Such a unit defines VELKORA_QKV_PAIR_QKV_G
// (its geometry) before the include: it then sees the switches of every first format declared, and
// defines its own list's with VELKORA_QKV_PAIR_SECOND_DEFINE.
#pragma once

#include <cstdint>
#include <type_traits>

#include "attention/full/qkv_proj.h"
#include "gemm_core/dense_projection_units.h"
#include "gemm_core/gemm_entry_proj_pair.h"

namespace velkora {

enum class QkvPairKind { kQkV, kQKv };

// The split of the pair's second half at depth K: slices of 256 columns at K 2048, 640 at 2560
// and 5120.
constexpr int qkv_pair_split(int64_t K) { return K == 2560 ? 4 : 8; }

// One row of the catalogue: geometry G's pair of kind `kind`.
template <class G, QkvPairKind kind>
struct QkvPair {
  using Shape = QkvShape<G>;
  static constexpr int64_t K = Shape::K;
  static constexpr int64_t N1 = kind == QkvPairKind::kQkV ? Shape::QK : Shape::Q;
  static constexpr int64_t N2 = kind == QkvPairKind::kQkV ? Shape::V : Shape::KV;
  static constexpr int NB = static_cast<int>(N2 / 128);
  static constexpr int SK = qkv_pair_split(K);
  // The entry's operands: a qk|v call (both planes and the second format), or a q|kv pack.
  using Args = std::conditional_t<kind == QkvPairKind::kQkV, gemm_core::KQuantPairCall,
                                  gemm_core::KQuantBf16PairArgs>;
  static_assert(N1 + N2 == Shape::N && N1 % 128 == 0 && N2 % 128 == 0, "two whole-tile halves");
  static_assert(K % (128 * SK) == 0, "every slice is whole 128-column units");

  // The pair entry of this row.
  static void dispatch(int32_t first_fmt, const Args& args) {
    gemm_core::dispatch_proj_pair_by_format<N1, N2, K, SK, gemm_core::AttentionFullHolder>(
        first_fmt, args);
  }
};

// ROW(G, kind): the six rows.
#define VELKORA_QKV_PAIR_TABLE(ROW)        \
  ROW(Qwen36MoeA3B, QkvPairKind::kQkV)     \
  ROW(Qwen3627B, QkvPairKind::kQkV)        \
  ROW(Qwen38FlashNext, QkvPairKind::kQkV)  \
  ROW(Qwen36MoeA3B, QkvPairKind::kQKv)     \
  ROW(Qwen3627B, QkvPairKind::kQKv)        \
  ROW(Qwen38FlashNext, QkvPairKind::kQKv)

// The entry of a row, declared (EXT extern) or defined.
#define VELKORA_QKV_PAIR_ENTRY(EXT, G, KIND)                                                      \
  EXT template void gemm_core::dispatch_proj_pair_by_format<                                      \
      QkvPair<G, KIND>::N1, QkvPair<G, KIND>::N2, QkvPair<G, KIND>::K, QkvPair<G, KIND>::SK,      \
      gemm_core::AttentionFullHolder>(int32_t, const QkvPair<G, KIND>::Args&);
#define VELKORA_QKV_PAIR_EXTERN(G, KIND) VELKORA_QKV_PAIR_ENTRY(extern, G, KIND)

#if !defined(VELKORA_QKV_PAIR_UNIT)
VELKORA_QKV_PAIR_TABLE(VELKORA_QKV_PAIR_EXTERN)
#endif

// The qk|v second-format switch of first format F in geometry G's row, declared (EXT extern) or
// defined.
#define VELKORA_QKV_PAIR_SECOND(EXT, G, F)                                                      \
  EXT template void gemm_core::dispatch_proj_pair_by_format<                                    \
      gemm_core::WDenseKQuantShifted<F>, QkvPair<G, QkvPairKind::kQkV>::N1,                      \
      QkvPair<G, QkvPairKind::kQkV>::N2, QkvPair<G, QkvPairKind::kQkV>::K,                       \
      QkvPair<G, QkvPairKind::kQkV>::SK, gemm_core::AttentionFullHolder>(                        \
      int32_t, const gemm_core::KQuantPairArgs&);

#if defined(VELKORA_QKV_PAIR_QKV_G)
#define VELKORA_QKV_PAIR_SECOND_EXTERN(F) VELKORA_QKV_PAIR_SECOND(extern, VELKORA_QKV_PAIR_QKV_G, F)
#define VELKORA_QKV_PAIR_SECOND_DEFINE(F) VELKORA_QKV_PAIR_SECOND(, VELKORA_QKV_PAIR_QKV_G, F)
VELKORA_DENSE_PROJECTION_UNIT0(VELKORA_QKV_PAIR_SECOND_EXTERN)
VELKORA_DENSE_PROJECTION_UNIT1(VELKORA_QKV_PAIR_SECOND_EXTERN)
VELKORA_DENSE_PROJECTION_UNIT2(VELKORA_QKV_PAIR_SECOND_EXTERN)
#endif

}  // namespace velkora
