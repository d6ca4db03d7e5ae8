// The QSA attention's results through the public C API on geometry 3, over a paged cache written
// here and a tile axis made by velkora_qwen4exp_qsa_tile_axis: rows that pick every block against
// a dense causal attention in double and against velkora_paged_attn_prefill on the same cache;
// random picks at ratios 4 and 3 against a dense attention over each row's visible cells; rows
// that see nothing; the output gate.
#include <gtest/gtest.h>
#include <velkora/device.h>
#include <velkora/velkora.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "attention/attention_reference.h"
#include "cache/kv_layout.h"
#include "support/device_buffer.h"
#include "support/fatal_report.h"
#include "support/uniform_real.h"

namespace velkora::test::qsa_attn_numerics_test {
namespace {

constexpr int64_t kHQ = 24, kHKV = 2, kD = 256, kRowElems = kHQ * kD;
constexpr float kScale = 0.0625f;

uint16_t bf(float x) { return vk::to_bf16(x).bits; }
double fl(uint16_t b) { return vk::bf16::from_bits(b).to_float(); }

std::vector<uint16_t> random_bf16(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  UniformReal<float> u(-1.f, 1.f);
  std::vector<uint16_t> v(n);
  for (auto& x : v) x = bf(u(rng));
  return v;
}

// Requests of lens[i] tokens (a plain prefill: query row i of a request at position i), their
// keys and values in a paged pool of shuffled pages, and the query rows, each request's rows
// padded to whole tiles of 4.
struct Scene {
  std::vector<int32_t> lens;
  int64_t s0 = 0, rows = 0;
  std::vector<int64_t> first_row;               // per request
  std::vector<int32_t> table, row_req, row_pos;  // row_pos -1 on padding rows
  std::vector<std::vector<uint16_t>> k, v;       // per request: [pos][head][d]
  std::vector<uint16_t> q;
  DeviceBuffer<uint16_t> kc, vc;

