// LM-head logits against a plain reference, at the real vocabulary: the weight is built and
// re-laid only on three column tiles (the first, one in the middle, the last), and the kernels run
// only those tiles (the runtime's block filter). The reference multiplies in double the bf16
// activation by the weight as it enters the products: bf16, or the GGUF block dequantised by the
// tests' plain dequantiser and rounded to bf16. Any fp32 summation order stays within
// (H + 1) x 2^-24 of the sum of |x w| of a logit, which a wrong weight or a lost K step exceeds.
//
// Geometry 0 for every weight form, geometry 2 (V 129280, H 4096) for bf16; decode through its
// entry (16-row stream for one row, 32-row streams above; its first and last block rows) and
// prefill (the activation re-layout, then the GEMM) at M 1, 17, 33 and 300; decode and prefill
// agree within twice the bound.
#include <velkora/velkora.h>
#include <vkrt/runtime.h>

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "embedding/embedding.h"
#include "gemm_core/gemm_proj_core.h"
#include "gemm_core/gemm_shuffle.h"
#include "kquant/kquant_reference.h"
#include "model_edges/edge_test_util.h"
#include "support/device_buffer.h"
#include "support/fatal_report.h"
#include "support/sanitized.h"

namespace {

using namespace velkora::test::edges;
using velkora::test::DeviceBuffer;
using velkora::test::kSanitized;
using velkora::test::ScopedGeometry;

constexpr int kChosen = 3;

struct Case {
  int32_t geometry;
  int fmt;  // 0: bf16
};

// The weight on the chosen tiles: device planes (or the blk32 bf16 weight) of the whole V x H
// shape, written only there, and the values of the chosen rows for the reference.
class ChosenTiles {
 public:
  // `edit`, where given, changes the GGUF rows of each chosen tile before they are re-laid.
  using Edit = std::function<void(std::vector<uint8_t>& rows, int64_t row_bytes)>;
  ChosenTiles(const Geometry& g, int fmt, Edit edit = {})
      : g_(g), fmt_(fmt), T_(g.V / 128), edit_(std::move(edit)) {
    tiles_[0] = 0;
    tiles_[1] = T_ / 2;
    tiles_[2] = T_ - 1;
    values_.resize(static_cast<size_t>(kChosen * 128 * g.H));
    fmt == 0 ? build_bf16() : build_kquant();
  }

  bool chosen(int64_t tile) const {
    return tile == tiles_[0] || tile == tiles_[1] || tile == tiles_[2];
  }
  int64_t tile(int i) const { return tiles_[i]; }
  int64_t tiles() const { return T_; }
  // Value of weight (row r of chosen tile i, column k).
  const double* row(int i, int64_t r) const { return &values_[(i * 128 + r) * g_.H]; }
  const void* w() const { return planes_->get(); }
  const void* meta() const { return meta_ ? meta_->get() : nullptr; }

 private:
  // Runs only the blocks of the re-layout that write the chosen tiles (per_tile blocks a tile).
  vkrt::Options only_tiles(int64_t per_tile) const {
    return {.block_filter = [this, per_tile](dim3 b) { return chosen(b.x / per_tile); }};
  }

  void build_bf16() {
    const size_t bytes = static_cast<size_t>(g_.V * g_.H * 2);
    DeviceBuffer<uint8_t> src(bytes);
    planes_ = std::make_unique<DeviceBuffer<uint8_t>>(bytes);
    for (int i = 0; i < kChosen; ++i) {
      const auto v = random_bf16(static_cast<size_t>(128 * g_.H), 100 + i);
      put(src.get(), static_cast<size_t>(tiles_[i] * 128 * g_.H * 2), v.data(), v.size() * 2);
      for (size_t j = 0; j < v.size(); ++j) values_[i * v.size() + j] = bf16v(v[j]);
    }
    vkrt::ScopedOptions o(only_tiles(128 * g_.H / 2048));
    ASSERT_EQ(velkora_lm_head_shuffle_weight(src.get(), planes_->get(), nullptr), hipSuccess);
  }

