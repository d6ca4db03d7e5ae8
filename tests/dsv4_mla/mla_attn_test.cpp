// Latent paged attention of geometry 2, prefill: the launch of each instance (from the instance
// table), the fatal checks, the raw-ring query, and the attention against a float64 oracle over
// pools written by the test in the layout of docs/mla_attention.md, every element no row may see
// set to NaN.
#include "attention/mla/mla_attn.h"

#include <gtest/gtest.h>
#include <velkora/velkora.h>
#include <vkrt/runtime.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "device/geometry.h"
#include "support/device_buffer.h"
#include "support/fatal_report.h"
#include "support/prefill_kernel_params.h"

namespace {

using velkora::MlaInstance;
using velkora::test::DeviceBuffer;
using velkora::test::fatal_regex;
using velkora::test::ScopedGeometry;

const std::string kUnit = "csrc\\attention\\mla\\mla_attn";

std::string geometry_report(int line, const std::string& message) {
  return fatal_regex("csrc\\device\\geometry", line, message);
}
const std::string kNoGeometry = geometry_report(37, velkora::test::kNoGeometryMessage);
std::string wrong_page(long long page) {
  return geometry_report(31, "KV page " + std::to_string(page) +
                                 ": this build has no paged instantiation for it (see "
                                 "velkora_kv_block_sizes)");
}

template <class T = void>
T* fake(uintptr_t v) {
  return reinterpret_cast<T*>(v);
}

// ---- launches -----------------------------------------------------------------------------------

using KernelParams = velkora::test::PrefillKernelParams;
const auto unpack = velkora::test::unpack_prefill_params;

std::string kernel_name(const velkora::MlaInstanceRow& row) {
  auto b = [](bool x) { return std::string(x ? "true" : "false"); };
  return "velkora::paged_gqa_flash_attn_prefill_kernel<64, 1, 512, 16, false, true, true, " +
         b(row.compressed) + ", " + b(row.block) + ", true, " + b(row.selection) +
         ", false, false, false>";
}

// Every argument given, at distinct fake addresses; `sel` alone picks between the compressed forms.
struct Call {
  int32_t rows = 7;
  int64_t page = 16;
  const int32_t* sel = fake<int32_t>(0x16000);
  void launch(MlaInstance which) const {
    switch (which) {
      case MlaInstance::Plain:
        (void)velkora_dsv4_mla_attn_prefill(
            fake(0x1000), fake(0x2000), fake(0x3000), fake(0x4000), fake<int32_t>(0x5000),
            fake<int32_t>(0x6000), fake<int32_t>(0x7000), 3, 9, rows, 0.25f, fake<int32_t>(0x8000),
            fake<float>(0x9000), 128, page, nullptr);
        break;
      case MlaInstance::Block:
        (void)velkora_dsv4_mla_attn_prefill_block(
            fake(0x1000), fake(0x2000), fake(0x3000), fake(0x4000), fake<int32_t>(0x5000),
            fake<int32_t>(0x6000), fake<int32_t>(0x7000), 3, 9, rows, 0.25f, fake<int32_t>(0x8000),
            fake<float>(0x9000), 128, page, nullptr);
        break;
      default:
        (void)velkora_dsv4_mla_attn_prefill_compressed(
            fake(0x1000), fake(0x2000), fake(0x3000), fake(0x4000), fake<int32_t>(0x5000),
            fake<int32_t>(0x6000), fake<int32_t>(0x7000), 3, 9, rows, 0.25f, fake<int32_t>(0x8000),
            fake<float>(0x9000), 128, fake(0x10000), fake(0x11000), fake<int32_t>(0x12000),
            fake<int32_t>(0x13000), fake<int8_t>(0x14000), 21, 22,
            which == MlaInstance::Selection ? sel : nullptr, fake<int32_t>(0x17000), 24, page,
            nullptr);
        break;
    }
  }
};

TEST(MlaPrefillLaunch, EachInstancePassesTheGroupsOfItsTableRow) {
  ScopedGeometry gs(2);
  vkrt::ScopedOptions o({.record = true, .record_only = true});
  std::vector<vkrt::LaunchRecord> recs;
  for (const velkora::MlaInstanceRow& row : velkora::kMlaInstances) {
    SCOPED_TRACE(static_cast<int>(row.id));
    Call{}.launch(row.id);
    auto got = vkrt::take_launches();
    ASSERT_EQ(got.size(), 1u);
    const vkrt::LaunchRecord& rec = got[0];
    EXPECT_EQ(rec.kernel, kernel_name(row));
    EXPECT_EQ(rec.status, hipSuccess);
    EXPECT_TRUE(rec.grid.x == 7u && rec.grid.y == 1u && rec.grid.z == 1u);
    EXPECT_TRUE(rec.block.x == 512u && rec.block.y == 1u && rec.block.z == 1u);
    EXPECT_EQ(rec.dynamic_lds, 0u);
    const KernelParams p = unpack(rec.params);
    EXPECT_TRUE(p.q == fake(0x1000) && p.k_cache == fake(0x2000) && p.v_cache == fake(0x3000) &&
                p.out == fake(0x4000));
    EXPECT_TRUE(p.k_scales == nullptr && p.v_scales == nullptr);
    EXPECT_TRUE(p.block_table == fake<int32_t>(0x5000) && p.kv_lens == fake<int32_t>(0x6000) &&
                p.q_start == fake<int32_t>(0x7000));
    EXPECT_TRUE(p.requests == 3 && p.block_table_stride == 9 && p.scale == 0.25f);
    EXPECT_TRUE(p.map == fake<int32_t>(0x8000) && p.aux_f == fake<float>(0x9000) && p.aux_i == 128);
    const bool c = row.compressed, s = row.selection, mask = c && !s;
    EXPECT_EQ(p.ck_cache, c ? fake(0x10000) : nullptr);
    EXPECT_EQ(p.cv_cache, c ? fake(0x11000) : nullptr);
    EXPECT_EQ(p.c_table, c ? fake<int32_t>(0x12000) : nullptr);
    EXPECT_EQ(p.c_table_stride, c ? 21 : 0);
    EXPECT_EQ(p.c_mask_rows, mask ? fake<int32_t>(0x13000) : nullptr);
    EXPECT_EQ(p.c_mask, mask ? fake<int8_t>(0x14000) : nullptr);
    EXPECT_EQ(p.c_mask_stride, mask ? 22 : 0);
    EXPECT_EQ(p.sel, s ? fake<int32_t>(0x16000) : nullptr);
    EXPECT_EQ(p.sel_cnt, s ? fake<int32_t>(0x17000) : nullptr);
    EXPECT_EQ(p.sel_stride, s ? 24 : 0);
    EXPECT_TRUE(p.extra == nullptr && p.extra_a == 0 && p.extra_b == 0);
    recs.push_back(rec);
  }
  // The plain and block entries issue the same launch but for the kernel.
  EXPECT_EQ(recs[0].params, recs[1].params);
  EXPECT_NE(recs[0].kernel, recs[1].kernel);
  // rows = 0 launches nothing, whichever entry.
  for (const velkora::MlaInstanceRow& row : velkora::kMlaInstances) Call{.rows = 0}.launch(row.id);
  EXPECT_TRUE(vkrt::take_launches().empty());
}

TEST(MlaPrefillLaunchDeathTest, PageBeforeGeometryAndRowsWithinTheTemplatesLimit) {
  const MlaInstance all[] = {MlaInstance::Plain, MlaInstance::Block, MlaInstance::Compressed,
                             MlaInstance::Selection};
  const char* ops[] = {"dsv4_mla_attn_prefill", "dsv4_mla_attn_prefill_block",
                       "dsv4_mla_attn_prefill_compressed", "dsv4_mla_attn_prefill_compressed"};
  for (int i = 0; i < 4; ++i) {
    SCOPED_TRACE(ops[i]);
    {
      ScopedGeometry gs(-1);
      EXPECT_DEATH(Call{.page = 32}.launch(all[i]), wrong_page(32));
      EXPECT_DEATH(Call{.rows = 0}.launch(all[i]), kNoGeometry);
    }
    ScopedGeometry gs(2);
    for (int32_t rows : {-1, 32769})
      EXPECT_DEATH(Call{.rows = rows}.launch(all[i]),
                   fatal_regex(kUnit, 62,
                               std::string(ops[i]) + ": rows must lie in 1..32768 (got " +
                                   std::to_string(rows) + ")"));
  }
  ScopedGeometry gs(0);
  EXPECT_DEATH(Call{}.launch(MlaInstance::Plain),
               geometry_report(41,
                               "geometry 0 does not carry this op; it belongs to a model "
                               "family this build instantiates for other ids (see "
                               "velkora_geometry_name)"));
}

TEST(MlaPrefillLaunch, SelCntWithoutSelRunsTheMaskInstanceWithNullsForTheSelection) {
  ScopedGeometry gs(2);
  vkrt::ScopedOptions o({.record = true, .record_only = true});
  Call{.sel = nullptr}.launch(MlaInstance::Selection);  // sel_cnt and sel_stride given
  const auto recs = vkrt::take_launches();
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].kernel, kernel_name(velkora::kMlaInstances[2]));
  const KernelParams p = unpack(recs[0].params);
  EXPECT_TRUE(p.sel == nullptr && p.sel_cnt == nullptr && p.sel_stride == 0);
  EXPECT_TRUE(p.c_mask_rows == fake<int32_t>(0x13000) && p.c_mask_stride == 22);
}

