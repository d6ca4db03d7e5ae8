// Prefill attention and decode attention on one cache: keys and values go through the library's
// own cache write, then each request's new tokens are attended once by the prefill kernel and once
// by the decode kernel, a few rows a call (query row i of a request of length L sees the first
// L - n + i + 1 keys). Both are held against a double attention over what the pool holds, read
// back and decoded by the documented rule (bf16, or int8 code x binary16 scale), for bf16 and int8
// caches.
#include <gtest/gtest.h>
#include <velkora/device.h>
#include <velkora/velkora.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <numeric>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "attention/full/decode_plan.h"
#include "attention/full/paged_decode_attn.h"
#include "attention/full/paged_prefill.h"
#include "cache/kv_cache.h"
#include "device/geometry.h"
#include "support/device_buffer.h"
#include "support/fatal_report.h"
#include "attention_reference.h"

namespace {

using velkora::test::attend;
using velkora::test::AttentionRow;
using velkora::test::bf16_half_ulp;
using velkora::test::DeviceBuffer;

struct Shape {
  int32_t geometry;
  int64_t hq, hkv, d;
};

// Rows of a case: normal random values, or the near tie below.
enum class Rows { kRandom, kNearTie };

struct Case {
  Shape shape;
  bool int8;
  std::vector<int32_t> lens;   // keys of each request, including its new tokens
  std::vector<int32_t> qlens;  // new tokens of each request
  int64_t decode_rows = 1;     // query rows a decode call takes (divides every qlen)
  Rows rows = Rows::kRandom;
};

std::vector<vk::bf16> random_rows(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> dist(0.0f, 1.0f);
  std::vector<vk::bf16> v(n);
  for (auto& x : v) x = vk::to_bf16(dist(rng));
  return v;
}

// The near tie, on every head and in every 32-element group: even positions hold the key
// [3, 1.7 x 7, 0 ...] (1.7 is stored as 72 x binary16(3/127) = 1.70068, 1.703125 in bf16) and the
// value 0; odd positions the key [0, 127/64 x 6, 0 ...] (exact) and the value 127/128 (code 127,
// scale 2^-7: exact). Every query row is 20 on elements 1..7 of each group. At scale 1/16 the
// scores are 119.0479 and 119.0625: the odd keys lead by 0.015, and every weight the value product
// sees is exact (0 or 1 x 2^-7). Keys rounded to bf16 would lead the even keys by 0.16 instead,
// moving every output by 18 bf16 ulps or more. The outputs (0.33 .. 0.5) lie at least a third of
// an ulp from a bf16 rounding midpoint, so a correct kernel rounds them one way only.
std::vector<vk::bf16> near_tie_rows(int64_t rows, int64_t heads, int64_t d, int kind) {
  std::vector<vk::bf16> v(static_cast<size_t>(rows * heads * d), vk::to_bf16(0.0f));
  for (int64_t t = 0; t < rows; ++t)
    for (int64_t e = 0; e < heads * d; ++e) {
      const int64_t i = e % 32;
      float x = 0.0f;
      if (kind == 0)  // key
        x = t % 2 == 0 ? (i == 0 ? 3.0f : i <= 7 ? 1.7f : 0.0f)
                       : (i >= 1 && i <= 6 ? 127.0f / 64 : 0.0f);
      else if (kind == 1)  // value
        x = t % 2 == 0 ? 0.0f : 127.0f / 128;
      else  // query
        x = i >= 1 && i <= 7 ? 20.0f : 0.0f;
      v[static_cast<size_t>(t * heads * d + e)] = vk::to_bf16(x);
    }
  return v;
}

// What the pool holds for (page, head, slot, element), decoded as docs/kv_cache.md says:
// head block of (page, head) at (page HKV + head) 16 D; keys [slot][d], values [d][slot]; int8
// elements times their binary16 scale (keys: one a 32-element group, values: one a slot).
struct PoolView {
  const Shape& s;
  bool int8;
  std::vector<vk::bf16> k16 = {}, v16 = {};
  std::vector<int8_t> k8 = {}, v8 = {};
  std::vector<uint16_t> ks = {}, vs = {};

