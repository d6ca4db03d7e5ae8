// The layer entries on the CPU runtime against composite references in double: each step of the
// reference in sequence (the norm, the inverse rotary tail, the projections), rounded to bf16
// wherever the library stores bf16. Weights are random GGUF or bf16 rows; the wide k-quant weights
// hold random rows only on chosen 128-row tiles, and every launch over them runs only those
// tiles (block_filter, launch by launch). One compute unit, so no projection splits and each
// call's launches are known in advance (the split workspaces' sizes and offsets are the size and
// launch tests'). Decode and prefill of the same rows agree within bf16 rounding.
#include <velkora/velkora.h>
#include <vkrt/runtime.h>

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "kquant/kquant_reference.h"
#include "support/device_buffer.h"
#include "support/proj_reference.h"
#include "support/uniform_real.h"

namespace {

using velkora::test::DeviceBuffer;
namespace proj = velkora::test::proj;
using Filter = std::function<bool(dim3)>;

// Every launch of this binary's numerics runs at one compute unit (a death-test child re-executes
// the binary and sets it again).
[[maybe_unused]] const int kOneUnit = setenv("VELKORA_NUM_CUS", "1", 1);

const Filter kAll;  // every block of a launch
// Launch i of a call runs the blocks filters[i] accepts (all of them past the list or where the
// filter is empty). The runtime asks about every block of a launch in linear order before any
// runs, so block (0, 0, 0) starts the next launch.
Filter launch_by_launch(std::vector<Filter> filters) {
  auto launch = std::make_shared<size_t>(SIZE_MAX);
  return [launch, filters](dim3 b) {
    if (b.x == 0 && b.y == 0 && b.z == 0) ++*launch;
    return *launch >= filters.size() || !filters[*launch] || filters[*launch](b);
  };
}
// The blocks of chosen column tiles of a grid whose block x is first + the tile, modulo `tiles`.
Filter tiles_of(std::set<int64_t> chosen, int64_t tiles, int64_t first = 0) {
  return [chosen, tiles, first](dim3 b) {
    const int64_t x = static_cast<int64_t>(b.x) - first;
    return x >= 0 && chosen.count(x % tiles) != 0;
  };
}

// A k-quant weight of N x K whose chosen 128-row tiles hold random GGUF rows
// (proj::kquant_tiles): every launch over it is filtered to those tiles. value(n, k) is what the
// products take (0 off the tiles).
struct KqWeight {
  int32_t fmt;
  int64_t N, K;
  std::set<int64_t> tiles;
  std::unique_ptr<DeviceBuffer<uint8_t>> quant, meta;
  std::map<int64_t, std::vector<float>> rows;  // tile -> 128 x K

