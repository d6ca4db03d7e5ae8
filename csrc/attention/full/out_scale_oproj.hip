// Attention output gate and output projection: the entries, the gate kernel of the decode path and
// the gating loader of the prefill re-layout (out_scale_oproj.h has the arithmetic and the layout
// of the gate rows).
//
//   Prefill: shuffle_blk32_kernel<32, 32, false, ScaledALoader<G>, Vec> gates x while re-laying it
//            into the scratch (activation form), then the prefill GEMM reads the scratch.
//   Decode:  out_scale_kernel<G> writes the gated rows to the front of the scratch, then the
//            decode half of the projection chain runs on them with the rest of the scratch as its
//            split-K workspace.
#include "attention/full/out_scale_oproj.h"

#include <velkora/device.h>
#include <velkora/report.h>

#include "device/device_config.h"
#include "gemm_core/gemm_entry_proj.h"
#include "gemm_core/gemm_entry_proj_decode.h"
#include "gemm_core/gemm_proj_kquant.h"
#include "gemm_core/proj_rows.h"

namespace velkora {
namespace {

constexpr const char* kSrc = "csrc\\attention\\full\\out_scale_oproj";
constexpr int kNoScratchLine = 109;
constexpr int kShuffledALine = 111;

// Distance between two heads' gate halves in a gate row: each head's 256 query values come first.
constexpr int64_t kGateHeadStride = 512;

// The weight of a projection: one plane (bf16) or two (fp8 data and scales, k-quant quant and
// meta), with the names the entry's caller knows them by.
struct WeightPlanes {
  const char* name0;
  const void* p0;
  const char* name1 = nullptr;
  const void* p1 = nullptr;
};

// Rows a call holds: the projection chain's bound in its mode; Decode also gates x into the scratch
// first, M x K / 2048 blocks in grid x.
template <class G>
constexpr int64_t oproj_max_rows(ProjMode mode) {
  constexpr int64_t N = OprojShape<G>::N, K = OprojShape<G>::K;
  return mode == Decode ? std::min(grid_rows(K, 2048), gemm_core::proj_decode_max_rows(N))
                        : gemm_core::proj_prefill_max_rows(N, K);
}

// The rows, the weight and the output of a projection of M > 0 rows, at most max_rows (x or a,
// loaded as 16-byte vectors, like the gate rows of the gated entries).
void check_oproj_args(const char* name, const char* x_name, const vk::bf16* x, bool gated,
                      const vk::bf16* gate, int64_t gate_stride, const WeightPlanes& w,
                      const vk::bf16* out, int64_t M, int64_t max_rows) {
  check_range(name, "M", M, 1, max_rows);
  check_not_null(name, x_name, x);
  check_aligned16(name, x_name, x);
  if (gated) {
    check_not_null(name, "gate", gate);
    check_aligned16(name, "gate", gate);
    check_nonneg(name, "gate_stride", gate_stride);
    check_stride16(name, "gate_stride", gate_stride, 2);
  }
  check_not_null(name, w.name0, w.p0);
  if (w.name1) check_not_null(name, w.name1, w.p1);
  check_not_null(name, "out", out);
}

// Eight gated values: bf16(x * sigmoid(g)) each, fp32 with one rounding. The decode kernel and the
// prefill loader both call this, so both paths feed the GEMM the same bits.
VK_DEVICE vk::u32x4 gate8(vk::u32x4 xv, vk::u32x4 gv) {
#pragma clang fp contract(off)
  vk::u32x4 out;
  for (int i = 0; i < 4; ++i) {
    const float x0 = vk::bits_float(xv[i] << 16), x1 = vk::bits_float(xv[i] & 0xffff0000u);
    const float g0 = vk::bits_float(gv[i] << 16), g1 = vk::bits_float(gv[i] & 0xffff0000u);
    out[i] = gemm_core::pack_bf16x2(x0 * vk::sigmoidf_(g0), x1 * vk::sigmoidf_(g1));
  }
  return out;
}

// The eight gate values of columns c .. c + 7 (c a multiple of 8) of row r.
VK_DEVICE const vk::bf16* gate_at(const vk::bf16* gate, int64_t gate_stride, int64_t r, int64_t c) {
  return gate + r * gate_stride + (c >> 8) * kGateHeadStride + (c & 255);
}

// The re-layout's source for the prefill path: element (r, c) is the gated x(r, c).
template <class G>
struct ScaledALoader {
  const vk::bf16* x;
  const vk::bf16* gate;
  int64_t gate_stride;

