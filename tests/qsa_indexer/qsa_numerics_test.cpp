// The QSA indexer's results through the public C API, against references written here: pool-norm
// in double, produce split across calls against pool-norm bit for bit, the index query, the tile
// axis against a plain set reference, the gather against the paged cache the cache write fills,
// and gather followed by the paged decode against a dense attention over the same cells.
#include <gtest/gtest.h>
#include <velkora/device.h>
#include <velkora/velkora.h>
#include <vkrt/runtime.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <map>
#include <numeric>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "attention/attention_reference.h"
#include "cache/kv_layout.h"
#include "support/device_buffer.h"
#include "support/fatal_report.h"
#include "support/uniform_real.h"

namespace velkora::test {
namespace {

// Every pool-norm, produce and query call in this file uses D 128.
constexpr int64_t kD = 128;

// Host data is kept as raw bf16 bits; fl widens them exactly to double, so the references read the
// very values the device reads.
uint16_t bf(float x) { return vk::to_bf16(x).bits; }
double fl(uint16_t b) { return vk::bf16::from_bits(b).to_float(); }

// Deterministic for a given seed; each value is drawn in [lo, hi) and rounded to bf16.
std::vector<uint16_t> random_bf16(size_t n, uint32_t seed, float lo = -1.f, float hi = 1.f) {
  std::mt19937 rng(seed);
  velkora::test::UniformReal<float> u(lo, hi);
  std::vector<uint16_t> v(n);
  for (auto& x : v) x = bf(u(rng));
  return v;
}

// |got - want| within a bf16 rounding of want (and fp32 noise).
void expect_near_bf16(uint16_t got, double want, const std::string& where) {
  // For want 0.5 the tolerance is 2^-8 * 0.5 + 1e-6, about 0.00195.
  EXPECT_NEAR(fl(got), want, std::ldexp(std::fabs(want), -8) + 1e-6) << where;
}

// ---- pool-norm ----------------------------------------------------------------------------------

std::vector<uint16_t> pool_norm(const std::vector<uint16_t>& rows, const std::vector<uint16_t>& w,
                                int64_t n, int64_t R, float eps) {
  // The input holds n * R rows of kD, and the output holds one row per pooled block.
  DeviceBuffer<uint16_t> in(rows), weight(w), out(n * kD);
  EXPECT_EQ(
      velkora_qwen4exp_indexer_pool_norm(in.get(), weight.get(), out.get(), n, kD, R, eps, nullptr),
      hipSuccess);
  return out.host();
}

TEST(QsaPoolNorm, AgainstDouble) {
  const auto w = random_bf16(kD, 7, 0.5f, 1.5f);
  // Ratios 1 and 11 lie outside produce's [2, 8], but pool-norm only requires a positive ratio.
  for (int64_t R : {1, 3, 8, 11}) {
    SCOPED_TRACE("ratio " + std::to_string(R));
    const int64_t n = 5;
    const auto rows = random_bf16(n * R * kD, static_cast<uint32_t>(R));
    const auto got = pool_norm(rows, w, n, R, 1e-6f);
    for (int64_t b = 0; b < n; ++b) {
      // Each block averages its R rows per column into m, then scales all 128 means by one RMS
      // factor before the weight.
      double m[kD], ss = 0;
      for (int64_t d = 0; d < kD; ++d) {
        double s = 0;
        for (int64_t j = 0; j < R; ++j) s += fl(rows[(b * R + j) * kD + d]);
        m[d] = s / R;
        ss += m[d] * m[d];
      }
      const double scale = 1.0 / std::sqrt(ss / kD + 1e-6);
      for (int64_t d = 0; d < kD; ++d)
        expect_near_bf16(got[b * kD + d], m[d] * scale * fl(w[d]),
                         "block " + std::to_string(b) + " d " + std::to_string(d));
    }
  }
}

// ---- produce ------------------------------------------------------------------------------------

// Two sequences of `len` rows each, fed in the given pieces; afterwards every completed block in
// the paged pool equals pool-norm over the sequence's rows, bit for bit.
void expect_streaming_equals_whole(int64_t R, const std::vector<std::vector<int64_t>>& pieces,
                                   bool one_x_block) {
  // k_stride 136 leaves 8 padding columns per input row. Each sequence has 6 index pages of 16
  // blocks, room for 96 blocks.
  const int64_t n = 2, p14 = 6, k_stride = 136;
  const auto w = random_bf16(kD, 3, 0.5f, 1.5f);
  std::vector<std::vector<uint16_t>> seq(n);
  std::vector<int64_t> len(n, 0);
  for (int64_t s = 0; s < n; ++s) {
    for (const auto& p : pieces) len[s] += p[s];
    seq[s] = random_bf16(len[s] * kD, static_cast<uint32_t>(100 * R + s));
  }
  // page table: sequence s's index pages, shuffled, rows p14 apart
  std::vector<int32_t> table(n * p14, -1);
  std::vector<int32_t> ids(n * p14);
  std::iota(ids.begin(), ids.end(), 0);
  std::shuffle(ids.begin(), ids.end(), std::mt19937(static_cast<uint32_t>(R)));
  for (int64_t s = 0; s < n; ++s)
    for (int64_t e = 0; e < p14; ++e) table[s * p14 + e] = ids[s * p14 + e];
  DeviceBuffer<int32_t> dtable(table);
  // inout gives each sequence 8 rows: up to 7 leftover rows for ratios up to 8, and a last row
  // that the checks below read back as zero.
  DeviceBuffer<uint16_t> weight(w), pool(n * p14 * 16 * kD), inout(n * 8 * kD);
  DeviceBuffer<int64_t> pos(n);
  // Positions start at 0 and must end at each sequence's total length.
  inout.fill(0);
  pos.fill(0);

  std::vector<int64_t> fed(n, 0);
  for (const auto& p : pieces) {
    std::vector<int32_t> off(n + 1, 0);
    // Prefix sums of this call's pieces: pieces {5, 1} give offsets {0, 5, 6}.
    for (int64_t s = 0; s < n; ++s) off[s + 1] = off[s] + static_cast<int32_t>(p[s]);
    // At least one row is allocated even when every piece is empty. The 99 filler fills padding
    // columns and must never reach the pool.
    std::vector<uint16_t> k(std::max<int64_t>(off[n], 1) * k_stride, bf(99.f));
    int64_t x_blocks = 1;
    for (int64_t s = 0; s < n; ++s) {
      for (int64_t r = 0; r < p[s]; ++r)
        std::copy_n(seq[s].begin() + (fed[s] + r) * kD, kD, k.begin() + (off[s] + r) * k_stride);
      // The grid covers the widest piece in blocks: at R 3, pieces {32, 49} give max(11, 17) = 17.
      x_blocks = std::max(x_blocks, (p[s] + R - 1) / R);
      fed[s] += p[s];
    }
    DeviceBuffer<uint16_t> dk(k);
    DeviceBuffer<int32_t> doff(off);
    ASSERT_EQ(velkora_qwen4exp_qsa_produce(dk.get(), k_stride, inout.get(), pos.get(), doff.get(),
                                           dtable.get(), nullptr, nullptr, nullptr, nullptr,
                                           weight.get(), nullptr, pool.get(), n, p14, 0,
                                           one_x_block ? 1 : x_blocks, kD, R, 1e-6f, nullptr),
              hipSuccess);
  }
  const auto got = pool.host();
  const auto carry = inout.host();
  const auto p = pos.host();
  for (int64_t s = 0; s < n; ++s) {
    SCOPED_TRACE("sequence " + std::to_string(s));
    EXPECT_EQ(p[s], len[s]);
    // Only complete blocks are compared; the len mod R rows left over stay in the carry.
    const int64_t blocks = len[s] / R;
    // The reference is one whole-sequence pool-norm call on the device, so the streaming result
    // must match it exactly, not within a tolerance.
    const auto want = pool_norm(seq[s], w, blocks, R, 1e-6f);
    for (int64_t b = 0; b < blocks; ++b) {
      // Block b lives in page table[s * p14 + b / 16] at slot b % 16; block 17 uses the second
      // table entry, slot 1.
      const int64_t slot = table[s * p14 + b / 16] * 16 + b % 16;
      ASSERT_TRUE(
          std::equal(want.begin() + b * kD, want.begin() + (b + 1) * kD, got.begin() + slot * kD))
          << "block " << b;
    }
    // the carry: the last len mod R rows; the arrival counter back at 0
    for (int64_t i = 0; i < len[s] % R; ++i)
      EXPECT_TRUE(std::equal(carry.begin() + (s * 8 + i) * kD, carry.begin() + (s * 8 + i + 1) * kD,
                             seq[s].begin() + (blocks * R + i) * kD))
          << "carry row " << i;
    // Row 7 of the sequence's eight carry rows must read zero in its first two bf16 words.
    EXPECT_EQ(carry[(s * 8 + 7) * kD], 0);
    EXPECT_EQ(carry[(s * 8 + 7) * kD + 1], 0);
  }
}

TEST(QsaProduce, SplitAcrossCallsEqualsPoolNormBitForBit) {
  for (int64_t R : {2, 3, 8}) {
    SCOPED_TRACE("ratio " + std::to_string(R));
    // pieces[call][sequence]: one call; two; three (with an empty piece and sub-block pieces)
    expect_streaming_equals_whole(R, {{37, 50}}, false);
    expect_streaming_equals_whole(R, {{5, 1}, {32, 49}}, false);
    expect_streaming_equals_whole(R, {{1, 0}, {R + 1, 17}, {35 - R, 33}}, false);
    expect_streaming_equals_whole(R, {{3, 13}, {34, 37}}, true);  // a grid-stride over the blocks
  }
}

// ---- index query --------------------------------------------------------------------------------

TEST(QsaIndexQuery, AgainstDouble) {
  // Five rows of 640 columns, read as 4 heads of 128. f0 is one factor per row and head, f1 one
  // per head, and fvec one per column.
  const int64_t M = 5, stride = 640;
  const auto qk = random_bf16(M * stride, 11, -2.f, 2.f);
  std::mt19937 rng(5);
  velkora::test::UniformReal<float> u(0.25f, 1.5f);
  std::vector<float> fvec(kD), f0(M * 4), f1(4);
  for (auto& x : fvec) x = u(rng);
  for (auto& x : f0) x = u(rng);
  for (auto& x : f1) x = u(rng);
  const float alpha = 0.7f;
  DeviceBuffer<uint16_t> dq(qk), out(M * 4 * kD);
  DeviceBuffer<float> dfvec(fvec), df0(f0), df1(f1);
  ASSERT_EQ(velkora_qwen4exp_indexer_q(dq.get(), stride, dfvec.get(), df0.get(), df1.get(),
                                       out.get(), M, 4, kD, alpha, nullptr),
            hipSuccess);
  const auto got = out.host();
  for (int64_t t = 0; t < M; ++t)
    for (int64_t h = 0; h < 4; ++h) {
      double ss = 0;
      for (int64_t i = 0; i < kD; ++i)
        ss += fl(qk[t * stride + 128 * h + i]) * fl(qk[t * stride + 128 * h + i]);
      // Each head is RMS-normalized over its own 128 columns and then scaled by fvec[i] * alpha *
      // f0[t][h] * f1[h]; output rows are ordered 4t + h.
      const double r = 1.0 / std::sqrt(ss / 128 + 1e-6), g = double(f0[4 * t + h]) * f1[h];
      for (int64_t i = 0; i < kD; ++i)
        expect_near_bf16(got[(4 * t + h) * kD + i],
                         fl(qk[t * stride + 128 * h + i]) * r * fvec[i] * alpha * g,
                         "row " + std::to_string(t) + " head " + std::to_string(h));
    }
}

// ---- tile axis ----------------------------------------------------------------------------------

struct AxisShape {
  const char* what;
  int64_t tile_rows, ratio, rows, pick_stride, cells, blocks;
  bool aligned_picks, aligned_idx;
};

// Each shape runs the export on real buffers and rebuilds, tile by tile, the sorted set of picked
// blocks, the index cells and the causal mask.
TEST(QsaTileAxis, AgainstASetReference) {
  const AxisShape shapes[] = {
      {"4-row tiles, ratio 4, vectors", 4, 4, 10, 8, 64, 70, true, true},
      {"4-row tiles, ratio 4, overflow keeps the first V", 4, 4, 8, 8, 16, 70, true, true},
      {"4-row tiles, ratio 2, scalar picks and cells", 4, 2, 8, 7, 48, 40, false, false},
      {"8-row tiles, ratio 4", 8, 4, 16, 8, 128, 64, true, true},
      {"8-row tiles, ratio 3, scalar", 8, 3, 12, 5, 96, 33, false, false},
      {"12-row tiles, ratio 3, overflow", 12, 3, 24, 6, 48, 100, true, true},
  };
  for (const AxisShape& sh : shapes) {
    SCOPED_TRACE(sh.what);
    const int64_t T = sh.tile_rows, R = sh.ratio, rows = sh.rows, ps = sh.pick_stride;
    // The mask is 16 columns wider than cells, so the columns past cells can be checked for being
    // left untouched.
    const int64_t cells = sh.cells, width = cells + 16, tiles = (rows + T - 1) / T;
    // 70 blocks give 3 words, a bitset of 96 blocks, so picks drawn up to 32 * 3 + 3 = 99 include
    // some the kernel must ignore.
    const int64_t words = (sh.blocks + 31) / 32;
    std::mt19937 rng(static_cast<uint32_t>(T * 100 + R * 10 + cells));
    std::uniform_int_distribution<int> pick(-2, static_cast<int>(32 * words + 3));  // some ignored
    std::vector<int32_t> picks(rows * ps + 4), cnt(rows);
    std::vector<int64_t> pp(rows);
    for (int64_t r = 0; r < rows; ++r) {
      for (int64_t i = 0; i < ps; ++i) picks[r * ps + i] = pick(rng);
      cnt[r] = static_cast<int32_t>(rng() % (ps + 3)) - 1;  // -1 .. ps + 1 (clamped)
      pp[r] = static_cast<int64_t>(rng() % (R * sh.blocks));
    }
    pp[rows - 1] = -1, cnt[rows - 1] = 0;      // a padding row
    if (rows > 2) pp[1] = R * 32 * words + 5;  // an own block past the bitset: ignored
    // the shifted copies exercise unaligned picks and axis_idx
    const int64_t pick_shift = sh.aligned_picks ? 0 : 1, idx_shift = sh.aligned_idx ? 0 : 1;
    // Shifting by one int32 puts the device pointer 4 bytes off its allocation, reaching the
    // scalar picks path.
    std::vector<int32_t> picks_buf(picks.size() + 4, 0);
    std::copy(picks.begin(), picks.end(), picks_buf.begin() + pick_shift);
    DeviceBuffer<int32_t> dpicks(picks_buf), dcnt(cnt), idx(tiles * cells + 4), acnt(tiles);
    DeviceBuffer<int64_t> dpp(pp);
    DeviceBuffer<int8_t> mask(tiles * T * width);
    // Sentinels: index cells past the count must be overwritten with -1, and mask bytes outside
    // the rows and cells must keep 5.
    idx.fill(-7);
    mask.fill(5);
    ASSERT_EQ(velkora_qwen4exp_qsa_tile_axis(dpicks.get() + pick_shift, dcnt.get(), dpp.get(),
                                             idx.get() + idx_shift, acnt.get(), mask.get(), rows,
                                             ps, cells, width, sh.blocks, T, R, nullptr),
              hipSuccess);
    const auto gi = idx.host();
    const auto gc = acnt.host();
    const auto gm = mask.host();
    // The axis keeps at most V blocks. 64 cells at ratio 4 give V = min(16, 36, 96) = 16, and 16
    // cells at ratio 4 give V = 4, which is the "overflow" shape.
    const int64_t V = std::min<int64_t>(cells / R, std::min<int64_t>((ps + 1) * T, 32 * words));
    for (int64_t tile = 0; tile < tiles; ++tile) {
      SCOPED_TRACE("tile " + std::to_string(tile));
      std::vector<std::set<int64_t>> picked(T);
      std::set<int64_t> uni;
      for (int64_t k = 0; k < T && tile * T + k < rows; ++k) {
        const int64_t r = tile * T + k;
        auto add = [&](int64_t b) {
          if (b >= 0 && b < 32 * words) picked[k].insert(b), uni.insert(b);
        };
        // The pick count is clamped to [0, ps], and the row's own position adds block pp / R.
        for (int64_t i = 0; i < std::clamp<int64_t>(cnt[r], 0, ps); ++i) add(picks[r * ps + i]);
        if (pp[r] >= 0) add(pp[r] / R);
      }
      // std::set iterates in ascending order, so truncating keeps the V smallest block ids.
      std::vector<int64_t> axis(uni.begin(), uni.end());
      if (static_cast<int64_t>(axis.size()) > V) axis.resize(V);
      const int64_t n_cells = static_cast<int64_t>(axis.size()) * R;
      EXPECT_EQ(gc[tile], n_cells);
      for (int64_t c = 0; c < cells; ++c)
        ASSERT_EQ(gi[idx_shift + tile * cells + c], c < n_cells ? axis[c / R] * R + c % R : -1)
            << "cell " << c;
      for (int64_t k = 0; k < T; ++k) {
        const int64_t r = tile * T + k;
        for (int64_t c = 0; c < width; ++c) {
          int want = 5;  // rows past `rows` and columns from `cells` on stay as they were
          if (r < rows && c < cells)
            want = c < n_cells && picked[k].count(axis[c / R]) && axis[c / R] * R + c % R <= pp[r];
          ASSERT_EQ(gm[r * width + c], want) << "row " << r << " cell " << c;
        }
      }
    }
  }
}

// ---- gather -------------------------------------------------------------------------------------

// One sequence of `tokens` positions written by the cache write through a shuffled block table.
struct PagedCache {
  // Geometry 3 stores 2 heads of 256 and the others 1 head of 512, in 16-token pages.
  int64_t heads, dim, tokens;
  std::vector<uint16_t> k, v;  // token rows of heads x dim
  std::vector<int32_t> table;  // the sequence's pages
  DeviceBuffer<uint16_t> kc, vc;

