// What the projection tests share (the linear attention's input and output projections, the
// attention output projection): the made-up operands of record-only and death calls, the
// projection chain's kernel names, the checks of the weight re-layouts' launch records, and the
// death-row runner.
#pragma once

#include <vkrt/runtime.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "support/fake_pointer.h"
#include "support/fatal_report.h"
#include "support/proj_records.h"

namespace velkora::test::proj_launch {

// Operands of calls that are recorded or refused, never run: the activation, the weight (bf16,
// fp8 data or quant plane; fp8 scales or meta plane), the scratch and the output.
inline const void* const kA = fake(0x100000);
inline const void* const kW0 = fake(0x200000);
inline const void* const kW1 = fake(0x300000);
inline void* const kScratch = fake(0x400000);
inline void* const kOut = fake(0x500000);

// Every row dies with its report, geometries selected in the child.
inline void run(const std::vector<DeathRow>& cases) { expect_death_rows(cases, true); }

// ---- kernel names ------------------------------------------------------------------------------

inline const std::string kNs = "velkora::gemm_core::";
// The activation re-layout ahead of a prefill GEMM.
inline const std::string kActShuffle =
    kNs + "shuffle_blk32_kernel<32, 32, false, " + kNs + "DenseALoader, float __vector(4)>";

// A projection's weight as its kernels name it: bf16, fp8 (whose kernels carry the width N) or a
// k-quant format, and the shape N x K.
struct KernelWeight {
  enum Kind { Bf16, Fp8, KQuant } kind;
  int32_t fmt;
  int64_t N, K;