  VK_DEVICE vk::u32x4 load(int64_t r, int64_t c) const {
    constexpr int64_t K = OprojShape<G>::K;
    return gate8(vk::load16(x + r * K + c), vk::load16(gate_at(gate, gate_stride, r, c)));
  }
};

// The gate of the decode path: out (M x K, row-major) = gated x. One 16-byte vector per thread,
// M x K / 2048 blocks of 256 threads.
template <class G>
__global__ void __launch_bounds__(256)
    out_scale_kernel(const vk::bf16* x, const vk::bf16* gate, int64_t gate_stride, vk::bf16* out,
                     int64_t M) {
  constexpr int64_t K = OprojShape<G>::K;
  static_assert(K % 2048 == 0, "whole blocks per row");
  const int64_t v = static_cast<int64_t>(blockIdx.x) * 256 + threadIdx.x;
  const int64_t r = v / (K / 8), c = (v % (K / 8)) * 8;
  if (r >= M) return;
  vk::store16(out + r * K + c,
              gate8(vk::load16(x + r * K + c), vk::load16(gate_at(gate, gate_stride, r, c))));
}

// The prefill path's re-layout: x gated into the scratch, activation form, roundup(M, 256) rows.
template <class G>
const vk::bf16* launch_scaled_relayout(const vk::bf16* x, const vk::bf16* gate, int64_t gate_stride,
                                       void* scratch, int64_t M, hipStream_t stream) {
  const ScaledALoader<G> loader{x, gate, gate_stride};
  gemm_core::launch_shuffle_blk32_a<ScaledALoader<G>, OprojShape<G>::K>(
      loader, scratch, (M + 255) / 256 * 256, stream, M);
  return static_cast<const vk::bf16*>(scratch);
}

// The body of the bf16 and fp8 entries (the k-quant entry has its own, which checks the format
// before it enqueues the re-layout): `project` is the projection of the gated activation, called
// with (the scratch as A, the mode, the split-K workspace).
template <class G, class Project>
void scale_and_project(const char* name, const vk::bf16* x, const vk::bf16* gate,
                       int64_t gate_stride, const WeightPlanes& w, void* scratch, vk::bf16* out,
                       int64_t M, ProjMode mode, hipStream_t stream, Project&& project) {
  if (M == 0) return;
  check_oproj_scratch(name, scratch, mode);
  check_oproj_args(name, "x", x, true, gate, gate_stride, w, out, M, oproj_max_rows<G>(mode));
  if (mode == Prefill) {
    project(launch_scaled_relayout<G>(x, gate, gate_stride, scratch, M, stream), Prefill, nullptr);
  } else {
    float* splitk_ws = launch_out_scale<G>(x, gate, gate_stride, scratch, M, stream);
    project(static_cast<const vk::bf16*>(scratch), Decode, splitk_ws);
  }
}

// bf16 and fp8 weights: the prefill GEMM or the decode half at the geometry's shape.
template <class W>
void scale_and_project_dense(const char* name, const vk::bf16* x, const vk::bf16* gate,
                             int64_t gate_stride, const gemm_core::WeightArgT<W>& w,
                             const WeightPlanes& planes, void* scratch, vk::bf16* out, int64_t M,
                             ProjMode mode, hipStream_t stream) {
  with_oproj_geometry([&](auto g) {
    using G = decltype(g);
    constexpr int64_t N = OprojShape<G>::N, K = OprojShape<G>::K;
    scale_and_project<G>(name, x, gate, gate_stride, planes, scratch, out, M, mode, stream,
                         [&](const vk::bf16* a, ProjMode m, float* splitk_ws) {
                           if (m == Prefill)
                             (void)gemm_core::launch_proj_prefill<W, N, K>(a, w, out, M, stream);
                           else
                             (void)gemm_core::proj_gemm_decode<W, N, K>(a, w, out, M, stream,
                                                                        splitk_ws);
                         });
  });
}

template <class W>
void project_shuffled_a(const char* name, const vk::bf16* a, const gemm_core::WeightArgT<W>& w,
                        const WeightPlanes& planes, vk::bf16* out, int64_t M, hipStream_t stream) {
  with_oproj_geometry([&](auto g) {
    using G = decltype(g);
    if (M == 0) return;
    check_oproj_args(name, "a", a, false, nullptr, 0, planes, out, M, oproj_max_rows<G>(Prefill));
    (void)gemm_core::launch_proj_prefill<W, OprojShape<G>::N, OprojShape<G>::K>(a, w, out, M, stream);
  });
}

}  // namespace

template <class G>
float* launch_out_scale(const vk::bf16* x, const vk::bf16* gate, int64_t gate_stride, void* out,
                        int64_t M, hipStream_t stream) {
  constexpr int64_t K = OprojShape<G>::K;
  const int64_t blocks = M * K / 2048;
  (void)vk::launch<&out_scale_kernel<G>>(dim3(static_cast<uint32_t>(blocks)), dim3(256), 0, stream,
                                         x, gate, gate_stride, static_cast<vk::bf16*>(out), M);
  return reinterpret_cast<float*>(static_cast<char*>(out) + M * K * 2);
}

template float* launch_out_scale<Qwen36MoeA3B>(const vk::bf16*, const vk::bf16*, int64_t, void*,
                                               int64_t, hipStream_t);
template float* launch_out_scale<Qwen3627B>(const vk::bf16*, const vk::bf16*, int64_t, void*,
                                            int64_t, hipStream_t);
template float* launch_out_scale<Qwen38FlashNext>(const vk::bf16*, const vk::bf16*, int64_t, void*,
                                                  int64_t, hipStream_t);

void check_oproj_scratch(const char* name, const void* scratch, ProjMode mode) {
  if (scratch == nullptr)
    fatal(kSrc, kNoScratchLine,
          "%s needs scratch of attn_out_scale_oproj_scratch_bytes(M) on both paths (got null)",
          name);
  if (mode == PrefillShuffledA)
    fatal(kSrc, kShuffledALine, "%s takes no pre-shuffled A; pass Prefill or Decode", name);
}

void attn_out_scale_oproj(const vk::bf16* x, const vk::bf16* gate, int64_t gate_stride,
                          const vk::bf16* w, void* scratch, vk::bf16* out, int64_t M,
                          ProjMode mode, hipStream_t stream) {
  scale_and_project_dense<gemm_core::WDenseBf16>("attn_out_scale_oproj", x, gate, gate_stride, w,
                                                 {"w", w}, scratch, out, M, mode, stream);
}

void attn_out_scale_oproj_fp8(const vk::bf16* x, const vk::bf16* gate, int64_t gate_stride,
                              const uint8_t* w_data, const vk::bf16* w_scales, void* scratch,
                              vk::bf16* out, int64_t M, ProjMode mode, hipStream_t stream) {
  scale_and_project_dense<gemm_core::WDenseFp8>("attn_out_scale_oproj_fp8", x, gate, gate_stride,
                                                gemm_core::Fp8Weight{w_data, w_scales},
                                                {"w_data", w_data, "w_scales", w_scales}, scratch,
                                                out, M, mode, stream);
}

void attn_oproj_shuffled_a(const vk::bf16* a, const vk::bf16* w, vk::bf16* out, int64_t M,
                           hipStream_t stream) {
  project_shuffled_a<gemm_core::WDenseBf16>("attn_oproj_shuffled_a", a, w, {"w", w}, out, M,
                                            stream);
}

void attn_oproj_shuffled_a_fp8(const vk::bf16* a, const uint8_t* w_data, const vk::bf16* w_scales,
                               vk::bf16* out, int64_t M, hipStream_t stream) {
  project_shuffled_a<gemm_core::WDenseFp8>("attn_oproj_shuffled_a_fp8", a,
                                           gemm_core::Fp8Weight{w_data, w_scales},
                                           {"w_data", w_data, "w_scales", w_scales}, out, M,
                                           stream);
}

// k-quant weights: the format switch of the dense-projection set. In Prefill the format is checked
// before the re-layout is enqueued; in Decode the gate runs first and the decode dispatch checks
// the format.
void attn_out_scale_oproj_kquant(int32_t fmt, const vk::bf16* x, const vk::bf16* gate,
                                 int64_t gate_stride, const uint32_t* w_quant,
                                 const uint8_t* w_meta, void* scratch, vk::bf16* out, int64_t M,
                                 ProjMode mode, hipStream_t stream) {
  with_oproj_geometry([&](auto g) {
    using G = decltype(g);
    constexpr int64_t N = OprojShape<G>::N, K = OprojShape<G>::K;
    if (M == 0) return;
    check_oproj_scratch("attn_out_scale_oproj_kquant", scratch, mode);
    check_oproj_args("attn_out_scale_oproj_kquant", "x", x, true, gate, gate_stride,
                     {"w_quant", w_quant, "w_meta", w_meta}, out, M, oproj_max_rows<G>(mode));
    if (mode == Prefill) {
      gemm_core::dense_projection_switch(fmt, [&](auto q) {
        using W = gemm_core::WDenseKQuant<decltype(q)::value>;
        const vk::bf16* a = launch_scaled_relayout<G>(x, gate, gate_stride, scratch, M, stream);
        (void)gemm_core::launch_proj_prefill<W, N, K>(a, gemm_core::KQuantWeight{w_quant, w_meta},
                                                      out, M, stream);
      });
    } else {
      float* splitk_ws = launch_out_scale<G>(x, gate, gate_stride, scratch, M, stream);
      (void)gemm_core::dispatch_proj_decode_by_format<N, K>(
          fmt, static_cast<const vk::bf16*>(scratch), w_quant, w_meta, out, M, stream, splitk_ws);
    }
  });
}

void attn_oproj_shuffled_a_kquant(int32_t fmt, const vk::bf16* a, const uint32_t* w_quant,
                                  const uint8_t* w_meta, vk::bf16* out, int64_t M,
                                  hipStream_t stream) {
  with_oproj_geometry([&](auto g) {
    using G = decltype(g);
    if (M == 0) return;
    check_oproj_args("attn_oproj_shuffled_a_kquant", "a", a, false, nullptr, 0,
                     {"w_quant", w_quant, "w_meta", w_meta}, out, M,
                     oproj_max_rows<G>(Prefill));
    (void)gemm_core::dispatch_proj_prefill_by_format<OprojShape<G>::N, OprojShape<G>::K>(
        fmt, a, w_quant, w_meta, out, M, stream);
  });
}

int64_t attn_out_scale_oproj_scratch_bytes(int64_t M) {
  return with_oproj_geometry([&](auto g) -> int64_t {
    using G = decltype(g);
    constexpr int64_t N = OprojShape<G>::N, K = OprojShape<G>::K, T = N / 128;
    // The rung the decode projection picks at this compute-unit count (rungs 2, 4 and 8 exist at
    // every one of these shapes).
    const int64_t cus = device_num_cus();
    const int64_t sk = cus < 2 * T ? 0 : cus < 4 * T ? 2 : cus < 8 * T ? 4 : 8;
    constexpr const char* op = "attn_out_scale_oproj_scratch_bytes";
    check_nonneg(op, "M", M);
    const int64_t decode =
        checked_add(op, checked_mul(op, M, K * 2), checked_mul(op, M, sk * N * 4));
    const int64_t prefill = checked_mul(op, M / 256 + (M % 256 != 0 ? 1 : 0), 256 * K * 2);
    return static_cast<uint64_t>(decode) > static_cast<uint64_t>(prefill) ? decode : prefill;
  });
}

}  // namespace velkora
