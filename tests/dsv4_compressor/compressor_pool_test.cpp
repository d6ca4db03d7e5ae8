// The key/value compressor of geometry 2: every value against a float64 evaluation of the pooling,
// norm, rotary tail and fp8 rule of docs/dsv4_compressor.md, the pool rows and slots, the instance
// each (coff, D, paged) launches, and the ordered table of its refusals.
#include "attention/mla/compressor_pool.h"

#include <velkora/velkora.h>
#include <vkrt/runtime.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <cmath>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "support/device_buffer.h"
#include "support/fake_pointer.h"
#include "support/fatal_report.h"
#include "support/uniform_floats.h"

namespace velkora::test::compressor_pool_test {
namespace {

// The unit and path the refusals below are reported from, with backslash separators as the fatal
// report gives them.
const std::string kUnit = "csrc\\attention\\mla\\compressor_pool";

// Rounds through float to bf16 and back, so the reference rounds at the same points where the
// kernel stores bf16.
double bf16_round(double x) { return vk::to_bf16(static_cast<float>(x)).to_float(); }

// One call: the shape, which optional inputs are given, and the items' rows and slots.
struct Case {
  std::string what;
  // coff is the number of D-wide halves in a source row, 1 or 2, and r is the number of rows in
  // each pooling window.
  int coff, D, r;
  // The inputs to give: a paged pool, the bias, the norm weight, the cos/sin tables, a row index
  // into those tables, and the split source with its 3072 stride.
  bool paged, bias, weight, tables, table_rows, split;
  // The width of the rotary tail at the end of D; the rest of D is quantized to fp8.
  int rope;
  // Per item, the first row of its current window, the first row of its previous window (below 0:
  // none), and its pool slot (below 0: not written); all three have one entry per item.
  std::vector<int32_t> cur, prev, slots;
};

struct Inputs {
  // stride is the source row pitch in floats; rows is just enough for the last window.
  int64_t stride, rows;
  std::vector<float> kv, score, bias, weight, cos, sin;
  // The table row for each item, filled only when the case asks for table rows.
  std::vector<int32_t> f;
};

Inputs make_inputs(const Case& c) {
  Inputs in;
  // Unsplit rows hold exactly coff halves of D; the split case pads each row to 3072.
  in.stride = c.split ? 3072 : int64_t{c.coff} * c.D;
  int32_t last = 0;
  // For example, cur {130, 0, 260} with r 128 gives 260 + 128 = 388 rows, so the deepest window
  // still fits.
  for (size_t i = 0; i < c.cur.size(); ++i) last = std::max({last, c.cur[i], c.prev[i]});
  in.rows = last + c.r;
  const auto n = static_cast<size_t>(in.rows * in.stride);
  in.kv = uniform_floats(n, 1, -2.0f, 2.0f);
  in.score = uniform_floats(n, 2, -3.0f, 3.0f);
  // The bias has one row per window position j, each coff·D wide, matching the j·width + col
  // lookup in reference_row.
  if (c.bias) in.bias = uniform_floats(static_cast<size_t>(c.r) * c.coff * c.D, 3, -1.0f, 1.0f);
  if (c.weight) in.weight = uniform_floats(c.D, 4, 0.5f, 1.5f);
  if (c.tables) {
    // Three more table rows than items, with 32 angles a row, one for each rotated pair of the
    // 64-value tail.
    const size_t table_rows = c.cur.size() + 3;
    const auto angle = uniform_floats(table_rows * 32, 5, -3.1f, 3.1f);
    for (float a : angle) in.cos.push_back(std::cos(a)), in.sin.push_back(std::sin(a));
    // Item i reads table row (2i + 1) mod table_rows; with 3 items and 6 rows that is rows 1, 3
    // and 5, which differ from the item index.
    if (c.table_rows)
      for (size_t i = 0; i < c.cur.size(); ++i) in.f.push_back(static_cast<int32_t>((i * 2 + 1) % table_rows));
  }
  return in;
}

// The float64 value of item i before the fp8 round trip (bf16 rounding points kept), and the
// block scale the fp8 rule takes from it.
std::vector<double> reference_row(const Case& c, const Inputs& in, size_t i) {
  const int D = c.D, width = c.coff * c.D;
  std::vector<double> v(D);
  for (int d = 0; d < D; ++d) {
    // Every (value, score) pair that competes for output value d, with the bias for the window
    // position added to the score.
    std::vector<std::pair<double, double>> cand;  // (value, score)
    auto window = [&](int64_t first, int col) {
      for (int j = 0; j < c.r; ++j) {
        const int64_t at = (first + j) * in.stride + col;
        cand.push_back({in.kv[at], in.score[at] + (c.bias ? in.bias[j * width + col] : 0.0)});
      }
    };
    // With coff 2, the previous window is read in the first half at column d, when there is one,
    // and the current window in the second half at D + d; with coff 1, only the current window is
    // read, at column d.
    if (c.coff == 2) {
      if (c.prev[i] >= 0) window(c.prev[i], d);
      window(c.cur[i], D + d);
    } else {
      window(c.cur[i], d);
    }
    // A softmax-weighted mean of the candidates. Subtracting the top score m keeps exp within
    // range, and a single candidate gives back its own value.
    double m = -INFINITY, num = 0, den = 0;
    for (auto [x, s] : cand) m = std::max(m, s);
    for (auto [x, s] : cand) num += std::exp(s - m) * x, den += std::exp(s - m);
    v[d] = bf16_round(num / den);
  }
  double ss = 0;
  for (double x : v) ss += x * x;
  // RMS norm with the same 1e-6 epsilon the call passes.
  const double rs = 1.0 / std::sqrt(ss / D + 1e-6);
  std::vector<double> y(D);
  for (int d = 0; d < D; ++d) y[d] = bf16_round(v[d] * rs * (c.weight ? in.weight[d] : 1.0));
  // Rotation needs both the tables and a 64-value tail; a 64 tail without tables, as in the second
  // case, stays as normed.
  if (c.tables && c.rope == 64) {
    const size_t row = c.table_rows ? in.f[i] : i;
    for (int p = 0; p < 32; ++p) {
      // Each pair (a, b) of the tail is rotated by its angle, and each result is rounded to bf16
      // as the kernel stores it.
      const double a = y[D - 64 + 2 * p], b = y[D - 64 + 2 * p + 1];
      const double co = in.cos[row * 32 + p], si = in.sin[row * 32 + p];
      y[D - 64 + 2 * p] = bf16_round(a * co - b * si);
      y[D - 64 + 2 * p + 1] = bf16_round(a * si + b * co);
    }
  }
  return y;
}

// Runs a case through the export and checks out and the pool value by value.
void check_case(const Case& c) {
  SCOPED_TRACE(c.what);
  const Inputs in = make_inputs(c);
  const int D = c.D;
  const size_t items = c.cur.size();
  // The slots in the cases stay below 48; all other rows serve to catch stray writes.
  const int64_t pool_rows = 48;
  DeviceBuffer<float> kv(in.kv), score(in.score);
  // Absent inputs still get a one-element buffer so the allocation is never empty, but the call
  // passes null for them.
  DeviceBuffer<float> bias(std::max<size_t>(in.bias.size(), 1)), weight(std::max<size_t>(in.weight.size(), 1));
  if (c.bias) bias.upload(in.bias);
  if (c.weight) weight.upload(in.weight);
  DeviceBuffer<float> cos(std::max<size_t>(in.cos.size(), 1)), sin(std::max<size_t>(in.sin.size(), 1));
  if (c.tables) cos.upload(in.cos), sin.upload(in.sin);
  DeviceBuffer<int32_t> cur(c.cur), prev(c.prev), slots(c.slots), f(std::max<size_t>(in.f.size(), 1));
  if (c.table_rows) f.upload(in.f);
  DeviceBuffer<vk::bf16> out(items * D), pool(pool_rows * D);
  // A random block order with a fixed seed, so any result that depends on launch order shows up as
  // a mismatch.
  vkrt::ScopedOptions o({.order = vkrt::Order::Random, .seed = 7});
  // In the split case the source goes in through the trailing split arguments, so input_a and
  // input_b are null.
  const float* rows_a = c.split ? nullptr : kv.get();
  const float* rows_b = c.split ? nullptr : score.get();
  // In the split case prev fills the cur_row argument and cur becomes the split rows at stride
  // 3072; the page size is 16 throughout.
  ASSERT_EQ(velkora_dsv4_compressor_pool(
                rows_a, rows_b, c.bias ? bias.get() : nullptr, c.weight ? weight.get() : nullptr,
                out.get(), c.split ? prev.get() : cur.get(), prev.get(),
                c.table_rows ? f.get() : nullptr, D, c.coff, c.r, static_cast<int64_t>(items),
                1e-6f, c.tables ? cos.get() : nullptr, c.tables ? sin.get() : nullptr, c.rope,
                pool.get(), slots.get(), c.paged ? 1 : 0, 16, c.split ? kv.get() : nullptr,
                c.split ? score.get() : nullptr, c.split ? cur.get() : nullptr,
                c.split ? 3072 : 0, nullptr),
            hipSuccess);
  const auto got = out.host(), pooled = pool.host();
  // The first q values are fp8-quantized in blocks of 64, and the last rope values stay bf16.
  const int q = D - c.rope;
  for (size_t i = 0; i < items; ++i) {
    const auto y = reference_row(c, in, i);
    for (int b = 0; b * 64 < D; ++b) {
      double amax = 0;
      for (int d = b * 64; d < b * 64 + 64; ++d) amax = std::max(amax, std::fabs(y[d]));
      // The block scale is the power of two at or above amax/448, with amax floored at 1e-4. For
      // example, amax 3.5 gives 3.5/448 = 2^-7, so the scale is 2^-7.
      const double scale = std::exp2(std::ceil(std::log2(std::max(amax, 1e-4) / 448.0)));
      for (int d = b * 64; d < b * 64 + 64; ++d) {
        const double g = got[i * D + d].to_float();
        // bf16 rounding of the pooled, normalised and rotated value (a few units of 2^-8), and in
        // the quantized blocks the fp8 step: half a unit of 2^-3 or of the subnormal 2^-9 scale.
        const double tol = d < q ? 0.07 * std::fabs(y[d]) + scale * std::ldexp(1.0, -9)
                                 : std::ldexp(std::fabs(y[d]), -6) + 1e-6;
        ASSERT_NEAR(g, y[d], tol) << "item " << i << " value " << d;
        // g/scale must survive an fp8 round trip unchanged, which proves each stored value is a
        // code of its block's scale.
        if (d < q) {  // on the fp8 grid of the block: code x scale
          const double code = g / scale;
          EXPECT_EQ(vk::fp8_e4m3_to_float(vk::float_to_fp8_e4m3(static_cast<float>(code))), code)
              << "item " << i << " value " << d << " is not an fp8 value of its block";
        }
      }
    }
  }
  // The pool rows are the out rows; every other pool row is untouched.
  std::vector<bool> written(pool_rows, false);
  for (size_t i = 0; i < items; ++i) {
    // A negative slot means the item writes out only, with no pool row.
    if (c.slots[i] < 0) continue;
    written[c.slots[i]] = true;
    for (int d = 0; d < D; ++d)
      ASSERT_EQ(pooled[c.slots[i] * D + d].bits, got[i * D + d].bits) << "item " << i << " value " << d;
  }
  // Any row no item claims must still read 0xffff.
  for (int64_t s = 0; s < pool_rows; ++s)
    if (!written[s])
      for (int d = 0; d < D; ++d) ASSERT_EQ(pooled[s * D + d].bits, 0xffff) << "slot " << s;
}

TEST(Dsv4Compressor, MatchesTheReference) {
  // Together these cover paged D 512 with table rows, previous windows with an untabled tail, the
  // split source, and rope 0 with windows overlapping at rows 0..2 and 3..5; in the last case the
  // prev entries are ignored because coff is 1.
  const std::vector<Case> cases = {
      {"coff 1, r 128, D 512, paged, bias, weight, tables with rows", 1, 512, 128, true, true, true,
       true, true, false, 64, {130, 0, 260}, {-1, -1, -1}, {37, -1, 5}},
      {"coff 2, r 4, D 128, previous windows, no bias or weight, tail without tables", 2, 128, 4,
       false, false, false, false, false, false, 64, {4, 12, 20, 8}, {-1, 8, 16, 4},
       {40, 3, -1, 17}},
      {"coff 2, r 4, D 128, split source at 3072, tables by item", 2, 128, 4, false, true, false,
       true, false, true, 64, {8, 4, 12}, {4, -1, 8}, {-1, 47, 0}},
      {"coff 1, r 3, D 128, no tail", 1, 128, 3, false, false, true, false, false, false, 0,
       {0, 3}, {0, 0}, {2, 1}},
  };
  for (const Case& c : cases) check_case(c);
}

// Each instance of the switch: grid n_work, block D, through the launch record.
TEST(Dsv4Compressor, InstanceByCoffDAndPaged) {
  // record_only records launches without running them, so these fake addresses are never read.
  const auto* p = fake<float>(0x10000);
  const auto* rows = fake<int32_t>(0x20000);
  auto* out = fake<vk::bf16>(0x30000);
  struct Pick {
    int64_t coff, D;
    bool paged;
    const char* name;
  };
  // Each instance name is <coff, D, paged, page size>; paged appears only with D 512, the single
  // paged head width the entry accepts.
  const Pick picks[] = {
      {1, 128, false, "<1, 128, false, 16>"}, {2, 128, false, "<2, 128, false, 16>"},
      {1, 512, false, "<1, 512, false, 16>"}, {2, 512, false, "<2, 512, false, 16>"},
      {1, 512, true, "<1, 512, true, 16>"},   {2, 512, true, "<2, 512, true, 16>"},
  };
  vkrt::ScopedOptions o({.record = true, .record_only = true});
  for (const Pick& k : picks) {
    SCOPED_TRACE(k.name);
    // With value_g 4 and 70000 items; the record shows one block per item.
    ASSERT_EQ(velkora_dsv4_compressor_pool(p, p, nullptr, nullptr, out, rows, rows, nullptr, k.D,
                                           k.coff, 4, 70000, 1e-6f, nullptr, nullptr, 64, out,
                                           rows, k.paged, 16, nullptr, nullptr, nullptr, 0,
                                           nullptr),
              hipSuccess);
    const auto recs = vkrt::take_launches();
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(recs[0].kernel,
              std::string("velkora::(anonymous namespace)::dsv4_compressor_pool_kernel") + k.name);
    EXPECT_EQ(recs[0].grid.x, 70000u);
    EXPECT_EQ(recs[0].grid.y, 1u);
    // One thread per value of D.
    EXPECT_EQ(recs[0].block.x, static_cast<uint32_t>(k.D));
    EXPECT_EQ(recs[0].dynamic_lds, 0u);
  }
}

// The refusals in the order the entry makes them: each row is valid up to the one argument (or
// pair) it breaks, so a row stopping at an earlier check would report another line.
TEST(Dsv4CompressorDeathTest, RefusalsInOrder) {
  // The defaults make a valid unpaged call with 3 items; each row changes only what it names.
  struct Call {
    const float *a = fake<float>(0x10000), *b = fake<float>(0x10000);
    const int32_t *cur = fake<int32_t>(0x20000), *prev = fake<int32_t>(0x20000);
    int64_t D = 512, coff = 1, g = 4, n = 3;
    const float *cos = nullptr, *sin = nullptr;
    int64_t rope = 64;
    void* pool = nullptr;
    const int32_t* slots = nullptr;
    bool paged = false;
    int64_t page = 16;
    const float *h0 = nullptr, *h1 = nullptr;
    const int32_t* split = nullptr;
    int64_t stride = 0;
    // The internal function takes the page size straight after eps, unlike the export, where it
    // follows paged.
    void operator()() const {
      dsv4_compressor_pool(a, b, nullptr, nullptr, nullptr, cur, prev, nullptr, D, coff, g, n,
                           1e-6f, page, cos, sin, rope, pool, slots, paged, h0, h1, split, stride,
                           nullptr);
    }
  };
  // A fresh default copy for each row, with the edit applied and wrapped as the deathtest body.
  auto with = [](std::function<void(Call&)> edit) {
    Call c;
    edit(c);
    return std::function<void()>(c);
  };
  const auto* t = fake<float>(0x40000);
  const std::string p = "dsv4_compressor_pool: ";
  // rope 32 leaves 512 - 32 = 480 quantized values, not a multiple of 64; rope 512 leaves 0, which
  // is not positive.
  const std::string split = " quantized dims must be a positive multiple of 64";
  // In the D row, 4 · (2^62 + 128) = 2^64 + 512 wraps to 512 in 64 bits, and the entry still
  // refuses it at the instantiation check.
  expect_death_rows(
      {
          {"page 32, no items", -1, with([](Call& c) { c.page = 32, c.n = 0; }), "csrc\\device\\geometry",
           31, "KV page 32: this build has no paged instantiation for it (see velkora_kv_block_sizes)"},
          {"coff 3", -1, with([](Call& c) { c.coff = 3; }), kUnit, 244, p + "coff 3 is not 1 or 2"},
          {"cur_row null", -1, with([](Call& c) { c.cur = nullptr; }), kUnit, 247,
           p + "cur_row and prev_row are required (n_work=3)"},
          {"prev_row null", -1, with([](Call& c) { c.prev = nullptr; }), kUnit, 247,
           p + "cur_row and prev_row are required (n_work=3)"},
          {"cos without sin, rope 0", -1, with([t](Call& c) { c.cos = t, c.rope = 0; }), kUnit, 248,
           p + "the rope tail needs both cos and sin"},
          {"sin without cos, rope 64", -1, with([t](Call& c) { c.sin = t; }), kUnit, 248,
           p + "the rope tail needs both cos and sin"},
          {"tables with rope 128", -1, with([t](Call& c) { c.cos = c.sin = t, c.rope = 128; }), kUnit,
           249, p + "with cos and sin the rope tail is 64 values, got rope_dims 128"},
          {"rope -64", -1, with([](Call& c) { c.rope = -64; }), kUnit, 250,
           p + "rope_dims must not be negative (got -64)"},
          {"rope 32", -1, with([](Call& c) { c.rope = 32; }), kUnit, 251, p + "480" + split},
          {"rope 512", -1, with([](Call& c) { c.rope = 512; }), kUnit, 251, p + "0" + split},
          {"pool without slots", -1, with([](Call& c) { c.pool = fake(0x50000); }), kUnit, 252,
           p + "a destination pool needs its slots"},
          {"split without half 1", -1,
           with([t](Call& c) { c.split = c.cur, c.h0 = t, c.stride = 3072; }), kUnit, 256,
           p + "a split source needs both halves of the projection and a row stride of at least "
               "512 (got 3072)"},
          {"split stride below coff D", -1,
           with([t](Call& c) { c.split = c.cur, c.h0 = c.h1 = t, c.coff = 2, c.stride = 1023; }),
           kUnit, 256,
           p + "a split source needs both halves of the projection and a row stride of at least "
               "1024 (got 1023)"},
          {"paged D 128", -1, with([](Call& c) { c.paged = true, c.D = 128; }), kUnit, 259,
           p + "the paged pool is one KV head of 512, not 128"},
          {"D 256", -1, with([](Call& c) { c.D = 256; }), kUnit, 291,
           p + "no instantiation for D=256 coff=1"},
          {"D 2^62 + 128 (4 D wraps onto 512)", -1,
           with([](Call& c) { c.D = (int64_t{1} << 62) + 128, c.rope = 0; }), kUnit, 291,
           p + "no instantiation for D=4611686018427388032 coff=1"},
          {"input_a null without split rows", -1, with([](Call& c) { c.a = nullptr; }), kUnit, 275,
           p + "input_a is null"},
          {"input_b null without split rows", -1, with([](Call& c) { c.b = nullptr; }), kUnit, 276,
           p + "input_b is null"},
          {"n_work 2^32 + 1", -1, with([](Call& c) { c.n = (int64_t{1} << 32) + 1; }), kUnit, 278,
           p + "n_work must lie in 1..2147483647 (got 4294967297)"},
          {"value_g 0", -1, with([](Call& c) { c.g = 0; }), kUnit, 279,
           p + "value_g must lie in 1..2147483647 (got 0)"},
      },
      true);
}

// What passes: no items with page 16 (whatever else is wrong), tables absent with any valid tail,
// tables with rope_dims 0, and the split source without input_a and input_b.
TEST(Dsv4Compressor, CallsThatPass) {
  vkrt::ScopedOptions o({.record = true, .record_only = true});
  const auto* f = fake<float>(0x10000);
  const auto* i = fake<int32_t>(0x20000);
  // No items with page 16 ends the call before coff 3, D 256, a lone cos or a null source is
  // checked, so nothing is launched.
  dsv4_compressor_pool(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, 256,
                       3, 0, 0, 1e-6f, 16, f, nullptr, 32, fake(0x30000), nullptr, true, nullptr, nullptr, i, 0,
                       nullptr);
  EXPECT_TRUE(vkrt::take_launches().empty());
  // Without tables any tail leaving a positive multiple of 64 is accepted: 512 - 448 = 64.
  dsv4_compressor_pool(f, f, nullptr, nullptr, nullptr, i, i, nullptr, 512, 1, 4, 1, 1e-6f, 16,
                       nullptr, nullptr, 448, nullptr, nullptr, false, nullptr, nullptr, nullptr, 0,
                       nullptr);
  // Both tables are accepted with rope 0, which leaves no tail to rotate.
  dsv4_compressor_pool(f, f, nullptr, nullptr, nullptr, i, i, nullptr, 128, 2, 4, 1, 1e-6f, 16, f, f,
                       0, nullptr, nullptr, false, nullptr, nullptr, nullptr, 0, nullptr);
  // The split source stands in for null input_a and input_b, with a stride of 256 = coff · D.
  dsv4_compressor_pool(nullptr, nullptr, nullptr, nullptr, nullptr, i, i, nullptr, 128, 2, 4, 1,
                       1e-6f, 16, nullptr, nullptr, 0, nullptr, nullptr, false, f, f, i, 256,
                       nullptr);
  // One launch for each of the three calls that have items.
  EXPECT_EQ(vkrt::take_launches().size(), 3u);
}

}  // namespace
}  // namespace velkora::test::compressor_pool_test
