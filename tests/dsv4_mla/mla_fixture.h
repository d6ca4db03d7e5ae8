// The attention fixture of the latent attention tests: requests, query rows, the compressed
// bookkeeping of each row, pools written in the layout of docs/mla_attention.md (every element no
// row may see set to NaN), a float64 oracle, and a runner that calls an export over device copies.
#pragma once

#include <gtest/gtest.h>
#include <velkora/velkora.h>
#include <vkrt/runtime.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <random>
#include <set>
#include <vector>

#include "attention/mla/mla_attn.h"
#include "support/device_buffer.h"
#include "support/fatal_report.h"
#include "support/uniform_real.h"

namespace velkora::test::mla {

using velkora::MlaInstance;

constexpr int kH = 64, kD = 512, kPage = 16;
constexpr uint16_t kNaN = 0x7fc0;

inline float bf16_value(uint16_t b) {
  const uint32_t u = static_cast<uint32_t>(b) << 16;
  float f;
  std::memcpy(&f, &u, 4);
  return f;
}
inline uint16_t bf16_bits(float f) { return vk::bf16::from_float(f).bits; }

struct Req {
  int qlen, kvlen, entries;  // entries: compressed positions the request holds
};
// Two requests: a whole prompt and a chunk appended to 35 cached tokens.
inline const std::vector<Req> kReqs = {{6, 6, 3}, {5, 40, 19}};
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
  std::vector<Req> reqs;
  // compressed bookkeeping (rows x stride)
  int stride = 24;
  std::vector<int32_t> counts, sel, sel_cnt;
  std::vector<int8_t> mask;
  // per row: attended raw positions and compressed positions
  std::vector<std::vector<int>> raw, comp;
  std::vector<int> req_of, pos_of;
};

// The value of element d of raw position t (comp: compressed position) of request i: finite, and
// the same whatever page holds it.
inline float key_value(bool comp, int i, int t, int d) {
  uint32_t x = (comp ? 0x9e3779b9u : 0x85ebca6bu) ^ (i * 7919u + t * 104729u + d * 2654435761u);
  x ^= x >> 15;
  x *= 0x2c1b3c6du;
  x ^= x >> 12;
  return vk::round_bf16(static_cast<float>(x & 0xffff) / 32768.0f - 1.0f);
}