  explicit Scene(std::vector<int32_t> l)
      : lens(std::move(l)), kc(pool_pages() * 16 * kHKV * kD), vc(pool_pages() * 16 * kHKV * kD) {
    int64_t pages = 0;
    for (int32_t n : lens) s0 = std::max<int64_t>(s0, (n + 15) / 16 + 2);
    table.assign(lens.size() * s0, -1);
    std::vector<int32_t> ids(pool_pages());
    std::iota(ids.begin(), ids.end(), 0);
    std::shuffle(ids.begin(), ids.end(), std::mt19937(5));
    std::vector<uint16_t> hk(kc.size(), 0), hv(vc.size(), 0);
    for (size_t r = 0; r < lens.size(); ++r) {
      k.push_back(random_bf16(lens[r] * kHKV * kD, 100 + static_cast<uint32_t>(r)));
      v.push_back(random_bf16(lens[r] * kHKV * kD, 200 + static_cast<uint32_t>(r)));
      for (int64_t p = 0; p < (lens[r] + 15) / 16; ++p) table[r * s0 + p] = ids[pages++];
      for (int64_t pos = 0; pos < lens[r]; ++pos)
        for (int64_t h = 0; h < kHKV; ++h)
          for (int64_t d = 0; d < kD; ++d) {
            const int64_t page = table[r * s0 + pos / 16], slot = pos % 16;
            hk[kv::key_offset(page, h, slot, d, kHKV, kD)] = k[r][(pos * kHKV + h) * kD + d];
            hv[kv::value_offset(page, h, slot, d, kHKV, kD)] = v[r][(pos * kHKV + h) * kD + d];
          }
      first_row.push_back(rows);
      const int64_t padded = (lens[r] + 3) / 4 * 4;
      for (int64_t i = 0; i < padded; ++i) {
        row_req.push_back(static_cast<int32_t>(r));
        row_pos.push_back(i < lens[r] ? static_cast<int32_t>(i) : -1);
      }
      rows += padded;
    }
    kc.upload(hk);
    vc.upload(hv);
    q = random_bf16(rows * kRowElems, 7);
  }
  int64_t pool_pages() const {
    int64_t p = 4;
    for (int32_t n : lens) p += (n + 15) / 16;
    return p;
  }
  int64_t tiles() const { return rows / 4; }
};

// The tile axis of the rows' picks: picks[r] are blocks of `ratio` positions (each row's own block
// is added by the operator).
struct Axis {
  int64_t cells, ratio;
  std::vector<int32_t> idx, cnt;
  std::vector<int8_t> mask;
};
Axis tile_axis(const Scene& s, const std::vector<std::vector<int32_t>>& picks, int64_t ratio) {
  int64_t blocks = 0, stride = 1;
  for (int32_t n : s.lens) blocks = std::max<int64_t>(blocks, (n + ratio - 1) / ratio);
  for (const auto& p : picks) stride = std::max<int64_t>(stride, static_cast<int64_t>(p.size()));
  const int64_t unit = std::lcm<int64_t>(16, ratio);
  const int64_t cells = (blocks * ratio + unit - 1) / unit * unit;
  std::vector<int32_t> hp(s.rows * stride, -1), hc(s.rows);
  std::vector<int64_t> pos(s.rows);
  for (int64_t r = 0; r < s.rows; ++r) {
    std::copy(picks[r].begin(), picks[r].end(), hp.begin() + r * stride);
    hc[r] = static_cast<int32_t>(picks[r].size());
    pos[r] = s.row_pos[r];
  }
  DeviceBuffer<int32_t> dp(hp), dc(hc), idx(s.tiles() * cells), cnt(s.tiles());
  DeviceBuffer<int64_t> dpos(pos);
  DeviceBuffer<int8_t> mask(s.rows * cells);
  EXPECT_EQ(velkora_qwen4exp_qsa_tile_axis(dp.get(), dc.get(), dpos.get(), idx.get(), cnt.get(),
                                           mask.get(), s.rows, stride, cells, cells, blocks, 4,
                                           ratio, nullptr),
            hipSuccess);
  return {cells, ratio, idx.host(), cnt.host(), mask.host()};
}

// The QSA attention over `axis`, with the output gate when `aux` is not empty.
std::vector<uint16_t> qsa(const Scene& s, const Axis& a, const std::vector<uint16_t>& aux = {},
                          int64_t aux_s0 = 0, int64_t aux_s1 = 0) {
  std::vector<int32_t> tile_req(s.tiles());
  for (int64_t t = 0; t < s.tiles(); ++t) tile_req[t] = s.row_req[4 * t];
  DeviceBuffer<uint16_t> q(s.q), out(s.rows * kRowElems), daux(std::max<size_t>(aux.size(), 1));
  if (!aux.empty()) daux.upload(aux);
  DeviceBuffer<int32_t> table(s.table), lens(s.lens), req(tile_req), idx(a.idx), cnt(a.cnt);
  DeviceBuffer<int8_t> mask(a.mask);
  EXPECT_EQ(velkora_qwen4exp_qsa_attn_prefill(
                q.get(), s.kc.get(), s.vc.get(), out.get(), table.get(), lens.get(), nullptr, s.s0,
                s.tiles(), kScale, req.get(), mask.get(), a.cells, idx.get(), cnt.get(), a.cells,
                16, aux.empty() ? nullptr : daux.get(), aux_s0, aux_s1, nullptr),
            hipSuccess);
  return out.host();
}

// The dense attention of row r, head h over the cells the row sees.
AttentionRow reference(const Scene& s, const Axis& a, int64_t r, int64_t h) {
  const int64_t tile = r / 4, req = s.row_req[r], kvh = h / (kHQ / kHKV);
  std::vector<double> scores;
  std::vector<int64_t> keys;
  for (int64_t c = 0; c < a.cnt[tile]; ++c) {
    const int64_t pos = a.idx[tile * a.cells + c];
    if (a.mask[r * a.cells + c] == 0 || pos < 0 || pos >= s.lens[req]) continue;
    double dot = 0;
    for (int64_t d = 0; d < kD; ++d)
      dot += fl(s.q[r * kRowElems + h * kD + d]) * fl(s.k[req][(pos * kHKV + kvh) * kD + d]);
    scores.push_back(kScale * dot);
    keys.push_back(pos);
  }
  return attend(scores, kD, [&](int64_t i, int64_t d) {
    return fl(s.v[req][(keys[i] * kHKV + kvh) * kD + d]);
  });
}

// Every row's output against the reference (gated by aux when given); returns the rows that saw
// nothing (-1 at the first miss).
int64_t expect_reference(const Scene& s, const Axis& a, const std::vector<uint16_t>& got,
                         const std::vector<uint16_t>& aux = {}, int64_t aux_s0 = 0,
                         int64_t aux_s1 = 0) {
  int64_t empty = 0;
  for (int64_t r = 0; r < s.rows; ++r)
    for (int64_t h = 0; h < kHQ; ++h) {
      const AttentionRow want = reference(s, a, r, h);
      bool none = true;
      for (int64_t d = 0; d < kD; ++d) {
        double w = want.out[d], tol = want.tol[d];
        if (!aux.empty()) {
          const double g = 1 / (1 + std::exp(-fl(aux[r * aux_s0 + h * aux_s1 + d])));
          w *= g;
          tol = tol * g + bf16_half_ulp(w);
        }
        none = none && want.tol[d] == 0;
        const double x = fl(got[r * kRowElems + h * kD + d]);
        if (!(std::fabs(x - w) <= tol)) {
          ADD_FAILURE() << "row " << r << " head " << h << " d " << d << ": " << x << " against "
                        << w << " within " << tol;
          return -1;
        }
      }
      empty += none && h == 0;
    }
  return empty;
}

// Every row picks every block up to its own.
std::vector<std::vector<int32_t>> all_blocks(const Scene& s, int64_t ratio) {
  std::vector<std::vector<int32_t>> picks(s.rows);
  for (int64_t r = 0; r < s.rows; ++r)
    for (int32_t b = 0; s.row_pos[r] >= 0 && b <= s.row_pos[r] / ratio; ++b) picks[r].push_back(b);
  return picks;
}

TEST(QsaAttn, EveryBlockIsCausalAttentionAndThePagedPrefill) {
  ScopedGeometry g(3);
  const Scene s({40, 20});
  const Axis a = tile_axis(s, all_blocks(s, 4), 4);
  const auto got = qsa(s, a);
  EXPECT_EQ(expect_reference(s, a, got), 0);
  // Each row's visible cells are exactly positions 0 .. its own.
  for (int64_t r = 0; r < s.rows; ++r) {
    int64_t seen = 0;
    for (int64_t c = 0; c < a.cnt[r / 4]; ++c) seen += a.mask[r * a.cells + c] != 0;
    ASSERT_EQ(seen, s.row_pos[r] + 1) << r;
  }

  // The paged prefill over the same cache and queries.
  const std::vector<int32_t> q_start = {0, 40, 60};
  const int64_t blocks = velkora_prefill_q_blocks(s.lens.data(), 2);
  std::vector<int32_t> map(2 * blocks);
  velkora_prefill_q_block_map(s.lens.data(), 2, map.data());
  DeviceBuffer<uint16_t> q(s.q), out(s.rows * kRowElems);
  DeviceBuffer<int32_t> table(s.table), lens(s.lens), qs(q_start), dmap(map);
  ASSERT_EQ(velkora_paged_attn_prefill(q.get(), s.kc.get(), s.vc.get(), out.get(), table.get(),
                                       lens.get(), qs.get(), 2, s.s0,
                                       static_cast<int32_t>(blocks), kScale, 16, nullptr,
                                       dmap.get(), nullptr, 0, 0),
            hipSuccess);
  const auto pf = out.host();
  for (int64_t i = 0; i < s.rows * kRowElems; ++i)
    ASSERT_NEAR(fl(got[i]), fl(pf[i]), 2 * bf16_half_ulp(fl(pf[i])) + 2e-3) << i;
}

TEST(QsaAttn, RandomPicksSeeOnlyTheirCells) {
  ScopedGeometry g(3);
  for (int64_t ratio : {4, 3}) {
    SCOPED_TRACE("ratio " + std::to_string(ratio));
    const Scene s({72, 18});  // 18: two padding rows that see nothing
    std::mt19937 rng(static_cast<uint32_t>(ratio));
    std::vector<std::vector<int32_t>> picks(s.rows);
    for (int64_t r = 0; r < s.rows; ++r) {
      if (s.row_pos[r] < 0) continue;
      const int32_t own = s.row_pos[r] / static_cast<int32_t>(ratio);
      for (int i = 0; i < 3; ++i) picks[r].push_back(static_cast<int32_t>(rng() % (own + 1)));
    }
    const Axis a = tile_axis(s, picks, ratio);
    EXPECT_EQ(expect_reference(s, a, qsa(s, a)), 2);
  }
}

TEST(QsaAttn, OutputGate) {
  ScopedGeometry g(3);
  const Scene s({28});
  const Axis a = tile_axis(s, all_blocks(s, 4), 4);
  const int64_t aux_s1 = kD + 8, aux_s0 = kHQ * aux_s1 + 40;
  const auto aux = random_bf16(s.rows * aux_s0, 9);
  expect_reference(s, a, qsa(s, a, aux, aux_s0, aux_s1), aux, aux_s0, aux_s1);
}

}  // namespace
}  // namespace velkora::test::qsa_attn_numerics_test
