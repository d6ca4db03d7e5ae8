// Argmax over fp32 logits (numerics and the launch rule in sampling.h), and its entry.
#include <algorithm>

#include "device/device_config.h"
#include "sampling/row_ops.h"
#include "sampling/sampling.h"

namespace velkora {
namespace {

constexpr int kArgmaxThreads = 256;
// When rows are cut, a piece is a whole number of the block's load batches (kRowBatch 16-byte
// loads a thread), the row's last piece aside: no thread ends its piece with lone loads.
constexpr int64_t kArgmaxBatch = int64_t{kArgmaxThreads} * sampling::kRowBatch * 4;
static_assert(kArgmaxBatch == 4096);  // the rule sampling.h states

// Block r serves row r. LDS: one word a wave for the reductions.
__global__ void __launch_bounds__(kArgmaxThreads)
    argmax_kernel(const float* logits, int64_t* out, int64_t V) {
  __shared__ uint32_t part[kArgmaxThreads / vk::kWaveSize];
  const int64_t row = blockIdx.x;
  const uint32_t at = sampling::row_argmax<kArgmaxThreads>(logits + row * V, V, part);
  if (threadIdx.x == 0) out[row] = at;
}

// Block (c, r) serves elements [c x chunk, min((c + 1) x chunk, V)) of row r, one of `chunks`
// pieces. Slot words: counters[r] counts the row's finished pieces; the (key, index) pair of piece
// c of row r is at pairs[2 (r x chunks + c)]. The block that finishes a row's last piece combines
// the pairs, writes the index, and returns the pair words and the counter to 0 (the slot's
// contract). LDS: one word a wave, and the last-block flag.
__global__ void __launch_bounds__(kArgmaxThreads)
    argmax_split_kernel(const float* logits, int64_t* out, int64_t V, int64_t chunk,
                        int32_t* counters, uint32_t* pairs, int32_t chunks) {
  __shared__ uint32_t part[kArgmaxThreads / vk::kWaveSize];
  __shared__ int32_t last;
  const uint32_t t = threadIdx.x;
  const int64_t row = blockIdx.y, begin = static_cast<int64_t>(blockIdx.x) * chunk;
  const int64_t n = V - begin < chunk ? V - begin : chunk;
  const sampling::Best mine = sampling::row_best<kArgmaxThreads>(
      logits + row * V + begin, n, static_cast<uint32_t>(begin), part);
  uint32_t* row_pairs = pairs + 2 * row * chunks;
  if (t == 0) {
    row_pairs[2 * blockIdx.x] = mine.key;
    row_pairs[2 * blockIdx.x + 1] = mine.at;
  }
  int32_t* counter = counters + row;
  if (!sampling::arrive_last(counter, chunks, &last)) return;
  uint32_t best = 0, at = 0xffffffffu;
  for (int32_t c = static_cast<int32_t>(t); c < chunks; c += kArgmaxThreads) {
    const uint32_t key = row_pairs[2 * c], idx = row_pairs[2 * c + 1];
    if (key > best || (key == best && idx < at)) best = key, at = idx;
  }
  const uint32_t top = sampling::block_reduce<kArgmaxThreads>(best, sampling::MaxOp{}, part);
  const uint32_t idx = sampling::block_reduce<kArgmaxThreads>(best == top ? at : 0xffffffffu,
                                                              sampling::MinOp{}, part);
  if (t == 0) out[row] = idx == 0xffffffffu ? 0u : idx;
  for (int32_t c = static_cast<int32_t>(t); c < 2 * chunks; c += kArgmaxThreads) row_pairs[c] = 0;
  if (t == 0) vk::atomic_exch(counter, 0);
}

}  // namespace

void sampling_argmax(const float* logits, int64_t* out, int64_t rows, int64_t V,
                     hipStream_t stream) {
  if (rows == 0) return;
  // Pieces a row: at most a compute unit each and at most V / kArgmaxBatch; the piece length
  // rounded up to whole batches.
  const int64_t want = std::min<int64_t>(device_num_cus() / rows, V / kArgmaxBatch);
  if (want >= 2) {
    const int64_t chunk = ((V + want - 1) / want + kArgmaxBatch - 1) / kArgmaxBatch * kArgmaxBatch;
    const int64_t chunks = (V + chunk - 1) / chunk;
    int32_t* slot = splitk_counter_slot(static_cast<int32_t>(rows + 2 * rows * chunks));
    if (chunks >= 2 && slot != nullptr) {
      (void)vk::launch<&argmax_split_kernel>(
          dim3(static_cast<uint32_t>(chunks), static_cast<uint32_t>(rows)), dim3(kArgmaxThreads), 0,
          stream, logits, out, V, chunk, slot, reinterpret_cast<uint32_t*>(slot + rows),
          static_cast<int32_t>(chunks));
      return;
    }
  }
  (void)vk::launch<&argmax_kernel>(dim3(static_cast<uint32_t>(rows)), dim3(kArgmaxThreads), 0, stream,
                             logits, out, V);
}

}  // namespace velkora
