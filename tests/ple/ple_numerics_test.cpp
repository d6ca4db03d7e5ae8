// The PLE operators' results through the public C API against references written here in double:
// the gate; the convolution over widths 1 to 4 and dilations 1 and 2 with its state and the slot
// rules; one call against two with the state carried, bit for bit; the checkpoints against the
// prefix states, bit for bit; a state updated in place against one written to another slot.
#include <gtest/gtest.h>
#include <velkora/device.h>
#include <velkora/velkora.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "support/device_buffer.h"
#include "support/uniform_real.h"

namespace velkora::test {
namespace {

uint16_t bf(float x) { return vk::to_bf16(x).bits; }
double fl(uint16_t b) { return vk::bf16::from_bits(b).to_float(); }

std::vector<uint16_t> random_bf16(size_t n, uint32_t seed, float lo = -1.f, float hi = 1.f) {
  std::mt19937 rng(seed);
  UniformReal<float> u(lo, hi);
  std::vector<uint16_t> v(n);
  for (auto& x : v) x = bf(u(rng));
  return v;
}
std::vector<float> random_f32(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  UniformReal<float> u(-1.f, 1.f);
  std::vector<float> v(n);
  for (auto& x : v) x = u(rng);
  return v;
}

// ---- gate ----------------------------------------------------------------------------------------

TEST(PleGate, AgainstDouble) {
  constexpr int64_t E = 2560, M = 3;
  constexpr int32_t n = 2;
  const auto h = random_bf16(M * n * E, 1), k = random_bf16(M * n * E, 2, -2.f, 2.f),
             v = random_bf16(M * E, 3);
  DeviceBuffer<uint16_t> dh(h), dk(k), dv(v);
  DeviceBuffer<float> out_f(M * n), out_v(M * n * E);
  ASSERT_EQ(velkora_qwen4exp_ple_gate(dh.get(), dk.get(), dv.get(), out_f.get(), out_v.get(), M, n,
                                      E, nullptr),
            hipSuccess);
  const auto f = out_f.host(), vv = out_v.host();
  for (int64_t r = 0; r < M * n; ++r) {
    double hk = 0, hh = 0, kk = 0;
    for (int64_t e = 0; e < E; ++e) {
      const double a = fl(h[r * E + e]), b = fl(k[r * E + e]);
      hk += a * b, hh += a * a, kk += b * b;
    }
    const double z =
        hk / std::sqrt(hh / E + 1e-6) / std::sqrt(kk / E + 1e-6) / std::sqrt(double{E});
    const double alpha = 1 / (1 + std::exp(-z));
    EXPECT_NEAR(f[r], alpha, 1e-5) << "row " << r;
    for (int64_t e = 0; e < E; ++e)
      ASSERT_NEAR(vv[r * E + e], alpha * fl(v[(r / n) * E + e]), 2e-6) << r << " " << e;
  }
}

// ---- convolution ---------------------------------------------------------------------------------

constexpr int64_t kC = 24;  // three 8-channel chunks
constexpr int kSlots = 5;

struct Weights {
  std::vector<uint16_t> w, bias;
};
Weights weights(int64_t width) {
  return {random_bf16(width * kC, 11 + static_cast<uint32_t>(width)), random_bf16(kC, 19)};
}

// One call's inputs: the sequences' lengths and slots, the rows, the residual and the state pool.
struct Call {
  std::vector<int32_t> lens, read, write;
  std::vector<uint16_t> x;
  std::vector<float> f;
  int64_t rows() const {
    int64_t r = 0;
    for (int32_t l : lens) r += l;
    return r;
  }
  std::vector<int32_t> cu() const {
    std::vector<int32_t> c{0};
    for (int32_t l : lens) c.push_back(c.back() + l);
    return c;
  }
};
Call make_call(std::vector<int32_t> lens, std::vector<int32_t> read, std::vector<int32_t> write,
               uint32_t seed) {
  Call c{std::move(lens), std::move(read), std::move(write), {}, {}};
  c.x = random_bf16(c.rows() * kC, seed);
  c.f = random_f32(c.rows() * kC, seed + 1);
  return c;
}

struct Result {
  std::vector<uint16_t> out, pool;
};

// The export; `pool` is the state pool before the call, the result holds it after.
Result run_conv(const Call& c, const Weights& w, int64_t width, int32_t mult,
                const std::vector<uint16_t>& pool, bool with_cu = true) {
  const int64_t rows = c.rows(), B = static_cast<int64_t>(c.lens.size());
  DeviceBuffer<uint16_t> x(c.x), out(rows * kC), state(pool), dw(w.w), db(w.bias);
  DeviceBuffer<float> f(c.f);
  DeviceBuffer<int32_t> cu(c.cu()), rd(c.read), wr(c.write);
  EXPECT_EQ(velkora_qwen4exp_ple_conv(x.get(), state.get(), rd.get(), with_cu ? cu.get() : nullptr,
                                      wr.get(), f.get(), dw.get(), db.get(), out.get(), B, rows, kC,
                                      width, mult, nullptr),
            hipSuccess);
  return {out.host(), state.host()};
}

int64_t state_rows(int64_t width, int32_t mult) { return mult * (width - 1); }

// xe of sequence b: its read slot's S rows (zeros for a negative slot), then its rows.
std::vector<uint16_t> extended(const Call& c, size_t b, const std::vector<uint16_t>& pool,
                               int64_t S) {
  std::vector<uint16_t> xe(S * kC, 0);
  if (c.read[b] >= 0)
    for (int64_t i = 0; i < S * kC; ++i) xe[i] = pool[c.read[b] * S * kC + i];
  const int64_t begin = c.cu()[b];
  for (int64_t i = 0; i < c.lens[b] * kC; ++i) xe.push_back(c.x[begin * kC + i]);
  return xe;
}

// The reference: out in double, and the pool after the call (exact copies).
struct Expected {
  std::vector<double> out;
  std::vector<uint16_t> pool;
};
Expected reference(const Call& c, const Weights& w, int64_t width, int32_t mult,
                   const std::vector<uint16_t>& pool) {
  const int64_t S = state_rows(width, mult), d = mult > 0 ? mult : 1;
  Expected e{std::vector<double>(c.rows() * kC), pool};
  const auto cu = c.cu();
  for (size_t b = 0; b < c.lens.size(); ++b) {
    const auto xe = extended(c, b, pool, S);
    for (int64_t p = 0; p < c.lens[b]; ++p)
      for (int64_t ch = 0; ch < kC; ++ch) {
        double g = fl(w.bias[ch]);
        for (int64_t i = 0; i < width; ++i) {
          const int64_t q = S + p - (width - 1 - i) * d;
          if (q >= 0) g += fl(w.w[i * kC + ch]) * fl(xe[q * kC + ch]);
        }
        const int64_t t = cu[b] + p;
        e.out[t * kC + ch] = g / (1 + std::exp(-g)) + c.f[t * kC + ch];
      }
    if (S == 0 || c.write[b] < 0) continue;
    for (int64_t i = 0; i < S * kC; ++i)
      e.pool[c.write[b] * S * kC + i] = xe[c.lens[b] * kC + i];
  }
  return e;
}

void expect_matches(const Result& got, const Expected& want) {
  ASSERT_EQ(got.out.size(), want.out.size());
  for (size_t i = 0; i < got.out.size(); ++i)
    ASSERT_NEAR(fl(got.out[i]), want.out[i], std::ldexp(std::fabs(want.out[i]), -8) + 1e-5)
        << "row " << i / kC << " channel " << i % kC;
  EXPECT_EQ(got.pool, want.pool);
}

TEST(PleConv, WidthsAndDilationsAgainstDouble) {
  for (int64_t width = 1; width <= 4; ++width)
    for (int32_t mult : {0, 1, 2}) {
      SCOPED_TRACE("width " + std::to_string(width) + ", state_mult " + std::to_string(mult));
      const int64_t S = state_rows(width, mult);
      const Weights w = weights(width);
      // Sequence 1 starts from zeros; sequence 2 keeps no state.
      const Call c = make_call({1, 2, 40}, {3, -1, 0}, {1, 2, -1}, 100 + width);
      const auto pool = random_bf16(kSlots * std::max<int64_t>(S, 1) * kC, 7);
      expect_matches(run_conv(c, w, width, mult, pool), reference(c, w, width, mult, pool));
    }
}

// Without cu_seqlens every row is a sequence of its own, with its own slots.
TEST(PleConv, OneRowASequence) {
  const int64_t width = 3;
  const int32_t mult = 2;
  const Weights w = weights(width);
  const Call c = make_call({1, 1, 1, 1}, {0, -1, 2, 4}, {1, 3, -1, 4}, 5);
  const auto pool = random_bf16(kSlots * state_rows(width, mult) * kC, 9);
  expect_matches(run_conv(c, w, width, mult, pool, false), reference(c, w, width, mult, pool));
}

// The rows of a call split in two, the state carried through a slot, give the same bits; so does
// a state updated in place (read slot = write slot).
TEST(PleConv, TwoCallsAndInPlaceEqualOneCall) {
  for (const auto& [width, mult] : {std::pair<int64_t, int32_t>{4, 1}, {4, 2}, {2, 2}}) {
    SCOPED_TRACE("width " + std::to_string(width) + ", state_mult " + std::to_string(mult));
    const int64_t S = state_rows(width, mult);
    const Weights w = weights(width);
    const auto pool = random_bf16(kSlots * S * kC, 21);
    const Call whole = make_call({1, 2, 40}, {0, -1, 1}, {2, 3, 4}, 31);
    const Result one = run_conv(whole, w, width, mult, pool);

    // First call: rows {1, 1, 17}; second: {0, 1, 23}, reading what the first wrote.
    const std::vector<std::vector<int32_t>> parts = {{1, 1, 17}, {0, 1, 23}};
    Call a{parts[0], whole.read, whole.write, {}, {}}, b{parts[1], whole.write, whole.write, {}, {}};
    const auto cu = whole.cu();
    for (size_t s = 0; s < 3; ++s)
      for (int part = 0; part < 2; ++part) {
        Call& dst = part == 0 ? a : b;
        const int64_t begin = cu[s] + (part == 0 ? 0 : parts[0][s]);
        for (int64_t i = 0; i < parts[part][s] * kC; ++i) {
          dst.x.push_back(whole.x[begin * kC + i]);
          dst.f.push_back(whole.f[begin * kC + i]);
        }
      }
    const Result first = run_conv(a, w, width, mult, pool);
    const Result second = run_conv(b, w, width, mult, first.pool);
    std::vector<uint16_t> joined;
    const auto cua = a.cu(), cub = b.cu();
    for (size_t s = 0; s < 3; ++s) {
      joined.insert(joined.end(), first.out.begin() + cua[s] * kC,
                    first.out.begin() + cua[s + 1] * kC);
      joined.insert(joined.end(), second.out.begin() + cub[s] * kC,
                    second.out.begin() + cub[s + 1] * kC);
    }
    EXPECT_EQ(joined, one.out);
    EXPECT_EQ(second.pool, one.pool);

    // In place: each sequence reads and writes the slot the whole call reads from.
    Call in_place = whole;
    in_place.read = {2, -1, 4};
    in_place.write = {2, 3, 4};
    auto moved = pool;  // the read states, moved into the slots updated in place
    for (int64_t i = 0; i < S * kC; ++i) {
      moved[2 * S * kC + i] = pool[0 * S * kC + i];
      moved[4 * S * kC + i] = pool[1 * S * kC + i];
    }
    const Result inplace = run_conv(in_place, w, width, mult, moved);
    EXPECT_EQ(inplace.out, one.out);
    for (int slot : {2, 3, 4})
      for (int64_t i = 0; i < S * kC; ++i)
        ASSERT_EQ(inplace.pool[slot * S * kC + i], one.pool[slot * S * kC + i]) << slot;
  }
}

// ---- checkpoints ---------------------------------------------------------------------------------

TEST(PleCheckpoint, EqualsThePrefixStates) {
  const int64_t width = 4;
  const int32_t mult = 2;
  const int64_t S = state_rows(width, mult), count = 4;
  const Call c = make_call({1, 2, 40}, {0, -1, 1}, {-1, -1, -1}, 41);
  const auto pool = random_bf16(2 * S * kC, 43);
  // Per sequence: positions and slots of its four checkpoints, and how many count.
  const std::vector<int32_t> pos = {0, 1, -1, 0,  //
                                    1, 0, 0, 0,   //
                                    39, 0, 2, 5};
  const std::vector<int32_t> slots = {0, 1, 2, 3,    //
                                      4, 5, -1, 6,   //
                                      7, 8, 9, 10};
  const std::vector<int32_t> live = {2, 2, 3};
  constexpr int kCkptSlots = 11;
  const auto before = random_bf16(kCkptSlots * S * kC, 47);
  DeviceBuffer<uint16_t> dpool(pool), x(c.x), out(before);
  DeviceBuffer<int32_t> cu(c.cu()), rd(c.read), dpos(pos), dslots(slots), dlive(live);
  ASSERT_EQ(velkora_qwen4exp_ple_state_checkpoint(dpool.get(), x.get(), cu.get(), rd.get(),
                                                  dpos.get(), dslots.get(), dlive.get(), 3,
                                                  out.get(), count, kC, width, mult, nullptr),
            hipSuccess);
  auto want = before;
  for (size_t b = 0; b < 3; ++b) {
    const auto xe = extended(c, b, pool, S);
    for (int64_t j = 0; j < live[b]; ++j) {
      const int32_t p = pos[b * count + j], slot = slots[b * count + j];
      if (p < 0 || p >= c.lens[b] || slot < 0) continue;
      for (int64_t i = 0; i < S * kC; ++i) want[slot * S * kC + i] = xe[(p + 1) * kC + i];
    }
  }
  // Written: slots 0, 4, 5, 7, 8 and 9; slot 1 lies past sequence 0, slot 6 and 10 past the
  // checkpoints that count, and -1 stores nothing.
  EXPECT_EQ(out.host(), want);
}

}  // namespace
}  // namespace velkora::test