inline Fixture make_fixture(const AttnCase& c, std::mt19937& rng, const std::vector<Req>& reqs = kReqs,
                     int stride = 24) {
  Fixture f;
  f.reqs = reqs;
  f.stride = stride;
  const int n = static_cast<int>(reqs.size());
  f.q_start.assign(n + 1, 0);
  std::vector<int32_t> qlens;
  for (int i = 0; i < n; ++i) {
    f.q_start[i + 1] = f.q_start[i] + reqs[i].qlen;
    f.kv_lens.push_back(reqs[i].kvlen);
    qlens.push_back(reqs[i].qlen);
  }
  f.rows = f.q_start[n];
  {
    ScopedGeometry gs(2);
    f.map.resize(2 * velkora_prefill_q_blocks(qlens.data(), n));
    velkora_prefill_q_block_map(qlens.data(), n, f.map.data());
  }
  velkora::test::UniformReal<float> u(-1.0f, 1.0f);
  f.q.resize(static_cast<size_t>(f.rows) * kH * kD);
  for (auto& x : f.q) x = bf16_bits(u(rng));
  if (c.sink) {
    f.sink.resize(kH);
    for (auto& s : f.sink) s = 1.5f * u(rng) + 0.5f;
  }
  const int S = f.stride;
  f.counts.assign(f.rows, 0);
  f.sel_cnt.assign(f.rows, 0);
  f.sel.assign(static_cast<size_t>(f.rows) * S, 999999);  // past the counts: never read
  f.mask.assign(static_cast<size_t>(f.rows) * S, 5);      // past the counts: non-zero, not read
  f.raw.resize(f.rows);
  f.comp.resize(f.rows);
  for (int i = 0; i < n; ++i)
    for (int t = 0; t < reqs[i].qlen; ++t) {
      const int r = f.q_start[i] + t, p = reqs[i].kvlen - reqs[i].qlen + t;
      f.req_of.push_back(i);
      f.pos_of.push_back(p);
      const int w = c.window;
      int lo = 0;
      if (w > 0) lo = c.form == MlaInstance::Block ? p / w * w : std::max(0, p - w + 1);
      for (int k = lo; k <= p; ++k) f.raw[r].push_back(k);
      const int count = std::min((p + 1) / kRatio, reqs[i].entries);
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
inline Pool make_pool(bool comp, const std::vector<std::set<int>>& seen, const std::vector<int>& len,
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

// out[r][h][d] in double: one softmax over the row's raw and compressed keys and the sink. (Plain
// arrays and each query converted once: the sanitizer build runs this unoptimised.)
inline std::vector<double> oracle(const Fixture& f, float scale) {
  std::vector<double> out(static_cast<size_t>(f.rows) * kH * kD, 0.0);
  std::vector<double> qv(kD);
  for (int r = 0; r < f.rows; ++r) {
    const int i = f.req_of[r];
    std::vector<std::pair<bool, int>> keys;
    for (int t : f.raw[r]) keys.push_back({false, t});
    for (int j : f.comp[r]) keys.push_back({true, j});
    if (keys.empty()) continue;
    const size_t n = keys.size();
    std::vector<double> kv(n * kD);  // key k's values at kv[k * kD]
    for (size_t k = 0; k < n; ++k)
      for (int d = 0; d < kD; ++d) kv[k * kD + d] = key_value(keys[k].first, i, keys[k].second, d);
    std::vector<double> s(n);
    for (int h = 0; h < kH; ++h) {
      const uint16_t* q = &f.q[(static_cast<size_t>(r) * kH + h) * kD];
      for (int d = 0; d < kD; ++d) qv[d] = double(bf16_value(q[d]));
      double m = -INFINITY;
      for (size_t k = 0; k < n; ++k) {
        const double* key = kv.data() + k * kD;
        double dot = 0;
        for (int d = 0; d < kD; ++d) dot += qv[d] * key[d];
        s[k] = scale * dot;
        m = std::max(m, s[k]);
      }
      double l = f.sink.empty() ? 0.0 : std::exp(double(f.sink[h]) - m);
      double* o = &out[(static_cast<size_t>(r) * kH + h) * kD];
      for (size_t k = 0; k < n; ++k) {
        const double e = std::exp(s[k] - m);
        const double* key = kv.data() + k * kD;
        l += e;
        for (int d = 0; d < kD; ++d) o[d] += e * key[d];
      }
      for (int d = 0; d < kD; ++d) o[d] /= l;
    }
  }
  return out;
}

// The device arrays of one call.
struct MlaArgs {
  const Fixture& f;
  int n;
  const uint16_t *q, *k, *ck;
  uint16_t* out;
  const int32_t *table, *ctable, *kv_lens, *q_start, *map, *counts, *sel, *sel_cnt;
  const int8_t* mask;
  const float* sink;
  int64_t stride, cstride;
};
using MlaEntry = std::function<hipError_t(const AttnCase&, const MlaArgs&, float scale)>;

// The prefill export of the case's form.
inline hipError_t prefill_entry(const AttnCase& c, const MlaArgs& a, float scale) {
  const Fixture& f = a.f;
  if (c.comp == Comp::None) {
    auto* entry = c.form == MlaInstance::Block ? velkora_dsv4_mla_attn_prefill_block
                                               : velkora_dsv4_mla_attn_prefill;
    return entry(a.q, a.k, nullptr, a.out, a.table, a.kv_lens, a.q_start, a.n, a.stride, f.rows,
                 scale, a.map, a.sink, c.window, 16, nullptr);
  }
  const bool sel = c.comp == Comp::Select, counts = c.comp == Comp::Counts;
  return velkora_dsv4_mla_attn_prefill_compressed(
      a.q, a.k, nullptr, a.out, a.table, a.kv_lens, a.q_start, a.n, a.stride, f.rows, scale, a.map,
      a.sink, c.window, a.ck, nullptr, a.ctable, a.counts, counts ? nullptr : a.mask, a.cstride,
      counts ? 0 : f.stride, sel ? a.sel : nullptr, a.sel_cnt, f.stride, 16, nullptr);
}

// Runs one case through `entry` (by default its prefill export); the pools come from `seed`
// (pages shuffled by it).
inline std::vector<uint16_t> run(const AttnCase& c, const Fixture& f, uint32_t seed, float scale,
                          const MlaEntry& entry = prefill_entry) {
  const int n = static_cast<int>(f.reqs.size());
  std::vector<std::set<int>> raw_seen(n), comp_seen(n);
  for (int r = 0; r < f.rows; ++r) {
    raw_seen[f.req_of[r]].insert(f.raw[r].begin(), f.raw[r].end());
    comp_seen[f.req_of[r]].insert(f.comp[r].begin(), f.comp[r].end());
  }
  std::vector<int> raw_len, comp_len;
  for (const Req& q : f.reqs) {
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
    status = entry(c,
                   MlaArgs{f, n, dq.get(), dk.get(), dck.get(), dout.get(), dtable.get(),
                           dctable.get(), dkv.get(), dstart.get(), dmap.get(), dcounts.get(),
                           dsel.get(), dsel_cnt.get(), dmask.get(), sink, raw.stride, cmp.stride},
                   scale);
  }
  EXPECT_EQ(status, hipSuccess);
  return dout.host();
}


// Elements of got (bf16 bits) outside the oracle's tolerance (a bf16 result's, not a wrong key's),
// the first few reported.
inline int oracle_misses(const std::vector<double>& want, const std::vector<uint16_t>& got) {
  int bad = 0;
  for (size_t e = 0; e < want.size(); ++e) {
    const double g = bf16_value(got[e]), err = std::fabs(g - want[e]);
    if (!(err <= 2e-3 + 8e-3 * std::fabs(want[e])) && bad++ < 5)
      ADD_FAILURE() << "row " << e / (kH * kD) << " head " << e / kD % kH << " d " << e % kD
                    << ": " << g << " vs " << want[e];
  }
  return bad;
}

}  // namespace velkora::test::mla