// ---- the raw ring -------------------------------------------------------------------------------

TEST(MlaRawRing, BlocksOfTheRing) {
  ScopedGeometry gs(2);
  EXPECT_EQ(velkora_dsv4_mla_raw_ring_blocks(128, 0, 16), 16);
  EXPECT_EQ(velkora_dsv4_mla_raw_ring_blocks(0, 0, 16), 8);
  EXPECT_EQ(velkora_dsv4_mla_raw_ring_blocks(128, 256, 16), (128 + 256 + 126 + 15) / 16);
  EXPECT_EQ(velkora_dsv4_mla_raw_ring_blocks(5, 0, 1), 131);
}

TEST(MlaRawRingDeathTest, GeometryFirstThenTheOperands) {
  {
    ScopedGeometry gs(-1);
    EXPECT_DEATH(velkora_dsv4_mla_raw_ring_blocks(0, 0, 0), kNoGeometry);
  }
  ScopedGeometry gs(2);
  const std::string op = "dsv4_mla_raw_ring_blocks: ";
  EXPECT_DEATH(velkora_dsv4_mla_raw_ring_blocks(0, 0, 0),
               fatal_regex(kUnit, 176, op + "c must lie in 1..9223372036854775807 (got 0)"));
  EXPECT_DEATH(velkora_dsv4_mla_raw_ring_blocks(-1, 0, 16),
               fatal_regex(kUnit, 174, op + "a must not be negative (got -1)"));
  EXPECT_DEATH(velkora_dsv4_mla_raw_ring_blocks(INT64_MAX - 100, 0, 16),
               fatal_regex(kUnit, 177, op + "size overflows int64 (9223372036854775723 + 125)"));
}

