// Indexer head weights and scores (indexer_scores.h; the contract is docs/dsv4_indexer.md).
//
// Three score shapes, 256 threads (8 waves) a block:
//  - plain, E = 16 positions a wave: the block stages its row's queries (heads x 128 bf16) in
//    LDS. With 4 heads (geometry 3) it scores 128 positions, one KV page a wave: lane l holds half
//    l / 16 of position l % 16's key (64 values, eight 16-byte loads); a head's dot product is
//    that half's 64 FMAs plus the other half-wave's partial. With 64 heads (geometry 2) waves 0..3
//    score one page at a time, the 64 x 16 products on the bf16 WMMA with the heads as its rows,
//    and take the row's pages in turn over the grid (plain_scores_wmma).
//  - plain, E = 1 (4 heads only): the same staging, one position a wave: lanes 0..15 load the key
//    row in 16-byte pieces and share it with lanes 16..31; the two half-waves take half of the
//    heads each. Geometry 2 takes the E = 16 shape at every plain call.
//  - tiled (one request, at least 64 rows): the block stages a 128-position key tile and the head
//    weights of its 64 rows in LDS; each wave runs the q . k products of 8 rows on the bf16 WMMA,
//    16 (row, head) pairs against 16 positions a tile.
// Every key row a block needs is read from memory once. Products are fp32 (FMA or WMMA); the head
// sum order differs between the shapes, so they agree to fp32 reassociation.
#include "attention/mla/indexer_scores.h"

#include <velkora/device.h>
#include <velkora/report.h>

#include <limits>
#include <utility>

#include "device/checks.h"
#include "device/device_config.h"
#include "device/geometry.h"
#include "device/row_math.h"

