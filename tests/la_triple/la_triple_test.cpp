// The linear-attention triple projection (qkv stream arm, z k-quant split arm, b|a bf16 split arm
// in one launch, then the two-region reduction): its launches for every geometry and ordered
// format pair (through the launch record), its fatal reports in their order, the reduction's
// rounding, and its planes against the GGUF dequantiser and a product in double.
#include <velkora/velkora.h>
#include <vkrt/runtime.h>

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "attention/linear/linear_triple_instances.h"
#include "gemm_core/proj_chain_instances.h"
#include "gemm_core/gemm_entry_proj_kquant.h"
#include "kquant/kquant_reference.h"
#include "mlp/mlp_test_util.h"
#include "support/device_buffer.h"
#include "support/fake_pointer.h"
#include "support/fatal_report.h"
#include "support/proj_reference.h"

namespace {

using namespace velkora::gemm_core;
using velkora::test::DeviceBuffer;
using velkora::test::fake;
using velkora::test::fatal_regex;

// ---- the geometries, as the layer states them --------------------------------------------------

using Entry = hipError_t (*)(int32_t, const TripleProjCall&);
struct Geo {
  int id;
  int64_t K, Nq, Nz;
  int Zs;
  Entry entry;
  int64_t C() const { return Nz / 128; }
  int64_t Tq() const { return Nq / 128; }
};
const Geo kGeos[] = {
    {0, 2048, 8192, 4096, 8, &dispatch_proj_triple_by_format<8192, 4096, 128, 2048, AttentionLinearHolder>},
    {1, 5120, 10240, 6144, 4, &dispatch_proj_triple_by_format<10240, 6144, 128, 5120, AttentionLinearHolder>},
    {3, 2560, 10240, 6144, 4, &dispatch_proj_triple_by_format<10240, 6144, 128, 2560, AttentionLinearHolder>},
};
constexpr int32_t kFormats[7] = {3, 4, 5, 6, 8, 20, 23};

// The b|a split of the qkv format on a geometry (never of the z format).
int ba_split(const Geo& g, int32_t fq) {
  if (fq == 3) return g.id == 3 ? 4 : 8;
  return fq == 8 ? 2 : 4;
}

struct Call {
  const vk::bf16* a;
  const uint32_t* qq;
  const uint8_t* qm;
  const uint32_t* zq;
  const uint8_t* zm;
  const vk::bf16* ba;
  vk::bf16* out;
  float* partials;
};
hipError_t triple(const Geo& g, int32_t fq, int32_t fz, const Call& c, int64_t M) {
  const hipStream_t stream = nullptr;
  const TripleProjArgs args{c.a, c.qq, c.qm, c.zq, c.zm, c.ba, c.out, c.partials, M, stream};
  const int32_t z = fz;
  return g.entry(fq, TripleProjCall{args, z});
}

const Call kFake{fake<vk::bf16>(0x1000),     fake<uint32_t>(0x2000), fake<uint8_t>(0x3000),
                 fake<uint32_t>(0x4000),     fake<uint8_t>(0x5000),  fake<vk::bf16>(0x6000),
                 fake<vk::bf16>(0x40000000), fake<float>(0x80000000)};

template <class T>
T field(const std::vector<unsigned char>& bytes, size_t at) {
  T t;
  std::memcpy(&t, bytes.data() + at, sizeof(T));
  return t;
}
bool zeros(const std::vector<unsigned char>& bytes, size_t at, size_t n) {
  for (size_t i = at; i < at + n; ++i)
    if (bytes[i] != 0) return false;
  return true;
}

// ---- launches -----------------------------------------------------------------------------------

TEST(LaTriple, EveryGeometryAndOrderedPairInRecordOnlyMode) {
  // Grid x and P_z's first block by geometry and Fq (3, 4..23, 8); P_ba's first block.
  struct Want {
    uint32_t grid[3];
    int32_t z_first[3], ba_first;
    uint32_t reduce_blocks[2];  // M 1, 32
  };
  const Want wants[] = {{{328, 324, 322}, {72, 68, 66}, 64, {17, 528}},
                        {{280, 276, 274}, {88, 84, 82}, 80, {25, 784}},
                        {{276, 276, 274}, {84, 84, 82}, 80, {25, 784}}};
  vkrt::ScopedOptions o({.record = true, .record_only = true});
  for (int gi = 0; gi < 3; ++gi) {
    const Geo& g = kGeos[gi];
    const Want& w = wants[gi];
    for (int32_t fq : kFormats)
      for (int32_t fz : kFormats) {
        if (fq == fz) continue;
        for (int64_t M : {1, 32}) {
          SCOPED_TRACE(testing::Message() << "geometry " << g.id << " Fq " << fq << " Fz " << fz
                                          << " M " << M);
          const int S = M <= 16 ? 16 : 32, Bs = ba_split(g, fq);
          const int col = fq == 3 ? 0 : fq == 8 ? 2 : 1;
          EXPECT_EQ(triple(g, fq, fz, kFake, M), hipSuccess);
          const auto recs = vkrt::take_launches();
          ASSERT_EQ(recs.size(), 2u);
          const auto& t = recs[0];
          EXPECT_EQ(t.kernel.rfind("velkora::gemm_core::proj_decode_triple_splitk_kernel<", 0), 0u);
          const std::string k = std::to_string(g.K), s = std::to_string(S),
                            c = std::to_string(g.C());
          for (const std::string& part :
               {"ProjConfigFor<velkora::gemm_core::WDenseKQuantShifted<" + std::to_string(fq) +
                    ">, 0l, " + k + ", velkora::gemm_core::ProjDecodePairStream<" + s + ">, true>",
                "WDenseKQuantPairSplit<" + std::to_string(fz) + ", " + c + ">, " + k + ", " +
                    std::to_string(g.Zs) + ", " + s + ", " + c + ">",
                "WDenseBf16PairSplit<1>, " + k + ", " + std::to_string(Bs) + ", " + s + ", 1>, " +
                    c + ", 1>"})
            EXPECT_NE(t.kernel.find(part), std::string::npos) << t.kernel << "\n" << part;
          EXPECT_EQ(t.grid.x, w.grid[col]);
          EXPECT_EQ(t.grid.y, 1u);
          EXPECT_EQ(t.block.x, static_cast<uint32_t>(16 * S));
          EXPECT_EQ(t.dynamic_lds, 0u);
          const auto& p = t.params;
          ASSERT_EQ(p.size(), 224u);
          // P_qkv at 0
          EXPECT_EQ(field<const void*>(p, 0), kFake.a);
          EXPECT_EQ(field<const void*>(p, 8), kFake.qq);
          EXPECT_EQ(field<const void*>(p, 16), kFake.qm);
          EXPECT_EQ(field<const void*>(p, 24), kFake.out);
          EXPECT_EQ(field<int64_t>(p, 32), M);
          EXPECT_EQ(field<int64_t>(p, 40), g.Nq);
          EXPECT_EQ(field<int64_t>(p, 48), g.K);
          EXPECT_TRUE(zeros(p, 56, 16));
          // P_z at 72
          EXPECT_EQ(field<const void*>(p, 72), kFake.a);
          EXPECT_EQ(field<const void*>(p, 80), kFake.zq);
          EXPECT_EQ(field<const void*>(p, 88), kFake.zm);
          EXPECT_EQ(field<const void*>(p, 96), kFake.partials);
          EXPECT_EQ(field<const void*>(p, 104), nullptr);
          EXPECT_EQ(field<int64_t>(p, 112), M);
          EXPECT_EQ(field<int64_t>(p, 120), g.Nz);
          EXPECT_EQ(field<int64_t>(p, 128), g.K);
          EXPECT_EQ(field<int32_t>(p, 136), w.z_first[col]);
          EXPECT_TRUE(zeros(p, 140, 12));
          // P_ba at 152
          float* const ba_partials = kFake.partials + M * g.Zs * g.Nz;
          EXPECT_EQ(field<const void*>(p, 152), kFake.a);
          EXPECT_EQ(field<const void*>(p, 160), kFake.ba);
          EXPECT_EQ(field<const void*>(p, 168), ba_partials);
          EXPECT_EQ(field<const void*>(p, 176), nullptr);
          EXPECT_EQ(field<int64_t>(p, 184), M);
          EXPECT_EQ(field<int64_t>(p, 192), 128);
          EXPECT_EQ(field<int64_t>(p, 200), g.K);
          EXPECT_EQ(field<int32_t>(p, 208), w.ba_first);
          EXPECT_TRUE(zeros(p, 212, 12));
          // the reduction
          const auto& r = recs[1];
          EXPECT_EQ(r.kernel, "velkora::gemm_core::proj_splitk_reduce2_kernel<0>");
          EXPECT_EQ(r.grid.x, w.reduce_blocks[M == 1 ? 0 : 1]);
          EXPECT_EQ(r.block.x, 256u);
          ASSERT_EQ(r.params.size(), 48u);
          EXPECT_EQ(field<const void*>(r.params, 0), kFake.partials);
          EXPECT_EQ(field<const void*>(r.params, 8), ba_partials);
          EXPECT_EQ(field<const void*>(r.params, 16), kFake.out + M * g.Nq);
          EXPECT_EQ(field<int64_t>(r.params, 24), M * g.Nz);
          EXPECT_EQ(field<int64_t>(r.params, 32), M * 128);
          EXPECT_EQ(field<int32_t>(r.params, 40), g.Zs);
          EXPECT_EQ(field<int32_t>(r.params, 44), Bs);
        }
      }
  }
}

// The row streams by M (16 rows up to M 16, then 32), with no upper bound of the triple's own.
TEST(LaTriple, RowStreamByRows) {
  vkrt::ScopedOptions o({.record = true, .record_only = true});
  struct Case {
    int64_t M;
    uint32_t threads, grid_y;
  } cases[] = {{1, 256, 1}, {16, 256, 1}, {17, 512, 1}, {32, 512, 1}, {33, 512, 2}};
  for (const Case& c : cases) {
    EXPECT_EQ(triple(kGeos[0], 3, 6, kFake, c.M), hipSuccess);
    const auto recs = vkrt::take_launches();
    ASSERT_EQ(recs.size(), 2u);
    EXPECT_EQ(recs[0].grid.x, 328u) << c.M;
    EXPECT_EQ(recs[0].grid.y, c.grid_y) << c.M;
    EXPECT_EQ(recs[0].block.x, c.threads) << c.M;
    EXPECT_EQ(recs[1].grid.x, (c.M * 4224 + 255) / 256) << c.M;
  }
}

// A refused triple launch skips only itself: the reduction is still enqueued, and its status is
// what the entry returns.
TEST(LaTriple, ReductionAfterARefusedTripleLaunch) {
  vkrt::ScopedOptions o({.record = true,
                         .record_only = true,
                         .fail = {"velkora::gemm_core::proj_decode_triple_splitk_kernel"}});
  EXPECT_EQ(triple(kGeos[1], 4, 6, kFake, 2), hipSuccess);
  const auto recs = vkrt::take_launches();
  ASSERT_EQ(recs.size(), 2u);
  EXPECT_EQ(recs[0].status, hipErrorLaunchFailure);
  EXPECT_EQ(recs[1].kernel, "velkora::gemm_core::proj_splitk_reduce2_kernel<0>");
  EXPECT_EQ(recs[1].status, hipSuccess);
  (void)hipGetLastError();
}

// ---- fatal reports, in their order: Fq, Fz, partials --------------------------------------------

TEST(LaTripleDeath, ChecksInOrder) {
  const std::string entry = "csrc\\attention\\linear\\..\\..\\gemm_core\\gemm_entry_proj";
  const std::string core = "csrc\\attention\\linear\\..\\..\\gemm_core\\gemm_proj_core";
  auto not_dense = [](int32_t f) {
    return "k-quant format " + std::to_string(f) +
           " is not in this build's dense-projection set (kquant_sets)";
  };
  auto equal = [](int32_t f) {
    return "the segmented pair is for halves stored at DIFFERENT widths; both arrived at k-quant " +
           std::to_string(f) + ", which is the fused weight's job";
  };
  const std::string partials = "the triple's two split arms need their fp32 partials (got null)";
  Call nul = kFake;
  nul.partials = nullptr;
  auto run = [](const Geo& g, int32_t fq, int32_t fz, const Call& c, int64_t M) {
    return [=, &g] { (void)triple(g, fq, fz, c, M); };
  };
  velkora::test::expect_death_rows(
      {
          {"Fq 2, before Fz", -1, run(kGeos[0], 2, 99, kFake, 1), entry, 126, not_dense(2)},
          {"Fq -1", -1, run(kGeos[2], -1, 4, nul, 1), entry, 126, not_dense(-1)},
          {"Fq 4, Fz 2", -1, run(kGeos[0], 4, 2, kFake, 1), entry, 126, not_dense(2)},
          {"Fq 8, Fz 8", -1, run(kGeos[1], 8, 8, kFake, 1), entry, 284, equal(8)},
          {"null partials, M 1", -1, run(kGeos[0], 4, 6, nul, 1), core, 932, partials},
          {"null partials, M 17", -1, run(kGeos[2], 3, 8, nul, 17), core, 932, partials},
          {"bad Fz before null partials", -1, run(kGeos[1], 6, 24, nul, 1), entry, 126,
           not_dense(24)},
          {"equal formats before null partials", -1, run(kGeos[1], 20, 20, nul, 1), entry, 284,
           equal(20)},
      },
      /*record_only=*/true);
}

// ---- the reduction ------------------------------------------------------------------------------

// proj_splitk_reduce2_kernel<0>: the z elements, then the b|a elements, each the sum of its
// region's slices in order from +0.0, rounded to nearest even; a NaN sum becomes the quiet NaN of
// its sign; nothing past nZ + nB is written.
TEST(LaTriple, ReductionRounding) {
  auto f = [](uint32_t bits) {
    float x;
    std::memcpy(&x, &bits, 4);
    return x;
  };
  // z: 3 elements x 3 slices (plane-major), b|a: 2 elements x 2 slices.
  const std::vector<float> z = {f(0x3F808000u), f(0xFF800001u), f(0x4CBEBC20u),   // slice 0
                                0.0f,           0.0f,           f(0x3F800000u),   // slice 1
                                0.0f,           0.0f,           f(0xCCBEBC20u)};  // slice 2
  const std::vector<float> ba = {f(0x3F818000u), f(0x80000000u),   // slice 0
                                 f(0x00000000u), f(0x80000000u)};  // slice 1
  const uint16_t want[5] = {0x3F80, 0xFFC0, 0x0000, 0x3F82, 0x0000};
  DeviceBuffer<float> zp(z), bp(ba);
  DeviceBuffer<uint16_t> out(8);
  out.fill(0x7fa5);
  ASSERT_EQ(vk::launch<&proj_splitk_reduce2_kernel<0>>(
                dim3(1), dim3(256), 0, nullptr, static_cast<const float*>(zp.get()),
                static_cast<const float*>(bp.get()), reinterpret_cast<vk::bf16*>(out.get()),
                int64_t{3}, int64_t{2}, int32_t{3}, int32_t{2}),
            hipSuccess);
  const auto got = out.host();
  for (int i = 0; i < 5; ++i) EXPECT_EQ(got[i], want[i]) << i;
  for (int i = 5; i < 8; ++i) EXPECT_EQ(got[i], 0x7fa5) << i;
}

// ---- numerics -----------------------------------------------------------------------------------

using velkora::test::proj::bfv;
using velkora::test::proj::gguf_values;

constexpr uint16_t kSentinel = 0x7fa5;
constexpr int64_t kCanary = 64;

// A k-quant weight of N x K whose chosen column tiles hold GGUF rows (random, or with every fp16
// scale 1 so each value is an integer), re-laid tile by tile into the full planes; the values of
// those rows as the kernels take them (dequantised, rounded to bf16).
struct KWeight {
  int32_t fmt;
  int64_t K;
  std::vector<int64_t> tiles;
  std::vector<std::vector<float>> value;  // per tile: 128 x K
  DeviceBuffer<uint8_t> quant, meta;

