// fp8 round trip of key/value rows: the entry's checks and the kernel, one wave per block of 64.
#include "attention/mla/fp8_kv_quantize.h"

#include <velkora/report.h>

#include <limits>

#include "device/checks.h"

namespace velkora {
namespace {

constexpr const char* kSrc = "csrc\\attention\\mla\\fp8_kv_quantize";
constexpr int kSplitLine = 61;

// Eight quantization blocks a block of 256 threads, one wave each; block b is block b % blocks of
// row b / blocks. Lane l reads and writes values l and l + 32 of its block, two bytes each (rows
// start D values apart, and D may be any size the split allows, odd included).
__global__ void __launch_bounds__(256)
    dsv4_fp8_kv_quantize_kernel(vk::bf16* x, int32_t D, int32_t blocks, int64_t total) {
  const int64_t b = static_cast<int64_t>(blockIdx.x) * 8 + threadIdx.x / 32;
  if (b >= total) return;
  const int64_t row = b / blocks;
  vk::bf16* p = x + row * D + (b - row * blocks) * fp8kv::kBlock;
  const uint32_t l = vk::lane_id();
  vk::bf16 ya, yb;
  fp8kv::block_round_trip(p[l].to_float(), p[l + 32].to_float(), ya, yb);
  p[l] = ya;
  p[l + 32] = yb;
}

}  // namespace

// The Part's split check comes first (after the zero-row return); then what it lets through that
// the kernel cannot serve: a negative rope tail (a multiple of 64 past the row), a D beyond the
// kernel's int32 stride, and row counts the grid cannot hold. The split rule is shared with the
// key/value compressor, which reports it from its own unit.
//
// D - rope_dims is formed in two's complement, so no pair of arguments overflows; a wrapped
// difference fails the split check or the range checks after it.
//
// The blocks of a row are its first (D - rope_dims) / 64 x 64 values; a rope tail of 0 quantizes
// the whole row. The tail itself is never read.
//
// The grid: rows x blocks / 8 blocks of 256 threads, eight quantization blocks each; a block of
// threads may span two rows, since each wave finds its own row.
//
// Loads are two bytes a lane: a row of D = 100 starts 200 bytes after the one before it, so the
// blocks are not 16-byte aligned in general; the block's 128 bytes are still read by one wave in
// two coalesced 64-byte runs.
//
// The launch is the only enqueue; the export reports its status through hipGetLastError(), and
// a call refused here enqueues nothing.
void dsv4_fp8_kv_quantize(vk::bf16* x, int64_t D, int64_t rope_dims, int64_t rows,
                          hipStream_t stream) {
  constexpr const char* op = "dsv4_fp8_kv_quantize";
  if (rows == 0) return;
  const int64_t q =
      static_cast<int64_t>(static_cast<uint64_t>(D) - static_cast<uint64_t>(rope_dims));
  if (q <= 0 || q % fp8kv::kBlock != 0)
    fatal(kSrc, kSplitLine,
          "dsv4_fp8_kv_quantize: %lld quantized dims must be a positive multiple of %d",
          static_cast<long long>(q), fp8kv::kBlock);
  check_nonneg(op, "rope_dims", rope_dims);
  check_range(op, "D", D, 1, std::numeric_limits<int32_t>::max());
  const int64_t blocks = q / fp8kv::kBlock;
  check_range(op, "rows", rows, 1, grid_rows(blocks, 8));
  check_not_null(op, "x", x);
  const int64_t total = checked_mul(op, rows, blocks);
  (void)vk::launch<&dsv4_fp8_kv_quantize_kernel>(dim3(static_cast<uint32_t>((total + 7) / 8)),
                                                 dim3(256), 0, stream, x,
                                                 static_cast<int32_t>(D),
                                                 static_cast<int32_t>(blocks), total);
}

}  // namespace velkora
