// The twelve projections of geometry 2, each a fixed weight shape named by a projection id
// (VELKORA_DSV4_PROJ_*), and the host API over them: the width queries, the scratch query and the
// k-quant and bf16 entries, which run the id's shared projection chain (gemm_core/proj_holders.h, rows from
// gemm_core/proj_rows_dsv4.h, held by this directory). docs/dsv4_projections.md is the contract:
// the id table, the weights, the scratch and the numerics.
//
// Every entry and query checks the active geometry first (it must be 2), then the id: an id of 12
// or more (compared unsigned, so a negative id too) stops with the report of line 73.
#pragma once

#include <cstdint>

#include <hip/hip_runtime_api.h>
#include <velkora/device.h>

#include "device/checks.h"

namespace velkora {

// The id table: X(ARGS..., id, macro suffix, name, N, K, chain), one line per id, where ARGS are
// the table's arguments after X, passed through. `chain` is the group of the shared chain table that
// holds the id's chain (gemm_core/proj_rows_dsv4.h), or SHARED for an id whose (N, K) is an
// earlier id's: ids 3 and 4 run the chain of id 0.
//
//   QDown, QUp           the q low-rank pair (down to the 1024-wide latent, up to 64 heads of 512)
//   Kv512                the key/value projection of the plain attention layers
//   Hidden1024A, B       the two 2 x 512 projections of a ratio-4 compressor (kv, gate)
//   OOut                 the output projection's second step (8 groups of 1024 to the hidden size)
//   IndexQUp             the indexer's query projection (64 heads of 128)
//   Hidden256            a 256-wide compressor projection of the indexer (kv or gate)
//   HcFn                 the hyper-connection mix (24 rows, padded to one 128-row tile)
//   IndexProj            the indexer's head-weight projection (64 rows, padded to 128)
//   Kv3072, Kv1536       the fused key/value and compressor projections of the ratio-4 and
//                        ratio-128 layers
// The library fixes none of these roles; it knows the shapes only.
#define VELKORA_DSV4_PROJ_TABLE(X, ...)                           \
  X(__VA_ARGS__, 0, Q_DOWN, QDown, 1024, 4096, K4096)             \
  X(__VA_ARGS__, 1, Q_UP, QUp, 32768, 1024, K1024)                \
  X(__VA_ARGS__, 2, KV512, Kv512, 512, 4096, K4096)               \
  X(__VA_ARGS__, 3, HIDDEN1024A, Hidden1024A, 1024, 4096, SHARED) \
  X(__VA_ARGS__, 4, HIDDEN1024B, Hidden1024B, 1024, 4096, SHARED) \
  X(__VA_ARGS__, 5, O_OUT, OOut, 4096, 8192, K8192)               \
  X(__VA_ARGS__, 6, INDEX_Q_UP, IndexQUp, 8192, 1024, K1024)      \
  X(__VA_ARGS__, 7, HIDDEN256, Hidden256, 256, 4096, K4096)       \
  X(__VA_ARGS__, 8, HC_FN, HcFn, 128, 16384, K16384)              \
  X(__VA_ARGS__, 9, INDEX_PROJ, IndexProj, 128, 4096, K4096)      \
  X(__VA_ARGS__, 10, KV3072, Kv3072, 3072, 4096, K4096)           \
  X(__VA_ARGS__, 11, KV1536, Kv1536, 1536, 4096, K4096)

enum class Dsv4Proj : int32_t {
#define VELKORA_DSV4_PROJ_ENUM(ARG, id, macro, name, N, K, chain) name = id,
  VELKORA_DSV4_PROJ_TABLE(VELKORA_DSV4_PROJ_ENUM, _)
#undef VELKORA_DSV4_PROJ_ENUM
};

struct Dsv4ProjShape {
  const char* name;
  int64_t N, K;
};
inline constexpr Dsv4ProjShape kDsv4ProjShapes[] = {
#define VELKORA_DSV4_PROJ_SHAPE(ARG, id, macro, name, N, K, chain) {#name, N, K},
    VELKORA_DSV4_PROJ_TABLE(VELKORA_DSV4_PROJ_SHAPE, _)
#undef VELKORA_DSV4_PROJ_SHAPE
};
inline constexpr int32_t kDsv4ProjCount = 12;
static_assert(sizeof(kDsv4ProjShapes) / sizeof(kDsv4ProjShapes[0]) == kDsv4ProjCount);

// ---- row bounds ------------------------------------------------------------------------------
// The most rows M a call of a projection of N x K can launch, per mode: every grid the chain
// launches must fit its dimension.
//   Decode: the row blocks in grid y, ceil(M / 32) <= 65535; a width that can split
//   (N <= 8192) also its reduction pass, ceil(M N / 256) blocks in x.
//   Prefill: the activation re-layout, roundup(M, 256) K / 2048 blocks in x, whose kernel takes
//   the row count as a 32-bit integer; the GEMM, ceil(M / 256) N / 128 blocks in x.
inline constexpr int64_t kDsv4GridY = 65535;
constexpr int64_t dsv4_proj_decode_max_rows(int64_t N) {
  const int64_t rows = kDsv4GridY * 32;
  const int64_t reduce = kMaxGridX * 256 / N;
  return N <= 8192 && reduce < rows ? reduce : rows;
}
constexpr int64_t dsv4_proj_prefill_max_rows(int64_t N, int64_t K) {
  int64_t rows = kMaxGridX * 2048 / K / 256 * 256;  // re-layout blocks
  if (rows > 2147483647 / 256 * 256) rows = 2147483647 / 256 * 256;  // its 32-bit row count
  const int64_t gemm = kMaxGridX / (N / 128) * 256;  // GEMM blocks
  return gemm < rows ? gemm : rows;
}
// Of id `which` (0..11) in `mode`; the larger of the two when `mode` is none of them (the
// scratch query, which sizes either).
int64_t dsv4_proj_max_rows(int32_t which, ProjMode mode);
inline constexpr ProjMode kDsv4AnyMode = static_cast<ProjMode>(-1);

// ---- entries ---------------------------------------------------------------------------------

// The table's widths of id `which`.
int64_t dsv4_proj_n(int32_t which);
int64_t dsv4_proj_k(int32_t which);

// Scratch bytes of one projection of M rows, in either mode: the larger of the prefill's blk32
// activation, roundup(M, 256) x K x 2, and the decode's split-K partials, M x sk x N x 4, where
// sk is the rung the compute-unit count selects (none below 2 x N/128 units; QUp never splits,
// and its query does not read the count).
int64_t dsv4_proj_scratch_bytes(int32_t which, int64_t M);

// out (M x N bf16) = x (M x K bf16) x W^T, W the id's k-quant weight of format fmt (the
// dense-projection set {3, 4, 5, 6, 8, 20, 23}; another format stops in the chain, even at M 0)
// as its quant and meta planes. mode: Decode runs the row streams (the scratch holds the split-K
// partials when the decode splits), Prefill re-lays x into the scratch and runs the tiled GEMM,
// PrefillShuffledA runs that GEMM on x given in the blk32 layout. M = 0 launches nothing.
void dsv4_proj_kquant(int32_t which, int32_t fmt, const vk::bf16* x, const uint32_t* w_quant,
                      const uint8_t* w_meta, void* scratch, vk::bf16* out, int64_t M,
                      ProjMode mode, hipStream_t stream);

// The same product with the id's bf16 weight: W in the weight form of the blk32 layout
// (velkora_gemm_bf16_shuffle_b), entering the WMMA as given, fp32 sums, one bf16 rounding of each
// output. The modes, the scratch (sized by dsv4_proj_scratch_bytes) and M = 0 as above; ids of
// N <= 512 run the decode streams' flag-true kernels. Reports name "dsv4_proj_bf16".
void dsv4_proj_bf16(int32_t which, const vk::bf16* x, const vk::bf16* w, void* scratch,
                    vk::bf16* out, int64_t M, ProjMode mode, hipStream_t stream);

// The grouped decode projection: eight k-quant projections of 1024 x 4096 (weights of one format
// fmt of the dense-projection set, group g's planes w_quant[g] and w_meta[g], host arrays read
// during the call) in one launch. Group g multiplies x's block g (M rows of 4096 at
// x + g x M x 4096) by its weight into columns g x 1024 .. g x 1024 + 1023 of out, M rows of 8192;
// the arithmetic is the k-quant decode stream's, so each group's bits are its plain decode's.
// Another format stops in the switch (even at M 0); M = 0 launches nothing. Returns the launch's
// status.
hipError_t dsv4_proj_kquant_grouped(int32_t fmt, const vk::bf16* x, const uint32_t* const* w_quant,
                                    const uint8_t* const* w_meta, vk::bf16* out, int64_t M,
                                    hipStream_t stream);
inline constexpr int64_t kDsv4GroupedMaxRows = kDsv4GridY * 32;  // ceil(M / S) in grid y

}  // namespace velkora