// ---- attention ----------------------------------------------------------------------------------

constexpr int kH = 64, kD = 512, kPage = 16;
constexpr uint16_t kNaN = 0x7fc0;

float bf16_value(uint16_t b) {
  const uint32_t u = static_cast<uint32_t>(b) << 16;
  float f;
  std::memcpy(&f, &u, 4);
  return f;
}
uint16_t bf16_bits(float f) { return vk::bf16::from_float(f).bits; }

struct Req {
  int qlen, kvlen, entries;  // entries: compressed positions the request holds
};
// Two requests: a whole prompt and a chunk appended to 35 cached tokens.
const std::vector<Req> kReqs = {{6, 6, 3}, {5, 40, 19}};
constexpr int kRatio = 2;  // a compressed entry a complete pair of tokens (the counts' causality)

enum class Comp { None, Mask, Counts, Select };

struct AttnCase {
  const char* name;
  MlaInstance form;
  int32_t window;
  Comp comp;
  bool sink;
};

// Per-call data: q, the per-row compressed bookkeeping, and the keys each row attends (by pool).
struct Fixture {
  int rows = 0;
  std::vector<int32_t> q_start, kv_lens, map;
  std::vector<uint16_t> q;
  std::vector<float> sink;
  // compressed bookkeeping (rows x stride)
  static constexpr int kStride = 24;
  std::vector<int32_t> counts, sel, sel_cnt;
  std::vector<int8_t> mask;
  // per row: attended raw positions and compressed positions
  std::vector<std::vector<int>> raw, comp;
  std::vector<int> req_of, pos_of;
};

// The value of element d of raw position t (comp: compressed position) of request i: finite, and
// the same whatever page holds it.
float key_value(bool comp, int i, int t, int d) {
  uint32_t x = (comp ? 0x9e3779b9u : 0x85ebca6bu) ^ (i * 7919u + t * 104729u + d * 2654435761u);
  x ^= x >> 15;
  x *= 0x2c1b3c6du;
  x ^= x >> 12;
  return vk::round_bf16(static_cast<float>(x & 0xffff) / 32768.0f - 1.0f);
}

