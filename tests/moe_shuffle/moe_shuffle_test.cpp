// MoE expert re-lays through the public exports: sizes and strides, launch shapes, and bit-for-bit
// round trips through the readers of moe_layout_reader.h (bf16 and fp8 experts, router panel, fp8
// expert scales, low-bit panels), whole planes defined, and a low-bit plane past 2 GiB.
#include <velkora/velkora.h>
#include <vkrt/runtime.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "device/geometry.h"
#include "gemm/moe_lowbit_shuffle.h"
#include "moe_shuffle/moe_layout_reader.h"
#include "support/device_buffer.h"
#include "support/fatal_report.h"

namespace {

using velkora::test::DeviceBuffer;
using velkora::test::ScopedGeometry;
namespace moe = velkora::test::moe;

struct Shape {
  int32_t geometry;
  int64_t H, I, E;
};
// Geometries 0, 2 and 3. Geometry 3's I = 640 is no multiple of 256, so its down tensors have no
// whole i-quant super-blocks.
const Shape kShapes[] = {{0, 2048, 512, 256}, {2, 4096, 2048, 256}, {3, 2560, 640, 512}};

// Fills 8 bytes per draw of mt19937_64, cutting the last draw short when n is no multiple of 8.
// The same seed always gives the same bytes.
std::vector<uint8_t> random_bytes(size_t n, uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; i += 8) {
    const uint64_t x = rng();
    std::memcpy(v.data() + i, &x, std::min<size_t>(8, n - i));
  }
  return v;
}

// Device memory without the test buffers' fill: address space until something writes it.
class Raw {
 public:
  // Throws std::bad_alloc when hipMalloc fails, so a plane too large for the device ends the test
  // rather than leaving a null pointer. Copies are deleted, so one object owns each allocation.
  explicit Raw(int64_t bytes) : bytes_(bytes) {
    if (hipMalloc(&p_, static_cast<size_t>(bytes)) != hipSuccess) throw std::bad_alloc();
  }
  ~Raw() { (void)hipFree(p_); }
  Raw(const Raw&) = delete;
  Raw& operator=(const Raw&) = delete;
  uint8_t* get() const { return static_cast<uint8_t*>(p_); }
  int64_t bytes() const { return bytes_; }

 private:
  void* p_ = nullptr;
  int64_t bytes_;
};

// Reads the second field of /proc/self/statm (resident pages) and counts 4096 bytes a page. It
// returns 0 when the file cannot be opened or parsed.
size_t resident_bytes() {
  long pages = 0, resident = 0;
  FILE* f = std::fopen("/proc/self/statm", "r");
  if (f) {
    if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
    std::fclose(f);
  }
  return static_cast<size_t>(resident) * 4096;
}

// ---- sizes and strides ---------------------------------------------------------------------------

TEST(MoeShuffleSizes, FiguresOfEveryGeometry) {
  // A size query of one geometry, with its format, expert count and expected bytes. For example,
  // IQ3_S gate|up p2 on geometry 2 is 2·1048704·(16 + 128) = 302026752: one d entry for each of
  // the K/256 = 16 super-blocks, plus 8 group entries for each.
  struct Case {
    int32_t geometry;
    const char* what;
    int64_t (*query)(int32_t, int32_t);
    int32_t fmt, experts;
    int64_t want;
  } cases[] = {
      {0, "gate|up p0 IQ2_XXS", velkora_moe_lowbit_gate_up_p0_bytes, 0, 256, 67141632},
      {0, "gate|up p1 IQ2_XXS", velkora_moe_lowbit_gate_up_p1_bytes, 0, 256, 67141632},
      {0, "gate|up p2 IQ2_XXS", velkora_moe_lowbit_gate_up_p2_bytes, 0, 256, 4196352},
      {0, "gate|up p1 MXFP4", velkora_moe_lowbit_gate_up_p1_bytes, 2, 256, 16785408},
      {0, "gate|up p0 MXFP4", velkora_moe_lowbit_gate_up_p0_bytes, 2, 256, 268566528},
      {0, "gate|up p2 MXFP4", velkora_moe_lowbit_gate_up_p2_bytes, 2, 256, 0},
      {0, "down p2 MXFP4", velkora_moe_lowbit_down_p2_bytes, 2, 256, 0},
      {2, "gate|up p2 IQ3_S", velkora_moe_lowbit_gate_up_p2_bytes, 4, 256, 302026752},
      {2, "gate|up p0 MXFP4", velkora_moe_lowbit_gate_up_p0_bytes, 2, 256, 2147745792},
      {2, "gate|up p0 MXFP4, shared expert too", velkora_moe_lowbit_gate_up_p0_bytes, 2, 257,
       2156134400},
      {2, "gate|up p0 IQ3_XXS", velkora_moe_lowbit_gate_up_p0_bytes, 1, 256, 1073872896},
      {3, "down p2 IQ2_XXS", velkora_moe_lowbit_down_p2_bytes, 0, 512, 5243392},
      {3, "down p1 IQ2_S", velkora_moe_lowbit_down_p1_bytes, 3, 512, 20 * 1310848 * 4},
  };
  for (const Case& c : cases) {
    ScopedGeometry g(c.geometry);
    EXPECT_EQ(c.query(c.fmt, c.experts), c.want) << "geometry " << c.geometry << ", " << c.what;
  }
  // A panel holds the experts' rows plus 128, for example 256·1024 + 128 = 262272 for gate|up on
  // geometry 0. The router bytes are E·H bf16 plus one row of H: 256·2048·2 + 2048·2 = 1052672.
  struct Stride {
    int32_t geometry;
    int64_t gate_up, down, router;
  } strides[] = {{0, 262272, 524416, 1052672}, {2, 1048704, 1048704, 2105344},
                 {3, 655488, 1310848, 2626560}};
  for (const Stride& s : strides) {
    ScopedGeometry g(s.geometry);
    const int32_t E = s.geometry == 3 ? 512 : 256;
    EXPECT_EQ(velkora_moe_lowbit_gate_up_stride(E), s.gate_up) << "geometry " << s.geometry;
    EXPECT_EQ(velkora_moe_lowbit_down_stride(E), s.down) << "geometry " << s.geometry;
    EXPECT_EQ(velkora_moe_shuffle_router_bytes(), s.router) << "geometry " << s.geometry;
  }
  // Inside the library the strides check nothing (the exports refuse a negative count), and an id
  // above 4 sizes to nothing.
  ScopedGeometry g(0);
  // On geometry 0, 2I = 1024, so -1 expert gives -1024 + 128. Zero experts leave only the 128
  // extra rows.
  EXPECT_EQ(velkora::moe_lowbit_gate_up_stride(-1), -1024 + 128);
  EXPECT_EQ(velkora_moe_lowbit_down_stride(0), 128);
  // An unknown format id sizes to 0, whether it is too large (5) or negative (-1).
  EXPECT_EQ(velkora::moe_lowbit_gate_up_p0_bytes(5, 256), 0);
  EXPECT_EQ(velkora::moe_lowbit_down_p2_bytes(-1, 256), 0);
}

