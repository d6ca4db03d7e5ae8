// The MoE router: kernels, their instances (one per geometry of kMoeRouterRules and tile) and the
// host entries. router_topk_softmax.h has the arithmetic and the regimes; docs/moe.md the layouts.
#include "moe/router_topk_softmax.h"

#include <velkora/device.h>
#include <velkora/dispatch.h>
#include <velkora/report.h>

#include "device/device_config.h"
#include "gemm_core/gemm_proj_core.h"
#include "device/row_math.h"

namespace velkora {
namespace {

constexpr const char* kSrc = "csrc\\moe\\router_topk_softmax";

// acc + a . b for two 16-byte vectors of eight bf16 values, summed in column order.
VK_DEVICE float dot8(vk::u32x4 a, vk::u32x4 b, float acc) {
  float fa[8], fb[8];
  rows::unpack8(a, fa);
  rows::unpack8(b, fb);
  for (int i = 0; i < 8; ++i) acc = vk::fmaf_(fa[i], fb[i], acc);
  return acc;
}

// The largest value over the wave; every lane ends with it.
VK_DEVICE uint64_t wave_max_u64(uint64_t v) {
  for (int m = 1; m < vk::kWaveSize; m <<= 1) {
    const uint64_t o = vk::shfl_xor(v, m);
    v = o > v ? o : v;
  }
  return v;
}
VK_DEVICE float wave_max(float v) {
  for (int m = 1; m < vk::kWaveSize; m <<= 1) v = vk::fmaxf_(v, vk::shfl_xor(v, m));
  return v;
}

// The selection order of (key, expert id) as one unsigned number: larger keys first, equal keys by
// the smaller id, NaN keys below every number (-0 counts as +0). 0 marks an entry already taken.
VK_DEVICE uint64_t rank_of(float key, uint32_t id) {
  const float k = key + 0.0f;
  const uint32_t u = vk::float_bits(k);
  const uint32_t ordered = k != k ? 0u : (u & 0x80000000u) ? ~u : (u | 0x80000000u);
  return (static_cast<uint64_t>(ordered) << 32) | ~id;
}

// One wave selects the k experts of one row from its E fp32 logits and writes the row's k + 1
// entries (the weight of entry k only when the geometry has no shared gate: it is then 1). Lane l
// holds the logits of experts l + 32 i. The weights are value_j / (sum of the k chosen values, in
// selection order) x scale, the values being p (rule 0) or s (rule 1).
template <int E, int K, int Slots, MoeScoring S, bool SharedGate, bool Bias>
VK_DEVICE void select_row(const float* logits, const float* bias, float* weights, int32_t* ids,
                          float scale) {
  static_assert(E % 32 == 0 && K < 32 && Slots == K + 1);
  static_assert(Bias == (S == MoeScoring::kSqrtSoftplus), "rule 1 selects with the bias");
  constexpr int kPer = E / 32;
  const uint32_t lane = vk::lane_id();
  float val[kPer];
  uint64_t rank[kPer];
#pragma unroll
  for (int i = 0; i < kPer; ++i) val[i] = vk::bits_float(vk::load4(logits + lane + 32 * i));
  if constexpr (S == MoeScoring::kSoftmax) {
    float m = val[0];
#pragma unroll
    for (int i = 1; i < kPer; ++i) m = vk::fmaxf_(m, val[i]);
    m = wave_max(m);
    float sum = 0.0f;
#pragma unroll
    for (int i = 0; i < kPer; ++i) {
      val[i] = vk::expf_(val[i] - m);
      sum += val[i];
    }
    sum = rows::wave_sum(sum);
#pragma unroll
    for (int i = 0; i < kPer; ++i) {
      val[i] = val[i] / sum;
      rank[i] = rank_of(val[i], lane + 32 * i);
    }
  } else {
#pragma unroll
    for (int i = 0; i < kPer; ++i) {
      val[i] = vk::sqrtf_(vk::softplusf_(val[i]));
      rank[i] = rank_of(val[i] + bias[lane + 32 * i], lane + 32 * i);
    }
  }

  float total = 0.0f, mine = 0.0f;
  int32_t mine_id = 0;
  for (int j = 0; j < K; ++j) {
    uint64_t best = 0;
    float best_val = 0.0f;
#pragma unroll
    for (int i = 0; i < kPer; ++i) {
      const bool more = rank[i] > best;
      best = more ? rank[i] : best;
      best_val = more ? val[i] : best_val;
    }
    const uint64_t win = wave_max_u64(best);
    const uint32_t id = ~static_cast<uint32_t>(win);
    const float v = vk::shfl(best_val, static_cast<int>(id & 31u));
#pragma unroll
    for (int i = 0; i < kPer; ++i) rank[i] = rank[i] == win ? 0 : rank[i];
    total += v;
    if (lane == static_cast<uint32_t>(j)) {
      mine = v;
      mine_id = static_cast<int32_t>(id);
    }
  }
  if (lane < static_cast<uint32_t>(K)) {
    ids[lane] = mine_id;
    weights[lane] = total == 0.0f ? 0.0f : mine / total * scale;
  } else if (lane == static_cast<uint32_t>(K)) {
    ids[K] = E;
    if constexpr (!SharedGate) weights[K] = 1.0f;
  }
}

// Stages kRows hidden rows (row-major, kRowVecs vectors each) from row0 into LDS; rows at and past
// M are zero. Every thread issues all its loads before its first LDS write: one round trip.
template <int kRows, int kRowVecs, int kThreads>
VK_DEVICE void stage_rows(vk::u32x4* lds, const vk::u32x4* x, int64_t row0, int64_t M) {
  constexpr int kVecs = kRows * kRowVecs, kPer = (kVecs + kThreads - 1) / kThreads;
  vk::u32x4 v[kPer];
#pragma unroll
  for (int i = 0; i < kPer; ++i) {
    const int at = static_cast<int>(threadIdx.x) + i * kThreads;
    const int64_t row = row0 + at / kRowVecs;
    v[i] = at < kVecs && row < M ? vk::load16(x + row * kRowVecs + at % kRowVecs) : vk::u32x4{};
  }
#pragma unroll
  for (int i = 0; i < kPer; ++i) {
    const int at = static_cast<int>(threadIdx.x) + i * kThreads;
    if (at < kVecs) lds[at] = v[i];
  }
}

// sigmoid(g . x) of the staged row `xs` with the plain gate row g (H bf16), by one wave.
template <int kRowVecs>
VK_DEVICE float shared_gate(const vk::u32x4* g, const vk::u32x4* xs) {
  static_assert(kRowVecs % 32 == 0);
  const uint32_t lane = vk::lane_id();
  vk::u32x4 gv[kRowVecs / 32];  // every load in flight before the first product
#pragma unroll
  for (int i = 0; i < kRowVecs / 32; ++i) gv[i] = vk::load16(g + lane + 32 * i);
  float acc = 0.0f;
#pragma unroll
  for (int i = 0; i < kRowVecs / 32; ++i) acc = dot8(gv[i], xs[lane + 32 * i], acc);
  return vk::sigmoidf_(rows::wave_sum(acc));
}

// Where row e of the router panel (blk32 weight form, 128-row panels) has stored chunk q of 32-column
// slice 0, in vectors; slice s adds s x 512. Its logical chunk is q ^ ((e >> 1) & 3).
template <int H>
VK_DEVICE int64_t panel_row_vec(int64_t e, uint32_t q) {
  const int64_t rr = e % 128;
  return ((e / 128) * (H / 32) * 4 + rr / 32) * 128 + (rr % 32) * 4 + q;
}

}  // namespace

// ---- kernels -------------------------------------------------------------------------------------

// Decode router. Workgroup x < E / 8 owns experts 8x .. 8x + 7: in every 32-column slice their rows
// are 512 contiguous bytes of the panel, which one wave loads with one 16-byte load a lane (lane l:
// expert 8x + l / 4, stored chunk l % 4); wave w takes slices w, w + 8, ..., so the workgroup reads
// its 8 rows once, front to back, all loads in flight at once. Partial sums meet across the four
// lanes of an expert by shuffles and across the waves in LDS (reusing the rows' space).
template <int H, int E, int TR, int TC, int Rows, int K, int Slots, MoeScoring S, bool F1,
          bool SharedGate, bool Bias, int Threads>
__global__ void __launch_bounds__(Threads)
    moe_decode_router_kernel(const vk::u32x4* x, const vk::u32x4* router_w, float* router_logits,
                             float* shared_column, int32_t stride, const float* bias,
                             float* topk_weights, int32_t* topk_ids, float scale,
                             int32_t* counters, int64_t M) {
  static_assert(TR == 128 && TC == 64 && Threads == 256 && E % 128 == 0);
  constexpr int kRowVecs = H / 8, kSlices = H / 32, kWaves = Threads / 32, kGroups = E / 8;
  constexpr int kPerWave = kSlices / kWaves;
  static_assert(kSlices % kWaves == 0);
  // The staged rows, later the waves' partial sums and the last-arrival flag: nothing else shares
  // the LDS (geometry 2's 8 rows take all 65536 bytes).
  __shared__ vk::u32x4 xs[Rows * kRowVecs];
  const uint32_t t = threadIdx.x, lane = t & 31, wave = t >> 5;
  const int64_t row0 = static_cast<int64_t>(blockIdx.y) * Rows;
  if (!SharedGate && blockIdx.x == kGroups) return;  // no gate to compute

  if (blockIdx.x == kGroups) {  // the shared expert's gate
    stage_rows<Rows, kRowVecs, Threads>(xs, x, row0, M);
    vk::lds_barrier();
    if (wave < Rows && row0 + wave < M) {
      const float gate = shared_gate<kRowVecs>(router_w + int64_t{E} * kRowVecs, xs + wave * kRowVecs);
      if (lane == 0) shared_column[(row0 + wave) * stride] = gate;
    }
    return;
  }

  // The panel loads go out first and stay in flight while the rows are staged.
  const uint32_t g = lane >> 2, q = lane & 3;
  const int64_t e = static_cast<int64_t>(blockIdx.x) * 8 + g;
  const uint32_t chunk = q ^ ((g >> 1) & 3);  // e mod 32 = 8 (x mod 4) + g
  const vk::u32x4* wp = router_w + panel_row_vec<H>(e, q);
  vk::u32x4 wv[kPerWave];
#pragma unroll
  for (int i = 0; i < kPerWave; ++i) wv[i] = vk::load16(wp + int64_t{wave + kWaves * i} * 512);
  stage_rows<Rows, kRowVecs, Threads>(xs, x, row0, M);
  vk::lds_barrier();
  float acc[Rows];
#pragma unroll
  for (int r = 0; r < Rows; ++r) acc[r] = 0.0f;
#pragma unroll
  for (int i = 0; i < kPerWave; ++i) {
    const int s = wave + kWaves * i;
#pragma unroll
    for (int r = 0; r < Rows; ++r) acc[r] = dot8(wv[i], xs[r * kRowVecs + s * 4 + chunk], acc[r]);
    // One slice at a time: the loads stay in flight, their unpacked values are not all live.
    gemm_core::PrefillTile<gemm_core::WDenseBf16>::order_before_store();
  }
#pragma unroll
  for (int r = 0; r < Rows; ++r) {
    acc[r] += vk::shfl_xor(acc[r], 1);
    acc[r] += vk::shfl_xor(acc[r], 2);
  }
  vk::lds_barrier();  // every wave is done with the rows
  float* part = reinterpret_cast<float*>(xs);  // [wave][row][expert]
  if (q == 0)
#pragma unroll
    for (int r = 0; r < Rows; ++r) part[(wave * Rows + r) * 8 + g] = acc[r];
  vk::lds_barrier();
  if (t < 8 * Rows) {
    const uint32_t r = t / 8, ge = t % 8;
    float sum = 0.0f;
    for (int w = 0; w < kWaves; ++w) sum += part[(w * Rows + r) * 8 + ge];
    if (row0 + r < M) router_logits[(row0 + r) * E + blockIdx.x * 8 + ge] = sum;
  }
  if (counters == nullptr) return;

  // The last workgroup of the row group to arrive selects, then returns the counter to 0.
  int32_t* counter = counters + blockIdx.y;
  __threadfence();
  __syncthreads();
  int32_t* last = reinterpret_cast<int32_t*>(xs);
  if (t == 0) *last = vk::atomic_add(counter, 1) == kGroups - 1;
  __syncthreads();
  if (!*last) return;
  __threadfence();
  const int64_t row = row0 + wave;
  if (wave < Rows && row < M)
    select_row<E, K, Slots, S, SharedGate, Bias>(router_logits + row * E, bias,
                                                 topk_weights + row * Slots, topk_ids + row * Slots,
                                                 scale);
  if (t == 0) vk::atomic_exch(counter, 0);
}

// Selection over given logits: one wave a row, RowsPerBlock rows a workgroup.
template <int E, int K, int Slots, MoeScoring S, bool F1, bool SharedGate, bool Bias,
          int RowsPerBlock, int Threads>
__global__ void __launch_bounds__(Threads)
    moe_topk_kernel(const float* router_logits, const float* bias, float* topk_weights,
                    int32_t* topk_ids, float scale, int64_t M) {
  static_assert(Threads == 32 * RowsPerBlock);
  const int64_t row = static_cast<int64_t>(blockIdx.x) * RowsPerBlock + (threadIdx.x >> 5);
  if (row >= M) return;
  select_row<E, K, Slots, S, SharedGate, Bias>(router_logits + row * E, bias,
                                               topk_weights + row * Slots, topk_ids + row * Slots,
                                               scale);
}

// Token-id router, Rows rows a workgroup. Every (row, slot) pair, and the shared gate of each row
// when a shared column is given, is one dot product of H; wave w takes items w, w + 8, ... and
// reads one panel row (64 bytes of each slice) per item. Ids outside 0..E-1, and every slot of a
// token id outside 0..vocab-1, are marked -1: id E, weight 0, left out of the sum.
template <int H, int E, int K, int Slots, int TR, int TC, bool F1, bool SharedGate, int Rows,
          int Threads>
__global__ void __launch_bounds__(Threads)
    moe_tid2eid_router_kernel(const vk::u32x4* x, const vk::u32x4* router_w, const int64_t* tid2eid,
                              const int32_t* token_ids, float* topk_weights, int32_t* topk_ids,
                              float* shared_column, float scale, int64_t M, int64_t vocab) {
  static_assert(TR == 128 && TC == 64 && Threads == 256 && Slots == K + 1 && K < 32);
  constexpr int kRowVecs = H / 8, kSlices = H / 32, kWaves = Threads / 32;
  constexpr int kItems = Rows * Slots, kPerWave = (kItems + kWaves - 1) / kWaves;
  static_assert(kSlices % 8 == 0 && kRowVecs % 32 == 0 && kItems <= Rows * kRowVecs * 4);
  __shared__ vk::u32x4 xs[Rows * kRowVecs];  // the rows, then the logits [row][slot] (slot k: the gate)
  __shared__ int32_t slot_ids[Rows * K];
  const uint32_t t = threadIdx.x, lane = t & 31, wave = t >> 5;
  const int64_t row0 = static_cast<int64_t>(blockIdx.x) * Rows;
  stage_rows<Rows, kRowVecs, Threads>(xs, x, row0, M);
  if (t < Rows * K) {
    const int64_t row = row0 + t / K;
    int64_t id = -1;
    if (row < M) {
      const int64_t token = token_ids[row];
      if (token >= 0 && token < vocab) id = tid2eid[token * K + t % K];
    }
    slot_ids[t] = id >= 0 && id < E ? static_cast<int32_t>(id) : -1;
  }
  vk::lds_barrier();

  float dot[kPerWave];
#pragma unroll
  for (int n = 0; n < kPerWave; ++n) {
    const int item = wave + kWaves * n, r = item / Slots, j = item % Slots;
    dot[n] = 0.0f;
    if (item >= kItems || row0 + r >= M) continue;
    const vk::u32x4* xr = xs + r * kRowVecs;
    if (j < K) {
      const int32_t e = slot_ids[r * K + j];
      if (e < 0) continue;
      const uint32_t q = lane & 3, chunk = q ^ ((e >> 1) & 3);
      const vk::u32x4* wp = router_w + panel_row_vec<H>(e, q);
      vk::u32x4 wv[kSlices / 8];  // lane l reads slices l / 4, l / 4 + 8, ..., all in flight
#pragma unroll
      for (int i = 0; i < kSlices / 8; ++i) wv[i] = vk::load16(wp + int64_t{8 * i + (lane >> 2)} * 512);
      float acc = 0.0f;
#pragma unroll
      for (int i = 0; i < kSlices / 8; ++i) acc = dot8(wv[i], xr[(8 * i + (lane >> 2)) * 4 + chunk], acc);
      dot[n] = rows::wave_sum(acc);
    } else if (SharedGate && shared_column != nullptr) {
      dot[n] = shared_gate<kRowVecs>(router_w + int64_t{E} * kRowVecs, xr);
    }
  }
  vk::lds_barrier();  // every wave is done with the rows
  float* logit = reinterpret_cast<float*>(xs);
  if (lane == 0)
#pragma unroll
    for (int n = 0; n < kPerWave; ++n)
      if (wave + kWaves * n < kItems) logit[wave + kWaves * n] = dot[n];
  vk::lds_barrier();

  const int64_t row = row0 + wave;
  if (wave >= Rows || row >= M) return;
  int32_t id = E;
  float s = 0.0f;
  if (lane < static_cast<uint32_t>(K)) {
    const int32_t e = slot_ids[wave * K + lane];
    if (e >= 0) {
      id = e;
      s = vk::sqrtf_(vk::softplusf_(logit[wave * Slots + lane]));
    }
  }
  float total = 0.0f;  // in entry order
  for (int j = 0; j < K; ++j) total += vk::shfl(s, j);
  float* w = topk_weights + row * Slots;
  if (lane < static_cast<uint32_t>(K)) {
    topk_ids[row * Slots + lane] = id;
    w[lane] = id == E || total == 0.0f ? 0.0f : s / total * scale;
  } else if (lane == static_cast<uint32_t>(K)) {
    topk_ids[row * Slots + K] = E;
    if constexpr (SharedGate) {
      if (shared_column != nullptr) shared_column[row * Slots] = logit[wave * Slots + K];
    } else {
      w[K] = 1.0f;
    }
  }
}

namespace gemm_core {

// The hidden rows into the tile layout: workgroup (x, y) copies rows y Tile + 8x .. + 7 (zeros past
// M), which fill 512 contiguous bytes of every 32-column slice of their panel; the rows go through
// LDS so that both the row-major reads and the slice-major writes are whole 16-byte vectors of
// consecutive addresses. The shared form also writes sigmoid(gate . x) of each row (waves 0..7, one
// row each) to shared_column[row x stride].
template <int H, bool Gather, int Tile, bool Shared>
__global__ void __launch_bounds__(512)
    shuffle_gathered_a_kernel(const vk::u32x4* x, GroupedGemmTiles tiles, vk::u32x4* out,
                              const vk::u32x4* gate, float* shared_column, int32_t stride) {
  static_assert(!Gather, "the gathering form is not built: nothing launches it");
  static_assert(Tile % 32 == 0 && H % 32 == 0);
  constexpr int kRowVecs = H / 8, kRows = 8, kThreads = 512;
  __shared__ vk::u32x4 xs[kRows * kRowVecs];
  const uint32_t t = threadIdx.x, lane = t & 31, wave = t >> 5;
  const int64_t M = tiles.M;
  const int64_t row0 = static_cast<int64_t>(blockIdx.y) * Tile + blockIdx.x * kRows;
  stage_rows<kRows, kRowVecs, kThreads>(xs, x, row0, M);
  vk::lds_barrier();

  // Vector v of the copy: slice v / 32, row (v / 4) mod 8, stored chunk v mod 4.
  const int64_t in_panel = row0 % Tile, rb0 = in_panel % 32;
  vk::u32x4* dst = out + ((row0 / Tile) * (H / 32) * (Tile / 32) + in_panel / 32) * 128 + rb0 * 4;
  for (int v = t; v < kRows * kRowVecs; v += kThreads) {
    const int s = v >> 5, r = (v >> 2) & 7, q = v & 3;
    const int logical = q ^ (((rb0 + r) >> 1) & 3);
    vk::store16(dst + int64_t{s} * (Tile / 32) * 128 + (v & 31), xs[r * kRowVecs + s * 4 + logical]);
  }
  if constexpr (Shared)
    if (wave < kRows && row0 + wave < M) {
      const float g = velkora::shared_gate<kRowVecs>(gate, xs + wave * kRowVecs);
      if (lane == 0) shared_column[(row0 + wave) * stride] = g;
    }
}

// The logits GEMM: one Tile x 128 block of logits (rows bm Tile.., experts bn 128..) a workgroup of
// 16 waves, laid out (Tile / 32) x (16 / (Tile / 32)); each wave owns 32 rows and 128 / (waves
// across) experts as 2 x TN WMMA tiles. A K step (32 columns) is one contiguous run of A (Tile x 32,
// the tile layout) and of W (128 x 32, the panel's slice), double-buffered in LDS with the next
// step's loads in flight during the current step's WMMAs, exactly like the projection GEMM's stages.
template <int H, int E, int Tile>
struct ProjKernel<MoeRouterLogitsConfig<H, E, Tile>> {
  using Params = typename MoeRouterLogitsConfig<H, E, Tile>::Params;
  using WStage = PrefillWeightStage<WDenseBf16>;
  static_assert(Tile == 64 || Tile == 128);
  static_assert(H % WStage::kKMultiple == 0 && E % 128 == 0);
  static constexpr int kSteps = H / 32;
  static constexpr int kAChunks = Tile * 4;  // 16-byte chunks of A per step
  static constexpr int kWChunks = 512;
  static constexpr int kStage = kAChunks + kWChunks;
  static constexpr int kWavesM = Tile / 32, kWavesN = 16 / kWavesM;
  static constexpr int kTilesN = 128 / kWavesN / 16;  // 16-column WMMA tiles per wave