Fixture make_fixture(const AttnCase& c, std::mt19937& rng) {
  Fixture f;
  const int n = static_cast<int>(kReqs.size());
  f.q_start.assign(n + 1, 0);
  std::vector<int32_t> qlens;
  for (int i = 0; i < n; ++i) {
    f.q_start[i + 1] = f.q_start[i] + kReqs[i].qlen;
    f.kv_lens.push_back(kReqs[i].kvlen);
    qlens.push_back(kReqs[i].qlen);
  }
  f.rows = f.q_start[n];
  {
    ScopedGeometry gs(2);
    f.map.resize(2 * velkora_prefill_q_blocks(qlens.data(), n));
    velkora_prefill_q_block_map(qlens.data(), n, f.map.data());
  }
  std::uniform_real_distribution<float> u(-1.0f, 1.0f);
  f.q.resize(static_cast<size_t>(f.rows) * kH * kD);
  for (auto& x : f.q) x = bf16_bits(u(rng));
  if (c.sink) {
    f.sink.resize(kH);
    for (auto& s : f.sink) s = 1.5f * u(rng) + 0.5f;
  }
  const int S = Fixture::kStride;
  f.counts.assign(f.rows, 0);
  f.sel_cnt.assign(f.rows, 0);
  f.sel.assign(static_cast<size_t>(f.rows) * S, 999999);  // past the counts: never read
  f.mask.assign(static_cast<size_t>(f.rows) * S, 5);      // past the counts: non-zero, not read
  f.raw.resize(f.rows);
  f.comp.resize(f.rows);
  for (int i = 0; i < n; ++i)
    for (int t = 0; t < kReqs[i].qlen; ++t) {
      const int r = f.q_start[i] + t, p = kReqs[i].kvlen - kReqs[i].qlen + t;
      f.req_of.push_back(i);
      f.pos_of.push_back(p);
      const int w = c.window;
      int lo = 0;
      if (w > 0) lo = c.form == MlaInstance::Block ? p / w * w : std::max(0, p - w + 1);
      for (int k = lo; k <= p; ++k) f.raw[r].push_back(k);
      const int count = std::min((p + 1) / kRatio, kReqs[i].entries);
      f.counts[r] = count;
      switch (c.comp) {
        case Comp::None:
          break;
        case Comp::Counts:
          for (int j = 0; j < count; ++j) f.comp[r].push_back(j);
          break;
        case Comp::Mask:
          for (int j = 0; j < count; ++j) {
            const int8_t b = static_cast<int8_t>(rng() % 3 == 0 ? 0 : (rng() % 2 ? 1 : -7));
            f.mask[static_cast<size_t>(r) * S + j] = b;
            if (b != 0) f.comp[r].push_back(j);
          }
          break;
        case Comp::Select: {
          int e = 0;
          for (int j = 0; j < count; ++j) {
            if (rng() % 4 == 0 && e < S) f.sel[static_cast<size_t>(r) * S + e++] = -1;
            if (rng() % 3 != 0 && e < S) {
              f.sel[static_cast<size_t>(r) * S + e++] = j;
              f.comp[r].push_back(j);
            }
          }
          f.sel_cnt[r] = e;
          break;
        }
      }
    }
  return f;
}

// A pool of `pages` pages whose page order is a permutation, holding (request, position) rows.
struct Pool {
  int64_t stride = 0;
  std::vector<int32_t> table;
  std::vector<uint16_t> data;
};

// Writes only the rows some query row attends (`seen[i]`: positions of request i); every other
// element is NaN. Unused table entries point far outside the pool.
Pool make_pool(bool comp, const std::vector<std::set<int>>& seen, const std::vector<int>& len,
               std::mt19937& rng) {
  Pool p;
  int64_t total = 0, most = 0;
  for (int l : len) {
    total += (l + kPage - 1) / kPage;
    most = std::max<int64_t>(most, (l + kPage - 1) / kPage);
  }
  p.stride = most + 1;
  const int64_t pages = total + 2;
  std::vector<int32_t> perm(pages);
  for (int32_t i = 0; i < pages; ++i) perm[i] = i;
  std::shuffle(perm.begin(), perm.end(), rng);
  p.table.assign(len.size() * p.stride, 1 << 26);
  p.data.assign(pages * kPage * kD, kNaN);
  int64_t next = 0;
  for (size_t i = 0; i < len.size(); ++i) {
    for (int64_t g = 0; g < (len[i] + kPage - 1) / kPage; ++g)
      p.table[i * p.stride + g] = perm[next++];
    for (int t : seen[i]) {
      const int64_t slot = int64_t{p.table[i * p.stride + t / kPage]} * kPage + t % kPage;
      for (int d = 0; d < kD; ++d)
        p.data[slot * kD + d] = bf16_bits(key_value(comp, static_cast<int>(i), t, d));
    }
  }
  return p;
}