  PagedCache(int32_t geometry, int64_t n_tokens, int64_t pool_pages)
      : heads(geometry == 3 ? 2 : 1),
        dim(geometry == 3 ? 256 : 512),
        tokens(n_tokens),
        k(random_bf16(tokens * heads * dim, 21)),
        v(random_bf16(tokens * heads * dim, 22)),
        kc(pool_pages * 16 * heads * dim),
        vc(pool_pages * 16 * heads * dim) {
    std::vector<int32_t> ids(pool_pages);
    std::iota(ids.begin(), ids.end(), 0);
    std::shuffle(ids.begin(), ids.end(), std::mt19937(4));
    // The sequence takes the first ceil(tokens / 16) shuffled pool pages: 150 tokens use 10 of 24.
    table.assign(ids.begin(), ids.begin() + (tokens + 15) / 16);
    std::vector<int32_t> slots(tokens);
    for (int64_t p = 0; p < tokens; ++p)
      slots[p] = table[p / 16] * 16 + static_cast<int32_t>(p % 16);
    DeviceBuffer<uint16_t> dk(k), dv(v);
    DeviceBuffer<int32_t> ds(slots);
    // Only geometry 3 writes a value cache; the others pass null and keep keys only.
    EXPECT_EQ(velkora_reshape_and_cache(dk.get(), dv.get(), heads * dim, heads * dim, kc.get(),
                                        geometry == 3 ? vc.get() : nullptr, ds.get(), tokens, 16,
                                        nullptr),
              hipSuccess);
  }
};

// Host copies of the gathered key pages, value pages and each cell's position.
struct Gathered {
  std::vector<uint16_t> k, v;
  std::vector<int32_t> idx;
};

// Runs the gather of `items` (axis rows of `stride` cells, counts, query positions) over the
// sequence in `c` (every item reads block-table row 1 of a two-row table).
Gathered gather(int32_t geometry, const PagedCache& c, const std::vector<int32_t>& axis,
                const std::vector<int32_t>& counts, const std::vector<int64_t>& qpos,
                int64_t stride, int64_t pages) {
  const int64_t n = static_cast<int64_t>(counts.size()),
                s0 = static_cast<int64_t>(c.table.size()) + 3;
  std::vector<int32_t> table(2 * s0, -1);
  std::copy(c.table.begin(), c.table.end(), table.begin() + s0);
  DeviceBuffer<int32_t> dax(axis), dcnt(counts), dtab(table), drow(std::vector<int32_t>(n, 1)),
      idx(n * pages * 16);
  DeviceBuffer<int64_t> dq(qpos);
  const int64_t page_elems = 16 * c.heads * c.dim;
  DeviceBuffer<uint16_t> k(n * pages * page_elems), v(n * pages * page_elems);
  // Ratio 4 and page size 16 are fixed, while each item's count comes from the counts buffer.
  EXPECT_EQ(velkora_qwen4exp_qsa_gather(c.kc.get(), geometry == 3 ? c.vc.get() : nullptr, dax.get(),
                                        dcnt.get(), dtab.get(), dq.get(), drow.get(), k.get(),
                                        geometry == 3 ? v.get() : nullptr, idx.get(), n, s0, pages,
                                        stride, 4, 0, 16, nullptr),
            hipSuccess);
  return {k.host(), v.host(), idx.host()};
}

TEST(QsaGather, AgainstTheCacheWrite) {
  for (int32_t geometry : {3, 2}) {
    SCOPED_TRACE("geometry " + std::to_string(geometry));
    ScopedGeometry g(geometry);
    const int64_t tokens = 150;
    const PagedCache c(geometry, tokens, 24);
    // item 0: whole blocks of 4 (aligned runs), past its query position at the end; item 1:
    // scattered positions (one invalid), a count below the row; item 2: an empty item
    const int64_t stride = 40, pages = 3;
    std::vector<int32_t> axis(3 * stride, -1);
    const int32_t blocks0[] = {0, 5, 9, 17, 30, 36};
    for (int b = 0; b < 6; ++b)
      for (int e = 0; e < 4; ++e) axis[4 * b + e] = 4 * blocks0[b] + e;
    const int32_t scattered[] = {3, 7, 8, 20, -1, 33, 34, 35, 36, 90, 91, 149, 2, 1};
    std::copy(std::begin(scattered), std::end(scattered), axis.begin() + stride);
    const std::vector<int32_t> counts = {24, 13, 0};
    const std::vector<int64_t> qpos = {130, 149, 149};
    const Gathered got = gather(geometry, c, axis, counts, qpos, stride, pages);
    const int64_t H = c.heads, Dm = c.dim;
    for (int64_t i = 0; i < 3; ++i)
      for (int64_t cell = 0; cell < pages * 16; ++cell) {
        // A cell beyond its count or past its query position must read -1, and its key and value
        // must read zero.
        int64_t p = cell < counts[i] ? axis[i * stride + cell] : -1;
        if (p > qpos[i]) p = -1;
        ASSERT_EQ(got.idx[i * pages * 16 + cell], p) << "item " << i << " cell " << cell;
        // Output pages are item-major: item i owns pages i * pages onward, and each cell goes to
        // page cell / 16, slot cell % 16.
        const int64_t page = i * pages + cell / 16, slot = cell % 16;
        for (int64_t h = 0; h < H; ++h)
          for (int64_t d = 0; d < Dm; ++d) {
            const uint16_t want_k = p < 0 ? 0 : c.k[(p * H + h) * Dm + d];
            ASSERT_EQ(got.k[kv::key_offset(page, h, slot, d, H, Dm)], want_k)
                << "item " << i << " cell " << cell << " head " << h << " d " << d;
            if (geometry != 3) continue;
            const uint16_t want_v = p < 0 ? 0 : c.v[(p * H + h) * Dm + d];
            ASSERT_EQ(got.v[kv::value_offset(page, h, slot, d, H, Dm)], want_v)
                << "value, item " << i << " cell " << cell << " head " << h << " d " << d;
          }
      }
  }
}

TEST(QsaGather, ThenPagedDecodeEqualsDenseAttention) {
  ScopedGeometry g(3);
  // 24 query heads share 2 KV heads, 12 per head. 96 tokens fill 6 of the 8 pool pages.
  const int64_t HQ = 24, HKV = 2, Dm = 256, tokens = 96;
  const PagedCache c(3, tokens, 8);
  // one tile whose axis is 7 blocks of 4: 28 cells, all at or before the query position 95
  const int32_t blocks[] = {0, 3, 4, 10, 11, 17, 23};
  const int64_t stride = 32, pages = 2, cells = 28;
  std::vector<int32_t> axis(stride, -1);
  for (int b = 0; b < 7; ++b)
    for (int e = 0; e < 4; ++e) axis[4 * b + e] = 4 * blocks[b] + e;
  const Gathered got =
      gather(3, c, axis, {static_cast<int32_t>(cells)}, {tokens - 1}, stride, pages);
  // The gathered pages become a standalone two-page cache, with table {0, 1} and length 28.
  DeviceBuffer<uint16_t> kc(got.k), vc(got.v);
  const auto q = random_bf16(HQ * Dm, 31, -1.f, 1.f);
  DeviceBuffer<uint16_t> dq(q), out(HQ * Dm);
  DeviceBuffer<int32_t> table(std::vector<int32_t>{0, 1}), lens(std::vector<int32_t>{cells});
  const int32_t slots = velkora_paged_decode_num_slots(1);
  DeviceBuffer<int32_t> plan(velkora_paged_decode_plan_elems(1, slots));
  // The workspace size is in bytes and the buffer holds floats, hence the division by 4.
  DeviceBuffer<float> ws(velkora_paged_decode_workspace_size(slots, 1) / 4);
  // 1/16 is 1 / sqrt(256), for Dm 256.
  const float scale = 1.0f / 16.0f;
  ASSERT_EQ(velkora_paged_attn_decode_plan(lens.get(), plan.get(), 1, slots, 1, 0, nullptr),
            hipSuccess);
  ASSERT_EQ(
      velkora_paged_attn_decode(dq.get(), table.get(), kc.get(), vc.get(), out.get(), lens.get(),
                                plan.get(), 1, 2, slots, ws.get(), scale, 1, 16, 0, 0, nullptr),
      hipSuccess);
  const auto o = out.host();
  for (int64_t hq = 0; hq < HQ; ++hq) {
    // Query head hq reads KV head hq / 12.
    const int64_t h = hq / (HQ / HKV);
    std::vector<double> scores(cells);
    for (int64_t i = 0; i < cells; ++i) {
      double s = 0;
      for (int64_t d = 0; d < Dm; ++d)
        s += fl(q[hq * Dm + d]) * fl(c.k[(axis[i] * HKV + h) * Dm + d]);
      scores[i] = s * scale;
    }
    // The reference is dense attention over the 28 original cache rows at the axis positions,
    // compared within its own per-column tolerance.
    const AttentionRow want = attend(
        scores, Dm, [&](int64_t i, int64_t d) { return fl(c.v[(axis[i] * HKV + h) * Dm + d]); });
    for (int64_t d = 0; d < Dm; ++d)
      ASSERT_NEAR(fl(o[hq * Dm + d]), want.out[d], want.tol[d]) << "head " << hq << " d " << d;
  }
}

}  // namespace
}  // namespace velkora::test
