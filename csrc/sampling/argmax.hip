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

constexpr int kArgmaxWaves = kArgmaxThreads / vk::kWaveSize;

// The index of a packed best pair; 0 when there was no element (V = 0). A row of NaN has key 0 at
// its first index, so it gives 0 as well.
VK_DEVICE int64_t best_index(uint64_t b) {
  const uint32_t at = sampling::unpack_best(b).at;
  return at == 0xffffffffu ? 0 : at;
}

// Block r serves row r. LDS: one packed pair a wave.
__global__ void __launch_bounds__(kArgmaxThreads)
    argmax_kernel(const float* logits, int64_t* out, int64_t V) {
  __shared__ uint64_t part[kArgmaxWaves];
  const int64_t row = blockIdx.x;
  const uint32_t t = threadIdx.x;
  const sampling::Best b = sampling::thread_best<kArgmaxThreads>(logits + row * V, V, 0, t);
  const uint64_t best = sampling::block_best<kArgmaxThreads>(sampling::pack_best(b.key, b.at), part);
  if (t == 0) out[row] = best_index(best);
}

// Block (c, r) serves elements [c x chunk, min((c + 1) x chunk, V)) of row r, one of `chunks`
// pieces. Slot words: counters[r] counts the row's finished pieces; the (key, index) pair of piece
// c of row r is at pairs[2 (r x chunks + c)]. Wave 0 finishes the block: thread 0 leaves the
// piece's pair and arrives on the counter; in the block that arrives last, wave 0 combines the
// row's pairs (a lane a piece, then across the wave in registers), writes the index, and returns
// the pair words and the counter to 0 (the slot's contract). LDS: one packed pair a wave.
__global__ void __launch_bounds__(kArgmaxThreads)
    argmax_split_kernel(const float* logits, int64_t* out, int64_t V, int64_t chunk,
                        int32_t* counters, uint32_t* pairs, int32_t chunks) {
  __shared__ uint64_t part[kArgmaxWaves];
  const uint32_t t = threadIdx.x;
  const int64_t row = blockIdx.y, begin = static_cast<int64_t>(blockIdx.x) * chunk;
  const int64_t n = V - begin < chunk ? V - begin : chunk;
  const sampling::Best b = sampling::thread_best<kArgmaxThreads>(
      logits + row * V + begin, n, static_cast<uint32_t>(begin), t);
  const uint64_t mine = sampling::block_best<kArgmaxThreads>(sampling::pack_best(b.key, b.at), part);
  if (t >= vk::kWaveSize) return;
  uint32_t* row_pairs = pairs + 2 * row * chunks;
  int32_t* counter = counters + row;
  int32_t arrived = 0;
  if (t == 0) {
    const sampling::Best m = sampling::unpack_best(mine);
    row_pairs[2 * blockIdx.x] = m.key;
    row_pairs[2 * blockIdx.x + 1] = m.at;
    __threadfence();  // the pair before the arrival
    arrived = vk::atomic_add(counter, 1);
  }
  if (vk::readfirstlane(arrived) != chunks - 1) return;
  __threadfence();  // every piece's pair after the arrival
  uint64_t best = 0;
  for (int32_t c = static_cast<int32_t>(t); c < chunks; c += vk::kWaveSize)
    best = sampling::max_u64(best, sampling::pack_best(row_pairs[2 * c], row_pairs[2 * c + 1]));
  best = sampling::wave_best(best);
  if (t == 0) out[row] = best_index(best);
  for (int32_t c = static_cast<int32_t>(t); c < 2 * chunks; c += vk::kWaveSize) row_pairs[c] = 0;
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