// out[r][h][d] in double: one softmax over the row's raw and compressed keys and the sink.
std::vector<double> oracle(const Fixture& f, float scale) {
  std::vector<double> out(static_cast<size_t>(f.rows) * kH * kD, 0.0);
  for (int r = 0; r < f.rows; ++r) {
    const int i = f.req_of[r];
    std::vector<std::pair<bool, int>> keys;
    for (int t : f.raw[r]) keys.push_back({false, t});
    for (int j : f.comp[r]) keys.push_back({true, j});
    if (keys.empty()) continue;
    std::vector<std::vector<double>> kv(keys.size(), std::vector<double>(kD));
    for (size_t k = 0; k < keys.size(); ++k)
      for (int d = 0; d < kD; ++d) kv[k][d] = key_value(keys[k].first, i, keys[k].second, d);
    for (int h = 0; h < kH; ++h) {
      const uint16_t* q = &f.q[(static_cast<size_t>(r) * kH + h) * kD];
      std::vector<double> s(keys.size());
      double m = -INFINITY;
      for (size_t k = 0; k < keys.size(); ++k) {
        double dot = 0;
        for (int d = 0; d < kD; ++d) dot += double(bf16_value(q[d])) * kv[k][d];
        s[k] = scale * dot;
        m = std::max(m, s[k]);
      }
      double l = f.sink.empty() ? 0.0 : std::exp(double(f.sink[h]) - m);
      double* o = &out[(static_cast<size_t>(r) * kH + h) * kD];
      for (size_t k = 0; k < keys.size(); ++k) {
        const double e = std::exp(s[k] - m);
        l += e;
        for (int d = 0; d < kD; ++d) o[d] += e * kv[k][d];
      }
      for (int d = 0; d < kD; ++d) o[d] /= l;
    }
  }
  return out;
}

// Runs one case through its export; the pools come from `seed` (pages shuffled by it).
std::vector<uint16_t> run(const AttnCase& c, const Fixture& f, uint32_t seed, float scale) {
  const int n = static_cast<int>(kReqs.size());
  std::vector<std::set<int>> raw_seen(n), comp_seen(n);
  for (int r = 0; r < f.rows; ++r) {
    raw_seen[f.req_of[r]].insert(f.raw[r].begin(), f.raw[r].end());
    comp_seen[f.req_of[r]].insert(f.comp[r].begin(), f.comp[r].end());
  }
  std::vector<int> raw_len, comp_len;
  for (const Req& q : kReqs) {
    raw_len.push_back(q.kvlen);
    comp_len.push_back(q.entries);
  }
  std::mt19937 rng(seed);
  const Pool raw = make_pool(false, raw_seen, raw_len, rng);
  const Pool cmp = make_pool(true, comp_seen, comp_len, rng);
  DeviceBuffer<uint16_t> dq(f.q), dk(raw.data), dck(cmp.data), dout(f.q.size());
  dout.fill(kNaN);
  DeviceBuffer<int32_t> dtable(raw.table), dctable(cmp.table), dkv(f.kv_lens), dstart(f.q_start),
      dmap(f.map), dcounts(f.counts), dsel(f.sel), dsel_cnt(f.sel_cnt);
  DeviceBuffer<int8_t> dmask(f.mask);
  DeviceBuffer<float> dsink(std::max<size_t>(f.sink.size(), 1));
  if (!f.sink.empty()) dsink.upload(f.sink);
  const float* sink = f.sink.empty() ? nullptr : dsink.get();
  ScopedGeometry gs(2);
  hipError_t status;
  {
    vkrt::ScopedOptions o({});  // blocks and threads in the order VKRT_ORDER asks for
    if (c.comp == Comp::None) {
      auto* entry = c.form == MlaInstance::Block ? velkora_dsv4_mla_attn_prefill_block
                                                 : velkora_dsv4_mla_attn_prefill;
      status = entry(dq.get(), dk.get(), nullptr, dout.get(), dtable.get(), dkv.get(), dstart.get(),
                     n, raw.stride, f.rows, scale, dmap.get(), sink, c.window, 16, nullptr);
    } else {
      const bool sel = c.comp == Comp::Select, counts = c.comp == Comp::Counts;
      status = velkora_dsv4_mla_attn_prefill_compressed(
          dq.get(), dk.get(), nullptr, dout.get(), dtable.get(), dkv.get(), dstart.get(), n,
          raw.stride, f.rows, scale, dmap.get(), sink, c.window, dck.get(), nullptr, dctable.get(),
          dcounts.get(), counts ? nullptr : dmask.get(), cmp.stride, counts ? 0 : Fixture::kStride,
          sel ? dsel.get() : nullptr, dsel_cnt.get(), Fixture::kStride, 16, nullptr);
    }
  }
  EXPECT_EQ(status, hipSuccess);
  return dout.host();
}