// ---- launch shapes -------------------------------------------------------------------------------

template <class T>
T param_at(const vkrt::LaunchRecord& r, size_t offset) {
  // Copies sizeof(T) bytes at a byte offset into the recorded argument buffer. memcpy reads the
  // value wherever it is aligned.
  T t;
  std::memcpy(&t, r.params.data() + offset, sizeof(T));
  return t;
}

// Checks the kernel name, an x-by-y grid with z = 1, one-dimensional blocks of `threads`, and no
// dynamic LDS.
void expect_launch(const vkrt::LaunchRecord& r, const std::string& kernel, uint32_t gx,
                   uint32_t gy, uint32_t threads) {
  EXPECT_EQ(r.kernel, kernel);
  EXPECT_EQ(r.grid.x, gx) << kernel;
  EXPECT_EQ(r.grid.y, gy) << kernel;
  EXPECT_EQ(r.grid.z, 1u) << kernel;
  EXPECT_EQ(r.block.x, threads) << kernel;
  EXPECT_EQ(r.block.y * r.block.z, 1u) << kernel;
  EXPECT_EQ(r.dynamic_lds, 0u) << kernel;
}

TEST(MoeShuffleLaunch, ExpertRouterAndScaleGrids) {
  struct Grid {
    uint32_t gate_up, down, router, scale_gate_up, scale_down;
  } grids[] = {{256, 128, 64, 1, 1}, {2048, 1024, 128, 8, 2}, {400, 200, 160, 2, 1}};
  const std::string ns = "velkora::gemm_core::";
  // The closing template argument of the recorded kernel name, which tells the bf16 and fp8
  // instantiations apart.
  const std::string bf16 = "float __vector(4)>", fp8 = "unsigned int __vector(2)>";
  // With record_only set, the launches are recorded rather than run, so these addresses only
  // appear as parameters and are compared as such.
  const void* a = reinterpret_cast<const void*>(0x10000);
  const void* b = reinterpret_cast<const void*>(0x20000);
  void* out = reinterpret_cast<void*>(0x30000);
  for (int i = 0; i < 3; ++i) {
    const Shape& s = kShapes[i];
    const Grid& g = grids[i];
    SCOPED_TRACE("geometry " + std::to_string(s.geometry));
    ScopedGeometry geo(s.geometry);
    const int32_t E = static_cast<int32_t>(s.E);
    const std::string hi = std::to_string(s.H) + ", " + std::to_string(s.I) + ", ";
    DeviceBuffer<uint8_t> router_src(static_cast<size_t>(velkora_moe_shuffle_router_bytes()));
    DeviceBuffer<uint8_t> router_dst(router_src.size());
    DeviceBuffer<float> bias(static_cast<size_t>(s.E));
    vkrt::ScopedOptions o({.record = true, .record_only = true});
    EXPECT_EQ(velkora_moe_shuffle_gate_up(a, b, out, E, nullptr), hipSuccess);
    EXPECT_EQ(velkora_moe_shuffle_gate_up_fused(a, out, E, nullptr), hipSuccess);
    EXPECT_EQ(velkora_moe_shuffle_down(a, out, E, nullptr), hipSuccess);
    EXPECT_EQ(velkora_moe_shuffle_gate_up_fp8(a, b, out, E, nullptr), hipSuccess);
    EXPECT_EQ(velkora_moe_shuffle_down_fp8(a, out, E, nullptr), hipSuccess);
    EXPECT_EQ(velkora_moe_shuffle_router(router_src.get(), bias.get(), router_dst.get(), nullptr),
              hipSuccess);
    EXPECT_EQ(velkora_moe_scale_shuffle_gate_up_fp8(a, b, out, E, nullptr), hipSuccess);
    EXPECT_EQ(velkora_moe_scale_shuffle_down_fp8(a, out, E, nullptr), hipSuccess);
    // Launches come back in call order, so r[0]..r[7] follow the eight calls above.
    const auto r = vkrt::take_launches();
    ASSERT_EQ(r.size(), 8u);
    expect_launch(r[0], ns + "moe_shuffle_gate_up_split_kernel<" + hi + bf16, g.gate_up, E, 512);
    expect_launch(r[1], ns + "moe_shuffle_gate_up_fused_kernel<" + hi + bf16, g.gate_up, E, 512);
    expect_launch(r[2], ns + "moe_shuffle_down_kernel<" + hi + bf16, g.down, E, 512);
    expect_launch(r[3], ns + "moe_shuffle_gate_up_split_kernel<" + hi + fp8, g.gate_up, E, 512);
    expect_launch(r[4], ns + "moe_shuffle_down_kernel<" + hi + fp8, g.down, E, 512);
    expect_launch(r[5],
                  ns + "shuffle_block_panel_kernel<" + std::to_string(s.E) + ", " +
                      std::to_string(s.H) + ", 128, 64>",
                  g.router, 1, 256);
    expect_launch(r[6], "velkora::(anonymous namespace)::moe_gate_up_scale_shuffle_kernel",
                  g.scale_gate_up, E, 256);
    expect_launch(r[7], "velkora::(anonymous namespace)::moe_down_scale_shuffle_kernel",
                  g.scale_down, E, 256);
    // Pointers in the kernels' parameter order; the scale kernels' block counts.
    EXPECT_EQ(param_at<const void*>(r[0], 0), a);
    EXPECT_EQ(param_at<const void*>(r[0], 8), b);
    EXPECT_EQ(param_at<void*>(r[0], 16), out);
    EXPECT_EQ(param_at<void*>(r[2], 8), out);
    EXPECT_EQ(param_at<const void*>(r[5], 0), router_src.get());
    // The gate|up scale kernel takes I/128 then H/128, after three pointers (offset 24). The down
    // kernel takes them swapped, H/128 then I/128, after two pointers (offset 16).
    EXPECT_EQ(param_at<int32_t>(r[6], 24), s.I / 128);
    EXPECT_EQ(param_at<int32_t>(r[6], 28), s.H / 128);
    EXPECT_EQ(param_at<int32_t>(r[7], 16), s.H / 128);
    EXPECT_EQ(param_at<int32_t>(r[7], 20), s.I / 128);
  }
}

