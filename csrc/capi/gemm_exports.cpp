// Exports of the general GEMMs: workspace sizes, weight re-layouts and the GEMMs on a row-major A.
// Besides the operations' own checks (the format id first, then the shapes), they refuse negative
// or oversized sizes, null buffers a launch would read or write, and buffers off the 16-byte
// alignment the header promises, before anything is enqueued.
#include <velkora/velkora.h>

#include <cstdint>

#include <velkora/kquant_sets.h>
#include <velkora/report.h>

#include "device/checks.h"
#include "gemm/gemm_general.h"

using namespace velkora;

namespace {

constexpr const char* kUnit = "csrc\\capi\\gemm_exports";
constexpr int kCountLine = 20;
constexpr int kNullLine = 21;
constexpr int kAlignLine = 22;
constexpr int kBlockLine = 23;

// Sizes the kernels can hold: 32-bit row lengths and grid dimensions.
constexpr int64_t kMaxDim = INT32_MAX;

const vk::bf16* in(const void* p) { return static_cast<const vk::bf16*>(p); }

void check_sizes(const char* fn, int64_t M, int64_t N, int64_t K, const char* n_name = "N") {
  check_count(M, kMaxDim, kUnit, kCountLine, fn, "M");
  check_count(N, kMaxDim, kUnit, kCountLine, fn, n_name);
  check_count(K, kMaxDim, kUnit, kCountLine, fn, "K");
}

// The blk32 A of a workspace, ceil(M / 256) x K x 512 bytes: its operands and its size checked like
// every size query's (the operation then gives the size).
int64_t checked_a_bytes(const char* fn, int64_t M, int64_t K) {
  const int64_t tiles = check_nonneg(fn, "M", M) / 256 + (M % 256 != 0 ? 1 : 0);
  return checked_mul(fn, checked_mul(fn, tiles, check_nonneg(fn, "K", K)), 512);
}

// A buffer the call reads or writes: not null, 16-byte aligned.
void check_buffer(const char* fn, const void* p, const char* name) {
  check_not_null(p, kUnit, kNullLine, fn, name);
  check_aligned16(p, kUnit, kAlignLine, fn, name);
}

// K whole blocks of the format (256 weights, 32 for Q8_0 and IQ4_NL): the planes hold whole blocks,
// and a GEMM over part of one would read another format's layout.
void check_k_blocks(const char* fn, int32_t fmt, int64_t K) {
  const int64_t block = dispatch_known_format(fmt, [](auto q) -> int64_t {
    return KQuantTraits<decltype(q)::value>::block_weights;
  });
  if (K % block != 0)
    fatal(kUnit, kBlockLine, "%s: K must be a multiple of %lld (got %lld)", fn,
          static_cast<long long>(block), static_cast<long long>(K));
}

}  // namespace

