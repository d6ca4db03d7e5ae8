// Top-k / top-p filter of probability rows into k candidate slots (numerics and the selection
// method in sampling.h), and its entry.
#include <velkora/report.h>

#include "device/device_config.h"
#include "sampling/row_ops.h"
#include "sampling/sampling.h"

namespace velkora {
namespace {

constexpr const char* kSrc = "csrc\\sampling\\topk_topp";
constexpr int kWidthLine = 12;
constexpr int kVocabLine = 14;

// Entries gathered for the final sort: an entry is (key << 32) | ~id, so one descending order of
// the 64-bit values is descending probability with ties to the smaller id. 0 (the key of NaN with
// id 2^32 - 1) pads the sort.
constexpr int kGatherCap = 2048;
// Key bits a radix pass resolves: 11, 11, 10.
VK_HD constexpr int digit_bits(int pass) { return pass < 2 ? 11 : 10; }

VK_DEVICE uint64_t entry(uint32_t key, int64_t id) {
  return static_cast<uint64_t>(key) << 32 | static_cast<uint32_t>(~static_cast<uint32_t>(id));
}

// The selection state of a row cut over blocks, in the words of a whole split-K counter slot: the
// histogram launches' counter, the threshold key's resolved high bits and their count, the keys
// above every key with that prefix, the status (kSelecting, then kGather: gather the keys at or
// above lo, or kTies: lo is the exact k-th key and too many keys equal it), lo, the gather
// launch's counter and the count of gathered ids; then the pass's histogram, which once the
// selection has ended holds the gathered ids (at most kGatherCap); then, with kTies, each piece's
// count of keys equal to lo.
enum TopkWord : int { kCounter, kPrefix, kResolved, kAbove, kStatus, kLo, kGatherCounter, kGathered,
                      kHist };
enum TopkStatus : uint32_t { kSelecting, kGather, kTies };
constexpr int kHistBins = 1 << digit_bits(0);
static_assert(kHistBins == kGatherCap);
constexpr int kTieCounts = kHist + kHistBins;
// Pieces a cut row may have: one tie count each after the histogram.
constexpr int64_t kMaxCutPieces = kSplitkMaxTiles - kTieCounts;
constexpr int kHistThreads = 256;
// The row piece of one histogram block: one load batch (kRowBatch 16-byte loads a thread).
constexpr int64_t kHistChunk = int64_t{kHistThreads} * sampling::kRowBatch * 4;

// One radix step from a pass's histogram `hist` of `bins` bins in LDS: the bin that
// holds the need-th largest key counted from the top (need = k - above), into found[0], with the
// count of the bins above it in found[1] and its own count in found[2]. Thread t owns bins / T
// bins counted from the top. Every thread calls it; found is valid on return.
template <int T>
VK_DEVICE void find_bin(const uint32_t* hist, uint32_t bins, uint32_t need, uint32_t* part,
                        uint32_t* found) {
  const uint32_t t = threadIdx.x;
  const uint32_t per = bins / T;
  const uint32_t top = bins - 1 - per * t;
  uint32_t mine = 0;
  for (uint32_t j = 0; j < per; ++j) mine += hist[top - j];
  const uint32_t incl = rows::block_running_sum<T>(mine, static_cast<uint32_t*>(nullptr), part);
  uint32_t run = incl - mine;
  if (run < need && incl >= need) {
    for (uint32_t j = 0; j < per; ++j) {
      const uint32_t h = hist[top - j];
      if (run + h >= need) {
        found[0] = top - j;
        found[1] = run;
        found[2] = h;
        break;
      }
      run += h;
    }
  }
  __syncthreads();
}

// One radix pass of a row cut over blocks: block c counts the keys of elements
// [c x kHistChunk, ...) that carry the resolved prefix into an LDS histogram and adds its non-zero
// bins to the slot's; in the block that arrives last, wave 0 finds the bin holding the need-th
// largest key as the block-a-row kernel's scan does (bins from the top), advances the state and
// returns the histogram and the counter to 0. A launch after the selection ended returns at once.
// LDS: the histogram, the flag.
__global__ void __launch_bounds__(kHistThreads)
    topk_hist_kernel(const float* in_probs, int64_t V, int32_t k, int32_t pass, uint32_t* words) {
  __shared__ uint32_t hist[kHistBins];
  __shared__ int32_t last;
  const uint32_t status = words[kStatus], prefix = words[kPrefix], above = words[kAbove];
  const int resolved = static_cast<int>(words[kResolved]);
  if (status != kSelecting) return;
  const uint32_t t = threadIdx.x;
  const int bits = digit_bits(pass);
  const int shift = 32 - resolved - bits;
  const uint32_t bins = 1u << bits;
  const int64_t begin = static_cast<int64_t>(blockIdx.x) * kHistChunk;
  const int64_t n = V - begin < kHistChunk ? V - begin : kHistChunk;
  for (uint32_t b = t; b < bins; b += kHistThreads) hist[b] = 0;
  __syncthreads();
  sampling::for_row<kHistThreads>(in_probs + begin, n, t, [&](float v, int64_t) {
    const uint32_t key = sampling::order_key(v);
    if (resolved == 0 || key >> (32 - resolved) == prefix)
      vk::atomic_add(&hist[(key >> shift) & (bins - 1)], 1u);
  });
  __syncthreads();
  uint32_t* slot_hist = words + kHist;
  for (uint32_t b = t; b < bins; b += kHistThreads)
    if (hist[b] != 0) vk::atomic_add(&slot_hist[b], hist[b]);
  const int32_t chunks = static_cast<int32_t>(gridDim.x);
  if (!sampling::arrive_last(reinterpret_cast<int32_t*>(words + kCounter), chunks, &last)) return;
  if (t >= vk::kWaveSize) return;
  // Wave 0 finds the bin: lane l owns the `per` bins below bins - per l (the top first), read with
  // 16-byte loads in flight together and returned to 0; a scan over the lanes finds the lane whose
  // bins reach the need-th key, which walks them from the top and advances the state.
  constexpr int kLaneVecs = kHistBins / vk::kWaveSize / 4;
  const uint32_t per = bins / vk::kWaveSize, base = bins - per * (t + 1);
  vk::u32x4 q[kLaneVecs];
  for (int i = 0; i < kLaneVecs; ++i)
    q[i] = 4u * i < per ? vk::load16(slot_hist + base + 4 * i) : vk::u32x4{0, 0, 0, 0};
  uint32_t mine = 0;
  for (int i = 0; i < kLaneVecs; ++i) mine += q[i][0] + q[i][1] + q[i][2] + q[i][3];
  for (int i = 0; i < kLaneVecs; ++i)
    if (4u * i < per) vk::store16(slot_hist + base + 4 * i, vk::u32x4{0, 0, 0, 0});
  uint32_t incl = mine;
  for (int d = 1; d < vk::kWaveSize; d <<= 1) {
    const uint32_t y = vk::shfl_up(incl, d);
    if (t >= static_cast<uint32_t>(d)) incl += y;
  }
  const uint32_t need = static_cast<uint32_t>(k) - above;
  uint32_t run = incl - mine;
  if (run < need && incl >= need) {
    uint32_t bin = 0, count = 0;
    bool done = false;
    for (int i = kLaneVecs - 1; i >= 0; --i)
      for (int e = 3; e >= 0; --e) {
        const uint32_t h = q[i][e];
        if (!done && 4u * i + e < per) {
          if (run + h >= need) {
            bin = base + 4 * i + e;
            count = h;
            done = true;
          } else {
            run += h;
          }
        }
      }
    const uint32_t next = prefix << bits | bin;
    words[kPrefix] = next;
    words[kResolved] = static_cast<uint32_t>(resolved + bits);
    words[kAbove] = above + run;
    if (above + run + count <= kGatherCap) {
      words[kLo] = next << shift;
      words[kStatus] = kGather;
    } else if (pass == 2) {
      words[kLo] = next;
      words[kStatus] = kTies;
    }
  }
  if (t == 0) vk::atomic_exch(reinterpret_cast<int32_t*>(words + kCounter), 0);
}


// Keys of x[begin, end) walked in id order, T elements a step: f(key, i) for each key above lo;
// keys equal to lo are ranked from tie_base in id order and the first `quota` ranks land in
// slots[rank]. Returns tie_base plus the keys equal to lo seen. Every thread calls it.
template <int T, class F>
VK_DEVICE uint32_t rank_ties(const float* x, int64_t begin, int64_t end, uint32_t lo,
                             uint32_t quota, uint32_t tie_base, uint64_t* slots, uint32_t* part,
                             F&& f) {
  const uint32_t t = threadIdx.x;
  for (int64_t base = begin; base < end; base += T) {
    const int64_t i = base + t;
    const bool live = i < end;
    const uint32_t key = live ? sampling::order_key(vk::bits_float(vk::load4(x + i))) : 0;
    if (live && key > lo) f(key, i);
    const bool eq = live && key == lo;
    const uint32_t incl =
        rows::block_running_sum<T>(eq ? 1u : 0u, static_cast<uint32_t*>(nullptr), part);
    const uint32_t rank = tie_base + incl - (eq ? 1u : 0u);
    if (eq && rank < quota) slots[rank] = entry(key, i);
    tie_base += sampling::block_reduce<T>(incl, sampling::MaxOp{}, part);
  }
  return tie_base;
}

// The candidates of row `row` from its gathered entries (gathered_n of them, at least k, at most
// kGatherCap): sorted, filtered by top-p over the first n slots, renormalised and written. LDS:
// `gathered` (the running sums of the top-p stage share its space), a word a wave.
template <int T>
VK_DEVICE void finish_row(uint64_t* gathered, uint32_t gathered_n, int64_t row, int32_t k,
                          int32_t width, const int32_t* row_top_k, const float* row_top_p,
                          float* probs, int64_t* ids, uint32_t* part) {
  static_assert(T == kSamplingMaxK && kGatherCap == 2 * T);
  const uint32_t t = threadIdx.x;
  // ---- sort: bitonic, descending, over a power of two >= max(gathered, width) ----------------------
  uint32_t size = static_cast<uint32_t>(width);
  while (size < gathered_n) size <<= 1;
  for (uint32_t i = gathered_n + t; i < size; i += T) gathered[i] = 0;
  __syncthreads();
  for (uint32_t run = 2; run <= size; run <<= 1) {
    for (uint32_t stride = run >> 1; stride > 0; stride >>= 1) {
      for (uint32_t i = t; i < size / 2; i += T) {
        const uint32_t a = 2 * i - (i & (stride - 1)), b = a + stride;
        const bool desc = (a & run) == 0;
        const uint64_t va = gathered[a], vb = gathered[b];
        if ((va < vb) == desc) {
          gathered[a] = vb;
          gathered[b] = va;
        }
      }
      __syncthreads();
    }
  }

  // ---- top-p over the first n slots, renormalised ------------------------------------------------
  const uint32_t j = t;
  const uint64_t e = j < static_cast<uint32_t>(k) ? gathered[j] : 0;
  const float p = sampling::key_value(static_cast<uint32_t>(e >> 32));
  const int64_t id = static_cast<int64_t>(~static_cast<uint32_t>(e));
  int32_t n = k;
  if (row_top_k) {
    n = row_top_k[row];
    n = n < 1 ? 1 : (n > k ? k : n);
  }
  const float top_p = row_top_p[row];
  float* c = reinterpret_cast<float*>(gathered);
  float* fpart = reinterpret_cast<float*>(part);
  rows::block_running_sum<T>(j < static_cast<uint32_t>(n) ? p : 0.0f, c, fpart);
  const float total = c[n - 1];
  const bool stays = j < static_cast<uint32_t>(n) && (j == 0 || c[j - 1] / total < top_p);
  const uint32_t kept =
      sampling::block_reduce<T>(stays ? static_cast<uint32_t>(T) : j, sampling::MinOp{}, part);
  const float kept_sum = c[kept - 1];
  const float inv = 1.0f / kept_sum;
  if (j < static_cast<uint32_t>(k)) {
    const int64_t at = row * k + j;
    probs[at] = j < kept && kept_sum > 0.0f ? p * inv : 0.0f;
    ids[at] = id;
  }
}

}  // namespace

// Block r serves row r. LDS: the gathered entries (the histograms of the select share their space,
// and so do the running sums of the top-p stage), a word a wave, three words of results.
template <int Threads>
__global__ void __launch_bounds__(Threads)
    topk_topp_kernel(const float* in_probs, float* probs, int64_t* ids, int64_t V, int32_t k,
                     int32_t width, const int32_t* row_top_k, const float* row_top_p) {
  __shared__ uint64_t gathered[kGatherCap];
  __shared__ uint32_t part[Threads / vk::kWaveSize];
  __shared__ uint32_t found[3];
  uint32_t* hist = reinterpret_cast<uint32_t*>(gathered);

  const uint32_t t = threadIdx.x;
  const int64_t row = blockIdx.x;
  const float* x = in_probs + row * V;

  // ---- radix select of the k-th largest key ----------------------------------------------------
  uint32_t prefix = 0;  // the threshold key's resolved high bits
  int resolved = 0;
  uint32_t above = 0;   // keys above every key with this prefix
  uint32_t lo = 0;      // keys at or above lo are gathered
  bool ties = false;    // lo is the exact k-th key and too many keys equal it
  for (int pass = 0; pass < 3; ++pass) {
    const int bits = digit_bits(pass);
    const int shift = 32 - resolved - bits;
    const uint32_t bins = 1u << bits;
    for (uint32_t b = t; b < bins; b += Threads) hist[b] = 0;
    __syncthreads();
    sampling::for_row<Threads>(x, V, t, [&](float v, int64_t) {
      const uint32_t key = sampling::order_key(v);
      if (resolved == 0 || key >> (32 - resolved) == prefix)
        vk::atomic_add(&hist[(key >> shift) & (bins - 1)], 1u);
    });
    __syncthreads();
    find_bin<Threads>(hist, bins, static_cast<uint32_t>(k) - above, part, found);
    const uint32_t bin = found[0], count = found[2];
    above += found[1];
    prefix = prefix << bits | bin;
    resolved += bits;
    __syncthreads();
    if (above + count <= kGatherCap) {
      lo = prefix << shift;
      break;
    }
    if (pass == 2) {
      lo = prefix;
      ties = true;
    }
  }

  // ---- gather ----------------------------------------------------------------------------------
  if (t == 0) found[0] = 0;
  __syncthreads();
  const auto take = [&](uint32_t key, int64_t i) {
    gathered[vk::atomic_add(&found[0], 1u)] = entry(key, i);
  };
  uint32_t gathered_n;
  if (!ties) {
    sampling::for_row<Threads>(x, V, t, [&](float v, int64_t i) {
      const uint32_t key = sampling::order_key(v);
      if (key >= lo) take(key, i);
    });
    __syncthreads();
    gathered_n = found[0];
  } else {
    // Keys above lo land in any order (the sort orders them); keys equal to lo are ranked in id
    // order and the first k - above of them kept.
    (void)rank_ties<Threads>(x, 0, V, lo, static_cast<uint32_t>(k) - above, 0, gathered + above,
                             part, take);
    __syncthreads();
    gathered_n = static_cast<uint32_t>(k);
  }
  finish_row<Threads>(gathered, gathered_n, row, k, width, row_top_k, row_top_p, probs, ids, part);
}

template __global__ void topk_topp_kernel<kSamplingMaxK>(const float*, float*, int64_t*, int64_t,
                                                         int32_t, int32_t, const int32_t*,
                                                         const float*);

namespace {

// The gather of a row cut over blocks, after its radix passes (the state in `words`): block c
// reads piece c (kHistChunk elements) once, lists in LDS the ids of its keys at or above lo (with
// kTies, above lo, and counts its keys equal to lo into the piece's tie count), reserves room for
// them with one atomic on the gathered count and copies them to the slot. The block that arrives
// last reads the values at the gathered ids back (the ids are distinct and the sort orders entries
// by key then id, so the order they landed in does not matter); with kTies it ranks the keys equal
// to lo in id order over the pieces that hold any, in order, until k - above are taken, as the
// block a row does; then it returns every slot word it used to 0 and finishes the row as the block
// a row does. LDS: the gathered entries (the piece's id list shares their space), a word a wave,
// two words, the flag.
__global__ void __launch_bounds__(kSamplingMaxK)
    topk_gather_kernel(const float* in_probs, float* probs, int64_t* ids, int64_t V, int32_t k,
                       int32_t width, const int32_t* row_top_k, const float* row_top_p,
                       uint32_t* words) {
  constexpr int T = kSamplingMaxK;
  __shared__ uint64_t gathered[kGatherCap];
  __shared__ uint32_t part[T / vk::kWaveSize];
  __shared__ uint32_t found[2];
  __shared__ int32_t last;
  uint32_t* listed = reinterpret_cast<uint32_t*>(gathered);
  const uint32_t t = threadIdx.x;
  const uint32_t above = words[kAbove], lo = words[kLo];
  const bool ties = words[kStatus] == kTies;
  const int64_t begin = static_cast<int64_t>(blockIdx.x) * kHistChunk;
  const int64_t n = V - begin < kHistChunk ? V - begin : kHistChunk;
  if (t == 0) found[0] = 0;
  __syncthreads();
  // At most kGatherCap keys of the row are at or above lo (with kTies, fewer than k above it).
  uint32_t equal = 0;
  sampling::for_row<T>(in_probs + begin, n, t, [&](float v, int64_t i) {
    const uint32_t key = sampling::order_key(v);
    if (key > lo || (key == lo && !ties))
      listed[vk::atomic_add(&found[0], 1u)] = static_cast<uint32_t>(begin + i);
    equal += key == lo ? 1u : 0u;
  });
  if (ties) {
    const uint32_t e = sampling::block_reduce<T>(equal, sampling::AddOp{}, part);
    if (t == 0) words[kTieCounts + blockIdx.x] = e;
  }
  __syncthreads();
  const uint32_t mine = found[0];
  if (mine != 0) {
    if (t == 0) found[1] = vk::atomic_add(&words[kGathered], mine);
    __syncthreads();
    const uint32_t at = kHist + found[1];
    for (uint32_t j = t; j < mine; j += T) words[at + j] = listed[j];
  }
  const int32_t pieces = static_cast<int32_t>(gridDim.x);
  if (!sampling::arrive_last(reinterpret_cast<int32_t*>(words + kGatherCounter), pieces, &last))
    return;

  const uint32_t listed_n = words[kGathered];
  for (uint32_t j = t; j < listed_n; j += T) {
    const uint32_t id = words[kHist + j];
    words[kHist + j] = 0;
    gathered[j] = entry(sampling::order_key(vk::bits_float(vk::load4(in_probs + id))), id);
  }
  uint32_t gathered_n = listed_n;
  if (ties) {
    const uint32_t quota = static_cast<uint32_t>(k) - above;
    uint32_t taken = 0;
    for (int32_t c = 0; c < pieces && taken < quota; ++c) {
      if (words[kTieCounts + c] == 0) continue;
      const int64_t from = static_cast<int64_t>(c) * kHistChunk;
      const int64_t to = V - from < kHistChunk ? V : from + kHistChunk;
      taken = rank_ties<T>(in_probs, from, to, lo, quota, taken, gathered + above, part,
                           [](uint32_t, int64_t) {});
    }
    __syncthreads();
    for (int32_t c = static_cast<int32_t>(t); c < pieces; c += T) words[kTieCounts + c] = 0;
    gathered_n = static_cast<uint32_t>(k);
  }
  __syncthreads();
  if (t < kHist && t != kGatherCounter) words[t] = 0;
  if (t == 0) vk::atomic_exch(reinterpret_cast<int32_t*>(words + kGatherCounter), 0);
  finish_row<T>(gathered, gathered_n, 0, k, width, row_top_k, row_top_p, probs, ids, part);
}

}  // namespace

void sampling_topk_topp(const float* in_probs, float* probs, int64_t* ids, int64_t rows, int64_t V,
                        int64_t k, const int32_t* row_top_k, const float* row_top_p,
                        hipStream_t stream) {
  if (static_cast<uint64_t>(k - 1) >= static_cast<uint64_t>(kSamplingMaxK))
    fatal(kSrc, kWidthLine, "top_k width must be in 1..%d (got %lld)", kSamplingMaxK,
          static_cast<long long>(k));
  if (k > V)
    fatal(kSrc, kVocabLine, "top_k (%lld) cannot exceed the vocabulary (%lld)",
          static_cast<long long>(k), static_cast<long long>(V));
  if (rows == 0) return;
  int32_t width = 1;
  while (width < k) width <<= 1;
  // One row of 2..kMaxCutPieces histogram pieces is cut over the compute units: a launch a radix
  // pass, then a launch that gathers a piece a block and whose last block finishes the row.
  const int64_t pieces = V / kHistChunk + (V % kHistChunk != 0);
  if (rows == 1 && pieces >= 2 && pieces <= kMaxCutPieces) {
    if (uint32_t* words = reinterpret_cast<uint32_t*>(splitk_counter_slot(kSplitkMaxTiles))) {
      const dim3 grid(static_cast<uint32_t>(pieces));
      for (int32_t pass = 0; pass < 3; ++pass)
        (void)vk::launch<&topk_hist_kernel>(grid, dim3(kHistThreads), 0, stream, in_probs, V,
                                            static_cast<int32_t>(k), pass, words);
      (void)vk::launch<&topk_gather_kernel>(grid, dim3(kSamplingMaxK), 0, stream, in_probs, probs,
                                            ids, V, static_cast<int32_t>(k), width, row_top_k,
                                            row_top_p, words);
      return;
    }
  }
  (void)vk::launch<&topk_topp_kernel<kSamplingMaxK>>(dim3(static_cast<uint32_t>(rows)),
                                                     dim3(kSamplingMaxK), 0, stream, in_probs,
                                                     probs, ids, V, static_cast<int32_t>(k), width,
                                                     row_top_k, row_top_p);
}

}  // namespace velkora
