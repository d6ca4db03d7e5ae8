// Cache writes against a plain reference scatter: bf16 (both pools and keys only), int8 (round trip
// within the int8 bound, zero groups exact), the capped grid, dispatch and the fatal checks.
#include <gtest/gtest.h>
#include <velkora/velkora.h>
#include <vkrt/runtime.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numeric>
#include <random>
#include <vector>

#include "cache/kv_cache.h"
#include "kv_test_util.h"
#include "support/device_buffer.h"

namespace {

using velkora::test::ScopedGeometry;
using velkora::test::fatal_regex;
using velkora::test::DeviceBuffer;

// One cache geometry: its id, key/value heads and elements per head. kShapes lists the heads and
// widths these tests assume for each id.
struct Shape {
  int geometry;
  int64_t hkv, d;
};
const Shape kShapes[] = {{0, 2, 256}, {1, 4, 256}, {2, 1, 512}, {3, 2, 256}};

// Where element d of head h of the token in slot s lives, as the page layout defines it.
int64_t key_at(int64_t s, int64_t h, int64_t d, const Shape& g) {
  // Page size 16 is fixed here. Keys sit as page, head, slot in page, element. For slot 21 of a 2
  // x 256 geometry, head 0, element 0, the index is ((1 x 2 + 0) x 16 + 5) x 256 = 9472.
  return (((s / 16) * g.hkv + h) * 16 + s % 16) * g.d + d;
}
int64_t value_at(int64_t s, int64_t h, int64_t d, const Shape& g) {
  // Values put the element before the slot in page, so the 16 slots of one element are contiguous.
  return (((s / 16) * g.hkv + h) * g.d + d) * 16 + s % 16;
}
int64_t key_scale_at(int64_t s, int64_t h, int64_t grp, const Shape& g) {
  // There is one binary16 key scale per 32-element group of each head and slot, in key order.
  return (((s / 16) * g.hkv + h) * 16 + s % 16) * (g.d / 32) + grp;
}
int64_t value_scale_at(int64_t s, int64_t h, const Shape& g) {
  // There is one value scale per head and slot, covering the whole head.
  return ((s / 16) * g.hkv + h) * 16 + s % 16;
}

// Slots for `tokens` tokens spread over `pages` pages in random order; every 7th token is padding.
std::vector<int32_t> random_slots(int64_t tokens, int64_t pages, uint32_t seed) {
  // A shuffled list of every slot in the pages gives distinct slots, so no two tokens write the
  // same cells. Tokens must not exceed pages x 16.
  std::vector<int32_t> all(pages * 16);
  std::iota(all.begin(), all.end(), 0);
  std::mt19937 rng(seed);
  std::shuffle(all.begin(), all.end(), rng);
  std::vector<int32_t> slots(tokens);
  for (int64_t t = 0; t < tokens; ++t)
    slots[t] = t % 7 == 3 ? -1 - static_cast<int32_t>(t) : all[t];
  return slots;
}

std::vector<uint16_t> random_bf16(size_t n, uint32_t seed, float scale = 1.0f) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> dist(0.0f, scale);
  // Values are drawn from a normal distribution with the given standard deviation and rounded to
  // bf16.
  std::vector<uint16_t> v(n);
  for (auto& x : v) x = kvtest::to_bf16(dist(rng));
  return v;
}

