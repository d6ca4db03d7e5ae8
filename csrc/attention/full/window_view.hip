// Window views: per request, the pages of its first window (a tokens) followed by the pages of its
// last window (b tokens), so paged attention can run over the view as over a block table.
#include <velkora/device.h>
#include <velkora/report.h>

#include "attention/full/window_view.h"
#include "cache/kv_layout.h"
#include "device/checks.h"

namespace velkora {

namespace {
constexpr const char* kSrc = "csrc\\attention\\full\\window_view";
}

// Block i builds request i's row: with n pages in use, all n in order when they fit in
// first + last entries, else pages 0 .. first-1 and n-last .. n-1. Unused entries get page 0.
__global__ void __launch_bounds__(256)
    window_view_kernel(const int32_t* block_table, int64_t block_table_stride,
                       const int32_t* seq_lens, int32_t* view_table, int64_t view_stride,
                       int32_t* view_lens, int64_t first, int64_t last, int64_t page) {
  const int64_t i = blockIdx.x;
  const int64_t len = seq_lens[i] > 0 ? seq_lens[i] : 0;
  const int64_t n = (len + page - 1) / page;
  const int64_t entries = first + last;
  const bool whole = n <= entries;
  const int32_t* src = block_table + i * block_table_stride;
  int32_t* dst = view_table + i * view_stride;
  for (int64_t j = threadIdx.x; j < entries; j += 256) {
    int32_t pg = 0;
    if (whole) {
      if (j < n) pg = src[j];
    } else {
      pg = j < first ? src[j] : src[n - last + (j - first)];
    }
    dst[j] = pg;
  }
  if (threadIdx.x == 0) {
    int64_t view_len = len;
    if (!whole) view_len = first * page + (last > 0 ? len - (n - last) * page : 0);
    view_lens[i] = static_cast<int32_t>(view_len);
  }
}

void paged_window_view(const int32_t* block_table, int64_t block_table_stride,
                       const int32_t* seq_lens, int32_t requests, int64_t a, int64_t b,
                       int32_t* view_table, int64_t view_stride, int32_t* view_lens, int64_t page,
                       hipStream_t stream) {
  if (page < 1)
    fatal(kSrc, 65, "paged_window_view: a KV page is a positive number of slots (got %lld)",
          static_cast<long long>(page));
  constexpr const char* op = "paged_window_view";
  // View lengths and page ids are int32.
  check_range(op, "page", page, 1, INT32_MAX);
  check_nonneg(op, "a", a);
  check_nonneg(op, "b", b);
  check_nonneg(op, "requests", requests);
  if (requests > 0) {  // 0 reaches the launch as an empty grid
    check_not_null(op, "block_table", block_table);
    check_nonneg(op, "block_table_stride", block_table_stride);
    check_not_null(op, "seq_lens", seq_lens);
    check_not_null(op, "view_table", view_table);
    check_nonneg(op, "view_stride", view_stride);
    check_not_null(op, "view_lens", view_lens);
  }
  const int64_t first = kv::pages_for(a, page);
  const int64_t last = kv::pages_for(b, page);
  (void)vk::launch<&window_view_kernel>(dim3(static_cast<uint32_t>(requests)), dim3(256), 0, stream,
                                        block_table, block_table_stride, seq_lens, view_table,
                                        view_stride, view_lens, first, last, page);
}

}  // namespace velkora
