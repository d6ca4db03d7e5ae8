// The indexer's top-k selection and mask plane (indexer_topk_mask.h, docs/dsv4_indexer.md).
//
// One 256-thread block a row. Scores become order-preserving 32-bit keys (NaN lowest, -0 as +0).
// Unless the row takes all of its candidates or none, a radix select over the keys finds the k-th
// largest key T and how many keys equal to T the selection takes (the first ones by position).
// Then one sweep in position order marks the chosen positions; a scan of (above T, equal to T)
// counts gives each its rank, so `sel` comes out ascending without a sort.
//  - Rows of at most 8192 candidates (a decode row of up to 32k tokens at ratio 4) take the held
//    path: each thread loads its 32 consecutive scores once and keeps their keys in registers; the
//    passes skip the bits every key shares, resolve 7 bits each with one barrier, and stop as soon
//    as the threshold's bin is taken whole; the sweep is one block scan.
//  - Longer rows read the row again for every pass (8 bits a pass, an LDS histogram); the
//    selection-only instances copy the keys of the bin that holds T into LDS during the second
//    pass when they fit (2N keys), and run the last two passes there. Their sweep takes 1024
//    positions a step.
#include "attention/mla/indexer_topk_mask.h"

#include <velkora/device.h>
#include <velkora/report.h>

#include <limits>
#include <type_traits>

#include "device/checks.h"

