// The linear-attention layer (fused_linear_attn.h): checks, the workspace carve-up and the steps
// in stream order. Every intermediate lives in the caller's workspace (linear_attn_workspace.h);
// the layer itself launches no kernel and only hands each step its slabs, strides and tables.
#include "attention/linear/fused_linear_attn.h"

#include <velkora/report.h>

#include <algorithm>
#include <utility>

#include "attention/linear/causal_conv1d.h"
#include "attention/linear/gated_delta_rule_chunk.h"
#include "attention/linear/gated_delta_rule_recurrent.h"
#include "attention/linear/la_conventions.h"
#include "attention/linear/linear_attn_workspace.h"
#include "attention/linear/linear_in_proj.h"
#include "attention/linear/linear_out_proj.h"
#include "gemm/gemm_general.h"
#include "gemm_core/proj_rows.h"
#include "norm/rmsnorm.h"
#include "norm/rmsnorm_gated.h"

namespace velkora {
namespace {

// Source tag and report locations that fatal and hip_check print; each location constant names one
// check in the reports and has no effect on control flow.
constexpr const char* kSrc = "csrc\\attention\\linear\\fused_linear_attn";
constexpr int kWorkspaceLine = 100;
constexpr int kRetainModeLine = 102;
constexpr int kRetainRowsLine = 104;
constexpr int kDecodeRowsLine = 110;
constexpr int kOperandLine = 120;
constexpr int kFormsLine = 185;
constexpr int kWeightsLine = 186;
constexpr int kQkvCopyLine = 229;
constexpr int kBaCopyLine = 232;

// Fixed epsilon of the gated output norm; the caller's eps applies only to the input norm of step
// 1.
constexpr float kGatedNormEps = 1e-6f;
constexpr const char* kOp = "fused_linear_attn";

// Rounds a row count up to a multiple of 256, e.g. 300 -> 512, 256 -> 256, 0 -> 0; it is the
// padded row count of the shuffled activation slabs in Prefill.
int64_t round256(int64_t m) { return (m + 255) / 256 * 256; }

const vk::bf16* bf16_in(const void* p) { return static_cast<const vk::bf16*>(p); }
const uint32_t* quant(const void* p) { return static_cast<const uint32_t*>(p); }
const uint8_t* bytes(const void* p) { return static_cast<const uint8_t*>(p); }

// The record's fields in record order, each with whether the chosen forms read it; the first one
// read and null stops the call.
void check_weights(const LinearAttnWeights& w) {
  // At most one of these is set (line 185); none is the fused bf16 form.
  const bool halves = w.qkv_quant, fp8 = w.qz_fp8_scales, qz_kq = w.qz_quant;
  // The bf16 form is the only one that reads in_proj. The fp8 form reads out_proj with its scales
  // whatever out_quant holds; otherwise out_quant chooses between the k-quant output planes and
  // the bf16 out_proj.
  const bool fused = !halves && !fp8 && !qz_kq;
  const bool out_kq = !fp8 && w.out_quant, out_bf16 = !fp8 && !w.out_quant;
  // A field the chosen forms do not read is replaced by the record's own address, which is never
  // null, so the scan below passes over it. Fields listed bare are read by every form.
  const auto if_read = [&](bool read, const void* p) -> const void* { return read ? p : &w; };
  const std::pair<const void*, const char*> fields[] = {
      {if_read(fused, w.in_proj), "in_proj"},
      {w.conv_weight, "conv_weight"},
      {w.head_decay, "head_decay"},
      {w.head_bias, "head_bias"},
      {w.norm_weight, "norm_weight"},
      {if_read(fp8 || out_bf16, w.out_proj), "out_proj"},
      {if_read(fp8, w.qz_fp8), "qz_fp8"},
      {if_read(!fused, w.ba_proj), "ba_proj"},
      {if_read(fp8, w.out_proj_scales), "out_proj_scales"},
      {if_read(qz_kq, w.qz_meta), "qz_meta"},
      {if_read(halves, w.qkv_meta), "qkv_meta"},
      {if_read(halves, w.z_quant), "z_quant"},
      {if_read(halves, w.z_meta), "z_meta"},
      {if_read(out_kq, w.out_meta), "out_meta"},
  };
  // The scan follows the record's order, so when several fields are missing only the first one is
  // reported before the process stops.
  for (const auto& [p, name] : fields)
    if (p == nullptr)
      fatal(kSrc, kWeightsLine,
            "fused_linear_attn: %s is required by the chosen weight forms (got null)", name);
}

// The first failed launch since the last call (hipGetLastError also clears it).
bool failed(hipError_t& status) {
  // hipGetLastError both returns and clears the error, so each failure is seen once. The error
  // pending from before the layer was already taken by fused_linear_attn, so a failure seen here
  // belongs to this layer.
  status = hipGetLastError();
  return status != hipSuccess;
}

// The counts every launch of the layer holds, refused before the first is enqueued: M within the
// input and output projection chains' bound (gemm_core/proj_rows.h) and, in Prefill, the conv's
// row blocks; B within the conv's and the delta rule's grid y (a decode's B divides M, checked
// first).
template <class G>
void check_layer_counts(int64_t B, int64_t M, ProjMode mode) {
  using S = la::Shape<G>;
  // M may not exceed the smaller of the two projection chains' row bounds, so that no launch of
  // the layer is refused after earlier ones have been enqueued.
  int64_t rows = std::min(gemm_core::proj_max_rows(S::E, G::kHidden, mode),
                          gemm_core::proj_max_rows(G::kHidden, S::V, mode));
  // The conv prefill puts ceil(M / 32) row blocks in grid y, which holds at most 65535; so M <=
  // 65535 * 32 = 2097120.
  if (mode != Decode) rows = std::min(rows, kConvPrefillMaxRows);
  check_range(kOp, "M", M, 1, rows);
  // B is range-checked only in Decode; the caller has already ensured B >= 1 there.
  if (mode == Decode) check_range(kOp, "B", B, 1, kConvMaxSequences);
}

template <class G>
hipError_t run_layer(const vk::bf16* x, vk::bf16* residual, const vk::bf16* input_norm_w, float eps,
                     const LinearAttnWeights* weights, const int32_t* table0, const int32_t* table1,
                     const int32_t* table2, const int32_t* table3, vk::bf16* conv_state,
                     float* delta_state, const int32_t* ckpt_at, const int32_t* ckpt_slots,
                     int64_t ckpt_max, vk::bf16* conv_ckpt, float* ckpt_state, void* workspace,
                     vk::bf16* out, int64_t B, int64_t M, ProjMode mode, hipStream_t stream,
                     const LinearAttnRetain* retain) {
  using S = la::Shape<G>;
  constexpr int64_t H = G::kHidden, C = S::C, V = S::V, HV = S::HV, E = S::E;
  const bool decode = mode == Decode;
  // Tokens per sequence in decode, e.g. M = 12 and B = 4 give T = 3. The caller has already
  // rejected B < 1 and an M that B does not divide. Prefill passes M and B to its steps instead
  // and leaves T at 0.
  const int64_t T = decode ? M / B : 0;

  // The plan fills in byte offsets into the workspace; its return value is ignored. The counts are
  // checked right after, before anything is launched.
  LinearAttnWorkspacePlan plan;
  (void)linear_attn_workspace_plan(plan, M, mode);
  check_layer_counts<G>(B, M, mode);
  char* const ws = static_cast<char*>(workspace);
  // IN holds the input projection's output, CV the conv output, CO the delta rule's output. SC is
  // scratch shared in turn by the norms and the projections. CK is the prefill delta rule's chunk
  // workspace.
  vk::bf16* const IN = reinterpret_cast<vk::bf16*>(ws + plan.in_proj_out);
  vk::bf16* const CV = reinterpret_cast<vk::bf16*>(ws + plan.conv_out);
  vk::bf16* const CO = reinterpret_cast<vk::bf16*>(ws + plan.core_out);
  char* const SC = ws + plan.scratch;
  void* const CK = ws + plan.chunk_ws;
  // In roll-forward the conv output goes into the caller's retained rows, so it outlives the call;
  // otherwise it goes to CV.
  vk::bf16* const conv_out = retain ? static_cast<vk::bf16*>(retain->conv_rows) : CV;

  // What the steps dereference: the weight record, x, out, the tables by mode (a decode writes the
  // t3 slots, a roll-forward decode none) and the pools.
  const auto if_read = [&](bool read, const void* p) -> const void* { return read ? p : &plan; };
  const std::pair<const void*, const char*> operands[] = {
      {weights, "weights"},
      {x, "x"},
      {out, "out"},
      {if_read(!decode, table0), "table0"},
      {if_read(!decode, table1), "table1"},
      {table2, "table2"},
      {if_read(decode && !retain, table3), "table3"},
      {conv_state, "conv_state"},
      {delta_state, "delta_state"},
  };
  for (const auto& [p, name] : operands) check_not_null(p, kSrc, kOperandLine, kOp, name);
  const LinearAttnWeights& w = *weights;

  hipError_t status = hipSuccess;

  // Step 1: the input projection's operand A, and where its scratch starts.
  const vk::bf16* A = x;
  // The defaults cover Decode without a norm weight: x is the operand A as given, and the
  // projection scratch starts at SC.
  char* in_scratch = SC;
  ProjMode in_mode = mode;
  vk::bf16* const normed = reinterpret_cast<vk::bf16*>(SC);
  // The Decode norm writes M row-major rows at SC, so the projection scratch begins 2 * M * H
  // bytes later. For example, M = 4 and H = 2048 give 16384 bytes.
  if (input_norm_w && decode) {
    if (residual)
      rmsnorm_residual(x, residual, input_norm_w, normed, M, eps, stream);
    else
      rmsnorm(x, input_norm_w, normed, M, eps, stream);
    A = normed;
    in_scratch = SC + 2 * M * H;
  } else if (input_norm_w) {
    if (residual)
      rmsnorm_residual_shuffled(x, residual, input_norm_w, normed, M, eps, stream);
    else
      rmsnorm_shuffled(x, input_norm_w, normed, M, eps, stream);
    A = normed;
    in_scratch = SC + 2 * round256(M) * H;
    in_mode = PrefillShuffledA;
  } else if (mode == Prefill) {
    shuffle_a_blk32_padded(x, SC, M, H, stream);
    A = normed;
    in_scratch = SC + 2 * round256(M) * H;
    in_mode = PrefillShuffledA;
  }

  // Step 2: one input-projection form, and every weight the chosen forms read.
  if (int(w.qz_fp8_scales != nullptr) + int(w.qz_quant != nullptr) + int(w.qkv_quant != nullptr) >
      1)
    fatal(kSrc, kFormsLine, "fused_linear_attn takes one quantized in_proj form, not several");
  check_weights(w);
  // This catches failures of step 1's norm or re-layout launches. Those are already enqueued when
  // the form and weight checks above run.
  if (failed(status)) return status;

  // Step 3: the input projection into the M x E slab at IN.
  int64_t qkv_stride = E, z_stride = E, ba_stride = E;
  // In the fused form each IN row is E wide: the conv channels (C), then z (V), then b and a. All
  // three strides are therefore E.
  const vk::bf16* z = IN + C;
  vk::bf16* b = IN + C + V;
  // The split-half form writes three row-major blocks one after another: qkv (M x C), z (M x V)
  // and ba (M x 128). z and b therefore start after M * C and M * (C + V) values.
  if (w.qkv_quant) {
    linear_in_proj_qkv_z_ba_kquant(w.qkv_fmt, w.z_fmt, A, quant(w.qkv_quant), bytes(w.qkv_meta),
                                   quant(w.z_quant), bytes(w.z_meta), bf16_in(w.ba_proj),
                                   in_scratch, IN, M, in_mode, stream);
    qkv_stride = C, z_stride = V, ba_stride = 128;
    z = IN + M * C;
    b = IN + M * (C + V);
  } else if (w.qz_fp8_scales || w.qz_quant) {
    if (w.qz_fp8_scales)
      linear_in_proj_qz_fp8(A, bytes(w.qz_fp8), bf16_in(w.qz_fp8_scales), in_scratch, IN, M,
                            in_mode, stream);
    else
      linear_in_proj_qz_kquant(w.qz_fmt, A, quant(w.qz_quant), bytes(w.qz_meta), in_scratch, IN, M,
                               in_mode, stream);
    if (failed(status)) return status;
    // The qz form writes one block of M rows that are C + V wide, with z at column C (the default
    // z is kept). The ba projection writes its own M x 128 block after that block, and is enqueued
    // only once the qz launch has succeeded.
    qkv_stride = C + V, z_stride = C + V, ba_stride = 128;
    b = IN + M * (C + V);
    linear_in_proj_ba(A, bf16_in(w.ba_proj), in_scratch, b, M, in_mode, stream);
  } else {
    linear_in_proj(A, bf16_in(w.in_proj), in_scratch, IN, M, in_mode, stream);
  }
  if (failed(status)) return status;
  // a starts HV columns after b in the same row, so both share ba_stride.
  const vk::bf16* const a = b + HV;

  // Step 4: the steps that carry state. After a failed launch nothing that writes a pool runs.
  if (retain) {
    // Roll-forward keeps each row's C conv channels packed at 2 * C bytes a row, read at the
    // slab's pitch. It also keeps the b and a values, 2 * HV bf16 (4 * HV bytes) a row.
    hip_check(hipMemcpy2DAsync(retain->qkv_rows, 2 * C, IN, 2 * qkv_stride, 2 * C, M,
                               hipMemcpyDeviceToDevice, stream),
              kSrc, kQkvCopyLine);
    hip_check(hipMemcpy2DAsync(retain->ba_rows, 4 * HV, b, 2 * ba_stride, 4 * HV, M,
                               hipMemcpyDeviceToDevice, stream),
              kSrc, kBaCopyLine);
    // The read-only forms read the state slots named by table2 and write no pool; table3 is not
    // used.
    causal_conv1d_decode_readonly(IN, qkv_stride, bf16_in(w.conv_weight), table2, conv_state,
                                  conv_out, B, T, stream);
    if (failed(status)) return status;
    gated_delta_rule_decode_readonly(conv_out, b, a, ba_stride, w.head_decay, w.head_bias, table2,
                                     delta_state, CO, B, T, stream);
  } else if (decode) {
    causal_conv1d_decode(IN, qkv_stride, bf16_in(w.conv_weight), table2, table3, conv_state, CV, B,
                         T, stream);
    if (failed(status)) return status;
    gated_delta_rule_decode(CV, b, a, ba_stride, w.head_decay, w.head_bias, table2, table3,
                            delta_state, CO, B, T, stream);
  } else {
    // The prefill runs in this order: the conv, then the optional conv checkpoint over the same
    // tables and pool, then the delta rule, which writes its own checkpoints. Any failed launch
    // stops the sequence before a later step touches a pool.
    causal_conv1d_prefill(IN, qkv_stride, bf16_in(w.conv_weight), table0, table1, table2,
                          conv_state, CV, B, M, stream);
    if (failed(status)) return status;
    if (ckpt_max != 0) {
      causal_conv1d_state_ckpt(IN, qkv_stride, table0, table1, table2, conv_state, ckpt_at,
                               ckpt_slots, ckpt_max, conv_ckpt, B, stream);
      if (failed(status)) return status;
    }
    gated_delta_rule_prefill(CV, b, a, ba_stride, w.head_decay, w.head_bias, table0, table1, table2,
                             delta_state, ckpt_at, ckpt_slots, ckpt_max, ckpt_state, CO, B, M,
                             stream, CK);
  }
  if (failed(status)) return status;

  // Step 5: the gated norm and the output projection.
  const vk::bf16* const norm_w = bf16_in(w.norm_weight);
  const vk::bf16* out_A;
  void* out_scratch;
  ProjMode out_mode;
  if (decode) {
    // When grouped, the norm writes into CV, whose conv rows the delta rule has already consumed
    // in stream order; otherwise it overwrites CO in place.
    vk::bf16* const norm_out = w.grouped ? CV : CO;
    rmsnorm_gated(CO, z, z_stride, norm_w, norm_out, M, kGatedNormEps, w.grouped, stream);
    out_A = norm_out, out_scratch = SC, out_mode = Decode;
  } else {
    // The Prefill norm writes round256(M) shuffled rows at SC, no longer needed by the input
    // projection. The output projection then reads them as PrefillShuffledA with no scratch.
    rmsnorm_gated_shuffled(CO, z, z_stride, norm_w, SC, M, round256(M), kGatedNormEps, w.grouped,
                           stream);
    out_A = reinterpret_cast<const vk::bf16*>(SC), out_scratch = nullptr,
    out_mode = PrefillShuffledA;
  }
  if (failed(status)) return status;
  // The fp8 choice follows the input form (qz_fp8_scales), so an fp8 input projection always pairs
  // with the fp8 output projection; otherwise out_quant chooses.
  if (w.qz_fp8_scales)
    linear_out_proj_fp8(out_A, bytes(w.out_proj), bf16_in(w.out_proj_scales), out_scratch, out, M,
                        out_mode, stream);
  else if (w.out_quant)
    linear_out_proj_kquant(w.out_fmt, out_A, quant(w.out_quant), bytes(w.out_meta), out_scratch,
                           out, M, out_mode, stream);
  else
    linear_out_proj(out_A, bf16_in(w.out_proj), out_scratch, out, M, out_mode, stream);
  // Only the output projection's launch status remains, since every earlier failure has already
  // returned.
  failed(status);
  return status;
}

}  // namespace

hipError_t fused_linear_attn(const vk::bf16* x, vk::bf16* residual, const vk::bf16* input_norm_w,
                             float eps, const LinearAttnWeights* weights, const int32_t* table0,
                             const int32_t* table1, const int32_t* table2, const int32_t* table3,
                             vk::bf16* conv_state, float* delta_state, const int32_t* ckpt_at,
                             const int32_t* ckpt_slots, int64_t ckpt_max, vk::bf16* conv_ckpt,
                             float* ckpt_state, void* workspace, vk::bf16* out, int64_t B,
                             int64_t M, ProjMode mode, hipStream_t stream,
                             const LinearAttnRetain* retain) {
  // M = 0 returns before any check, so a null workspace or bad B is accepted then.
  if (M == 0) return hipSuccess;
  if (workspace == nullptr)
    fatal(kSrc, kWorkspaceLine,
          "fused_linear_attn needs fused_linear_attn_workspace_bytes(M, path)");
  if (retain && mode != Decode)
    fatal(kSrc, kRetainModeLine, "roll-forward is a decode scheme; a prefill has no block");
  if (retain && (!retain->qkv_rows || !retain->conv_rows || !retain->ba_rows))
    fatal(kSrc, kRetainRowsLine,
          "LinearAttnRetain needs all three row-blocks (see linear_attn_retain_bytes)");
  // B is checked here only in Decode; in Prefill it goes to run_layer unchecked.
  if (mode == Decode && (B < 1 || M % B != 0))
    fatal(kSrc, kDecodeRowsLine, "decode needs M a multiple of B (M=%lld, B=%lld)",
          static_cast<long long>(M), static_cast<long long>(B));
  // A failure pending from before the call is handed back when the layer's own launches succeed.
  const hipError_t pending = hipGetLastError();
  // la::with_geometry calls the lambda with the active geometry's type, so run_layer gets that
  // geometry's compile-time shapes.
  const hipError_t status = la::with_geometry([&](auto g) {
    return run_layer<decltype(g)>(x, residual, input_norm_w, eps, weights, table0, table1, table2,
                                  table3, conv_state, delta_state, ckpt_at, ckpt_slots, ckpt_max,
                                  conv_ckpt, ckpt_state, workspace, out, B, M, mode, stream,
                                  retain);
  });
  // The layer's own failure takes precedence. When the layer succeeds, the earlier pending error
  // is returned instead, because this call cleared it from HIP.
  return status != hipSuccess ? status : pending;
}

}  // namespace velkora
