// The dense MLP (mlp_dense.h has the arithmetic and the workspace): the entries, the SwiGLU kernel
// of the decode path, the SwiGLU loader of the prefill re-layout, the single-step entries, the
// size queries and the weight re-layouts.
//
//   Prefill: shuffle_blk32_kernel<32, 32, false, SwigluALoader, Vec> forms the activation while
//            re-laying it into the scratch (activation form), then the prefill GEMM reads it.
//   Decode:  swiglu_kernel<G> writes the activation row-major to the front of the scratch, then the
//            decode half of the down chain runs on it with the rest of the scratch as its split-K
//            workspace.
//
// The chains are the shared ones of gemm_core/proj_holders.h's table: the draft unit's where the
// shape is also a draft shape (bf16 and formats 4, 6, 8 at 2I x H and H x I), this unit's
// (csrc/mlp/mlp_chains_*.hip, holder MlpHolder) otherwise.
#include "mlp/mlp_dense.h"

#include <velkora/device.h>
#include <velkora/kquant_sets.h>
#include <velkora/report.h>

#include "device/device_config.h"
#include "gemm_core/proj_chain_instances.h"
#include "gemm_core/proj_rows.h"
#include "mlp/mlp_pair_instances.h"
#include "mlp/swiglu.h"

namespace velkora {
namespace {

using gemm_core::ChainDecodeHolderT;
using gemm_core::ChainHolderT;
using gemm_core::Fp8Weight;
using gemm_core::KQuantWeight;
using gemm_core::MlpHolder;
using gemm_core::WDenseBf16;
using gemm_core::WDenseFp8;
using gemm_core::WDenseKQuant;
using gemm_core::WeightArgT;

constexpr const char* kSrc = "csrc\\mlp\\mlp_dense";
constexpr int kNoScratchLine = 213;
constexpr int kShuffledALine = 215;
constexpr int kCutEqualFormatsLine = 176;
constexpr int kWorkspaceLineBf16 = 338;
constexpr int kWorkspaceLineFp8 = 351;
constexpr int kWorkspaceLineKQuant = 365;
constexpr int kWorkspaceLineKQuantSplit = 385;
constexpr int kWorkspaceLineKQuantBf16Down = 405;
constexpr int kWorkspaceLineKQuantSplitBf16Down = 421;

constexpr int64_t kH = DenseMlp::H, kI = DenseMlp::I, kGateUpN = DenseMlp::GateUp;
static_assert(kH == 5120 && kI == 17408 && kGateUpN == 34816);

// The gate|up cut's split-arm partials of one row, reserved for 8 x I fp32 (its pairs write at
// most 4 x I).
constexpr int64_t kCutPartialsPerRow = 8 * kI * 4;
// The most rows the cut takes through the segmented pair in Decode.
constexpr int64_t kPairMaxRows = 32;
// Rows the entries take: the prefill re-layout's grid (roundup(M, 256) x I / 2048 blocks) holds
// them, and in Decode the projection chains' row blocks (gemm_core/proj_rows.h) as well.
constexpr int64_t kMaxRows = grid_rows(kI, 2048) / 256 * 256;
constexpr int64_t max_rows(ProjMode mode) {
  return std::min(kMaxRows, gemm_core::proj_max_rows(kGateUpN, kH, mode));
}

void require_dense_mlp() {
  const int32_t g = active_geometry();
  if (g != kQwen3627B) fail_geometry(g);
}

// M rounded up to whole 256-row tiles: the launches' M is within kMaxRows; a size query's M is any
// count, so its sum is checked first.
int64_t padded_rows(int64_t M) { return (M + 255) / 256 * 256; }
int64_t padded_rows(const char* op, int64_t M, Here at = Here::current()) {
  return checked_add(op, M, 255, at) / 256 * 256;
}

// ---- the activation -----------------------------------------------------------------------------

// The re-layout's source for the prefill path: element (r, c) is the activation of row r, column c.
struct SwigluALoader {
  const vk::bf16* gate;
  const vk::bf16* up;
  int64_t stride;