TEST(KvWrite, Bf16ScatterMatchesReference) {
  for (const Shape& g : kShapes) {
    for (bool keys_only : {false, true}) {
      SCOPED_TRACE(testing::Message() << "geometry " << g.geometry << " keys_only " << keys_only);
      ScopedGeometry geo(g.geometry);
      const int64_t tokens = 37, pages = 5, row = g.hkv * g.d;
      // Fused rows: keys at column 0, values at column row + 8, row stride 2 row + 24.
      const int64_t stride = 2 * row + 24;
      const auto src = random_bf16(tokens * stride, 11 + g.geometry);
      const auto slots = random_slots(tokens, pages, 5);
      DeviceBuffer<uint16_t> d_src(src);
      DeviceBuffer<int32_t> d_slots(slots);
      DeviceBuffer<uint16_t> kc(pages * 16 * row), vc(pages * 16 * row);
      // 0xBEEF marks cells no token should reach; the reference starts from the same fill.
      kc.fill(0xBEEF);
      vc.fill(0xBEEF);
      std::vector<uint16_t> want_k(kc.size(), 0xBEEF), want_v(vc.size(), 0xBEEF);
      for (int64_t t = 0; t < tokens; ++t) {
        // Padding tokens write nothing, so their cells keep the fill.
        if (slots[t] < 0) continue;
        for (int64_t h = 0; h < g.hkv; ++h)
          for (int64_t d = 0; d < g.d; ++d) {
            want_k[key_at(slots[t], h, d, g)] = src[t * stride + h * g.d + d];
            if (!keys_only)
              want_v[value_at(slots[t], h, d, g)] = src[t * stride + row + 8 + h * g.d + d];
          }
      }
      const hipError_t st = velkora_reshape_and_cache(
          d_src.get(), d_src.get() + row + 8, stride, stride, kc.get(),
          keys_only ? nullptr : vc.get(), d_slots.get(), tokens, 16, nullptr);
      EXPECT_EQ(st, hipSuccess);
      EXPECT_TRUE(kc.host() == want_k);
      // With keys only, the value cache is passed as null, so it must still hold only the fill.
      EXPECT_TRUE(vc.host() == want_v);  // untouched when keys only
    }
  }
}

TEST(KvWrite, Bf16DispatchAndKeysOnlyRecord) {
  ScopedGeometry geo(1);
  // record_only records launches without running them, so the pointers given here are never
  // dereferenced.
  vkrt::ScopedOptions o({.record = true, .record_only = true});
  auto* p = reinterpret_cast<vk::bf16*>(uintptr_t{4096});
  const auto* slots = reinterpret_cast<const int32_t*>(uintptr_t{8192});
  // The third call has zero tokens and must not launch, which leaves two records.
  velkora::reshape_and_cache(p, p, 1024, 2048, p, p, slots, 5, 16, nullptr);
  velkora::reshape_and_cache(p, p, 1024, 2048, p, nullptr, slots, 5, 16, nullptr);
  velkora::reshape_and_cache(p, p, 1024, 2048, p, p, slots, 0, 16, nullptr);  // no launch
  const auto recs = vkrt::take_launches();
  ASSERT_EQ(recs.size(), 2u);
  // Mirrors the recorded kernel arguments so as<Params>() can read them back; the field order
  // matters.
  struct Params {
    const void *k, *v;
    int64_t ks, vs;
    void *kc, *vc;
    const int32_t* slots;
    int64_t tokens;
  };
  EXPECT_EQ(recs[0].kernel, "velkora::reshape_and_cache_kernel<4, 256, 16, 256, false>");
  // The last template flag separates the keys-only launch from the one that writes both pools.
  EXPECT_EQ(recs[1].kernel, "velkora::reshape_and_cache_kernel<4, 256, 16, 256, true>");
  for (const auto& r : recs) {
    // Geometry 1 rows are 4 x 256 elements, which is 128 vectors of 8. So 5 tokens make 640 items
    // and 3 blocks of 256.
    EXPECT_EQ(r.grid.x, 3u);  // 5 tokens x 128 vectors / 256
    EXPECT_EQ(r.grid.y * r.grid.z, 1u);
    EXPECT_EQ(r.block.x, 256u);
    EXPECT_EQ(r.dynamic_lds, 0u);
  }
  const auto both = recs[0].as<Params>(), keys = recs[1].as<Params>();
  // Strides are recorded in 8-element vectors: 1024 and 2048 become 128 and 256.
  EXPECT_EQ(both.ks, 128);
  EXPECT_EQ(both.vs, 256);
  EXPECT_EQ(both.vc, p);
  EXPECT_EQ(keys.ks, 128);
  // In keys-only mode the value pointer, cache and stride are recorded as zero, even though the
  // call passed a value pointer and stride.
  EXPECT_EQ(keys.vs, 0);
  EXPECT_EQ(keys.v, nullptr);
  EXPECT_EQ(keys.vc, nullptr);
  EXPECT_EQ(keys.tokens, 5);
}

