// The carry slide of geometry 2's compressor state: the entry's checks and the row-copy kernel,
// one block of 256 threads a (row, sequence) (docs/dsv4_compressor.md).
#include "attention/mla/carry_slide.h"

#include <velkora/report.h>

#include "device/checks.h"

namespace velkora {
namespace {

constexpr const char* kSrc = "csrc\\attention\\mla\\carry_slide";
constexpr int kNullLine = 65;
constexpr int64_t kMaxGridY = 65535;

// One element of T: a float, or a 16-byte vector of four moved with one load and one store.
template <class T>
VK_DEVICE void copy_one(const T* from, T* to) {
  if constexpr (sizeof(T) == 16)
    vk::store16(to, vk::load16(from));
  else
    *to = *from;
}

// Row `src` of `p` to row `dst`, w T values a row, the block's threads striding over it.
template <class T>
VK_DEVICE void move_row(T* p, int64_t src, int64_t dst, int64_t w) {
  for (int64_t c = threadIdx.x; c < w; c += 256) copy_one(p + src * w + c, p + dst * w + c);
}

// Block (x, y): row index[y] + u + x to row index[y] + v + x, in a and in b.
template <class T>
__global__ void __launch_bounds__(256)
    dsv4_carry_slide_kernel(T* a, T* b, const int64_t* index_a, const int64_t* index_b, int64_t u,
                            int64_t width, int64_t v) {
  const int64_t x = blockIdx.x, y = blockIdx.y;
  const int64_t ia = index_a[y], ib = index_b[y];
  if (ia >= 0) move_row(a, ia + u + x, ia + v + x, width);
  if (ib >= 0) move_row(b, ib + u + x, ib + v + x, width);
}

template <class T>
void launch(float* a, float* b, const int64_t* index_a, const int64_t* index_b, int64_t count_y,
            int64_t count_x, int64_t u, int64_t width, int64_t v, hipStream_t stream) {
  (void)vk::launch<&dsv4_carry_slide_kernel<T>>(
      dim3(static_cast<uint32_t>(count_x), static_cast<uint32_t>(count_y)), dim3(256), 0, stream,
      reinterpret_cast<T*>(a), reinterpret_cast<T*>(b), index_a, index_b, u,
      width / static_cast<int64_t>(sizeof(T) / sizeof(float)), v);
}

}  // namespace

// After the empty-call return and the null check, what the launch could not hold: count_x beyond
// grid x, count_y beyond grid y (65535), a negative width, and on the vector path buffers that
// are not 16-byte aligned. The row numbers themselves live in device arrays and are not read.
void dsv4_carry_slide(float* a, float* b, const int64_t* index_a, const int64_t* index_b,
                      int64_t count_y, int64_t count_x, int64_t u, int64_t width, int64_t v,
                      hipStream_t stream) {
  constexpr const char* op = "dsv4_carry_slide";
  if (count_x == 0 || count_y == 0 || width == 0) return;
  if (!a || !b || !index_a || !index_b) fatal(kSrc, kNullLine, "dsv4_carry_slide: null buffer");
  check_range(op, "count_x", count_x, 1, kMaxGridX);
  check_range(op, "count_y", count_y, 1, kMaxGridY);
  check_nonneg(op, "width", width);
  if (width % 4 == 0) {
    check_aligned16(op, "a", a);
    check_aligned16(op, "b", b);
    launch<vk::f32x4>(a, b, index_a, index_b, count_y, count_x, u, width, v, stream);
  } else {
    launch<float>(a, b, index_a, index_b, count_y, count_x, u, width, v, stream);
  }
}

}  // namespace velkora
