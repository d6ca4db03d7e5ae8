// The output projection of geometry 2 (docs/dsv4_layer.md). Decode: the eight rotated groups into
// the scratch (group-major, row-major), the grouped projection after them, then OOut with its
// workspace after that. Prefill, per group: its rotated columns into one blk32 block, then its
// GEMM into its 1024 columns of the blk32 group results; then OOut on those. The stream order
// makes the reuse of the one blk32 block safe.
#include "attention/mla/dsv4_o_proj.h"

#include <velkora/report.h>

#include <algorithm>

#include "attention/mla/dsv4_fanout.h"
#include "attention/mla/dsv4_proj.h"
#include "device/geometry.h"
#include "gemm/gemm_general.h"
#include "rope/rope_tail.h"

namespace velkora {

namespace {

constexpr const char* kSrc = "csrc\\attention\\mla\\dsv4_o_proj";
constexpr int kScratchLine = 54;

constexpr int32_t kOOut = static_cast<int32_t>(Dsv4Proj::OOut);
constexpr int64_t kHeadSize = 512;
constexpr int64_t kWidth = 32768;                          // 64 heads
constexpr int64_t kGroupCols = kWidth / kDsv4OProjGroups;  // the 4096 inputs of a group
constexpr int64_t kGroupOut = 1024;                        // a group's outputs
constexpr int64_t kJoined = kGroupOut * kDsv4OProjGroups;  // OOut's 8192 inputs

int64_t padded_rows(int64_t M) { return (M + 255) / 256 * 256; }

// The rows a call may run: OOut's bound, and in Decode the grouped projection's.
int64_t max_rows(ProjMode mode) {
  const int64_t rows = dsv4_layer_max_rows(kOOut, mode);
  return mode == Decode ? std::min(rows, kDsv4GroupedMaxRows) : rows;
}

}  // namespace

int64_t dsv4_o_proj_scratch_bytes(int64_t M, ProjMode mode) {
  constexpr const char* op = "dsv4_o_proj_scratch_bytes";
  with_geometry_of<DeepSeekV4Flash>([](auto) {});
  check_range(op, "M", M, 0, max_rows(mode));
  if (mode == Decode) {
    // the rotated groups (M x 32768 bf16) and the grouped output (M x 8192 bf16)
    const int64_t own = checked_mul(op, M, (kWidth + kJoined) * 2);
    return checked_add(op, own, dsv4_proj_scratch_bytes(kOOut, M));
  }
  // one blk32 group (Mp x 4096 bf16) and the blk32 group results (Mp x 8192 bf16)
  return checked_mul(op, padded_rows(M), (kGroupCols + kJoined) * 2);
}

void dsv4_o_proj_kquant(const Dsv4OProjArgs* args, int64_t M, ProjMode mode, hipStream_t stream) {
  constexpr const char* op = "dsv4_o_proj_kquant";
  const Dsv4OProjArgs& a = *args;
  with_geometry_of<DeepSeekV4Flash>([](auto) {});
  if (a.scratch == nullptr)
    fatal(kSrc, kScratchLine,
          "dsv4_o_proj_kquant needs scratch of dsv4_o_proj_scratch_bytes(%lld) (got null)",
          static_cast<long long>(M));
  // The group planes, read from the host arrays only when the call runs (at M = 0 they may be
  // null).
  const uint32_t* quant[kDsv4OProjGroups] = {};
  const uint8_t* meta[kDsv4OProjGroups] = {};
  if (check_range(op, "M", M, 0, max_rows(mode)) > 0) {
    check_not_null(op, "x", a.x);
    check_not_null(op, "cos", a.cos);
    check_not_null(op, "sin", a.sin);
    check_not_null(op, "grouped_quant", a.group_w_quant);
    check_not_null(op, "grouped_meta", a.group_w_meta);
    for (int g = 0; g < kDsv4OProjGroups; ++g) {
      check_not_null(op, "grouped_quant[g]", a.group_w_quant[g]);
      check_not_null(op, "grouped_meta[g]", a.group_w_meta[g]);
      quant[g] = static_cast<const uint32_t*>(a.group_w_quant[g]);
      meta[g] = static_cast<const uint8_t*>(a.group_w_meta[g]);
    }
    check_not_null(op, "out_quant", a.out_w.quant);
    check_not_null(op, "out_meta", a.out_w.meta);
    check_not_null(op, "out", a.out);
  }
  char* scratch = static_cast<char*>(a.scratch);
  auto* groups = reinterpret_cast<vk::bf16*>(scratch);
  if (mode == Decode) {
    auto* joined = reinterpret_cast<vk::bf16*>(scratch + M * kWidth * 2);
    dsv4_rope_tail_group(groups, a.x, a.cos, a.sin, kHeadSize, kWidth, 0, kGroupCols,
                         kDsv4OProjGroups, M, M, true, false, stream);
    (void)dsv4_proj_kquant_grouped(a.group_fmt, groups, quant, meta, joined, M, stream);
    dsv4_proj_kquant(kOOut, a.out_fmt, joined, a.out_w.quant, a.out_w.meta,
                     scratch + M * (kWidth + kJoined) * 2, a.out, M, Decode, stream);
    return;
  }
  const int64_t Mp = padded_rows(M);
  auto* joined = reinterpret_cast<vk::bf16*>(scratch + Mp * kGroupCols * 2);
  for (int g = 0; g < kDsv4OProjGroups; ++g) {
    dsv4_rope_tail_group(groups, a.x, a.cos, a.sin, kHeadSize, kWidth, g * kGroupCols, kGroupCols,
                         1, M, Mp, true, true, stream);
    (void)gemm_kquant_to_blk32(a.group_fmt, groups, quant[g], meta[g], joined, Mp, kGroupOut,
                               kGroupCols, kJoined, g * kGroupOut, stream);
  }
  (void)gemm_kquant<vk::bf16>(a.out_fmt, joined, a.out_w.quant, a.out_w.meta, a.out, M,
                              dsv4_proj_n(kOOut), kJoined, stream, nullptr);
}

}  // namespace velkora