// 100000 tokens on geometry 0 are 6,400,000 work items: the grid stops at 4096 blocks and each
// block loops. Rows overlap (stride 8) so the source stays small yet every token's row differs.
TEST(KvWrite, CappedGridLandsEveryToken) {
  ScopedGeometry geo(0);
  const Shape g = kShapes[0];
  const int64_t tokens = 100000, pages = 6250, row = 512, stride = 8;
  // Values start 4096 elements in. The last token's value row ends at 99999 x 8 + 4096 + 512,
  // inside the 8192 extra elements.
  std::vector<uint16_t> src(tokens * stride + 8192);
  // Multiplying by a large odd constant and shifting gives varied bits without a generator.
  for (size_t i = 0; i < src.size(); ++i) src[i] = static_cast<uint16_t>((i * 2654435761u) >> 7);
  std::vector<int32_t> slots(tokens);
  // 6250 pages x 16 slots is exactly 100000, so the shuffled slots fill every cell of both caches
  // once.
  std::iota(slots.begin(), slots.end(), 0);
  std::shuffle(slots.begin(), slots.end(), std::mt19937(3));
  DeviceBuffer<uint16_t> d_src(src);
  DeviceBuffer<int32_t> d_slots(slots);
  DeviceBuffer<uint16_t> kc(pages * 16 * row), vc(pages * 16 * row);
  {
    vkrt::ScopedOptions o({.record = true});
    velkora::reshape_and_cache(reinterpret_cast<const vk::bf16*>(d_src.get()),
                               reinterpret_cast<const vk::bf16*>(d_src.get() + 4096), stride,
                               stride, reinterpret_cast<vk::bf16*>(kc.get()),
                               reinterpret_cast<vk::bf16*>(vc.get()), d_slots.get(), tokens, 16,
                               nullptr);
    const auto recs = vkrt::take_launches();
    ASSERT_EQ(recs.size(), 1u);
    // 100000 tokens x 64 vectors / 256 would need 25000 blocks; the grid is capped at 4096.
    EXPECT_EQ(recs[0].grid.x, 4096u);
    // Without record_only the kernel also runs, so the caches hold real results.
    EXPECT_TRUE(recs[0].ran);
  }
  const auto k = kc.host(), v = vc.host();
  int64_t wrong = 0;
  for (int64_t t = 0; t < tokens; ++t)
    for (int64_t h = 0; h < g.hkv; ++h)
      for (int64_t d = 0; d < g.d; ++d) {
        const int64_t e = t * stride + h * g.d + d;
        wrong += k[key_at(slots[t], h, d, g)] != src[e];
        wrong += v[value_at(slots[t], h, d, g)] != src[e + 4096];
      }
  EXPECT_EQ(wrong, 0);
}

