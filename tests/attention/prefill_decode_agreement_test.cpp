// Prefill attention against decode attention on one cache: keys and values go through the
// library's own cache write, then each request's new tokens are attended once by the prefill
// kernel and once token by token by the decode kernel (query row i of a request of length L sees
// the first L - n + i + 1 keys). Both must agree to bf16 precision, for bf16 and int8 caches.
#include <gtest/gtest.h>
#include <velkora/device.h>
#include <velkora/velkora.h>

#include <algorithm>
#include <cmath>
#include <numeric>
#include <random>
#include <vector>

#include "attention/full/decode_plan.h"
#include "attention/full/paged_decode_attn.h"
#include "attention/full/paged_prefill.h"
#include "cache/kv_cache.h"
#include "device/geometry.h"
#include "support/device_buffer.h"
#include "support/fatal_report.h"

namespace {

using velkora::test::DeviceBuffer;

struct Shape {
  int32_t geometry;
  int64_t hq, hkv, d;
};

struct Case {
  Shape shape;
  bool int8;
  std::vector<int32_t> lens;   // keys of each request, including its new tokens
  std::vector<int32_t> qlens;  // new tokens of each request
};

std::vector<vk::bf16> random_rows(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> dist(0.0f, 1.0f);
  std::vector<vk::bf16> v(n);
  for (auto& x : v) x = vk::to_bf16(dist(rng));
  return v;
}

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

  auto k = random_rows(static_cast<size_t>(keys * row_kv), 1);
  auto v = random_rows(static_cast<size_t>(keys * row_kv), 2);
  auto q = random_rows(static_cast<size_t>(qrows * row_q), 3);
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

  // Decode: one token at a time, each request alone with the length its token sees.
  const int64_t num_slots = velkora::paged_decode_num_slots(1, 7);
  DeviceBuffer<int32_t> plan(velkora::paged_decode_plan_elems(1, num_slots)), dlen(1);
  DeviceBuffer<float> ws(velkora::paged_decode_workspace_size(num_slots, 1) / 4);
  for (int64_t r = 0; r < requests; ++r)
    for (int32_t i = 0; i < c.qlens[r]; ++i) {
      const int64_t row = q_start[r] + i;
      dlen.upload({c.lens[r] - c.qlens[r] + i + 1});
      velkora::paged_attn_decode_plan(dlen.get(), plan.get(), 1, num_slots, 1, false, nullptr);
      const vk::bf16* qp = dq.get() + row * row_q;
      vk::bf16* op = out_decode.get() + row * row_q;
      const int32_t* tp = dtable.get() + r * stride;
      if (c.int8)
        velkora::paged_attn_decode_int8(qp, tp, kc8.get(), vc8.get(), ks.get(), vs.get(), op,
                                        dlen.get(), plan.get(), 1, stride, 16, num_slots, ws.get(),
                                        scale, 1, 0, 0, nullptr);
      else
        velkora::paged_attn_decode(qp, tp, kc.get(), vc.get(), op, dlen.get(), plan.get(), 1,
                                   stride, 16, num_slots, ws.get(), scale, 1, 0, 0, nullptr);
      ASSERT_EQ(hipGetLastError(), hipSuccess);
    }

  // Outputs are convex combinations of values of size ~1: a wrong key range or head moves them by
  // far more than the bf16 rounding both paths make.
  auto a = out_prefill.host();
  auto b = out_decode.host();
  double worst = 0;
  for (size_t i = 0; i < a.size(); ++i) {
    const double x = a[i].to_float(), y = b[i].to_float();
    worst = std::max(worst, std::fabs(x - y));
    ASSERT_NEAR(x, y, 0.02 + 0.01 * std::fabs(y)) << "element " << i;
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
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("geometry " + std::to_string(c.shape.geometry) + (c.int8 ? " int8" : " bf16"));
    run_case(c);
  }
}

}  // namespace