  template <int64_t K_>
  KWeight(int32_t f, int64_t N, std::integral_constant<int64_t, K_>, std::vector<int64_t> t,
          bool exact, uint64_t seed)
      : fmt(f),
        K(K_),
        tiles(std::move(t)),
        quant(velkora_kquant_quant_bytes(f, N, K_)),
        meta(velkora_kquant_meta_bytes(f, N, K_)) {
    const int64_t tq = velkora_kquant_quant_bytes(f, 128, K) - 4,
                  tm = velkora_kquant_meta_bytes(f, 128, K);
    DeviceBuffer<uint8_t> q(tq + 4), m(tm);
    for (int64_t tile : tiles) {
      auto g = kqref::random_rows(f, 128, K, seed + tile);
      if (exact)
        for (size_t at = 0; at < g.size(); at += kqref::block_bytes(f))
          for (int off : kqref::fp16_fields(f)) g[at + off] = 0x00, g[at + off + 1] = 0x3c;
      DeviceBuffer<uint8_t> src(g);
      EXPECT_EQ((dispatch_kquant_shuffle_by_format<128, K_>(
                    f, src.get(), reinterpret_cast<uint32_t*>(q.get()), m.get(), nullptr)),
                hipSuccess);
      EXPECT_EQ(hipMemcpy(quant.get() + tile * tq, q.get(), tq, hipMemcpyDeviceToDevice),
                hipSuccess);
      EXPECT_EQ(hipMemcpy(meta.get() + tile * tm, m.get(), tm, hipMemcpyDeviceToDevice),
                hipSuccess);
      value.push_back(gguf_values(f, g, 128, K));
    }
  }
  const uint32_t* q() const { return reinterpret_cast<const uint32_t*>(quant.get()); }
  // The values of weight row n, or null when its tile was not filled.
  const float* row(int64_t n) const {
    for (size_t i = 0; i < tiles.size(); ++i)
      if (tiles[i] == n / 128) return value[i].data() + (n % 128) * K;
    return nullptr;
  }
};

// The b|a weight: 128 x K bf16 (random in [-1, 1), or integers in [-8, 8]), in the weight form.
struct BaWeight {
  std::vector<float> value;
  DeviceBuffer<uint8_t> laid;
  BaWeight(int64_t K, bool exact, uint64_t seed) : laid(128 * K * 2) {
    std::mt19937 rng(static_cast<uint32_t>(seed));
    std::vector<uint16_t> w(128 * K);
    for (auto& b : w)
      b = exact ? vk::bf16::from_float(static_cast<float>(static_cast<int>(rng() % 17) - 8)).bits
                : velkora::test::proj::random_bf16(1, rng, 1.0f)[0];
    for (auto b : w) value.push_back(static_cast<float>(bfv(b)));
    DeviceBuffer<uint16_t> src(w);
    launch_shuffle_blk32_w<DenseALoader, 0, 0>(
        DenseALoader{reinterpret_cast<const vk::bf16*>(src.get()), static_cast<int32_t>(K)},
        laid.get(), 128, K, nullptr, 0);
  }
};

struct NumCase {
  int g;  // index into kGeos
  int32_t fq, fz;
  bool exact;
  int64_t M;
};

template <int64_t K>
void check_case(const NumCase& c) {
  const Geo& g = kGeos[c.g];
  SCOPED_TRACE(testing::Message() << "geometry " << g.id << " Fq " << c.fq << " Fz " << c.fz
                                  << (c.exact ? " exact" : " random") << " M " << c.M);
  const int64_t M = c.M, C = g.C(), Tq = g.Tq(), Bs = ba_split(g, c.fq);
  const uint64_t seed = 1000 * g.id + 10 * c.fq + c.fz;
  const std::integral_constant<int64_t, K> k;
  // The first and last column tile of each k-quant weight; the whole b|a weight.
  const KWeight wq(c.fq, g.Nq, k, {0, Tq - 1}, c.exact, seed);
  const KWeight wz(c.fz, g.Nz, k, {0, C - 1}, c.exact, seed + 7);
  const BaWeight wb(K, c.exact, seed + 11);
  std::mt19937 rng(static_cast<uint32_t>(seed + M));
  std::vector<uint16_t> xs(M * K);
  for (auto& x : xs)
    x = c.exact ? vk::bf16::from_float(static_cast<float>(static_cast<int>(rng() % 7) - 3)).bits
                : velkora::test::proj::random_bf16(1, rng, 1.0f)[0];
  DeviceBuffer<uint16_t> x(xs);
  // The partials' bytes per row by geometry and Bs (8, 4, 2), as the layer sizes them.
  const int64_t row_bytes[3][3] = {{135168, 133120, 132096},
                                   {102400, 100352, 99328},
                                   {0, 100352, 99328}};
  const int64_t planes = M * (g.Nq + g.Nz + 128),
                floats = M * row_bytes[c.g][Bs == 8 ? 0 : Bs == 4 ? 1 : 2] / 4;
  DeviceBuffer<uint16_t> out(planes + kCanary), single(M * g.Nq);
  DeviceBuffer<float> partials(floats + kCanary);
  out.fill(kSentinel);
  partials.fill(std::numeric_limits<float>::quiet_NaN());  // an earlier call's partials
  const auto* a = reinterpret_cast<const vk::bf16*>(x.get());
  auto keep_tile = [](int64_t t, int64_t T) { return t == 0 || t == T - 1; };
  const auto reduce2 = "velkora::gemm_core::proj_splitk_reduce2_kernel<0>";
  {
    // Triple: the filled qkv tiles, every b|a slice, the filled z tiles of every slice. Its
    // reduction is refused here and launched below, so that what the arms write outside the
    // partials shows first.
    const int64_t z0 = Tq + Bs;
    vkrt::ScopedOptions o({.order = vkrt::Order::Random,
                           .seed = static_cast<uint64_t>(seed),
                           .block_filter = mlp_test::per_launch({[=](dim3 b) {
                             const int64_t x = b.x;
                             return x < Tq ? keep_tile(x, Tq)
                                           : x < z0 || keep_tile((x - z0) % C, C);
                           }}),
                           .fail = {reduce2}});
    const Call call{a,
                    wq.q(),
                    wq.meta.get(),
                    wz.q(),
                    wz.meta.get(),
                    reinterpret_cast<const vk::bf16*>(wb.laid.get()),
                    reinterpret_cast<vk::bf16*>(out.get()),
                    partials.get()};
    EXPECT_EQ(triple(g, c.fq, c.fz, call, M), hipErrorLaunchFailure);  // the reduction's
    (void)hipGetLastError();
  }
  {
    // The arms write no row at or past M of the qkv plane (the z plane's first rows), nothing
    // of the z and b|a planes and nothing behind them.
    const auto before = out.host();
    int64_t written = 0;
    for (int64_t i = M * g.Nq; i < planes + kCanary; ++i) written += before[i] != kSentinel;
    EXPECT_EQ(written, 0);
    EXPECT_EQ(vk::launch<&proj_splitk_reduce2_kernel<0>>(
                  dim3(static_cast<uint32_t>((M * (g.Nz + 128) + 255) / 256)), dim3(256), 0,
                  nullptr, static_cast<const float*>(partials.get()),
                  static_cast<const float*>(partials.get() + M * g.Zs * g.Nz),
                  reinterpret_cast<vk::bf16*>(out.get()) + M * g.Nq, M * g.Nz, M * 128,
                  static_cast<int32_t>(g.Zs), static_cast<int32_t>(Bs)),
              hipSuccess);
  }
  {
    // The qkv half's own decode stream, on the same tiles.
    vkrt::ScopedOptions o({.block_filter = [=](dim3 b) { return keep_tile(b.x, Tq); }});
    dense_projection_switch(c.fq, [&](auto q) {
      using W = WDenseKQuant<decltype(q)::value>;
      auto run = [&](auto rows) {
        constexpr int S = decltype(rows)::value;
        const typename ProjConfigFor<W, 0, K, ProjDecodeStream<S>, true>::Params p{
            a, KQuantWeight{wq.q(), wq.meta.get()}, reinterpret_cast<vk::bf16*>(single.get()),
            M, g.Nq, K, 0, 0};
        EXPECT_EQ((launch_proj_decode_plain<W, 0, K, S, true>(p, nullptr)), hipSuccess);
      };
      if (M <= 16)
        run(std::integral_constant<int, 16>{});
      else
        run(std::integral_constant<int, 32>{});
    });
  }
  const auto got = out.host(), stream = single.host();
  int bad = 0;
  // Plane `plane` (width N, first element at `first`), column n of row r against the weight row.
  auto check = [&](const char* plane, int64_t first, int64_t N, int64_t n, const float* w) {
    for (int64_t r = 0; r < M; ++r) {
      double ref = 0, mag = 0;
      for (int64_t kk = 0; kk < K; ++kk) {
        const double p = bfv(xs[r * K + kk]) * static_cast<double>(w[kk]);
        ref += p;
        mag += std::fabs(p);
      }
      const uint16_t v = got[first + r * N + n];
      const bool ok = c.exact ? v == vk::bf16::from_float(static_cast<float>(ref)).bits
                              : std::fabs(bfv(v) - ref) <= std::fabs(ref) / 128 + mag * 1e-5 + 1e-6;
      if (!ok && ++bad < 5)
        ADD_FAILURE() << plane << " row " << r << " col " << n << ": got " << bfv(v) << " want "
                      << ref;
    }
  };
  for (int64_t n = 0; n < g.Nq; ++n)
    if (const float* w = wq.row(n)) {
      check("qkv", 0, g.Nq, n, w);
      for (int64_t r = 0; r < M; ++r)
        if (got[r * g.Nq + n] != stream[r * g.Nq + n] && ++bad < 5)
          ADD_FAILURE() << "qkv row " << r << " col " << n << " is not the decode stream's";
    }
  for (int64_t n = 0; n < g.Nz; ++n)
    if (const float* w = wz.row(n)) check("z", M * g.Nq, g.Nz, n, w);
  for (int64_t n = 0; n < 128; ++n) check("b|a", M * (g.Nq + g.Nz), 128, n, &wb.value[n * K]);
  for (int64_t i = planes; i < planes + kCanary; ++i)
    if (got[i] != kSentinel && ++bad < 5) ADD_FAILURE() << "written past the b|a plane at " << i;
  const auto p = partials.host();
  for (int64_t i = floats; i < floats + kCanary; ++i)
    if (!std::isnan(p[i]) && ++bad < 5) ADD_FAILURE() << "partial written past its regions at " << i;
  EXPECT_EQ(bad, 0);
}

void check_case(const NumCase& c) {
  switch (kGeos[c.g].K) {
    case 2048: return check_case<2048>(c);
    case 5120: return check_case<5120>(c);
    default: return check_case<2560>(c);
  }
}

// On each geometry (one test each, which ctest runs side by side), every format once as Fq and
// once as Fz (the pairs (f_i, f_{i+s}), s 1, 2, 3 by geometry) at M 1, 16, 17 and 32 in turn, exact
// and random data alternating (both kinds meet every M over the geometries).
class LaTripleGeometry : public testing::TestWithParam<int> {};

TEST_P(LaTripleGeometry, PlanesAgainstTheReference) {
  const int gi = GetParam();
  const int64_t rows[4] = {1, 16, 17, 32};
  for (int i = 0; i < 7; ++i)
    check_case({gi, kFormats[i], kFormats[(i + gi + 1) % 7], (i + gi) % 2 == 0, rows[i % 4]});
}

INSTANTIATE_TEST_SUITE_P(Geometries, LaTripleGeometry, testing::Range(0, 3),
                         [](const testing::TestParamInfo<int>& i) {
                           return "k" + std::to_string(kGeos[i.param].K);
                         });

}  // namespace
