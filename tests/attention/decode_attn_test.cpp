// Paged decode attention against a plain double-precision attention, the entry's checks and the
// launch shapes.
#include <gtest/gtest.h>
#include <velkora/velkora.h>
#include <vkrt/runtime.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "attention/full/paged_decode_attn.h"
#include "device/geometry.h"
#include "support/device_buffer.h"
#include "support/fatal_report.h"
#include "support/sanitized.h"
#include "attention_reference.h"

namespace {

using velkora::test::DeviceBuffer;
using velkora::test::fatal_regex;
using velkora::test::kSanitized;
using velkora::test::ScopedGeometry;
using velkora::test::AttentionRow;
using velkora::test::attend;

constexpr int kD = 256;
constexpr int kPage = 16;
constexpr float kScale = 1.0f / 16.0f;

struct Shape {
  int geometry, hq, hkv;
};
constexpr Shape kShapes[] = {{0, 16, 2}, {1, 24, 4}, {3, 24, 2}};

uint16_t bf16_bits(float f) {
  uint32_t u;
  std::memcpy(&u, &f, 4);
  u += 0x7fffu + ((u >> 16) & 1u);
  return static_cast<uint16_t>(u >> 16);
}
double bf16_value(uint16_t b) {
  const uint32_t u = static_cast<uint32_t>(b) << 16;
  float f;
  std::memcpy(&f, &u, 4);
  return f;
}
uint16_t half_bits(float f) { return std::bit_cast<uint16_t>(static_cast<_Float16>(f)); }
double half_value(uint16_t h) { return static_cast<double>(std::bit_cast<_Float16>(h)); }

// One decode problem: a paged cache (bf16 or int8), block tables with scattered pages, queries.
struct Problem {
  Shape shape;
  int q_rows = 1;
  bool int8 = false;
  std::vector<int32_t> lens;
  int64_t table_stride = 0;
  std::vector<int32_t> table;
  int64_t pages = 0;
  // Pools in the cache layout (element (page, head, slot, d) at the offsets of docs/kv_cache.md).
  std::vector<uint16_t> k16, v16;
  std::vector<int8_t> k8, v8;
  std::vector<uint16_t> ks, vs;
  // Dequantized (or bf16) key and value of (request, head, position, d), for the reference.
  std::vector<double> kref, vref;
  int64_t max_len = 0;