// No experts: nothing to move, so no launch and no pointer needed, and a success; the low-bit
// planes (128 rows a panel) are still cleared.
TEST(MoeShuffleLaunch, NoExpertsLaunchNothing) {
  // With zero experts, each plane is still one panel of 128 rows a block column. DeviceBuffer
  // starts filled, so the all-zero check further down shows that the clear ran.
  ScopedGeometry geo(0);
  DeviceBuffer<uint8_t> p0(static_cast<size_t>(velkora_moe_lowbit_down_p0_bytes(0, 0)));
  DeviceBuffer<uint8_t> p1(static_cast<size_t>(velkora_moe_lowbit_down_p1_bytes(0, 0)));
  DeviceBuffer<uint8_t> p2(static_cast<size_t>(velkora_moe_lowbit_down_p2_bytes(0, 0)));
  // record is set without record_only, so any launch would run and be listed. An empty list means
  // only the clears happened, and they are not recorded launches.
  vkrt::ScopedOptions o({.record = true});
  EXPECT_EQ(velkora_moe_shuffle_gate_up(nullptr, nullptr, nullptr, 0, nullptr), hipSuccess);
  EXPECT_EQ(velkora_moe_shuffle_down_fp8(nullptr, nullptr, 0, nullptr), hipSuccess);
  EXPECT_EQ(velkora_moe_scale_shuffle_gate_up_fp8(nullptr, nullptr, nullptr, 0, nullptr),
            hipSuccess);
  EXPECT_EQ(velkora_moe_lowbit_shuffle_down(0, nullptr, p0.get(), p1.get(), p2.get(), 0, nullptr),
            hipSuccess);
  EXPECT_TRUE(vkrt::take_launches().empty());
  for (const auto* p : {&p0, &p1, &p2}) {
    const auto h = p->host();
    EXPECT_EQ(std::count(h.begin(), h.end(), 0), static_cast<long>(h.size()));
  }
}

// The planes a low-bit shuffle of `experts` writes, sized by the queries (address space only).
struct Planes {
  // p2 gets at least one byte, so it has an address even where a format sizes it to 0 (MXFP4). Raw
  // allocates without filling, so whole planes cost only address space.
  Planes(int32_t fmt, bool gate_up, int32_t experts)
      : p0(gate_up ? velkora_moe_lowbit_gate_up_p0_bytes(fmt, experts)
                   : velkora_moe_lowbit_down_p0_bytes(fmt, experts)),
        p1(gate_up ? velkora_moe_lowbit_gate_up_p1_bytes(fmt, experts)
                   : velkora_moe_lowbit_down_p1_bytes(fmt, experts)),
        p2(std::max<int64_t>(1, gate_up ? velkora_moe_lowbit_gate_up_p2_bytes(fmt, experts)
                                        : velkora_moe_lowbit_down_p2_bytes(fmt, experts))) {}
  Raw p0, p1, p2;
};

