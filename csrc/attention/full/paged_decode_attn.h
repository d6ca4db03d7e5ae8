// Paged grouped-query attention for decode: the partition kernel (one block per work slot of the
// decode plan) and the reduce kernel (one block per head row of each request/key-value-head pair),
// their launcher and the two entries (bf16 and int8 caches).
//
// Pools, scales and the plan follow cache/kv_layout.h (docs/kv_cache.md). Within a pair
// (request r, key/value head h) the G = HQ / HKV query heads h G .. h G + G - 1 share the head.
// A work slot produces G x ROWS head rows; head row z = j G + g is query row j of the request and
// query head h G + g. The workspace holds, per work slot s and head row z, the maximum scaled score
// at [s ROWS G + z], the sum of exp(score - maximum) at the same index of the sum region, and the
// D-element sum of exp(score - maximum) x value at [(s ROWS G + z) D + d].
//
// Visible keys: query row j (0-based) of a request of length L sees key positions
// 0 .. L - ROWS + j (the ROWS new tokens are the last ROWS positions of the sequence, each seeing
// itself and what precedes it). A row that sees no key (L < ROWS - j) gets a zero output row.
// With kAllRowsSeeAll every row sees 0 .. L - 1 (for query blocks that attend as a whole).
//
// Numerics: scores q . k on WMMA (bf16 inputs, fp32 accumulation), times `scale`; softmax online
// in fp32 per 128-key chunk; probabilities are rounded to bf16 for the P V product (fp32
// accumulation), the row sums add the unrounded ones. int8 caches: the codes enter the WMMA as
// bf16 (exact); each 16-element step's fp32 partial score is multiplied by its key group's scale
// before it joins the score, so the scores are those of the exactly dequantised keys. A value
// element is q8 x its slot's scale: the scale is folded into the slot's probability before the
// bf16 rounding and the codes enter P V exactly. The output is rounded to bf16 (nearest even).
#pragma once

#include <hip/hip_runtime_api.h>
#include <velkora/device.h>

#include <cstdint>
#include <type_traits>

#include "cache/kv_layout.h"