TEST(KvWrite, Int8RoundTripWithinBoundAndZeroGroupsExact) {
  // Geometry 3 is left out because its heads and width match geometry 0 in kShapes.
  for (const Shape& g : {kShapes[0], kShapes[1], kShapes[2]}) {
    SCOPED_TRACE(testing::Message() << "geometry " << g.geometry);
    ScopedGeometry geo(g.geometry);
    const int64_t tokens = 23, pages = 3, row = g.hkv * g.d;
    // Extra row space of 32 and 64 keeps both strides multiples of 32, which the int8 writer
    // requires.
    const int64_t k_stride = row + 32, v_stride = row + 64;
    auto k = random_bf16(tokens * k_stride, 21);
    auto v = random_bf16(tokens * v_stride, 22, 3.0f);
    // Zero groups: key group 3 of token 2's last head (one of them -0), token 4's last value head.
    const int64_t hl = g.hkv - 1;
    // Tokens 2, 4 and 6 are not padding (padding is t % 7 == 3), so these special rows are
    // written. Group 3 covers elements 96 to 127. 0x8000 is bf16 negative zero, and the group must
    // still count as all zero.
    for (int64_t d = 0; d < 32; ++d) k[2 * k_stride + hl * g.d + 96 + d] = d == 5 ? 0x8000 : 0;
    for (int64_t d = 0; d < g.d; ++d) v[4 * v_stride + hl * g.d + d] = 0;
    // Wide ranges: a large key group and a tiny value row.
    for (int64_t d = 0; d < 32; ++d) k[6 * k_stride + d] = kvtest::to_bf16((d - 16) * 3000.0f);
    // This row's largest magnitude is 4e-3, so its scale, about 3.1e-5, lies in binary16's
    // subnormal range.
    for (int64_t d = 0; d < g.d; ++d) v[6 * v_stride + d] = kvtest::to_bf16((d % 9 - 4) * 1e-3f);
    const auto slots = random_slots(tokens, pages, 9);
    DeviceBuffer<uint16_t> dk(k), dv(v);
    DeviceBuffer<int32_t> ds(slots);
    DeviceBuffer<int8_t> kc(pages * 16 * row), vc(pages * 16 * row);
    // Key scales are one per 32 elements of each head, value scales one per head. The 0xFFFF fill
    // marks unwritten scales.
    DeviceBuffer<uint16_t> ks(pages * 16 * g.hkv * g.d / 32), vs(pages * 16 * g.hkv);
    kc.fill(0x5A);
    vc.fill(0x5A);
    ks.fill(0xFFFF);
    vs.fill(0xFFFF);
    ASSERT_EQ(
        velkora_reshape_and_cache_int8(dk.get(), dv.get(), k_stride, v_stride, kc.get(), vc.get(),
                                       ks.get(), vs.get(), ds.get(), tokens, 16, nullptr),
        hipSuccess);
    const auto hk = kc.host(), hv = vc.host();
    const auto hks = ks.host(), hvs = vs.host();
    std::vector<bool> kseen(hk.size()), vseen(hv.size()), ksseen(hks.size()), vsseen(hvs.size());

    // Checks one group: the stored scale is max|x| / 127 to binary16 precision, every value
    // decodes within half a step; an all-zero group stores 0 and zeros.
    auto check_group = [](const std::vector<double>& x, const std::vector<int8_t>& q,
                          uint16_t scale_bits) {
      double amax = 0;
      for (double e : x) amax = std::max(amax, std::fabs(e));
      const double s = kvtest::from_half(scale_bits);
      if (amax == 0) {
        EXPECT_EQ(scale_bits, 0);
        for (int8_t e : q) EXPECT_EQ(e, 0);
        return;
      }
      const double want = amax / 127;
      // The tolerance is half a binary16 ulp relative (2^-11) plus half the smallest subnormal
      // step (2^-25), for scales that land in the subnormal range.
      EXPECT_NEAR(s, want, want * 0x1p-11 + 0x1p-25);
      for (size_t i = 0; i < x.size(); ++i) {
        // The writer never emits -128, which keeps the quantized range symmetric.
        EXPECT_GE(q[i], -127);
        // Half a step plus a relative slack of 1e-6 allows for the rounded scale.
        EXPECT_NEAR(q[i] * s, x[i], 0.5 * s * (1 + 1e-6)) << "element " << i;
      }
    };
    for (int64_t t = 0; t < tokens; ++t) {
      if (slots[t] < 0) continue;
      const int64_t s = slots[t];
      for (int64_t h = 0; h < g.hkv; ++h) {
        // Keys are checked group by group, each against its own scale. Values below are checked as
        // one group per head.
        for (int64_t grp = 0; grp < g.d / 32; ++grp) {
          std::vector<double> x;
          std::vector<int8_t> q;
          for (int64_t d = grp * 32; d < grp * 32 + 32; ++d) {
            x.push_back(kvtest::from_bf16(k[t * k_stride + h * g.d + d]));
            q.push_back(hk[key_at(s, h, d, g)]);
            kseen[key_at(s, h, d, g)] = true;
          }
          check_group(x, q, hks[key_scale_at(s, h, grp, g)]);
          ksseen[key_scale_at(s, h, grp, g)] = true;
        }
        std::vector<double> x;
        std::vector<int8_t> q;
        for (int64_t d = 0; d < g.d; ++d) {
          x.push_back(kvtest::from_bf16(v[t * v_stride + h * g.d + d]));
          q.push_back(hv[value_at(s, h, d, g)]);
          vseen[value_at(s, h, d, g)] = true;
        }
        check_group(x, q, hvs[value_scale_at(s, h, g)]);
        vsseen[value_scale_at(s, h, g)] = true;
      }
    }
    // Nothing outside the written slots changed (padding tokens wrote nothing).
    int64_t stray = 0;
    // Cells never marked seen must keep their fill, so padding and unused slots stay untouched.
    for (size_t i = 0; i < hk.size(); ++i) stray += !kseen[i] && hk[i] != 0x5A;
    for (size_t i = 0; i < hv.size(); ++i) stray += !vseen[i] && hv[i] != 0x5A;
    for (size_t i = 0; i < hks.size(); ++i) stray += !ksseen[i] && hks[i] != 0xFFFF;
    for (size_t i = 0; i < hvs.size(); ++i) stray += !vsseen[i] && hvs[i] != 0xFFFF;
    EXPECT_EQ(stray, 0);
  }
}