TEST(MoeShuffleLaunch, LowbitGridsAndParameters) {
  const void* src = reinterpret_cast<const void*>(0x10000);
  const char* kernels[] = {"iquant_shuffle_kernel<(velkora::IQuant)0, ",
                           "iquant_shuffle_kernel<(velkora::IQuant)1, ", "mxfp4_shuffle_kernel<",
                           "iquant_shuffle_kernel<(velkora::IQuant)3, ",
                           "iquant_shuffle_kernel<(velkora::IQuant)4, "};
  for (const Shape& s : kShapes) {
    ScopedGeometry geo(s.geometry);
    for (int role = 0; role < 3; ++role) {  // split, fused, down
      const bool gate_up = role < 2;
      // gate|up has N = 2I rows of K = H weights; down has N = H rows of K = I.
      const int64_t N = gate_up ? 2 * s.I : s.H, K = gate_up ? s.H : s.I;
      const int32_t E = static_cast<int32_t>(s.E);
      for (int fmt = 0; fmt < 5; ++fmt) {
        if (K % 256 != 0 && fmt != 2) continue;  // geometry 3's down: MXFP4 only
        SCOPED_TRACE("geometry " + std::to_string(s.geometry) + " role " + std::to_string(role) +
                     " format " + std::to_string(fmt));
        Planes p(fmt, gate_up, E);
        vkrt::ScopedOptions o({.record = true, .record_only = true});
        if (role == 0)
          EXPECT_EQ(velkora_moe_lowbit_shuffle_gate_up(fmt, src, src, p.p0.get(), p.p1.get(),
                                                       p.p2.get(), E, nullptr),
                    hipSuccess);
        else if (role == 1)
          EXPECT_EQ(velkora_moe_lowbit_shuffle_gate_up_fused(fmt, src, p.p0.get(), p.p1.get(),
                                                             p.p2.get(), E, nullptr),
                    hipSuccess);
        else
          EXPECT_EQ(velkora_moe_lowbit_shuffle_down(fmt, src, p.p0.get(), p.p1.get(), p.p2.get(), E,
                                                    nullptr),
                    hipSuccess);
        const auto r = vkrt::take_launches();
        ASSERT_EQ(r.size(), 1u);
        // Weights per block: 32 for MXFP4, 256 for the i-quants.
        const int64_t per = fmt == 2 ? 32 : 256;
        const char* record = role == 0   ? "velkora::gemm_core::KQuantGateUpSplitSrc>"
                             : role == 1 ? "velkora::gemm_core::KQuantGateUpFusedSrc>"
                                         : "velkora::gemm_core::KQuantDenseSrc>";
        // One thread per (row, block) pair, rounded up to blocks of 256. For IQ2_XXS gate|up on
        // geometry 0, 1024·(2048/256) = 8192 pairs gives 32 blocks.
        expect_launch(r[0], std::string("velkora::gemm_core::") + kernels[fmt] + record,
                      static_cast<uint32_t>((N * (K / per) + 255) / 256), E, 256);
        // The tail after the record: p0, p1, [p2,] N, blocks per row, stride.
        const size_t tail = r[0].params.size() - (fmt == 2 ? 5 : 6) * 8;
        EXPECT_EQ(param_at<void*>(r[0], tail), p.p0.get());
        const size_t ints = tail + (fmt == 2 ? 16 : 24);
        EXPECT_EQ(param_at<int64_t>(r[0], ints), N);
        EXPECT_EQ(param_at<int64_t>(r[0], ints + 8), K / per);
        EXPECT_EQ(param_at<int64_t>(r[0], ints + 16),
                  gate_up ? velkora_moe_lowbit_gate_up_stride(E) : velkora_moe_lowbit_down_stride(E));
        // Record fields: the row bytes and block bytes of the format.
        const int64_t row_bytes = K / per * moe::gguf_block_bytes(fmt);
        EXPECT_EQ(param_at<int64_t>(r[0], 8 * (role == 0 ? 2 : 1)), row_bytes);
      }
    }
  }
}

// ---- bf16 and fp8 experts ------------------------------------------------------------------------

// Element bytes (1 or 2) at p as an integer.
uint32_t elem_at(const uint8_t* p, int elem) { return elem == 2 ? p[0] | p[1] << 8 : p[0]; }

// Grid block x of an expert re-lay writes 8192 elements of expert e: the 128 x 64 tile (rows
// 128 (x / (K/64)) .., columns 64 (x % (K/64)) ..). Counts its elements whose value, got(index)
// at the reader's destination index, differs from want(n, k).
template <class Got, class Want>
int64_t tile_mismatches(int64_t e, int64_t x, int64_t N, int64_t K, int elem, Got got, Want want) {
  // The tile row band p and column c of block x. With K = 2048 there are 32 column tiles, so x =
  // 33 covers rows 128..255 and columns 64..127.
  const int64_t p = x / (K / 64), c = x % (K / 64);
  int64_t bad = 0;
  for (int64_t n = 128 * p; n < 128 * p + 128; ++n)
    for (int64_t k = 64 * c; k < 64 * c + 64; ++k)
      bad += got(moe::expert_index(e, n, k, N, K, elem)) != want(n, k);
  return bad;
}

// The grid blocks a round trip runs and checks: all of them on geometry 0, the first two, two in
// the middle and the last two on the larger geometries.
std::vector<uint32_t> chosen_blocks(int32_t geometry, uint32_t grid_x) {
  // Geometry 0 checks every block. The six-block list is sorted whenever grid_x ≥ 4, which
  // binary_search in the block filter needs.
  if (geometry == 0) {
    std::vector<uint32_t> all(grid_x);
    for (uint32_t x = 0; x < grid_x; ++x) all[x] = x;
    return all;
  }
  return {0, 1, grid_x / 2, grid_x / 2 + 1, grid_x - 2, grid_x - 1};
}