constexpr float kScale = 0.09f;

TEST(MlaPrefillAttention, MatchesTheOracleOnEveryForm) {
  const AttnCase cases[] = {
      {"plain, all keys", MlaInstance::Plain, 0, Comp::None, false},
      {"plain, window 5, sink", MlaInstance::Plain, 5, Comp::None, true},
      {"plain, window 16", MlaInstance::Plain, 16, Comp::None, false},
      {"block, window 8, sink", MlaInstance::Block, 8, Comp::None, true},
      {"compressed, random mask, sink", MlaInstance::Compressed, 4, Comp::Mask, true},
      {"compressed, counts (null mask)", MlaInstance::Compressed, 8, Comp::Counts, false},
      {"compressed, selection, sink", MlaInstance::Selection, 4, Comp::Select, true},
  };
  uint32_t seed = 5;
  for (const AttnCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::mt19937 rng(seed);
    const Fixture f = make_fixture(c, rng);
    const std::vector<double> want = oracle(f, kScale);
    const std::vector<uint16_t> got = run(c, f, seed++, kScale);
    double worst = 0;
    int bad = 0;
    for (size_t e = 0; e < want.size(); ++e) {
      const double g = bf16_value(got[e]), err = std::fabs(g - want[e]);
      const double tol = 2e-3 + 8e-3 * std::fabs(want[e]);
      if (!(err <= tol) && bad++ < 5)
        ADD_FAILURE() << "row " << e / (kH * kD) << " head " << e / kD % kH << " d " << e % kD
                      << ": " << g << " vs " << want[e];
      if (err > worst || std::isnan(g)) worst = std::isnan(g) ? INFINITY : err;
    }
    EXPECT_EQ(bad, 0) << "worst error " << worst;
  }
}

// Window 1 and no sink: every row attends only its own position, a weight of exactly 1.
TEST(MlaPrefillAttention, ARowOfOneKeyIsThatKeyRow) {
  const AttnCase c{"one key", MlaInstance::Plain, 1, Comp::None, false};
  std::mt19937 rng(3);
  const Fixture f = make_fixture(c, rng);
  const std::vector<uint16_t> got = run(c, f, 3, kScale);
  for (int r = 0; r < f.rows; ++r)
    for (int h = 0; h < kH; ++h)
      for (int d = 0; d < kD; ++d)
        ASSERT_EQ(got[(static_cast<size_t>(r) * kH + h) * kD + d],
                  bf16_bits(key_value(false, f.req_of[r], f.pos_of[r], d)))
            << "row " << r << " head " << h << " d " << d;
}

// A selection of every candidate and the all-ones mask (here: the counts with a null mask) attend
// the same keys; another page order gives the same bits.
TEST(MlaPrefillAttention, SelectionOfAllEqualsTheFullMaskAndPagesMayMove) {
  AttnCase counts{"counts", MlaInstance::Compressed, 4, Comp::Counts, true};
  std::mt19937 rng(9);
  Fixture f = make_fixture(counts, rng);
  const std::vector<uint16_t> by_counts = run(counts, f, 9, kScale);
  EXPECT_EQ(run(counts, f, 10, kScale), by_counts);  // other page permutations

  AttnCase select{"select all", MlaInstance::Selection, 4, Comp::Select, true};
  for (int r = 0; r < f.rows; ++r) {
    f.sel_cnt[r] = f.counts[r];
    for (int j = 0; j < f.counts[r]; ++j) f.sel[static_cast<size_t>(r) * Fixture::kStride + j] = j;
  }
  const std::vector<uint16_t> by_sel = run(select, f, 11, kScale);
  for (size_t e = 0; e < by_sel.size(); ++e)
    ASSERT_LE(std::fabs(bf16_value(by_sel[e]) - bf16_value(by_counts[e])),
              std::fabs(bf16_value(by_counts[e])) * 0x1p-7f)
        << e;
}

}  // namespace