// Groups beyond the binary16 range store the largest finite scale and saturate; nothing decodes
// to inf or NaN.
TEST(KvWrite, Int8HugeGroupSaturates) {
  ScopedGeometry geo(0);
  const Shape g = kShapes[0];
  // 512 elements are one geometry-0 token: 2 heads of 256.
  std::vector<uint16_t> k(512), v(512);
  for (int d = 0; d < 512; ++d) {
    // Key group 0 reaches 16e6, and 16e6 / 127 is far above 65504, the largest binary16.
    k[d] = kvtest::to_bf16(d < 32 ? (d - 16) * 1.0e6f : 1.0f);
    v[d] = kvtest::to_bf16(d == 7 ? -3.0e7f : 2.0f);
  }
  DeviceBuffer<uint16_t> dk(k), dv(v);
  // Slot 21 is page 1, slot 5, so two pages of caches and scales are enough.
  DeviceBuffer<int32_t> ds(std::vector<int32_t>{21});
  DeviceBuffer<int8_t> kc(2 * 16 * 512), vc(2 * 16 * 512);
  DeviceBuffer<uint16_t> ks(2 * 16 * 16), vs(2 * 16 * 2);
  velkora::reshape_and_cache_int8(reinterpret_cast<const vk::bf16*>(dk.get()),
                                  reinterpret_cast<const vk::bf16*>(dv.get()), 512, 512, kc.get(),
                                  vc.get(), ks.get(), vs.get(), ds.get(), 1, 16, nullptr);
  const auto hk = kc.host(), hv = vc.host();
  const auto hks = ks.host(), hvs = vs.host();
  EXPECT_EQ(hks[key_scale_at(21, 0, 0, g)], 0x7BFF);  // 65504
  EXPECT_EQ(hk[key_at(21, 0, 0, g)], -127);           // -16e6 saturates
  EXPECT_EQ(hk[key_at(21, 0, 16, g)], 0);
  EXPECT_EQ(hk[key_at(21, 0, 17, g)], 15);  // 1e6 / 65504
  EXPECT_EQ(hvs[value_scale_at(21, 0, g)], 0x7BFF);
  EXPECT_EQ(hv[value_at(21, 0, 7, g)], -127);
  // Element 8 holds 2.0, and 2 / 65504 rounds to 0.
  EXPECT_EQ(hv[value_at(21, 0, 8, g)], 0);
  // Head 1 keys are all 1.0, so their scale is not affected by head 0's saturation.
  EXPECT_TRUE(std::isfinite(kvtest::from_half(hks[key_scale_at(21, 1, 0, g)])));
}