// A few experts of every geometry, bf16 and fp8: every element of the chosen blocks lands where the
// reader says, and the fused source gives the bytes of gate and up given apart.
TEST(MoeShuffleExperts, RoundTripsOnEveryGeometry) {
  for (const Shape& s : kShapes) {
    ScopedGeometry geo(s.geometry);
    const int32_t experts = 3;
    const int64_t N = 2 * s.I, K = s.H;  // gate|up; down is H x I
    // Each grid block moves 8192 elements of one expert, so x runs over N·K/8192 tiles.
    const auto gate_up_blocks = chosen_blocks(s.geometry, static_cast<uint32_t>(N * K / 8192));
    const auto down_blocks = chosen_blocks(s.geometry, static_cast<uint32_t>(s.H * s.I / 8192));
    for (int elem : {2, 1}) {
      SCOPED_TRACE("geometry " + std::to_string(s.geometry) + (elem == 2 ? " bf16" : " fp8"));
      const size_t half = static_cast<size_t>(experts * s.I * s.H * elem);
      const auto gate = random_bytes(half, 1 + s.geometry), up = random_bytes(half, 2 + s.geometry);
      const auto down = random_bytes(2 * half, 3 + s.geometry);
      DeviceBuffer<uint8_t> dgate(gate), dup(up), ddown(down), out(2 * half), out2(2 * half);
      // Runs only the grid blocks whose x is listed, for every y (expert), so unchecked tiles cost
      // no time.
      auto only = [](const std::vector<uint32_t>& xs) {
        return vkrt::Options{.block_filter = [xs](dim3 b) {
          return std::binary_search(xs.begin(), xs.end(), b.x);
        }};
      };
      {
        vkrt::ScopedOptions o(only(gate_up_blocks));
        if (elem == 2) {
          ASSERT_EQ(velkora_moe_shuffle_gate_up(dgate.get(), dup.get(), out.get(), experts, nullptr),
                    hipSuccess);
          // The fused source stacks each expert's gate matrix, then its up matrix.
          std::vector<uint8_t> fused;
          for (int32_t e = 0; e < experts; ++e) {
            const size_t per = static_cast<size_t>(s.I * s.H * elem);
            fused.insert(fused.end(), gate.begin() + e * per, gate.begin() + (e + 1) * per);
            fused.insert(fused.end(), up.begin() + e * per, up.begin() + (e + 1) * per);
          }
          DeviceBuffer<uint8_t> dfused(fused);
          ASSERT_EQ(velkora_moe_shuffle_gate_up_fused(dfused.get(), out2.get(), experts, nullptr),
                    hipSuccess);
          EXPECT_TRUE(out.host() == out2.host()) << "fused and split gate|up differ";
        } else {
          ASSERT_EQ(
              velkora_moe_shuffle_gate_up_fp8(dgate.get(), dup.get(), out.get(), experts, nullptr),
              hipSuccess);
        }
      }
      const auto got = out.host();
      auto got_at = [&](size_t i) { return elem_at(&got[i * elem], elem); };
      int64_t bad = 0;
      for (int32_t e = 0; e < experts; ++e)
        for (uint32_t x : gate_up_blocks)
          bad += tile_mismatches(e, x, N, K, elem, got_at, [&](int64_t n, int64_t k) {
            // Maps destination row n back to its gate or up matrix and row. For example, n = 40
            // lies in band 1 (odd), so it is up row 8.
            const moe::GateUpRow src = moe::gate_up_row(n);
            return elem_at((src.up ? up : gate).data() + ((e * s.I + src.row) * K + k) * elem, elem);
          });
      EXPECT_EQ(bad, 0) << "gate|up elements out of place";

      {
        // The down run reuses `out`. Only the down tiles are read back below, so what gate|up left
        // elsewhere does not matter.
        vkrt::ScopedOptions o(only(down_blocks));
        if (elem == 2)
          ASSERT_EQ(velkora_moe_shuffle_down(ddown.get(), out.get(), experts, nullptr), hipSuccess);
        else
          ASSERT_EQ(velkora_moe_shuffle_down_fp8(ddown.get(), out.get(), experts, nullptr),
                    hipSuccess);
      }
      const auto got_down = out.host();
      auto down_at = [&](size_t i) { return elem_at(&got_down[i * elem], elem); };
      bad = 0;
      for (int32_t e = 0; e < experts; ++e)
        for (uint32_t x : down_blocks)
          bad += tile_mismatches(e, x, s.H, s.I, elem, down_at, [&](int64_t n, int64_t k) {
            return elem_at(&down[((e * s.H + n) * s.I + k) * elem], elem);
          });
      EXPECT_EQ(bad, 0) << "down elements out of place";
    }
  }
}

// The last routed expert of a whole geometry-2 gate|up tensor (4 GiB of source each): its chosen
// blocks land past 2^32 elements of the destination, where the reader says.
TEST(MoeShuffleExperts, LastExpertOfAWholeTensor) {
  // A whole tensor is 256·2048·4096·2 bytes = 4 GiB each for gate and up. Raw maps it without
  // writing, and only the last expert's source is copied in.
  ScopedGeometry geo(2);
  const int64_t H = 4096, I = 2048, E = 256, N = 2 * I;
  const int64_t per = I * H * 2;  // bytes of one expert's gate (and up) matrix
  Raw gate(E * per), up(E * per), out(2 * E * per);
  const auto g = random_bytes(static_cast<size_t>(per), 5), u = random_bytes(static_cast<size_t>(per), 6);
  EXPECT_EQ(hipMemcpy(gate.get() + (E - 1) * per, g.data(), g.size(), hipMemcpyHostToDevice),
            hipSuccess);
  EXPECT_EQ(hipMemcpy(up.get() + (E - 1) * per, u.data(), u.size(), hipMemcpyHostToDevice),
            hipSuccess);
  // The first, middle and last of the 2I·H/8192 = 2048 blocks of one expert.
  const std::vector<uint32_t> blocks = {0, 1023, 2047};
  {
    vkrt::ScopedOptions o({.block_filter = [&](dim3 b) {
      // Grid y is the expert, so only expert E - 1 runs.
      return b.y == E - 1 && std::binary_search(blocks.begin(), blocks.end(), b.x);
    }});
    ASSERT_EQ(velkora_moe_shuffle_gate_up(gate.get(), up.get(), out.get(), E, nullptr), hipSuccess);
  }
  int64_t bad = 0;
  for (uint32_t x : blocks)
    bad += tile_mismatches(
        E - 1, x, N, H, 2,
        [&](size_t i) {
          uint8_t v[2];
          // Each element is read straight from the device at its 64-bit index, rather than copying
          // the 8 GiB destination back.
          moe::plane_read(out.get(), static_cast<int64_t>(i) * 2, v, 2);
          return elem_at(v, 2);
        },
        [&](int64_t n, int64_t k) {
          const moe::GateUpRow src = moe::gate_up_row(n);
          return elem_at((src.up ? u : g).data() + (src.row * H + k) * 2, 2);
        });
  EXPECT_EQ(bad, 0);
}

// ---- router panel --------------------------------------------------------------------------------