  std::string tag() const {
    return kNs + (kind == Bf16  ? std::string("WDenseBf16")
                  : kind == Fp8 ? std::string("WDenseFp8")
                                : "WDenseKQuant<" + std::to_string(fmt) + ">");
  }
  std::string config_head() const {
    return tag() + ", " + std::to_string(kind == Fp8 ? N : 0) + "l, " + std::to_string(K) + ", ";
  }
  // The decode stream of S-row blocks; `flag` is the config's last argument (set for k-quant
  // weights and the b|a projection).
  std::string stream_kernel(int S, bool flag) const {
    return kNs + "gemm_kernel<" + kNs + "ProjConfigFor<" + config_head() + kNs +
           "ProjDecodeStream<" + std::to_string(S) + ">, " + (flag ? "true" : "false") + "> >";
  }
  // The decode split in sk along K.
  std::string split_kernel(int sk, int S) const {
    return kNs + "proj_decode_splitk_kernel<" + kNs + "ProjSplitKConfigFor<" + config_head() +
           std::to_string(sk) + ", " + std::to_string(S) + "> >";
  }
  // The band split in sk along K (16-row blocks).
  std::string band_kernel(int sk) const {
    return kNs + "proj_decode_band_kernel<" + kNs + "ProjSplitKConfigFor<" + config_head() +
           std::to_string(sk) + ", 16> >";
  }
  std::string prefill_kernel() const {
    return kNs + "gemm_kernel<" + kNs + "ProjConfigFor<" + config_head() + kNs +
           "ProjPrefillLds, false> >";
  }
};

// One decode launch of weight w (one pointer, or two with `pair`) at M rows from kA to kOut: the
// stream kernel of S-row blocks (S = 16 up to 16 rows, else 32; `flag` as in stream_kernel) or
// the kernel of rung sk (0: none), the grid (N/128, ceil(M/S), sk or 1), the block and the record:
// 64 bytes with one weight pointer, 72 with two, a split record 8 more for the workspace kScratch,
// with the counter slot in its last word when `counters` (else a zero word).
inline void check_decode_launch(Checker& ck, const vkrt::LaunchRecord& r, const KernelWeight& w,
                                bool flag, bool pair, int64_t M, int sk, bool counters) {
  const int S = M <= 16 ? 16 : 32;
  ck.expect(r.kernel == (sk ? w.split_kernel(sk, S) : w.stream_kernel(S, flag)),
            "kernel " + r.kernel);
  ck.expect(r.grid.x == w.N / 128 && r.grid.y == (M + S - 1) / S &&
                r.grid.z == static_cast<uint32_t>(sk ? sk : 1),
            "grid " + std::to_string(r.grid.x) + "," + std::to_string(r.grid.y) + "," +
                std::to_string(r.grid.z));
  ck.expect(r.block.x == 16u * S && r.dynamic_lds == 0, "block");
  ck.expect(r.params.size() == (pair ? 72u : 64u) + (sk ? 8u : 0u), "record size");
  const RecordFields f = record_fields(r, pair, sk != 0);
  ck.expect(f.a == kA && f.w0 == kW0 && (!pair || f.w1 == kW1) && f.c == kOut && f.M == M &&
                f.N == w.N && f.K == w.K && f.zero0 == 0,
            "record fields");
  if (sk) ck.expect(f.ws == kScratch && (f.counters != nullptr) == counters, "workspace, counters");
  else ck.expect(f.zero1 == 0, "zero word");
}

// The activation re-layout ahead of a prefill GEMM of M rows of K: roundup(M, 256) x K / 2048
// blocks of 256 threads from src (row pitch K) into dst, its record {src, K, dst, K/32, M} (the
// record of the weight re-layouts below, WeightShuffleArgs).
inline void check_act_shuffle(Checker& ck, const vkrt::LaunchRecord& r, int64_t M, int64_t K,
                              const void* src = kA, const void* dst = kScratch);

// The separate split-K reduction pass: its record.
struct ReduceArgs {
  const float* ws;
  void* out;
  int64_t count;
  int32_t sk;
};
inline const std::string kReduce = kNs + "splitk_reduce_kernel<vk::bf16>";

// ---- weight re-layouts -------------------------------------------------------------------------

// The record of a bf16 or fp8 weight re-layout.
struct WeightShuffleArgs {
  const void* src;
  int32_t ld;
  void* dst;
  int32_t dim, rows;
};
static_assert(sizeof(WeightShuffleArgs) == 32);

// The loaders of the bf16 and fp8 weight re-layouts, as their kernels' names end.
inline const std::string kBf16Loader = "DenseALoader, float __vector(4)>";
inline const std::string kFp8Loader = "Fp8ChunkLoader, unsigned int __vector(2)>";

// The re-layout of an N x K bf16 or fp8 weight from src to dst: one launch of `grid` blocks of
// 256 threads with `loader` (the kernel's last two arguments) and the arguments (N/32, N).
inline void expect_weight_shuffle(const vkrt::LaunchRecord& r, const std::string& loader,
                                  uint32_t grid, int64_t N, int64_t K, const void* src = kW0,
                                  const void* dst = kOut) {
  SCOPED_TRACE(r.kernel);
  EXPECT_EQ(r.kernel, kNs + "shuffle_blk32_kernel<32, 32, true, " + kNs + loader);
  EXPECT_EQ(r.grid.x, grid);
  EXPECT_EQ(r.grid.y * r.grid.z, 1u);
  EXPECT_EQ(r.block.x, 256u);
  EXPECT_EQ(r.dynamic_lds, 0u);
  ASSERT_EQ(r.params.size(), sizeof(WeightShuffleArgs));
  const auto a = r.as<WeightShuffleArgs>();
  EXPECT_TRUE(a.src == src && a.ld == K && a.dst == dst && a.dim == N / 32 && a.rows == N);
}

// The re-layout of an N x K k-quant weight: the format's shuffle kernel, whose record ends with
// N, kb, bands, bands, W, S and K.
inline void expect_kquant_shuffle(const std::vector<vkrt::LaunchRecord>& recs, int32_t fmt,
                                  int64_t N, int64_t K) {
  ASSERT_EQ(recs.size(), 1u);
  const auto& r = recs[0];
  EXPECT_EQ(r.kernel.rfind(kNs + "kquant_shuffle_kernel<" + std::to_string(fmt) + ", ", 0), 0u)
      << r.kernel;
  int64_t tail[7];
  ASSERT_GE(r.params.size(), sizeof tail);
  std::memcpy(tail, r.params.data() + r.params.size() - sizeof tail, sizeof tail);
  EXPECT_EQ(tail[0], N);
  EXPECT_EQ(tail[6], K);
}

inline void check_act_shuffle(Checker& ck, const vkrt::LaunchRecord& r, int64_t M, int64_t K,
                              const void* src, const void* dst) {
  const int64_t rows = (M + 255) / 256 * 256;
  ck.expect(r.kernel == kActShuffle, "re-layout kernel " + r.kernel);
  ck.expect(r.grid.x == rows * K / 2048 && r.grid.y * r.grid.z == 1 && r.block.x == 256 &&
                r.dynamic_lds == 0,
            "re-layout grid");
  ck.expect(r.params.size() == sizeof(WeightShuffleArgs), "re-layout record");
  if (r.params.size() != sizeof(WeightShuffleArgs)) return;
  const auto a = r.as<WeightShuffleArgs>();
  ck.expect(a.src == src && a.ld == K && a.dst == dst && a.dim == K / 32 && a.rows == M,
            "re-layout arguments");
}

}  // namespace velkora::test::proj_launch