  KqWeight(int32_t f, int64_t n, int64_t k, std::set<int64_t> t, uint64_t seed)
      : fmt(f), N(n), K(k), tiles(std::move(t)) {
    auto w = proj::kquant_tiles(fmt, N, K, tiles, seed * 1000);
    quant = std::move(w.quant);
    meta = std::move(w.meta);
    rows = std::move(w.value);
  }
  double value(int64_t n, int64_t k) const {
    const auto it = rows.find(n / 128);
    return it == rows.end() ? 0.0 : it->second[(n % 128) * K + k];
  }
  // The columns the chosen tiles produce.
  std::vector<int64_t> columns() const {
    std::vector<int64_t> c;
    for (int64_t t : tiles)
      for (int64_t j = 0; j < 128; ++j) c.push_back(t * 128 + j);
    return c;
  }
};

// A bf16 weight of R random rows of K, row-major, in [-1, 1).
std::vector<uint16_t> bf16_rows(int64_t R, int64_t K, uint32_t seed) {
  std::mt19937 rng(seed);
  return proj::random_bf16(R * K, rng, 1.0f);
}
// The same rows padded with zero rows to 128 and re-laid for the bf16 GEMMs and chains.
std::unique_ptr<DeviceBuffer<uint8_t>> padded_bf16(const std::vector<uint16_t>& w, int64_t K) {
  std::vector<uint16_t> full(128 * K, 0);
  std::copy(w.begin(), w.end(), full.begin());
  DeviceBuffer<uint16_t> src(full);
  auto laid = std::make_unique<DeviceBuffer<uint8_t>>(128 * K * 2);
  EXPECT_EQ(velkora_gemm_bf16_shuffle_b(src.get(), laid->get(), 128, K, nullptr), hipSuccess);
  return laid;
}

double bf16_round(double v) { return proj::bfv(vk::bf16::from_float(static_cast<float>(v)).bits); }

// The reference norm, rounded to bf16: x (M x H) * (mean(x^2) + eps)^(-1/2) * w (w = 1 when empty).
std::vector<double> norm_rows(const std::vector<uint16_t>& x, const std::vector<uint16_t>& w,
                              int64_t M, int64_t H, double eps) {
  std::vector<double> y(M * H);
  for (int64_t m = 0; m < M; ++m) {
    double sq = 0;
    for (int64_t c = 0; c < H; ++c) sq += proj::bfv(x[m * H + c]) * proj::bfv(x[m * H + c]);
    const double scale = 1.0 / std::sqrt(sq / H + eps);
    for (int64_t c = 0; c < H; ++c)
      y[m * H + c] =
          bf16_round(proj::bfv(x[m * H + c]) * scale * (w.empty() ? 1.0 : proj::bfv(w[c])));
  }
  return y;
}

// One reference output: the sum and the sum of its products' magnitudes.
struct Ref {
  double sum = 0, mag = 0;
  bool near(double got) const {
    return std::abs(got - sum) <= std::abs(sum) / 128 + mag * 1e-5 + 1e-6;
  }
};
// a (M x K, row-major) times weight row n, value(n, k).
template <class W>
Ref dot(const std::vector<double>& a, int64_t m, int64_t K, const W& value) {
  Ref r;
  for (int64_t k = 0; k < K; ++k) {
    const double t = a[m * K + k] * value(k);
    r.sum += t;
    r.mag += std::abs(t);
  }
  return r;
}

// Checks the chosen columns of an M x N output (bf16 or fp32) against ref(m, n); returns the
// values read, row by row, for the decode/prefill comparison.
template <class T>
std::vector<double> check_columns(const DeviceBuffer<T>& out, int64_t M, int64_t N,
                                  const std::vector<int64_t>& cols,
                                  const std::function<Ref(int64_t, int64_t)>& ref,
                                  const std::string& what) {
  const auto h = out.host();
  std::vector<double> got;
  int bad = 0;
  for (int64_t m = 0; m < M; ++m)
    for (int64_t n : cols) {
      double g;
      if constexpr (sizeof(T) == 2)
        g = proj::bfv(h[m * N + n]);
      else
        g = h[m * N + n];
      const Ref r = ref(m, n);
      if (!r.near(g) && ++bad < 5)
        ADD_FAILURE() << what << ": [" << m << ", " << n << "] = " << g << ", want " << r.sum;
      got.push_back(g);
    }
  EXPECT_EQ(bad, 0) << what;
  return got;
}
// Decode (bf16) and prefill (fp32 or bf16) values of the same outputs within bf16 rounding.
void expect_agree(const std::vector<double>& decode, const std::vector<double>& prefill,
                  const std::string& what) {
  ASSERT_EQ(decode.size(), prefill.size());
  int bad = 0;
  for (size_t i = 0; i < decode.size(); ++i)
    if (!(std::abs(decode[i] - prefill[i]) <= std::abs(prefill[i]) / 64 + 1e-3) && ++bad < 5)
      ADD_FAILURE() << what << " output " << i << ": decode " << decode[i] << ", prefill "
                    << prefill[i];
}

std::vector<int64_t> first_columns(int64_t n) {
  std::vector<int64_t> c(n);
  for (int64_t i = 0; i < n; ++i) c[i] = i;
  return c;
}

// ---- fan-out ---------------------------------------------------------------------------------

// M 3: Kv512 in Q4_K (or Q2_K, prefill only), QDown in Q6_K, the narrow indexer; the same rows in
// both modes.
void fanout_case(int32_t fmt, bool decode_too) {
  constexpr int64_t M = 3, H = 4096;
  std::mt19937 rng(7);
  const auto x = proj::random_bf16(M * H, rng, 2.0f);
  const auto nw = proj::random_bf16(H, rng, 1.5f);
  const KqWeight kv(fmt, 512, H, {1, 3}, 11);
  const KqWeight qd(6, 1024, H, {0, 6}, 12);
  const auto iw = bf16_rows(64, H, 13);
  DeviceBuffer<uint16_t> dx(x), dnw(nw), diw(iw);
  const auto diw_prefill = padded_bf16(iw, H);
  const auto rows = norm_rows(x, nw, M, H, 1e-6);
  const auto kv_ref = [&](int64_t m, int64_t n) {
    return dot(rows, m, H, [&](int64_t k) { return kv.value(n, k); });
  };
  const auto qd_ref = [&](int64_t m, int64_t n) {
    return dot(rows, m, H, [&](int64_t k) { return qd.value(n, k); });
  };
  const auto idx_ref = [&](int64_t m, int64_t n) {
    return n >= 64 ? Ref{} : dot(rows, m, H, [&](int64_t k) { return proj::bfv(iw[n * H + k]); });
  };
  std::map<int32_t, std::vector<double>> seen;  // mode -> kv, q latent, indexer values
  for (int32_t mode : {2, 0}) {
    if (mode == 2 && !decode_too) continue;
    SCOPED_TRACE(mode == 2 ? "decode" : "prefill");
    const bool decode = mode == 2;
    // outputs of `which` and the indexer: bf16 in decode, fp32 in prefill
    DeviceBuffer<uint16_t> out16(M * 512), iout16(M * 64), qout(M * 1024);
    DeviceBuffer<float> out32(M * 512), iout32(M * 128);
    DeviceBuffer<uint8_t> scratch(velkora_dsv4_attn_fanout_scratch_bytes(M, mode));
    {
      // decode: norm, Kv512, QDown, the narrow pair; prefill: norm, both arms in one grid (the
      // seam after Kv512's 4 tiles), the indexer's one tile
      const Filter arms = [&](dim3 b) {
        return b.x < 4 ? kv.tiles.count(b.x) != 0 : qd.tiles.count(b.x - 4) != 0;
      };
      vkrt::ScopedOptions o(
          {.block_filter = launch_by_launch(
               decode ? std::vector<Filter>{kAll, tiles_of(kv.tiles, 4), tiles_of(qd.tiles, 8)}
                      : std::vector<Filter>{kAll, arms})});
      void* const out = decode ? static_cast<void*>(out16.get()) : out32.get();
      void* const iout = decode ? static_cast<void*>(iout16.get()) : iout32.get();
      EXPECT_EQ(velkora_dsv4_attn_fanout(dx.get(), dnw.get(), 1e-6f, VELKORA_DSV4_PROJ_KV512, fmt,
                                         kv.quant->get(), kv.meta->get(), out, 6, qd.quant->get(),
                                         qd.meta->get(), qout.get(), diw_prefill->get(), diw.get(),
                                         iout, scratch.get(), M, mode, nullptr),
                hipSuccess);
    }
    auto& v = seen[mode];
    const auto add = [&v](const std::vector<double>& got) {
      v.insert(v.end(), got.begin(), got.end());
    };
    if (decode) {
      add(check_columns(out16, M, 512, kv.columns(), kv_ref, "kv"));
      add(check_columns(iout16, M, 64, first_columns(64), idx_ref, "indexer"));
    } else {
      add(check_columns(out32, M, 512, kv.columns(), kv_ref, "kv"));
      // all 128 columns: 64..127 are the zero rows' 0
      const auto idx = check_columns(iout32, M, 128, first_columns(128), idx_ref, "indexer");
      for (int64_t m = 0; m < M; ++m)
        v.insert(v.end(), idx.begin() + m * 128, idx.begin() + m * 128 + 64);
    }
    add(check_columns(qout, M, 1024, qd.columns(), qd_ref, "q latent"));
  }
  if (decode_too) expect_agree(seen[2], seen[0], "fan-out");
}

TEST(Dsv4LayerNumerics, FanoutBothModes) {
  velkora_select_geometry(2);
  fanout_case(4, true);
}

// Format 2 passes the export and runs in prefill's general GEMMs.
TEST(Dsv4LayerNumerics, FanoutPrefillFormatTwo) {
  velkora_select_geometry(2);
  fanout_case(2, false);
}

// ---- q projection ----------------------------------------------------------------------------

// QUp in Q8_0 and IndexQUp in IQ4_XS at M 1 and 2, in decode and prefill.
TEST(Dsv4LayerNumerics, QProjection) {
  velkora_select_geometry(2);
  constexpr int64_t H = 1024;
  const KqWeight up(8, 32768, H, {0, 255}, 21);
  const KqWeight idx(23, 8192, H, {17, 63}, 22);
  for (int64_t M : {1, 2}) {
    std::mt19937 rng(static_cast<uint32_t>(30 + M));
    const auto x = proj::random_bf16(M * H, rng, 3.0f);
    const auto nw = proj::random_bf16(H, rng, 1.0f);
    DeviceBuffer<uint16_t> dx(x), dnw(nw);
    const auto rows = norm_rows(x, nw, M, H, 1e-5);
    std::map<int32_t, std::vector<double>> seen;
    for (int32_t mode : {2, 0}) {
      SCOPED_TRACE(testing::Message() << "M " << M << (mode == 2 ? " decode" : " prefill"));
      DeviceBuffer<uint16_t> qout(M * 32768), iout(M * 8192);
      DeviceBuffer<uint8_t> scratch(velkora_dsv4_q_proj_scratch_bytes(M, mode));
      {
        vkrt::ScopedOptions o({.block_filter = launch_by_launch(
                                   {kAll, tiles_of(up.tiles, 256), tiles_of(idx.tiles, 64)})});
        EXPECT_EQ(velkora_dsv4_q_proj_kquant(dx.get(), dnw.get(), 1e-5f, 8, up.quant->get(),
                                             up.meta->get(), qout.get(), 23, idx.quant->get(),
                                             idx.meta->get(), iout.get(), scratch.get(), M, mode,
                                             nullptr),
                  hipSuccess);
      }
      auto& v = seen[mode];
      for (const auto& got :
           {check_columns(
                qout, M, 32768, up.columns(),
                [&](int64_t m, int64_t n) {
                  return dot(rows, m, H, [&](int64_t k) { return up.value(n, k); });
                },
                "q heads"),
            check_columns(
                iout, M, 8192, idx.columns(),
                [&](int64_t m, int64_t n) {
                  return dot(rows, m, H, [&](int64_t k) { return idx.value(n, k); });
                },
                "indexer q heads")})
        v.insert(v.end(), got.begin(), got.end());
    }
    expect_agree(seen[2], seen[0], "q projection");
  }
}

// ---- norm projections ------------------------------------------------------------------------

// Kv1536 in Q5_K at M 3: bf16 in decode, fp32 in prefill.
TEST(Dsv4LayerNumerics, KQuantNormProjection) {
  velkora_select_geometry(2);
  constexpr int64_t M = 3, H = 4096, N = 1536;
  const KqWeight w(5, N, H, {2, 11}, 41);
  std::mt19937 rng(42);
  const auto x = proj::random_bf16(M * H, rng, 1.0f);
  const auto nw = proj::random_bf16(H, rng, 2.0f);
  DeviceBuffer<uint16_t> dx(x), dnw(nw), out16(M * N);
  DeviceBuffer<float> out32(M * N);
  const auto rows = norm_rows(x, nw, M, H, 1e-6);
  const auto ref = [&](int64_t m, int64_t n) {
    return dot(rows, m, H, [&](int64_t k) { return w.value(n, k); });
  };
  std::vector<std::vector<double>> seen;
  for (int32_t mode : {2, 0}) {
    SCOPED_TRACE(mode == 2 ? "decode" : "prefill");
    DeviceBuffer<uint8_t> scratch(velkora_dsv4_norm_proj_kquant_scratch_bytes(11, M, mode));
    {
      vkrt::ScopedOptions o({.block_filter = launch_by_launch({kAll, tiles_of(w.tiles, 12)})});
      void* const out = mode == 2 ? static_cast<void*>(out16.get()) : out32.get();
      EXPECT_EQ(velkora_dsv4_norm_proj_kquant(11, dx.get(), dnw.get(), 1e-6f, 5, w.quant->get(),
                                              w.meta->get(), out, scratch.get(), M, mode, nullptr),
                hipSuccess);
    }
    seen.push_back(mode == 2 ? check_columns(out16, M, N, w.columns(), ref, "decode")
                             : check_columns(out32, M, N, w.columns(), ref, "prefill"));
  }
  expect_agree(seen[0], seen[1], "Kv1536");
}

// HcFn (24 rows of 16384) and IndexProj (64 rows of 4096), unweighted, at M 2: decode with the
// narrow weight (M x R), decode through the bf16 chain (M x 128, the padded rows' columns 0) and
// prefill (fp32 M x 128).
TEST(Dsv4LayerNumerics, Bf16NormProjection) {
  velkora_select_geometry(2);
  constexpr int64_t M = 2;
  for (int32_t which : {8, 9}) {
    const int64_t K = which == 8 ? 16384 : 4096, R = which == 8 ? 24 : 64;
    SCOPED_TRACE(which == 8 ? "HcFn" : "IndexProj");
    std::mt19937 rng(static_cast<uint32_t>(50 + which));
    const auto x = proj::random_bf16(M * K, rng, 1.0f);
    const auto w = bf16_rows(R, K, 60 + which);
    DeviceBuffer<uint16_t> dx(x), dw(w);
    const auto laid = padded_bf16(w, K);
    const auto rows = norm_rows(x, {}, M, K, 1e-6);
    const auto ref = [&](int64_t m, int64_t n) {
      return n >= R ? Ref{} : dot(rows, m, K, [&](int64_t k) { return proj::bfv(w[n * K + k]); });
    };
    std::vector<std::vector<double>> seen;
    for (int form = 0; form < 3; ++form) {  // narrow decode, chain decode, prefill
      const int32_t mode = form < 2 ? 2 : 0;
      DeviceBuffer<uint16_t> out16(M * 128);
      DeviceBuffer<float> out32(M * 128);
      DeviceBuffer<uint8_t> scratch(velkora_dsv4_norm_proj_scratch_bytes(which, M, mode));
      void* const out = form < 2 ? static_cast<void*>(out16.get()) : out32.get();
      EXPECT_EQ(velkora_dsv4_norm_proj_bf16(which, dx.get(), nullptr, 1e-6f, laid->get(),
                                            form == 0 ? dw.get() : nullptr, out, scratch.get(), M,
                                            mode, nullptr),
                hipSuccess);
      if (form == 0) {
        seen.push_back(check_columns(out16, M, R, first_columns(R), ref, "narrow"));
        // nothing past the M x R outputs
        const auto h = out16.host();
        for (int64_t i = M * R; i < M * 128; ++i) ASSERT_EQ(h[i], 0xffff) << i;
      } else {
        auto got = form == 1 ? check_columns(out16, M, 128, first_columns(128), ref, "chain")
                             : check_columns(out32, M, 128, first_columns(128), ref, "prefill");
        std::vector<double> first;
        for (int64_t m = 0; m < M; ++m)
          first.insert(first.end(), got.begin() + m * 128, got.begin() + m * 128 + R);
        seen.push_back(first);
      }
    }
    expect_agree(seen[0], seen[2], "narrow and prefill");
    expect_agree(seen[1], seen[2], "chain and prefill");
  }
}

// ---- output projection -----------------------------------------------------------------------

// M 2: the heads' tails turned back, the eight groups (Q4_K; group g's one random tile is its
// tile g), their bf16 results side by side, then OOut (Q6_K, two tiles). The group results off
// the chosen tiles are never computed: the scratch starts at zero, which is their value.
TEST(Dsv4LayerNumerics, OutputProjection) {
  velkora_select_geometry(2);
  constexpr int64_t M = 2, W = 32768;
  std::vector<std::unique_ptr<KqWeight>> groups;
  std::vector<const void*> gq, gm;
  for (int g = 0; g < 8; ++g) {
    groups.push_back(std::make_unique<KqWeight>(4, 1024, 4096, std::set<int64_t>{g}, 70 + g));
    gq.push_back(groups.back()->quant->get());
    gm.push_back(groups.back()->meta->get());
  }
  const KqWeight ow(6, 4096, 8192, {5, 30}, 80);
  std::mt19937 rng(81);
  const auto x = proj::random_bf16(M * W, rng, 2.0f);
  std::vector<float> cos(M * 32), sin(M * 32);
  velkora::test::UniformReal<double> angle(-3.1, 3.1);
  for (int64_t i = 0; i < M * 32; ++i) {
    const double a = angle(rng);
    cos[i] = static_cast<float>(std::cos(a));
    sin[i] = static_cast<float>(std::sin(a));
  }
  DeviceBuffer<uint16_t> dx(x);
  DeviceBuffer<float> dcos(cos), dsin(sin);
  // the reference: inverse tail rotation (a cos + b sin, -a sin + b cos) rounded to bf16
  std::vector<double> xr(M * W);
  for (int64_t m = 0; m < M; ++m)
    for (int64_t c = 0; c < W; ++c) xr[m * W + c] = proj::bfv(x[m * W + c]);
  for (int64_t m = 0; m < M; ++m)
    for (int64_t head = 0; head < 64; ++head)
      for (int64_t i = 0; i < 32; ++i) {
        double* p = &xr[m * W + head * 512 + 448 + 2 * i];
        const double a = p[0], b = p[1], c = cos[m * 32 + i], s = sin[m * 32 + i];
        p[0] = bf16_round(a * c + b * s);
        p[1] = bf16_round(-a * s + b * c);
      }
  std::vector<double> joined(M * 8192, 0.0);
  for (int64_t m = 0; m < M; ++m)
    for (int g = 0; g < 8; ++g)
      for (int64_t j = g * 128; j < g * 128 + 128; ++j) {
        double sum = 0;
        for (int64_t k = 0; k < 4096; ++k) sum += xr[m * W + g * 4096 + k] * groups[g]->value(j, k);
        joined[m * 8192 + g * 1024 + j] = bf16_round(sum);
      }
  const auto ref = [&](int64_t m, int64_t n) {
    return dot(joined, m, 8192, [&](int64_t k) { return ow.value(n, k); });
  };
  std::vector<std::vector<double>> seen;
  for (int32_t mode : {2, 0}) {
    SCOPED_TRACE(mode == 2 ? "decode" : "prefill");
    DeviceBuffer<uint16_t> out(M * 4096);
    DeviceBuffer<uint8_t> scratch(velkora_dsv4_o_proj_scratch_bytes(M, mode));
    scratch.fill_bytes(0);
    // decode: the rotation, the grouped launch (block x = g x 8 + tile), OOut; prefill: per group
    // the rotation and its GEMM (block x = tile), then OOut
    std::vector<Filter> filters = {kAll, [](dim3 b) { return b.x % 8 == b.x / 8; },
                                   tiles_of(ow.tiles, 32)};
    if (mode != 2) {
      filters.clear();
      for (int g = 0; g < 8; ++g) {
        filters.push_back(kAll);
        filters.push_back([g](dim3 b) { return static_cast<int>(b.x) == g; });
      }
      filters.push_back(tiles_of(ow.tiles, 32));
    }
    {
      vkrt::ScopedOptions o({.block_filter = launch_by_launch(filters)});
      EXPECT_EQ(velkora_dsv4_o_proj_kquant(dx.get(), dcos.get(), dsin.get(), 4, gq.data(),
                                           gm.data(), 6, ow.quant->get(), ow.meta->get(), out.get(),
                                           scratch.get(), M, mode, nullptr),
                hipSuccess);
    }
    seen.push_back(check_columns(out, M, 4096, ow.columns(), ref, "out"));
  }
  expect_agree(seen[0], seen[1], "output projection");
}

}  // namespace