  void build_kquant() {
    DeviceBuffer<uint8_t> gguf(static_cast<size_t>(velkora_lm_head_kquant_gguf_bytes(fmt_)));
    planes_ = std::make_unique<DeviceBuffer<uint8_t>>(
        static_cast<size_t>(velkora_lm_head_kquant_quant_bytes(fmt_)));
    meta_ = std::make_unique<DeviceBuffer<uint8_t>>(
        static_cast<size_t>(velkora_lm_head_kquant_meta_bytes(fmt_)));
    const int64_t row_bytes = kqref::row_bytes(fmt_, g_.H);
    std::vector<float> deq(static_cast<size_t>(g_.H));
    for (int i = 0; i < kChosen; ++i) {
      auto rows = kqref::random_rows(fmt_, 128, g_.H, 200 + i);
      if (edit_) edit_(rows, row_bytes);
      put(gguf.get(), static_cast<size_t>(tiles_[i] * 128 * row_bytes), rows.data(), rows.size());
      for (int64_t r = 0; r < 128; ++r) {
        kqref::dequant_row(fmt_, rows.data() + r * row_bytes, g_.H, deq.data());
        for (int64_t k = 0; k < g_.H; ++k)
          values_[(i * 128 + r) * g_.H + k] = bf16v(kqref::bf16_bits(deq[k]));
      }
    }
    // The shuffle's work item i is row i % 32 of block (i / 32) % kb of band i / (32 kb).
    const int64_t kb = (g_.H + 255) / 256;
    vkrt::ScopedOptions o(only_tiles(128 * kb / 256));
    ASSERT_EQ(velkora_lm_head_kquant_shuffle_weight(fmt_, gguf.get(), planes_->get(), meta_->get(),
                                                    nullptr),
              hipSuccess);
  }

