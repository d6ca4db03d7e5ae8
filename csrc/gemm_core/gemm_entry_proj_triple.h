// The linear-attention triple: the qkv, z and b|a decode projections of one activation, the qkv
// and z weights k-quant halves stored in different formats and the b|a weight bf16, in one launch
// of gemm_decode_proj.h's multi-arm kernel (three arms) and one reduction, for 1 to 32 rows.
//
//   dispatch_proj_triple_by_format<Nq, Nz, Nba, K>      switch on the qkv format Fq
//   dispatch_proj_triple_by_format<Wq, Nq, Nz, Nba, K>  switch on the z format Fz (equal formats
//                                                        stop)
//   proj_triple_decode<Wq, Wz, K, Nq>                    the partials test and the choice of S
//   launch_proj_decode_triple_splitk<Wq, Wz, K, Zs, Bs, S, Nq>   (gemm_decode_proj.h)
//
// Shapes and splits (VELKORA_LA_TRIPLE_GEOMETRIES): the z arm splits K into Zs slices per
// geometry; the b|a arm (one 128-column tile) into Bs slices by the qkv format only: 8 for Q3_K
// (4 where K/8 is not whole 128-column units, K 2560), 2 for Q8_0, 4 otherwise, so that a b|a
// block streams no more weight bytes than a qkv block.
//
// Grid x: qkv tiles [0, Nq/128), b|a slices [Nq/128, Nq/128 + Bs), z blocks after them; z block j
// is tile j mod (Nz/128) of slice j div (Nz/128), b|a block j is slice j. Output planes at out:
// qkv (M x Nq, written by the stream arm), z (M x Nz) at out + M Nq, b|a (M x 128) at
// out + M (Nq + Nz), each row-major at its own width. Partials, plane-major in each region: z
// partial s of element i at s x M Nz + i, then (from float M Zs Nz) b|a partial s of element i at
// s x 128 M + i; the caller provides M (Zs Nz + 128 Bs) floats. The reduction adds each element's
// slices in order from +0.0 and rounds to bf16 as splitk_reduce_kernel does, so with exact sums
// the z and b|a planes equal those of three single projections bit for bit; the qkv plane is the
// decode stream's always.
//
// Reports carry the path as the holder reaches the headers ("gemm_entry_proj": the format
// switches, line 126, and the equal-format stop, line 284, shared with the pairs;
// "gemm_proj_core": null partials, line 932). The entries of the linear-attention geometries are
// compiled once, held by csrc/attention/linear (linear_triple_instances.h).
#pragma once

#include <cstddef>
#include <cstdint>

#include <velkora/kquant_sets.h>
#include <velkora/report.h>

#include "gemm_core/gemm_entry_proj_pair.h"
#include "gemm_core/gemm_proj_core.h"

// X(K, N_qkv, N_z, Zs) for each linear-attention geometry with a triple (0, 1, 3).
#define VELKORA_LA_TRIPLE_G0(X) X(2048, 8192, 4096, 8)
#define VELKORA_LA_TRIPLE_G1(X) X(5120, 10240, 6144, 4)
#define VELKORA_LA_TRIPLE_G3(X) X(2560, 10240, 6144, 4)
#define VELKORA_LA_TRIPLE_GEOMETRIES(X) \
  VELKORA_LA_TRIPLE_G0(X) VELKORA_LA_TRIPLE_G1(X) VELKORA_LA_TRIPLE_G3(X)