  int64_t requests() const { return static_cast<int64_t>(lens.size()); }
  int64_t key_index(int64_t page, int64_t head, int64_t slot, int64_t d) const {
    return ((page * shape.hkv + head) * kPage + slot) * kD + d;
  }
  int64_t value_index(int64_t page, int64_t head, int64_t slot, int64_t d) const {
    return ((page * shape.hkv + head) * kPage) * kD + d * kPage + slot;
  }
  double& kr(int64_t r, int64_t h, int64_t pos, int64_t d) {
    return kref[((r * shape.hkv + h) * max_len + pos) * kD + d];
  }
  double& vr(int64_t r, int64_t h, int64_t pos, int64_t d) {
    return vref[((r * shape.hkv + h) * max_len + pos) * kD + d];
  }
};

Problem make_problem(Shape shape, int q_rows, bool int8, std::vector<int32_t> lens, uint32_t seed) {
  Problem p;
  p.shape = shape;
  p.q_rows = q_rows;
  p.int8 = int8;
  p.lens = lens;
  std::mt19937 rng(seed);
  std::normal_distribution<float> normal(0.0f, 1.0f);
  int64_t need = 0;
  for (int32_t l : lens) {
    need += (l + kPage - 1) / kPage;
    p.max_len = std::max<int64_t>(p.max_len, l);
  }
  p.max_len = std::max<int64_t>(p.max_len, 1);
  p.table_stride = (p.max_len + kPage - 1) / kPage + 2;
  p.pages = need + 3;
  std::vector<int32_t> order(p.pages);
  for (int64_t i = 0; i < p.pages; ++i) order[i] = static_cast<int32_t>(i);
  std::shuffle(order.begin(), order.end(), rng);
  p.table.assign(p.requests() * p.table_stride, 0);
  int64_t next = 0;
  for (int64_t r = 0; r < p.requests(); ++r)
    for (int64_t j = 0; j < (lens[r] + kPage - 1) / kPage; ++j)
      p.table[r * p.table_stride + j] = order[next++];

  const int64_t elems = p.pages * shape.hkv * kPage * kD;
  const float nan = std::nanf("");
  // Unwritten slots hold NaN (bf16) or NaN scales (int8): the kernels must never use them.
  p.k16.assign(elems, bf16_bits(nan));
  p.v16.assign(elems, bf16_bits(nan));
  p.k8.assign(elems, 0);
  p.v8.assign(elems, 0);
  p.ks.assign(p.pages * shape.hkv * kPage * (kD / 32), 0x7e00);
  p.vs.assign(p.pages * shape.hkv * kPage, 0x7e00);
  p.kref.assign(p.requests() * shape.hkv * p.max_len * kD, 0.0);
  p.vref.assign(p.kref.size(), 0.0);

  for (int64_t r = 0; r < p.requests(); ++r)
    for (int64_t h = 0; h < shape.hkv; ++h)
      for (int64_t pos = 0; pos < lens[r]; ++pos) {
        const int64_t page = p.table[r * p.table_stride + pos / kPage], slot = pos % kPage;
        float kx[kD], vx[kD];
        for (int d = 0; d < kD; ++d) {
          kx[d] = static_cast<float>(bf16_value(bf16_bits(normal(rng))));
          vx[d] = static_cast<float>(bf16_value(bf16_bits(normal(rng))));
        }
        if (!int8) {
          for (int d = 0; d < kD; ++d) {
            p.k16[p.key_index(page, h, slot, d)] = bf16_bits(kx[d]);
            p.v16[p.value_index(page, h, slot, d)] = bf16_bits(vx[d]);
            p.kr(r, h, pos, d) = kx[d];
            p.vr(r, h, pos, d) = vx[d];
          }
          continue;
        }
        // int8: groups of 32 key elements, one scale for the slot's whole value vector.
        for (int g = 0; g < kD / 32; ++g) {
          float m = 0;
          for (int d = 32 * g; d < 32 * g + 32; ++d) m = std::max(m, std::fabs(kx[d]));
          const uint16_t sb = half_bits(m / 127.0f);
          const double sc = half_value(sb);
          p.ks[((page * shape.hkv + h) * kPage + slot) * (kD / 32) + g] = sb;
          for (int d = 32 * g; d < 32 * g + 32; ++d) {
            const int q8 = static_cast<int>(std::clamp(std::nearbyint(kx[d] / sc), -127.0, 127.0));
            p.k8[p.key_index(page, h, slot, d)] = static_cast<int8_t>(q8);
            p.kr(r, h, pos, d) = q8 * sc;
          }
        }
        float m = 0;
        for (int d = 0; d < kD; ++d) m = std::max(m, std::fabs(vx[d]));
        const uint16_t sb = half_bits(m / 127.0f);
        const double sc = half_value(sb);
        p.vs[(page * shape.hkv + h) * kPage + slot] = sb;
        for (int d = 0; d < kD; ++d) {
          const int q8 = static_cast<int>(std::clamp(std::nearbyint(vx[d] / sc), -127.0, 127.0));
          p.v8[p.value_index(page, h, slot, d)] = static_cast<int8_t>(q8);
          p.vr(r, h, pos, d) = q8 * sc;
        }
      }
  return p;
}

// A decode plan for num_slots work slots (docs/kv_cache.md): one work slot a pair, the spares
// given one by one to the pair with the most pages a slot that can still be cut, stretches of
// whole pages in key order, the rest idle.
std::vector<int32_t> make_plan(const std::vector<int32_t>& lens, int64_t hkv, int64_t num_slots) {
  const int64_t pairs = static_cast<int64_t>(lens.size()) * hkv;
  std::vector<int64_t> pages(pairs), count(pairs, 1);
  for (int64_t p = 0; p < pairs; ++p) pages[p] = (std::max(lens[p / hkv], 0) + kPage - 1) / kPage;
  for (int64_t spare = num_slots - pairs; spare > 0; --spare) {
    int64_t best = -1;
    for (int64_t p = 0; p < pairs; ++p)
      if (count[p] < pages[p] && (best < 0 || pages[p] * count[best] > pages[best] * count[p]))
        best = p;
    if (best < 0) break;
    ++count[best];
  }
  std::vector<int32_t> plan(4 * num_slots + 2 * pairs, 0);
  for (int64_t s = 0; s < num_slots; ++s) plan[s] = -1;
  int64_t s = 0;
  for (int64_t p = 0; p < pairs; ++p) {
    plan[4 * num_slots + p] = static_cast<int32_t>(s);
    plan[4 * num_slots + pairs + p] = static_cast<int32_t>(count[p]);
    const int64_t len = std::max(lens[p / hkv], 0);
    for (int64_t i = 0; i < count[p]; ++i, ++s) {
      plan[s] = static_cast<int32_t>(p / hkv);
      plan[num_slots + s] = static_cast<int32_t>(p % hkv);
      plan[2 * num_slots + s] =
          static_cast<int32_t>(std::min(len, i * pages[p] / count[p] * kPage));
      plan[3 * num_slots + s] =
          static_cast<int32_t>(std::min(len, (i + 1) * pages[p] / count[p] * kPage));
    }
  }
  return plan;
}

// The work-slot count and row layout of one call.
struct Call {
  int64_t num_slots = 0;
  int64_t q_row_stride = 0;  // as passed (0: q_rows)
  int64_t q_row_offset = 0;
};

// Runs the entry; returns the whole output buffer (bf16 bits). Untouched rows keep 0xffff.
std::vector<uint16_t> run(const Problem& p, const std::vector<uint16_t>& q, const Call& c) {
  DeviceBuffer<uint16_t> dq(q), dout(q.size());
  dout.fill(0xffff);
  DeviceBuffer<int32_t> dtable(p.table), dlens(p.lens);
  DeviceBuffer<int32_t> dplan(make_plan(p.lens, p.shape.hkv, c.num_slots));
  const int64_t g = p.shape.hq / p.shape.hkv;
  DeviceBuffer<float> dws(c.num_slots * p.q_rows * g * (kD + 2));
  dws.fill(std::nanf(""));  // nothing unwritten may be read
  const float scale = kScale;
  const auto* qp = reinterpret_cast<const vk::bf16*>(dq.get());
  auto* op = reinterpret_cast<vk::bf16*>(dout.get());
  hipError_t st;
  if (!p.int8) {
    DeviceBuffer<uint16_t> dk(p.k16), dv(p.v16);
    st = velkora::paged_attn_decode(qp, dtable.get(), reinterpret_cast<const vk::bf16*>(dk.get()),
                                    reinterpret_cast<const vk::bf16*>(dv.get()), op, dlens.get(),
                                    dplan.get(), p.requests(), p.table_stride, 16, c.num_slots,
                                    dws.get(), scale, p.q_rows, c.q_row_stride, c.q_row_offset,
                                    nullptr);
  } else {
    DeviceBuffer<int8_t> dk(p.k8), dv(p.v8);
    DeviceBuffer<uint16_t> dks(p.ks), dvs(p.vs);
    st = velkora::paged_attn_decode_int8(qp, dtable.get(), dk.get(), dv.get(), dks.get(), dvs.get(),
                                         op, dlens.get(), dplan.get(), p.requests(), p.table_stride,
                                         16, c.num_slots, dws.get(), scale, p.q_rows,
                                         c.q_row_stride, c.q_row_offset, nullptr);
  }
  EXPECT_EQ(st, hipSuccess);
  EXPECT_EQ(hipGetLastError(), hipSuccess);
  return dout.host();
}

// Checks every output row of every request against softmax(scale q k^T) v in double over the
// dequantized (or bf16) keys and values, within the tolerance of attention_reference.h, and that
// rows outside the requests' rows are untouched.
void check(const Problem& p, const std::vector<uint16_t>& q, const std::vector<uint16_t>& out,
           const Call& c, const std::string& what, bool all_rows_see_all = false) {
  const int64_t row = p.shape.hq * kD, g = p.shape.hq / p.shape.hkv;
  const int64_t stride = c.q_row_stride == 0 ? p.q_rows : c.q_row_stride;
  std::vector<bool> used(out.size() / row, false);
  for (int64_t r = 0; r < p.requests(); ++r)
    for (int64_t j = 0; j < p.q_rows; ++j) {
      const int64_t qrow = c.q_row_offset + r * stride + j;
      used[qrow] = true;
      const int64_t visible = all_rows_see_all
                                  ? p.lens[r]
                                  : std::clamp<int64_t>(p.lens[r] - p.q_rows + 1 + j, 0, p.lens[r]);
      for (int64_t hq = 0; hq < p.shape.hq; ++hq) {
        const int64_t h = hq / g;
        Problem& pm = const_cast<Problem&>(p);
        std::vector<double> scores(visible);
        for (int64_t pos = 0; pos < visible; ++pos) {
          double dot = 0;
          for (int d = 0; d < kD; ++d)
            dot += bf16_value(q[qrow * row + hq * kD + d]) * pm.kr(r, h, pos, d);
          scores[pos] = dot * kScale;
        }
        const AttentionRow ref =
            attend(scores, kD, [&](int64_t pos, int64_t d) { return pm.vr(r, h, pos, d); });
        for (int d = 0; d < kD; ++d) {
          const double got = bf16_value(out[qrow * row + hq * kD + d]);
          const double err = std::fabs(got - ref.out[d]);
          if (!(err <= ref.tol[d])) {
            ADD_FAILURE() << what << ": request " << r << " row " << j << " head " << hq << " d "
                          << d << ": got " << got << ", expected " << ref.out[d] << " within "
                          << ref.tol[d];
            return;
          }
        }
      }
    }
  for (size_t i = 0; i < used.size(); ++i)
    if (!used[i])
      for (int64_t e = 0; e < row; ++e)
        if (out[i * row + e] != 0xffff) {
          ADD_FAILURE() << what << ": row " << i << " outside the requests was written";
          return;
        }
}

// Queries of N(0, 16) elements: scores spread by about 4, so that the softmax leans on a few keys
// and a key element off by a bf16 rounding moves outputs by more than the tolerance allows.
std::vector<uint16_t> make_q(const Problem& p, int64_t rows, uint32_t seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> normal(0.0f, 4.0f);
  std::vector<uint16_t> q(rows * p.shape.hq * kD);
  for (auto& x : q) x = bf16_bits(normal(rng));
  return q;
}

// Every compiled instance: geometries 0, 1 and 3 (one test each, which ctest runs side by side),
// 1..8 query rows, bf16 and int8 caches; lengths that are not multiples of 16, among them 1 (fewer
// keys than query rows: early rows see none), and a stretch longer than one chunk (the running
// maximum moves between chunks). Under the sanitizers the long stretch comes only with 1 and 8
// query rows: every instance still runs, on 37 and 1 keys, and both ends of the row range cross
// a chunk.
class PagedDecodeAttnInstances : public testing::TestWithParam<Shape> {};

TEST_P(PagedDecodeAttnInstances, MatchDoubleReference) {
  const Shape& shape = GetParam();
  ScopedGeometry geo(shape.geometry);
  for (int rows = 1; rows <= 8; ++rows)
    for (bool int8 : {false, true}) {
      const bool long_stretch = !kSanitized || rows == 1 || rows == 8;
      const Problem p =
          make_problem(shape, rows, int8,
                       long_stretch ? std::vector<int32_t>{37, 1, 300} : std::vector<int32_t>{37, 1},
                       100 * rows + shape.geometry);
      const int64_t pairs = p.requests() * shape.hkv;
      const auto q = make_q(p, p.requests() * rows, rows);
      const Call c{pairs + 1, 0, 0};  // the long request's stretches span two 128-key chunks
      check(p, q, run(p, q, c), c,
            "geometry " + std::to_string(shape.geometry) + " rows " + std::to_string(rows) +
                (int8 ? " int8" : " bf16"));
    }
}

INSTANTIATE_TEST_SUITE_P(Geometries, PagedDecodeAttnInstances, testing::ValuesIn(kShapes),
                         [](const testing::TestParamInfo<Shape>& i) {
                           return "geometry" + std::to_string(i.param.geometry);
                         });

// The result does not depend on how the plan spreads the sequences over work slots (one slot a
// pair, a few spares, more slots than pages so that some stay idle).
// Blocks, and the threads inside a block, run in a shuffled order.
TEST(PagedDecodeAttn, ResultIndependentOfWorkSlots) {
  vkrt::ScopedOptions shuffled({.order = vkrt::Order::Random, .seed = 7});
  for (bool int8 : {false, true}) {
    ScopedGeometry geo(1);
    const Problem p = make_problem(kShapes[1], 3, int8, {201, 17, 0, 99}, 7);
    const auto q = make_q(p, p.requests() * 3, 9);
    const int64_t pairs = p.requests() * kShapes[1].hkv;
    std::vector<uint16_t> first;
    for (int64_t slots : {pairs, pairs + 7, 3 * pairs + 40}) {
      const Call c{slots, 0, 0};
      const auto out = run(p, q, c);
      check(p, q, out, c, "num_slots " + std::to_string(slots) + (int8 ? " int8" : " bf16"));
      if (first.empty()) {
        first = out;
        continue;
      }
      double diff = 0;
      for (size_t i = 0; i < out.size(); ++i)
        diff = std::max(diff, std::fabs(bf16_value(out[i]) - bf16_value(first[i])));
      EXPECT_LE(diff, 0.02) << "num_slots " << slots;
    }
  }
}

// q_row_stride 0 means q_rows; a larger stride leaves the rows in between untouched; the row
// offset moves both the query rows read and the output rows written.
TEST(PagedDecodeAttn, RowStrideAndOffset) {
  ScopedGeometry geo(0);
  const Problem p = make_problem(kShapes[0], 2, false, {45, 18}, 3);
  const int64_t pairs = p.requests() * kShapes[0].hkv;
  const auto q = make_q(p, 3 + 2 * 5, 4);  // offset 3, two requests 5 rows apart
  const Call packed{pairs + 2, 0, 3}, explicit_stride{pairs + 2, 2, 3}, wide{pairs + 2, 5, 3};
  const auto a = run(p, q, packed);
  const auto b = run(p, q, explicit_stride);
  EXPECT_EQ(a, b);
  check(p, q, a, packed, "stride 0, offset 3");
  check(p, q, run(p, q, wide), wide, "stride 5, offset 3");
}

// The kernel pair with every query row seeing the whole sequence (for query blocks that attend as
// a whole), launched directly.
TEST(PagedDecodeAttn, AllRowsSeeTheWholeSequence) {
  constexpr int kRows = 4;
  const Problem p = make_problem(kShapes[0], kRows, false, {3, 140, 29}, 11);
  const auto q = make_q(p, p.requests() * kRows, 12);
  const int64_t pairs = p.requests() * 2, slots = pairs + 4, g = 8;
  DeviceBuffer<uint16_t> dq(q), dout(q.size()), dk(p.k16), dv(p.v16);
  DeviceBuffer<int32_t> dtable(p.table), dlens(p.lens), dplan(make_plan(p.lens, 2, slots));
  DeviceBuffer<float> dws(slots * kRows * g * (kD + 2));
  const int32_t* plan = dplan.get();
  float* ws = dws.get();
  const auto* kc = reinterpret_cast<const vk::bf16*>(dk.get());
  const auto* vc = reinterpret_cast<const vk::bf16*>(dv.get());
  (void)vk::launch<&velkora::paged_gqa_flash_attn_decode_partition_kernel<
      16, 2, 256, 16, 128, 8, true, kRows, false, true, 1>>(
      dim3(static_cast<uint32_t>(slots)), dim3(256), 0, nullptr,
      reinterpret_cast<const vk::bf16*>(dq.get()), static_cast<const int32_t*>(dtable.get()), kc,
      vc, static_cast<const uint16_t*>(nullptr), static_cast<const uint16_t*>(nullptr),
      static_cast<const int32_t*>(dlens.get()), plan, plan + slots, plan + 2 * slots,
      plan + 3 * slots, ws, ws + slots * kRows * g, ws + 2 * slots * kRows * g, p.table_stride,
      int64_t{kRows}, 1.0f / 16.0f);
  (void)vk::launch<&velkora::paged_gqa_flash_attn_decode_reduce_kernel<16, 2, 256, 256, kRows>>(
      dim3(static_cast<uint32_t>(p.requests()), 2, static_cast<uint32_t>(g * kRows)), dim3(256), 0,
      nullptr, static_cast<const float*>(ws), static_cast<const float*>(ws + slots * kRows * g),
      static_cast<const float*>(ws + 2 * slots * kRows * g),
      reinterpret_cast<vk::bf16*>(dout.get()), plan + 4 * slots, plan + 4 * slots + pairs,
      int64_t{kRows});
  ASSERT_EQ(hipGetLastError(), hipSuccess);
  check(p, q, dout.host(), Call{slots, 0, 0}, "all rows see all", true);
}

// ---- checks of the entries --------------------------------------------------------------------

constexpr const char* kUnit = "csrc\\attention\\full\\paged_flash_attn_gqa_decode";

// Stands for a device buffer that a record-only launch never touches: the launcher offsets its
// pointers, which null may not take.
struct Fake {
  template <class T>
  operator T*() const {
    return reinterpret_cast<T*>(uintptr_t{1} << 20);
  }
};

void call_bf16(int64_t q_rows, int64_t page) {
  (void)velkora::paged_attn_decode(Fake{}, Fake{}, Fake{}, Fake{}, Fake{}, Fake{}, Fake{}, 1, 1,
                                   page, 20, Fake{}, 1.0f, q_rows, 0, 0, nullptr);
}
void call_int8(int64_t q_rows, int64_t page) {
  (void)velkora::paged_attn_decode_int8(Fake{}, Fake{}, Fake{}, Fake{}, Fake{}, Fake{}, Fake{},
                                        Fake{}, Fake{}, 1, 1, page, 20, Fake{}, 1.0f, q_rows, 0, 0,
                                        nullptr);
}

TEST(PagedDecodeAttnDeathTest, QueryRowsOutsideOneToEight) {
  ScopedGeometry geo(0);
  EXPECT_DEATH(call_bf16(0, 16), fatal_regex(kUnit, 65, "paged decode takes 1..8 query rows (got 0)"));
  EXPECT_DEATH(call_bf16(9, 16), fatal_regex(kUnit, 65, "paged decode takes 1..8 query rows (got 9)"));
  EXPECT_DEATH(call_int8(9, 16), fatal_regex(kUnit, 65, "paged decode takes 1..8 query rows (got 9)"));
}

TEST(PagedDecodeAttnDeathTest, PageSizeIsCheckedBeforeTheGeometry) {
  const std::string page32 = fatal_regex(
      "csrc\\device\\geometry", 31,
      "KV page 32: this build has no paged instantiation for it (see velkora_kv_block_sizes)");
  {
    ScopedGeometry geo(2);
    EXPECT_DEATH(call_bf16(1, 32), page32);
    EXPECT_DEATH(call_int8(1, 32), page32);
  }
  ScopedGeometry geo(2);
  EXPECT_DEATH(call_bf16(1, 16),
               fatal_regex("csrc\\device\\geometry", 41, velkora::test::kOtherGeometryMessage));
}

// ---- launch shapes ---------------------------------------------------------------------------

struct LaunchCase {
  int geometry, q_rows;
  unsigned reduce_y, reduce_z;
};

TEST(PagedDecodeAttn, LaunchShapes) {
  const LaunchCase cases[] = {{3, 8, 2, 96}, {1, 1, 4, 6}, {0, 5, 2, 40}, {3, 6, 2, 72}};
  for (const LaunchCase& lc : cases)
    for (bool int8 : {false, true}) {
      ScopedGeometry geo(lc.geometry);
      vkrt::ScopedOptions o({.record = true, .record_only = true});
      if (int8)
        call_int8(lc.q_rows, 16);
      else
        call_bf16(lc.q_rows, 16);
      const auto recs = vkrt::take_launches();
      ASSERT_EQ(recs.size(), 2u);
      const Shape& sh = lc.geometry == 0 ? kShapes[0] : lc.geometry == 1 ? kShapes[1] : kShapes[2];
      const std::string head = std::to_string(sh.hq) + "l, " + std::to_string(sh.hkv) + "l, 256l, ";
      const std::string rows = std::to_string(lc.q_rows) + "l";
      EXPECT_EQ(recs[0].kernel, "velkora::paged_gqa_flash_attn_decode_partition_kernel<" + head +
                                    "16l, 128l, 8l, true, " + rows + (int8 ? ", true" : ", false") +
                                    ", false, 1l>");
      EXPECT_EQ(recs[0].grid.x, 20u);
      EXPECT_EQ(recs[0].grid.y * recs[0].grid.z, 1u);
      EXPECT_EQ(recs[0].block.x, 256u);
      EXPECT_EQ(recs[0].dynamic_lds, 0u);
      EXPECT_EQ(recs[1].kernel, "velkora::paged_gqa_flash_attn_decode_reduce_kernel<" + head +
                                    "256l, " + rows + ">");
      EXPECT_EQ(recs[1].grid.x, 1u);
      EXPECT_EQ(recs[1].grid.y, lc.reduce_y);
      EXPECT_EQ(recs[1].grid.z, lc.reduce_z);
      EXPECT_EQ(recs[1].block.x, 256u);
      EXPECT_EQ(recs[1].dynamic_lds, 0u);
    }
}

// The exports take page after q_rows and hand the arguments on in the entries' order.
TEST(PagedDecodeAttn, ExportsReorderTheirArguments) {
  EXPECT_EQ(velkora_paged_decode_max_q_tokens(), 8);
  ScopedGeometry geo(1);
  for (bool int8 : {false, true}) {
    vkrt::ScopedOptions o({.record = true, .record_only = true});
    const hipError_t st =
        int8 ? velkora_paged_attn_decode_int8(Fake{}, Fake{}, Fake{}, Fake{}, Fake{}, Fake{},
                                              Fake{}, Fake{}, Fake{}, 2, 1, 21, Fake{}, 1.0f, 3,
                                              16, 0, 0, nullptr)
             : velkora_paged_attn_decode(Fake{}, Fake{}, Fake{}, Fake{}, Fake{}, Fake{},
                                         Fake{}, 2, 1, 21, Fake{}, 1.0f, 3, 16, 0, 0, nullptr);
    EXPECT_EQ(st, hipSuccess);
    const auto recs = vkrt::take_launches();
    ASSERT_EQ(recs.size(), 2u);
    EXPECT_NE(recs[0].kernel.find(", 3l, " + std::string(int8 ? "true" : "false") + ", false, 1l>"),
              std::string::npos)
        << recs[0].kernel;
    EXPECT_EQ(recs[0].grid.x, 21u);
    EXPECT_EQ(recs[1].grid.x, 2u);
    EXPECT_EQ(recs[1].grid.y, 4u);
    EXPECT_EQ(recs[1].grid.z, 18u);
  }
  {  // no request: nothing is launched and nothing is reported
    vkrt::ScopedOptions o({.record = true, .record_only = true});
    EXPECT_EQ(velkora_paged_attn_decode(Fake{}, Fake{}, Fake{}, Fake{}, Fake{}, Fake{},
                                        Fake{}, 0, 1, 21, Fake{}, 1.0f, 1, 16, 0, 0, nullptr),
              hipSuccess);
    EXPECT_TRUE(vkrt::take_launches().empty());
  }
  const std::string page8 = fatal_regex(
      "csrc\\device\\geometry", 31,
      "KV page 8: this build has no paged instantiation for it (see velkora_kv_block_sizes)");
  EXPECT_DEATH(
      (void)velkora_paged_attn_decode(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                      2, 1, 21, nullptr, 1.0f, 3, 8, 0, 0, nullptr),
      page8);
  EXPECT_DEATH((void)velkora_paged_attn_decode_int8(nullptr, nullptr, nullptr, nullptr, nullptr,
                                                    nullptr, nullptr, nullptr, nullptr, 2, 1, 21,
                                                    nullptr, 1.0f, 3, 8, 0, 0, nullptr),
               page8);
}

}  // namespace