TEST(MoeShuffleRouter, PanelAndTailOnEveryGeometry) {
  for (const Shape& s : kShapes) {
    ScopedGeometry geo(s.geometry);
    const int64_t bytes = velkora_moe_shuffle_router_bytes();
    // The panel holds E·H bf16 values. The bytes after it, up to
    // velkora_moe_shuffle_router_bytes(), form the tail.
    const int64_t panel = s.E * s.H * 2;
    const auto src = random_bytes(static_cast<size_t>(bytes), 40 + s.geometry);
    const auto bias = random_bytes(static_cast<size_t>(s.E * 4), 50 + s.geometry);
    DeviceBuffer<uint8_t> dsrc(src), dbias(bias);
    for (bool with_bias : {true, false}) {
      // A null bias is tried only on geometry 2, whose tail holds the selection biases.
      if (!with_bias && s.geometry != 2) continue;
      SCOPED_TRACE("geometry " + std::to_string(s.geometry) + (with_bias ? "" : ", null bias"));
      DeviceBuffer<uint8_t> dst(static_cast<size_t>(bytes));
      dst.fill_bytes(0xA7);  // a dirty buffer
      ASSERT_EQ(velkora_moe_shuffle_router(dsrc.get(), with_bias ? dbias.get() : nullptr,
                                           dst.get(), nullptr),
                hipSuccess);
      const auto got = dst.host();
      int64_t bad = 0;
      for (int64_t r = 0; r < s.E; ++r)
        for (int64_t c = 0; c < s.H; ++c)
          bad += std::memcmp(&got[moe::router_index(r, c, s.H) * 2], &src[(r * s.H + c) * 2], 2) != 0;
      EXPECT_EQ(bad, 0) << "panel values out of place";
      const std::vector<uint8_t> tail(got.begin() + panel, got.end());
      if (s.geometry != 2) {
        // Outside geometry 2, the tail copies source row E, the shared expert's gate row.
        EXPECT_TRUE(tail == std::vector<uint8_t>(src.begin() + panel, src.end())) << "row E";
      } else {
        // On geometry 2, the tail's first E·4 bytes are the biases, or zeros when the bias is
        // null. The remainder of the row must keep 0xA7; for example, 8192 - 1024 = 7168 bytes on
        // geometry 2.
        const std::vector<uint8_t> want_bias =
            with_bias ? bias : std::vector<uint8_t>(static_cast<size_t>(s.E * 4), 0);
        EXPECT_TRUE(std::vector<uint8_t>(tail.begin(), tail.begin() + s.E * 4) == want_bias);
        for (size_t i = static_cast<size_t>(s.E * 4); i < tail.size(); ++i)
          ASSERT_EQ(tail[i], 0xA7) << "tail byte " << i << " written";
      }
    }
  }
}

// ---- fp8 expert scales ---------------------------------------------------------------------------

TEST(MoeShuffleScales, GateUpPairsAndDownOrderOnEveryGeometry) {
  for (const Shape& s : kShapes) {
    ScopedGeometry geo(s.geometry);
    SCOPED_TRACE("geometry " + std::to_string(s.geometry));
    const int32_t experts = 3;
    // Scales come one per 128 x 128 block. per = (I/128)·(H/128) scales an expert, 2 bytes each.
    const int64_t ib = s.I / 128, hb = s.H / 128, per = ib * hb;
    const auto gate = random_bytes(static_cast<size_t>(experts * per * 2), 60);
    const auto up = random_bytes(static_cast<size_t>(experts * per * 2), 61);
    const auto down = random_bytes(static_cast<size_t>(experts * per * 2), 62);
    DeviceBuffer<uint8_t> dgate(gate), dup(up), ddown(down);
    // 16 spare bytes past each output. They must keep the buffer's initial 0xff.
    DeviceBuffer<uint8_t> out(2 * gate.size() + 16), dout(down.size() + 16);
    ASSERT_EQ(velkora_moe_scale_shuffle_gate_up_fp8(dgate.get(), dup.get(), out.get(), experts,
                                                    nullptr),
              hipSuccess);
    ASSERT_EQ(velkora_moe_scale_shuffle_down_fp8(ddown.get(), dout.get(), experts, nullptr),
              hipSuccess);
    const auto got = out.host(), got_down = dout.host();
    int64_t bad = 0;
    for (int64_t e = 0; e < experts; ++e)
      for (int64_t r = 0; r < ib; ++r)
        for (int64_t k = 0; k < hb; ++k) {
          const size_t from = static_cast<size_t>((e * per + r * hb + k) * 2);
          // Gate and up scales of the same block sit side by side: pair 2(r·hb + k) within the
          // expert, gate first.
          bad += std::memcmp(&got[moe::gate_up_scale_index(e, r, k, false, ib, hb) * 2],
                             &gate[from], 2) != 0;
          bad += std::memcmp(&got[moe::gate_up_scale_index(e, r, k, true, ib, hb) * 2], &up[from],
                             2) != 0;
        }
    EXPECT_EQ(bad, 0);
    // Down scales come out in source order.
    EXPECT_TRUE(std::vector<uint8_t>(got_down.begin(), got_down.begin() + down.size()) == down);
    for (size_t i = 0; i < 16; ++i) {  // nothing past the inputs' size
      EXPECT_EQ(got[2 * gate.size() + i], 0xff);
      EXPECT_EQ(got_down[down.size() + i], 0xff);
    }
  }
}

// ---- low-bit panels ------------------------------------------------------------------------------

enum Role { kSplit, kFused, kDown };

// One low-bit shuffle to run and check, with host copies of only the experts from `first` on.
struct LowbitRun {
  int32_t fmt;
  Role role;
  int32_t experts;
  int64_t N, K, rows_per_tensor;  // rows of each source tensor per expert (I, 2I or H)
  int64_t first;                  // the first expert the host copies below hold
  std::vector<uint8_t> a, b;      // gate and up (split), the fused tensor, or down