namespace velkora {
namespace {

constexpr const char* kSrc = "csrc\\attention\\mla\\indexer_scores";
constexpr int kCountLine = 32;   // negative or oversized counts, grids beyond the launch limits
constexpr int kNullLine = 33;    // null arrays the launch reads
constexpr int kAlignLine = 34;   // q and the key pool for 16-byte loads
constexpr int kHeadsLine = 508;
constexpr int kOutStrideLine = 610;
constexpr int kBatchLine = 611;

constexpr int kThreads = 256;
constexpr int kWaves = kThreads / vk::kWaveSize;
constexpr int kScoreWaves = 4;   // waves of a geometry-2 plain block that score pages
constexpr int kD = 128;           // index head size
constexpr int kPage = 16;         // positions a KV page
constexpr int kTilePos = 128;     // positions a tiled block
constexpr int kTileRows = 64;     // rows a tiled block
constexpr int64_t kMaxGridY = 65535;
constexpr float kNegInf = -std::numeric_limits<float>::infinity();

VK_DEVICE int64_t clamp_count(int32_t n, int64_t max_n) {
  const int64_t v = n < 0 ? 0 : n;
  return v < max_n ? v : max_n;
}

// Key row of compressed position p: slot table_row[p / 16] * 16 + p % 16, 128 values a slot.
VK_DEVICE const uint16_t* key_row(const uint16_t* keys, const int32_t* table_row, int64_t p) {
  const int64_t slot = static_cast<int64_t>(table_row[p / kPage]) * kPage + p % kPage;
  return keys + slot * kD;
}

VK_DEVICE int wave_max(int v) {
  for (int m = 16; m >= 1; m /= 2) {
    const int o = vk::shfl_xor(v, m);
    v = o > v ? o : v;
  }
  return v;
}

// ---- head weights ------------------------------------------------------------------------------

VK_DEVICE float weight_in(float v) { return v; }
VK_DEVICE float weight_in(vk::bf16 v) { return vk::to_float(v); }

template <class T>
__global__ __launch_bounds__(kThreads) void dsv4_indexer_weights_kernel(
    const T* x, float* out, int64_t n, int64_t stride, float scale, int64_t total) {
  const int64_t i = static_cast<int64_t>(blockIdx.x) * kThreads + threadIdx.x;
  if (i >= total) return;
  const int64_t row = i / n, col = i - row * n;
  out[i] = scale * weight_in(x[row * stride + col]);
}

// ---- plain shapes ------------------------------------------------------------------------------

struct Frag32 {
  vk::u32x4 lo, hi;
};

VK_DEVICE vk::i16x16 frag(vk::u32x4 lo, vk::u32x4 hi) {
  return __builtin_bit_cast(vk::i16x16, Frag32{lo, hi});
}

// The row's head weights in registers, lane l holding w[32 c + l]; a head's weight then comes by a
// shuffle instead of a memory round trip for every head. Every lane of the wave calls it.
template <int H>
struct RowWeights {
  float v[(H + 31) / 32];
  VK_DEVICE explicit RowWeights(const float* w) {
    const int lane = static_cast<int>(vk::lane_id());
    for (int c = 0; c < (H + 31) / 32; ++c) v[c] = 32 * c + lane < H ? w[32 * c + lane] : 0.f;
  }
  VK_DEVICE float operator()(int h) const {
    float out = 0.f;
    for (int c = 0; c < (H + 31) / 32; ++c) {
      const float x = vk::shfl(v[c], h % 32);
      if (h / 32 == c) out = x;
    }
    return out;
  }
};

template <int H>
struct PlainLds {
  alignas(16) uint16_t q[H * kD];  // the block's query row, head-major
};

template <int H, int E>
VK_DEVICE void plain_scores(const uint16_t* q, const uint16_t* keys, const int32_t* table,
                            const float* head_w, float* out, const int32_t* n_comp,
                            const int32_t* req, int64_t out_stride, int64_t table_stride,
                            int64_t max_n_comp, PlainLds<H>& lds) {
  static_assert(E == 16 || E == 1);
  const int64_t r = blockIdx.y;
  const int t = static_cast<int>(threadIdx.x);
  const uint16_t* qr = q + r * H * kD;
  for (int c = t; c < H * kD / 8; c += kThreads)
    *reinterpret_cast<vk::u32x4*>(lds.q + 8 * c) = vk::load16(qr + 8 * c);
  __syncthreads();

  const int wave = t / vk::kWaveSize, lane = t % vk::kWaveSize;
  const int64_t p0 = static_cast<int64_t>(blockIdx.x) * (kWaves * E) + wave * E;
  if (p0 >= max_n_comp) return;
  const int64_t nc = clamp_count(n_comp[r], max_n_comp);
  const int32_t* trow = table + static_cast<int64_t>(req[r]) * table_stride;
  const RowWeights<H> w(head_w + r * H);
  float* o = out + r * out_stride;

  if constexpr (E == 16) {
    const int half = lane / 16;
    const int64_t p = p0 + lane % 16;
    if (p0 >= nc) {  // the whole page is past the row's count
      if (half == 0 && p < max_n_comp) o[p] = kNegInf;
      return;
    }
    float k[64];
    if (p < nc) {
      const uint16_t* kr = key_row(keys, trow, p) + half * 64;
      for (int i = 0; i < 8; ++i) rows::unpack8(vk::load16(kr + 8 * i), k + 8 * i);
    } else {
      for (float& v : k) v = 0.f;
    }
    float acc = 0.f;
    for (int h = 0; h < H; ++h) {
      const uint16_t* qh = lds.q + h * kD + half * 64;
      float d = 0.f;
      for (int i = 0; i < 8; ++i) {
        float qf[8];
        rows::unpack8(*reinterpret_cast<const vk::u32x4*>(qh + 8 * i), qf);
        for (int j = 0; j < 8; ++j) d = vk::fmaf_(qf[j], k[8 * i + j], d);
      }
      d += vk::shfl_xor_reg<16>(d);
      acc = vk::fmaf_(w(h), vk::fmaxf_(d, 0.f), acc);
    }
    if (half == 0 && p < max_n_comp) o[p] = p < nc ? acc : kNegInf;
  } else {
    const int64_t p = p0;
    if (p >= nc) {
      if (lane == 0) o[p] = kNegInf;
      return;
    }
    const int c = lane % 16, hh = lane / 16;
    vk::u32x4 kv = {0, 0, 0, 0};
    if (lane < 16) kv = vk::load16(key_row(keys, trow, p) + 8 * c);
    const vk::u32x4 shared = vk::shfl_xor_reg<16>(kv);
    if (lane >= 16) kv = shared;
    float k[8];
    rows::unpack8(kv, k);
    float acc = 0.f;
    for (int h = hh * (H / 2); h < (hh + 1) * (H / 2); ++h) {
      float qf[8];
      rows::unpack8(*reinterpret_cast<const vk::u32x4*>(lds.q + h * kD + 8 * c), qf);
      float d = 0.f;
      for (int j = 0; j < 8; ++j) d = vk::fmaf_(qf[j], k[j], d);
      d += vk::shfl_xor_reg<1>(d);
      d += vk::shfl_xor_reg<2>(d);
      d += vk::shfl_xor_reg<4>(d);
      d += vk::shfl_xor_reg<8>(d);
      acc = vk::fmaf_(w(h), vk::fmaxf_(d, 0.f), acc);
    }
    acc += vk::shfl_xor_reg<16>(acc);
    if (lane == 0) o[p] = acc;
  }
}

// The 64-head plain shape on the matrix instruction: the row's query heads are the rows (A) and
// one KV page of 16 positions the columns (B). The block's 8 waves stage the query row in LDS,
// 16-byte piece c of head h at piece c ^ (h % 16) so that the 16 heads an A operand reads fall in
// different banks; then waves 0..3 score pages and waves 4..7 are done. Working wave g of the row's
// gridDim.x * 4 takes pages g, g + gridDim.x * 4, ... in turn, the next page's keys in flight
// while it scores the current one (the grid: launch_scores). Lanes l and l + 16 hold position
// l % 16's key as the B operands of the 8 K steps. A head tile of 16 heads reads its 16 query
// pieces from LDS at once, runs its 8 WMMAs back to back into D (register i of lane l: head
// 16 tile + 2i + l / 16, position l % 16), then adds its weighted ReLUs into the lane's running
// sum; the two half-waves' sums add at the end. The instruction accumulates 16 products at a time
// in fp32, so against the FMA chains of the 4-head plain shapes the order differs by fp32
// reassociation.
template <int H>
VK_DEVICE void plain_scores_wmma(const uint16_t* q, const uint16_t* keys, const int32_t* table,
                                 const float* head_w, float* out, const int32_t* n_comp,
                                 const int32_t* req, int64_t out_stride, int64_t table_stride,
                                 int64_t max_n_comp, PlainLds<H>& lds) {
  static_assert(H % 16 == 0);
  constexpr int kTiles = H / 16, kSteps = kD / 16;
  const int64_t r = blockIdx.y;
  const int t = static_cast<int>(threadIdx.x);
  const int wave = vk::readfirstlane(t / vk::kWaveSize), lane = t % vk::kWaveSize;
  const int n = lane % 16, hf = lane / 16;
  const int64_t nc = clamp_count(n_comp[r], max_n_comp);
  const int32_t* trow = table + static_cast<int64_t>(req[r]) * table_stride;
  // Pages of the row that hold a position below its count, and this wave's first and stride.
  const int64_t live = (nc + kPage - 1) / kPage, pages = (max_n_comp + kPage - 1) / kPage;
  const int64_t stride = static_cast<int64_t>(gridDim.x) * kScoreWaves;
  int64_t pg = static_cast<int64_t>(blockIdx.x) * kScoreWaves + wave;

  // The key loads of page pg, whose table entry is `entry`: each half-wave loads half of its
  // position's key row (its 16-byte pieces 8 hf .. 8 hf + 7) and the halves swap them, so every
  // key byte is loaded once and both half-waves hold the whole row. Positions past the count load
  // nothing and score zero keys. Then the entry of the wave's page after it, one page ahead, so
  // that no key load waits for its entry.
  int32_t entry = 0;
  auto load_page = [&](int64_t page, vk::u32x4 (&own)[kSteps]) {
    const int64_t p = page * kPage + n;
    for (auto& v : own) v = vk::u32x4{0, 0, 0, 0};
    if (p < nc) {
      const uint16_t* kr = keys + (static_cast<int64_t>(entry) * kPage + n) * kD + hf * (kD / 2);
      for (int i = 0; i < kSteps; ++i) own[i] = vk::load16(kr + 8 * i);
    }
    if (page + stride < live) entry = trow[page + stride];
  };
  // The row's head weights, lane l holding those of heads 32 c + l, loaded before any key so that
  // no wait for them waits for a key (a tile takes its 8 by shuffles); then the first page's keys,
  // whose DRAM round trip overlaps the query staging.
  float wl[H / 32];
  vk::u32x4 own[kSteps];
  if (wave < kScoreWaves) {
    for (int c = 0; c < H / 32; ++c) wl[c] = head_w[r * H + 32 * c + lane];
    if (pg < live) {
      entry = trow[pg];
      load_page(pg, own);
    }
  }

  // The query row: four 16-byte pieces a thread, in flight together.
  static_assert(H * kD / 8 % kThreads == 0);
  const uint16_t* qr = q + r * H * kD;
  for (int i = 0; i < H * kD / 8 / kThreads; ++i) {
    const int c = t + i * kThreads, h = c / (kD / 8), piece = c % (kD / 8);
    *reinterpret_cast<vk::u32x4*>(lds.q + h * kD + 8 * (piece ^ (h % 16))) =
        vk::load16(qr + 8 * c);
  }
  __syncthreads();
  if (wave >= kScoreWaves) return;

  float* o = out + r * out_stride;
#pragma unroll 1
  while (pg < live) {
    // B operand of K step ks: pieces 2 ks and 2 ks + 1, from half (2 ks) / 8 of the row.
    vk::u32x4 kb[2 * kSteps];
    for (int i = 0; i < kSteps; ++i) {
      const vk::u32x4 other = vk::shfl_xor_reg<16>(own[i]);
      kb[i] = hf == 0 ? own[i] : other;
      kb[kSteps + i] = hf == 0 ? other : own[i];
    }
    const int64_t p = pg * kPage + n;
    pg += stride;
    if (pg < live) load_page(pg, own);  // streams while this page is scored
    float acc = 0.f;
#pragma unroll 1
    for (int ht = 0; ht < kTiles; ++ht) {
      const uint16_t* qh = lds.q + (16 * ht + n) * kD;  // head 16 ht + n: (16 ht + n) % 16 = n
      // The tile's 16 query pieces and its 8 head weights (shuffled from wl[ht / 2], lanes
      // 16 (ht % 2) ..) are read together: one LDS round trip before the 8 WMMAs instead of one
      // before each (left alone, the scheduler sinks each pair to its WMMA).
      vk::u32x4 qa[2 * kSteps];
      for (int i = 0; i < 2 * kSteps; ++i)
        qa[i] = *reinterpret_cast<const vk::u32x4*>(qh + 8 * (i ^ n));
      float wt = wl[0], wv[8];
      for (int c = 1; c < H / 32; ++c) wt = ht / 2 == c ? wl[c] : wt;
      for (int i = 0; i < 8; ++i) wv[i] = vk::shfl(wt, 16 * (ht % 2) + 2 * i + hf);
      vk::schedule_fence();
      vk::f32x8 d = {0, 0, 0, 0, 0, 0, 0, 0};
      for (int ks = 0; ks < kSteps; ++ks)
        d = vk::wmma_bf16(frag(qa[2 * ks], qa[2 * ks + 1]), frag(kb[2 * ks], kb[2 * ks + 1]), d);
      for (int i = 0; i < 8; ++i) acc = vk::fmaf_(wv[i], vk::fmaxf_(d[i], 0.f), acc);
    }
    acc += vk::shfl_xor_reg<16>(acc);
    if (hf == 0 && p < max_n_comp) o[p] = p < nc ? acc : kNegInf;
  }
  // The last of this wave's live pages done: the pages past the count that follow it.
  for (; pg < pages; pg += stride) {
    const int64_t p = pg * kPage + n;
    if (hf == 0 && p < max_n_comp) o[p] = kNegInf;
  }
}

template <int H, int Dh, int G, int E>
__global__ __launch_bounds__(kThreads) void dsv4_indexer_scores_kernel(
    const uint16_t* q, const uint16_t* keys, const int32_t* table, const float* head_w,
    float* out, const int32_t* n_comp, const int32_t* req, int64_t out_stride,
    int64_t table_stride, int64_t max_n_comp) {
  static_assert(Dh == kD && H % G == 0 && E == 16);
  __shared__ PlainLds<H> lds;
  plain_scores_wmma<H>(q, keys, table, head_w, out, n_comp, req, out_stride, table_stride,
                       max_n_comp, lds);
}

template <int H, int Dh, int G, int E>
__global__ __launch_bounds__(kThreads) void dsv4_indexer_scores_narrow_kernel(
    const uint16_t* q, const uint16_t* keys, const int32_t* table, const float* head_w,
    float* out, const int32_t* n_comp, const int32_t* req, int64_t out_stride,
    int64_t table_stride, int64_t max_n_comp) {
  static_assert(Dh == kD && H % G == 0);
  __shared__ PlainLds<H> lds;
  plain_scores<H, E>(q, keys, table, head_w, out, n_comp, req, out_stride, table_stride,
                     max_n_comp, lds);
}

// ---- tiled shape -------------------------------------------------------------------------------

// A 128-position key tile, 16-byte piece c of position row pl stored at piece c ^ (pl % 16) so
// that the 16 rows a WMMA operand reads fall in different banks; then the 64 rows' head weights.
template <int H>
struct TiledLds {
  alignas(16) uint16_t k[kTilePos * kD];
  float w[kTileRows * H];
};

template <int H, int Dh, int G>
__global__ __launch_bounds__(kThreads) void dsv4_indexer_scores_tiled_kernel(
    const uint16_t* q, const uint16_t* keys, const int32_t* table, const float* head_w,
    float* out, const int32_t* n_comp, const int64_t* req_off, int32_t rows, int64_t out_stride,
    int32_t req0, int64_t max_n_comp) {
  static_assert(Dh == kD && H % G == 0 && 16 % G == 0 && G % 2 == 0);
  constexpr int RT = 16 / G;            // rows a WMMA tile covers (16 (row, head) pairs)
  constexpr int RG = (kTileRows / kWaves) / RT;  // row tiles a wave
  constexpr int HG = H / G;             // head groups a row
  __shared__ TiledLds<H> lds;

  const int t = static_cast<int>(threadIdx.x);
  const int wave = t / vk::kWaveSize, lane = t % vk::kWaveSize;
  const int64_t row0 = static_cast<int64_t>(blockIdx.y) * kTileRows;
  const int64_t pb = static_cast<int64_t>(blockIdx.x) * kTilePos;
  auto count_of = [&](int64_t row) { return row < rows ? clamp_count(n_comp[row], max_n_comp) : 0; };

  // Positions any row of the block scores: the keys past them are never read.
  const int block_lim =
      wave_max(static_cast<int>(count_of(row0 + lane) > count_of(row0 + lane + 32)
                                    ? count_of(row0 + lane)
                                    : count_of(row0 + lane + 32)));
  const int32_t* trow = table + req_off[req0];
  for (int i = 0; i < kTilePos * kD / 8 / kThreads; ++i) {
    const int c = t + i * kThreads, pl = c / 16, piece = c % 16;
    const int64_t p = pb + pl;
    vk::u32x4 v = {0, 0, 0, 0};
    if (p < block_lim) v = vk::load16(key_row(keys, trow, p) + 8 * piece);
    *reinterpret_cast<vk::u32x4*>(lds.k + pl * kD + 8 * (piece ^ (pl % 16))) = v;
  }
  for (int i = t; i < kTileRows * H; i += kThreads) {
    const int64_t row = row0 + i / H;
    lds.w[i] = row < rows ? head_w[row * H + i % H] : 0.f;
  }
  __syncthreads();

  const int m = lane % 16, hf = lane / 16;
#pragma unroll 1
  for (int rg = 0; rg < RG; ++rg) {
    const int lr0 = wave * (kTileRows / kWaves) + rg * RT;  // first row of the tile, in the block
    const int64_t rbase = row0 + lr0;
    if (rbase >= rows) break;
    const int tile_lim = wave_max(static_cast<int>(count_of(rbase + lane % RT)));
    float s[8][RT] = {};
#pragma unroll 1
    for (int hg = 0; hg < HG; ++hg) {
      const int64_t ra = rbase + m / G;
      vk::i16x16 a[kD / 16];
      const uint16_t* qa = q + (ra * H + hg * G + m % G) * kD;
      for (int ks = 0; ks < kD / 16; ++ks) {
        vk::u32x4 lo = {0, 0, 0, 0}, hi = {0, 0, 0, 0};
        if (ra < rows) {
          lo = vk::load16(qa + 16 * ks);
          hi = vk::load16(qa + 16 * ks + 8);
        }
        a[ks] = frag(lo, hi);
      }
#pragma unroll
      for (int pt = 0; pt < kTilePos / 16; ++pt) {
        if (pb + pt * 16 >= tile_lim) continue;  // s[pt] stays in registers: no break
        const int pl = pt * 16 + m;
        const uint16_t* kr = lds.k + pl * kD;
        vk::f32x8 acc = {0, 0, 0, 0, 0, 0, 0, 0};
        for (int ks = 0; ks < kD / 16; ++ks) {
          const vk::u32x4 lo = *reinterpret_cast<const vk::u32x4*>(kr + 8 * ((2 * ks) ^ (pl % 16)));
          const vk::u32x4 hi =
              *reinterpret_cast<const vk::u32x4*>(kr + 8 * ((2 * ks + 1) ^ (pl % 16)));
          acc = vk::wmma_bf16(a[ks], frag(lo, hi), acc);
        }
        // Register i holds pair 2i + hf: row (2i) / G of the tile, head hg * G + (2i + hf) % G.
        for (int i = 0; i < 8; ++i) {
          const int pair = 2 * i + hf;
          const float wv = lds.w[(lr0 + 2 * i / G) * H + hg * G + pair % G];
          s[pt][2 * i / G] = vk::fmaf_(wv, vk::fmaxf_(acc[i], 0.f), s[pt][2 * i / G]);
        }
      }
    }
#pragma unroll
    for (int lr = 0; lr < RT; ++lr) {
      const int64_t row = rbase + lr;
      const int64_t nc = count_of(row);
#pragma unroll
      for (int pt = 0; pt < kTilePos / 16; ++pt) {
        const float v = s[pt][lr] + vk::shfl_xor_reg<16>(s[pt][lr]);
        const int64_t p = pb + pt * 16 + m;
        if (hf == 0 && row < rows && p < max_n_comp)
          out[row * out_stride + p] = p < nc ? v : kNegInf;
      }
    }
  }
}

// The launch of one scores shape, geometry by geometry. Geometry 2 has no 1-position shape: its
// 16-position waves run on the matrix instruction, which a wave with one position would leave
// fifteen-sixteenths idle, and a block of 8 positions would restage the 16 KB query row for every
// 2 KB of keys; its page waves take as many pages each as the grid leaves them.
template <int H, int G>
struct ScoreKernels;
template <>
struct ScoreKernels<64, 16> {
  static constexpr auto tiled = &dsv4_indexer_scores_tiled_kernel<64, 128, 16>;
  static constexpr auto wide = &dsv4_indexer_scores_kernel<64, 128, 16, 16>;
  static constexpr auto single = wide;
};
template <>
struct ScoreKernels<4, 4> {
  static constexpr auto tiled = &dsv4_indexer_scores_tiled_kernel<4, 128, 4>;
  static constexpr auto wide = &dsv4_indexer_scores_narrow_kernel<4, 128, 4, 16>;
  static constexpr auto single = &dsv4_indexer_scores_narrow_kernel<4, 128, 4, 1>;
};
static_assert(sizeof(TiledLds<64>) == 49152 && sizeof(TiledLds<4>) == 33792);
static_assert(sizeof(PlainLds<64>) == 16384 && sizeof(PlainLds<4>) == 1024);

struct ScoreCall {
  const uint16_t *q, *keys;
  const int32_t* table;
  const float* head_w;
  float* out;
  const int32_t *n_comp, *req;
  const int64_t* req_off;
  int32_t req0;
  int64_t B, rows, max_n_comp, out_stride, table_stride;
  hipStream_t stream;
};

constexpr const char* kScores = "dsv4_indexer_scores";

template <int H, int G>
void launch_scores(const ScoreCall& c) {
  using K = ScoreKernels<H, G>;
  const dim3 block(kThreads);
  const int64_t nb = (c.max_n_comp + kTilePos - 1) / kTilePos;
  const bool tiled = c.rows >= kTileRows && c.B == 1;
  const bool wide = !tiled && (K::single == K::wide ||
                               nb * c.rows >= 2 * static_cast<int64_t>(device_num_cus()));
  // Grid y: one block row per 64 rows (tiled) or per row (plain).
  check_count(c.rows, tiled ? kMaxGridY * kTileRows : kMaxGridY, kSrc, kCountLine, kScores,
              "rows");
  const std::pair<const void*, const char*> used[] = {
      {c.q, "q"},           {c.keys, "keys"},      {c.table, "block_table"},
      {c.head_w, "head_w"}, {c.out, "out"},        {c.n_comp, "n_comp"},
      tiled ? std::pair<const void*, const char*>{c.req_off, "req_off"}
            : std::pair<const void*, const char*>{c.req, "req"}};
  for (const auto& [p, name] : used) check_not_null(p, kSrc, kNullLine, kScores, name);
  check_aligned16(c.q, kSrc, kAlignLine, kScores, "q");
  check_aligned16(c.keys, kSrc, kAlignLine, kScores, "keys");

  if (tiled) {
    const dim3 grid(static_cast<uint32_t>(nb), static_cast<uint32_t>((c.rows + 63) / 64));
    (void)vk::launch<K::tiled>(grid, block, 0, c.stream, c.q, c.keys, c.table, c.head_w, c.out,
                               c.n_comp, c.req_off, static_cast<int32_t>(c.rows), c.out_stride,
                               c.req0, c.max_n_comp);
    return;
  }
  // Geometry 2's page waves, four a block, spread over the SIMDs (two a compute unit): one a SIMD
  // for one row, where the call waits on latency and the last page's products are the one part no
  // key stream hides; two a SIMD for more rows, where the products bound the call and one wave's
  // matrix work covers the other's LDS and exchange waits. At least a block a row, never a block
  // without a page. Geometry 3: a block of 128 positions (E = 16) or of 8 (E = 1).
  auto blocks_x = [&]() -> int64_t {
    if constexpr (H == 64) {
      const int64_t waves = 2 * static_cast<int64_t>(device_num_cus()) * (c.rows == 1 ? 1 : 2);
      const int64_t want = (waves + kScoreWaves * c.rows - 1) / (kScoreWaves * c.rows);
      const int64_t most = (c.max_n_comp + kScoreWaves * kPage - 1) / (kScoreWaves * kPage);
      return want < most ? want : most;
    } else {
      return wide ? nb : (c.max_n_comp + kWaves - 1) / kWaves;
    }
  };
  const int64_t gx = blocks_x();
  const dim3 grid(static_cast<uint32_t>(gx), static_cast<uint32_t>(c.rows));
  if (wide)
    (void)vk::launch<K::wide>(grid, block, 0, c.stream, c.q, c.keys, c.table, c.head_w, c.out,
                              c.n_comp, c.req, c.out_stride, c.table_stride, c.max_n_comp);
  else
    (void)vk::launch<K::single>(grid, block, 0, c.stream, c.q, c.keys, c.table, c.head_w, c.out,
                                c.n_comp, c.req, c.out_stride, c.table_stride, c.max_n_comp);
}

}  // namespace

void dsv4_indexer_weights(const void* x, float* out, int64_t rows, int64_t n, int64_t stride,
                          bool x_bf16, float scale, hipStream_t stream) {
  if (rows == 0) return;
  constexpr const char* kOp = "dsv4_indexer_weights";
  check_count(rows, kMaxGridX, kSrc, kCountLine, kOp, "rows");
  check_count(n, kMaxGridX, kSrc, kCountLine, kOp, "n");
  check_count(stride, std::numeric_limits<int64_t>::max(), kSrc, kCountLine, kOp, "stride");
  const int64_t total = checked_mul(kOp, rows, n);
  const int64_t blocks = (total + kThreads - 1) / kThreads;
  check_count(blocks, kMaxGridX, kSrc, kCountLine, kOp, "blocks of 256 over rows x n");
  if (total == 0) return;  // n = 0: an empty grid is no launch
  check_not_null(x, kSrc, kNullLine, kOp, "x");
  check_not_null(out, kSrc, kNullLine, kOp, "out");
  const dim3 grid(static_cast<uint32_t>(blocks)), block(kThreads);
  if (x_bf16)
    (void)vk::launch<&dsv4_indexer_weights_kernel<vk::bf16>>(
        grid, block, 0, stream, static_cast<const vk::bf16*>(x), out, n, stride, scale, total);
  else
    (void)vk::launch<&dsv4_indexer_weights_kernel<float>>(
        grid, block, 0, stream, static_cast<const float*>(x), out, n, stride, scale, total);
}

void dsv4_indexer_scores(const uint16_t* q, const uint16_t* keys, const int32_t* table,
                         const float* head_w, float* out, const int32_t* n_comp,
                         const int32_t* req, const int64_t* req_off, int32_t req0, int64_t B,
                         int64_t rows, int64_t max_n_comp, int64_t out_stride,
                         int64_t table_stride, int64_t heads, int64_t head_size, int64_t page,
                         hipStream_t stream) {
  if (rows == 0 || max_n_comp == 0) return;
  if (out_stride < max_n_comp)
    fatal(kSrc, kOutStrideLine,
          "dsv4_indexer_scores: out_stride %lld is shorter than max_n_comp %lld",
          static_cast<long long>(out_stride), static_cast<long long>(max_n_comp));
  if (B <= 0)
    fatal(kSrc, kBatchLine, "dsv4_indexer_scores: B must be positive, got %lld",
          static_cast<long long>(B));
  if (page != kPage) fail_kv_page(page);
  const int32_t g = active_geometry();
  if (g != kDeepSeekV4Flash && g != kQwen38FlashNext) fail_geometry(g);
  const int64_t want = g == kDeepSeekV4Flash ? 64 : 4;
  if (heads != want || head_size != kD)
    fatal(kSrc, kHeadsLine,
          "dsv4_indexer_scores: this geometry indexes with %lld heads of %lld, got %lld of %lld",
          static_cast<long long>(want), static_cast<long long>(kD), static_cast<long long>(heads),
          static_cast<long long>(head_size));
  // Positions are 32-bit kernel indices; grid x then stays within its limit for every shape.
  check_count(rows, kMaxGridX, kSrc, kCountLine, kScores, "rows");
  check_count(max_n_comp, kMaxGridX, kSrc, kCountLine, kScores, "max_n_comp");
  const ScoreCall c{q,    keys, table,      head_w,     out,       n_comp,       req,
                    req_off, req0, B, rows, max_n_comp, out_stride, table_stride, stream};
  if (g == kDeepSeekV4Flash)
    launch_scores<64, 16>(c);
  else
    launch_scores<4, 4>(c);
}

}  // namespace velkora