namespace velkora::gemm_core {

// The z arm's split at depth K; 0 for a depth with no triple.
constexpr int triple_z_split(int64_t K) {
#define VELKORA_LA_TRIPLE_ZS(k, nq, nz, zs) \
  if (K == k) return zs;
  VELKORA_LA_TRIPLE_GEOMETRIES(VELKORA_LA_TRIPLE_ZS)
#undef VELKORA_LA_TRIPLE_ZS
  return 0;
}

// The b|a arm's split for the qkv format Fq at depth K.
constexpr int triple_ba_split(int Fq, int64_t K) {
  return Fq == kQ3_K ? (splitk_rung_compiled(K, 8) ? 8 : 4) : Fq == kQ8_0 ? 2 : 4;
}

// The caller's values, by reference, in the order the switches read them.
struct TripleProjArgs {
  const vk::bf16* const& a;          // M x K, row-major
  const uint32_t* const& qkv_quant;  // the qkv half's planes (format Fq)
  const uint8_t* const& qkv_meta;
  const uint32_t* const& z_quant;  // the z half's planes (format Fz)
  const uint8_t* const& z_meta;
  const vk::bf16* const& ba;  // 128 x K, blk32 weight form
  vk::bf16* const& out;       // the three planes
  float* const& partials;
  const int64_t& M;
  const hipStream_t& stream;
};
// The record the Fq switch receives: the arguments and the z format.
struct TripleProjCall {
  const TripleProjArgs& args;
  const int32_t& fz;
};

namespace detail {
inline constexpr int kTriplePartialsLine = 932;

// The triple kernel's 224-byte argument segment: P_qkv (72 bytes) at 0, P_z (80) at 72, P_ba (72)
// at 152.
struct TripleRecords {
  ProjConfigFor<WDenseKQuantShifted<4>, 0, 2048, ProjDecodePairStream<16>, true>::Params qkv;
  ProjPairSplitKConfig<WDenseKQuantPairSplit<6, 32>, 2048, 8, 16, 32>::Params z;
  ProjPairSplitKConfig<WDenseBf16PairSplit<1>, 2048, 4, 16, 1>::Params ba;
};
static_assert(sizeof(TripleRecords) == 224 && offsetof(TripleRecords, z) == 72 &&
              offsetof(TripleRecords, ba) == 152);
static_assert(offsetof(TripleRecords, z.first_block) == 136 &&
              offsetof(TripleRecords, ba.partials) == 168 &&
              offsetof(TripleRecords, ba.first_block) == 208);
}  // namespace detail

// Refuses null partials, then launches at S 16 (M <= 16) or 32. Returns the reduction's status.
template <class Wq, class Wz, int64_t K, int64_t Nq, class H = IncludingUnit>
hipError_t proj_triple_decode(const vk::bf16* a, const KQuantWeight& wq, const KQuantWeight& wz,
                              const vk::bf16* wba, vk::bf16* out, float* partials, int64_t M,
                              hipStream_t stream) {
  constexpr int Zs = triple_z_split(K), Bs = triple_ba_split(Wq::kFormat, K);
  static_assert(Zs != 0, "a depth of VELKORA_LA_TRIPLE_GEOMETRIES");
  if (partials == nullptr)
    fatal(header_path(H::kDir, "csrc/gemm_core/gemm_proj_core"), detail::kTriplePartialsLine,
          "the triple's two split arms need their fp32 partials (got null)");
  check_chain_rows<H>("proj_triple_decode", M,
                      proj_decode_max_rows(Nq + 128 * int64_t{Wz::kTiles} + 128));
  if (M <= 16)
    return launch_proj_decode_triple_splitk<Wq, Wz, K, Zs, Bs, 16, Nq>(a, wq, wz, wba, out,
                                                                       partials, M, stream);
  return launch_proj_decode_triple_splitk<Wq, Wz, K, Zs, Bs, 32, Nq>(a, wq, wz, wba, out,
                                                                     partials, M, stream);
}

// The switch on the z format for the qkv format of Wq. Returns the reduction's status.
template <class Wq, int64_t Nq, int64_t Nz, int64_t Nba, int64_t K, class H = IncludingUnit>
hipError_t dispatch_proj_triple_by_format(int32_t fz, const TripleProjArgs& args) {
  static_assert(Nz % 128 == 0 && Nba == 128, "the b|a arm is one column tile");
  constexpr int Fq = Wq::kFormat;
  return dense_projection_switch(
      fz,
      [&](auto z) -> hipError_t {
        constexpr int Fz = decltype(z)::value;
        if constexpr (Fz == Fq) {
          equal_formats_stop<H>(Fz);
        } else {
          const KQuantWeight wq{args.qkv_quant, args.qkv_meta}, wz{args.z_quant, args.z_meta};
          return proj_triple_decode<Wq, WDenseKQuantPairSplit<Fz, static_cast<int>(Nz / 128)>,
                                    K, Nq, H>(args.a, wq, wz, args.ba, args.out, args.partials,
                                              args.M, args.stream);
        }
      },
      H::kDir);
}

// The triple of (Fq, call.fz) on A (M x K, 1 <= M <= 32): the qkv, z and b|a planes at out, the
// split arms' partials in call.args.partials. Fq is checked before Fz is read. Returns the
// reduction's status (the triple's own launch status is left to the stream, as for the pairs).
template <int64_t Nq, int64_t Nz, int64_t Nba, int64_t K, class H = IncludingUnit>
hipError_t dispatch_proj_triple_by_format(int32_t fq, const TripleProjCall& call) {
  return dense_projection_switch(
      fq,
      [&](auto q) {
        return dispatch_proj_triple_by_format<WDenseKQuantShifted<decltype(q)::value>, Nq, Nz,
                                              Nba, K, H>(call.fz, call.args);
      },
      H::kDir);
}

// The entry of one geometry row, declared (EXT extern) or defined.
#define VELKORA_LA_TRIPLE_ENTRY(EXT, K, NQ, NZ, ZS)                                          \
  EXT template hipError_t dispatch_proj_triple_by_format<NQ, NZ, 128, K, AttentionLinearHolder>( \
      int32_t, const TripleProjCall&);

}  // namespace velkora::gemm_core
