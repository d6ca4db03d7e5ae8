// Geometry-2 RMS norm entries: check the shape, pick the instance from kDsv4NormInstances and
// launch it on the caller's stream.
#include "norm/rmsnorm_dsv4.h"

#include <velkora/report.h>

#include <limits>
#include <type_traits>
#include <utility>

#include "device/checks.h"

namespace velkora {
namespace {

constexpr const char* kSrc = "csrc\\norm\\rmsnorm_dsv4";
constexpr int kPaddedLine = 72;
constexpr int kPanelLine = 76;
constexpr int kStrideLine = 90;
constexpr int64_t kNoLimit = std::numeric_limits<int64_t>::max();
constexpr auto kInstances = std::make_index_sequence<std::size(kDsv4NormInstances)>{};

// The launcher of one instance: grid (grid_rows), block H/8 (fixed) or 1024 (wide), no dynamic LDS.
// `real_rows` is M in the blk32 form and 0 in the row-major one; `stride` is x's row stride in
// elements (H in the blk32 form).
template <Dsv4NormInstance I>
void launch_dsv4_rmsnorm(const void* x, const vk::bf16* weight, vk::bf16* out, int64_t H,
                         int64_t grid_rows, int64_t real_rows, int64_t stride, float eps,
                         hipStream_t stream) {
  using T = std::conditional_t<I.f32, float, vk::bf16>;
  const auto* xt = static_cast<const T*>(x);
  const auto* w = reinterpret_cast<const vk::u32x4*>(weight);
  auto* o = reinterpret_cast<vk::u32x4*>(out);
  const dim3 grid(static_cast<uint32_t>(grid_rows));
  if constexpr (I.H != 0) {
    (void)vk::launch<&rmsnorm_kernel<I.H, false, I.H / 8, I.weighted, I.blk32, T>>(
        grid, dim3(I.H / 8), 0, stream, xt, static_cast<vk::u32x4*>(nullptr), w, o, real_rows,
        stride, eps);
  } else {
    (void)vk::launch<&rmsnorm_wide_kernel<1024, I.weighted, I.blk32, T>>(
        grid, dim3(1024), 0, stream, xt, w, o, H / 8, I.blk32 ? H / 32 : int64_t{0}, real_rows,
        stride, 1.0f / static_cast<float>(H), eps);
  }
}

// Launches the instance equal to `want` (the entries only ask for listed ones).
template <size_t... I>
void launch_instance(std::index_sequence<I...>, Dsv4NormInstance want, const void* x,
                     const vk::bf16* weight, vk::bf16* out, int64_t H, int64_t grid_rows,
                     int64_t real_rows, int64_t stride, float eps, hipStream_t stream) {
  (void)((kDsv4NormInstances[I] == want &&
          (launch_dsv4_rmsnorm<kDsv4NormInstances[I]>(x, weight, out, H, grid_rows, real_rows,
                                                       stride, eps, stream),
           true)) ||
         ...);
}

// The buffers a launch touches: x only when it has input rows; the weight is optional.
void check_buffers(const char* op, const void* x, bool reads_x, const vk::bf16* weight,
                   const vk::bf16* out) {
  if (reads_x) check_not_null(op, "x", x);
  if (reads_x) check_aligned16(op, "x", x);
  if (weight) check_aligned16(op, "weight", weight);
  check_not_null(op, "out", out);
  check_aligned16(op, "out", out);
}

// The padded row count of the blk32 form: at least M, whole 32-row blocks (a multiple of 256 from
// the library's callers; a shorter last panel is laid out as docs/blk32.md says).
void check_padded_rows(int64_t M, int64_t padded_rows) {
  if (padded_rows < M)
    fatal(kSrc, kPaddedLine,
          "dsv4_rmsnorm_shuffled: %lld padded rows is fewer than the %lld real ones",
          static_cast<long long>(padded_rows), static_cast<long long>(M));
  if (padded_rows % 32 != 0)
    fatal(kSrc, kPanelLine,
          "dsv4_rmsnorm_shuffled: the blk32 layout needs 32 to divide the padded row count (%lld)",
          static_cast<long long>(padded_rows));
}

// x's row stride in the row-major form: whole 16-byte vectors of bf16 (32 bytes of fp32), so every
// row starts on a vector boundary. A stride of 0 stands for H (compact rows); the stride is checked
// before the width, so a bad stride reports the same at every H. The fp32 rows are read as two
// 16-byte vectors a thread, the bf16 ones as one; both start at the row's first element, which
// the alignment check of x (after the shape checks) covers for every row. A negative stride is
// refused after the shape checks, with the counts; this check only asks for whole vectors, so its
// report stays the same for a stride of either sign.
void check_x_stride(int64_t x_row_stride) {
  if (x_row_stride % 8 != 0)
    fatal(kSrc, kStrideLine, "dsv4_rmsnorm: x's row stride %lld must be a multiple of 8",
          static_cast<long long>(x_row_stride));
}

}  // namespace

// blk32 output. The fixed kernels serve 1024 and 4096; every other width runs the wide kernel,
// 512 included (no fixed blk32 instance there).
void dsv4_rmsnorm_shuffled(const vk::bf16* x, const vk::bf16* weight, vk::bf16* out, int64_t H,
                           int64_t M, int64_t padded_rows, float eps, hipStream_t stream) {
  constexpr const char* op = "dsv4_rmsnorm_shuffled";
  check_padded_rows(M, padded_rows);
  if (padded_rows == 0) return;
  const bool fixed = H == 1024 || H == 4096;
  if (!fixed) {
    check_rmsnorm_shuffled_width(H);
    check_range(op, "H", H, 1, kNoLimit);
  }
  check_range(op, "padded_rows", padded_rows, 1, kMaxGridX);
  check_nonneg(op, "M", M);
  check_buffers(op, x, M > 0, weight, out);
  launch_instance(kInstances, {fixed ? static_cast<int>(H) : 0, true, false, weight != nullptr}, x, weight, out, H,
         padded_rows, M, H, eps, stream);
}

// Row-major output. The fixed kernels serve 512, 1024 and 4096; every other width runs the wide
// kernel.
void dsv4_rmsnorm(const void* x, const vk::bf16* weight, vk::bf16* out, int64_t H, int64_t M,
                  float eps, int64_t x_row_stride, bool x_is_f32, hipStream_t stream) {
  constexpr const char* op = "dsv4_rmsnorm";
  if (M == 0) return;
  check_x_stride(x_row_stride);
  const bool fixed = H == 512 || H == 1024 || H == 4096;
  if (!fixed) {
    check_rmsnorm_width(H);
    check_range(op, "H", H, 1, kNoLimit);
  }
  check_range(op, "M", M, 1, kMaxGridX);
  check_nonneg(op, "x_row_stride", x_row_stride);
  check_buffers(op, x, true, weight, out);
  launch_instance(kInstances, {fixed ? static_cast<int>(H) : 0, false, x_is_f32, weight != nullptr}, x, weight, out, H,
         M, 0, x_row_stride != 0 ? x_row_stride : H, eps, stream);
}

}  // namespace velkora
