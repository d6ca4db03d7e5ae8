// The paged prefill attention kernel template, its work split, LDS plan and device helpers. The
// full-attention entries (paged_flash_attn_gqa_prefill.hip) and the latent attention of geometry 2
// (attention/mla/mla_attn.hip) compile their instances from it. docs/paged_prefill.md describes
// the arguments, the work of a thread block and the numerics; docs/mla_attention.md the latent
// instances; docs/kv_cache.md the page layout.
#pragma once

#include <velkora/device.h>

#include <type_traits>
#include <utility>

#include "attention/full/paged_prefill.h"
#include "cache/kv_layout.h"

namespace velkora {

namespace prefill {

constexpr int kThreads = 512;
constexpr int kWaves = kThreads / vk::kWaveSize;
constexpr float kLog2e = 1.4426950408889634f;
constexpr float kNegInf = -__builtin_inff();
constexpr float kLowest = -3.40282347e38f;  // the lowest finite float

template <bool I8>
using KvElem = std::conditional_t<I8, int8_t, vk::bf16>;

// The work split of one thread block (16 waves) for a head shape.
template <int HQ, int HKV, int D>
struct PrefillShape {
  static constexpr int G = HQ / HKV;                         // query heads a key/value head
  static constexpr int QB = prefill_q_block_of(HQ, HKV, D);  // query tokens a block
  static constexpr int R = QB * G;                           // query rows a block
  static constexpr int RT = R / 16;                          // row tiles (one score tile each)
  static constexpr int CT = D / 16;                          // output column tiles
  static constexpr int RTW = RT / 4;                         // row tiles a wave in P V
  static constexpr int CTW = CT / 4;                         // column tiles a wave in P V
  static constexpr int KCH = D / 8;                          // 16-byte chunks of a bf16 key row
  static constexpr int KROW = D + 8;                         // LDS key row: D values, a pad chunk
  static constexpr int STAGE = 16 * D / 8 / kThreads;        // chunks a thread stages a page
  static_assert(QB > 0 && R % 64 == 0 && RT <= kWaves, "row tiles: a multiple of 4, at most 16");
  static_assert(D % 256 == 0 && KCH >= 16, "head size: whole 16-byte chunks for every thread");
};

// LDS of a block. Between two barriers the block scores page i and multiplies the probabilities of
// page i - 1 into the values, while the next page is staged: keys in two stages (page i % 2),
// values in three (page i % 3), probabilities and rescale factors in two. After the key loop the
// stages hold the output rows on their way out. A key row is padded by one 16-byte chunk, so the 16
// slots a WMMA B operand reads start in different banks and every key step is a fixed offset from
// the lane's row.
template <int R, int D>
struct alignas(16) PrefillLds {
  union {
    struct {
      vk::bf16 k[2][16 * (D + 8)];  // [slot][d], rows of D + 8 values
      vk::bf16 v[3][D * 16];        // [d][slot]
    } kv;
    vk::bf16 stage[kWaves][4 * D];  // per wave: 16 rows x D/4 values
  };
  vk::bf16 p[2][R * 16];  // [row][key] (fp16 bits on the int8 path)
  float alpha[2][R];      // rescale factor of the running output for the page
  // row tile t, at [16 t] and [16 t + 1] (a half-wave's index, as in alpha): nonzero when one of
  // the tile's factors for the page is not 1
  uint32_t rescaled[2][R];
  union {
    float l[R];        // sum of probabilities, after the last page
    float unit[2][2];  // int8, in the key loop: a page's 1 / unit and its change of unit
  };
};
static_assert(sizeof(PrefillLds<128, 256>) == 52224 && sizeof(PrefillLds<192, 256>) == 57600);

VK_DEVICE vk::i16x16 join(vk::u32x4 lo, vk::u32x4 hi) {
  struct Pair {
    vk::u32x4 lo, hi;
  } p{lo, hi};
  return __builtin_bit_cast(vk::i16x16, p);
}

VK_DEVICE vk::u32x4 lds_load16(const vk::bf16* p) {
  return *static_cast<const vk::u32x4*>(__builtin_assume_aligned(p, 16));
}
VK_DEVICE void lds_store16(vk::bf16* p, vk::u32x4 v) {
  *static_cast<vk::u32x4*>(__builtin_assume_aligned(p, 16)) = v;
}

// Both conversions below read each int8 value q as the byte q + 128 (the sign bit flipped), an
// integer 0..255 that the target converts or embeds without sign handling, and subtract 128 in a
// floating format that holds every step exactly. A word's bytes are paired up by v_perm_b32.

// Eight int8 values (two words) as eight bf16 values (exact: |q| <= 128 has at most 8 significant
// bits, so the high half of its float is its bf16): each byte converts to float in one
// instruction (v_cvt_f32_ubyte), less 128. (opaque: the compiler would otherwise make that an
// integer subtraction and a signed conversion, with the byte extracted first.)
VK_DEVICE float byte_less_128(uint32_t byte) {
  return vk::bits_float(vk::opaque(vk::float_bits(static_cast<float>(byte)))) - 128.0f;
}
VK_DEVICE vk::u32x4 int8x8_to_bf16(vk::u32x2 w) {
  vk::u32x4 out;
#pragma unroll
  for (int i = 0; i < 4; ++i) {
    const uint32_t word = (w[i / 2] ^ 0x80808080u) >> (16 * (i % 2));
    const uint32_t lo = vk::float_bits(byte_less_128(word & 0xffu));
    const uint32_t hi = vk::float_bits(byte_less_128((word >> 8) & 0xffu));
    out[i] = vk::byte_perm(hi, lo, 0x07060302u);  // bytes 2, 3 of lo, then of hi
  }
  return out;
}

// Eight int8 values (two words) as eight fp16 values (exact): the binary16 with exponent 10 and
// mantissa q + 128 is 1024 + q + 128 (its high byte 0x64 beside the byte), and 1152 less is q (two
// values a packed subtraction).
VK_DEVICE vk::u32x4 int8x8_to_f16(vk::u32x2 w) {
  typedef _Float16 f16x8 __attribute__((ext_vector_type(8)));
  vk::u32x4 bits;
#pragma unroll
  for (int i = 0; i < 4; ++i) {
    const uint32_t word = w[i / 2] ^ 0x80808080u;
    // bytes 2 (i % 2) and 2 (i % 2) + 1 of the word, each below a byte 0x64
    bits[i] = vk::byte_perm(0x64646464u, word, i % 2 ? 0x04030402u : 0x04010400u);
  }
  const f16x8 q = __builtin_bit_cast(f16x8, bits) - static_cast<_Float16>(1152);
  return __builtin_bit_cast(vk::u32x4, q);
}

// The mask of word i of a chunk of 16-bit elements (elements 2i, 2i+1) that keeps the elements
// whose index is below n.
VK_DEVICE uint32_t keep_first_mask(int n, int i) {
  return (2 * i < n ? 0xffffu : 0u) | (2 * i + 1 < n ? 0xffff0000u : 0u);
}

// A page's share of one thread: the raw chunks of the key and value head blocks.
template <bool I8, int N>
struct StageRegs {
  using Chunk = std::conditional_t<I8, vk::u32x2, vk::u32x4>;
  Chunk k[N];
  Chunk v[N];
};

// Loads this thread's chunks of the key and value head blocks of cache page `page_id` (uniform, so
// the head blocks' bases are too and the chunks are 32-bit offsets from them).
template <bool I8, int HKV, int D, int N>
VK_DEVICE void stage_load(StageRegs<I8, N>& s, const KvElem<I8>* k_cache, const KvElem<I8>* v_cache,
                          int64_t page_id, int head, int t) {
  const int64_t base = kv::head_block(page_id, head, HKV, D);
  const vk::UniformPtr kb = vk::uniform_ptr(k_cache + base), vb = vk::uniform_ptr(v_cache + base);
#pragma unroll
  for (int i = 0; i < N; ++i) {
    const uint32_t c = static_cast<uint32_t>(t + i * kThreads);  // chunk of 8 elements
    if constexpr (I8) {
      s.k[i] = vk::load8(kb, c * 8);
      s.v[i] = vk::load8(vb, c * 8);
    } else {
      s.k[i] = vk::load16(kb, c * 16);
      s.v[i] = vk::load16(vb, c * 16);
    }
  }
}

// Writes the loaded chunks into stage `k`, `v`: keys as bf16, values as bf16 (int8 pools: as fp16,
// for the fp16 P V of the int8 path). Slots holding no key (valid <= slot) may hold anything. Their
// keys are staged as they are: a key slot only enters its own score column, which the softmax
// masks. Their bf16 values are written as zeros (a NaN there times a zero weight would reach every
// output row); int8 codes are finite, and their weights are exactly zero, so int8 values are staged
// as they are too. `wave` and `valid` are uniform: a wave's value chunks alternate between the two
// halves of a row of 16 slots, so the masks are scalar. `all` (uniform): every slot holds a key,
// nothing to mask.
template <bool I8, int D, int N>
VK_DEVICE void stage_store(const StageRegs<I8, N>& s, vk::bf16* k, vk::bf16* v, int valid, bool all,
                           int wave, int t) {
  constexpr int kch = D / 8;
  static_assert(kch % vk::kWaveSize == 0, "a wave's key chunks lie in one slot");
  // The value masks of the two halves, in scalar registers (read from lane 0, the compiler would
  // otherwise turn them back into a compare a lane).
  [[maybe_unused]] uint32_t keep[2][4];
  if constexpr (!I8) {
#pragma unroll
    for (int h = 0; h < 2; ++h)
#pragma unroll
      for (int w = 0; w < 4; ++w)
        keep[h][w] = static_cast<uint32_t>(
            vk::readfirstlane(static_cast<int>(keep_first_mask(valid - 8 * h, w))));
  }
#pragma unroll
  for (int i = 0; i < N; ++i) {
    const int c = t + i * kThreads;
    vk::u32x4 kx, vx;
    if constexpr (I8) {
      kx = int8x8_to_bf16(s.k[i]);
      vx = int8x8_to_f16(s.v[i]);
    } else {
      kx = s.k[i];
      vx = s.v[i];
      // value chunk c: element d = c / 2 of slots 8 (c % 2) .. 8 (c % 2) + 7
      if (!all)
#pragma unroll
        for (int w = 0; w < 4; ++w) vx[w] &= c % 2 ? keep[1][w] : keep[0][w];
    }
    const int slot = (wave * vk::kWaveSize + i * kThreads) / kch, ch = c % kch;
    lds_store16(k + slot * (D + 8) + ch * 8, kx);
    lds_store16(v + c * 8, vx);
  }
}

// vk::to_bf16(x) (nearest even) as the high half of a word: the float value is the word's bits,
// the bf16 bits its high half. For a weight 2^(s - m): finite and >= 0, or a NaN propagated from a
// bf16 operand or made by the arithmetic, whose low 16 bits are zero, so rounding leaves it a NaN.
VK_DEVICE uint32_t bf16_hi_rne_weight(float x) {
  const uint32_t u = vk::float_bits(x);
  return (u + 0x7fffu + ((u >> 16) & 1u)) & 0xffff0000u;
}

// (Selects of values: a select of array elements' addresses would place the array in scratch.)
VK_DEVICE float sel(bool c, float a, float b) { return c ? a : b; }

// Maximum over the 16 lanes of a half-wave (the 16 keys of one score row) and m, the same in
// those lanes.
VK_DEVICE float half_max(float x, float m) {
  x = vk::max3_xor_reg<8>(x, m);
  x = vk::max_xor_reg<4>(x);
  x = vk::max_xor_reg<2>(x);
  return vk::max_xor_reg<1>(x);
}

// fmaxf(keep, shfl_xor(send, Mask)) for Mask 2, 4 or 8, one DPP instruction on the GPU (written
// out, as vk::max_xor_reg is: the compiler would first quiet the shuffled operand).
template <int Mask>
VK_DEVICE float max_xor_pair(float keep, float send) {
  static_assert(Mask == 2 || Mask == 4 || Mask == 8);
#if defined(VK_GPU_CODE)
  float r;
  if constexpr (Mask == 2)
    asm("v_max_f32_dpp %0, %1, %2 quad_perm:[2,3,0,1] row_mask:0xf bank_mask:0xf bound_ctrl:1"
        : "=v"(r) : "v"(send), "v"(keep));
  else if constexpr (Mask == 4)
    asm("v_max_f32_dpp %0, %1, %2 row_xmask:4 row_mask:0xf bank_mask:0xf bound_ctrl:1"
        : "=v"(r) : "v"(send), "v"(keep));
  else
    asm("v_max_f32_dpp %0, %1, %2 row_xmask:8 row_mask:0xf bank_mask:0xf bound_ctrl:1"
        : "=v"(r) : "v"(send), "v"(keep));
  return r;
#else
  return __builtin_fmaxf(keep, vk::shfl_xor(send, Mask));
#endif
}

// x less the m of lane 2 E of this lane's half-wave: one DPP instruction on the GPU (written out:
// the compiler folds the row_share move into only some of the subtractions).
template <int E>
VK_DEVICE float less_half_lane_2e(float x, float m) {
  static_assert(E >= 0 && E < 8);
#if defined(VK_GPU_CODE)
  float r;
#define VK_LESS_ROW_SHARE(n)                                                                  \
  if constexpr (2 * E == n)                                                                  \
    asm("v_subrev_f32_dpp %0, %1, %2 row_share:" #n " row_mask:0xf bank_mask:0xf bound_ctrl:1" \
        : "=v"(r) : "v"(m), "v"(x));
  VK_LESS_ROW_SHARE(0) VK_LESS_ROW_SHARE(2) VK_LESS_ROW_SHARE(4) VK_LESS_ROW_SHARE(6)
  VK_LESS_ROW_SHARE(8) VK_LESS_ROW_SHARE(10) VK_LESS_ROW_SHARE(12) VK_LESS_ROW_SHARE(14)
#undef VK_LESS_ROW_SHARE
  return r;
#else
  return x - vk::shfl(m, 2 * E, 16);
#endif
}

// A reduction over the 16 lanes of a half-wave of each of x[0..7] that leaves lane `col` the
// result for x[col / 2] (lanes col and col ^ 1 agree). Each step hands half of the lane's
// remaining rows to its partner and keeps the other half: step(mask, keep, send) combines the
// kept value with the partner's sent one (masks 8, 4, 2), last(d) the lanes col and col ^ 1. 14
// selects and 8 combines, instead of 32 combines and a pick; each result combines the same lanes
// in the same order as the butterfly x = op(x, shfl_xor(x, m)), m = 8, 4, 2, 1.
template <class Step, class Last>
VK_DEVICE float half_reduce_own(const float (&x)[8], int col, Step step, Last last) {
  using M8 = std::integral_constant<int, 8>;
  using M4 = std::integral_constant<int, 4>;
  using M2 = std::integral_constant<int, 2>;
  const bool b3 = col & 8, b2 = col & 4, b1 = col & 2;
  float a[4], c[2];
#pragma unroll
  for (int i = 0; i < 4; ++i)  // rows i + 4 b3
    a[i] = step(M8{}, sel(b3, x[i + 4], x[i]), sel(b3, x[i], x[i + 4]));
#pragma unroll
  for (int i = 0; i < 2; ++i)  // rows i + 2 b2 + 4 b3
    c[i] = step(M4{}, sel(b2, a[i + 2], a[i]), sel(b2, a[i], a[i + 2]));
  return last(step(M2{}, sel(b1, c[1], c[0]), sel(b1, c[0], c[1])));  // row col / 2
}

// The sums of x[0..7] (lane `col`: row col / 2), with the bits of the butterfly's sums.
VK_DEVICE float half_sums_own(const float (&x)[8], int col) {
  return half_reduce_own(
      x, col,
      [](auto m, float keep, float send) { return vk::add_xor_reg<decltype(m)::value>(keep, send); },
      [](float d) { return vk::add_xor_reg<1>(d, d); });
}

// The maxima of x[0..7] and the running maximum m of the lane's own row (lane `col`: row col / 2).
VK_DEVICE float half_maxes_own(const float (&x)[8], float m, int col) {
  return half_reduce_own(
      x, col,
      [](auto mask, float keep, float send) {
        return max_xor_pair<decltype(mask)::value>(keep, send);
      },
      [m](float d) { return vk::max3_xor_reg<1>(d, m); });
}

// One 16-key tile of the online softmax (bf16 weights) of the 16 rows of a score tile, base 2:
// s[e] holds row 2 e + half's score of key `col` (scale x log2(e) x q.k, -inf where masked). The
// weights 2^(s - m'), rounded to bf16, go to prow[32 e] (prow: row `half`, key `col` of a
// [row][key] tile of 16 keys a row); the lane's own row (col / 2) takes the new maximum m' and
// the sum l' = alpha l + the sum of the rounded weights. Returns the row's factor alpha = 2^(m - m').
VK_DEVICE float softmax_tile(float (&s)[8], float& m_own, float& l_own, int col, vk::bf16* prow) {
  const float m_new = half_maxes_own(s, m_own, col);
  [&]<int... E>(std::integer_sequence<int, E...>) {
    ((s[E] = less_half_lane_2e<E>(s[E], m_new)), ...);
  }(std::make_integer_sequence<int, 8>{});
  float p[8];
#pragma unroll
  for (int e = 0; e < 8; ++e) {
    const uint32_t hi = bf16_hi_rne_weight(vk::exp2f_ftz(s[e]));
    p[e] = vk::bits_float(hi);
    prow[32 * e] = vk::bf16::from_bits(static_cast<uint16_t>(hi >> 16));
  }
  const float alpha = vk::exp2f_ftz(m_own - m_new);
  l_own = l_own * alpha + half_sums_own(p, col);
  m_own = m_new;
  return alpha;
}

// n (uniform, in a scalar register) through an empty asm, so that a condition on it is evaluated
// where it is tested: a condition the compiler keeps for tests in several blocks becomes a lane
// mask, built by vector instructions.
VK_DEVICE int fresh(int n) {
#if defined(VK_GPU_CODE)
  asm volatile("" : "+s"(n));
#endif
  return n;
}

// Waves a SIMD the instances ask for: 8 (two blocks a WGP; left alone, the compiler stops the
// 192-row blocks, bf16 and int8, at 7 although they fit in 192 VGPRs: a 16-wave block then spreads
// over the four SIMDs of a WGP), except the latent blocks (one a WGP, 4: each wave keeps its query
// quarter and its output block in registers).
template <int HQ, int HKV, int D, bool I8>
constexpr int kPrefillWaves = D == 512 ? 4 : 8;
#if defined(VK_HIP)
#define VK_PREFILL_WAVES(n) __attribute__((amdgpu_waves_per_eu(n)))
#else
#define VK_PREFILL_WAVES(n)
#endif

// ---- latent attention: the instances of geometry 2 (F1, F2 and F5 set) -------------------------
// 64 query heads against one key/value head of 512 values, one query token a block: the block's
// 64 rows are the token's heads. The values are the key rows themselves (docs/mla_attention.md), so
// one staged tile of 16 key rows serves both Q K^T and P V. Wave w owns row tile w % 4 (16 heads)
// and d quarter w / 4 (128 values): it keeps its quarter of the 16 query rows in registers for the
// whole call, scores them against the tile (the four quarters' partial scores meet in LDS), and
// owns the 16 x 128 output block of the same rows and values.

inline constexpr int kMlaHeads = 64, kMlaDim = 512;
inline constexpr int kMlaKRow = kMlaDim + 8;  // LDS key row: a pad chunk, as in PrefillLds
inline constexpr int kMlaDescWave = 4;        // describes the tiles (it scores no softmax)

// LDS of a latent block. Key tiles in two stages (tile i in stage i % 2), written after the tile's
// P V of two tiles back; the slots of the tiles in three entries (tile i in entry i % 3: written
// two tiles ahead, read by the loads one tile ahead and by the mask). After the key loop the
// stages hold the output rows on their way out.
struct alignas(16) MlaLds {
  union {
    vk::bf16 k[2][16 * kMlaKRow];     // [slot][d]
    vk::bf16 stage[kWaves][16 * 64];  // per wave: 16 rows x 64 values
  };
  float part[3][4][8 * 32];  // partial scores of d quarters 1..3: [quarter - 1][row tile][e, lane]
  vk::bf16 p[kMlaHeads * 16];  // probabilities, [row][key]
  float alpha[kMlaHeads];      // the tile's rescale factor of the running output, per row
  float l[kMlaHeads];          // the row sums with the sink, after the last tile
  uint32_t rescaled[4];        // per row tile: nonzero when one of its factors is not 1
  int32_t page[3][16];         // key k of a tile: its page, -1 when the row does not attend it
  int32_t off[3][16];          // and its slot in the page
};
static_assert(sizeof(MlaLds) == 48528);

// The keys of one query row, in tiles of 16: first the raw pages lo / 16 .. pos / 16 (positions
// lo .. pos), then ceil(n / 16) tiles of compressed entries (mask positions, or selection entries).
struct MlaKeys {
  int64_t req, row, pos, lo, n;
  int nraw, ntiles;
};

// Page and slot offset of key k of tile `tile` (page -1: not attended).
template <bool COMP, bool SEL>
VK_DEVICE void mla_describe(const MlaKeys& r, int tile, int k, const int32_t* block_table,
                            int64_t block_table_stride, const int32_t* c_table,
                            int64_t c_table_stride, const int8_t* c_mask, int64_t c_mask_stride,
                            const int32_t* sel, int64_t sel_stride, int32_t& page, int32_t& off) {
  page = -1;
  off = 0;
  if (tile < r.nraw) {
    const int64_t pg = r.lo / 16 + tile, kp = pg * 16 + k;
    if (kp >= r.lo && kp <= r.pos) {
      page = block_table[r.req * block_table_stride + pg];
      off = k;
    }
  } else if constexpr (COMP) {
    const int64_t e = static_cast<int64_t>(tile - r.nraw) * 16 + k;
    int64_t j = -1;
    if (e < r.n) {
      if constexpr (SEL)
        j = sel[r.row * sel_stride + e];
      else
        j = c_mask == nullptr || c_mask_stride == 0 || c_mask[r.row * c_mask_stride + e] != 0 ? e
                                                                                              : -1;
    }
    if (j >= 0) {
      page = c_table[r.req * c_table_stride + j / 16];
      off = static_cast<int32_t>(j % 16);
    }
  }
  if (page < 0) page = -1;  // a negative table entry names no key
}

// The keys of the query row of map pair b: false when the pair names no token of its request.
template <bool COMP, bool BLOCK, bool SEL>
VK_DEVICE bool mla_row_keys(MlaKeys& r, int64_t b, const int32_t* kv_lens, const int32_t* q_start,
                            const int32_t* q_block_map, int32_t window, const int32_t* c_count,
                            const int32_t* sel_cnt) {
  const int32_t* pair = q_block_map + 2 * b;
  r.req = pair[0];
  const int64_t i = pair[1];
  const int64_t q0 = q_start[r.req];
  const int64_t qlen = static_cast<int64_t>(q_start[r.req + 1]) - q0;
  if (i >= qlen) return false;
  r.row = q0 + i;
  r.pos = kv_lens[r.req] - qlen + i;
  r.lo = 0;
  if (window > 0 && r.pos >= 0)
    r.lo = BLOCK ? r.pos / window * window : (r.pos - window + 1 > 0 ? r.pos - window + 1 : 0);
  r.nraw = r.pos < 0 ? 0 : static_cast<int>(r.pos / 16 - r.lo / 16 + 1);
  r.n = 0;
  if constexpr (COMP) {
    r.n = SEL ? sel_cnt[r.row] : c_count[r.row];
    r.n = r.n < 0 ? 0 : r.n;
  }
  r.ntiles = vk::readfirstlane(r.nraw + static_cast<int>((r.n + 15) / 16));
  return true;
}

// The lanes' places in a latent block: wave w owns row tile w % 4 and d quarter w / 4.
struct MlaLane {
  int t, lane, wave, col, half, own, rt, dq;
  VK_DEVICE static MlaLane get() {
    MlaLane l;
    l.t = static_cast<int>(threadIdx.x);
    l.lane = static_cast<int>(vk::lane_id());
    l.wave = vk::readfirstlane(l.t / vk::kWaveSize);
    l.col = l.lane % 16;
    l.half = l.lane / 16;
    l.own = l.col / 2;
    l.rt = l.wave % 4;
    l.dq = l.wave / 4;
    return l;
  }
};

// Tiles first .. end - 1 of row r's keys into the wave's unnormalised output block o (rows 2 e +
// half of row tile rt, values 128 dq + 16 b + col) and, in the waves of quarter 0, the running
// maximum (base 2) and sum of row 16 rt + 2 own + half. o, m_own and l_own start as 0, the lowest
// float and 0; a row whose keys are all unattended keeps them.
template <bool COMP, bool SEL>
VK_DEVICE void mla_attend(MlaLds& lds, const MlaLane& L, const MlaKeys& r, int first, int end,
                          const vk::bf16* q, const vk::bf16* k_cache, const int32_t* block_table,
                          int64_t block_table_stride, float scale, const vk::bf16* ck_cache,
                          const int32_t* c_table, const int8_t* c_mask, int64_t c_table_stride,
                          int64_t c_mask_stride, const int32_t* sel, int64_t sel_stride,
                          vk::f32x8 (&o)[8], float& m_own, float& l_own) {
  constexpr int D = kMlaDim;
  const int t = L.t, lane = L.lane, wave = L.wave, col = L.col, half = L.half, own = L.own;
  const int rt = L.rt, dq = L.dq;
  const int ntiles = end;

  auto describe = [&](int tile) {
    if (wave == kMlaDescWave && lane < 16) {
      int32_t page, off;
      mla_describe<COMP, SEL>(r, tile, lane, block_table, block_table_stride, c_table,
                              c_table_stride, c_mask, c_mask_stride, sel, sel_stride, page, off);
      lds.page[tile % 3][lane] = page;
      lds.off[tile % 3][lane] = off;
    }
  };
  // This thread's two 16-byte chunks of a tile: key t / 64 + 8 h, values 8 (t % 64) ..; keys the
  // row does not attend are staged as zeros (their rows are never read: a NaN there would reach
  // every output row through its zero weight).
  const int kslot = t / 64, ch = t % 64;
  auto load_tile = [&](int tile, vk::u32x4 (&regs)[2]) {
    const vk::bf16* pool = tile < r.nraw ? k_cache : ck_cache;
#pragma unroll
    for (int h = 0; h < 2; ++h) {
      const int32_t page = lds.page[tile % 3][kslot + 8 * h];
      const int32_t off = lds.off[tile % 3][kslot + 8 * h];
      regs[h] = page >= 0 ? vk::load16(pool + kv::key_offset(page, 0, off, ch * 8, 1, D))
                          : vk::u32x4{0, 0, 0, 0};
    }
  };
  auto store_tile = [&](int buf, const vk::u32x4 (&regs)[2]) {
#pragma unroll
    for (int h = 0; h < 2; ++h)
      lds_store16(lds.k[buf] + (kslot + 8 * h) * kMlaKRow + ch * 8, regs[h]);
  };

  // This wave's A operands: heads 16 rt + col, values 128 dq ..
  vk::i16x16 qa[8];
  const vk::bf16* qrow = q + (r.row * kMlaHeads + rt * 16 + col) * D + dq * 128;
#pragma unroll
  for (int ks = 0; ks < 8; ++ks)
    qa[ks] = join(vk::load16(qrow + ks * 16), vk::load16(qrow + ks * 16 + 8));

  describe(first);
  describe(first + 1);
  vk::lds_barrier();
  vk::u32x4 regs[2];
  if (first < ntiles) {
    load_tile(first, regs);
    store_tile(0, regs);
  }

  const float sl2 = scale * kLog2e;
  for (int it = first; it < ntiles; ++it) {
    const int buf = (it - first) & 1;
    vk::lds_barrier();
    const bool more = it + 1 < fresh(ntiles);
    if (more) load_tile(it + 1, regs);

    // Partial scores of the wave's 16 rows over its quarter of the values.
    vk::f32x8 acc = {0, 0, 0, 0, 0, 0, 0, 0};
    const vk::bf16* kb =
        lds.k[0] + vk::readfirstlane(buf * 16 * kMlaKRow) + col * kMlaKRow + dq * 128;
#pragma unroll
    for (int ks = 0; ks < 8; ++ks)
      acc = vk::wmma_bf16(qa[ks], join(lds_load16(kb + ks * 16), lds_load16(kb + ks * 16 + 8)),
                          acc);
    if (dq > 0)
#pragma unroll
      for (int e = 0; e < 8; ++e) lds.part[dq - 1][rt][e * 32 + lane] = acc[e];
    describe(it + 2);
    vk::lds_barrier();

    if (dq == 0) {
      // Online softmax of the 16 rows (lane: rows 2 e + half, key `col`), base 2.
      const bool attended = lds.page[it % 3][col] >= 0;
      float s[8];
#pragma unroll
      for (int e = 0; e < 8; ++e) {
        const int at = e * 32 + lane;
        const float x =
            ((acc[e] + lds.part[0][rt][at]) + lds.part[1][rt][at]) + lds.part[2][rt][at];
        s[e] = attended ? x * sl2 : kNegInf;
      }
      const float alpha =
          softmax_tile(s, m_own, l_own, col, lds.p + (rt * 16 + half) * 16 + col);
      const uint32_t rescaled = vk::ballot(alpha != 1.0f);
      if (col % 2 == 0) lds.alpha[rt * 16 + 2 * own + half] = alpha;
      if (lane == 0) lds.rescaled[rt] = rescaled;
    }
    vk::lds_barrier();

    // O = alpha O + P V over the wave's 16 x 128 block; V is the staged key rows, column d of
    // the 16 slots (a strided read).
    if (vk::readfirstlane(static_cast<int>(lds.rescaled[rt])) != 0) {
      vk::f32x8 alpha;
#pragma unroll
      for (int e = 0; e < 8; ++e) alpha[e] = lds.alpha[rt * 16 + 2 * e + half];
#pragma unroll
      for (int b = 0; b < 8; ++b) o[b] *= alpha;
    }
    const vk::bf16* pp = lds.p + (rt * 16 + col) * 16;
    const vk::i16x16 pa = join(lds_load16(pp), lds_load16(pp + 8));
    const vk::bf16* vs = lds.k[0] + vk::readfirstlane(buf * 16 * kMlaKRow) + dq * 128 + col;
#pragma unroll
    for (int b = 0; b < 8; ++b) {
      vk::i16x16 vb;
#pragma unroll
      for (int k = 0; k < 16; ++k) vb[k] = static_cast<short>(vs[k * kMlaKRow + b * 16].bits);
      o[b] = vk::wmma_bf16(pa, vb, o[b]);
    }
    if (more) store_tile(buf ^ 1, regs);
  }

}

// Row sums with the sink's weight 2^(sink log2(e) - m) (a row that attended nothing stays 0), as
// the waves of quarter 0 leave them in lds.l (row 16 rt + 2 own + half). Call from every thread.
VK_DEVICE void mla_row_sums(MlaLds& lds, const MlaLane& L, float m_own, float l_own,
                            const float* sink) {
  if (L.dq == 0 && L.col % 2 == 0) {
    const int row = L.rt * 16 + 2 * L.own + L.half;
    float l = l_own;
    if (sink != nullptr && l > 0.0f) l += vk::exp2f_ftz(sink[row] * kLog2e - m_own);
    lds.l[row] = l;
  }
  vk::lds_barrier();
}

template <bool COMP, bool BLOCK, bool SEL>
VK_DEVICE void mla_prefill_row(MlaLds& lds, const vk::bf16* q, const vk::bf16* k_cache,
                               vk::bf16* out, const int32_t* block_table, const int32_t* kv_lens,
                               const int32_t* q_start, int64_t block_table_stride, float scale,
                               const int32_t* q_block_map, const float* sink, int32_t window,
                               const vk::bf16* ck_cache, const int32_t* c_table,
                               const int32_t* c_count, const int8_t* c_mask,
                               int64_t c_table_stride, int64_t c_mask_stride, const int32_t* sel,
                               const int32_t* sel_cnt, int64_t sel_stride) {
  constexpr int D = kMlaDim;
  const MlaLane L = MlaLane::get();
  const int lane = L.lane, wave = L.wave, col = L.col, half = L.half, rt = L.rt, dq = L.dq;
  MlaKeys r;
  if (!mla_row_keys<COMP, BLOCK, SEL>(r, blockIdx.x, kv_lens, q_start, q_block_map, window,
                                      c_count, sel_cnt))
    return;
  vk::f32x8 o[8];
#pragma unroll
  for (int b = 0; b < 8; ++b) o[b] = vk::f32x8{0, 0, 0, 0, 0, 0, 0, 0};
  // Softmax state of row 16 rt + 2 own + half (waves of quarter 0), as in the full-attention path.
  float m_own = kLowest, l_own = 0.0f;
  mla_attend<COMP, SEL>(lds, L, r, 0, r.ntiles, q, k_cache, block_table, block_table_stride, scale,
                        ck_cache, c_table, c_mask, c_table_stride, c_mask_stride, sel, sel_stride,
                        o, m_own, l_own);
  mla_row_sums(lds, L, m_own, l_own, sink);

  // Normalise, stage 16 rows x 64 values a wave twice and store them in 16-byte chunks.
  float inv[8];
#pragma unroll
  for (int e = 0; e < 8; ++e) {
    const float l = lds.l[rt * 16 + 2 * e + half];
    inv[e] = l > 0.0f ? 1.0f / l : 0.0f;
  }
  vk::bf16* stage = lds.stage[wave];
  vk::bf16* orows = out + (r.row * kMlaHeads + rt * 16) * D + dq * 128;
#pragma unroll
  for (int hh = 0; hh < 2; ++hh) {
#pragma unroll
    for (int b = 0; b < 4; ++b)
#pragma unroll
      for (int e = 0; e < 8; ++e)
        stage[(2 * e + half) * 64 + b * 16 + col] = vk::to_bf16(o[4 * hh + b][e] * inv[e]);
    vk::lds_barrier();
#pragma unroll
    for (int c = 0; c < 4; ++c) {
      const int idx = lane + 32 * c, rr = idx / 8, cc = idx % 8;
      vk::store16(orows + rr * D + hh * 64 + cc * 8, lds_load16(stage + rr * 64 + cc * 8));
    }
    vk::lds_barrier();
  }
}

}  // namespace prefill

// One thread block: pair blockIdx.x of q_block_map (request r, block j), key/value head blockIdx.y,
// the G query heads of that head for the block's tokens. Positions 14 to 25 belong to the latent
// attention instances (switches F1..F8); the full-attention instances pass them as null and 0.
// GATE: the output gate {extra, extra_a, extra_b} (docs/paged_prefill.md).
// The latent instances (geometry 2, docs/mla_attention.md) set F1, F2 and F5 and take the path
// of mla_prefill_row: F3 reads the compressed group (positions 16 to 22), F4 limits the raw keys
// to the row's own window-aligned block, F6 reads the selection (positions 23 to 25) instead of
// the mask; aux_f is the per-head sink logit (or null), aux_i the raw window.
template <int HQ, int HKV, int D, int PAGE, bool INT8, bool F1, bool F2, bool F3, bool F4, bool F5,
          bool F6, bool F7, bool F8, bool GATE>
__global__ void __launch_bounds__(512) VK_PREFILL_WAVES((prefill::kPrefillWaves<HQ, HKV, D, INT8>))
paged_gqa_flash_attn_prefill_kernel(
    const vk::bf16* q, const prefill::KvElem<INT8>* k_cache, const prefill::KvElem<INT8>* v_cache,
    const uint16_t* k_scales, const uint16_t* v_scales, vk::bf16* out, const int32_t* block_table,
    const int32_t* kv_lens, const int32_t* q_start, int64_t requests, int64_t block_table_stride,
    float scale, const int32_t* q_block_map, const float* aux_f, int32_t aux_i,
    const prefill::KvElem<INT8>* ck_cache, const prefill::KvElem<INT8>* cv_cache,
    const int32_t* c_table, const int32_t* c_mask_rows, const int8_t* c_mask,
    int64_t c_table_stride, int64_t c_mask_stride, const int32_t* sel, const int32_t* sel_cnt,
    int64_t sel_stride, const vk::bf16* extra, int64_t extra_a, int64_t extra_b) {
  using namespace prefill;
  static_assert(PAGE == kv::kPage, "pages of 16 slots");
  constexpr bool kLatent = F1 && F2 && F5;
  static_assert(kLatent ? !INT8 && !GATE && !F7 && !F8 && !(F3 && F4) && HQ == kMlaHeads &&
                              HKV == 1 && D == kMlaDim
                        : !(F1 || F2 || F3 || F4 || F5 || F6 || F7 || F8),
                "the latent-attention switches: F1, F2 and F5 together, on the latent head shape");
  if constexpr (kLatent) {
    __shared__ MlaLds lds;
    mla_prefill_row<F3, F4, F6>(lds, q, k_cache, out, block_table, kv_lens, q_start,
                                block_table_stride, scale, q_block_map, aux_f, aux_i, ck_cache,
                                c_table, c_mask_rows, c_mask, c_table_stride, c_mask_stride, sel,
                                sel_cnt, sel_stride);
  } else {
    using S = PrefillShape<HQ, HKV, D>;
    constexpr int G = S::G, QB = S::QB, R = S::R;
    constexpr int N = S::STAGE;
    __shared__ PrefillLds<R, D> lds;

    const int t = static_cast<int>(threadIdx.x);
    const int lane = static_cast<int>(vk::lane_id());
    const int wave = vk::readfirstlane(t / vk::kWaveSize);  // uniform, in a scalar register
    const int col = lane % 16, half = lane / 16;
    const int head = static_cast<int>(blockIdx.y);

    const int32_t* pair = q_block_map + 2 * static_cast<int64_t>(blockIdx.x);
    const int64_t r = pair[0], j = pair[1];
    const int64_t q0 = q_start[r];
    const int64_t qlen = static_cast<int64_t>(q_start[r + 1]) - q0;
    const int64_t kvlen = kv_lens[r];
    const int64_t tok0 = j * QB;                               // block's first token
    const int64_t ntok = qlen - tok0 < QB ? qlen - tok0 : QB;  // its tokens
    if (ntok <= 0) return;
    const int64_t pos0 = kvlen - qlen + tok0;  // position of token tok0
    int64_t nkeys = pos0 + ntok;               // keys the last token attends
    nkeys = nkeys < 0 ? 0 : (nkeys > kvlen ? kvlen : nkeys);
    const int npages = vk::readfirstlane(static_cast<int>((nkeys + 15) / 16));
    const int32_t* pages = block_table + r * block_table_stride;
    const vk::bf16* qrows = q + q0 * (HQ * D);
    vk::bf16* orows = out + q0 * (HQ * D);

    // P V share of this wave: row tiles rg x RTW .., column tiles cg x CTW ..
    const int rg = wave / 4, cg = wave % 4;
    vk::f32x8 o[S::RTW][S::CTW];
#pragma unroll
    for (int a = 0; a < S::RTW; ++a)
#pragma unroll
      for (int b = 0; b < S::CTW; ++b) o[a][b] = vk::f32x8{0, 0, 0, 0, 0, 0, 0, 0};

    // Block-table entries, loaded by lane 0 a page ahead of their use: the entry of page pg + 2 is
    // loaded while page pg + 1 is staged and read into a scalar register after the next barrier, so
    // no staging load waits for its entry (a uniform entry would be moved to a scalar register, and
    // waited for, as soon as it was loaded).
    auto entry = [&](int p) -> int32_t { return lane == 0 && p < npages ? pages[p] : 0; };
    int32_t page_now = vk::readfirstlane(entry(0)), entry_next = entry(1);
    // int8: the value scale of key slot `col` of a page (binary16 bits, 0 past the keys), loaded
    // with the page's keys and values (so the softmax does not wait for it).
    [[maybe_unused]] auto value_scale_bits = [&](int p, int64_t page, bool all) -> uint16_t {
      return all || p * 16 + col < nkeys ? v_scales[kv::value_scale_offset(page, head, col, HKV)]
                                         : uint16_t{0};
    };
    [[maybe_unused]] uint16_t vscale_now = 0, vscale_next = 0;
    StageRegs<INT8, N> regs;
    if (npages > 0) {
      const int64_t page0 = page_now;
      stage_load<INT8, HKV, D>(regs, k_cache, v_cache, page0, head, t);
      if constexpr (INT8) vscale_now = value_scale_bits(0, page0, false);
      stage_store<INT8, D>(regs, lds.kv.k[0], lds.kv.v[0], static_cast<int>(nkeys), false, wave, t);
    }
    // int8: P V runs in fp16 on the integer values, with p x (value scale / unit) as weights,
    // unit = the page's largest value scale (weights in [0, 1], 11-bit precision). The running
    // output and sum are kept in units of the current page's `unit`: rescale by v_unit / unit. The
    // last wave (it scores no rows) works out each page's 1 / unit and rescale factor after loading
    // the page's value scales and leaves them in LDS, so the score waves do not each divide.
    [[maybe_unused]] float v_unit = 1.0f;  // the unit of the running output and sum
    [[maybe_unused]] auto page_unit = [&](int p, uint16_t vscale_bits) {
      // (the same in every lane: both half-waves hold the page's 16 slots)
      const float top = vk::bits_float(static_cast<uint32_t>(vk::readfirstlane(static_cast<int>(
          vk::float_bits(half_max(vk::half_bits_to_float(vscale_bits), 0.0f))))));
      const float unit = top > 0.0f ? top : 1.0f;
      const float inv_unit = 1.0f / unit;
      if (lane == 0) {
        lds.unit[p & 1][0] = inv_unit;
        lds.unit[p & 1][1] = v_unit * inv_unit;
      }
      v_unit = unit;
    };
    static_assert(!INT8 || S::RT < kWaves, "the last wave scores no rows");
    if constexpr (INT8)
      if (npages > 0 && wave == kWaves - 1) page_unit(0, vscale_now);

    // Score waves (wave < RT) own row tile `wave`, row 2 e + half of the tile in element e of every
    // lane. The running maximum (of scale x log2(e) x q.k), rescale factor and running sum of row
    // 2 j + half, j = col / 2, are the lane's own (lanes col and col ^ 1 agree; one exponential a
    // lane for the rescale factors); the weights read row 2 e + half's maximum from lane 2 e.
    const bool score_wave = wave < S::RT;
    const int rt = wave;
    const int own = col / 2;
    // The maxima start at the lowest finite float: while a row's keys are all masked (scores -inf),
    // its weights 2^(-inf - m) stay 0 and its factors 2^(m - m') are 1 or 0, which rescale zeros.
    float m_own = kLowest, l_own = 0.0f;
    // A operand row of this lane: token at, head ag of the block, as a byte offset from the block's
    // first query row (the block's base is uniform, the offset 32-bit). Rows past the block's
    // tokens read its last token (their scores are masked), so no query load is conditional.
    const int arow = (score_wave ? rt : 0) * 16 + col;
    const int at = arow % QB, ag = arow / QB;
    const char* qblock = reinterpret_cast<const char*>(qrows + (tok0 * HQ + head * G) * D);
    const uint32_t qa =
        static_cast<uint32_t>(((at < ntok ? at : static_cast<int>(ntok) - 1) * HQ + ag) * D * 2);

    const float sl2 = scale * kLog2e;
    // Iteration pg: the scores and softmax of page pg, P V of page pg - 1 and the staging of page
    // pg + 1, behind one barrier. gfx11 barriers wait for every outstanding global load, so the
    // next page's loads are issued after this page's query loads (whose waits would take them
    // along) and land in LDS at the end of the iteration.
    // Pages 0 .. whole_pages - 1 hold keys 0 .. pos0 only, which every token of the block sees.
    // While pages pg and pg + 1 are both such pages (`whole`, all but the last two or three
    // iterations of a long history), the scores take no mask and the staged values none: the
    // rows past the block's tokens then score real keys against the last token's query row,
    // which only their own output rows, never stored, see.
    const int whole_pages = vk::readfirstlane(
        pos0 < 0 ? 0 : (pos0 + 1) / 16 < npages ? static_cast<int>((pos0 + 1) / 16) : npages);
    for (int pg = 0; pg <= npages; ++pg) {
      vk::lds_barrier();
      // The iteration's conditions, each tested in several blocks (evaluated at each test, see
      // fresh): pages pg and pg + 1 seen whole, a next page to stage, a row tile to score.
      auto whole = [&] { return pg + 1 < fresh(whole_pages); };
      auto next = [&] { return pg + 1 < fresh(npages); };
      auto scoring = [&] { return fresh(wave) < S::RT && pg < fresh(npages); };
      const int buf = pg & 1;

      // Scores of row tile rt against the page's 16 keys.
      // (bf16: left unset by the waves that do not score, which spares them the zeroing; int8:
      // zeroed by all, which leaves the compiler a better register split in the score loop)
      vk::f32x8 acc;
      if (INT8 || scoring()) acc = vk::f32x8{0, 0, 0, 0, 0, 0, 0, 0};
      const int64_t page_id = page_now;
      const int32_t page_next = vk::readfirstlane(entry_next);
      if (scoring()) {
        // B operand: key slot `col` (the stage's offset a scalar, so that no lane multiplies it)
        const vk::bf16* kb = lds.kv.k[0] + vk::readfirstlane(buf * 16 * S::KROW) + col * S::KROW;
        // The query and the key scales through uniform bases that move by a uniform step a group
        // (the lanes' 32-bit offsets stay put: no 64-bit address arithmetic a step).
        [[maybe_unused]] const uint16_t* kscales =
            INT8 ? k_scales + kv::key_scale_offset(page_id, head, 0, 0, HKV, D) : nullptr;
        constexpr uint32_t kScaleRow = D / 32 * 2;  // bytes of a slot's key scales
        // (int8 with 128 rows: two groups a trip, which pairs more of the scale products and sums
        // into dual-issue instructions; elsewhere the registers are short or it gains nothing)
        constexpr int kUnroll = INT8 && R == 128 ? 2 : 1;
#pragma unroll kUnroll
        for (int kg = 0; kg < D / 32; ++kg) {  // one key-scale group: 32 elements, two steps
          vk::f32x8 part = {0, 0, 0, 0, 0, 0, 0, 0};
          const vk::UniformPtr qg = vk::uniform_ptr(qblock + kg * 64);
#pragma unroll
          for (int h = 0; h < 2; ++h) {
            const int ks = 2 * kg + h;
            const vk::i16x16 a =
                join(vk::load16(qg, qa + 32 * h), vk::load16(qg, qa + 32 * h + 16));
            const vk::i16x16 b = join(lds_load16(kb + ks * 16), lds_load16(kb + ks * 16 + 8));
            if constexpr (INT8)
              part = vk::wmma_bf16(a, b, part);
            else
              acc = vk::wmma_bf16(a, b, acc);
          }
          if constexpr (INT8)
            acc += part * vk::half_bits_to_float(
                              vk::load2(vk::uniform_ptr(kscales + kg), col * kScaleRow));
        }
      }
      if (next()) {
        const int64_t page = page_next;
        stage_load<INT8, HKV, D>(regs, k_cache, v_cache, page, head, t);
        if constexpr (INT8) vscale_next = value_scale_bits(pg + 1, page, whole());
      }
      const int32_t entry_after = entry(pg + 2);

      if (scoring()) {
        // Online softmax of the tile's 16 rows (lane: rows 2 e + half, key `col`).
        float s[8];
#pragma unroll
        for (int e = 0; e < 8; ++e) s[e] = acc[e] * sl2;
        if (!whole()) {
          const int64_t kpos = static_cast<int64_t>(pg) * 16 + col;
          // Key kpos is seen by the block's tokens from kpos - pos0 on (32-bit compares below).
          const int64_t from = kpos - pos0;
          const int first_tok = static_cast<int>(from < QB ? from : QB);
          const int ntok32 = static_cast<int>(ntok);
#pragma unroll
          for (int e = 0; e < 8; ++e) {
            const int rtok = (rt * 16 + 2 * e + half) % QB;
            s[e] = rtok < ntok32 && rtok >= first_tok ? s[e] : kNegInf;
          }
        }
        const float m_new = half_maxes_own(s, m_own, col);
        // less row 2 e + half's maximum, lane 2 e's
        [&]<int... E>(std::integer_sequence<int, E...>) {
          ((s[E] = less_half_lane_2e<E>(s[E], m_new)), ...);
        }(std::make_integer_sequence<int, 8>{});
        // int8: the weights' factor value scale / unit (see page_unit)
        [[maybe_unused]] float vscale = 0.0f, inv_unit = 1.0f, rescale = 1.0f;
        if constexpr (INT8) {
          vscale = vk::half_bits_to_float(vscale_now);
          inv_unit = lds.unit[buf][0];
          rescale = lds.unit[buf][1];
        }
        vk::bf16* prow = lds.p[buf] + (rt * 16 + half) * 16 + col;  // row 2 e + half: + 32 e
        float p[8];  // the weights the row sums add
#pragma unroll
        for (int e = 0; e < 8; ++e) {
          const float e2 = vk::exp2f_ftz(s[e]);
          if constexpr (INT8) {
            p[e] = e2;
            // (a masked key has e2 = 0, and its value scale is finite, 0 past the keys)
            prow[32 * e] = vk::bf16::from_bits(vk::float_to_half_bits(e2 * vscale * inv_unit));
          } else {
            const uint32_t hi = bf16_hi_rne_weight(e2);
            p[e] = vk::bits_float(hi);  // the row sum adds what P V multiplies
            prow[32 * e] = vk::bf16::from_bits(static_cast<uint16_t>(hi >> 16));
          }
        }
        const float alpha = vk::exp2f_ftz(m_own - m_new) * rescale;
        float sum = half_sums_own(p, col);
        if constexpr (INT8) sum *= inv_unit;
        l_own = l_own * alpha + sum;
        m_own = m_new;
        const uint32_t rescaled = vk::ballot(alpha != 1.0f);  // uniform
        if (col % 2 == 0) {
          lds.alpha[buf][rt * 16 + 2 * own + half] = alpha;
          lds.rescaled[buf][rt * 16 + half] = rescaled;
        }
      }

      // O = alpha O + P V of page pg - 1 over this wave's tiles: rescale, then one value operand at
      // a time (the probability operands are re-read from LDS; this keeps few operands live beside
      // O). The rescale is skipped when every factor of the wave's row tiles is 1 (it would change
      // no bits): most pages of a long history, once the row maxima settle.
      if (pg > 0) {
        const int pb = buf ^ 1;
        const vk::bf16* vs = lds.kv.v[(pg + 2) % 3];  // page pg - 1
        uint32_t rescaled = 0;
#pragma unroll
        for (int a = 0; a < S::RTW; ++a)
          rescaled |= lds.rescaled[pb][(rg * S::RTW + a) * 16 + half];
        if (vk::readfirstlane(static_cast<int>(rescaled)) != 0) {
#pragma unroll
          for (int a = 0; a < S::RTW; ++a) {
            const int prt = rg * S::RTW + a;
            vk::f32x8 alpha;
#pragma unroll
            for (int e = 0; e < 8; ++e) alpha[e] = lds.alpha[pb][prt * 16 + 2 * e + half];
#pragma unroll
            for (int b = 0; b < S::CTW; ++b) o[a][b] *= alpha;
          }
        }
#pragma unroll
        for (int b = 0; b < S::CTW; ++b) {
          const vk::bf16* vp = vs + ((cg * S::CTW + b) * 16 + col) * 16;
          const vk::i16x16 vb = join(lds_load16(vp), lds_load16(vp + 8));
#pragma unroll
          for (int a = 0; a < S::RTW; ++a) {
            const vk::bf16* pp = lds.p[pb] + ((rg * S::RTW + a) * 16 + col) * 16;
            const vk::i16x16 pa = join(lds_load16(pp), lds_load16(pp + 8));
            if constexpr (INT8)
              o[a][b] = vk::wmma_f16(__builtin_bit_cast(vk::f16x16, pa),
                                     __builtin_bit_cast(vk::f16x16, vb), o[a][b]);
            else
              o[a][b] = vk::wmma_bf16(pa, vb, o[a][b]);
          }
        }
      }
      if (next()) {
        stage_store<INT8, D>(regs, lds.kv.k[0] + vk::readfirstlane((buf ^ 1) * 16 * S::KROW),
                             lds.kv.v[(pg + 1) % 3],
                             static_cast<int>(nkeys - (pg + 1) * 16), whole(), wave, t);
        if constexpr (INT8)
          if (wave == kWaves - 1) page_unit(pg + 1, vscale_next);
      }
      page_now = page_next;
      entry_next = entry_after;
      if constexpr (INT8) vscale_now = vscale_next;
    }
    if (score_wave && col % 2 == 0) lds.l[rt * 16 + 2 * own + half] = l_own;

    // Normalise, gate, stage 16 rows x D/4 values a wave and store them in 16-byte chunks.
    vk::lds_barrier();
    constexpr int kCols = S::CTW * 16;  // D / 4 values a wave
    vk::bf16* stage = lds.stage[wave];
#pragma unroll
    for (int a = 0; a < S::RTW; ++a) {
      const int rt = rg * S::RTW + a;
#pragma unroll
      for (int e = 0; e < 8; ++e) {
        const int row = rt * 16 + 2 * e + half;
        const int rtok = row % QB;
        const float l = lds.l[row];
        const float inv = l > 0.0f ? 1.0f / l : 0.0f;
#pragma unroll
        for (int b = 0; b < S::CTW; ++b) {
          float x = o[a][b][e] * inv;
          if constexpr (GATE) {
            if (rtok < ntok) {
              const int64_t d = (cg * S::CTW + b) * 16 + col;
              const float gte =
                  extra[(q0 + tok0 + rtok) * extra_a + (head * G + row / QB) * extra_b + d]
                      .to_float();
              x *= vk::sigmoidf_(gte);
            }
          }
          stage[(2 * e + half) * kCols + b * 16 + col] = vk::to_bf16(x);
        }
      }
      vk::lds_barrier();
      constexpr int kChunks = 16 * kCols / 8;
#pragma unroll
      for (int i = 0; i < kChunks / vk::kWaveSize; ++i) {
        const int c = lane + i * vk::kWaveSize;
        const int rr = c / (kCols / 8), cc = c % (kCols / 8);
        const int row = rt * 16 + rr;
        const int rtok = row % QB;
        if (rtok < ntok)
          vk::store16(orows + ((tok0 + rtok) * HQ + head * G + row / QB) * D + cg * kCols + cc * 8,
                      lds_load16(stage + rr * kCols + cc * 8));
      }
      vk::lds_barrier();
    }
  }
}

}  // namespace velkora
