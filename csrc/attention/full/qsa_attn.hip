// QSA prefill attention (qsa_attn.h; docs/qsa.md). The kernel is built from the paged prefill's
// device pieces (paged_prefill_kernel.h): its padded key rows and [d][slot] value stages, the
// WMMA score and P V steps and the online softmax of a 16-row score tile.
//
// Block (x, y): tile x / 4, key/value head y, query heads 12 y + 3 (x mod 4) .. + 2, the 12 rows
// (head g, query row i at row 4 g + i) of one 16-row WMMA tile. Cells are visited 16 a step. Wave
// w scores the tile over values 32 w .. 32 w + 31 (two WMMAs); waves 1..7 leave their partial
// scores in LDS and wave 0 adds them in wave order, masks and runs the softmax; then every wave
// multiplies the weights into its 32 output columns. The next step's keys and values are loaded
// into registers during the step and written to the other stage at its end.
#include "attention/full/qsa_attn.h"

#include <velkora/device.h>
#include <velkora/report.h>

#include <limits>

#include "attention/full/paged_prefill_kernel.h"
#include "cache/kv_layout.h"
#include "device/checks.h"
#include "device/geometry.h"

namespace velkora {

namespace qsa {

constexpr int kThreads = 256;
constexpr int kWaves = kThreads / vk::kWaveSize;
constexpr int kHeads = 3;  // query heads a block
constexpr int kRows = kHeads * static_cast<int>(kQsaQTile);  // score rows in use (of 16)

// LDS of a block: keys and values of a step in two stages each (step i in stage i % 2), the
// partial scores of waves 1..7 (which the step's weights replace once wave 0 has read them) and
// the rows' rescale factors (after the key loop: the row sums). After the loop key stage 0 holds
// the output rows on their way out.
template <int D>
struct alignas(16) QsaLds {
  vk::bf16 k[2][16 * (D + 8)];  // [cell][d], rows padded by a chunk as in PrefillLds
  vk::bf16 v[2][D * 16];        // [d][cell]
  union {
    float part[kWaves - 1][8 * vk::kWaveSize];  // [wave - 1][e, lane]
    vk::bf16 p[16 * 16];                        // [row][cell]
  };
  float alpha[16];
};
static_assert(sizeof(QsaLds<256>) == 40512);

// Cell c of a tile's axis: its page and slot, page -1 when no row sees it (past the tile's cells,
// a position outside 0 .. kv_len - 1, or a negative block-table entry).
struct Cell {
  int32_t page, slot;
};
VK_DEVICE Cell describe(int64_t c, int64_t cells, const int32_t* axis, const int32_t* table,
                        int64_t kv_len) {
  if (c >= cells) return {-1, 0};
  const int64_t pos = axis[c];
  if (pos < 0 || pos >= kv_len) return {-1, 0};
  const int32_t page = table[kv::slot_page(pos)];
  return {page < 0 ? -1 : page, static_cast<int32_t>(kv::slot_offset(pos))};
}
// The cell lane `src` (uniform) describes, in every lane: v_readlane on the GPU, so the cell's
// page, slot and addresses are scalar.
VK_DEVICE int lane_value(int v, int src) {
#if defined(VK_GPU_CODE)
  return __builtin_amdgcn_readlane(v, src);
#else
  return vk::shfl(v, src);
#endif
}
VK_DEVICE Cell cell_from(const Cell& mine, int lane) {
  return {lane_value(mine.page, lane), lane_value(mine.slot, lane)};
}

// A thread's share of a step: key chunks 8 lane .. of cells `wave` and `wave` + 8, and value d = t
// of the four groups of four cells.
struct StepRegs {
  vk::u32x4 k[2];
  vk::u32x2 v[4];
};

template <int HKV, int D>
VK_DEVICE void step_load(StepRegs& r, const Cell& mine, const vk::bf16* k_cache,
                         const vk::bf16* v_cache, int head, int wave, int lane, int t) {
  static_assert(D == 8 * vk::kWaveSize && D == kThreads, "a key row a wave, a value row a thread");
#pragma unroll
  for (int i = 0; i < 2; ++i) {
    const Cell c = cell_from(mine, wave + 8 * i);
    r.k[i] = c.page >= 0 ? vk::load16(k_cache + kv::key_offset(c.page, head, c.slot, 8 * lane, HKV, D))
                         : vk::u32x4{0, 0, 0, 0};
  }
#pragma unroll
  for (int g = 0; g < 4; ++g) {
    Cell c[4];
#pragma unroll
    for (int j = 0; j < 4; ++j) c[j] = cell_from(mine, 4 * g + j);
    const bool run = c[0].page >= 0 && c[0].slot % 4 == 0 && c[3].page == c[0].page &&
                     c[1].page == c[0].page && c[2].page == c[0].page && c[1].slot == c[0].slot + 1 &&
                     c[2].slot == c[0].slot + 2 && c[3].slot == c[0].slot + 3;
    if (run) {  // one aligned run of four slots: one 8-byte load
      r.v[g] = vk::load8(v_cache + kv::value_offset(c[0].page, head, c[0].slot, t, HKV, D));
    } else {
      uint32_t h[4];
#pragma unroll
      for (int j = 0; j < 4; ++j)
        h[j] = c[j].page >= 0
                   ? v_cache[kv::value_offset(c[j].page, head, c[j].slot, t, HKV, D)].bits
                   : 0u;
      r.v[g] = vk::u32x2{h[0] | h[1] << 16, h[2] | h[3] << 16};
    }
  }
}

template <int D>
VK_DEVICE void step_store(const StepRegs& r, QsaLds<D>& lds, int buf, int wave, int lane, int t) {
#pragma unroll
  for (int i = 0; i < 2; ++i)
    prefill::lds_store16(lds.k[buf] + (wave + 8 * i) * (D + 8) + 8 * lane, r.k[i]);
#pragma unroll
  for (int g = 0; g < 4; ++g)
    *static_cast<vk::u32x2*>(__builtin_assume_aligned(lds.v[buf] + t * 16 + 4 * g, 8)) = r.v[g];
}

// Wave 0's visibility bits of a step: bit e for row 2 e + half (of the 16) and cell `col`.
VK_DEVICE uint32_t visible(const Cell& mine, int64_t c, const int8_t* mask_rows, int64_t mask_stride,
                           int half) {
  uint32_t bits = 0;
  if (mine.page < 0) return 0;
#pragma unroll
  for (int e = 0; e < 8; ++e) {
    const int row = 2 * e + half;
    if (row < kRows && mask_rows[(row % kQsaQTile) * mask_stride + c] != 0) bits |= 1u << e;
  }
  return bits;
}

}  // namespace qsa

template <int64_t HQ, int64_t HKV, int64_t D, int64_t PAGE, int TR, bool AUX>
__global__ void __launch_bounds__(256) qsa_prefill_attn_kernel(
    const vk::bf16* q, const vk::bf16* k_cache, const vk::bf16* v_cache, vk::bf16* out,
    const int32_t* in0, const int32_t* in1, int64_t s0, float scale, const int32_t* in2,
    const int8_t* mask, int64_t mask_stride, const int32_t* in3, const int32_t* in4, int64_t s1,
    const vk::bf16* aux, int64_t aux_s0, int64_t aux_s1) {
  using namespace qsa;
  static_assert(PAGE == kv::kPage && TR == 16 && HQ / HKV == 4 * kHeads && kRows <= TR,
                "three query heads of four rows in one 16-row tile");
  __shared__ QsaLds<D> lds;
  const int t = static_cast<int>(threadIdx.x);
  const int lane = static_cast<int>(vk::lane_id());
  const int wave = vk::readfirstlane(t / vk::kWaveSize);
  const int col = lane % 16, half = lane / 16;
  const int head = static_cast<int>(blockIdx.y);
  const int64_t tile = blockIdx.x / 4;
  const int h0 = static_cast<int>((HQ / HKV) * head + kHeads * (blockIdx.x % 4));
  const int64_t row0 = tile * kQsaQTile;  // the tile's first query row

  const int64_t req = in2[tile];
  const int64_t kv_len = in1[req];
  const int64_t cells = in4[tile] < 0 ? 0 : in4[tile];
  const int32_t* axis = in3 + tile * s1;
  const int32_t* table = in0 + req * s0;
  const int8_t* mask_rows = mask + row0 * mask_stride;
  const int steps = vk::readfirstlane(static_cast<int>((cells + 15) / 16));

  // A operands of this wave's values: row `col` of the tile (rows past the 12 read row 11's query;
  // their scores are masked and their outputs never stored).
  const int arow = col < kRows ? col : kRows - 1;
  const vk::bf16* qrow = q + ((row0 + arow % kQsaQTile) * HQ + h0 + arow / kQsaQTile) * D + 32 * wave;
  vk::i16x16 qa[2];
#pragma unroll
  for (int h = 0; h < 2; ++h) qa[h] = prefill::join(vk::load16(qrow + 16 * h), vk::load16(qrow + 16 * h + 8));

  vk::f32x8 o[2] = {vk::f32x8{0, 0, 0, 0, 0, 0, 0, 0}, vk::f32x8{0, 0, 0, 0, 0, 0, 0, 0}};
  float m_own = prefill::kLowest, l_own = 0.0f;  // wave 0: the softmax of row 2 (col / 2) + half
  const float sl2 = scale * prefill::kLog2e;

  StepRegs regs;
  Cell cell = describe(col, cells, axis, table, kv_len);  // lane: cell `col` of the step
  uint32_t vis = wave == 0 ? visible(cell, col, mask_rows, mask_stride, half) : 0;
  if (steps > 0) {
    step_load<HKV, D>(regs, cell, k_cache, v_cache, head, wave, lane, t);
    step_store<D>(regs, lds, 0, wave, lane, t);
  }
  for (int s = 0; s < steps; ++s) {
    const int buf = s & 1;
    vk::lds_barrier();
    const bool next = s + 1 < prefill::fresh(steps);
    Cell cell_next = {-1, 0};
    uint32_t vis_next = 0;
    if (next) {
      const int64_t c = 16 * static_cast<int64_t>(s + 1) + col;
      cell_next = describe(c, cells, axis, table, kv_len);
      step_load<HKV, D>(regs, cell_next, k_cache, v_cache, head, wave, lane, t);
      if (wave == 0) vis_next = visible(cell_next, c, mask_rows, mask_stride, half);
    }

    // Partial scores over this wave's 32 values.
    const vk::bf16* kb = lds.k[0] + vk::readfirstlane(buf * 16 * (D + 8)) + col * (D + 8) + 32 * wave;
    vk::f32x8 acc = {0, 0, 0, 0, 0, 0, 0, 0};
#pragma unroll
    for (int h = 0; h < 2; ++h)
      acc = vk::wmma_bf16(qa[h], prefill::join(prefill::lds_load16(kb + 16 * h),
                                               prefill::lds_load16(kb + 16 * h + 8)),
                          acc);
    if (wave > 0)
#pragma unroll
      for (int e = 0; e < 8; ++e) lds.part[wave - 1][e * vk::kWaveSize + lane] = acc[e];
    vk::lds_barrier();

    if (wave == 0) {
      float sc[8];
#pragma unroll
      for (int e = 0; e < 8; ++e) {
        float x = acc[e];
#pragma unroll
        for (int w = 0; w < kWaves - 1; ++w) x += lds.part[w][e * vk::kWaveSize + lane];
        sc[e] = (vis >> e) & 1u ? x * sl2 : prefill::kNegInf;
      }
      const float alpha = prefill::softmax_tile(sc, m_own, l_own, col, lds.p + half * 16 + col);
      if (col % 2 == 0) lds.alpha[2 * (col / 2) + half] = alpha;
    }
    vk::lds_barrier();

    // O = alpha O + P V over this wave's column tiles 2 wave and 2 wave + 1.
    vk::f32x8 alpha;
#pragma unroll
    for (int e = 0; e < 8; ++e) alpha[e] = lds.alpha[2 * e + half];
    bool ones = true;
#pragma unroll
    for (int e = 0; e < 8; ++e) ones = ones && alpha[e] == 1.0f;
    if (vk::ballot(!ones) != 0)
#pragma unroll
      for (int b = 0; b < 2; ++b) o[b] *= alpha;
    const vk::i16x16 pa =
        prefill::join(prefill::lds_load16(lds.p + col * 16), prefill::lds_load16(lds.p + col * 16 + 8));
#pragma unroll
    for (int b = 0; b < 2; ++b) {
      const vk::bf16* vp = lds.v[0] + vk::readfirstlane(buf * D * 16) + ((2 * wave + b) * 16 + col) * 16;
      o[b] = vk::wmma_bf16(pa, prefill::join(prefill::lds_load16(vp), prefill::lds_load16(vp + 8)),
                           o[b]);
    }
    if (next) step_store<D>(regs, lds, buf ^ 1, wave, lane, t);
    cell = cell_next;
    vis = vis_next;
  }
  vk::lds_barrier();
  if (wave == 0 && col % 2 == 0) lds.alpha[2 * (col / 2) + half] = l_own;
  vk::lds_barrier();

  // Normalise, gate and stage the rows (key stage 0 as [row][d]), then store the 12 rows in
  // 16-byte chunks.
  vk::bf16* stage = lds.k[0];
#pragma unroll
  for (int e = 0; e < 8; ++e) {
    const int row = 2 * e + half;
    const float l = lds.alpha[row];
    const float inv = l > 0.0f ? 1.0f / l : 0.0f;
#pragma unroll
    for (int b = 0; b < 2; ++b) {
      const int d = (2 * wave + b) * 16 + col;
      float x = o[b][e] * inv;
      if constexpr (AUX) {
        if (row < kRows) {
          const int64_t qr = row0 + row % kQsaQTile, h = h0 + row / kQsaQTile;
          x *= vk::sigmoidf_(aux[qr * aux_s0 + h * aux_s1 + d].to_float());
        }
      }
      stage[row * D + d] = vk::to_bf16(x);
    }
  }
  vk::lds_barrier();
  constexpr int kChunks = kRows * D / 8;
#pragma unroll
  for (int i = 0; i < (kChunks + kThreads - 1) / kThreads; ++i) {
    const int c = t + i * kThreads;
    if (c < kChunks) {
      const int row = c / (D / 8), ch = c % (D / 8);
      vk::store16(out + ((row0 + row % kQsaQTile) * HQ + h0 + row / kQsaQTile) * D + 8 * ch,
                  prefill::lds_load16(stage + row * D + 8 * ch));
    }
  }
}

namespace {

constexpr const char* kSrc = "csrc\\attention\\full\\qsa_attn";
constexpr int kCountLine = 30;  // negative or oversized counts and strides
constexpr int kNullLine = 31;   // null buffers the launch reads or writes
constexpr int kAlignLine = 32;  // buffers of the 16-byte accesses
constexpr int kShapeLine = 49;

constexpr int64_t kHQ = 24, kHKV = 2, kD = 256, kTileRows = 16;
constexpr int64_t kQuarters = 4;  // blocks a tile and key/value head

void count_at_most(const char* op, const char* name, int64_t v, int64_t max) {
  check_count(v, max, kSrc, kCountLine, op, name);
}
void present(const char* op, const char* name, const void* p) {
  check_not_null(p, kSrc, kNullLine, op, name);
}
void vectors(const char* op, const char* name, const void* p) {
  check_not_null(p, kSrc, kNullLine, op, name);
  check_aligned16(p, kSrc, kAlignLine, op, name);
}

template <bool Aux>
void launch(const vk::bf16* q, const vk::bf16* k_cache, const vk::bf16* v_cache, vk::bf16* out,
            const int32_t* in0, const int32_t* in1, int64_t s0, int64_t n, float scale,
            const int32_t* in2, const int8_t* mask, int64_t mask_stride, const int32_t* in3,
            const int32_t* in4, int64_t s1, const PagedPrefillRecord& aux, hipStream_t stream) {
  (void)vk::launch<&qsa_prefill_attn_kernel<kHQ, kHKV, kD, kv::kPage, kTileRows, Aux>>(
      dim3(static_cast<uint32_t>(kQuarters * n), static_cast<uint32_t>(kHKV)), dim3(qsa::kThreads),
      0, stream, q, k_cache, v_cache, out, in0, in1, s0, scale, in2, mask, mask_stride, in3, in4, s1,
      aux.extra, aux.extra_a, aux.extra_b);
}

}  // namespace

void qwen4exp_qsa_attn_prefill(const vk::bf16* q, const vk::bf16* k_cache, const vk::bf16* v_cache,
                               vk::bf16* out, const int32_t* in0, const int32_t* in1,
                               const void* reserved, int64_t s0, int64_t n, float scale,
                               const int32_t* in2, const int8_t* mask, int64_t mask_stride,
                               const int32_t* in3, const int32_t* in4, int64_t s1, int64_t page,
                               const PagedPrefillRecord* aux, hipStream_t stream) {
  (void)reserved;
  if (n == 0) return;
  if (page != kv::kPage) fail_kv_page(page);
  const int32_t g = active_geometry();
  if (g == kDeepSeekV4Flash)
    fatal(kSrc, kShapeLine, "qwen4exp_qsa_attn_prefill: no QSA tile for this head shape");
  if (g != kQwen38FlashNext) fail_geometry(g);
  constexpr const char* op = "qwen4exp_qsa_attn_prefill";
  count_at_most(op, "n", n, kMaxGridX / kQuarters);
  count_at_most(op, "s0", s0, std::numeric_limits<int64_t>::max());
  count_at_most(op, "mask_stride", mask_stride, std::numeric_limits<int64_t>::max());
  count_at_most(op, "s1", s1, std::numeric_limits<int64_t>::max());
  vectors(op, "q", q);
  vectors(op, "k_cache", k_cache);
  vectors(op, "v_cache", v_cache);
  vectors(op, "out", out);
  present(op, "in0", in0);
  present(op, "in1", in1);
  present(op, "in2", in2);
  present(op, "mask", mask);
  present(op, "in3", in3);
  present(op, "in4", in4);
  if (aux)
    launch<true>(q, k_cache, v_cache, out, in0, in1, s0, n, scale, in2, mask, mask_stride, in3, in4,
                 s1, *aux, stream);
  else
    launch<false>(q, k_cache, v_cache, out, in0, in1, s0, n, scale, in2, mask, mask_stride, in3,
                  in4, s1, PagedPrefillRecord{nullptr, 0, 0}, stream);
}

int64_t qwen4exp_qsa_q_tile() {
  const int32_t g = active_geometry();
  if (g < 0) fail_geometry(g);
  return kQsaQTile;
}

}  // namespace velkora