namespace velkora {
namespace {

constexpr const char* kSrc = "csrc\\attention\\mla\\indexer_topk_mask";
constexpr int kCountLine = 30;  // negative counts and strides, rows beyond the grid
constexpr int kNullLine = 31;   // null arrays the kernel reads
constexpr int kRatioLine = 477;
constexpr int kFitLine = 478;
constexpr int kMaskStrideLine = 480;
constexpr int kSelCntLine = 483;
constexpr int kSelStrideLine = 486;

constexpr int kThreads = 256;
constexpr int kWaves = kThreads / vk::kWaveSize;
constexpr int kStep = 4 * kThreads;  // positions a sweep step: four adjacent ones a thread

// Block state of every instance: the histogram (then, in the mask-only instance, the scan's wave
// sums; on the held path two histograms of 128 bins), a spare word, the key prefix found so far and
// the keys still wanted (on the held path first the largest key and the complement of the smallest).
struct MaskLds {
  uint32_t hist[256];
  uint32_t spare, prefix, want;
};
// With a selection: the scan's wave sums and the selection's size, which the -1 fill reads.
struct SelMaskLds : MaskLds {
  uint32_t wave_sum[kWaves];
  uint32_t taken;
};
// Selection only: the keys of the threshold's bin, when they fit.
template <int N>
struct SelLds : SelMaskLds {
  uint32_t buf_count, buf_on;
  uint32_t buf[2 * N];
};
template <bool SEL, bool MASK, int N>
using TopkLds = std::conditional_t<SEL, std::conditional_t<MASK, SelMaskLds, SelLds<N>>, MaskLds>;
static_assert(sizeof(MaskLds) == 1036 && sizeof(SelMaskLds) == 1072);
static_assert(sizeof(SelLds<1024>) == 9272 && sizeof(SelLds<2048>) == 17464);

VK_DEVICE uint32_t sort_key(float f) {
  const uint32_t u = vk::float_bits(f);
  if ((u & 0x7fffffffu) > 0x7f800000u) return 0;  // NaN ranks below -inf
  if (u == 0x80000000u) return 0x80000000u;        // -0 ties with +0
  return (u & 0x80000000u) ? ~u : (u | 0x80000000u);
}

// The four scores at j .. j + 3 as keys; positions at or past `bound` read nothing.
VK_DEVICE void keys4(const float* row, int64_t j, int64_t bound, bool aligned, uint32_t (&k)[4]) {
  if (aligned && j + 4 <= bound) {
    const vk::f32x4 v = __builtin_bit_cast(vk::f32x4, vk::load16(row + j));
    for (int i = 0; i < 4; ++i) k[i] = sort_key(v[i]);
    return;
  }
  for (int i = 0; i < 4; ++i) k[i] = j + i < bound ? sort_key(row[j + i]) : 0;
}

// (p + 1) / ratio without overflow at the top of the int64 range.
VK_DEVICE int64_t blocks_complete(int64_t p, int64_t ratio) {
  return p >= 0 ? p / ratio + (p % ratio + 1) / ratio : (p + 1) / ratio;
}

// Inclusive sum of v over lanes 0..lane, in registers: after the step of mask d, `group` is the sum
// over the lane's aligned group of 2d lanes and the result the sum over its lanes up to this one.
VK_DEVICE uint32_t wave_inclusive_sum(uint32_t v, int lane) {
  uint32_t incl = v, group = v;
  auto step = [&](uint32_t o, int d) {
    if (lane & d) incl += o;
    group += o;
  };
  step(vk::shfl_xor_reg<1>(group), 1);
  step(vk::shfl_xor_reg<2>(group), 2);
  step(vk::shfl_xor_reg<4>(group), 4);
  step(vk::shfl_xor_reg<8>(group), 8);
  step(vk::shfl_xor_reg<16>(group), 16);
  return incl;
}

// Exclusive scan of v over the block and its total; every thread calls it. `sums` holds a word
// per wave; the call starts by writing it and ends after a barrier that follows its last read.
VK_DEVICE uint32_t block_scan(uint32_t v, uint32_t* sums, uint32_t& total) {
  const int t = static_cast<int>(threadIdx.x);
  const int wave = t / vk::kWaveSize, lane = t % vk::kWaveSize;
  const uint32_t incl = wave_inclusive_sum(v, lane);
  if (lane == vk::kWaveSize - 1) sums[wave] = incl;
  __syncthreads();
  uint32_t before = incl - v;
  total = 0;
  for (int w = 0; w < kWaves; ++w) {
    const uint32_t s = sums[w];
    if (w < wave) before += s;
    total += s;
  }
  __syncthreads();
  return before;
}

// ---- rows of at most 8192 candidates: the keys stay in registers --------------------------------

constexpr int kHeld = 32;                          // keys a thread holds
constexpr int64_t kHeldRow = int64_t{kThreads} * kHeld;  // candidates the held path takes
constexpr int kDigitBits = 7;                      // bits a pass resolves: two 128-bin histograms
constexpr int kBins = 1 << kDigitBits;
static_assert(2 * kBins == sizeof(MaskLds::hist) / sizeof(uint32_t));

// Bytes [0, n) of p set to 0 by the whole block, 16 bytes a store where p allows.
VK_DEVICE void zero_bytes(int8_t* p, int64_t n) {
  const int t = static_cast<int>(threadIdx.x);
  const int64_t head = (16 - static_cast<int64_t>(reinterpret_cast<uintptr_t>(p) % 16)) % 16;
  const int64_t lead = head < n ? head : n;
  if (t < lead) p[t] = 0;
  const int64_t body = (n - lead) / 16;
  for (int64_t i = t; i < body; i += kThreads) vk::store16(p + lead + 16 * i, vk::u32x4{0, 0, 0, 0});
  for (int64_t i = lead + 16 * body + t; i < n; i += kThreads) p[i] = 0;
}

// Thread t holds the keys of positions 32 t .. 32 t + 31 (nv of them candidates). The keys' common
// high bits come from the block's largest and smallest key; then each radix pass resolves 7 more
// bits of the k-th largest key with an LDS histogram, counting only the keys that carry the bits
// resolved so far. The passes alternate between two histograms that are never cleared: every wave
// reads a whole histogram after the pass's barrier (lane l the 4 bins 124 - 4 l .. 127 - 4 l, the
// top first) and subtracts what it read there two passes before, so a pass costs one barrier. The
// passes end when the bin that holds the k-th key is taken whole (its lowest key and its count
// become the threshold) or all 32 bits are resolved. Every decision is made by every wave alike.
// Returns the threshold key lo and how many keys equal to lo are taken (need_eq), in position order.
// The caller has zeroed both histograms and the two words and passed a barrier since.
VK_DEVICE void held_threshold(const uint32_t (&key)[kHeld], int nv, int64_t k, MaskLds& lds,
                              uint32_t& lo, int64_t& need_eq) {
  const int t = static_cast<int>(threadIdx.x), lane = t % vk::kWaveSize;
  uint32_t hi = 0, nlo = 0;
  for (int i = 0; i < kHeld; ++i)
    if (i < nv) {
      hi = key[i] > hi ? key[i] : hi;
      nlo = ~key[i] > nlo ? ~key[i] : nlo;
    }
  auto wave_max = [](uint32_t v) {
    uint32_t o = vk::shfl_xor_reg<16>(v);
    v = o > v ? o : v;
    o = vk::shfl_xor_reg<8>(v);
    v = o > v ? o : v;
    o = vk::shfl_xor_reg<4>(v);
    v = o > v ? o : v;
    o = vk::shfl_xor_reg<2>(v);
    v = o > v ? o : v;
    o = vk::shfl_xor_reg<1>(v);
    return o > v ? o : v;
  };
  hi = wave_max(hi);
  nlo = wave_max(nlo);
  if (lane == 0) {
    vk::atomic_max(&lds.prefix, hi);
    vk::atomic_max(&lds.want, nlo);
  }
  __syncthreads();
  hi = lds.prefix;
  const uint32_t diff = hi ^ ~lds.want;
  if (diff == 0) {  // every candidate has the same key: the first k of them
    lo = hi;
    need_eq = k;
    return;
  }
  int resolved = __builtin_clz(diff);
  uint32_t hmask = resolved == 0 ? 0u : ~0u << (32 - resolved);
  uint32_t bits_so_far = hi & hmask;
  uint32_t want = static_cast<uint32_t>(k);
  uint32_t seen[4] = {0, 0, 0, 0}, seen_other[4] = {0, 0, 0, 0};
  for (int pass = 0;; ++pass) {
    const int bits = 32 - resolved < kDigitBits ? 32 - resolved : kDigitBits;
    const int shift = 32 - resolved - bits;
    const uint32_t dmask = (1u << bits) - 1;
    uint32_t* hist = lds.hist + kBins * (pass & 1);
    for (int i = 0; i < kHeld; ++i)
      if (i < nv && (key[i] & hmask) == bits_so_far)
        vk::atomic_add(&hist[(key[i] >> shift) & dmask], 1u);
    __syncthreads();
    const int base = kBins - 4 - 4 * lane;
    uint32_t v[4], c[4], mine = 0;
    for (int e = 0; e < 4; ++e) v[e] = hist[base + e];  // the block state is only 4-byte aligned
    for (int e = 0; e < 4; ++e) {
      c[e] = v[e] - seen[e];
      mine += c[e];
      seen[e] = seen_other[e];  // the next pass reads the other histogram
      seen_other[e] = v[e];
    }
    const uint32_t incl = wave_inclusive_sum(mine, lane);
    // The lane whose bins reach the want-th key walks them from the top.
    uint32_t run = incl - mine, bin = 0, count = 0;
    const bool holds = run < want && want <= incl;
    if (holds) {
      bool found = false;
      for (int e = 3; e >= 0; --e)
        if (!found) {
          if (run + c[e] >= want) {
            bin = static_cast<uint32_t>(base + e);
            count = c[e];
            found = true;
          } else {
            run += c[e];
          }
        }
    }
    const int src = __builtin_ctz(vk::ballot(holds));
    bin = vk::shfl(bin, src);
    run = vk::shfl(run, src);
    count = vk::shfl(count, src);
    want -= run;
    bits_so_far |= bin << shift;
    hmask |= dmask << shift;
    resolved += bits;
    if (want == count || resolved == 32) {
      lo = bits_so_far;
      need_eq = want;
      return;
    }
  }
}

// The whole row on the held path: the keys of at most 8192 candidates in registers, then one scan
// in position order writes the selection and the mask.
template <bool SEL, bool MASK>
VK_DEVICE void held_row(const float* row, int8_t* mask_row, int32_t* sel_row, int64_t bound,
                        int64_t k, int64_t scores_stride, bool aligned, MaskLds& lds,
                        uint32_t* sums) {
  const int t = static_cast<int>(threadIdx.x);
  const int64_t j0 = int64_t{kHeld} * t;
  const int64_t left = bound - j0;
  const int nv = left <= 0 ? 0 : left >= kHeld ? kHeld : static_cast<int>(left);
  const bool take_all = k == bound;  // every candidate (also none at bound 0)
  uint32_t lo = 0xffffffffu;          // k = 0: above every key, nothing taken
  int64_t need_eq = 0;
  uint32_t key[kHeld] = {};
  if (!take_all && k > 0) {
    // All loads first, so their round trips overlap; the keys after.
    float f[kHeld];
    if (aligned && nv == kHeld) {
      vk::f32x4 v[kHeld / 4];
      for (int g = 0; g < kHeld / 4; ++g)
        v[g] = __builtin_bit_cast(vk::f32x4, vk::load16(row + j0 + 4 * g));
      for (int i = 0; i < kHeld; ++i) f[i] = v[i / 4][i % 4];
    } else {
      for (int i = 0; i < kHeld; ++i) f[i] = i < nv ? row[j0 + i] : 0.f;
    }
    // The block state starts at 0 while the loads are in flight.
    lds.hist[t] = 0;  // both histograms: 256 words, a word a thread
    if (t == 0) {
      lds.prefix = 0;  // the largest key
      lds.want = 0;    // ~ the smallest key
    }
    __syncthreads();
    for (int i = 0; i < kHeld; ++i) key[i] = sort_key(f[i]);
    held_threshold(key, nv, k, lds, lo, need_eq);
    if constexpr (!SEL) __syncthreads();  // the scan's wave sums overlay the histograms
  }
  uint32_t gt_bits = 0, eq_bits = 0;
  for (int i = 0; i < kHeld; ++i) {
    const bool cand = i < nv;
    const bool gt = cand && (take_all || key[i] > lo);
    const bool eq = cand && !take_all && key[i] == lo;
    gt_bits |= static_cast<uint32_t>(gt) << i;
    eq_bits |= static_cast<uint32_t>(eq) << i;
  }
  const auto g = static_cast<uint32_t>(__builtin_popcount(gt_bits));
  const auto e = static_cast<uint32_t>(__builtin_popcount(eq_bits));
  uint32_t total;
  const uint32_t before = block_scan(g | e << 16, sums, total);
  // Counts stay below 2^14 here: 32-bit ranks.
  const uint32_t need = static_cast<uint32_t>(need_eq);
  uint32_t gb = before & 0xffffu, eb = before >> 16, chosen = 0;
  for (int i = 0; i < kHeld; ++i) {
    const uint32_t gt = gt_bits >> i & 1u, eq = eq_bits >> i & 1u;
    const bool take = gt != 0 || (eq != 0 && eb < need);
    if constexpr (SEL) {
      if (take) sel_row[gb + (eb < need ? eb : need)] = static_cast<int32_t>(j0) + i;
    }
    chosen |= static_cast<uint32_t>(take) << i;
    gb += gt;
    eb += eq;
  }
  if constexpr (MASK) {
    // Bytes j0 .. j0 + 31 of the thread, then the columns past the held ones up to scores_stride.
    int8_t* m = mask_row + j0;
    if (j0 + kHeld <= scores_stride && reinterpret_cast<uintptr_t>(m) % 16 == 0) {
      vk::u32x4 v[2];
      for (int w = 0; w < 8; ++w)  // nibble w of chosen: four bytes of 0 or 1
        v[w / 4][w % 4] = ((chosen >> (4 * w)) & 15u) * 0x00204081u & 0x01010101u;
      vk::store16(m, v[0]);
      vk::store16(m + 16, v[1]);
    } else {
      for (int i = 0; i < kHeld; ++i)
        if (j0 + i < scores_stride) m[i] = static_cast<int8_t>(chosen >> i & 1u);
    }
    if (scores_stride > kHeldRow) zero_bytes(mask_row + kHeldRow, scores_stride - kHeldRow);
  }
}

template <bool SEL, bool MASK, int N>
__global__ __launch_bounds__(kThreads) void dsv4_indexer_topk_mask_kernel(
    const float* scores, int8_t* mask, int32_t* sel, int32_t* sel_cnt, const int64_t* pos,
    const int32_t* req, const int32_t* n_entries, int64_t scores_stride, int64_t mask_stride,
    int64_t sel_stride, int32_t ratio, int32_t topk, bool aligned) {
  __shared__ TopkLds<SEL, MASK, N> lds;
  constexpr bool kBuffer = SEL && !MASK;
  const int64_t r = blockIdx.x;
  const int t = static_cast<int>(threadIdx.x);
  const float* row = scores + r * scores_stride;

  // The row's candidate bound and selection size, the same in every thread.
  int64_t b = blocks_complete(pos[r], ratio);
  const int64_t entries = n_entries[req[r]];
  b = b < entries ? b : entries;
  b = b < scores_stride ? b : scores_stride;
  b = b < 0 ? 0 : b;
  const int64_t row_k = topk <= 0 ? 0 : (topk < b ? topk : b);

  uint32_t* sums;  // the block scans' wave sums
  if constexpr (SEL)
    sums = lds.wave_sum;
  else
    sums = lds.hist;

  if (b <= kHeldRow) {
    held_row<SEL, MASK>(row, MASK ? mask + r * mask_stride : nullptr,
                        SEL ? sel + r * sel_stride : nullptr, b, row_k, scores_stride, aligned, lds,
                        sums);
    if constexpr (SEL) {
      for (int64_t i = row_k + t; i < topk; i += kThreads) sel[r * sel_stride + i] = -1;
      if (t == 0) sel_cnt[r] = static_cast<int32_t>(row_k);
    }
    return;
  }

  // Longer rows: the row is read again for every radix pass and the sweep.
  if (t == 0) {
    lds.want = static_cast<uint32_t>(row_k);
    lds.prefix = 0;
    if constexpr (SEL) lds.taken = static_cast<uint32_t>(row_k);
  }
  __syncthreads();
  const int64_t bound = b, k = row_k;
  const bool take_all = k == bound;

  // Radix select: afterwards T = lds.prefix and lds.want keys equal to T are taken.
  uint32_t T = 0xffffffffu;  // k = 0: above every key, nothing taken
  int64_t need_eq = 0;
  if (!take_all && k > 0) {
    for (int pass = 0; pass < 4; ++pass) {
      const int shift = 24 - 8 * pass;
      lds.hist[t] = 0;
      __syncthreads();
      const uint32_t hmask = pass == 0 ? 0u : ~0u << (shift + 8);
      const uint32_t want_hi = lds.prefix & hmask;
      auto count = [&](uint32_t key) {
        if ((key & hmask) == want_hi) vk::atomic_add(&lds.hist[(key >> shift) & 255u], 1u);
      };
      bool from_buffer = false;
      if constexpr (kBuffer) from_buffer = pass >= 2 && lds.buf_on;
      if (from_buffer) {
        if constexpr (kBuffer)
          for (uint32_t i = t; i < lds.buf_count; i += kThreads) count(lds.buf[i]);
      } else {
        for (int64_t j = 4 * t; j < bound; j += kStep) {
          uint32_t key[4];
          keys4(row, j, bound, aligned, key);
          for (int i = 0; i < 4; ++i) {
            if (j + i >= bound) break;
            count(key[i]);
            if constexpr (kBuffer) {
              if (pass == 1 && lds.buf_on && (key[i] & hmask) == want_hi)
                lds.buf[vk::atomic_add(&lds.buf_count, 1u)] = key[i];
            }
          }
        }
      }
      __syncthreads();
      // Thread t holds bin 255 - t: a scan from the top bin finds the one that holds the
      // want-th largest key.
      const uint32_t c = lds.hist[255 - t], want = lds.want;
      __syncthreads();  // the mask-only instance scans in the histogram's words
      uint32_t total;
      const uint32_t above = block_scan(c, sums, total);
      if (above < want && want <= above + c) {
        lds.prefix |= static_cast<uint32_t>(255 - t) << shift;
        lds.want = want - above;
        if constexpr (kBuffer) {
          if (pass == 0) {
            lds.buf_on = c <= 2u * N;
            lds.buf_count = 0;
          }
        }
      }
      __syncthreads();
    }
    T = lds.prefix;
    need_eq = lds.want;
  }

  // Sweep in position order: chosen = above T, or equal to T among the first need_eq such.
  const int64_t end = MASK ? scores_stride : bound;
  int64_t carry_gt = 0, carry_eq = 0;
  for (int64_t j0 = 0; j0 < end; j0 += kStep) {
    const int64_t j = j0 + 4 * t;
    uint32_t key[4] = {0, 0, 0, 0};
    if (j < bound && !take_all) keys4(row, j, bound, aligned, key);
    bool gt[4], eq[4];
    uint32_t g = 0, e = 0;
    for (int i = 0; i < 4; ++i) {
      const bool cand = j + i < bound;
      gt[i] = cand && (take_all || key[i] > T);
      eq[i] = cand && !take_all && key[i] == T;
      g += gt[i];
      e += eq[i];
    }
    // Exclusive scan of (g, e) over the block, packed 16 bits each (a step holds at most 1024).
    uint32_t total;
    const uint32_t before = block_scan(g | e << 16, sums, total);
    int64_t gb = carry_gt + (before & 0xffffu), eb = carry_eq + (before >> 16);
    for (int i = 0; i < 4; ++i) {
      const int64_t p = j + i;
      const bool chosen = gt[i] || (eq[i] && eb < need_eq);
      if constexpr (SEL) {
        if (chosen) sel[r * sel_stride + gb + (eb < need_eq ? eb : need_eq)] = static_cast<int32_t>(p);
      }
      if constexpr (MASK) {
        if (p < end) mask[r * mask_stride + p] = chosen ? 1 : 0;
      }
      gb += gt[i];
      eb += eq[i];
    }
    carry_gt += total & 0xffffu;
    carry_eq += total >> 16;
  }

  if constexpr (SEL) {
    const int64_t taken = lds.taken;
    for (int64_t i = taken + t; i < topk; i += kThreads) sel[r * sel_stride + i] = -1;
    if (t == 0) sel_cnt[r] = static_cast<int32_t>(taken);
  }
}

constexpr const char* kOp = "dsv4_indexer_topk_mask";

}  // namespace

void dsv4_indexer_topk_mask(const float* scores, int8_t* mask, int32_t* sel, int32_t* sel_cnt,
                            const int64_t* pos, const int32_t* req, const int32_t* n_entries,
                            int64_t rows, int64_t scores_stride, int64_t mask_stride,
                            int64_t sel_stride, int64_t ratio, int64_t topk, hipStream_t stream) {
  if (rows == 0) return;
  const bool has_mask = mask != nullptr && mask_stride != 0;
  const bool has_sel = sel != nullptr;
  if (!has_mask && !has_sel) return;
  if (ratio <= 0)
    fatal(kSrc, kRatioLine, "dsv4_indexer_topk_mask: ratio must be positive, got %lld",
          static_cast<long long>(ratio));
  // The kernel takes both as 32-bit values: a truncated ratio could be 0.
  constexpr int64_t kMax32 = std::numeric_limits<int32_t>::max();
  if (ratio > kMax32 || topk > kMax32 || topk < std::numeric_limits<int32_t>::min())
    fatal(kSrc, kFitLine, "dsv4_indexer_topk_mask: ratio %lld and topk %lld must fit 32 bits",
          static_cast<long long>(ratio), static_cast<long long>(topk));
  if (has_mask && mask_stride < scores_stride)
    fatal(kSrc, kMaskStrideLine,
          "dsv4_indexer_topk_mask: mask_stride %lld is shorter than scores_stride %lld",
          static_cast<long long>(mask_stride), static_cast<long long>(scores_stride));
  if (has_sel && sel_cnt == nullptr)
    fatal(kSrc, kSelCntLine, "dsv4_indexer_topk_mask: sel was given without sel_cnt");
  const bool aligned = reinterpret_cast<uintptr_t>(scores) % 16 == 0 && scores_stride % 4 == 0;
  if (has_sel && sel_stride < topk)
    fatal(kSrc, kSelStrideLine, "dsv4_indexer_topk_mask: sel_stride %lld cannot hold topk %lld",
          static_cast<long long>(sel_stride), static_cast<long long>(topk));

  check_count(rows, kMaxGridX, kSrc, kCountLine, kOp, "rows");
  check_count(scores_stride, std::numeric_limits<int64_t>::max(), kSrc, kCountLine, kOp,
              "scores_stride");
  if (has_sel)
    check_count(sel_stride, std::numeric_limits<int64_t>::max(), kSrc, kCountLine, kOp,
                "sel_stride");
  check_not_null(scores, kSrc, kNullLine, kOp, "scores");
  check_not_null(pos, kSrc, kNullLine, kOp, "pos");
  check_not_null(req, kSrc, kNullLine, kOp, "req");
  check_not_null(n_entries, kSrc, kNullLine, kOp, "n_entries");

  const dim3 grid(static_cast<uint32_t>(rows)), block(kThreads);
  const auto r32 = static_cast<int32_t>(ratio), k32 = static_cast<int32_t>(topk);
  auto launch = [&]<bool SEL, bool MASK, int N>(int32_t* s) {
    (void)vk::launch<&dsv4_indexer_topk_mask_kernel<SEL, MASK, N>>(
        grid, block, 0, stream, scores, mask, s, sel_cnt, pos, req, n_entries, scores_stride,
        mask_stride, sel_stride, r32, k32, aligned);
  };
  if (has_sel && has_mask)
    launch.template operator()<true, true, 1024>(sel);
  else if (has_sel && scores_stride >= 16385)
    launch.template operator()<true, false, 2048>(sel);
  else if (has_sel)
    launch.template operator()<true, false, 1024>(sel);
  else
    launch.template operator()<false, true, 1024>(nullptr);
}

}  // namespace velkora