namespace velkora {

namespace decode_attn {

// Head rows are processed in groups of 16 (one WMMA row tile); the last group is padded.
constexpr int64_t row_groups(int64_t head_rows) { return (head_rows + 15) / 16; }

// Static LDS of the partition kernel (8 waves, 128-key chunks): per group of 16 head rows, the
// per-wave row maxima and row sums (2 x 8 x 16 fp32), the running maximum, sum and rescale factor
// (3 x 16 fp32) and the chunk's probabilities (16 x 128 bf16). int8 instances size the
// probability area to at least 12288 bytes per four groups (the fixed sizes of those instances;
// the part beyond the probabilities is not used). Passes of three or four groups add their query
// rows (16 x D bf16 a group) when query_rows_in_lds.
constexpr int64_t partition_stats_bytes(int64_t groups) {
  return groups * (2 * 8 * 16 + 3 * 16) * 4;
}
constexpr int64_t partition_probs_bytes(int64_t groups, bool int8) {
  const int64_t probs = groups * 16 * 128 * 2;
  const int64_t int8_floor = 12288 * ((groups + 3) / 4);
  return int8 && int8_floor > probs ? int8_floor : probs;
}
// Groups of head rows a pass over the stretch takes (up to four: one pass; more: two passes).
constexpr int64_t pass_groups(int64_t head_rows) {
  return row_groups(head_rows) > 4 ? (row_groups(head_rows) + 1) / 2 : row_groups(head_rows);
}
// With more than two groups a pass, the pass's query rows (bf16, d elements each) wait in LDS,
// unless their fragments are few enough for the registers: a lane holds one 16-byte half of every
// group's 16-element step, fetched a step ahead, so up to 32 (group, step) fragments stay out of
// LDS (four groups of 128-value heads; any pass of three or more groups of 256-value heads is
// staged).
constexpr bool query_rows_in_lds(int64_t head_rows, int64_t d) {
  return pass_groups(head_rows) > 2 && pass_groups(head_rows) * (d / 16) > 32;
}
constexpr int64_t partition_query_bytes(int64_t head_rows, int64_t d) {
  return query_rows_in_lds(head_rows, d) ? pass_groups(head_rows) * 16 * d * 2 : 0;
}
constexpr int64_t partition_lds_bytes(int64_t head_rows, bool int8, int64_t d) {
  return partition_stats_bytes(row_groups(head_rows)) +
         partition_probs_bytes(row_groups(head_rows), int8) + partition_query_bytes(head_rows, d);
}

typedef uint32_t u32x8 __attribute__((ext_vector_type(8)));

// A 16-element bf16 fragment whose halves were loaded by the two half-waves: lanes 0..15 load
// elements 0..7, lanes 16..31 elements 8..15, and each lane takes the other half from lane l ^ 16.
VK_DEVICE vk::i16x16 join_halves(vk::u32x4 mine) {
  const vk::u32x4 other = vk::shfl_xor(mine, 16);
  const bool low = vk::lane_id() < 16;
  const u32x8 v = low ? __builtin_shufflevector(mine, other, 0, 1, 2, 3, 4, 5, 6, 7)
                      : __builtin_shufflevector(other, mine, 0, 1, 2, 3, 4, 5, 6, 7);
  return __builtin_bit_cast(vk::i16x16, v);
}

// Two int8 values (bytes 0 and 1 of x) as a pair of bf16 in one word. A code c is the unsigned
// byte c ^ 0x80 minus 128: an unsigned byte converts to float in one instruction and the
// subtraction is exact. An int8 has at most 7 significant bits, so the upper half of its float is
// its exact bf16.
VK_DEVICE uint32_t i8x2_to_bf16x2(uint32_t x) {
  const uint32_t u = x ^ 0x8080u;
  const uint32_t lo = vk::float_bits(static_cast<float>(u & 0xffu) - 128.0f);
  const uint32_t hi = vk::float_bits(static_cast<float>((u >> 8) & 0xffu) - 128.0f);
  return (hi & 0xffff0000u) | (lo >> 16);
}

// As join_halves for 16 int8 elements (8 a half-wave), widened exactly to bf16.
VK_DEVICE vk::i16x16 join_halves_i8(vk::u32x2 mine) {
  const vk::u32x2 other = vk::shfl_xor(mine, 16);
  const bool low = vk::lane_id() < 16;
  const vk::u32x2 lo = low ? mine : other;
  const vk::u32x2 hi = low ? other : mine;
  const u32x8 v{i8x2_to_bf16x2(lo[0]), i8x2_to_bf16x2(lo[0] >> 16),
                i8x2_to_bf16x2(lo[1]), i8x2_to_bf16x2(lo[1] >> 16),
                i8x2_to_bf16x2(hi[0]), i8x2_to_bf16x2(hi[0] >> 16),
                i8x2_to_bf16x2(hi[1]), i8x2_to_bf16x2(hi[1] >> 16)};
  return __builtin_bit_cast(vk::i16x16, v);
}

// This lane's half (8 elements) of a 16-element row at `p`: `raw` issues the load, `frag` makes
// the B operand of it (the loads of many rows can be in flight before the first is used).
template <bool INT8>
struct HalfLoad;
template <>
struct HalfLoad<false> {
  using Elem = vk::bf16;
  using Raw = vk::u32x4;
  VK_DEVICE static Raw raw(const Elem* p) { return vk::load16(p + (vk::lane_id() < 16 ? 0 : 8)); }
  VK_DEVICE static vk::i16x16 frag(Raw r) { return join_halves(r); }
};
template <>
struct HalfLoad<true> {
  using Elem = int8_t;
  using Raw = vk::u32x2;
  VK_DEVICE static Raw raw(const Elem* p) { return vk::load8(p + (vk::lane_id() < 16 ? 0 : 8)); }
  VK_DEVICE static vk::i16x16 frag(Raw r) { return join_halves_i8(r); }
};

}  // namespace decode_attn

// Partition kernel. Template arguments: query heads, key/value heads, head size, page size (16),
// keys a chunk (128), waves a block (8), dot products on WMMA (true), query rows per request,
// int8 cache, every query row sees the whole sequence (false: causal over the new rows), pages a
// wave takes per chunk (1).
//
// Block s serves work slot s. Per chunk of 128 keys, wave w takes page w of the chunk: it forms
// the 16-key score tiles of every group of head rows on WMMA, the block agrees on the new row
// maxima through LDS, and each wave writes its probabilities (bf16) and row sums. Then every wave
// accumulates P V for its own 32 output columns over the chunk's pages, also on WMMA.
template <int64_t HQ, int64_t HKV, int64_t D, int64_t PAGE, int64_t CHUNK, int64_t WAVES, bool WMMA,
          int64_t ROWS, bool INT8, bool kAllRowsSeeAll, int64_t PAGES_PER_WAVE>
__global__ void __launch_bounds__(WAVES * 32) paged_gqa_flash_attn_decode_partition_kernel(
    const vk::bf16* q, const int32_t* block_table,
    const std::conditional_t<INT8, int8_t, vk::bf16>* k_cache,
    const std::conditional_t<INT8, int8_t, vk::bf16>* v_cache, const uint16_t* k_scales,
    const uint16_t* v_scales, const int32_t* seq_lens, const int32_t* slot_a, const int32_t* slot_b,
    const int32_t* slot_c, const int32_t* slot_d, float* ws_max, float* ws_sum, float* ws_out,
    int64_t block_table_stride, int64_t q_row_stride, float scale) {
  static_assert(PAGE == kv::kPage, "the cache layout has 16-slot pages");
  static_assert(WMMA, "score and value products run on WMMA tiles of 16 head rows");
  static_assert(PAGES_PER_WAVE == 1 && CHUNK == WAVES * PAGE * PAGES_PER_WAVE,
                "a chunk is one page for each wave");
  static_assert(HQ % HKV == 0 && D % 32 == 0 && (D / 16) % WAVES == 0, "unsupported shape");
  constexpr int64_t G = HQ / HKV;
  constexpr int64_t HR = G * ROWS;                     // head rows of a work slot
  constexpr int64_t NG = decode_attn::row_groups(HR);  // groups of 16 head rows
  constexpr int64_t KSTEPS = D / 16;
  constexpr int64_t CT = KSTEPS / WAVES;       // 16-column output tiles a wave owns
  constexpr int64_t NP = NG > 4 ? 2 : 1;  // passes over the stretch
  constexpr int64_t NGP = decode_attn::pass_groups(HR);
  static_assert(NGP * NP >= NG, "the passes cover every group");
  static_assert(NGP * 16 <= WAVES * 32, "one thread keeps the statistics of each head row");
  // The query: one group keeps it in registers for the whole stretch; two groups (or up to four
  // of short heads, query_rows_in_lds) fetch each step's fragments a step ahead; more read them
  // from LDS, where the pass's rows are copied once (their loads would otherwise wait behind the
  // key loads, and the registers hold the accumulators of all groups).
  constexpr bool kQResident = NP == 1 && NGP == 1;
  constexpr bool kQLds = decode_attn::query_rows_in_lds(HR, D);
  static_assert(!kQLds || KSTEPS % 16 == 0, "query rows in LDS: whole swizzle periods");
  // Loads in flight a wave: the key fragments of KW steps, then the value fragments of all the
  // chunk's pages. Up to two groups of head rows keep all of a page's keys in flight; more
  // groups hold their accumulators instead and fetch the keys in batches (a loop over batches
  // that is not unrolled). The barriers wait for every outstanding global load (clang emits
  // vmcnt(0) before each gfx11 s_barrier, even with an LDS-only fence), so the value loads start
  // after the softmax.
  constexpr int KW = NGP <= 2 ? KSTEPS : 8;
  constexpr int64_t kLdsFloats = decode_attn::partition_lds_bytes(HR, INT8, D) / 4;
  using Load = decode_attn::HalfLoad<INT8>;
  constexpr float kNegInf = -__builtin_inff();

  __shared__ __attribute__((aligned(16))) float lds[kLdsFloats];
  float* wave_max = lds;                                               // [NG][WAVES][16]
  float* wave_sum = wave_max + NG * WAVES * 16;                        // [NG][WAVES][16]
  float* run_max = wave_sum + NG * WAVES * 16;                         // [NG * 16]
  float* run_sum = run_max + NG * 16;                                  // [NG * 16]
  float* run_alpha = run_sum + NG * 16;                                // [NG * 16]
  uint16_t* probs = reinterpret_cast<uint16_t*>(run_alpha + NG * 16);  // [NG * 16][CHUNK]
  // [NGP * 16][D] (kQLds): the 32-byte block kk of row r at block kk ^ (r % 16)
  vk::bf16* q_lds = reinterpret_cast<vk::bf16*>(
      lds + (decode_attn::partition_stats_bytes(NG) + decode_attn::partition_probs_bytes(NG, INT8)) /
                4);

  const int64_t s = blockIdx.x;
  const int32_t req = slot_a[s];
  if (req < 0) return;  // idle work slot: no pair lists it
  const int64_t head = slot_b[s];
  const int32_t first = slot_c[s];
  const int32_t end = slot_d[s];
  const int32_t len = seq_lens[req];

  const int t = static_cast<int>(threadIdx.x);
  const int w = t / 32;
  const int lane = t % 32;
  const int col = lane % 16;
  const int half = lane / 16;

  // Up to four groups of head rows go in one pass over the stretch. Larger shapes (more than 64
  // head rows) take two passes, each over half the groups: the accumulators of all groups would
  // not fit the register file. Their cache reads double.
#pragma unroll 1
  for (int pass = 0; pass < NP; ++pass) {
    const int32_t z0 = pass * static_cast<int32_t>(NGP) * 16;  // first head row of the pass
    for (int i = t; i < NGP * 16; i += WAVES * 32) {
      run_max[i] = kNegInf;
      run_sum[i] = 0.0f;
    }

    // This lane's half (8 elements from 16 kk) of the A fragment of group grp: head row
    // z = 16 grp + col, query row z / G, query head head G + z % G. Offsets from the request's
    // first row fit 32 bits (at most 16 rows of HQ x D elements). A padding row (z >= HR) reads
    // the last head row and clears it, so no load is conditional.
    const vk::bf16* q_req = q + static_cast<int64_t>(req) * q_row_stride * (HQ * D) + head * G * D;
    auto q_row = [&](int32_t z) -> int32_t {  // offset of head row z (the last one past HR)
      const int32_t zr = z < HR ? z : static_cast<int32_t>(HR) - 1;
      return (zr / static_cast<int32_t>(G)) * static_cast<int32_t>(HQ * D) +
             (zr % static_cast<int32_t>(G)) * static_cast<int32_t>(D);
    };
    int32_t q_off[NGP];
    bool q_pad[NGP];
#pragma unroll
    for (int g = 0; g < NGP; ++g) {
      const int32_t z = z0 + g * 16 + col;
      q_pad[g] = z >= HR;
      q_off[g] = q_row(z) + half * 8;
    }
    auto q_half = [&](int grp, int kk) -> vk::u32x4 {
      const vk::u32x4 v = vk::load16(q_req + q_off[grp] + kk * 16);
      return q_pad[grp] ? vk::u32x4{0, 0, 0, 0} : v;
    };

    vk::f32x8 acc[NGP][CT];
#pragma unroll
    for (int g = 0; g < NGP; ++g)
#pragma unroll
      for (int c = 0; c < CT; ++c) acc[g][c] = vk::f32x8{0, 0, 0, 0, 0, 0, 0, 0};

    const int32_t* table_row = block_table + static_cast<int64_t>(req) * block_table_stride;
    // Block-table entries of the chunk at `at`: lane i < WAVES holds page i's (0 past the stretch).
    // Each chunk reads the next chunk's entries ahead, so no page waits for its entry.
    auto chunk_pages = [&](int32_t at) -> int32_t {
      const int32_t pos = at + lane * static_cast<int32_t>(PAGE);
      return lane < WAVES && pos < end ? table_row[pos / PAGE] : 0;
    };
    int32_t pages_next = chunk_pages(first);

    // With a single group the query halves stay in registers for the whole stretch (64 VGPRs), so
    // the query is read once rather than once a chunk.
    vk::u32x4 q_res[kQResident ? KSTEPS : 1];
    if constexpr (kQResident) {
#pragma unroll
      for (int kk = 0; kk < KSTEPS; ++kk) q_res[kk] = q_half(0, kk);
    }
    if constexpr (kQLds) {
      // 16-byte halves: i = (row r, step kk, half h); padding rows hold zeros.
      for (int i = t; i < NGP * 16 * KSTEPS * 2; i += WAVES * 32) {
        const int r = i / (KSTEPS * 2), kk = (i / 2) % KSTEPS, h = i % 2;
        const int32_t z = z0 + r;
        const vk::u32x4 v = vk::load16(q_req + q_row(z) + kk * 16 + h * 8);
        *reinterpret_cast<vk::u32x4*>(q_lds + r * D + (kk ^ (r % 16)) * 16 + h * 8) =
            z < HR ? v : vk::u32x4{0, 0, 0, 0};
      }
      vk::lds_barrier();
    }

    for (int32_t base = first; base < end; base += CHUNK) {
      const int32_t pages_now = pages_next;
      // This wave's page, taken before the next entries are read: a wait for the shuffle's operand
      // must not also wait for those loads.
      const int64_t my_page = vk::shfl(pages_now, w);
      pages_next = chunk_pages(base + static_cast<int32_t>(CHUNK));

      // ---- scores of this wave's page -----------------------------------------------------------
      const int32_t page_pos = base + w * PAGE;
      const bool active = page_pos < end;  // uniform across the wave
      vk::f32x8 sc[NGP];
#pragma unroll
      for (int g = 0; g < NGP; ++g) sc[g] = vk::f32x8{0, 0, 0, 0, 0, 0, 0, 0};
      float vscale = 0.0f;
      if (active) {
        const int64_t page = my_page;
        // The query fragments of the first step, then the key fragments of a batch of KW steps
        // (the whole page for up to two groups): all in flight at once. With two groups each step
        // fetches the next step's query fragments before its WMMAs; more groups read theirs from
        // LDS.
        constexpr bool kQAhead = !kQResident && !kQLds;
        vk::u32x4 qn[kQResident ? 1 : NGP];
        if constexpr (kQAhead) {
#pragma unroll
          for (int g = 0; g < NGP; ++g) qn[g] = q_half(g, 0);
        }
        const auto* krow = k_cache + kv::key_offset(page, head, col, 0, HKV, D);
        // int8: the page's key-group scales of key slot col (one 16-byte row of binary16).
        [[maybe_unused]] vk::u32x4 kscale_bits{};
        if constexpr (INT8) {
          kscale_bits = *reinterpret_cast<const vk::u32x4*>(
              k_scales + kv::key_scale_offset(page, head, col, 0, HKV, D));
          vscale = vk::half_bits_to_float(v_scales[kv::value_scale_offset(page, head, col, HKV)]);
        }
#pragma unroll 1
        for (int k0 = 0; k0 < KSTEPS; k0 += KW) {
          typename Load::Raw kraw[KW];
#pragma unroll
          for (int i = 0; i < KW; ++i) kraw[i] = Load::raw(krow + (k0 + i) * 16);
#pragma unroll
          for (int i = 0; i < KW; ++i) {
            const int kk = k0 + i;
            vk::u32x4 qc[kQResident || kQLds ? 1 : NGP];
            if constexpr (kQAhead) {
#pragma unroll
              for (int g = 0; g < NGP; ++g) qc[g] = qn[g];
              if (kk + 1 < KSTEPS) {
#pragma unroll
                for (int g = 0; g < NGP; ++g) qn[g] = q_half(g, kk + 1);
              }
            }
            const vk::i16x16 b = Load::frag(kraw[i]);
#pragma unroll
            for (int g = 0; g < NGP; ++g) {
              vk::i16x16 a;
              if constexpr (kQLds) {
                const vk::bf16* qa = q_lds + (g * 16 + col) * D + (kk ^ col) * 16;
                a = __builtin_bit_cast(
                    vk::i16x16,
                    __builtin_shufflevector(*reinterpret_cast<const vk::u32x4*>(qa),
                                            *reinterpret_cast<const vk::u32x4*>(qa + 8), 0, 1, 2,
                                            3, 4, 5, 6, 7));
              } else {
                a = decode_attn::join_halves(kQResident ? q_res[kQResident ? kk : 0] : qc[g]);
              }
              if constexpr (INT8) {
                // Each 16-element step of the exact codes (bf16) against the query on WMMA gives
                // an fp32 partial score over half a key group, which joins the score times the
                // group's scale (lane col holds key slot col).
                const float ks = vk::half_bits_to_float(
                    static_cast<uint16_t>(kscale_bits[kk / 4] >> (16 * ((kk / 2) % 2))));
                const vk::f32x8 part = vk::wmma_bf16(a, b, vk::f32x8{0, 0, 0, 0, 0, 0, 0, 0});
                sc[g] += part * ks;
              } else {
                sc[g] = vk::wmma_bf16(a, b, sc[g]);
              }
            }
            vk::schedule_fence();  // keeps the register-hungry steps in order
          }
        }
      }
      // Row j of the request sees key position p when p < len - ROWS + 1 + j, that is when its head
      // row z = j G + g satisfies z >= G (p - len + ROWS); with z = 16 group + 2 r + half this is a
      // compile-time (16 group + 2 r) against one value a lane. Padding rows (z >= HR) see nothing.
      const int32_t key_pos = page_pos + col;
      const bool key_live = active && key_pos < end;
      const int32_t z_from =
          kAllRowsSeeAll ? -(1 << 30) : static_cast<int32_t>(G) * (key_pos - len + ROWS) - half;
      const int32_t z_to = static_cast<int32_t>(HR) - half;
#pragma unroll
      for (int g = 0; g < NGP; ++g) {
#pragma unroll
        for (int r = 0; r < 8; ++r) {
          const int32_t zc = z0 + g * 16 + 2 * r;
          const bool seen = key_live && zc >= z_from && zc < z_to;
          sc[g][r] = seen ? sc[g][r] * scale : kNegInf;
          float m = sc[g][r];
          for (int x = 1; x < 16; x <<= 1) m = __builtin_fmaxf(m, vk::shfl_xor(m, x));
          if (col == 0) wave_max[(g * WAVES + w) * 16 + 2 * r + half] = m;
        }
      }

      // This wave's value columns of the chunk's pages.
      typename Load::Raw vraw[WAVES][CT];
      auto load_values = [&](int pi) {
        const int32_t pos = base + pi * static_cast<int32_t>(PAGE);
        const int64_t page = vk::shfl(pages_now, pi);
#pragma unroll
        for (int c = 0; c < CT; ++c) {
          vraw[pi][c] = typename Load::Raw{};
          if (pos < end)  // uniform across the block
            vraw[pi][c] = Load::raw(
                v_cache + kv::value_offset(page, head, 0, (w * CT + c) * 16 + col, HKV, D));
        }
      };
      vk::lds_barrier();

      // ---- new running maxima and rescale factors -----------------------------------------------
      if (t < NGP * 16) {
        const int g = t / 16, i = t % 16;
        const float old = run_max[t];
        float m = old;
        for (int v = 0; v < WAVES; ++v) m = __builtin_fmaxf(m, wave_max[(g * WAVES + v) * 16 + i]);
        run_max[t] = m;
        run_alpha[t] = m == kNegInf ? 1.0f : vk::expf_(old - m);
      }
      vk::lds_barrier();

      // ---- probabilities and their row sums
      // -------------------------------------------------------
#pragma unroll
      for (int g = 0; g < NGP; ++g) {
#pragma unroll
        for (int r = 0; r < 8; ++r) {
          const int i = 2 * r + half;
          const float m = run_max[g * 16 + i];
          const bool seen = sc[g][r] != kNegInf;
          const float p = seen ? vk::expf_(sc[g][r] - m) : 0.0f;
          const float pv = INT8 ? (seen ? p * vscale : 0.0f) : p;
          probs[(g * 16 + i) * CHUNK + w * PAGE + col] = vk::to_bf16(pv).bits;
          float sum = p;
          for (int x = 1; x < 16; x <<= 1) sum += vk::shfl_xor(sum, x);
          if (col == 0) wave_sum[(g * WAVES + w) * 16 + i] = sum;
        }
        vk::schedule_fence();
      }
      vk::lds_barrier();
#pragma unroll
      for (int pi = 0; pi < WAVES; ++pi) load_values(pi);

      if (t < NGP * 16) {
        const int g = t / 16, i = t % 16;
        float sum = 0.0f;
        for (int v = 0; v < WAVES; ++v) sum += wave_sum[(g * WAVES + v) * 16 + i];
        run_sum[t] = run_sum[t] * run_alpha[t] + sum;
      }

      // ---- P V for this wave's columns
      // ------------------------------------------------------------
#pragma unroll
      for (int g = 0; g < NGP; ++g)
#pragma unroll
        for (int r = 0; r < 8; ++r) {
          const float a = run_alpha[g * 16 + 2 * r + half];
#pragma unroll
          for (int c = 0; c < CT; ++c) acc[g][c][r] *= a;
        }
#pragma unroll
      for (int pi = 0; pi < WAVES; ++pi) {
        const int32_t pos = base + pi * static_cast<int32_t>(PAGE);
        if (pos >= end) break;  // uniform across the block
        // Slots past the sequence may hold anything: their value elements are cleared, not
        // multiplied by a zero probability.
        decode_attn::u32x8 keep;
#pragma unroll
        for (int i = 0; i < 8; ++i)
          keep[i] =
              (pos + 2 * i < end ? 0x0000ffffu : 0u) | (pos + 2 * i + 1 < end ? 0xffff0000u : 0u);
        vk::i16x16 b[CT];
#pragma unroll
        for (int c = 0; c < CT; ++c)
          b[c] = __builtin_bit_cast(
              vk::i16x16, __builtin_bit_cast(decode_attn::u32x8, Load::frag(vraw[pi][c])) & keep);
#pragma unroll
        for (int g = 0; g < NGP; ++g) {
          const uint16_t* prow = probs + (g * 16 + col) * CHUNK + pi * PAGE;  // 32-byte aligned
          const vk::u32x4 p0 = *reinterpret_cast<const vk::u32x4*>(prow);
          const vk::u32x4 p1 = *reinterpret_cast<const vk::u32x4*>(prow + 8);
          const vk::i16x16 a = __builtin_bit_cast(
              vk::i16x16, __builtin_shufflevector(p0, p1, 0, 1, 2, 3, 4, 5, 6, 7));
#pragma unroll
          for (int c = 0; c < CT; ++c) acc[g][c] = vk::wmma_bf16(a, b[c], acc[g][c]);
          vk::schedule_fence();
        }
      }
      // No barrier here: the next chunk rewrites the probabilities only after two more barriers.
    }

    // ---- this work slot's partial results
    // ---------------------------------------------------------
    const int64_t row0 = s * HR;
    float* ws_slot = ws_out + row0 * D;
    for (int i = t; i < NGP * 16; i += WAVES * 32) {  // the threads that kept these statistics
      if (z0 + i >= HR) continue;
      ws_max[row0 + z0 + i] = run_max[i];
      ws_sum[row0 + z0 + i] = run_sum[i];
    }
#pragma unroll
    for (int g = 0; g < NGP; ++g)
#pragma unroll
      for (int r = 0; r < 8; ++r) {
        const int32_t z = z0 + g * 16 + 2 * r + half;
        if (z >= HR) continue;
#pragma unroll
        for (int c = 0; c < CT; ++c)
          ws_slot[static_cast<int32_t>(z) * static_cast<int32_t>(D) + (w * CT + c) * 16 + col] =
              acc[g][c][r];
      }
    vk::lds_barrier();  // the next pass starts its statistics afresh
  }
}

// Reduce kernel: block (r, h, z) combines head row z of pair (r, h) over the pair's work slots and
// writes the bf16 output row. A row whose combined sum is 0 (it saw no key) is written as zeros.
template <int64_t HQ, int64_t HKV, int64_t D, int64_t THREADS, int64_t ROWS>
__global__ void __launch_bounds__(THREADS)
    paged_gqa_flash_attn_decode_reduce_kernel(const float* ws_max, const float* ws_sum,
                                              const float* ws_out, vk::bf16* out,
                                              const int32_t* pair_a, const int32_t* pair_b,
                                              int64_t q_row_stride) {
  static_assert(D % THREADS == 0, "each thread owns D / THREADS output elements");
  constexpr int64_t G = HQ / HKV;
  constexpr int64_t HR = G * ROWS;
  constexpr int64_t PER = D / THREADS;
  constexpr float kNegInf = -__builtin_inff();
  const int64_t r = blockIdx.x, h = blockIdx.y, z = blockIdx.z;
  const int64_t t = threadIdx.x;
  const int64_t pair = r * HKV + h;
  const int64_t first = pair_a[pair];
  const int64_t n = pair_b[pair];

  float m = kNegInf;
  for (int64_t i = 0; i < n; ++i) m = __builtin_fmaxf(m, ws_max[(first + i) * HR + z]);
  float sum = 0.0f;
  float o[PER];
  for (int64_t k = 0; k < PER; ++k) o[k] = 0.0f;
  for (int64_t i = 0; i < n; ++i) {
    const int64_t row = (first + i) * HR + z;
    const float mi = ws_max[row];
    const float wgt = mi == kNegInf ? 0.0f : vk::expf_(mi - m);
    sum += ws_sum[row] * wgt;
    for (int64_t k = 0; k < PER; ++k) o[k] += ws_out[row * D + t + k * THREADS] * wgt;
  }
  const float inv = sum > 0.0f ? 1.0f / sum : 0.0f;
  const int64_t j = z / G, g = z % G;
  vk::bf16* orow = out + (r * q_row_stride + j) * HQ * D + (h * G + g) * D;
  for (int64_t k = 0; k < PER; ++k) orow[t + k * THREADS] = vk::to_bf16(o[k] * inv);
}

// Launcher of one (shape, ROWS, cache type): the partition over num_slots work slots, then the
// reduce over (requests, HKV, G x ROWS) with REDUCE_THREADS threads a block. ALL_ROWS is the
// partition's kAllRowsSeeAll (the attention core's decode is causal over its new rows).
// q_row_stride is resolved (never 0). Returns the status of the reduce launch step.
template <int64_t HQ, int64_t HKV, int64_t D, int64_t ROWS, bool INT8, bool ALL_ROWS = false,
          int64_t REDUCE_THREADS = 256>
hipError_t launch_paged_gqa_flash_attn_decode(
    const vk::bf16* q, const int32_t* block_table,
    const std::conditional_t<INT8, int8_t, vk::bf16>* k_cache,
    const std::conditional_t<INT8, int8_t, vk::bf16>* v_cache, const uint16_t* k_scales,
    const uint16_t* v_scales, vk::bf16* out, const int32_t* seq_lens, const int32_t* plan,
    int64_t requests, int64_t block_table_stride, int64_t num_slots, float* workspace, float scale,
    int64_t q_row_stride, int64_t q_row_offset, hipStream_t stream);

// Entries. page must be 16; q_rows 1..8; q_row_stride 0 means q_rows. q and out are advanced by
// q_row_offset rows of HQ x D elements; request r's rows start at row r x q_row_stride.
hipError_t paged_attn_decode(const vk::bf16* q, const int32_t* block_table, const vk::bf16* k_cache,
                             const vk::bf16* v_cache, vk::bf16* out, const int32_t* seq_lens,
                             const int32_t* plan, int64_t requests, int64_t block_table_stride,
                             int64_t page, int64_t num_slots, float* workspace, float scale,
                             int64_t q_rows, int64_t q_row_stride, int64_t q_row_offset,
                             hipStream_t stream);
hipError_t paged_attn_decode_int8(const vk::bf16* q, const int32_t* block_table,
                                  const int8_t* k_cache, const int8_t* v_cache,
                                  const uint16_t* k_scales, const uint16_t* v_scales, vk::bf16* out,
                                  const int32_t* seq_lens, const int32_t* plan, int64_t requests,
                                  int64_t block_table_stride, int64_t page, int64_t num_slots,
                                  float* workspace, float scale, int64_t q_rows,
                                  int64_t q_row_stride, int64_t q_row_offset, hipStream_t stream);

}  // namespace velkora