extern "C" {

VELKORA_API int64_t velkora_gemm_bf16_a_ws_bytes(int64_t M, int64_t K) {
  constexpr const char* fn = "velkora_gemm_bf16_a_ws_bytes";
  (void)checked_add(fn, checked_a_bytes(fn, M, K), gemm_splitk_ws_cap_bytes());
  return gemm_bf16_a_ws_bytes(M, K);
}

VELKORA_API int64_t velkora_gemm_kquant_a_ws_bytes(int64_t M, int64_t K) {
  (void)checked_a_bytes("velkora_gemm_kquant_a_ws_bytes", M, K);
  return gemm_kquant_a_ws_bytes(M, K);
}

VELKORA_API hipError_t velkora_gemm_bf16_shuffle_b(const void* src, void* dst, int64_t N,
                                                   int64_t K, hipStream_t stream) {
  constexpr const char* fn = "velkora_gemm_bf16_shuffle_b";
  check_count(N, kMaxDim, kUnit, kCountLine, fn, "N");
  check_count(K, kMaxDim, kUnit, kCountLine, fn, "K");
  if (N != 0 && K != 0) {
    check_buffer(fn, src, "src");
    check_buffer(fn, dst, "dst");
  }
  gemm_bf16_shuffle_b(in(src), dst, N, K, stream);
  return hipGetLastError();
}

VELKORA_API hipError_t velkora_gemm_kquant_shuffle_b(int32_t fmt, const void* src, void* quant,
                                                     void* meta, int64_t N, int64_t K,
                                                     hipStream_t stream) {
  constexpr const char* fn = "velkora_gemm_kquant_shuffle_b";
  check_kquant_format(fmt);
  check_count(N, kMaxDim, kUnit, kCountLine, fn, "N");
  check_count(K, kMaxDim, kUnit, kCountLine, fn, "K");
  check_buffer(fn, quant, "quant");  // the shuffle always zeroes the word behind the codes
  if (N != 0 && K != 0) {
    check_not_null(src, kUnit, kNullLine, fn, "src");  // GGUF rows: byte-aligned
    check_buffer(fn, meta, "meta");
  }
  (void)gemm_kquant_shuffle_b(fmt, src, static_cast<uint32_t*>(quant), static_cast<uint8_t*>(meta), N, K,
                        stream);
  return hipGetLastError();
}

VELKORA_API hipError_t velkora_gemm_bf16_a(const void* a, const void* b, void* out, int64_t M,
                                           int64_t N, int64_t K, int32_t bf16_out,
                                           void* workspace, hipStream_t stream) {
  constexpr const char* fn = "velkora_gemm_bf16_a";
  check_sizes(fn, M, N, K);
  if (M != 0 && N != 0) {
    check_buffer(fn, a, "a");
    check_buffer(fn, b, "b");
    check_buffer(fn, out, "out");
    check_buffer(fn, workspace, "workspace");
  }
  (void)gemm_bf16_a(in(a), in(b), out, M, N, K, bf16_out != 0, workspace, stream);
  return hipGetLastError();
}

VELKORA_API hipError_t velkora_gemm_bf16_a2(const void* a, const void* b1, const void* b2,
                                            void* out1, void* out2, int64_t M, int64_t N1,
                                            int64_t N2, int64_t K, int32_t bf16_out,
                                            void* workspace, hipStream_t stream) {
  constexpr const char* fn = "velkora_gemm_bf16_a2";
  check_sizes(fn, M, N1, K, "N1");
  check_count(N2, kMaxDim, kUnit, kCountLine, fn, "N2");
  if (M != 0 && (N1 != 0 || N2 != 0)) {
    check_buffer(fn, a, "a");
    check_buffer(fn, workspace, "workspace");
  }
  if (M != 0 && N1 != 0) {
    check_buffer(fn, b1, "b1");
    check_buffer(fn, out1, "out1");
  }
  if (M != 0 && N2 != 0) {
    check_buffer(fn, b2, "b2");
    check_buffer(fn, out2, "out2");
  }
  (void)gemm_bf16_a2(in(a), in(b1), in(b2), out1, out2, M, N1, N2, K, bf16_out != 0, workspace, stream);
  return hipGetLastError();
}

VELKORA_API hipError_t velkora_gemm_kquant_a(int32_t fmt, const void* a, const void* w_quant,
                                             const void* w_meta, void* out, int64_t M, int64_t N,
                                             int64_t K, int32_t bf16_out, void* workspace,
                                             hipStream_t stream) {
  constexpr const char* fn = "velkora_gemm_kquant_a";
  check_kquant_format(fmt);
  check_sizes(fn, M, N, K);
  if (M != 0 && N != 0) {
    check_k_blocks(fn, fmt, K);
    check_buffer(fn, a, "a");
    check_buffer(fn, w_quant, "w_quant");
    check_buffer(fn, w_meta, "w_meta");
    check_buffer(fn, out, "out");
    check_buffer(fn, workspace, "workspace");
  }
  (void)gemm_kquant_a(fmt, in(a), static_cast<const uint32_t*>(w_quant),
                static_cast<const uint8_t*>(w_meta), out, M, N, K, bf16_out != 0, workspace,
                stream);
  return hipGetLastError();
}

}  // extern "C"