  Geometry g_;
  int fmt_;
  int64_t T_;
  Edit edit_;
  int64_t tiles_[kChosen];
  std::vector<double> values_;
  std::unique_ptr<DeviceBuffer<uint8_t>> planes_, meta_;
};

// Logits of the chosen columns: [m][i * 128 + c].
using Logits = std::vector<double>;

struct Reference {
  Logits value, bound;
};

Reference reference(const ChosenTiles& w, const std::vector<uint16_t>& x, int64_t M, int64_t H) {
  Reference ref{Logits(M * kChosen * 128), Logits(M * kChosen * 128)};
  std::vector<double> xd(x.size());
  for (size_t i = 0; i < x.size(); ++i) xd[i] = bf16v(x[i]);
  for (int64_t m = 0; m < M; ++m)
    for (int i = 0; i < kChosen; ++i)
      for (int64_t c = 0; c < 128; ++c) {
        const double* wr = w.row(i, c);
        const double* xr = &xd[m * H];
        double s = 0, a = 0;
        for (int64_t k = 0; k < H; ++k) {
          s += xr[k] * wr[k];
          a += std::fabs(xr[k] * wr[k]);
        }
        const size_t at = static_cast<size_t>((m * kChosen + i) * 128 + c);
        ref.value[at] = s;
        ref.bound[at] = a * std::ldexp(static_cast<double>(H + 1), -24) + 1e-30;
      }
  return ref;
}

// The chosen columns of an M x V fp32 output, poisoned (NaN) before the kernel runs.
void poison(float* out, const ChosenTiles& w, int64_t M, int64_t V) {
  for (int64_t m = 0; m < M; ++m)
    for (int i = 0; i < kChosen; ++i)
      (void)hipMemset(out + m * V + w.tile(i) * 128, 0xff, 512);
}
Logits read(const float* out, const ChosenTiles& w, int64_t M, int64_t V) {
  Logits got(M * kChosen * 128);
  std::vector<float> tile(128);
  for (int64_t m = 0; m < M; ++m)
    for (int i = 0; i < kChosen; ++i) {
      get(tile.data(), out, static_cast<size_t>((m * V + w.tile(i) * 128) * 4), 512);
      for (int c = 0; c < 128; ++c) got[(m * kChosen + i) * 128 + c] = tile[c];
    }
  return got;
}

// Compares the rows `row` accepts (every row by default).
void expect_within(const Logits& got, const Logits& want, const Logits& bound, double factor,
                   const std::string& what,
                   const std::function<bool(int64_t)>& row = [](int64_t) { return true; }) {
  int bad = 0;
  for (size_t j = 0; j < got.size() && bad < 5; ++j)
    if (row(static_cast<int64_t>(j / (kChosen * 128))) &&
        !(std::fabs(got[j] - want[j]) <= factor * bound[j])) {
      ADD_FAILURE() << what << ": row " << j / (kChosen * 128) << " chosen column "
                    << j % (kChosen * 128) << " = " << got[j] << ", want " << want[j] << " +- "
                    << factor * bound[j];
      ++bad;
    }
}

// The prefill GEMM of (G, fmt) on the re-laid activation, through the instance the entries launch.
template <class G>
void prefill_gemm(int fmt, const velkora::lm_head::Operands& o) {
  if (fmt == 0) {
    (void)velkora::lm_head::launch<G, 0, 0>(o, nullptr);
    return;
  }
  velkora::GENERAL_GEMM::dispatch(fmt, velkora::KQuantReportSite{nullptr, "test", 0}, [&](auto q) {
    (void)velkora::lm_head::launch<G, decltype(q)::value, 0>(o, nullptr);
  });
}

class LmHeadNumerics : public testing::TestWithParam<Case> {};

TEST_P(LmHeadNumerics, DecodeAndPrefillOnChosenTiles) {
  const Case c = GetParam();
  const Geometry& g = kGeometries[c.geometry];
  ScopedGeometry sg(g.id);
  const ChosenTiles w(g, c.fmt);
  if (HasFatalFailure()) return;
  const auto* quant = static_cast<const uint32_t*>(w.w());
  const auto* meta = static_cast<const uint8_t*>(w.meta());
  // Under the sanitizers M 1 (one partial block row) and 300 (Decode's first and last block rows,
  // the last partial; two prefill row tiles): 17 and 33 run the same code at other row counts.
  for (int64_t M : kSanitized ? std::vector<int64_t>{1, 300} : std::vector<int64_t>{1, 17, 33, 300}) {
    const std::string what = "fmt " + std::to_string(c.fmt) + " M " + std::to_string(M);
    const auto x = random_bf16(static_cast<size_t>(M * g.H), 300 + M);
    DeviceBuffer<uint16_t> x_dev(x);
    const Reference ref = reference(w, x, M, g.H);
    DeviceBuffer<float> out(static_cast<size_t>(M * g.V));

    // Decode runs the first and the last block row (32 rows each at S = 32).
    const uint32_t last_y = static_cast<uint32_t>((M - 1) / 32);
    auto decoded_row = [&](int64_t m) { return m < 32 || m / 32 == last_y; };
    poison(out.get(), w, M, g.V);
    {
      vkrt::ScopedOptions o({.block_filter = [&](dim3 b) {
        return w.chosen(b.x) && (b.y == 0 || b.y == last_y);
      }});
      const hipError_t status =
          c.fmt == 0 ? velkora_lm_head_gemm_decode(x_dev.get(), w.w(), out.get(), M, nullptr)
                     : velkora::lm_head_kquant_gemm_decode(
                           c.fmt, reinterpret_cast<const vk::bf16*>(x_dev.get()), quant, meta,
                           out.get(), M, nullptr);
      ASSERT_EQ(status, hipSuccess);
    }
    const Logits decoded = read(out.get(), w, M, g.V);
    expect_within(decoded, ref.value, ref.bound, 1.0, what + " decode", decoded_row);

    DeviceBuffer<uint8_t> scratch(static_cast<size_t>(velkora_lm_head_prefill_scratch_bytes(M)));
    const velkora::gemm_core::DenseALoader loader{reinterpret_cast<const vk::bf16*>(x_dev.get()),
                                                  static_cast<int32_t>(g.H)};
    velkora::gemm_core::launch_shuffle_blk32_a<velkora::gemm_core::DenseALoader, 0>(
        loader, scratch.get(), (M + 255) / 256 * 256, g.H, nullptr, M);
    poison(out.get(), w, M, g.V);
    {
      vkrt::ScopedOptions o({.block_filter = [&](dim3 b) { return w.chosen(b.x % w.tiles()); }});
      const velkora::lm_head::Operands ops{reinterpret_cast<const vk::bf16*>(scratch.get()),
                                           {quant, meta}, out.get(), M};
      if (g.id == 0)
        prefill_gemm<velkora::Qwen36MoeA3B>(c.fmt, ops);
      else
        prefill_gemm<velkora::DeepSeekV4Flash>(c.fmt, ops);
    }
    const Logits prefilled = read(out.get(), w, M, g.V);
    expect_within(prefilled, ref.value, ref.bound, 1.0, what + " prefill");
    expect_within(prefilled, decoded, ref.bound, 2.0, what + " prefill against decode",
                  decoded_row);
  }
}

INSTANTIATE_TEST_SUITE_P(EveryForm, LmHeadNumerics,
                         testing::Values(Case{0, 0}, Case{0, 2}, Case{0, 3}, Case{0, 4},
                                         Case{0, 5}, Case{0, 6}, Case{0, 8}, Case{0, 20},
                                         Case{0, 23}, Case{2, 0}),
                         [](const testing::TestParamInfo<Case>& i) {
                           return "g" + std::to_string(i.param.geometry) + "_fmt" +
                                  std::to_string(i.param.fmt);
                         });


// ---- Q2_K: the LM head's stream against the projection chain's -----------------------------------
// The LM head decodes Q2_K with a stream of its own; the projection chain's DecodeCore trip is the
// arithmetic it keeps. Both run on the same planes and rows with fp32 sums out, and give the same
// bits (a NaN's sign aside), at one row (S = 16) and at 17 (S = 32, rows past M clamped): random
// scales, but d and dmin of every fifth block of a row the special fp16 values (zeros of both
// signs, the smallest subnormal, the largest of both signs; in two rows of a tile infinities and
// NaNs, payloads included, which make those rows' logits NaN).
template <int64_t H, int S>
__global__ void projection_q2k_stream(const vk::bf16* x, velkora::gemm_core::KQuantWeight w,
                                      float* out, int64_t M, int64_t V) {
  using Core = velkora::gemm_core::DecodeCore<velkora::gemm_core::WDenseKQuant<2>, 0,
                                              static_cast<int>(H), S>;
  const typename Core::Lane L = Core::lane_info();
  const int64_t tile = blockIdx.x, row0 = static_cast<int64_t>(blockIdx.y) * S;
  vk::f32x8 acc[Core::kRowTiles];
  Core::run(x, w, M, V, tile, row0, 0, H, L, acc);
  Core::store_f32(out, V, M, tile, row0, L, acc);
}

TEST(LmHeadQ2K, DecodeGivesTheProjectionStreamBits) {
  const Geometry& g = kGeometries[0];
  constexpr int64_t H = 2048;
  ASSERT_EQ(g.H, H);
  ScopedGeometry sg(g.id);
  const auto special = [](std::vector<uint8_t>& rows, int64_t row_bytes) {
    constexpr uint16_t kFinite[] = {0x0000, 0x8000, 0x0001, 0x7bff, 0xfbff};
    constexpr uint16_t kNonFinite[] = {0x7c00, 0xfc00, 0x7e00, 0x7c01, 0xffff};
    for (int64_t r = 0; r < 128; ++r)
      for (int64_t b = r % 5; b < row_bytes / 84; b += 5) {
        const bool nan_row = r % 64 == 9 && b == r % 5;
        const uint16_t d = nan_row ? kNonFinite[r / 64 * 2 % 5] : kFinite[(r + b) % 5];
        const uint16_t dmin = nan_row ? kNonFinite[(r / 64 * 2 + 3) % 5] : kFinite[(r + 2 * b) % 5];
        uint8_t* blk = rows.data() + r * row_bytes + b * 84;
        std::memcpy(blk + 80, &d, 2);
        std::memcpy(blk + 82, &dmin, 2);
      }
  };
  const ChosenTiles w(g, 2, special);
  if (HasFatalFailure()) return;
  const velkora::gemm_core::KQuantWeight planes{static_cast<const uint32_t*>(w.w()),
                                                static_cast<const uint8_t*>(w.meta())};
  for (const int64_t M : {int64_t{1}, int64_t{17}}) {
    const std::string what = "M " + std::to_string(M);
    const auto x = random_bf16(static_cast<size_t>(M * H), 500 + M);
    DeviceBuffer<uint16_t> x_dev(x);
    const auto* xp = reinterpret_cast<const vk::bf16*>(x_dev.get());
    DeviceBuffer<float> mine(static_cast<size_t>(M * g.V)), theirs(static_cast<size_t>(M * g.V));
    poison(mine.get(), w, M, g.V);
    poison(theirs.get(), w, M, g.V);
    vkrt::ScopedOptions o({.block_filter = [&](dim3 b) { return w.chosen(b.x); }});
    ASSERT_EQ(velkora::lm_head_kquant_gemm_decode(2, xp, planes.quant, planes.meta, mine.get(), M,
                                                  nullptr),
              hipSuccess);
    const dim3 grid(static_cast<uint32_t>(w.tiles()), static_cast<uint32_t>((M + 31) / 32));
    const hipError_t theirs_status =
        M == 1 ? vk::launch<&projection_q2k_stream<H, 16>>(dim3(grid.x), dim3(256), 0, nullptr,
                                                          xp, planes, theirs.get(), M, g.V)
               : vk::launch<&projection_q2k_stream<H, 32>>(grid, dim3(512), 0, nullptr, xp,
                                                          planes, theirs.get(), M, g.V);
    ASSERT_EQ(theirs_status, hipSuccess);
    int bad = 0, nan = 0;
    const auto is_nan = [](uint32_t bits) { return (bits & 0x7fffffffu) > 0x7f800000u; };
    std::vector<uint32_t> ta(128), tb(128);
    for (int64_t m = 0; m < M; ++m)
      for (int i = 0; i < kChosen; ++i) {
        const size_t at = static_cast<size_t>((m * g.V + w.tile(i) * 128) * 4);
        get(ta.data(), mine.get(), at, 512);
        get(tb.data(), theirs.get(), at, 512);
        for (int c = 0; c < 128; ++c) {
          nan += is_nan(ta[c]);
          // a NaN matches any NaN: its sign is the compiler's (fma(a, 1, -b) folded to a - b keeps
          // b's NaN sign, the fma negates it), and the two streams may be built differently
          const bool same = ta[c] == tb[c] || (is_nan(ta[c]) && is_nan(tb[c]));
          if (!same && ++bad <= 5)
            ADD_FAILURE() << what << ": row " << m << " tile " << w.tile(i) << " column " << c
                          << std::hex << " bits 0x" << ta[c] << ", the projection stream's 0x"
                          << tb[c] << std::dec;
        }
      }
    // the non-finite scales reach their rows' logits, and only theirs
    EXPECT_EQ(nan, static_cast<int>(M) * kChosen * 2) << what;
  }
}

}  // namespace