  VK_DEVICE vk::u32x4 load(int64_t r, int64_t c) const {
    return swiglu8(vk::load16(gate + r * stride + c), vk::load16(up + r * stride + c));
  }
};
static_assert(sizeof(SwigluALoader) == 24);

// The SwiGLU of the decode path: out (M x I, row-major) = the activation. One thread per group of
// eight consecutive values of a row, M x I / 8 threads, 256 a block; the last block's spare threads
// do nothing.
template <class G>
__global__ void __launch_bounds__(256) swiglu_kernel(GateUp g, vk::bf16* out, int64_t M) {
  constexpr int64_t I = MlpShape<G>::I, kGroups = I / 8;
  const int64_t v = static_cast<int64_t>(blockIdx.x) * 256 + threadIdx.x;
  const int64_t r = v / kGroups, c = (v % kGroups) * 8;
  if (r >= M) return;
  vk::store16(out + r * I + c,
              swiglu8(vk::load16(g.gate + r * g.stride + c), vk::load16(g.up + r * g.stride + c)));
}

// ---- argument checks ----------------------------------------------------------------------------

// A present pointer, and a 16-byte aligned one where the kernels read 16-byte vectors.
void check_rows_ptr(const char* op, const char* arg, const void* p) {
  check_not_null(op, arg, p);
  check_aligned16(op, arg, p);
}

// x, the weight planes and out of an operator over M > 0 rows (a second plane null when the form
// has one).
void check_mlp_args(const char* op, const vk::bf16* x, const char* w0_name, const void* w0,
                    const char* w1_name, const void* w1, const vk::bf16* out, int64_t M,
                    ProjMode mode) {
  check_range(op, "M", M, 1, max_rows(mode));
  check_rows_ptr(op, "x", x);
  check_not_null(op, w0_name, w0);
  if (w1_name) check_not_null(op, w1_name, w1);
  check_not_null(op, "out", out);
}

// The gate|up rows a SwiGLU + down step reads.
void check_gate_up(const char* op, const GateUp& g) {
  check_rows_ptr(op, "gate", g.gate);
  check_rows_ptr(op, "up", g.up);
  check_range(op, "stride", g.stride, kI, INT64_MAX / kMaxRows);
  check_stride16(op, "stride", g.stride, 2);
}

// The scratch and mode test of the SwiGLU + down steps.
void check_down_step(const char* op, const void* scratch, ProjMode mode) {
  if (scratch == nullptr)
    fatal(kSrc, kNoScratchLine,
          "%s needs scratch of mlp_down_scratch_bytes(M) on both paths (got null)", op);
  if (mode == PrefillShuffledA)
    fatal(kSrc, kShuffledALine, "%s takes no pre-shuffled A; pass Prefill or Decode", op);
}

// ---- the steps ----------------------------------------------------------------------------------

// The gate/up projection of a fused weight (bf16 or fp8) into out, row stride 2I.
template <class W>
void project_gate_up(const char* name, const vk::bf16* x, const WeightArgT<W>& w, void* a_scratch,
                     vk::bf16* out, int64_t M, ProjMode mode, hipStream_t stream) {
  gemm_core::proj_gemm<W, kGateUpN, kH, ChainHolderT<W, kGateUpN, kH, MlpHolder>>(
      name, x, w, out, M, mode, a_scratch, stream);
}

void project_gate_up_kquant(int32_t fmt, const vk::bf16* x, const uint32_t* quant,
                            const uint8_t* meta, void* a_scratch, vk::bf16* out, int64_t M,
                            ProjMode mode, hipStream_t stream) {
  gemm_core::dispatch_proj_by_format<kGateUpN, kH, DENSE_PROJECTION, MlpHolder>(
      fmt, x, quant, meta, a_scratch, out, M, "mlp_gate_up_kquant", mode, stream);
}

// The SwiGLU, then the down projection of a bf16 or fp8 weight; mode is Prefill or Decode.
template <class W>
void swiglu_then_down(const GateUp& g, const WeightArgT<W>& w, void* scratch, vk::bf16* out,
                      int64_t M, ProjMode mode, hipStream_t stream) {
  const auto* a = static_cast<const vk::bf16*>(scratch);
  if (mode == Prefill) {
    launch_swiglu_relayout(g, scratch, padded_rows(M), stream, M);
    (void)gemm_core::launch_proj_prefill<W, kH, kI>(a, w, out, M, stream);
  } else {
    float* splitk_ws = launch_swiglu<Qwen3627B>(g, static_cast<vk::bf16*>(scratch), M, stream);
    (void)gemm_core::proj_gemm_decode<W, kH, kI, ChainDecodeHolderT<W, kH, kI, MlpHolder>>(
        a, w, out, M, stream, splitk_ws);
  }
}

// The body of the bf16 and fp8 steps on a fused-layout gate|up output.
template <class W>
void swiglu_down_fused(const char* op, const vk::bf16* gate_up, int64_t stride,
                       const WeightArgT<W>& w, const void* w0, const void* w1, void* scratch,
                       vk::bf16* out, int64_t M, ProjMode mode, hipStream_t stream) {
  if (M == 0) return;
  check_down_step(op, scratch, mode);
  const GateUp g{gate_up, gate_up + kI, stride};
  check_range(op, "M", M, 1, max_rows(mode));
  check_gate_up(op, g);
  check_not_null(op, w1 ? "data" : "w", w0);
  if (w1) check_not_null(op, "scales", w1);
  check_not_null(op, "out", out);
  swiglu_then_down<W>(g, w, scratch, out, M, mode, stream);
}

// The gate|up output and the projection scratch of a workspace.
struct Carve {
  vk::bf16* gate_up;
  void* scratch;
};
Carve carve(void* workspace, int64_t M) {
  char* base = static_cast<char*>(workspace);
  return {reinterpret_cast<vk::bf16*>(base), base + M * kGateUpN * 2};
}

int64_t down_scratch_bytes(const char* op, int64_t M) {
  check_nonneg(op, "M", M);
  const int64_t sk = gemm_core::select_splitk_rung(kH, kI, device_num_cus());
  const int64_t decode =
      checked_add(op, checked_mul(op, M, kI * 2), checked_mul(op, M, sk * kH * 4));
  const int64_t prefill = checked_mul(op, padded_rows(op, M) / 256, 256 * kI * 2);
  return decode > prefill ? decode : prefill;
}

}  // namespace

// ---- kernels' launchers -------------------------------------------------------------------------

template <class G>
float* launch_swiglu(const GateUp& g, vk::bf16* out, int64_t M, hipStream_t stream) {
  constexpr int64_t I = MlpShape<G>::I;
  const int64_t blocks = (M * (I / 8) + 255) / 256;
  (void)vk::launch<&swiglu_kernel<G>>(dim3(static_cast<uint32_t>(blocks)), dim3(256), 0, stream, g,
                                      out, M);
  return reinterpret_cast<float*>(reinterpret_cast<char*>(out) + M * I * 2);
}
template float* launch_swiglu<Qwen3627B>(const GateUp&, vk::bf16*, int64_t, hipStream_t);

void launch_swiglu_relayout(const GateUp& g, void* dst, int64_t rows, hipStream_t stream,
                            int64_t M) {
  const SwigluALoader loader{g.gate, g.up, g.stride};
  gemm_core::launch_shuffle_blk32_a<SwigluALoader, kI>(loader, dst, rows, stream, M);
}

// ---- the SwiGLU + down steps --------------------------------------------------------------------

void swiglu_down_bf16(const vk::bf16* gate_up, int64_t stride, const vk::bf16* w_down,
                      void* scratch, vk::bf16* out, int64_t M, ProjMode mode, hipStream_t stream) {
  swiglu_down_fused<WDenseBf16>("mlp_swiglu_down", gate_up, stride, w_down, w_down, nullptr,
                                scratch, out, M, mode, stream);
}

void swiglu_down_fp8(const vk::bf16* gate_up, int64_t stride, const uint8_t* down_data,
                     const vk::bf16* down_scales, void* scratch, vk::bf16* out, int64_t M,
                     ProjMode mode, hipStream_t stream) {
  swiglu_down_fused<WDenseFp8>("mlp_swiglu_down_fp8", gate_up, stride,
                               Fp8Weight{down_data, down_scales}, down_data, down_scales, scratch,
                               out, M, mode, stream);
}

// In Prefill the format is checked before the re-layout is enqueued; in Decode the SwiGLU runs
// first and the decode switch checks the format.
void swiglu_down_kquant(int32_t down_fmt, const GateUp& g, const uint32_t* down_quant,
                        const uint8_t* down_meta, void* scratch, vk::bf16* out, int64_t M,
                        ProjMode mode, hipStream_t stream) {
  constexpr const char* op = "mlp_swiglu_down_kquant";
  if (M == 0) return;
  check_down_step(op, scratch, mode);
  check_range(op, "M", M, 1, max_rows(mode));
  check_gate_up(op, g);
  check_not_null(op, "quant", down_quant);
  check_not_null(op, "meta", down_meta);
  check_not_null(op, "out", out);
  const auto* a = static_cast<const vk::bf16*>(scratch);
  if (mode == Prefill) {
    gemm_core::dense_projection_switch(down_fmt, [&](auto q) {
      launch_swiglu_relayout(g, scratch, padded_rows(M), stream, M);
      (void)gemm_core::launch_proj_prefill<WDenseKQuant<decltype(q)::value>, kH, kI>(
          a, KQuantWeight{down_quant, down_meta}, out, M, stream);
    });
  } else {
    float* splitk_ws = launch_swiglu<Qwen3627B>(g, static_cast<vk::bf16*>(scratch), M, stream);
    (void)gemm_core::dispatch_proj_decode_by_format<kH, kI, MlpHolder>(
        down_fmt, a, down_quant, down_meta, out, M, stream, splitk_ws);
  }
}

void swiglu_down_bf16_halves(const GateUp& g, const vk::bf16* w_down, void* scratch,
                             vk::bf16* out, int64_t M, ProjMode mode, hipStream_t stream) {
  if (mode == PrefillShuffledA)
    fatal(kSrc, kShuffledALine, "%s takes no pre-shuffled A; pass Prefill or Decode",
          "mlp_swiglu_down");
  swiglu_then_down<WDenseBf16>(g, w_down, scratch, out, M, mode, stream);
}

// ---- the operators ------------------------------------------------------------------------------

int64_t fused_mlp_workspace_bytes(int64_t M) {
  require_dense_mlp();
  constexpr const char* op = "fused_mlp_workspace_bytes";
  check_nonneg(op, "M", M);
  const int64_t cut = checked_mul(op, M < 32 ? M : 32, kCutPartialsPerRow);
  const int64_t relay_x = checked_mul(op, padded_rows(op, M) / 256, 256 * kH * 2);
  const int64_t down = down_scratch_bytes(op, M);
  int64_t scratch = cut > relay_x ? cut : relay_x;
  if (down > scratch) scratch = down;
  return checked_add(op, checked_mul(op, M, kGateUpN * 2), scratch);
}

void fused_mlp(const vk::bf16* x, const vk::bf16* w_gate_up, const vk::bf16* w_down, vk::bf16* out,
               void* workspace, int64_t M, ProjMode mode, hipStream_t stream) {
  require_dense_mlp();
  if (M == 0) return;
  if (workspace == nullptr)
    fatal(kSrc, kWorkspaceLineBf16, "fused_mlp needs fused_mlp_workspace_bytes(M)");
  check_mlp_args("fused_mlp", x, "w_gate_up", w_gate_up, "w_down", w_down, out, M, mode);
  const Carve c = carve(workspace, M);
  project_gate_up<WDenseBf16>("mlp_gate_up", x, w_gate_up, c.scratch, c.gate_up, M, mode, stream);
  swiglu_down_bf16(c.gate_up, kGateUpN, w_down, c.scratch, out, M, mode, stream);
}

void fused_mlp_fp8(const vk::bf16* x, const uint8_t* w_gate_up, const vk::bf16* gate_up_scales,
                   const uint8_t* w_down, const vk::bf16* down_scales, vk::bf16* out,
                   void* workspace, int64_t M, ProjMode mode, hipStream_t stream) {
  require_dense_mlp();
  if (M == 0) return;
  if (workspace == nullptr)
    fatal(kSrc, kWorkspaceLineFp8, "fused_mlp_fp8 needs fused_mlp_workspace_bytes(M)");
  constexpr const char* op = "fused_mlp_fp8";
  check_mlp_args(op, x, "w_gate_up", w_gate_up, "gate_up_scales", gate_up_scales, out, M, mode);
  check_not_null(op, "w_down", w_down);
  check_not_null(op, "down_scales", down_scales);
  const Carve c = carve(workspace, M);
  project_gate_up<WDenseFp8>("mlp_gate_up_fp8", x, Fp8Weight{w_gate_up, gate_up_scales},
                             c.scratch, c.gate_up, M, mode, stream);
  swiglu_down_fp8(c.gate_up, kGateUpN, w_down, down_scales, c.scratch, out, M, mode, stream);
}

void fused_mlp_kquant(int32_t gate_up_fmt, int32_t down_fmt, const vk::bf16* x,
                      const uint32_t* gate_up_quant, const uint8_t* gate_up_meta,
                      const uint32_t* down_quant, const uint8_t* down_meta, vk::bf16* out,
                      void* workspace, int64_t M, ProjMode mode, hipStream_t stream) {
  require_dense_mlp();
  if (M == 0) return;
  if (workspace == nullptr)
    fatal(kSrc, kWorkspaceLineKQuant, "fused_mlp_kquant needs fused_mlp_workspace_bytes(M)");
  constexpr const char* op = "fused_mlp_kquant";
  check_mlp_args(op, x, "gate_up_quant", gate_up_quant, "gate_up_meta", gate_up_meta, out, M, mode);
  check_not_null(op, "down_quant", down_quant);
  check_not_null(op, "down_meta", down_meta);
  const Carve c = carve(workspace, M);
  project_gate_up_kquant(gate_up_fmt, x, gate_up_quant, gate_up_meta, c.scratch, c.gate_up, M,
                         mode, stream);
  const GateUp g{c.gate_up, c.gate_up + kI, kGateUpN};
  swiglu_down_kquant(down_fmt, g, down_quant, down_meta, c.scratch, out, M, mode, stream);
}

void fused_mlp_kquant_bf16_down(int32_t gate_up_fmt, const vk::bf16* x,
                                const uint32_t* gate_up_quant, const uint8_t* gate_up_meta,
                                const vk::bf16* w_down, vk::bf16* out, void* workspace, int64_t M,
                                ProjMode mode, hipStream_t stream) {
  require_dense_mlp();
  if (M == 0) return;
  if (workspace == nullptr)
    fatal(kSrc, kWorkspaceLineKQuantBf16Down,
          "fused_mlp_kquant_bf16_down needs fused_mlp_workspace_bytes(M)");
  constexpr const char* op = "fused_mlp_kquant_bf16_down";
  check_mlp_args(op, x, "gate_up_quant", gate_up_quant, "gate_up_meta", gate_up_meta, out, M, mode);
  check_not_null(op, "w_down", w_down);
  const Carve c = carve(workspace, M);
  project_gate_up_kquant(gate_up_fmt, x, gate_up_quant, gate_up_meta, c.scratch, c.gate_up, M,
                         mode, stream);
  const GateUp g{c.gate_up, c.gate_up + kI, kGateUpN};
  swiglu_down_bf16_halves(g, w_down, c.scratch, out, M, mode, stream);
}

namespace {
// x, the gate and up halves and out of a split operator over M > 0 rows.
void check_split_args(const char* op, const vk::bf16* x, const uint32_t* gate_quant,
                      const uint8_t* gate_meta, const uint32_t* up_quant, const uint8_t* up_meta,
                      const vk::bf16* out, int64_t M, ProjMode mode) {
  check_mlp_args(op, x, "gate_quant", gate_quant, "gate_meta", gate_meta, out, M, mode);
  check_not_null(op, "up_quant", up_quant);
  check_not_null(op, "up_meta", up_meta);
}
}  // namespace

void fused_mlp_kquant_split(int32_t gate_fmt, int32_t up_fmt, int32_t down_fmt, const vk::bf16* x,
                            const uint32_t* gate_quant, const uint8_t* gate_meta,
                            const uint32_t* up_quant, const uint8_t* up_meta,
                            const uint32_t* down_quant, const uint8_t* down_meta, vk::bf16* out,
                            void* workspace, int64_t M, ProjMode mode, hipStream_t stream) {
  require_dense_mlp();
  if (M == 0) return;
  if (workspace == nullptr)
    fatal(kSrc, kWorkspaceLineKQuantSplit,
          "fused_mlp_kquant_split needs fused_mlp_workspace_bytes(M)");
  constexpr const char* op = "fused_mlp_kquant_split";
  check_split_args(op, x, gate_quant, gate_meta, up_quant, up_meta, out, M, mode);
  check_not_null(op, "down_quant", down_quant);
  check_not_null(op, "down_meta", down_meta);
  const Carve c = carve(workspace, M);
  mlp_gate_up_cut(gate_fmt, up_fmt, x, gate_quant, gate_meta, up_quant, up_meta, c.scratch,
                  c.gate_up, M, mode, stream);
  const GateUp g{c.gate_up, c.gate_up + M * kI, kI};
  swiglu_down_kquant(down_fmt, g, down_quant, down_meta, c.scratch, out, M, mode, stream);
}

void fused_mlp_kquant_split_bf16_down(int32_t gate_fmt, int32_t up_fmt, const vk::bf16* x,
                                      const uint32_t* gate_quant, const uint8_t* gate_meta,
                                      const uint32_t* up_quant, const uint8_t* up_meta,
                                      const vk::bf16* w_down, vk::bf16* out, void* workspace,
                                      int64_t M, ProjMode mode, hipStream_t stream) {
  require_dense_mlp();
  if (M == 0) return;
  if (workspace == nullptr)
    fatal(kSrc, kWorkspaceLineKQuantSplitBf16Down,
          "fused_mlp_kquant_split_bf16_down needs fused_mlp_workspace_bytes(M)");
  constexpr const char* op = "fused_mlp_kquant_split_bf16_down";
  check_split_args(op, x, gate_quant, gate_meta, up_quant, up_meta, out, M, mode);
  check_not_null(op, "w_down", w_down);
  const Carve c = carve(workspace, M);
  mlp_gate_up_cut(gate_fmt, up_fmt, x, gate_quant, gate_meta, up_quant, up_meta, c.scratch,
                  c.gate_up, M, mode, stream);
  const GateUp g{c.gate_up, c.gate_up + M * kI, kI};
  swiglu_down_bf16_halves(g, w_down, c.scratch, out, M, mode, stream);
}

// ---- the gate|up cut -----------------------------------------------------------------------------

void mlp_gate_up_cut(int32_t gate_fmt, int32_t up_fmt, const vk::bf16* x,
                     const uint32_t* gate_quant, const uint8_t* gate_meta,
                     const uint32_t* up_quant, const uint8_t* up_meta, void* scratch,
                     vk::bf16* out, int64_t M, ProjMode mode, hipStream_t stream) {
  if (M == 0) return;
  if (gate_fmt == up_fmt)
    fatal(kSrc, kCutEqualFormatsLine,
          "the gate|up cut is for halves stored at DIFFERENT widths; both arrived at k-quant %d, "
          "which is mlp_gate_up_shuffle_w_kquant's job",
          gate_fmt);
  if (mode != Decode || M > kPairMaxRows) {
    gemm_core::dispatch_proj_by_format<kI, kH, DENSE_PROJECTION, MlpHolder>(
        gate_fmt, x, gate_quant, gate_meta, scratch, out, M, "mlp_gate_kquant", mode, stream);
    gemm_core::dispatch_proj_by_format<kI, kH, DENSE_PROJECTION, MlpHolder>(
        up_fmt, x, up_quant, up_meta, scratch, out + M * kI, M, "mlp_up_kquant", mode, stream);
    return;
  }
  (void)gemm_core::dispatch_proj_pair_by_format<kI, kI, kH, MlpHolder>(
      gate_fmt, up_fmt, x, KQuantWeight{gate_quant, gate_meta}, KQuantWeight{up_quant, up_meta},
      out, M, stream, static_cast<float*>(scratch));
}

// ---- single steps -------------------------------------------------------------------------------

int64_t mlp_gate_up_scratch_bytes(int64_t M) {
  require_dense_mlp();
  constexpr const char* op = "mlp_gate_up_scratch_bytes";
  check_nonneg(op, "M", M);
  return checked_mul(op, padded_rows(op, M) / 256, 256 * kH * 2);
}

void mlp_gate_up(const vk::bf16* x, const vk::bf16* w, void* a_scratch, vk::bf16* out, int64_t M,
                 ProjMode mode, hipStream_t stream) {
  require_dense_mlp();
  project_gate_up<WDenseBf16>("mlp_gate_up", x, w, a_scratch, out, M, mode, stream);
}

void mlp_gate_up_fp8(const vk::bf16* x, const uint8_t* data, const vk::bf16* scales,
                     void* a_scratch, vk::bf16* out, int64_t M, ProjMode mode, hipStream_t stream) {
  require_dense_mlp();
  project_gate_up<WDenseFp8>("mlp_gate_up_fp8", x, Fp8Weight{data, scales}, a_scratch, out, M,
                             mode, stream);
}

void mlp_gate_up_kquant(int32_t fmt, const vk::bf16* x, const uint32_t* quant, const uint8_t* meta,
                        void* a_scratch, vk::bf16* out, int64_t M, ProjMode mode,
                        hipStream_t stream) {
  require_dense_mlp();
  project_gate_up_kquant(fmt, x, quant, meta, a_scratch, out, M, mode, stream);
}

void mlp_gate_up_kquant_split(int32_t gate_fmt, int32_t up_fmt, const vk::bf16* x,
                              const uint32_t* gate_quant, const uint8_t* gate_meta,
                              const uint32_t* up_quant, const uint8_t* up_meta, void* scratch,
                              vk::bf16* out, int64_t M, ProjMode mode, hipStream_t stream) {
  require_dense_mlp();
  mlp_gate_up_cut(gate_fmt, up_fmt, x, gate_quant, gate_meta, up_quant, up_meta, scratch, out, M,
                  mode, stream);
}

int64_t mlp_down_scratch_bytes(int64_t M) {
  require_dense_mlp();
  return down_scratch_bytes("mlp_down_scratch_bytes", M);
}

void mlp_swiglu_down(const vk::bf16* gate_up, int64_t stride, const vk::bf16* w, void* scratch,
                     vk::bf16* out, int64_t M, ProjMode mode, hipStream_t stream) {
  require_dense_mlp();
  swiglu_down_bf16(gate_up, stride, w, scratch, out, M, mode, stream);
}

void mlp_swiglu_down_fp8(const vk::bf16* gate_up, int64_t stride, const uint8_t* data,
                         const vk::bf16* scales, void* scratch, vk::bf16* out, int64_t M,
                         ProjMode mode, hipStream_t stream) {
  require_dense_mlp();
  swiglu_down_fp8(gate_up, stride, data, scales, scratch, out, M, mode, stream);
}

void mlp_swiglu_down_kquant(int32_t fmt, const vk::bf16* gate_up, int64_t stride,
                            const uint32_t* quant, const uint8_t* meta, void* scratch,
                            vk::bf16* out, int64_t M, ProjMode mode, hipStream_t stream) {
  require_dense_mlp();
  const GateUp g{gate_up, gate_up + kI, stride};
  swiglu_down_kquant(fmt, g, quant, meta, scratch, out, M, mode, stream);
}

// ---- weight re-layouts --------------------------------------------------------------------------
// Each entry requires geometry 1, checks its buffers, then enqueues the re-layout of its shape.

namespace {
// The source and destination of a blk32 re-layout (bf16 moves 16-byte vectors, fp8 8-byte ones).
void check_blk32_buffers(const char* op, const void* src, const void* dst, bool vec16) {
  check_not_null(op, "src", src);
  check_not_null(op, "dst", dst);
  if (vec16) {
    check_aligned16(op, "src", src);
    check_aligned16(op, "dst", dst);
  }
}

// A k-quant re-layout of an N x K weight; a format outside the dense-projection set is the
// switch's report.
template <int64_t N, int64_t K>
hipError_t shuffle_kquant(const char* op, int32_t fmt, const void* src, uint32_t* quant,
                          uint8_t* meta, hipStream_t stream) {
  require_dense_mlp();
  if (DENSE_PROJECTION::contains(fmt)) {
    check_not_null(op, "src", src);
    check_not_null(op, "quant", quant);
    check_not_null(op, "meta", meta);
  }
  return gemm_core::dispatch_kquant_shuffle_by_format<N, K, DENSE_PROJECTION, MlpHolder>(
      fmt, src, quant, meta, stream);
}
}  // namespace

void mlp_gate_up_shuffle_w(const vk::bf16* src, vk::bf16* dst, hipStream_t stream) {
  require_dense_mlp();
  check_blk32_buffers("mlp_gate_up_shuffle_w", src, dst, true);
  gemm_core::launch_shuffle_blk32_w<gemm_core::DenseALoader, kGateUpN, kH>(src, dst, stream);
}

void mlp_gate_up_shuffle_w_fp8(const uint8_t* src, uint8_t* dst, hipStream_t stream) {
  require_dense_mlp();
  check_blk32_buffers("mlp_gate_up_shuffle_w_fp8", src, dst, false);
  gemm_core::launch_shuffle_blk32_w<gemm_core::Fp8ChunkLoader, kGateUpN, kH>(src, dst, stream);
}

void mlp_down_shuffle_w(const vk::bf16* src, vk::bf16* dst, hipStream_t stream) {
  require_dense_mlp();
  check_blk32_buffers("mlp_down_shuffle_w", src, dst, true);
  gemm_core::launch_shuffle_blk32_w<gemm_core::DenseALoader, kH, kI>(src, dst, stream);
}

void mlp_down_shuffle_w_fp8(const uint8_t* src, uint8_t* dst, hipStream_t stream) {
  require_dense_mlp();
  check_blk32_buffers("mlp_down_shuffle_w_fp8", src, dst, false);
  gemm_core::launch_shuffle_blk32_w<gemm_core::Fp8ChunkLoader, kH, kI>(src, dst, stream);
}

hipError_t mlp_gate_up_shuffle_w_kquant(int32_t fmt, const void* src, uint32_t* quant,
                                        uint8_t* meta, hipStream_t stream) {
  return shuffle_kquant<kGateUpN, kH>("mlp_gate_up_shuffle_w_kquant", fmt, src, quant, meta,
                                      stream);
}

hipError_t mlp_down_shuffle_w_kquant(int32_t fmt, const void* src, uint32_t* quant, uint8_t* meta,
                                     hipStream_t stream) {
  return shuffle_kquant<kH, kI>("mlp_down_shuffle_w_kquant", fmt, src, quant, meta, stream);
}

hipError_t mlp_gate_shuffle_w_kquant(int32_t fmt, const void* src, uint32_t* quant, uint8_t* meta,
                                     hipStream_t stream) {
  return shuffle_kquant<kI, kH>("mlp_{gate,up}_shuffle_w_kquant", fmt, src, quant, meta, stream);
}

}  // namespace velkora
