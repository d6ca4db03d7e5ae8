// The hyper-connection operators of geometry 2: kernels and entries (hyper/hyper_connections.h,
// docs/hyper_connections.md). The weighted sum and the expand are the stream sum and stream mix of
// hyper/hc_chunk.h, on 16-byte chunks or on single values with the same arithmetic.
#include "hyper/hyper_connections.h"

#include <cstdint>
#include <limits>

#include <velkora/report.h>

#include "device/checks.h"
#include "hyper/hc_chunk.h"
#include "device/row_math.h"

namespace velkora {
namespace {

constexpr const char* kSrc = "csrc\\hyper\\hyper_connections";
constexpr int kSinkhornStreamsLine = 279;
constexpr int kSinkhornItersLine = 280;
constexpr int kGateStreamsLine = 299;
constexpr int kBroadcastStreamsLine = 315;
constexpr int kWeightedSumStreamsLine = 335;
constexpr int kExpandStreamsLine = 349;

constexpr int kStreams = 4;  // the one compiled n_hc
constexpr int kBlock = 256;

VK_DEVICE int64_t thread_index() { return static_cast<int64_t>(blockIdx.x) * kBlock + threadIdx.x; }

// sigmoid(scale x + bias) with the product and sum fused.
VK_DEVICE float gate(float scale, float x, float bias) {
  return vk::sigmoidf_(vk::fmaf_(scale, x, bias));
}

// ---- kernels -----------------------------------------------------------------------------------

// One thread per row: pre, post and the Sinkhorn-normalised comb of one row of 2 NS + NS^2 mixes.
template <int NS, class T>
__global__ void __launch_bounds__(kBlock)
    dsv4_hc_split_sinkhorn_kernel(const T* x, const float* fa, const float* fb, float* out,
                                  int64_t rows, int64_t s, int32_t iters, float eps) {
  const int64_t r = thread_index();
  if (r >= rows) return;
  const T* xr = x + r * s;
  float* o = out + r * (2 * NS + NS * NS);
  for (int k = 0; k < NS; ++k) o[k] = gate(fa[0], hyper::load_f32(xr, k), fb[k]) + eps;
  for (int k = 0; k < NS; ++k)
    o[NS + k] = 2.0f * gate(fa[1], hyper::load_f32(xr, NS + k), fb[NS + k]);

  // comb: a softmax along each row plus eps, then the columns divided by their sums plus eps.
  float c[NS][NS];
  for (int t = 0; t < NS; ++t) {
    float m = -std::numeric_limits<float>::infinity();
    for (int k = 0; k < NS; ++k) {
      const int i = 2 * NS + NS * t + k;
      c[t][k] = vk::fmaf_(fa[2], hyper::load_f32(xr, i), fb[i]);
      m = vk::fmaxf_(m, c[t][k]);
    }
    float sum = 0.0f;
    for (int k = 0; k < NS; ++k) sum += (c[t][k] = vk::expf_(c[t][k] - m));
    for (int k = 0; k < NS; ++k) c[t][k] = c[t][k] / sum + eps;
  }
  for (int it = 0; it < iters; ++it) {
    if (it > 0)
      for (int t = 0; t < NS; ++t) {
        float sum = 0.0f;
        for (int k = 0; k < NS; ++k) sum += c[t][k];
        for (int k = 0; k < NS; ++k) c[t][k] /= sum + eps;
      }
    for (int k = 0; k < NS; ++k) {
      float sum = 0.0f;
      for (int t = 0; t < NS; ++t) sum += c[t][k];
      for (int t = 0; t < NS; ++t) c[t][k] /= sum + eps;
    }
  }
  for (int t = 0; t < NS; ++t)
    for (int k = 0; k < NS; ++k) o[2 * NS + NS * t + k] = c[t][k];
}

// One thread per row: out[r NS + k] = sigmoid(fa[0] x_k + fb[k]) + eps.
template <int NS, class T>
__global__ void __launch_bounds__(kBlock)
    dsv4_hc_gate_kernel(const T* x, const float* fa, const float* fb, float* out, int64_t rows,
                        int64_t s, float eps) {
  const int64_t r = thread_index();
  if (r >= rows) return;
  for (int k = 0; k < NS; ++k)
    out[r * NS + k] = gate(fa[0], hyper::load_f32(x + r * s, k), fb[k]) + eps;
}

// One thread per element of T (a bf16, or 8 bf16 in a 16-byte vector) of the output: element c of
// every stream of row r is element c of x's row r. width and x_stride count elements of T.
// The bf16 instance runs through the output in order. In the 16-byte instance NS neighbouring
// lanes take the NS streams of one chunk: the first loads it and the others read it from that
// lane, so every input byte is loaded once and every output byte stored once (a wave stores NS
// runs of 128 bytes).
template <int NS, class T>
__global__ void __launch_bounds__(kBlock)
    dsv4_hc_broadcast_kernel(const T* x, T* out, int64_t width, int64_t x_stride, int64_t total) {
  const int64_t g = thread_index();
  if (g >= total) return;  // total is a multiple of NS: a group of NS lanes stays or leaves whole
  const int64_t r = g / (NS * width);
  if constexpr (sizeof(T) == 16) {
    static_assert(vk::kWaveSize % NS == 0 && kBlock % NS == 0);
    const int64_t c = g % (NS * width) / NS;
    const int k = static_cast<int>(g % NS);
    vk::u32x4 v = {0u, 0u, 0u, 0u};
    if (k == 0) v = vk::load16(x + r * x_stride + c);
    v = vk::shfl(v, static_cast<int>(vk::lane_id()) & ~(NS - 1));
    vk::store16(out + (r * NS + k) * width + c, v);
  } else {
    out[g] = x[r * x_stride + g % width];
  }
}

// One thread per output value: the stream sum of value c of the NS streams of row r.
template <int NS>
__global__ void __launch_bounds__(kBlock)
    dsv4_hc_weighted_sum_kernel(const vk::bf16* x, const float* w, vk::bf16* out, int64_t width,
                                int64_t s, int64_t total) {
  const int64_t g = thread_index();
  if (g >= total) return;
  const int64_t r = g / width, c = g % width;
  float xs[NS][1], ws[NS], acc[1];
  for (int k = 0; k < NS; ++k) {
    xs[k][0] = x[(r * NS + k) * width + c].to_float();
    ws[k] = w[r * s + k];
  }
  hyper::stream_sum(xs, ws, acc);
  out[g] = vk::to_bf16(acc[0]);
}

// One thread per output value (row r, stream k, column c).
template <int NS>
__global__ void __launch_bounds__(kBlock)
    dsv4_hc_expand_kernel(const vk::bf16* x, const vk::bf16* y, const float* c1, const float* c2,
                          vk::bf16* out, int64_t width, int64_t s1, int64_t s2, int64_t total) {
  const int64_t g = thread_index();
  if (g >= total) return;
  const int64_t r = g / (NS * width), c = g % width;
  const int k = static_cast<int>(g / width % NS);
  float xs[NS][1], yv[1] = {y[r * width + c].to_float()}, acc[1];
  for (int t = 0; t < NS; ++t) xs[t][0] = x[(r * NS + t) * width + c].to_float();
  hyper::mix(xs, yv, c2 + r * s2, k, c1[r * s1 + k], acc);
  out[g] = vk::to_bf16(acc[0]);
}

// One thread per 8-column chunk of a row, all NS streams: chunks = width / 8 a row.
template <int NS>
__global__ void __launch_bounds__(kBlock)
    dsv4_hc_expand_v8_kernel(const vk::u32x4* x, const vk::u32x4* y, const float* c1,
                             const float* c2, vk::u32x4* out, int64_t chunks, int64_t s1,
                             int64_t s2, int64_t total) {
  const int64_t g = thread_index();
  if (g >= total) return;
  const int64_t r = g / chunks, c = g % chunks;
  float xs[NS][8], yv[8];
  hyper::load_streams8<NS>(reinterpret_cast<const vk::bf16*>(x + r * NS * chunks + c), chunks * 8,
                           xs);
  rows::unpack8(vk::load16(y + r * chunks + c), yv);
  for (int k = 0; k < NS; ++k) {
    float acc[8];
    hyper::mix(xs, yv, c2 + r * s2, k, c1[r * s1 + k], acc);
    vk::store16(out + (r * NS + k) * chunks + c, rows::pack8(acc));
  }
}

// ---- entries -----------------------------------------------------------------------------------

// ceil(total / 256) for any total up to INT64_MAX.
int64_t blocks_for(int64_t total) { return total / kBlock + (total % kBlock != 0 ? 1 : 0); }

// rows x per_row threads (rows and per_row not negative): the count, refused when its blocks of
// 256 would not fit grid x.
int64_t thread_count(const char* op, int64_t rows, int64_t per_row) {
  const int64_t total = checked_mul(op, rows, per_row);
  check_range(op, "blocks of 256 over the rows", blocks_for(total), 0, kMaxGridX);
  return total;
}

bool aligned16(const void* p) { return (reinterpret_cast<uintptr_t>(p) & 15) == 0; }

template <class F>
void with_input_type(bool bf16, F&& f) {
  if (bf16)
    f(vk::bf16{});
  else
    f(float{});
}

// The checks the Sinkhorn and gate share after their own: a row count the grid holds, the row
// stride, and the buffers.
void check_mix_rows(const char* op, const void* x, const float* fa, const float* fb,
                    const float* out, int64_t rows, int64_t s) {
  check_nonneg(op, "rows", rows);
  check_nonneg(op, "s", s);
  (void)thread_count(op, rows, 1);
  check_not_null(op, "x", x);
  check_not_null(op, "fa", fa);
  check_not_null(op, "fb", fb);
  check_not_null(op, "out", out);
}

// The checks of the three stream operators after their n_hc check; each returns its thread count
// (per output value, or per 16-byte chunk on the vector paths).
int64_t check_broadcast(const char* op, const void* x, const void* out, int64_t rows,
                        int64_t width, int64_t x_stride, int64_t per_stream) {
  check_nonneg(op, "rows", rows);
  check_nonneg(op, "width", width);
  check_nonneg(op, "x_stride", x_stride);
  const int64_t total = thread_count(op, rows, checked_mul(op, kStreams, per_stream));
  if (total == 0) return 0;  // nothing launches, so no buffer is read
  check_not_null(op, "x", x);
  check_not_null(op, "out", out);
  return total;
}

int64_t check_weighted_sum(const char* op, const void* x, const float* w, const void* out,
                           int64_t rows, int64_t width, int64_t s) {
  check_nonneg(op, "rows", rows);
  check_nonneg(op, "width", width);
  check_nonneg(op, "s", s);
  const int64_t total = thread_count(op, rows, width);
  if (total == 0) return 0;
  check_not_null(op, "x", x);
  check_not_null(op, "w", w);
  check_not_null(op, "out", out);
  return total;
}

// y is compact (width values a row); c1 and c2 rows are s1 and s2 floats apart, read one value at
// a time, so only the three row buffers pick the vector path.
int64_t check_expand(const char* op, const void* x, const void* y, const float* c1,
                     const float* c2, const void* out, int64_t rows, int64_t width, int64_t s1,
                     int64_t s2, bool vectors) {
  check_nonneg(op, "rows", rows);
  check_nonneg(op, "width", width);
  check_nonneg(op, "s1", s1);
  check_nonneg(op, "s2", s2);
  const int64_t total =
      thread_count(op, rows, vectors ? width / 8 : checked_mul(op, width, kStreams));
  if (total == 0) return 0;
  check_not_null(op, "x", x);
  check_not_null(op, "y", y);
  check_not_null(op, "c1", c1);
  check_not_null(op, "c2", c2);
  check_not_null(op, "out", out);
  return total;
}

}  // namespace

// Each entry: rows = 0 returns before any check; then its own checks (n_hc, iters) at their fixed
// report lines; then what the launch would read or could not hold: negative rows, widths, strides,
// thread counts whose blocks pass grid x, iters beyond int32, and null buffers. A call with rows
// but no values (width 0) launches nothing. The vector paths are chosen, never required.
void dsv4_hc_split_sinkhorn(const void* x, const float* fa, const float* fb, float* out,
                            int64_t rows, int64_t n_hc, int64_t s, bool bf16_input, int64_t iters,
                            float fparam, hipStream_t stream) {
  constexpr const char* op = "dsv4_hc_split_sinkhorn";
  if (rows == 0) return;
  if (n_hc != kStreams)
    fatal(kSrc, kSinkhornStreamsLine, "dsv4_hc_split_sinkhorn: no instantiation for n_hc %lld",
          static_cast<long long>(n_hc));
  if (iters <= 0) fatal(kSrc, kSinkhornItersLine, "dsv4_hc_split_sinkhorn: iters must be positive");
  check_range(op, "iters", iters, 1, 2147483647);
  check_mix_rows(op, x, fa, fb, out, rows, s);
  with_input_type(bf16_input, [&](auto type) {
    using T = decltype(type);
    (void)vk::launch<&dsv4_hc_split_sinkhorn_kernel<kStreams, T>>(
        dim3(static_cast<uint32_t>(blocks_for(rows))), dim3(kBlock), 0, stream,
        static_cast<const T*>(x), fa, fb, out, rows, s, static_cast<int32_t>(iters), fparam);
  });
}

void dsv4_hc_gate(const void* x, const float* fa, const float* fb, float* out, int64_t rows,
                  int64_t n_hc, int64_t s, bool bf16_input, float fparam, hipStream_t stream) {
  constexpr const char* op = "dsv4_hc_gate";
  if (rows == 0) return;
  if (n_hc != kStreams)
    fatal(kSrc, kGateStreamsLine, "dsv4_hc_gate: no instantiation for n_hc %lld",
          static_cast<long long>(n_hc));
  check_mix_rows(op, x, fa, fb, out, rows, s);
  with_input_type(bf16_input, [&](auto type) {
    using T = decltype(type);
    (void)vk::launch<&dsv4_hc_gate_kernel<kStreams, T>>(
        dim3(static_cast<uint32_t>(blocks_for(rows))), dim3(kBlock), 0, stream,
        static_cast<const T*>(x), fa, fb, out, rows, s, fparam);
  });
}

void dsv4_hc_broadcast(const vk::bf16* x, vk::bf16* out, int64_t rows, int64_t n_hc, int64_t width,
                       int64_t x_stride, hipStream_t stream) {
  constexpr const char* op = "dsv4_hc_broadcast";
  if (rows == 0) return;
  if (n_hc != kStreams)
    fatal(kSrc, kBroadcastStreamsLine, "dsv4_hc_broadcast: no instantiation for n_hc %lld",
          static_cast<long long>(n_hc));
  const bool vectors = aligned16(x) && aligned16(out) && width % 8 == 0 && x_stride % 8 == 0;
  const int64_t per = vectors ? width / 8 : width;
  const int64_t total = check_broadcast(op, x, out, rows, width, x_stride, per);
  if (total == 0) return;
  if (vectors)
    (void)vk::launch<&dsv4_hc_broadcast_kernel<kStreams, vk::f32x4>>(
        dim3(static_cast<uint32_t>(blocks_for(total))), dim3(kBlock), 0, stream,
        reinterpret_cast<const vk::f32x4*>(x), reinterpret_cast<vk::f32x4*>(out), per,
        x_stride / 8, total);
  else
    (void)vk::launch<&dsv4_hc_broadcast_kernel<kStreams, vk::bf16>>(
        dim3(static_cast<uint32_t>(blocks_for(total))), dim3(kBlock), 0, stream, x, out, per,
        x_stride, total);
}

void dsv4_hc_weighted_sum(const vk::bf16* x, const float* w, vk::bf16* out, int64_t rows,
                          int64_t n_hc, int64_t width, int64_t s, hipStream_t stream) {
  constexpr const char* op = "dsv4_hc_weighted_sum";
  if (rows == 0) return;
  if (n_hc != kStreams)
    fatal(kSrc, kWeightedSumStreamsLine, "dsv4_hc_weighted_sum: no instantiation for n_hc %lld",
          static_cast<long long>(n_hc));
  const int64_t total = check_weighted_sum(op, x, w, out, rows, width, s);
  if (total == 0) return;
  (void)vk::launch<&dsv4_hc_weighted_sum_kernel<kStreams>>(
      dim3(static_cast<uint32_t>(blocks_for(total))), dim3(kBlock), 0, stream, x, w, out, width, s,
      total);
}

void dsv4_hc_expand(const vk::bf16* x, const vk::bf16* y, const float* c1, const float* c2,
                    vk::bf16* out, int64_t rows, int64_t n_hc, int64_t width, int64_t s1,
                    int64_t s2, hipStream_t stream) {
  constexpr const char* op = "dsv4_hc_expand";
  if (rows == 0) return;
  if (n_hc != kStreams)
    fatal(kSrc, kExpandStreamsLine, "dsv4_hc_expand: no instantiation for n_hc %lld",
          static_cast<long long>(n_hc));
  const bool vectors = width % 8 == 0 && aligned16(x) && aligned16(y) && aligned16(out);
  const int64_t total = check_expand(op, x, y, c1, c2, out, rows, width, s1, s2, vectors);
  if (total == 0) return;
  if (vectors)
    (void)vk::launch<&dsv4_hc_expand_v8_kernel<kStreams>>(
        dim3(static_cast<uint32_t>(blocks_for(total))), dim3(kBlock), 0, stream,
        reinterpret_cast<const vk::u32x4*>(x), reinterpret_cast<const vk::u32x4*>(y), c1, c2,
        reinterpret_cast<vk::u32x4*>(out), width / 8, s1, s2, total);
  else
    (void)vk::launch<&dsv4_hc_expand_kernel<kStreams>>(
        dim3(static_cast<uint32_t>(blocks_for(total))), dim3(kBlock), 0, stream, x, y, c1, c2, out,
        width, s1, s2, total);
}

}  // namespace velkora