// The writer's rule exactly, at scales in binary16's subnormal range: q = rint(x / scale) with the
// stored scale, ties to even, then the clamp. x times the scale's reciprocal rounds the two ties
// 6.5 and -12.5 up (7, -13); a scale rounded down to 2^-24 clamps its largest element at 127.
TEST(KvWrite, Int8RuleAtTinyScales) {
  ScopedGeometry geo(0);
  const Shape g = kShapes[0];
  struct Element {
    int64_t d;
    double x;
    int q;
  };
  // x / scale in the comments.
  const Element keys[] = {{0, std::ldexp(7, -17), 127},     // group 0: scale 7 x 2^-24; 128
                          {1, std::ldexp(91, -25), 6},      // 6.5
                          {2, std::ldexp(-175, -25), -12},  // -12.5
                          {32, std::ldexp(184, -24), 127},  // group 1: scale 2^-24; 184
                          {33, std::ldexp(3, -25), 2}};     // 1.5
  // Head 0 values repeat group 0's largest element, so their single scale is also 7, and element 5
  // again gives 6.5, which rounds to 6.
  const Element values[] = {{0, std::ldexp(7, -17), 127}, {5, std::ldexp(91, -25), 6}};
  // Every other element is zero, so key group 1 holds only elements 32 and 33. Its scale is 184 x
  // 2^-24 / 127, about 1.45 x 2^-24, stored as 1.
  std::vector<uint16_t> k(512, 0), v(512, 0);
  // to_bf16 is exact for these inputs, since each has at most 8 significant bits.
  for (const Element& e : keys) k[e.d] = kvtest::to_bf16(static_cast<float>(e.x));
  for (const Element& e : values) v[e.d] = kvtest::to_bf16(static_cast<float>(e.x));
  DeviceBuffer<uint16_t> dk(k), dv(v);
  DeviceBuffer<int32_t> ds(std::vector<int32_t>{21});
  DeviceBuffer<int8_t> kc(2 * 16 * 512), vc(2 * 16 * 512);
  DeviceBuffer<uint16_t> ks(2 * 16 * 16), vs(2 * 16 * 2);
  ASSERT_EQ(velkora_reshape_and_cache_int8(dk.get(), dv.get(), 512, 512, kc.get(), vc.get(),
                                           ks.get(), vs.get(), ds.get(), 1, 16, nullptr),
            hipSuccess);
  const auto hk = kc.host(), hv = vc.host();
  const auto hks = ks.host(), hvs = vs.host();
  EXPECT_EQ(hks[key_scale_at(21, 0, 0, g)], 7);
  EXPECT_EQ(hks[key_scale_at(21, 0, 1, g)], 1);
  EXPECT_EQ(hvs[value_scale_at(21, 0, g)], 7);
  for (const Element& e : keys) EXPECT_EQ(int{hk[key_at(21, 0, e.d, g)]}, e.q) << "key " << e.d;
  for (const Element& e : values)
    EXPECT_EQ(int{hv[value_at(21, 0, e.d, g)]}, e.q) << "value " << e.d;
}

TEST(KvWrite, Int8Dispatch) {
  // record_only records without running, so the pointers given are never read.
  vkrt::ScopedOptions o({.record = true, .record_only = true});
  auto* p = reinterpret_cast<vk::bf16*>(uintptr_t{4096});
  auto* c = reinterpret_cast<int8_t*>(uintptr_t{4096});
  auto* s = reinterpret_cast<uint16_t*>(uintptr_t{4096});
  const auto* slots = reinterpret_cast<const int32_t*>(uintptr_t{8192});
  {
    ScopedGeometry geo(1);
    // 1000 tokens x 4 heads makes 4000 work items, one per token and head.
    velkora::reshape_and_cache_int8(p, p, 1024, 1024, c, c, s, s, slots, 1000, 16, nullptr);
    // 3000000 tokens would need far more than 4096 blocks, so the grid is capped.
    velkora::reshape_and_cache_int8(p, p, 1024, 1024, c, c, s, s, slots, 3000000, 16, nullptr);
  }
  {
    ScopedGeometry geo(3);
    velkora::reshape_and_cache_int8(p, p, 512, 512, c, c, s, s, slots, 1, 16, nullptr);
  }
  const auto recs = vkrt::take_launches();
  ASSERT_EQ(recs.size(), 3u);
  EXPECT_EQ(recs[0].kernel, "velkora::reshape_and_cache_int8_kernel<4, 256, 16, 256>");
  EXPECT_EQ(recs[0].grid.x, 16u);  // 4000 (token, head) items
  EXPECT_EQ(recs[1].grid.x, 4096u);
  // The first template argument follows the head count in kShapes: 4 for geometry 1, 2 for
  // geometry 3.
  EXPECT_EQ(recs[2].kernel, "velkora::reshape_and_cache_int8_kernel<2, 256, 16, 256>");
  EXPECT_EQ(recs[2].grid.x, 1u);
  for (const auto& r : recs) {
    EXPECT_EQ(r.block.x, 256u);
    EXPECT_EQ(r.dynamic_lds, 0u);
  }
}