  // For example, IQ2_XXS gate|up on geometry 0 is 2048/256·66 = 528 bytes a row.
  int64_t row_bytes() const { return K / moe::gguf_block_weights(fmt) * moe::gguf_block_bytes(fmt); }
  int64_t expert_bytes() const { return rows_per_tensor * row_bytes(); }
};

// Random sources of experts [first, experts) of a tensor of `experts`.
LowbitRun make_run(const Shape& s, int32_t fmt, Role role, int32_t experts, uint64_t seed,
                   int64_t first = 0) {
  // rows_per_tensor is filled in on the next line, once N is known.
  LowbitRun r{fmt, role, experts, role == kDown ? s.H : 2 * s.I, role == kDown ? s.I : s.H, 0,
              first, {}, {}};
  r.rows_per_tensor = role == kSplit ? s.I : r.N;
  // Only experts first..experts-1 are drawn, so a run at the last expert of a whole tensor holds a
  // single expert on the host.
  r.a = random_bytes(static_cast<size_t>((experts - first) * r.expert_bytes()), seed);
  if (role == kSplit) r.b = random_bytes(r.a.size(), seed + 1);
  return r;
}

// The fused tensor of a split run: each expert's gate rows, then its up rows.
std::vector<uint8_t> fused_of(const LowbitRun& r) {
  std::vector<uint8_t> f;
  // The per-expert share of a.size(), which is correct only when the run holds every expert (first
  // = 0).
  const size_t per = r.a.size() / r.experts;
  for (int32_t e = 0; e < r.experts; ++e) {
    f.insert(f.end(), r.a.begin() + e * per, r.a.begin() + (e + 1) * per);
    f.insert(f.end(), r.b.begin() + e * per, r.b.begin() + (e + 1) * per);
  }
  return f;
}

void shuffle(const LowbitRun& r, const void* a, const void* b, void* p0, void* p1, void* p2) {
  hipError_t st;
  if (r.role == kSplit)
    st = velkora_moe_lowbit_shuffle_gate_up(r.fmt, a, b, p0, p1, p2, r.experts, nullptr);
  else if (r.role == kFused)
    st = velkora_moe_lowbit_shuffle_gate_up_fused(r.fmt, a, p0, p1, p2, r.experts, nullptr);
  else
    st = velkora_moe_lowbit_shuffle_down(r.fmt, a, p0, p1, p2, r.experts, nullptr);
  EXPECT_EQ(st, hipSuccess);
}

// The GGUF block j of expert e, row n of the role's matrix, from the run's host sources.
const uint8_t* source_block(const LowbitRun& r, int64_t e, int64_t n, int64_t j) {
  const int64_t bb = moe::gguf_block_bytes(r.fmt);
  const int64_t row_bytes = r.K / moe::gguf_block_weights(r.fmt) * bb;
  const uint8_t* base = r.a.data();
  int64_t row = n;
  // Interleaved row n maps to a gate or up row. An up row comes from b for a split run, or from
  // the second half (rows N/2..) of the fused expert.
  if (r.role != kDown) {
    const moe::GateUpRow g = moe::gate_up_row(n);
    row = g.row;
    if (g.up) {
      if (r.role == kSplit)
        base = r.b.data();
      else
        row += r.N / 2;
    }
  }
  // Host copies start at expert `first`, so the expert index is taken relative to it.
  return base + ((e - r.first) * r.rows_per_tensor + row) * row_bytes + j * bb;
}

// Every block of the rows n with n % row_step == 0 of every expert rebuilds to its source bytes.
int64_t count_bad_blocks(const LowbitRun& r, const void* p0, const void* p1, const void* p2,
                         int64_t stride, int64_t row_step) {
  const int64_t blocks = r.K / moe::gguf_block_weights(r.fmt);
  int64_t bad = 0;
  for (int64_t e = r.first; e < r.experts; ++e)
    for (int64_t n = 0; n < r.N; n += row_step)
      for (int64_t j = 0; j < blocks; ++j) {
        bool clean;
        // Expert e's row n is panel row e·N + n.
        const auto got = moe::rebuild_block(r.fmt, p0, p1, p2, r.K, stride, e * r.N + n, j, &clean);
        // A block with bits set outside any GGUF field counts as bad even when its bytes match.
        bad += !clean || std::memcmp(got.data(), source_block(r, e, n, j), got.size()) != 0;
      }
  return bad;
}

