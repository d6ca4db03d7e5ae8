// Paged prefill attention: query-block planning, the launch each entry issues, the fatal checks,
// and the attention itself against a causal attention in double precision over caches filled by a
// host scatter that follows docs/kv_cache.md.
#include "attention/full/paged_prefill.h"

#include <gtest/gtest.h>
#include <velkora/velkora.h>
#include <vkrt/runtime.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "device/geometry.h"
#include "support/device_buffer.h"
#include "support/fatal_report.h"
#include "support/prefill_kernel_params.h"
#include "support/uniform_real.h"

namespace {

using velkora::test::DeviceBuffer;
using velkora::test::fatal_regex;
using velkora::test::ScopedGeometry;

// A fatal report of the geometry registry.
std::string report(int line, const std::string& message) {
  // Prefixes each expected message with the geometry registry's unit path so a death test matches
  // both where the report comes from and its exact text.
  return fatal_regex("csrc\\device\\geometry", line, message);
}
// Expected whenever an entry point runs while ScopedGeometry(-1) leaves no geometry selected.
const std::string kNoGeometry =
    report(37,
           "no model geometry is selected; call velkora_select_geometry(id) once before any other "
           "entry point");
// The id is written into the regex, so the report must name the same geometry the test selected.
std::string wrong_geometry(int g) {
  return report(41, "geometry " + std::to_string(g) +
                        " does not carry this op; it belongs to a model family this build "
                        "instantiates for other ids (see velkora_geometry_name)");
}
// Raised for a page size with no paged instance, and matched with the page value the call passed.
std::string wrong_page(long long page) {
  return report(31, "KV page " + std::to_string(page) +
                        ": this build has no paged instantiation for it (see "
                        "velkora_kv_block_sizes)");
}

// ---- planning -----------------------------------------------------------------------------------

struct PlanCase {
  // Geometry selected while planning, which picks the query-block size used to split each length.
  int32_t geometry;
  // Query lengths per request; zero or negative lengths give no blocks.
  std::vector<int32_t> lens;
  int64_t blocks;
  // Flat (request, block-within-request) pairs in output order. For geometry 0 and lens {1, 16,
  // 17} this is (0,0) (1,0) (2,0) (2,1): blocks of 16 tokens, so 17 tokens need two.
  std::vector<int32_t> map;  // pairs
};

// The cases show the query-block size per geometry: 16 for 0 and 3 (33 tokens make 3 blocks), 32
// for 1 (64 and 65 make 2 and 3), and 1 for 2 (3 and 2 tokens make 5).
TEST(PagedPrefillPlan, BlocksAndMapFollowTheQueryBlockOfTheGeometry) {
  const PlanCase cases[] = {
      {0, {1, 16, 17}, 4, {0, 0, 1, 0, 2, 0, 2, 1}},
      {1, {1, 16, 17}, 3, {0, 0, 1, 0, 2, 0}},
      {0, {0, 5}, 1, {1, 0}},
      {2, {3, 0, 2}, 5, {0, 0, 0, 1, 0, 2, 2, 0, 2, 1}},  // blocks of one token
      {3, {33, -4, 16}, 4, {0, 0, 0, 1, 0, 2, 2, 0}},     // a negative length adds nothing
      {1, {64, 65}, 5, {0, 0, 0, 1, 1, 0, 1, 1, 1, 2}},
      {0, {}, 0, {}},
  };
  for (const PlanCase& c : cases) {
    SCOPED_TRACE("geometry " + std::to_string(c.geometry) + ", " + std::to_string(c.lens.size()) +
                 " requests");
    ScopedGeometry gs(c.geometry);
    const int64_t n = static_cast<int64_t>(c.lens.size());
    EXPECT_EQ(velkora_prefill_q_blocks(c.lens.data(), n), c.blocks);
    // Four spare entries filled with -7 catch any write past the 2 x blocks pairs the plan
    // promises.
    std::vector<int32_t> map(c.map.size() + 4, -7);
    velkora_prefill_q_block_map(c.lens.data(), n, map.data());
    EXPECT_EQ(std::vector<int32_t>(map.begin(), map.begin() + c.map.size()), c.map);
    EXPECT_EQ(std::vector<int32_t>(map.begin() + c.map.size(), map.end()),
              std::vector<int32_t>(4, -7));  // nothing written past the pairs
  }
  // A non-empty lens array with n of 0 or negative must still plan no blocks, so n alone bounds
  // the read.
  ScopedGeometry gs(0);
  const int32_t lens[] = {5};
  EXPECT_EQ(velkora_prefill_q_blocks(lens, 0), 0);
  EXPECT_EQ(velkora_prefill_q_blocks(lens, -3), 0);
}

// A query row is q_heads x head_dim bf16 values. For geometry 0 that is 16 x 256 x 2 = 8192 bytes,
// so 2^31 / 8192 = 262144 tokens; geometry 1 and 3 give 12288 bytes and floor(2^31 / 12288) =
// 174762.
TEST(PagedPrefillPlan, MaxTokensIsTheLargestCallWithin2GiBOfQueries) {
  const int64_t expected[] = {262144, 174762, 32768, 174762};
  for (int32_t g = 0; g < 4; ++g) {
    ScopedGeometry gs(g);
    const velkora::ModelConfig& c = velkora::model_config_of(g);
    const int64_t row_bytes = c.q_heads * c.head_dim * 2;
    const int64_t t = velkora_paged_prefill_max_tokens();
    EXPECT_EQ(t, expected[g]);
    // The pair of bounds proves t is the floor: t rows fit in 2 GiB and one more row would not.
    EXPECT_LE(t * row_bytes, int64_t{1} << 31);
    EXPECT_GT((t + 1) * row_bytes, int64_t{1} << 31);
  }
}

// n of 0 still dies, so the geometry check comes before any early return on an empty request list.
TEST(PagedPrefillPlanDeathTest, PlanningNeedsASelectedGeometryBeforeLookingAtN) {
  ScopedGeometry gs(-1);
  const int32_t lens[] = {4};
  int32_t map[2];
  EXPECT_DEATH(velkora_prefill_q_blocks(lens, 0), kNoGeometry);
  EXPECT_DEATH(velkora_prefill_q_block_map(lens, 0, map), kNoGeometry);
  EXPECT_DEATH(velkora_paged_prefill_max_tokens(), kNoGeometry);
}

// ---- launches -----------------------------------------------------------------------------------

using KernelParams = velkora::test::PrefillKernelParams;
using velkora::test::kPrefillParamBytes;
// Decodes a launch record's packed parameter bytes into named fields for comparison.
const auto unpack = velkora::test::unpack_prefill_params;

// Turns a distinct integer into a pointer. The launches here only record, so each argument can be
// traced by value from call to kernel parameters.
template <class T>
T* fake(uintptr_t v) {
  return reinterpret_cast<T*>(v);
}

// Builds the expected kernel instance name. For example, kernel_name(16, 2, false, true) gives
// "<16, 2, 256, 16, false" then eight ", false" and ", true>".
std::string kernel_name(int hq, int hkv, bool int8, bool gate) {
  std::string s = "velkora::paged_gqa_flash_attn_prefill_kernel<" + std::to_string(hq) + ", " +
                  std::to_string(hkv) + ", 256, 16, " + (int8 ? "true" : "false");
  for (int i = 0; i < 8; ++i) s += ", false";
  return s + (gate ? ", true>" : ", false>");
}

// Each geometry issues four calls; the last has zero query blocks and must launch nothing, so
// exactly three records are expected.
TEST(PagedPrefillLaunch, EachGeometryAndCacheFormPicksItsInstanceAndPassesTheArguments) {
  struct Shape {
    int32_t g, hq, hkv;
  };
  for (const Shape s : {Shape{0, 16, 2}, Shape{1, 24, 4}, Shape{3, 24, 2}}) {
    SCOPED_TRACE("geometry " + std::to_string(s.g));
    ScopedGeometry gs(s.g);
    // record_only captures the launches without running kernels, which is why the fake addresses
    // are never read.
    vkrt::ScopedOptions o({.record = true, .record_only = true});
    // bf16 without and with the gate (extra_a alone does not select the gate), then int8
    (void)velkora_paged_attn_prefill(fake<void>(0x1000), fake<void>(0x2000), fake<void>(0x3000),
                                     fake<void>(0x4000), fake<int32_t>(0x5000),
                                     fake<int32_t>(0x6000), fake<int32_t>(0x7000), 3, 9, 5, 0.25f,
                                     16, nullptr, fake<int32_t>(0x8000), nullptr, 11, 12);
    (void)velkora_paged_attn_prefill(
        fake<void>(0x1000), fake<void>(0x2000), fake<void>(0x3000), fake<void>(0x4000),
        fake<int32_t>(0x5000), fake<int32_t>(0x6000), fake<int32_t>(0x7000), 3, 9, 5, 0.25f, 16,
        nullptr, fake<int32_t>(0x8000), fake<void>(0x9000), 11, 12);
    (void)velkora_paged_attn_prefill_int8(
        fake<void>(0x1000), fake<int8_t>(0x2000), fake<int8_t>(0x3000), fake<uint16_t>(0xa000),
        fake<uint16_t>(0xb000), fake<void>(0x4000), fake<int32_t>(0x5000), fake<int32_t>(0x6000),
        fake<int32_t>(0x7000), 3, 9, 5, 0.25f, 16, nullptr, fake<int32_t>(0x8000));
    // no query block: nothing to launch
    (void)velkora_paged_attn_prefill(fake<void>(0x1000), fake<void>(0x2000), fake<void>(0x3000),
                                     fake<void>(0x4000), fake<int32_t>(0x5000),
                                     fake<int32_t>(0x6000), fake<int32_t>(0x7000), 3, 9, 0, 0.25f,
                                     16, nullptr, fake<int32_t>(0x8000), nullptr, 0, 0);
    // take_launches drains the recorded launches, so only this iteration's calls are counted.
    const auto recs = vkrt::take_launches();
    ASSERT_EQ(recs.size(), 3u);
    for (size_t i = 0; i < 3; ++i) {
      const auto& rec = recs[i];
      // Records come in call order: plain bf16, gated bf16 (the call with 0x9000), then int8.
      const bool int8 = i == 2, gate = i == 1;
      EXPECT_EQ(rec.kernel, kernel_name(s.hq, s.hkv, int8, gate));
      EXPECT_EQ(rec.status, hipSuccess);
      // grid.x is the query-block count passed to each call (5), and grid.y is one block per KV
      // head.
      EXPECT_EQ(rec.grid.x, 5u);
      EXPECT_EQ(rec.grid.y, static_cast<unsigned>(s.hkv));
      EXPECT_EQ(rec.grid.z, 1u);
      EXPECT_EQ(rec.block.x, 512u);
      EXPECT_EQ(rec.block.y * rec.block.z, 1u);
      EXPECT_EQ(rec.dynamic_lds, 0u);
      ASSERT_EQ(rec.params.size(), kPrefillParamBytes);
      const KernelParams p = unpack(rec.params);
      EXPECT_EQ(p.q, fake<void>(0x1000));
      EXPECT_EQ(p.k_cache, fake<void>(0x2000));
      EXPECT_EQ(p.v_cache, fake<void>(0x3000));
      // Only the int8 entry passes scale pools; the bf16 entries must leave both scale pointers
      // null.
      EXPECT_EQ(p.k_scales, int8 ? fake<uint16_t>(0xa000) : nullptr);
      EXPECT_EQ(p.v_scales, int8 ? fake<uint16_t>(0xb000) : nullptr);
      EXPECT_EQ(p.out, fake<void>(0x4000));
      EXPECT_EQ(p.block_table, fake<int32_t>(0x5000));
      EXPECT_EQ(p.kv_lens, fake<int32_t>(0x6000));
      EXPECT_EQ(p.q_start, fake<int32_t>(0x7000));
      EXPECT_EQ(p.requests, 3);
      EXPECT_EQ(p.block_table_stride, 9);
      EXPECT_EQ(p.scale, 0.25f);
      EXPECT_EQ(p.map, fake<int32_t>(0x8000));
      // Every parameter this entry has no use for must be zeroed, so stray values cannot reach the
      // kernel.
      EXPECT_TRUE(p.aux_f == nullptr && p.aux_i == 0 && p.ck_cache == nullptr && p.cv_cache == nullptr &&
                  p.c_table == nullptr && p.c_mask_rows == nullptr && p.c_mask == nullptr && p.c_table_stride == 0 &&
                  p.c_mask_stride == 0 && p.sel == nullptr && p.sel_cnt == nullptr && p.sel_stride == 0);
      EXPECT_EQ(p.extra, gate ? fake<void>(0x9000) : nullptr);
      // The first call passes 11 and 12 with a null gate, yet the kernel sees 0 for both: the
      // strides travel only with a gate pointer.
      EXPECT_EQ(p.extra_a, gate ? 11 : 0);
      EXPECT_EQ(p.extra_b, gate ? 12 : 0);
    }
  }
}

// With no geometry, pages 32 and 8 still report the page, so the page is checked first. Page 16
// then reaches the geometry check, and so does page 0 under geometry 2.
TEST(PagedPrefillLaunchDeathTest, PageIsCheckedBeforeTheGeometryThenOnlyFullAttentionAttends) {
  int32_t dummy[4] = {};
  // Passes zero query blocks, showing the checks run before any early return for an empty launch.
  auto bf16_call = [&](int64_t page) {
    (void)velkora_paged_attn_prefill(dummy, dummy, dummy, dummy, dummy, dummy, dummy, 1, 1, 0, 1.0f,
                                     page, nullptr, dummy, nullptr, 0, 0);
  };
  auto int8_call = [&](int64_t page) {
    (void)velkora_paged_attn_prefill_int8(dummy, nullptr, nullptr, nullptr, nullptr, dummy, dummy,
                                          dummy, dummy, 1, 1, 0, 1.0f, page, nullptr, dummy);
  };
  {
    ScopedGeometry gs(-1);
    EXPECT_DEATH(bf16_call(32), wrong_page(32));
    EXPECT_DEATH(int8_call(8), wrong_page(8));
    EXPECT_DEATH(bf16_call(16), kNoGeometry);  // even with no query block
    EXPECT_DEATH(int8_call(16), kNoGeometry);
  }
  {
    ScopedGeometry gs(2);  // plans (PagedPrefillPlan) but does not attend here
    EXPECT_DEATH(bf16_call(16), wrong_geometry(2));
    EXPECT_DEATH(int8_call(16), wrong_geometry(2));
    EXPECT_DEATH(bf16_call(0), wrong_page(0));
  }
}

// ---- attention ----------------------------------------------------------------------------------

constexpr int kD = 256;
// Tokens per KV page; it must match the page argument 16 each call passes.
constexpr int kPage = 16;
constexpr uint16_t kSentinel = 0x7e55;  // a NaN pattern: rows the kernel must not write

// bf16 is the top half of a float32, so shifting the bits up by 16 rebuilds the exact value.
float bf16_value(uint16_t b) {
  uint32_t u = static_cast<uint32_t>(b) << 16;
  float f;
  std::memcpy(&f, &u, 4);
  return f;
}
uint16_t bf16_bits(float f) { return vk::bf16::from_float(f).bits; }

// kvlen counts the whole sequence, including the qlen query tokens at its end.
struct Request {
  int qlen, kvlen;
};

struct AttnCase {
  const char* name;
  int32_t geometry;
  bool int8;
  bool gate;
  std::vector<Request> reqs;
  int q_offset;                      // rows of q before the first request's rows
  std::function<bool(dim3)> blocks;  // blocks to run (empty: all)
};

// The cache of one case: pools in the page layout of docs/kv_cache.md, filled by a host scatter,
// plus the values the reference reads (as stored: bf16, or dequantised int8).
struct Cache {
  // KV heads per page; both index helpers read it.
  int hkv = 0;
  // pages is the pool size; stride is the row length of the page table.
  int64_t pages = 0, stride = 0;
  std::vector<int32_t> table;                   // requests x stride
  std::vector<uint16_t> k16, v16;               // bf16 pools
  std::vector<int8_t> k8, v8;                   // int8 pools
  std::vector<uint16_t> ks, vs;                 // int8 scales (binary16)
  std::vector<std::vector<double>> key, value;  // per request: [pos][head][d]