// Page and geometry checks come before the zero-token return, so these calls die even with zero
// tokens. Page 32 is refused without a geometry, while page 16 reaches the missing-geometry error.
TEST(KvWriteDeath, PageGeometryAndStrideChecks) {
  auto* p = reinterpret_cast<vk::bf16*>(uintptr_t{4096});
  auto* c = reinterpret_cast<int8_t*>(uintptr_t{4096});
  auto* s = reinterpret_cast<uint16_t*>(uintptr_t{4096});
  const auto* slots = reinterpret_cast<const int32_t*>(uintptr_t{8192});
  const char* geo_path = "csrc\\device\\geometry";
  const char* path = "csrc\\cache\\kv_cache_paged";
  const std::string page32 =
      "KV page 32: this build has no paged instantiation for it (see velkora_kv_block_sizes)";
  {
    ScopedGeometry geo(-1);
    EXPECT_DEATH(velkora::reshape_and_cache(p, p, 8, 8, p, p, slots, 0, 32, nullptr),
                 fatal_regex(geo_path, 31, page32));
    EXPECT_DEATH(velkora::reshape_and_cache_int8(p, p, 32, 32, c, c, s, s, slots, 0, 32, nullptr),
                 fatal_regex(geo_path, 31, page32));
    EXPECT_DEATH(velkora::reshape_and_cache(p, p, 8, 8, p, p, slots, 0, 16, nullptr),
                 fatal_regex(geo_path, 37,
                        "no model geometry is selected; call velkora_select_geometry(id) once "
                        "before any other entry point"));
  }
  ScopedGeometry geo(0);
  const std::string bf16_msg = "reshape_and_cache row strides must be multiples of 8; got ";
  // On geometry 0 with bf16, 520 is a multiple of 8 but 4 is not, and the message reports both
  // strides.
  EXPECT_DEATH(velkora::reshape_and_cache(p, p, 520, 4, p, p, slots, 1, 16, nullptr),
               fatal_regex(path, 209, bf16_msg + "520 / 4"));
  // The value stride is tested even when only keys are written.
  EXPECT_DEATH(velkora::reshape_and_cache(p, nullptr, 512, 12, p, nullptr, slots, 1, 16, nullptr),
               fatal_regex(path, 209, bf16_msg + "512 / 12"));
  // The int8 writer needs multiples of 32: 512 passes and 40 fails.
  EXPECT_DEATH(
      velkora::reshape_and_cache_int8(p, p, 512, 40, c, c, s, s, slots, 1, 16, nullptr),
      fatal_regex(path, 183, "reshape_and_cache row strides must be multiples of 32; got 512 / 40"));
  // No tokens: nothing is launched and the strides are not looked at.
  vkrt::ScopedOptions o({.record = true, .record_only = true});
  velkora::reshape_and_cache(p, p, 3, 5, p, p, slots, 0, 16, nullptr);
  velkora::reshape_and_cache_int8(p, p, 3, 5, c, c, s, s, slots, 0, 16, nullptr);
  EXPECT_TRUE(vkrt::take_launches().empty());
}

}  // namespace