  VK_DEVICE static void run(const Params& p) {
    __shared__ vk::u32x4 lds[2 * kStage];  // 24576 bytes (tile 64), 32768 (tile 128)
    const uint32_t t = threadIdx.x, lane = t & 31, wave = t >> 5;
    const uint32_t wm = wave / kWavesN, wn = wave % kWavesN;
    const uint32_t bn = blockIdx.x, bm = blockIdx.y;
    const vk::u32x4* a = reinterpret_cast<const vk::u32x4*>(p.a) + int64_t{bm} * kSteps * kAChunks;
    const bool a_thread = t < kAChunks;

    const uint32_t lr = lane & 15, sw = (lr >> 1) & 3;
    const uint32_t a_row = wm * 128 + lr * 4;
    const uint32_t b_row = kAChunks + wn * kTilesN * 64 + lr * 4;

    vk::f32x8 acc[2][kTilesN];
    for (int i = 0; i < 2; ++i)
      for (int j = 0; j < kTilesN; ++j) acc[i][j] = vk::f32x8{};

    vk::u32x4 fa{};
    typename WStage::Regs fw;
    auto fetch = [&](int step) {
      if (a_thread) fa = vk::load16(a + int64_t{step} * kAChunks + t);
      WStage::fetch(p.w, bn, kSteps, step, t, fw);
    };
    auto store = [&](vk::u32x4* stage, int step) {
      if (a_thread) stage[t] = fa;
      WStage::store(stage + kAChunks, fw, t, step);
    };
    auto compute = [&](const vk::u32x4* stage) {
      for (uint32_t ks = 0; ks < 2; ++ks) {
        const uint32_t c0 = (2 * ks) ^ sw, c1 = (2 * ks + 1) ^ sw;
        vk::i16x16 av[2], bv[kTilesN];
        for (uint32_t i = 0; i < 2; ++i)
          av[i] = PrefillTile<WDenseBf16>::join(stage[a_row + i * 64 + c0], stage[a_row + i * 64 + c1]);
        for (uint32_t j = 0; j < kTilesN; ++j)
          bv[j] = PrefillTile<WDenseBf16>::join(stage[b_row + j * 64 + c0], stage[b_row + j * 64 + c1]);
        for (int i = 0; i < 2; ++i)
          for (int j = 0; j < kTilesN; ++j) acc[i][j] = vk::wmma_bf16(av[i], bv[j], acc[i][j]);
        if (ks == 0) PrefillTile<WDenseBf16>::order_before_store();
      }
    };

    fetch(0);
    store(lds, 0);
    vk::lds_barrier();
#pragma clang loop unroll(disable)
    for (int step = 0; step + 1 < kSteps; ++step) {
      const vk::u32x4* cur = lds + (step & 1) * kStage;
      vk::u32x4* next = lds + ((step & 1) ^ 1) * kStage;
      fetch(step + 1);
      compute(cur);
      PrefillTile<WDenseBf16>::order_before_store();
      store(next, step + 1);
      vk::lds_barrier();
    }
    compute(lds + ((kSteps - 1) & 1) * kStage);

    // Lane l, register r of a WMMA tile: row 2r + l / 16, column l % 16; 16 lanes write 64
    // contiguous bytes of a row.
    const int64_t row0 = int64_t{bm} * Tile + wm * 32;
    const int64_t col0 = int64_t{bn} * 128 + wn * kTilesN * 16 + lr;
    for (int i = 0; i < 2; ++i)
      for (int r = 0; r < 8; ++r) {
        const int64_t row = row0 + i * 16 + 2 * r + (lane >> 4);
        if (row >= p.M) continue;
        for (int j = 0; j < kTilesN; ++j)
          vk::store4(p.c + row * E + col0 + j * 16, vk::float_bits(acc[i][j][r]));
      }
  }
};

// ---- launchers -----------------------------------------------------------------------------------

template <class G, int Tile>
void launch_moe_router_logits(const GroupedGemmTiles& tiles, const vk::bf16* hidden_shuffled,
                              const vk::bf16* router_w, float* router_logits, hipStream_t stream) {
  using S = MoeShape<G>;
  using Cfg = MoeRouterLogitsConfig<static_cast<int>(S::H), static_cast<int>(S::E), Tile>;
  const int64_t M = tiles.M;
  if (M <= 0) return;
  const typename Cfg::Params params{hidden_shuffled, router_w, router_logits, M, S::E};
  (void)vk::launch<&gemm_kernel<Cfg>>(
      dim3(static_cast<uint32_t>(S::E / 128), static_cast<uint32_t>((M + Tile - 1) / Tile), 1),
      dim3(Cfg::Sched::kThreads, 1, 1), 0, stream, params);
}

template <int H, int Tile, bool Shared>
void launch_shuffle_gathered_a(const vk::bf16* x, const GroupedGemmTiles& tiles,
                               vk::bf16* hidden_shuffled, const vk::bf16* gate,
                               float* shared_column, int32_t stride, hipStream_t stream) {
  const int64_t M = tiles.M;
  if (M <= 0) return;
  (void)vk::launch<&shuffle_gathered_a_kernel<H, false, Tile, Shared>>(
      dim3(Tile / 8, static_cast<uint32_t>((M + Tile - 1) / Tile), 1), dim3(512, 1, 1), 0, stream,
      reinterpret_cast<const vk::u32x4*>(x), tiles, reinterpret_cast<vk::u32x4*>(hidden_shuffled),
      reinterpret_cast<const vk::u32x4*>(gate), shared_column, stride);
}

using RouterLogitsFn = void(const GroupedGemmTiles&, const vk::bf16*, const vk::bf16*, float*,
                            hipStream_t);
using ShuffleHiddenFn = void(const vk::bf16*, const GroupedGemmTiles&, vk::bf16*, const vk::bf16*,
                             float*, int32_t, hipStream_t);

template <class G>
void dispatch_moe_router_logits_by_tile(int32_t tile_rows, const GroupedGemmTiles& tiles,
                                        const vk::bf16* hidden_shuffled, const vk::bf16* router_w,
                                        float* router_logits, hipStream_t stream) {
  static constexpr auto kByTile = variant_table<RouterLogitsFn, 64, 128>(
      []<int32_t T>() { return &launch_moe_router_logits<G, T>; });
  dispatch_variant(kByTile, tile_rows, tiles, hidden_shuffled, router_w, router_logits, stream);
}

template <class G>
void dispatch_shuffle_gathered_a_by_tile(int32_t tile_rows, const vk::bf16* x,
                                         const GroupedGemmTiles& tiles, vk::bf16* hidden_shuffled,
                                         const vk::bf16* gate, float* shared_column,
                                         int32_t stride, hipStream_t stream) {
  static constexpr auto kByTile = variant_table<ShuffleHiddenFn, 64, 128>([]<int32_t T>() {
    return &launch_shuffle_gathered_a<static_cast<int>(MoeShape<G>::H), T,
                                      moe_router_rule<G>().shared_gate>;
  });
  dispatch_variant(kByTile, tile_rows, x, tiles, hidden_shuffled, gate, shared_column, stride,
                   stream);
}

}  // namespace gemm_core

template <class G, int Rows>
bool launch_moe_decode_router(const vk::bf16* x, const vk::bf16* router_w, float* router_logits,
                              float* shared_column, const float* bias, float* topk_weights,
                              int32_t* topk_ids, float scale, int64_t M, hipStream_t stream) {
  using S = MoeShape<G>;
  constexpr MoeRouterRule R = moe_router_rule<G>();
  const int64_t groups = M > 0 ? (M + Rows - 1) / Rows : 0;
  int32_t* slot = groups <= kSplitkMaxTiles ? splitk_counter_slot(static_cast<int32_t>(groups)) : nullptr;
  if (groups == 0) return false;
  (void)vk::launch<&moe_decode_router_kernel<S::H, S::E, kRouterTileRows, kRouterTileCols, Rows,
                                             S::k, S::kSlots, R.scoring, R.flag1, R.shared_gate,
                                             R.bias, kRouterThreads>>(
      dim3(static_cast<uint32_t>(S::E / 8 + 1), static_cast<uint32_t>(groups), 1),
      dim3(kRouterThreads, 1, 1), 0, stream, reinterpret_cast<const vk::u32x4*>(x),
      reinterpret_cast<const vk::u32x4*>(router_w), router_logits, shared_column,
      static_cast<int32_t>(S::kSlots), bias, topk_weights, topk_ids, scale, slot, M);
  return slot != nullptr;
}

template <class G>
void launch_moe_topk(const float* router_logits, const float* bias, float* topk_weights,
                     int32_t* topk_ids, float scale, int64_t M, hipStream_t stream) {
  using S = MoeShape<G>;
  constexpr MoeRouterRule R = moe_router_rule<G>();
  if (M <= 0) return;
  (void)vk::launch<&moe_topk_kernel<S::E, S::k, S::kSlots, R.scoring, R.flag1, R.shared_gate,
                                    R.bias, kTopkRowsPerBlock, kRouterThreads>>(
      dim3(static_cast<uint32_t>((M + kTopkRowsPerBlock - 1) / kTopkRowsPerBlock), 1, 1),
      dim3(kRouterThreads, 1, 1), 0, stream, router_logits, bias, topk_weights, topk_ids, scale,
      M);
}

template <class G>
void launch_moe_tid2eid_router(const vk::bf16* x, const vk::bf16* router_w, const int64_t* tid2eid,
                               const int32_t* token_ids, float* topk_weights, int32_t* topk_ids,
                               float* shared_column, float scale, int64_t M, hipStream_t stream) {
  using S = MoeShape<G>;
  constexpr MoeRouterRule R = moe_router_rule<G>();
  if (M <= 0) return;
  (void)vk::launch<&moe_tid2eid_router_kernel<S::H, S::E, S::k, S::kSlots, kRouterTileRows,
                                              kRouterTileCols, R.flag1, R.shared_gate,
                                              kTid2eidRowsPerBlock, kRouterThreads>>(
      dim3(static_cast<uint32_t>((M + kTid2eidRowsPerBlock - 1) / kTid2eidRowsPerBlock), 1, 1),
      dim3(kRouterThreads, 1, 1), 0, stream, reinterpret_cast<const vk::u32x4*>(x),
      reinterpret_cast<const vk::u32x4*>(router_w), tid2eid, token_ids, topk_weights, topk_ids,
      shared_column, scale, M, model_config_of(G::id).vocab);
}

// ---- entries -------------------------------------------------------------------------------------

namespace {

// The routing pointers of geometry G over a panel: the shared column (geometries 0, 3), the bias
// (geometry 2, behind the E x H panel) and the plain gate row (geometries 0, 3, at the same place).
template <class G>
struct RouterPointers {
  static constexpr MoeRouterRule R = moe_router_rule<G>();
  static constexpr int64_t kTail = MoeShape<G>::E * MoeShape<G>::H;  // bf16 values
  static float* shared_column(float* topk_weights) {
    return R.shared_gate && topk_weights ? topk_weights + MoeShape<G>::k : nullptr;
  }
  static const float* bias(const vk::bf16* router_w) {
    return R.bias ? reinterpret_cast<const float*>(router_w + kTail) : nullptr;
  }
  static const vk::bf16* gate(const vk::bf16* router_w) {
    return R.shared_gate ? router_w + kTail : nullptr;
  }
};

// The tile map of the copy and the logits GEMM: M, every other field zero.
GroupedGemmTiles rows_only_tile_map(int64_t M) {
  GroupedGemmTiles tiles{};
  tiles.M = M;
  return tiles;
}

template <class G>
void shuffle_hidden(const vk::bf16* x, const vk::bf16* router_w, float* topk_weights,
                    vk::bf16* hidden_shuffled, int64_t M, hipStream_t stream) {
  using P = RouterPointers<G>;
  const MoeTileConfig c = moe_tile_config(M);
  if (!c.lds) return;
  if (router_w == nullptr) fatal(kSrc, kShuffleNoWeightLine, "moe_shuffle_hidden: router_w is required");
  if (hidden_shuffled == nullptr)
    fatal(kSrc, kShuffleNoCopyLine,
          "moe_shuffle_hidden: hidden_shuffled is required at M=%lld; size it with "
          "moe_router_shuffle_bytes(M)",
          static_cast<long long>(M));
  gemm_core::dispatch_shuffle_gathered_a_by_tile<G>(
      c.tile_rows, x, rows_only_tile_map(M), hidden_shuffled, P::gate(router_w),
      P::shared_column(topk_weights), P::R.shared_gate ? static_cast<int32_t>(MoeShape<G>::kSlots) : 0,
      stream);
}

}  // namespace

void moe_shuffle_hidden(const vk::bf16* x, const vk::bf16* router_w, float* topk_weights,
                        vk::bf16* hidden_shuffled, int64_t M, hipStream_t stream) {
  with_moe_geometry([&](auto g) {
    shuffle_hidden<decltype(g)>(x, router_w, topk_weights, hidden_shuffled, M, stream);
  });
}

void moe_router(const vk::bf16* x, const vk::bf16* router_w, float* topk_weights, int32_t* topk_ids,
                float* router_logits, vk::bf16* hidden_shuffled, int64_t M, hipStream_t stream) {
  with_moe_geometry([&](auto g) {
    using G = decltype(g);
    using P = RouterPointers<G>;
    if (router_w == nullptr) fatal(kSrc, kRouterNoWeightLine, "moe_router: router_w is required");
    const MoeTileConfig c = moe_tile_config(M);
    const float* bias = P::bias(router_w);
    if (!c.lds) {
      const bool selected =
          M == 1 ? launch_moe_decode_router<G, 1>(x, router_w, router_logits,
                                                  P::shared_column(topk_weights), bias,
                                                  topk_weights, topk_ids, P::R.scale, M, stream)
                 : launch_moe_decode_router<G, 8>(x, router_w, router_logits,
                                                  P::shared_column(topk_weights), bias,
                                                  topk_weights, topk_ids, P::R.scale, M, stream);
      if (!selected)
        launch_moe_topk<G>(router_logits, bias, topk_weights, topk_ids, P::R.scale, M, stream);
      return;
    }
    shuffle_hidden<G>(x, router_w, topk_weights, hidden_shuffled, M, stream);
    gemm_core::dispatch_moe_router_logits_by_tile<G>(c.tile_rows, rows_only_tile_map(M),
                                                     hidden_shuffled, router_w, router_logits,
                                                     stream);
    launch_moe_topk<G>(router_logits, bias, topk_weights, topk_ids, P::R.scale, M, stream);
  });
}

void moe_router_tid2eid(const vk::bf16* x, const vk::bf16* router_w, const int64_t* tid2eid,
                        const int32_t* token_ids, float* topk_weights, int32_t* topk_ids,
                        vk::bf16* hidden_shuffled, int64_t M, hipStream_t stream) {
  with_moe_geometry([&](auto g) {
    using G = decltype(g);
    using P = RouterPointers<G>;
    if (router_w == nullptr)
      fatal(kSrc, kTid2eidNoWeightLine, "moe_router_tid2eid: router_w is required");
    float* shared = P::shared_column(topk_weights);
    if (moe_tile_config(M).lds) {
      shuffle_hidden<G>(x, router_w, topk_weights, hidden_shuffled, M, stream);
      shared = nullptr;  // the copy wrote the shared gate
    }
    launch_moe_tid2eid_router<G>(x, router_w, tid2eid, token_ids, topk_weights, topk_ids, shared,
                                 P::R.scale, M, stream);
  });
}

// The launchers of every MoE geometry, for callers outside this unit (the header declares them).
#define VELKORA_ROUTER_LAUNCHERS(G)                                                                \
  template bool launch_moe_decode_router<G, 1>(const vk::bf16*, const vk::bf16*, float*, float*,   \
                                               const float*, float*, int32_t*, float, int64_t,     \
                                               hipStream_t);                                       \
  template bool launch_moe_decode_router<G, 8>(const vk::bf16*, const vk::bf16*, float*, float*,   \
                                               const float*, float*, int32_t*, float, int64_t,     \
                                               hipStream_t);                                       \
  template void launch_moe_topk<G>(const float*, const float*, float*, int32_t*, float, int64_t,   \
                                   hipStream_t);                                                   \
  template void launch_moe_tid2eid_router<G>(const vk::bf16*, const vk::bf16*, const int64_t*,    \
                                              const int32_t*, float*, int32_t*, float*, float,     \
                                              int64_t, hipStream_t);                               \
  template void gemm_core::dispatch_moe_router_logits_by_tile<G>(                                  \
      int32_t, const GroupedGemmTiles&, const vk::bf16*, const vk::bf16*, float*, hipStream_t);    \
  template void gemm_core::dispatch_shuffle_gathered_a_by_tile<G>(                                 \
      int32_t, const vk::bf16*, const GroupedGemmTiles&, vk::bf16*, const vk::bf16*, float*,       \
      int32_t, hipStream_t);
VELKORA_ROUTER_LAUNCHERS(Qwen36MoeA3B)
VELKORA_ROUTER_LAUNCHERS(DeepSeekV4Flash)
VELKORA_ROUTER_LAUNCHERS(Qwen38FlashNext)
#undef VELKORA_ROUTER_LAUNCHERS

}  // namespace velkora
