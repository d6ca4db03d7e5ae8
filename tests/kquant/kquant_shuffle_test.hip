// K-quant re-lay: GGUF blocks shuffled into the quant and meta planes and decoded back by the
// device decoders equal a plain dequantiser bit for bit; launch shapes; the zeroed pad word.
#include <velkora/device.h>
#include <vkrt/runtime.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "device/geometry.h"
#include "gemm/kquant_sizes.h"
#include "gemm/moe_kquant_shuffle.h"
#include "gemm_core/gemm_entry_proj_kquant.h"
#include "gemm_core/gemm_shuffle_kquant.h"
#include "gemm_core/gemm_w_kquant.h"
#include "kquant_reference.h"
#include "support/device_buffer.h"

namespace {

using namespace velkora;
using namespace velkora::gemm_core;
using velkora::test::DeviceBuffer;

const int kFormats[] = {2, 3, 4, 5, 6, 8, 20, 23};

// Rows [row0, row0 + rows) of the N x K matrix at w, every 32-column group, as fp32 and bf16.
template <int32_t Q>
__global__ void __launch_bounds__(256)
    decode_rows_kernel(KQuantWeight w, int64_t K, int64_t row0, int64_t rows, float* out,
                       uint16_t* out_bf16) {
  const int64_t groups = K / 32;
  const int64_t i = static_cast<int64_t>(blockIdx.x) * 256 + threadIdx.x;
  if (i >= rows * groups) return;
  const int64_t n = i / groups, g = i % groups;
  float f[32];
  vk::bf16 b[32];
  kquant_decode_group<Q>(w, K, row0 + n, g, f);
  kquant_decode_group<Q>(w, K, row0 + n, g, b);
#pragma unroll
  for (int t = 0; t < 32; ++t) {
    out[n * K + 32 * g + t] = f[t];
    out_bf16[n * K + 32 * g + t] = b[t].bits;
  }
}

struct Decoded {
  std::vector<float> f;
  std::vector<uint16_t> b;
};

Decoded decode_rows(int fmt, KQuantWeight w, int64_t K, int64_t row0, int64_t rows) {
  DeviceBuffer<float> f(static_cast<size_t>(rows * K));
  DeviceBuffer<uint16_t> b(static_cast<size_t>(rows * K));
  dispatch_known_format(fmt, [&](auto q) {
    (void)vk::launch<&decode_rows_kernel<decltype(q)::value>>(
        dim3(static_cast<uint32_t>((rows * K / 32 + 255) / 256)), dim3(256), 0, nullptr, w, K, row0,
        rows, f.get(), b.get());
  });
  EXPECT_EQ(hipGetLastError(), hipSuccess);
  return {f.host(), b.host()};
}

// Bitwise comparison of decoded rows (columns [c0, K)) with the reference rows.
void expect_rows(const Decoded& got, const std::vector<float>& want, int64_t K,
                 const std::string& what, int64_t c0 = 0) {
  int64_t bad = 0;
  std::string first;
  for (size_t i = 0; i < want.size(); ++i) {
    if (static_cast<int64_t>(i) % K < c0) continue;
    const bool ok = kqref::bits(got.f[i]) == kqref::bits(want[i]) &&
                    got.b[i] == kqref::bf16_bits(want[i]);
    if (!ok && bad++ == 0)
      first = "row " + std::to_string(i / K) + " col " + std::to_string(i % K) + ": got " +
              std::to_string(got.f[i]) + " want " + std::to_string(want[i]);
  }
  EXPECT_EQ(bad, 0) << what << ", first mismatch at " << first;
}

std::vector<float> reference_rows(int fmt, const uint8_t* rows, int64_t n, int64_t K) {
  std::vector<float> y(static_cast<size_t>(n * K));
  const int64_t rb = kqref::row_bytes(fmt, K);
  for (int64_t r = 0; r < n; ++r) kqref::dequant_row(fmt, rows + r * rb, K, y.data() + r * K);
  return y;
}

hipError_t shuffle_dense(int fmt, const void* src, uint32_t* quant, uint8_t* meta, int64_t N,
                         int64_t K, int64_t batch) {
  return dispatch_known_format(fmt, [&](auto q) {
    constexpr int32_t Q = decltype(q)::value;
    const int64_t rb = K * KQuantTraits<Q>::gguf_bytes / 256;
    const KQuantDenseSrc rec{src, rb, N * rb, KQuantTraits<Q>::gguf_bytes};
    return launch_kquant_shuffle<Q>(rec, quant, meta, N, K, batch, nullptr);
  });
}

int64_t words_of(int fmt, int64_t N, int64_t K) { return (kquant_quant_bytes(fmt, N, K) - 4) / 4; }

// ---- dense matrices and batches ------------------------------------------------------------------

struct DenseCase {
  int fmt;
  int64_t N, K, batch;
};

TEST(KQuantShuffle, DenseBatchesDecodeToTheGgufValues) {
  std::vector<DenseCase> cases;
  for (int f : kFormats) cases.push_back({f, 64, 512, 2});
  for (int f : {8, 20}) {
    cases.push_back({f, 64, 640, 2});  // a last block of 128 columns
    cases.push_back({f, 32, 96, 1});   // one block, 96 columns
  }
  uint64_t seed = 1;
  for (const DenseCase& c : cases) {
    SCOPED_TRACE("format " + std::to_string(c.fmt) + ", " + std::to_string(c.N) + " x " +
                 std::to_string(c.K) + " x " + std::to_string(c.batch));
    const auto gguf = kqref::random_rows(c.fmt, c.batch * c.N, c.K, seed++);
    DeviceBuffer<uint8_t> src(gguf);
    DeviceBuffer<uint8_t> quant(static_cast<size_t>(kquant_quant_bytes(c.fmt, c.batch * c.N, c.K)));
    DeviceBuffer<uint8_t> meta(static_cast<size_t>(c.batch * kquant_meta_bytes(c.fmt, c.N, c.K)));
    quant.fill_bytes(0xA5);
    meta.fill_bytes(0xA5);
    vkrt::ScopedOptions o({.order = vkrt::Order::Random, .seed = seed});
    EXPECT_EQ(shuffle_dense(c.fmt, src.get(), reinterpret_cast<uint32_t*>(quant.get()), meta.get(),
                            c.N, c.K, c.batch),
              hipSuccess);
    const int64_t W = words_of(c.fmt, c.N, c.K), S = kquant_meta_bytes(c.fmt, c.N, c.K);
    for (int64_t m = 0; m < c.batch; ++m) {
      const KQuantWeight w{reinterpret_cast<const uint32_t*>(quant.get()) + m * W,
                           meta.get() + m * S};
      const Decoded d = decode_rows(c.fmt, w, c.K, 0, c.N);
      expect_rows(d, reference_rows(c.fmt, gguf.data() + m * c.N * kqref::row_bytes(c.fmt, c.K),
                                    c.N, c.K),
                  c.K, "matrix " + std::to_string(m));
    }
  }
}

// Every byte of both planes is written (two runs into different garbage agree), the word after the
// codes is zero, and nothing is written past the planes.
TEST(KQuantShuffle, WritesWholePlanesAndZeroesThePadWord) {
  const DenseCase cases[] = {{6, 64, 512, 2}, {3, 32, 256, 3}, {8, 64, 640, 2}, {20, 32, 96, 1}};
  for (const DenseCase& c : cases) {
    SCOPED_TRACE("format " + std::to_string(c.fmt));
    const auto gguf = kqref::random_rows(c.fmt, c.batch * c.N, c.K, 99);
    DeviceBuffer<uint8_t> src(gguf);
    const size_t qbytes = static_cast<size_t>(kquant_quant_bytes(c.fmt, c.batch * c.N, c.K));
    const size_t mbytes = static_cast<size_t>(c.batch * kquant_meta_bytes(c.fmt, c.N, c.K));
    std::vector<uint8_t> planes[2];
    for (int run = 0; run < 2; ++run) {
      const int junk = run ? 0x3C : 0xC3;
      DeviceBuffer<uint8_t> quant(qbytes + 16), meta(mbytes + 16);
      quant.fill_bytes(junk);
      meta.fill_bytes(junk);
      (void)shuffle_dense(c.fmt, src.get(), reinterpret_cast<uint32_t*>(quant.get()), meta.get(),
                          c.N, c.K, c.batch);
      const auto q = quant.host(), m = meta.host();
      uint32_t pad;
      std::memcpy(&pad, q.data() + qbytes - 4, 4);
      EXPECT_EQ(pad, 0u);
      for (size_t i = 0; i < 16; ++i) {
        EXPECT_EQ(q[qbytes + i], junk) << "quant plane overrun at +" << i;
        EXPECT_EQ(m[mbytes + i], junk) << "meta plane overrun at +" << i;
      }
      planes[run].assign(q.begin(), q.begin() + qbytes);
      planes[run].insert(planes[run].end(), m.begin(), m.begin() + mbytes);
    }
    EXPECT_TRUE(planes[0] == planes[1]) << "some plane bytes are left unwritten";
  }
}

// ---- gate|up experts: bands of 32 rows alternate gate and up -------------------------------------

TEST(KQuantShuffle, GateUpInterleavesGateAndUpBands) {
  const int64_t I = 64, H = 256, E = 2;
  for (int fmt : kFormats) {
    SCOPED_TRACE("format " + std::to_string(fmt));
    const int64_t rb = kqref::row_bytes(fmt, H);
    const auto gate = kqref::random_rows(fmt, E * I, H, 10 + fmt);
    const auto up = kqref::random_rows(fmt, E * I, H, 50 + fmt);
    DeviceBuffer<uint8_t> dgate(gate), dup(up);
    const int64_t W = words_of(fmt, 2 * I, H), S = kquant_meta_bytes(fmt, 2 * I, H);
    DeviceBuffer<uint32_t> quant(static_cast<size_t>(E * W + 1));
    DeviceBuffer<uint8_t> meta(static_cast<size_t>(E * S));
    dispatch_known_format(fmt, [&](auto q) {
      constexpr int32_t Q = decltype(q)::value;
      const KQuantGateUpSplitSrc rec{dgate.get(), dup.get(), rb, I * rb, KQuantTraits<Q>::gguf_bytes};
      (void)launch_kquant_shuffle<Q>(rec, quant.get(), meta.get(), 2 * I, H, E, nullptr);
    });
    for (int64_t e = 0; e < E; ++e) {
      std::vector<uint8_t> rows;
      for (int64_t n = 0; n < 2 * I; ++n) {
        const int64_t band = n / 32, srow = (band / 2) * 32 + n % 32;
        const uint8_t* from = ((band & 1) ? up : gate).data() + (e * I + srow) * rb;
        rows.insert(rows.end(), from, from + rb);
      }
      const Decoded d = decode_rows(fmt, {quant.get() + e * W, meta.get() + e * S}, H, 0, 2 * I);
      expect_rows(d, reference_rows(fmt, rows.data(), 2 * I, H), H, "expert " + std::to_string(e));
    }
  }
}

// ---- launches ------------------------------------------------------------------------------------

// The ten kernel parameters after the source record.
struct TailParams {
  uint32_t* quant;
  uint8_t* meta;
  int64_t N, kb, bands, bands_meta, W, S, K;
};
template <class Src>
void read_params(const vkrt::LaunchRecord& r, Src* src, TailParams* tail) {
  ASSERT_EQ(r.params.size(), sizeof(Src) + sizeof(TailParams));
  std::memcpy(src, r.params.data(), sizeof(Src));
  std::memcpy(tail, r.params.data() + sizeof(Src), sizeof(TailParams));
}

// The attention output-projection shapes through the per-shape switch: one launch of 256-thread
// blocks, no LDS, the GGUF row bytes of each format.
TEST(KQuantShuffle, PerShapeSwitchLaunches) {
  struct Case {
    int fmt;
    int64_t row_bytes_4096;
  } cases[] = {{3, 1760}, {4, 2304}, {5, 2816}, {6, 3360}, {8, 4352}, {20, 2304}, {23, 2176}};
  const int64_t N = 2048, K = 4096;
  for (const Case& c : cases) {
    SCOPED_TRACE("format " + std::to_string(c.fmt));
    DeviceBuffer<uint8_t> quant(static_cast<size_t>(kquant_quant_bytes(c.fmt, N, K)));
    quant.fill_bytes(0x77);
    uint8_t* meta = reinterpret_cast<uint8_t*>(0x1000);
    const void* src = reinterpret_cast<const void*>(0x2000);
    vkrt::ScopedOptions o({.record = true, .record_only = true});
    EXPECT_EQ((dispatch_kquant_shuffle_by_format<2048, 4096>(
                  c.fmt, src, reinterpret_cast<uint32_t*>(quant.get()), meta, nullptr)),
              hipSuccess);
    const auto recs = vkrt::take_launches();
    ASSERT_EQ(recs.size(), 1u);
    const auto& r = recs[0];
    EXPECT_EQ(r.kernel, "velkora::gemm_core::kquant_shuffle_kernel<" + std::to_string(c.fmt) +
                            ", velkora::gemm_core::KQuantDenseSrc>");
    EXPECT_EQ(r.grid.x, 128u);
    EXPECT_EQ(r.grid.y, 1u);
    EXPECT_EQ(r.grid.z, 1u);
    EXPECT_EQ(r.block.x, 256u);
    EXPECT_EQ(r.block.y * r.block.z, 1u);
    EXPECT_EQ(r.dynamic_lds, 0u);
    KQuantDenseSrc rec;
    TailParams t;
    read_params(r, &rec, &t);
    EXPECT_EQ(rec.src, src);
    EXPECT_EQ(rec.row_bytes, c.row_bytes_4096);
    EXPECT_EQ(rec.matrix_bytes, 0);
    EXPECT_EQ(rec.block_bytes, c.row_bytes_4096 / 16);
    EXPECT_EQ(t.quant, reinterpret_cast<uint32_t*>(quant.get()));
    EXPECT_EQ(t.meta, meta);
    EXPECT_EQ(t.N, N);
    EXPECT_EQ(t.kb, 16);
    EXPECT_EQ(t.bands, 64);
    EXPECT_EQ(t.bands_meta, 64);
    EXPECT_EQ(t.W * 4 + 4, kquant_quant_bytes(c.fmt, N, K));
    EXPECT_EQ(t.S, kquant_meta_bytes(c.fmt, N, K));
    EXPECT_EQ(t.K, K);
    const auto q = quant.host();
    uint32_t pad;
    std::memcpy(&pad, q.data() + q.size() - 4, 4);
    EXPECT_EQ(pad, 0u);
  }
  // The worked figure: 2048 x 4096 Q4_K has 1048576 quant words and 64 x 16 meta blocks of 640.
  EXPECT_EQ(kquant_quant_bytes(4, N, K), 4194308);
}

// MoE expert re-lays of each geometry: one launch for all experts (grid y), the pad word after the
// last expert zeroed even beyond 4 GiB.
TEST(KQuantShuffle, ExpertLaunchesPerGeometry) {
  struct Case {
    int32_t geometry;
    bool gate_up;
    int64_t N, K, kb, grid_x;
  } cases[] = {
      {0, true, 1024, 2048, 8, 32},   {0, false, 2048, 512, 2, 16},
      {2, true, 4096, 4096, 16, 256}, {2, false, 4096, 2048, 8, 128},
      {3, true, 1280, 2560, 10, 50},  {3, false, 2560, 640, 3, 30},
  };
  const int fmt = 8;
  for (const Case& c : cases) {
    SCOPED_TRACE("geometry " + std::to_string(c.geometry) + (c.gate_up ? " gate|up" : " down"));
    select_geometry_id(c.geometry);
    MoeDims d;
    moe_dims(&d);
    const int64_t E = d.experts;
    const int64_t qbytes = c.gate_up ? moe_kquant_gate_up_quant_bytes(fmt, E)
                                     : moe_kquant_down_quant_bytes(fmt, E);
    DeviceBuffer<uint8_t> quant(static_cast<size_t>(qbytes));
    uint8_t* pad_at = quant.get() + qbytes - 4;
    (void)hipMemset(pad_at, 0x5A, 4);
    uint8_t* meta = reinterpret_cast<uint8_t*>(0x1000);
    const void* a = reinterpret_cast<const void*>(0x2000);
    const void* b = reinterpret_cast<const void*>(0x3000);
    vkrt::ScopedOptions o({.record = true, .record_only = true});
    auto* q32 = reinterpret_cast<uint32_t*>(quant.get());
    if (c.gate_up)
      (void)moe_kquant_shuffle_gate_up(fmt, a, b, q32, meta, E, nullptr);
    else
      (void)moe_kquant_shuffle_down(fmt, a, q32, meta, E, nullptr);
    const auto recs = vkrt::take_launches();
    ASSERT_EQ(recs.size(), 1u);
    const auto& r = recs[0];
    EXPECT_EQ(r.grid.x, static_cast<uint32_t>(c.grid_x));
    EXPECT_EQ(r.grid.y, static_cast<uint32_t>(E));
    EXPECT_EQ(r.block.x, 256u);
    EXPECT_EQ(r.dynamic_lds, 0u);
    TailParams t;
    const int64_t rb = c.K * 272 / 256;
    if (c.gate_up) {
      EXPECT_EQ(r.kernel, "velkora::gemm_core::kquant_shuffle_kernel<8, velkora::gemm_core::KQuantGateUpSplitSrc>");
      KQuantGateUpSplitSrc rec;
      read_params(r, &rec, &t);
      EXPECT_EQ(rec.gate, a);
      EXPECT_EQ(rec.up, b);
      EXPECT_EQ(rec.row_bytes, rb);
      EXPECT_EQ(rec.expert_bytes, c.N / 2 * rb);
      EXPECT_EQ(rec.block_bytes, 272);
    } else {
      EXPECT_EQ(r.kernel, "velkora::gemm_core::kquant_shuffle_kernel<8, velkora::gemm_core::KQuantDenseSrc>");
      KQuantDenseSrc rec;
      read_params(r, &rec, &t);
      EXPECT_EQ(rec.src, a);
      EXPECT_EQ(rec.row_bytes, rb);
      EXPECT_EQ(rec.matrix_bytes, c.N * rb);
      EXPECT_EQ(rec.block_bytes, 272);
    }
    EXPECT_EQ(t.N, c.N);
    EXPECT_EQ(t.kb, c.kb);
    EXPECT_EQ(t.bands, c.N / 32);
    EXPECT_EQ(t.bands_meta, c.N / 32);
    EXPECT_EQ(t.W, c.N * c.K / 4);
    EXPECT_EQ(t.S, c.N / 32 * c.kb * 512);
    EXPECT_EQ(t.K, c.K);
    uint32_t pad = 1;
    (void)hipMemcpy(&pad, pad_at, 4, hipMemcpyDeviceToHost);
    EXPECT_EQ(pad, 0u);
  }
  select_geometry_id(-1);
}

// Real expert tensors: the blocks of chosen rows, run far into the planes (past 4 GiB for the
// geometry-2 gate|up planes), decode to the GGUF values of the right expert, gate or up row.
TEST(KQuantShuffle, ExpertBlocksFarIntoThePlanes) {
  struct Case {
    int32_t geometry;
    bool gate_up;
    int fmt;
    int64_t expert;    // the expert whose blocks run
    uint32_t block_x;  // the grid column that runs
    int64_t row0;      // a 32-row band entirely inside that grid column
    int64_t col0;      // first column that column writes (earlier ones are not compared)
  } cases[] = {
      {0, true, 4, 1, 17, 544, 0},          // geometry 0: items 4352.. = band 17, all 8 blocks
      {0, false, 2, 0, 15, 1984, 0},        // band 62, in the last grid column
      {2, true, 8, 255, 255, 4064, 2048},   // last expert, last band (an up band), blocks 8..15
      {3, false, 20, 511, 29, 2528, 0},     // K = 640: last band, its 128-column last block
      {3, true, 23, 300, 49, 1248, 512},    // last band of gate|up (an up band), blocks 2..9
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("geometry " + std::to_string(c.geometry) + (c.gate_up ? " gate|up" : " down") +
                 " format " + std::to_string(c.fmt));
    select_geometry_id(c.geometry);
    MoeDims d;
    moe_dims(&d);
    const int64_t E = d.experts, H = d.hidden, I = d.expert_inter;
    const int64_t N = c.gate_up ? 2 * I : H, K = c.gate_up ? H : I;
    const int64_t rows_per_expert = c.gate_up ? I : H;  // rows of each source tensor per expert
    const int64_t rb = kqref::row_bytes(c.fmt, K);
    // Sources: only the rows the chosen band reads are filled.
    DeviceBuffer<uint8_t> src_a(static_cast<size_t>(E * rows_per_expert * rb));
    DeviceBuffer<uint8_t> src_b(static_cast<size_t>(c.gate_up ? E * rows_per_expert * rb : 1));
    const int64_t band = c.row0 / 32;
    const int64_t srow = c.gate_up ? (band / 2) * 32 : c.row0;
    uint8_t* src_base = (c.gate_up && (band & 1)) ? src_b.get() : src_a.get();
    const auto rows = kqref::random_rows(c.fmt, 32, K, 7 + c.fmt);
    (void)hipMemcpy(src_base + (c.expert * rows_per_expert + srow) * rb, rows.data(), rows.size(),
                    hipMemcpyHostToDevice);

    const int64_t qbytes = c.gate_up ? moe_kquant_gate_up_quant_bytes(c.fmt, E)
                                     : moe_kquant_down_quant_bytes(c.fmt, E);
    const int64_t mbytes = c.gate_up ? moe_kquant_gate_up_meta_bytes(c.fmt, E)
                                     : moe_kquant_down_meta_bytes(c.fmt, E);
    DeviceBuffer<uint8_t> quant(static_cast<size_t>(qbytes)), meta(static_cast<size_t>(mbytes));
    auto* q32 = reinterpret_cast<uint32_t*>(quant.get());
    {
      const uint32_t y = static_cast<uint32_t>(c.expert), x = c.block_x;
      vkrt::ScopedOptions o({.block_filter = [=](dim3 b) { return b.y == y && b.x == x; }});
      if (c.gate_up)
        (void)moe_kquant_shuffle_gate_up(c.fmt, src_a.get(), src_b.get(), q32, meta.get(), E,
                                         nullptr);
      else
        (void)moe_kquant_shuffle_down(c.fmt, src_a.get(), q32, meta.get(), E, nullptr);
    }
    const int64_t W = words_of(c.fmt, N, K), S = kquant_meta_bytes(c.fmt, N, K);
    const KQuantWeight w{q32 + c.expert * W, meta.get() + c.expert * S};
    const Decoded got = decode_rows(c.fmt, w, K, c.row0, 32);
    expect_rows(got, reference_rows(c.fmt, rows.data(), 32, K), K, "band", c.col0);
  }
  select_geometry_id(-1);
}

}  // namespace