  int64_t block(int64_t page, int64_t head) const { return (page * s.hkv + head) * 16 * s.d; }
  double key(int64_t page, int64_t head, int64_t slot, int64_t e) const {
    const int64_t at = block(page, head) + slot * s.d + e;
    if (!int8) return k16[at].to_float();
    return k8[at] * half(ks[((page * s.hkv + head) * 16 + slot) * (s.d / 32) + e / 32]);
  }
  double value(int64_t page, int64_t head, int64_t slot, int64_t e) const {
    const int64_t at = block(page, head) + e * 16 + slot;
    if (!int8) return v16[at].to_float();
    return v8[at] * half(vs[(page * s.hkv + head) * 16 + slot]);
  }
  static double half(uint16_t bits) { return static_cast<double>(std::bit_cast<_Float16>(bits)); }
};

void run_case(const Case& c) {
  const Shape& s = c.shape;
  const velkora::test::ScopedGeometry geometry(s.geometry);
  const int64_t requests = static_cast<int64_t>(c.lens.size());
  const int64_t row_kv = s.hkv * s.d, row_q = s.hq * s.d;
  const int64_t keys = std::accumulate(c.lens.begin(), c.lens.end(), int64_t{0});
  const int64_t qrows = std::accumulate(c.qlens.begin(), c.qlens.end(), int64_t{0});

  // Pages dealt to the requests in a scrambled order.
  int64_t stride = 0, pages = 0;
  for (int32_t l : c.lens) {
    stride = std::max<int64_t>(stride, (l + 15) / 16);
    pages += (l + 15) / 16;
  }
  std::vector<int32_t> page_ids(static_cast<size_t>(pages));
  std::iota(page_ids.begin(), page_ids.end(), 0);
  std::shuffle(page_ids.begin(), page_ids.end(), std::mt19937(5));
  std::vector<int32_t> table(static_cast<size_t>(requests * stride), 0), slots;
  for (int64_t r = 0, next = 0; r < requests; ++r) {
    for (int64_t p = 0; p < (c.lens[r] + 15) / 16; ++p) table[r * stride + p] = page_ids[next++];
    for (int32_t t = 0; t < c.lens[r]; ++t) slots.push_back(table[r * stride + t / 16] * 16 + t % 16);
  }

  const bool tie = c.rows == Rows::kNearTie;
  const auto k = tie ? near_tie_rows(keys, s.hkv, s.d, 0) : random_rows(keys * row_kv, 1);
  const auto v = tie ? near_tie_rows(keys, s.hkv, s.d, 1) : random_rows(keys * row_kv, 2);
  const auto q = tie ? near_tie_rows(qrows, s.hq, s.d, 2) : random_rows(qrows * row_q, 3);
  DeviceBuffer<vk::bf16> dk(k), dv(v), dq(q), out_prefill(qrows * row_q), out_decode(qrows * row_q);
  DeviceBuffer<int32_t> dslots(slots), dtable(table);
  const size_t pool = static_cast<size_t>(pages * 16 * row_kv);
  DeviceBuffer<vk::bf16> kc(pool), vc(pool);
  DeviceBuffer<int8_t> kc8(pool), vc8(pool);
  DeviceBuffer<uint16_t> ks(pool / 32), vs(pool / s.d);
  if (c.int8)
    velkora::reshape_and_cache_int8(dk.get(), dv.get(), row_kv, row_kv, kc8.get(), vc8.get(),
                                    ks.get(), vs.get(), dslots.get(), keys, 16, nullptr);
  else
    velkora::reshape_and_cache(dk.get(), dv.get(), row_kv, row_kv, kc.get(), vc.get(),
                               dslots.get(), keys, 16, nullptr);
  const float scale = 1.0f / std::sqrt(static_cast<float>(s.d));

  // Prefill: every request's new tokens in one launch.
  std::vector<int32_t> q_start(1, 0);
  for (int32_t n : c.qlens) q_start.push_back(q_start.back() + n);
  const int64_t blocks = velkora::prefill_q_blocks(c.qlens.data(), requests);
  std::vector<int32_t> map(static_cast<size_t>(2 * blocks));
  velkora::prefill_q_block_map(c.qlens.data(), requests, map.data());
  DeviceBuffer<int32_t> dlens(c.lens), dstart(q_start), dmap(map);
  if (c.int8)
    velkora::paged_attn_prefill_int8(dq.get(), kc8.get(), vc8.get(), ks.get(), vs.get(),
                                     out_prefill.get(), dtable.get(), dlens.get(), dstart.get(),
                                     requests, stride, static_cast<int32_t>(blocks), 16, scale,
                                     dmap.get(), nullptr);
  else
    velkora::paged_attn_prefill(dq.get(), kc.get(), vc.get(), out_prefill.get(), dtable.get(),
                                dlens.get(), dstart.get(), requests, stride,
                                static_cast<int32_t>(blocks), 16, scale, dmap.get(), nullptr,
                                nullptr);
  ASSERT_EQ(hipGetLastError(), hipSuccess);

  // Decode: decode_rows tokens a call, each request alone with the length its last token sees.
  const int64_t n = c.decode_rows;
  const int64_t num_slots = velkora::paged_decode_num_slots(1, 7);
  DeviceBuffer<int32_t> plan(velkora::paged_decode_plan_elems(1, num_slots)), dlen(1);
  DeviceBuffer<float> ws(velkora::paged_decode_workspace_size(num_slots, n) / 4);
  for (int64_t r = 0; r < requests; ++r)
    for (int32_t i = 0; i < c.qlens[r]; i += static_cast<int32_t>(n)) {
      ASSERT_LE(i + n, c.qlens[r]) << "decode_rows must divide the new tokens";
      const int64_t row = q_start[r] + i;
      dlen.upload({c.lens[r] - c.qlens[r] + i + static_cast<int32_t>(n)});
      (void)velkora::paged_attn_decode_plan(dlen.get(), plan.get(), 1, num_slots, 1, false,
                                            nullptr);
      const vk::bf16* qp = dq.get() + row * row_q;
      vk::bf16* op = out_decode.get() + row * row_q;
      const int32_t* tp = dtable.get() + r * stride;
      if (c.int8)
        (void)velkora::paged_attn_decode_int8(qp, tp, kc8.get(), vc8.get(), ks.get(), vs.get(), op,
                                              dlen.get(), plan.get(), 1, stride, 16, num_slots,
                                              ws.get(), scale, n, 0, 0, nullptr);
      else
        (void)velkora::paged_attn_decode(qp, tp, kc.get(), vc.get(), op, dlen.get(), plan.get(), 1,
                                         stride, 16, num_slots, ws.get(), scale, n, 0, 0, nullptr);
      ASSERT_EQ(hipGetLastError(), hipSuccess);
    }

  // The reference attends over what the cache write stored.
  PoolView pv{s, c.int8};
  if (c.int8) {
    pv.k8 = kc8.host();
    pv.v8 = vc8.host();
    pv.ks = ks.host();
    pv.vs = vs.host();
  } else {
    pv.k16 = kc.host();
    pv.v16 = vc.host();
  }
  const auto a = out_prefill.host();
  const auto b = out_decode.host();
  const int64_t g = s.hq / s.hkv;
  double worst = 0;
  for (int64_t r = 0; r < requests; ++r)
    for (int32_t i = 0; i < c.qlens[r]; ++i) {
      const int64_t row = q_start[r] + i;
      const int64_t visible = c.lens[r] - c.qlens[r] + i + 1;
      auto slot_of = [&](int64_t pos) {
        return std::pair<int64_t, int64_t>{table[r * stride + pos / 16], pos % 16};
      };
      for (int64_t hq = 0; hq < s.hq; ++hq) {
        const int64_t h = hq / g;
        std::vector<double> scores(static_cast<size_t>(visible));
        for (int64_t pos = 0; pos < visible; ++pos) {
          const auto [page, slot] = slot_of(pos);
          double dot = 0;
          for (int64_t e = 0; e < s.d; ++e)
            dot += static_cast<double>(q[row * row_q + hq * s.d + e].to_float()) *
                   pv.key(page, h, slot, e);
          scores[pos] = dot * scale;
        }
        const AttentionRow ref = attend(scores, s.d, [&](int64_t pos, int64_t e) {
          const auto [page, slot] = slot_of(pos);
          return pv.value(page, h, slot, e);
        });
        for (int64_t e = 0; e < s.d; ++e) {
          const int64_t at = row * row_q + hq * s.d + e;
          const double x = a[at].to_float(), y = b[at].to_float(), want = ref.out[e];
          worst = std::max(worst, std::fabs(x - y));
          ASSERT_LE(std::fabs(x - want), ref.tol[e])
              << "prefill, token " << i << " of request " << r << ", head " << hq << ", d " << e
              << ": " << x << " for " << want;
          ASSERT_LE(std::fabs(y - want), ref.tol[e])
              << "decode, token " << i << " of request " << r << ", head " << hq << ", d " << e
              << ": " << y << " for " << want;
          if (tie)
            ASSERT_LE(std::fabs(x - y), bf16_half_ulp(want))
                << "token " << i << " of request " << r << ", head " << hq << ", d " << e;
        }
      }
    }
  ::testing::Test::RecordProperty("worst_difference", std::to_string(worst));
}

TEST(PrefillDecodeAgreement, SameCacheSameAnswer) {
  const Shape g0{0, 16, 2, 256}, g1{1, 24, 4, 256}, g3{3, 24, 2, 256};
  const Case cases[] = {
      {g0, false, {37, 20}, {5, 3}},
      {g1, false, {16, 33}, {16, 1}},  // a whole page of new tokens; a single one
      {g3, false, {50}, {17}},
      {g0, true, {37, 20}, {5, 3}},
      {g1, true, {29}, {6}},
      {g3, true, {40, 21}, {8, 4}, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("geometry " + std::to_string(c.shape.geometry) + (c.int8 ? " int8" : " bf16") +
                 ", decode rows " + std::to_string(c.decode_rows));
    run_case(c);
  }
}

// int8 scores come from the exactly decoded keys: on the near tie (one request, 1 or 4 new
// tokens seeing 2 to 5 keys) prefill and decode round to the same bf16 outputs, and both match
// the double reference.
TEST(PrefillDecodeAgreement, Int8NearTieUsesExactKeys) {
  const Shape shapes[] = {{0, 16, 2, 256}, {1, 24, 4, 256}, {3, 24, 2, 256}};
  for (const Shape& s : shapes)
    for (int32_t rows : {1, 4}) {
      SCOPED_TRACE("geometry " + std::to_string(s.geometry) + ", decode rows " +
                   std::to_string(rows));
      run_case(Case{s, true, {rows + 1}, {rows}, rows, Rows::kNearTie});
    }
}

}  // namespace