// All five formats, every geometry and role, two experts: every block rebuilds to its GGUF bytes,
// split and fused gate|up give the same planes, and the 128 rows behind the experts are zero.
TEST(MoeShuffleLowbit, RoundTripsEveryFormatRoleAndGeometry) {
  // The seed advances on skipped formats too, so each run's sources stay the same as formats are
  // added or dropped.
  uint64_t seed = 100;
  for (const Shape& s : kShapes) {
    ScopedGeometry geo(s.geometry);
    for (int fmt = 0; fmt < 5; ++fmt)
      for (Role role : {kSplit, kDown}) {
        const LowbitRun r = make_run(s, fmt, role, 2, seed++);
        if (r.K % 256 != 0 && fmt != 2) continue;  // checked by the death tests
        SCOPED_TRACE("geometry " + std::to_string(s.geometry) + " format " + std::to_string(fmt) +
                     (role == kDown ? " down" : " gate|up"));
        const bool gate_up = role != kDown;
        const int64_t stride = gate_up ? velkora_moe_lowbit_gate_up_stride(2)
                                       : velkora_moe_lowbit_down_stride(2);
        // b gets at least one byte, so down runs, which have no second source, still pass a real
        // address.
        DeviceBuffer<uint8_t> a(r.a), b(std::max<size_t>(1, r.b.size()));
        if (!r.b.empty()) b.upload(r.b);
        // Planes full of ones: the fused run below into fresh (zero) planes must give the same
        // bytes, so the shuffle defines every byte whatever the planes held.
        Planes p(fmt, gate_up, 2);
        for (const Raw* plane : {&p.p0, &p.p1, &p.p2})
          EXPECT_EQ(hipMemset(plane->get(), 0xff, plane->bytes()), hipSuccess);
        shuffle(r, a.get(), b.get(), p.p0.get(), p.p1.get(), p.p2.get());
        // Checks every third row on geometry 0 and every eleventh on the larger geometries.
        EXPECT_EQ(count_bad_blocks(r, p.p0.get(), p.p1.get(), p.p2.get(), stride,
                                   s.geometry == 0 ? 3 : 11),
                  0);
        // The 128 rows after the experts' rows of every panel are zero.
        const int widths[] = {moe::p0_entry_bytes(fmt), moe::p1_entry_bytes(fmt), 2};
        const Raw* planes[] = {&p.p0, &p.p1, &p.p2};
        for (int i = 0; i < (fmt == 2 ? 2 : 3); ++i) {
          // Each block column's panel holds stride entries. With 2 experts, the 128 zero rows
          // start after 2·N entries.
          const int64_t panel = stride * widths[i];
          std::vector<uint8_t> rows(static_cast<size_t>(128 * widths[i]));
          for (int64_t at = 0; at < planes[i]->bytes(); at += panel) {
            moe::plane_read(planes[i]->get(), at + 2 * r.N * widths[i], rows.data(), rows.size());
            ASSERT_EQ(std::count(rows.begin(), rows.end(), 0), static_cast<long>(rows.size()))
                << "plane p" << i << ", panel at byte " << at;
          }
        }
        if (role == kSplit) {  // the fused source gives the same planes
          DeviceBuffer<uint8_t> fused(fused_of(r));
          Planes q(fmt, true, 2);
          // A copy of the split run with only the role changed, so source_block and the sizes stay
          // the same.
          LowbitRun f = r;
          f.role = kFused;
          shuffle(f, fused.get(), nullptr, q.p0.get(), q.p1.get(), q.p2.get());
          for (int i = 0; i < (fmt == 2 ? 2 : 3); ++i) {
            const Raw& x = i == 0 ? p.p0 : i == 1 ? p.p1 : p.p2;
            const Raw& y = i == 0 ? q.p0 : i == 1 ? q.p1 : q.p2;
            std::vector<uint8_t> hx(static_cast<size_t>(x.bytes())), hy(hx.size());
            moe::plane_read(x.get(), 0, hx.data(), hx.size());
            moe::plane_read(y.get(), 0, hy.data(), hy.size());
            EXPECT_TRUE(hx == hy) << "plane p" << i << " differs between split and fused";
          }
        }
      }
  }
}

// A whole tensor of which only the last expert's blocks run (block filter): the geometry-2 MXFP4
// gate|up p0 plane is past 2 GiB, and the shared expert stored behind the routed ones (experts =
// E + 1) on geometry 0. The last expert's entries rebuild to its source blocks; the clears of the
// whole planes commit no memory.
TEST(MoeShuffleLowbit, LastExpertOfWholePlanes) {
  struct Case {
    Shape shape;
    int32_t fmt;
    Role role;
    int32_t experts;
  } cases[] = {{kShapes[1], 2, kSplit, 256}, {kShapes[0], 3, kFused, 257}};
  for (const Case& c : cases) {
    ScopedGeometry geo(c.shape.geometry);
    SCOPED_TRACE("geometry " + std::to_string(c.shape.geometry) + " format " +
                 std::to_string(c.fmt) + " experts " + std::to_string(c.experts));
    const size_t resident = resident_bytes();
    // first = experts - 1, so the host and the copies below hold only the last expert.
    const LowbitRun r = make_run(c.shape, c.fmt, c.role, c.experts, 300, c.experts - 1);
    const int64_t tensor = c.experts * r.expert_bytes();
    // A one-byte b for the fused case, which has no second source.
    Raw a(tensor), b(c.role == kSplit ? tensor : 1);
    EXPECT_EQ(hipMemcpy(a.get() + r.first * r.expert_bytes(), r.a.data(), r.a.size(),
                        hipMemcpyHostToDevice),
              hipSuccess);
    if (c.role == kSplit)
      EXPECT_EQ(hipMemcpy(b.get() + r.first * r.expert_bytes(), r.b.data(), r.b.size(),
                          hipMemcpyHostToDevice),
                hipSuccess);
    Planes p(c.fmt, true, c.experts);
    const int64_t stride = velkora_moe_lowbit_gate_up_stride(c.experts);
    {
      const uint32_t last = static_cast<uint32_t>(c.experts - 1);
      // Grid y is the expert, so only the last expert's blocks run; the clears still cover the
      // whole planes.
      vkrt::ScopedOptions o({.block_filter = [=](dim3 blk) { return blk.y == last; }});
      shuffle(r, a.get(), b.get(), p.p0.get(), p.p1.get(), p.p2.get());
    }
    // Checks every row of the last expert.
    EXPECT_EQ(count_bad_blocks(r, p.p0.get(), p.p1.get(), p.p2.get(), stride, 1), 0);
    if (c.fmt == 2) {
      // The last expert's entries in the last panel start past byte 2^31 of p0.
      const int64_t last_entry = ((r.K / 32 - 1) * stride + r.first * r.N) * 16;
      EXPECT_GT(last_entry, int64_t{1} << 31);
      EXPECT_EQ(p.p0.bytes(), 2147745792);
    }
    // The process's resident size must grow by less than a quarter of p0's size over the whole
    // case.
    EXPECT_LT(resident_bytes(), resident + static_cast<size_t>(p.p0.bytes() / 4))
        << "the plane clears commit memory";
  }
}

}  // namespace