  // Keys are laid out [page][head][slot][d], with d contiguous.
  int64_t key_at(int64_t page, int h, int slot, int d) const {
    return ((page * hkv + h) * kPage + slot) * kD + d;
  }
  // Values are [page][head][d][slot], with slot contiguous. For page 0, head 0, slot 1, d 2 this
  // gives 2 x 16 + 1 = 33, whereas key_at gives 1 x 256 + 2 = 258.
  int64_t value_at(int64_t page, int h, int slot, int d) const {
    return (page * hkv + h) * kPage * kD + d * kPage + slot;
  }
};

// Symmetric int8 of one group by the documented rule; returns the stored scale's bits.
uint16_t quantize(const float* x, int n, int stride, int8_t* q, int qstride) {
  float m = 0;
  for (int i = 0; i < n; ++i) m = std::max(m, std::fabs(x[i * stride]));
  uint16_t bits = vk::float_to_half_bits(std::min(m / 127.0f, 65504.0f));
  const float s = vk::half_bits_to_float(bits);
  for (int i = 0; i < n; ++i) {
    float v = s > 0 ? std::rint(x[i * stride] / s) : 0.0f;
    q[i * qstride] = static_cast<int8_t>(std::max(-127.0f, std::min(127.0f, v)));
  }
  return bits;
}

// Each request takes ceil(kvlen / 16) pages; kvlen 40 takes 3 and kvlen 17 takes 2. Pages are
// drawn from a shuffled permutation, so a request's pages are neither contiguous nor in order.
Cache build_cache(const std::vector<Request>& reqs, int hkv, bool int8, std::mt19937& rng) {
  Cache c;
  c.hkv = hkv;
  int64_t max_pages = 0, total = 0;
  for (const Request& r : reqs) {
    const int64_t n = (std::max(r.kvlen, 0) + kPage - 1) / kPage;
    max_pages = std::max(max_pages, n);
    total += n;
  }
  // Two extra columns per table row stay -1, and three spare pages are never assigned, so a kernel
  // reading beyond a request's pages meets poison or garbage.
  c.stride = max_pages + 2;
  c.pages = total + 3;  // spare pages stay garbage
  std::vector<int32_t> perm(c.pages);
  for (int32_t i = 0; i < c.pages; ++i) perm[i] = i;
  std::shuffle(perm.begin(), perm.end(), rng);
  c.table.assign(reqs.size() * c.stride, -1);
  const int64_t elems = c.pages * hkv * kPage * kD;
  std::uniform_int_distribution<int> byte(-128, 127);
  if (int8) {
    c.k8.resize(elems);
    c.v8.resize(elems);
    for (auto& b : c.k8) b = static_cast<int8_t>(byte(rng));
    for (auto& b : c.v8) b = static_cast<int8_t>(byte(rng));
    // Keys carry one scale per 32-value group of d (8 per slot); values carry one scale per slot.
    c.ks.assign(c.pages * hkv * kPage * (kD / 32), 0x7e00);  // NaN scales where nothing was written
    c.vs.assign(c.pages * hkv * kPage, 0x7e00);
  } else {
    c.k16.assign(elems, 0x7fc0);  // NaN where nothing was written
    c.v16.assign(elems, 0xffc0);
  }
  velkora::test::UniformReal<float> u(-1.0f, 1.0f);
  int64_t next = 0;
  for (size_t r = 0; r < reqs.size(); ++r) {
    const int len = std::max(reqs[r].kvlen, 0);
    for (int64_t p = 0; p < (len + kPage - 1) / kPage; ++p)
      c.table[r * c.stride + p] = perm[next++];
    c.key.emplace_back(static_cast<size_t>(len) * hkv * kD);
    c.value.emplace_back(static_cast<size_t>(len) * hkv * kD);
    for (int pos = 0; pos < len; ++pos) {
      // The same table the kernel receives maps a position to its page, so the host scatter
      // follows the device's indexing.
      const int64_t page = c.table[r * c.stride + pos / kPage];
      const int slot = pos % kPage;
      for (int h = 0; h < hkv; ++h) {
        float kx[kD], vx[kD];
        for (int d = 0; d < kD; ++d) {
          // Inputs are pre-rounded to bf16 so the stored bits and the double reference hold the
          // same values.
          kx[d] = vk::round_bf16(u(rng));
          vx[d] = vk::round_bf16(u(rng));
        }
        double* kref = &c.key[r][(static_cast<size_t>(pos) * hkv + h) * kD];
        double* vref = &c.value[r][(static_cast<size_t>(pos) * hkv + h) * kD];
        if (int8) {
          // Each key group is 32 contiguous values. The whole value vector is one group whose
          // codes lie kPage apart, following value_at's layout.
          for (int g = 0; g < kD / 32; ++g) {
            const uint16_t s =
                quantize(kx + 32 * g, 32, 1, &c.k8[c.key_at(page, h, slot, 32 * g)], 1);
            c.ks[((page * hkv + h) * kPage + slot) * (kD / 32) + g] = s;
            for (int d = 32 * g; d < 32 * g + 32; ++d)
              kref[d] = c.k8[c.key_at(page, h, slot, d)] * double(vk::half_bits_to_float(s));
          }
          const uint16_t s = quantize(vx, kD, 1, &c.v8[c.value_at(page, h, slot, 0)], kPage);
          c.vs[(page * hkv + h) * kPage + slot] = s;
          for (int d = 0; d < kD; ++d)
            vref[d] = c.v8[c.value_at(page, h, slot, d)] * double(vk::half_bits_to_float(s));
        } else {
          for (int d = 0; d < kD; ++d) {
            c.k16[c.key_at(page, h, slot, d)] = bf16_bits(kx[d]);
            c.v16[c.value_at(page, h, slot, d)] = bf16_bits(vx[d]);
            kref[d] = kx[d];
            vref[d] = vx[d];
          }
        }
      }
    }
  }
  return c;
}

void run_case(const AttnCase& tc) {
  SCOPED_TRACE(tc.name);
  ScopedGeometry gs(tc.geometry);
  const velkora::ModelConfig& cfg = velkora::model_config_of(tc.geometry);
  const int hq = static_cast<int>(cfg.q_heads), hkv = static_cast<int>(cfg.kv_heads);
  ASSERT_EQ(cfg.head_dim, kD);
  const int group = hq / hkv;
  // The seed varies with geometry and cache form, so each case draws different data but
  // reproducibly.
  std::mt19937 rng(1234 + tc.geometry * 7 + (tc.int8 ? 1 : 0));
  const Cache cache = build_cache(tc.reqs, hkv, tc.int8, rng);

  const int n = static_cast<int>(tc.reqs.size());
  std::vector<int32_t> q_start(n + 1), kv_lens(n), qlens(n);
  // Starting at q_offset leaves rows before the first request that no block may write.
  q_start[0] = tc.q_offset;
  for (int r = 0; r < n; ++r) {
    qlens[r] = tc.reqs[r].qlen;
    kv_lens[r] = tc.reqs[r].kvlen;
    // Prefix sums of query lengths. With offset 3 and qlens 17, 0, 5, 33, q_start is 3, 20, 20,
    // 25, 58.
    q_start[r + 1] = q_start[r] + qlens[r];
  }
  const int64_t rows = q_start[n] + 2;  // two rows after the last request, never written
  const int64_t row_elems = int64_t{hq} * kD;
  velkora::test::UniformReal<float> u(-1.0f, 1.0f);
  // Gate rows are twice a q row: each head holds D q-like values and then its D gate values.
  std::vector<uint16_t> q(rows * row_elems), gate(rows * 2 * row_elems);
  for (auto& x : q) x = bf16_bits(u(rng));
  // The gate is spread over ±3 so the sigmoid is exercised well away from 0.5.
  for (auto& x : gate) x = bf16_bits(3.0f * u(rng));

  // The block count and map come from the planning API, the same path a caller uses.
  const int64_t q_blocks = velkora_prefill_q_blocks(qlens.data(), n);
  std::vector<int32_t> map(2 * q_blocks);
  velkora_prefill_q_block_map(qlens.data(), n, map.data());

  DeviceBuffer<uint16_t> dq(q), dgate(gate), dout(rows * row_elems);
  // Any output value still equal to the sentinel afterwards was never written.
  dout.fill(kSentinel);
  DeviceBuffer<int32_t> dtable(cache.table), dkv(kv_lens), dstart(q_start),
      dmap(std::max<int64_t>(map.size(), 1));
  dmap.upload(map);
  const float scale = 0.125f;
  hipError_t status;
  {
    // Blocks run in a seeded random order, and the filter, when set, limits which of them run.
    vkrt::ScopedOptions o({.order = vkrt::Order::Random, .seed = 11, .block_filter = tc.blocks});
    if (tc.int8) {
      DeviceBuffer<int8_t> dk(cache.k8), dv(cache.v8);
      DeviceBuffer<uint16_t> dks(cache.ks), dvs(cache.vs);
      status = velkora_paged_attn_prefill_int8(dq.get(), dk.get(), dv.get(), dks.get(), dvs.get(),
                                               dout.get(), dtable.get(), dkv.get(), dstart.get(), n,
                                               cache.stride, static_cast<int32_t>(q_blocks), scale,
                                               16, nullptr, dmap.get());
    } else {
      DeviceBuffer<uint16_t> dk(cache.k16), dv(cache.v16);
      // gate: rows of 2 x HQ x D with each head's gate after its D values (the q|gate form)
      status = velkora_paged_attn_prefill(
          dq.get(), dk.get(), dv.get(), dout.get(), dtable.get(), dkv.get(), dstart.get(), n,
          cache.stride, static_cast<int32_t>(q_blocks), scale, 16, nullptr, dmap.get(),
          tc.gate ? dgate.get() + kD : nullptr, 2 * row_elems, 2 * kD);
    }
  }
  ASSERT_EQ(status, hipSuccess);
  const std::vector<uint16_t> out = dout.host();

  // Which rows ran: block x of the map covers request r's tokens 16 j.. (or 32 j..), head y's
  // group.
  const int qb = static_cast<int>(velkora::kPrefillQBlock[tc.geometry]);
  std::vector<char> expect_written(rows * hq, 0);
  for (int64_t x = 0; x < q_blocks; ++x)
    for (int y = 0; y < hkv; ++y) {
      // A block the filter skipped wrote nothing, so its rows are left out of both the value check
      // and the write check.
      if (tc.blocks && !tc.blocks(dim3(x, y, 1))) continue;
      const int r = map[2 * x], j = map[2 * x + 1];
      // Block j of request r covers tokens j x qb up to the request's qlen. Grid row y covers the
      // group query heads that share KV head y.
      for (int t = j * qb; t < std::min((j + 1) * qb, qlens[r]); ++t)
        for (int g = 0; g < group; ++g) expect_written[(q_start[r] + t) * hq + y * group + g] = 1;
    }

  double worst = 0;
  int64_t checked = 0, bad = 0;
  for (int r = 0; r < n; ++r) {
    const int qlen = qlens[r], kvlen = kv_lens[r];
    for (int i = 0; i < qlen; ++i) {
      const int64_t row = q_start[r] + i;
      // The query's position in the KV sequence. For the request {5, 3}, positions run -2, -1, 0,
      // 1, 2; the first two see no key and expect zeros.
      const int pos = kvlen - qlen + i;
      for (int h = 0; h < hq; ++h) {
        if (!expect_written[row * hq + h]) continue;
        const int kh = h / group;
        std::vector<double> ref(kD, 0.0);
        if (pos >= 0) {
          std::vector<double> logit(pos + 1);
          // Softmax subtracts the row maximum before exp, so long histories do not overflow.
          double mx = -INFINITY;
          for (int k = 0; k <= pos; ++k) {
            double s = 0;
            for (int d = 0; d < kD; ++d)
              s += double(bf16_value(q[row * row_elems + h * kD + d])) *
                   cache.key[r][(static_cast<size_t>(k) * hkv + kh) * kD + d];
            logit[k] = s * scale;
            mx = std::max(mx, logit[k]);
          }
          double sum = 0;
          // logit is overwritten with the unnormalised weights, which the next loop divides by
          // their sum.
          for (int k = 0; k <= pos; ++k) sum += (logit[k] = std::exp(logit[k] - mx));
          for (int k = 0; k <= pos; ++k)
            for (int d = 0; d < kD; ++d)
              ref[d] +=
                  logit[k] / sum * cache.value[r][(static_cast<size_t>(k) * hkv + kh) * kD + d];
        }
        for (int d = 0; d < kD; ++d) {
          double want = ref[d];
          // With a gate, the expected output is the attention value times sigmoid(gate).
          if (tc.gate)
            want /= 1.0 +
                    std::exp(-double(bf16_value(gate[row * 2 * row_elems + h * 2 * kD + kD + d])));
          const double got = bf16_value(out[row * row_elems + h * kD + d]);
          const double err = std::fabs(got - want);
          worst = std::max(worst, err);
          ++checked;
          // Written as a negated bound so that a NaN output, such as an unwritten poison page,
          // also counts as bad.
          if (!(err <= 2e-3 + 8e-3 * std::fabs(want))) {
            // Only the first five mismatches are printed; the total goes into the final count.
            if (++bad <= 5)
              ADD_FAILURE() << "request " << r << " token " << i << " head " << h << " d " << d
                            << ": got " << got << ", want " << want;
          }
        }
      }
    }
  }
  EXPECT_EQ(bad, 0) << "of " << checked << " values; worst error " << worst;
  // Guards against a filter or plan that checks nothing and so passes vacuously.
  EXPECT_GT(checked, 0);
  // Every row-head outside the run blocks, including the q_offset rows and the two trailing rows,
  // must still hold the sentinel.
  int64_t touched = 0;
  for (int64_t row = 0; row < rows; ++row)
    for (int h = 0; h < hq; ++h)
      if (!expect_written[row * hq + h])
        for (int d = 0; d < kD; ++d) touched += out[row * row_elems + h * kD + d] != kSentinel;
  EXPECT_EQ(touched, 0) << "values written outside the blocks' rows";
}

// Ragged requests: a chunk appended to history (17 of 40), an empty request, a request shorter
// than its query (its first rows attend nothing and are zeros), whole and partial blocks.
TEST(PagedPrefillAttention, Geometry0Bf16RaggedRequests) {
  run_case({"g0 bf16", 0, false, false, {{17, 40}, {0, 7}, {5, 3}, {33, 33}}, 3, {}});
}
TEST(PagedPrefillAttention, Geometry0Int8RaggedRequests) {
  // {3, 3} is a whole-history chunk shorter than a block, and {0, 0} has neither query nor cache.
  run_case({"g0 int8", 0, true, false, {{17, 40}, {3, 3}, {0, 0}}, 0, {}});
}
TEST(PagedPrefillAttention, Geometry0GatedOutput) {
  // Offset 1 shifts every gated row, so q, gate and out must all be indexed from q_start.
  run_case({"g0 gate", 0, false, true, {{20, 20}, {2, 9}}, 1, {}});
}
TEST(PagedPrefillAttention, Geometry1Bf16BlocksOf32) {
  // With 32-token blocks, 33 tokens need two blocks, the second holding one token, while 32 tokens
  // fill exactly one.
  run_case({"g1 bf16", 1, false, false, {{33, 50}, {1, 1}, {32, 32}}, 0, {}});
}
TEST(PagedPrefillAttention, Geometry1Int8) {
  run_case({"g1 int8", 1, true, false, {{40, 47}}, 2, {}});
}
TEST(PagedPrefillAttention, Geometry3Bf16Gated) {
  run_case({"g3 gate", 3, false, true, {{18, 30}, {16, 16}}, 0, {}});
}
TEST(PagedPrefillAttention, Geometry3Int8) {
  run_case({"g3 int8", 3, true, false, {{9, 25}, {17, 17}}, 0, {}});
}
// A long history: the query blocks of a chunk after hundreds of cached tokens (tens of pages of
// online softmax, all but the last two or three seen whole by every token of the block), chosen
// blocks of each instance, with histories that end at different offsets in a page. One test per
// instance, so that they run side by side.
std::function<bool(dim3)> only(uint32_t x, uint32_t y) {
  // Runs only block (x, y); for example only(1, 2) runs the second query block's rows for KV head
  // 2.
  return [=](dim3 b) { return b.x == x && b.y == y; };
}
// Lets gtest print a case by its name instead of dumping its bytes.
void PrintTo(const AttnCase& c, std::ostream* os) { *os << c.name; }
class LongHistory : public testing::TestWithParam<AttnCase> {};
TEST_P(LongHistory, ChosenBlocks) { run_case(GetParam()); }
// Test names come from each case's name, so those names must stay unique and valid identifiers.
INSTANTIATE_TEST_SUITE_P(
    PagedPrefillAttention, LongHistory,
    testing::Values(AttnCase{"g0_bf16", 0, false, false, {{40, 1000}}, 0,
                             [](dim3 b) { return (b.x == 2 && b.y == 1) || (b.x == 0 && b.y == 0); }},
                    AttnCase{"g0_int8", 0, true, false, {{40, 1000}}, 0, only(1, 0)},
                    AttnCase{"g1_bf16", 1, false, false, {{40, 1009}}, 0, only(1, 2)},
                    AttnCase{"g1_int8", 1, true, false, {{40, 1000}}, 0, only(1, 3)},
                    AttnCase{"g3_bf16_gated", 3, false, true, {{24, 700}}, 0, only(1, 1)},
                    AttnCase{"g3_int8", 3, true, false, {{40, 1000}}, 0, only(2, 0)}),
    [](const testing::TestParamInfo<AttnCase>& i) { return std::string(i.param.name); });

}  // namespace
