// Prefill gated delta rule (gated_delta_rule_chunk.h): the one-pass kernel, the chunked pair and
// their launches.
//
// One pass: block (h, b) walks sequence b's rows for value head h with gdr_row_walk.h, the walk of
// the recurrent decode, storing checkpoints after their rows.
//
// Chunked: with G the running sum of g = log alpha over a chunk's rows (G_i after row i), hat the
// normalised q and k, beta the write strengths and S the state entering the chunk (i, j rows of the
// chunk, L its length, at most 64):
//   prep   A_ij = beta_i (k^_i . k^_j) exp(G_i - G_j) for i > j,  T = (I + A)^-1,
//          W = T diag(beta exp(G)) K^,  U = T diag(beta) V
//   scan   V' = U - W S,
//          O = diag(exp(G)) Q^ S + [(Q^ K^T)_ij exp(G_i - G_j), i >= j] V',
//          S <- exp(G_{L-1}) S + (diag(exp(G_{L-1} - G)) K^)^T V'.
// Every decay is the exponential of a difference that is at most 0, so strong decay underflows to
// zero instead of forming inf x 0. A checkpoint at row p of a chunk is the last line with p in
// place of L - 1 and only the rows up to p.
//
// What is rounded where: gates, norms, G, A and T are fp32. The matrix products run on WMMA (bf16
// operands, fp32 accumulation): q k^T and k k^T take the bf16 input rows as they are and scale the
// fp32 sums; T diag(..), the scaled queries exp(G_i) q^_i, W, U, P = the masked decayed q^ k^T,
// V' and the state entering a product are rounded to bf16 once each. The state itself stays fp32
// in registers from chunk to chunk and group to group.
//
// Chunk slot (ChunkSlot, 57856 bytes; slot h x 4 + y of the workspace holds chunk y of the group
// for value head h): exp(G) Q^, W and U as 64 x 128 bf16, P as 64 x 64 bf16 (zero above the
// diagonal of the diagonal tiles; the tiles above are never read), G and the key scales as 64
// floats. Rows past the sequence's end are zero (G continues flat).
//
// Prep: block (h, y) forms k k^T and q k^T together (ten lower tiles, sharing the key fragments
// and decays), then waves 0 and 1 invert I + A a column a lane in registers, with no barrier, while
// the other waves scale the queries; the scaled T is written once as bf16 over A's space and read
// as whole A-operand rows by the W and U products.
//
// Scan: block (x, h) owns value columns 32 x .. 32 x + 31 of head h (the columns of the state
// evolve independently). Its 128 x 32 fp32 part of the state lives in registers in the WMMA
// accumulator layout: wave w holds key rows 32 w .. 32 w + 31, two 16 x 16 tiles of each of the
// two column tiles. The chunk's keys are read once per block, 16 bytes a load, and kept in
// registers; the state advance (and each checkpoint inside the chunk) writes their decayed bf16
// form into LDS half a chunk at a time, transposed for the A operand, in the space the state's
// bf16 columns occupied.
#include "attention/linear/gated_delta_rule_chunk.h"

#include <velkora/report.h>

#include <cstddef>
#include <type_traits>

#include "attention/linear/gated_delta_rule_recurrent.h"
#include "attention/linear/gdr_row_walk.h"
#include "attention/linear/la_conventions.h"
#include "device/row_math.h"
#include "gemm_core/gemm_proj_core.h"

namespace velkora {
namespace {

constexpr const char* kSrc = "csrc\\attention\\linear\\gated_delta_rule_chunk";
constexpr int kStrideLine = 26;
constexpr int kCkptPointersLine = 29;
constexpr int kCkptCountLine = 30;

constexpr int kChunk = 64;  // rows a chunk
constexpr int kGroup = 4;   // chunks a group (slots per value head)
constexpr int kD = static_cast<int>(la::kHeadDim);
constexpr int64_t kPrepThreads = 256, kScanThreads = 128;
constexpr int kScanSplit = 4;                // scan blocks of a value head
constexpr int kScanCols = kD / kScanSplit;  // value columns of a scan block

struct ChunkSlot {
  uint16_t qd[kChunk][kD];     // exp(G_i) q^_i
  uint16_t w[kChunk][kD];      // T diag(beta exp(G)) K^
  uint16_t u[kChunk][kD];      // T diag(beta) V
  uint16_t p[kChunk][kChunk];  // (q^_i . k^_j) exp(G_i - G_j) for i >= j
  float gamma[kChunk];         // G
  float kscale[kChunk];        // k^ = k kscale
};
static_assert(sizeof(ChunkSlot) == 57856);

VK_DEVICE ChunkSlot* chunk_slot(void* ws, int64_t h, int64_t y) {
  return static_cast<ChunkSlot*>(ws) + h * kGroup + y;
}
VK_DEVICE const ChunkSlot* chunk_slot(const void* ws, int64_t h, int64_t y) {
  return static_cast<const ChunkSlot*>(ws) + h * kGroup + y;
}

// ---- WMMA fragments (wmma.h's lane layout) ------------------------------------------------

VK_DEVICE vk::i16x16 frag_at(const uint16_t* p) {  // 16 bf16 at p, 16-byte aligned
  struct Pair {
    vk::u32x4 lo, hi;
  } v{vk::load16(p), vk::load16(p + 8)};
  return __builtin_bit_cast(vk::i16x16, v);
}
// bf16 rounding (nearest even, NaN kept quiet) without a branch per value.
VK_DEVICE uint16_t bf16_bits(float f) { return static_cast<uint16_t>(gemm_core::bf16_bits_rne(f)); }
// The same bits for values whose NaNs have zero low 16 bits (gemm_core::bf16_round_high): WMMA
// sums of bf16 operands and differences of them with bf16 values. Anything that takes the
// caller's fp32 (a state read from the pool, the gates and decays) keeps the exact form.
VK_DEVICE uint16_t bf16_quiet(float f) {
  return static_cast<uint16_t>(gemm_core::bf16_round_high(f) >> 16);
}
VK_DEVICE vk::u32x4 pack8_rne(const float (&f)[8]) {
  vk::u32x4 v;
  for (int i = 0; i < 4; ++i) v[i] = gemm_core::pack_bf16x2(f[2 * i], f[2 * i + 1]);
  return v;
}
// Accumulator element r of lane l: row 2 r + l / 16, column l % 16 of the tile.
// 16 bf16 at byte offset off from a uniform base (16-byte aligned), and the byte offset of
// element (row, col) of a slot matrix.
VK_DEVICE vk::i16x16 frag_at(vk::UniformPtr b, uint32_t off) {
  struct Pair {
    vk::u32x4 lo, hi;
  } v{vk::load16(b, off), vk::load16(b, off + 16)};
  return __builtin_bit_cast(vk::i16x16, v);
}
VK_DEVICE uint32_t slot_at(size_t matrix, int row, int col, int width = kD) {
  return static_cast<uint32_t>(matrix + 2 * (row * width + col));
}
VK_DEVICE int acc_row(int r) { return 2 * r + static_cast<int>(vk::lane_id()) / 16; }
VK_DEVICE int acc_col() { return static_cast<int>(vk::lane_id()) % 16; }
VK_DEVICE int frag_row() { return static_cast<int>(vk::lane_id()) % 16; }

// The chunk's rows: [begin, begin + len) of the packed rows, len in 1 .. 64.
struct ChunkRows {
  int64_t begin;
  int len;
};
VK_DEVICE ChunkRows chunk_rows(const int32_t* t0, int64_t chunk) {
  const la::Rows rows = la::prefill_rows(t0, 0);
  const int64_t begin = rows.begin + chunk * kChunk;
  const int64_t left = rows.end - begin;
  return {begin, static_cast<int>(left < kChunk ? left : kChunk)};
}

// The lower 16 x 16 tiles of a 64 x 64 product, row tile then column tile.
constexpr int kLowerTiles = 10;
constexpr int kTileRow[kLowerTiles] = {0, 1, 1, 2, 2, 2, 3, 3, 3, 3};
constexpr int kTileCol[kLowerTiles] = {0, 0, 1, 0, 1, 2, 0, 1, 2, 3};

struct alignas(16) PrepLds {
  union {
    float t[kChunk][kChunk];  // A below the diagonal
    struct {
      uint16_t w[kChunk][kChunk], u[kChunk][kChunk];
    } ts;  // T diag(beta exp(G) ks) and T diag(beta), bf16 row-major
  };
  uint16_t stage[kChunk][kChunk + 8];  // 64 columns of K or V, transposed: [column][row]
  float gamma[kChunk], beta[kChunk], ks[kChunk], qs[kChunk];
};
static_assert(sizeof(PrepLds) <= 29184);

// T = (I + A)^-1 by forward substitution, lane c of the wave owning column c = C0 + lane (C0 0 or
// 32) in registers: T_ic = -(A_ic + s), s = sum_{c<j<i} A_ij T_jc for i = c + 1 .. L - 1, from
// the strictly lower A in lds.t. The terms are summed in four running sums by j mod 4 in
// increasing j and joined as (s_r + s_r+1) + (s_r+2 + s_r+3) with r = (c + 1) mod 4, the order
// of four lanes a column reducing over xor 1 then xor 2. The terms with j <= c multiply a zero
// T_jc and leave the sums as they are (a NaN in A row i reaches rows i and below of T either
// way). Rows and terms that cannot reach the wave's columns (below C0 + 1) are not formed.
template <int C0>
VK_DEVICE void substitute(const PrepLds& lds, int L, float (&tcol)[kChunk]) {
  const int c = C0 + static_cast<int>(vk::lane_id());
  const bool odd = (c & 1) == 0;  // r odd
  for (float& x : tcol) x = 0.0f;
#pragma unroll
  for (int i = C0 + 1; i < kChunk; ++i) {
    if (i >= L) continue;  // (uniform)
    float s4[4] = {0.0f, 0.0f, 0.0f, 0.0f};
#pragma unroll
    for (int j = C0 + 1; j < i; ++j) s4[j & 3] = s4[j & 3] + lds.t[i][j] * tcol[j];
    const float s = ((odd ? s4[1] : s4[0]) + (odd ? s4[2] : s4[1])) +
                    ((odd ? s4[3] : s4[2]) + (odd ? s4[0] : s4[3]));
    const float v = -(lds.t[i][c] + s);
    tcol[i] = c < i ? v : 0.0f;
  }
}

struct alignas(16) ScanLds {
  union {
    uint16_t st[kScanCols][kD + 8];  // the state's bf16 columns: [column][key]
    uint16_t kt[kD][kChunk / 2];     // half of the chunk's decayed keys: [key][row]
  };
  uint16_t vt[kScanCols][kChunk];  // V' columns: [column][row]
  float gamma[kChunk], ks[kChunk];
};
static_assert(sizeof(ScanLds) <= 13312);

}  // namespace

// ---- kernels ----------------------------------------------------------------------------------

// Block (h, y): chunk chunk_base + y of the single sequence, value head h, into slot (h, y).
template <int64_t HV, int64_t HK, int64_t DK, int64_t DV, int64_t C>
__global__ void __launch_bounds__(kPrepThreads)
    gdr_prep_kernel(const uint16_t* qkv, const uint16_t* b, const uint16_t* a, int64_t ba_stride,
                    const float* head_decay, const float* head_bias, const int32_t* t0,
                    int64_t chunk_base, void* chunk_ws) {
  static_assert(HK == la::kKeyHeads && DK == kD && DV == kD && C == 2 * HK * DK + HV * DV);
  __shared__ PrepLds lds;
  const int64_t h = blockIdx.x, y = blockIdx.y;
  const int64_t kh = la::key_head_of<HV>(h);
  const ChunkRows cr = chunk_rows(t0, chunk_base + y);
  const int L = cr.len;
  ChunkSlot* slot = chunk_slot(chunk_ws, h, y);
  const int tid = static_cast<int>(threadIdx.x);
  const int w = tid / vk::kWaveSize;
  auto row_of = [&](int i) { return qkv + (cr.begin + i) * C; };

  // Gates (g, beta) of each row, and the q and k scales: 16 lanes a row, as the walk sums them.
  if (tid < kChunk) {
    float g = 0.0f, beta = 0.0f;
    if (tid < L) {
      const int64_t at = (cr.begin + tid) * ba_stride + h;
      g = la::log_decay(la::bf16_value(a[at]), head_decay[h], head_bias[h]);
      beta = la::write_strength(la::bf16_value(b[at]));
    }
    lds.gamma[tid] = g;
    lds.beta[tid] = beta;
  }
  for (int pass = 0; pass < 8; ++pass) {
    const bool key = pass >= 4;
    const int i = 16 * (pass % 4) + tid / 16, piece = tid % 16;
    float f[8] = {};
    if (i < L) rows::unpack8(vk::load16(row_of(i) + (key ? la::k_column(kh) : la::q_column(kh)) +
                                        piece * 8),
                             f);
    float ss = rows::sumsq8(f);
    for (int m = 1; m < 16; m <<= 1) ss = ss + vk::shfl_xor(ss, m);
    if (piece == 0) {
      const float s = i >= L ? 0.0f : key ? la::key_scale(ss) : la::query_scale(ss);
      (key ? lds.ks : lds.qs)[i] = s;
    }
  }
  __syncthreads();
  if (tid == 0) {
    float run = 0.0f;
    for (int i = 0; i < kChunk; ++i) lds.gamma[i] = run = run + lds.gamma[i];
  }
  __syncthreads();
  if (tid < kChunk) {
    slot->gamma[tid] = lds.gamma[tid];
    slot->kscale[tid] = lds.ks[tid];
  }

  // Lower tile `job` of k k^T into A (strictly lower) and of q k^T into P (lower with the
  // diagonal): the two products share the key fragments and the decays.
  // Rows past the chunk's end read its last row instead: their scales (and beta) are zero, the
  // substitution never reads them and P is masked to zero there.
  auto lower_tiles = [&](int job) {
    const int mi = kTileRow[job], ni = kTileCol[job];
    const int ra = 16 * mi + frag_row(), rb = 16 * ni + frag_row();
    const uint16_t* pq = row_of(ra < L ? ra : L - 1) + la::q_column(kh);
    const uint16_t* pk = row_of(ra < L ? ra : L - 1) + la::k_column(kh);
    const uint16_t* pb = row_of(rb < L ? rb : L - 1) + la::k_column(kh);
    vk::f32x8 kk_acc{}, qk_acc{};
    for (int kk = 0; kk < kD / 16; ++kk) {
      const vk::i16x16 kb = frag_at(pb + 16 * kk);
      kk_acc = vk::wmma_bf16(frag_at(pk + 16 * kk), kb, kk_acc);
      qk_acc = vk::wmma_bf16(frag_at(pq + 16 * kk), kb, qk_acc);
    }
    for (int r = 0; r < 8; ++r) {
      const int i = 16 * mi + acc_row(r), j = 16 * ni + acc_col();
      const float decay = vk::expf_(lds.gamma[i] - lds.gamma[j]);
      if (i > j) lds.t[i][j] = lds.beta[i] * (lds.ks[i] * lds.ks[j] * kk_acc[r]) * decay;
      const float v = i >= j && i < L ? lds.qs[i] * lds.ks[j] * qk_acc[r] * decay : 0.0f;
      slot->p[i][j] = bf16_bits(v);
    }
  };
  for (int job = w; job < kLowerTiles; job += kPrepThreads / vk::kWaveSize) lower_tiles(job);
  __syncthreads();

  // Waves 0 and 1 invert I + A, a column of T a lane, while the others form exp(G_i) q^_i.
  float tcol[kChunk];
  if (w == 0)
    substitute<0>(lds, L, tcol);
  else if (w == 1)
    substitute<32>(lds, L, tcol);
  else
    for (int e = tid - 64; e < kChunk * kD / 8; e += kPrepThreads - 64) {
      const int i = e / (kD / 8), piece = e % (kD / 8);
      float f[8] = {};
      if (i < L) {
        rows::unpack8(vk::load16(row_of(i) + la::q_column(kh) + piece * 8), f);
        const float s = vk::expf_(lds.gamma[i]) * lds.qs[i];
        for (float& x : f) x = x * s;
      }
      vk::store16(&slot->qd[i][piece * 8], pack8_rne(f));
    }
  __syncthreads();  // A is read: its space takes the scaled T

  // T diag(beta exp(G) ks) and T diag(beta) as bf16, row-major: lane c writes column c.
  if (w < 2) {
    const int c = tid;
    const float cw = lds.beta[c] * vk::expf_(lds.gamma[c]) * lds.ks[c], cu = lds.beta[c];
#pragma unroll
    for (int i = 0; i < kChunk; ++i) {
      const float tv = i >= L || c > i ? 0.0f : c == i ? 1.0f : tcol[i];
      lds.ts.w[i][c] = bf16_bits(tv * cw);
      lds.ts.u[i][c] = bf16_bits(tv * cu);
    }
  }

  // W = T diag(beta exp(G) ks) K and U = T diag(beta) V, 64 columns a pass: wave w takes row tile
  // w / 2 and two column tiles; T's zero tiles above the diagonal are skipped.
  const int mi = w / 2, nt0 = (w % 2) * 2;
  for (int which = 0; which < 2; ++which) {
    const uint16_t(*ts)[kChunk] = which == 0 ? lds.ts.w : lds.ts.u;
    uint16_t(*dst)[kD] = which == 0 ? slot->w : slot->u;
    const int64_t col = which == 0 ? la::k_column(kh) : la::v_column(h);
    for (int half = 0; half < 2; ++half) {
      __syncthreads();  // the previous pass has read the stage (and the scaled T is written)
      for (int e = tid; e < kChunk * 8; e += kPrepThreads) {
        const int row = e / 8, piece = e % 8;
        vk::u32x4 x{0, 0, 0, 0};
        if (row < L) x = vk::load16(row_of(row) + col + 64 * half + 8 * piece);
        for (int q = 0; q < 4; ++q) {
          lds.stage[8 * piece + 2 * q][row] = static_cast<uint16_t>(x[q] & 0xffffu);
          lds.stage[8 * piece + 2 * q + 1][row] = static_cast<uint16_t>(x[q] >> 16);
        }
      }
      __syncthreads();
      for (int nt = nt0; nt < nt0 + 2; ++nt) {
        vk::f32x8 acc{};
#pragma unroll
        for (int kk = 0; kk < 4; ++kk)
          if (kk <= mi)
            acc = vk::wmma_bf16(frag_at(&ts[16 * mi + frag_row()][16 * kk]),
                                frag_at(&lds.stage[16 * nt + frag_row()][16 * kk]), acc);
        for (int r = 0; r < 8; ++r)
          dst[16 * mi + acc_row(r)][64 * half + 16 * nt + acc_col()] = bf16_quiet(acc[r]);
      }
    }
  }
}

namespace {

// The scan block's part of a state, in the accumulator layout (see the top of the file).
struct ScanState {
  vk::f32x8 s[2][2];  // [key tile of the wave][column tile]
};
VK_DEVICE int scan_key(int w, int mt, int r) { return 32 * w + 16 * mt + acc_row(r); }
// Offset of state element (mt, nt, r) of the wave's lanes in a head: one lane offset and a
// constant, so that only the lane's base is kept in a register.
VK_DEVICE int scan_at(int mt, int nt, int r) { return (16 * mt + 2 * r) * kD + 16 * nt; }
VK_DEVICE float* scan_base(float* head, int n0, int w) {
  return head + static_cast<uint32_t>(scan_key(w, 0, 0) * kD + n0 + acc_col());
}

VK_DEVICE void scan_load(ScanState& st, const float* head, int n0, int w) {
  const float* at = head ? scan_base(const_cast<float*>(head), n0, w) : nullptr;
  for (int mt = 0; mt < 2; ++mt)
    for (int nt = 0; nt < 2; ++nt)
      for (int r = 0; r < 8; ++r) st.s[mt][nt][r] = at ? at[scan_at(mt, nt, r)] : 0.0f;
}
VK_DEVICE void scan_store(const ScanState& st, float* head, int n0, int w) {
  float* at = scan_base(head, n0, w);
  for (int mt = 0; mt < 2; ++mt)
    for (int nt = 0; nt < 2; ++nt)
      for (int r = 0; r < 8; ++r) at[scan_at(mt, nt, r)] = st.s[mt][nt][r];
}

// acc[nt] += M S for row fr of a 64 x 128 slot matrix M (the wave's row tile) and the state's
// bf16 columns: the A fragments are loaded four k-steps at a time ahead of their products (all
// eight would not fit the register budget).
VK_DEVICE void times_state(vk::f32x8 (&acc)[2], const ScanLds& lds, vk::UniformPtr sp,
                           size_t matrix, int fr) {
  for (int k0 = 0; k0 < kD / 16; k0 += 4) {
    vk::i16x16 a[4];
    for (int q = 0; q < 4; ++q) a[q] = frag_at(sp, slot_at(matrix, fr, 16 * (k0 + q)));
    for (int q = 0; q < 4; ++q)
      for (int nt = 0; nt < 2; ++nt)
        acc[nt] = vk::wmma_bf16(a[q], frag_at(&lds.st[16 * nt + frag_row()][16 * (k0 + q)]),
                                acc[nt]);
    vk::schedule_fence();  // later loads are not hoisted over the WMMAs (register pressure)
  }
}

// Exchanges the registers' state with the one at head (written by the same thread).
VK_DEVICE void scan_swap(ScanState& st, float* head, int n0, int w) {
  float* base = scan_base(head, n0, w);
  for (int mt = 0; mt < 2; ++mt)
    for (int nt = 0; nt < 2; ++nt)
      for (int r = 0; r < 8; ++r) {
        float& at = base[scan_at(mt, nt, r)];
        const float parked = at;
        at = st.s[mt][nt][r];
        st.s[mt][nt][r] = parked;
      }
}

// The chunk's keys, read once per chunk with 16-byte loads and kept in registers: thread t holds
// keys 8 (t % 16) .. + 7 of rows 32 h + 4 (t / 16) + e (h half, e 0 .. 3); rows past the chunk's
// end are zero.
struct ScanKeys {
  vk::u32x4 k[2][4];  // [half][e]
};
VK_DEVICE int key_row(int tid, int h, int e) { return 32 * h + 4 * (tid / 16) + e; }
VK_DEVICE ScanKeys scan_keys(const uint16_t* keys, int64_t C, const ChunkRows& cr, int tid) {
  const uint32_t lane_off = static_cast<uint32_t>(2 * (4 * (tid / 16) * C + 8 * (tid % 16)));
  ScanKeys ks;
  for (int h = 0; h < 2; ++h)
    for (int e = 0; e < 4; ++e) {
      const vk::UniformPtr rows = vk::uniform_ptr(keys + (cr.begin + 32 * h + e) * C);
      ks.k[h][e] = key_row(tid, h, e) < cr.len ? vk::load16(rows, lane_off) : vk::u32x4{0, 0, 0, 0};
    }
  return ks;
}

// Advances the state to after row p of the chunk: exp(G_p) S + sum_{j <= p} exp(G_p - G_j) k^_j V'_j, with
// V' staged in lds.vt. Each half of the chunk's rows in turn: the threads write the decayed keys
// of their rows into lds.kt as [key][row] bf16, then wave w multiplies its 32 keys.
VK_DEVICE void scan_advance(ScanState& out, ScanLds& lds, const ScanKeys& keys, int p, int tid) {
  const int w = tid / vk::kWaveSize;
  const float gp = lds.gamma[p];
  const float e = vk::expf_(gp);
  for (int mt = 0; mt < 2; ++mt)
    for (int nt = 0; nt < 2; ++nt) out.s[mt][nt] = out.s[mt][nt] * e;
  for (int h = 0; h < 2; ++h) {
    if (32 * h > p) break;
    // Rows past p (and past the chunk's end, whose keys are zero) weigh 0.
    float ks[4], dk[4];
    for (int e4 = 0; e4 < 4; ++e4) {
      const int j = key_row(tid, h, e4);
      ks[e4] = lds.ks[j];
      dk[e4] = j <= p ? vk::expf_(gp - lds.gamma[j]) : 0.0f;
    }
    __syncthreads();  // the state columns or the previous half are read
    for (int q = 0; q < 8; ++q) {
      uint32_t pk[2];
      for (int e2 = 0; e2 < 2; ++e2) {
        float v[2];
        for (int b = 0; b < 2; ++b) {
          const int e4 = 2 * e2 + b;
          const uint32_t word = keys.k[h][e4][q / 2];
          const float k = vk::bits_float(q % 2 ? word & 0xffff0000u : word << 16);
          v[b] = k * ks[e4] * dk[e4];
        }
        pk[e2] = gemm_core::pack_bf16x2(v[0], v[1]);  // (the decays carry the caller's gates)
      }
      *reinterpret_cast<vk::u32x2*>(&lds.kt[8 * (tid % 16) + q][4 * (tid / 16)]) =
          vk::u32x2{pk[0], pk[1]};
    }
    __syncthreads();
#pragma unroll
    for (int kk = 0; kk < 2; ++kk)
      for (int mt = 0; mt < 2; ++mt) {
        const vk::i16x16 ka = frag_at(&lds.kt[32 * w + 16 * mt + frag_row()][16 * kk]);
        for (int nt = 0; nt < 2; ++nt)
          out.s[mt][nt] = vk::wmma_bf16(
              ka, frag_at(&lds.vt[16 * nt + frag_row()][32 * h + 16 * kk]), out.s[mt][nt]);
      }
  }
}

}  // namespace

// Block (x, h): value columns 32 x .. 32 x + 31 of head h over the group's chunk_count chunks.
template <int64_t HV, int64_t HK, int64_t DK, int64_t DV, int64_t C, int64_t V>
__global__ void __launch_bounds__(kScanThreads)
    gdr_scan_kernel(const uint16_t* qkv, const int32_t* t0, const int32_t* t1, const int32_t* t2,
                    float* state, const int32_t* ckpt_at, const int32_t* ckpt_slots,
                    int64_t ckpt_max, float* ckpt_state, const void* chunk_ws, int64_t chunk_base,
                    int64_t chunk_count, uint16_t* out) {
  static_assert(HK == la::kKeyHeads && DK == kD && DV == kD && C == 2 * HK * DK + HV * DV &&
                V == HV * DV);
  __shared__ ScanLds lds;
  const int64_t h = blockIdx.y;
  const int n0 = static_cast<int>(blockIdx.x) * kScanCols;
  const int tid = static_cast<int>(threadIdx.x);
  const int w = tid / vk::kWaveSize;
  const uint16_t* keys = qkv + la::k_column(la::key_head_of<HV>(h));
  const int64_t rows = la::prefill_rows(t0, 0).count();

  // The first group starts from the read slot, later ones from the write slot, where the
  // previous group's scan left the state.
  ScanState st;
  const int32_t src =
      chunk_base == 0 ? la::prefill_read_slot(t2, 0) : la::prefill_write_slot(t1, 0);
  scan_load(st, la::reads_zero_state(src) ? nullptr : state + la::state_head<HV>(src, h), n0, w);

  for (int64_t y = 0; y < chunk_count; ++y) {
    const int64_t chunk = chunk_base + y;
    const ChunkRows cr = chunk_rows(t0, chunk);
    const ChunkSlot* slot = chunk_slot(chunk_ws, h, y);
    const vk::UniformPtr sp = vk::uniform_ptr(slot);

    // The state's columns as bf16, and the chunk's G and key scales.
    for (int mt = 0; mt < 2; ++mt)
      for (int nt = 0; nt < 2; ++nt)
        for (int r = 0; r < 8; ++r)
          lds.st[16 * nt + acc_col()][scan_key(w, mt, r)] = bf16_bits(st.s[mt][nt][r]);
    if (tid < kChunk)
      lds.gamma[tid] = slot->gamma[tid];
    else
      lds.ks[tid - kChunk] = slot->kscale[tid - kChunk];
    __syncthreads();

    // V' = U - W S: wave w takes row tile w.
    const int fr = 16 * w + frag_row();
    {
      // U's elements of the lane, in flight during the products.
      uint16_t ub[2][8];
      for (int nt = 0; nt < 2; ++nt)
        for (int r = 0; r < 8; ++r)
          ub[nt][r] = vk::load2(
              sp, slot_at(offsetof(ChunkSlot, u), 16 * w + acc_row(r), n0 + 16 * nt + acc_col()));
      vk::f32x8 ws[2] = {};
      times_state(ws, lds, sp, offsetof(ChunkSlot, w), fr);
      for (int nt = 0; nt < 2; ++nt)
        for (int r = 0; r < 8; ++r) {
          const int i = 16 * w + acc_row(r), n = 16 * nt + acc_col();
          const float v = i < cr.len ? la::bf16_value(ub[nt][r]) - ws[nt][r] : 0.0f;
          lds.vt[n][i] = bf16_quiet(v);
        }
    }
    __syncthreads();
    // The chunk's keys, in flight while the outputs are formed (a barrier would wait for them).
    const ScanKeys kr = scan_keys(keys, C, cr, tid);

    // O = exp(G) Q^ S + P V'.
    {
      uint16_t* out_rows = out + cr.begin * V + h * kD + n0;
      vk::f32x8 o[2] = {};
      times_state(o, lds, sp, offsetof(ChunkSlot, qd), fr);
#pragma unroll
      for (int kk = 0; kk < kChunk / 16; ++kk) {
        if (kk > w) break;
        const vk::i16x16 pa = frag_at(sp, slot_at(offsetof(ChunkSlot, p), fr, 16 * kk, kChunk));
        for (int nt = 0; nt < 2; ++nt)
          o[nt] = vk::wmma_bf16(pa, frag_at(&lds.vt[16 * nt + frag_row()][16 * kk]), o[nt]);
      }
      for (int nt = 0; nt < 2; ++nt)
        for (int r = 0; r < 8; ++r) {
          const int i = 16 * w + acc_row(r);
          if (i < cr.len)
            out_rows[static_cast<uint32_t>(i * V + 16 * nt + acc_col())] = bf16_quiet(o[nt][r]);
        }
    }

    // The checkpoints inside the chunk (j < ckpt_max), then the state after its last row
    // (j = ckpt_max), all from the same staged keys and advanced in place. A checkpoint parks the
    // entering state in its own slot and swaps it back for the advanced one: each thread reads
    // back only what it wrote itself.
    for (int64_t j = 0; j <= ckpt_max; ++j) {
      int p = cr.len - 1;
      float* park = nullptr;
      if (j < ckpt_max) {
        const la::Checkpoint cp = la::checkpoint(ckpt_at, ckpt_slots, ckpt_max, 0, j, rows);
        if (!cp.live || cp.pos < chunk * kChunk || cp.pos >= chunk * kChunk + cr.len) continue;
        p = static_cast<int>(cp.pos - chunk * kChunk);
        park = ckpt_state + la::state_head<HV>(cp.slot, h);
        scan_store(st, park, n0, w);
      }
      scan_advance(st, lds, kr, p, tid);
      if (park) scan_swap(st, park, n0, w);
    }
    __syncthreads();  // lds.kt and lds.vt are read before the next chunk writes them
  }

  const int32_t dst = la::prefill_write_slot(t1, 0);
  if (la::stores_state(dst)) scan_store(st, state + la::state_head<HV>(dst, h), n0, w);
}

// Block (h, b): value head h through the rows of sequence b, one row at a time.
template <int64_t HV, int64_t HK, int64_t DK, int64_t DV, int64_t C, int64_t V>
__global__ void __launch_bounds__(la::kWalkThreads)
    gdr_prefill_kernel(const uint16_t* qkv, const uint16_t* b, const uint16_t* a,
                       int64_t ba_stride, const float* head_decay, const float* head_bias,
                       const int32_t* t0, const int32_t* t1, const int32_t* t2, float* state,
                       const int32_t* ckpt_at, const int32_t* ckpt_slots, int64_t ckpt_max,
                       float* ckpt_state, uint16_t* out) {
  static_assert(HK == la::kKeyHeads && DK == kD && DV == kD && C == 2 * HK * DK + HV * DV &&
                V == HV * DV);
  __shared__ la::WalkLds<true> lds;
  const int64_t h = blockIdx.x, seq = blockIdx.y;
  const la::Rows rows = la::prefill_rows(t0, seq);

  // The state: read in full before anything is stored, so the write slot may be the read slot.
  la::WalkState st;
  const int32_t src = la::prefill_read_slot(t2, seq);
  la::walk_load_state(st, la::reads_zero_state(src) ? nullptr : state + la::state_head<HV>(src, h));

  // The next row after `t` that has a live checkpoint (-1 when none).
  auto next_after = [&](int64_t t) {
    int64_t next = -1;
    for (int64_t j = 0; j < ckpt_max; ++j) {
      const la::Checkpoint cp = la::checkpoint(ckpt_at, ckpt_slots, ckpt_max, seq, j, rows.count());
      if (cp.live && cp.pos > t && (next < 0 || cp.pos < next)) next = cp.pos;
    }
    return next;
  };
  int64_t next = next_after(-1);
  la::walk_rows<HV, C, true>(
      lds, st, qkv, b, a, ba_stride, head_decay, head_bias, h, rows.begin, rows.count(), out,
      [&](int64_t t, const la::WalkState& s) {
        if (t != next) return;
        for (int64_t j = 0; j < ckpt_max; ++j) {
          const la::Checkpoint cp =
              la::checkpoint(ckpt_at, ckpt_slots, ckpt_max, seq, j, rows.count());
          if (cp.live && cp.pos == t)
            la::walk_store_state(s, ckpt_state + la::state_head<HV>(cp.slot, h));
        }
        next = next_after(t);
      });

  const int32_t dst = la::prefill_write_slot(t1, seq);
  if (la::stores_state(dst)) la::walk_store_state(st, state + la::state_head<HV>(dst, h));
}

// ---- launches ---------------------------------------------------------------------------------

namespace {

const uint16_t* bits(const vk::bf16* p) { return reinterpret_cast<const uint16_t*>(p); }
uint16_t* bits(vk::bf16* p) { return reinterpret_cast<uint16_t*>(p); }

}  // namespace

template <int64_t HV, int64_t HK, int64_t DK, int64_t DV, int64_t C, int64_t V>
void launch_gdr_prefill(const vk::bf16* qkv, const vk::bf16* b, const vk::bf16* a,
                        int64_t ba_stride, const float* head_decay, const float* head_bias,
                        const int32_t* t0, const int32_t* t1, const int32_t* t2, float* state,
                        const int32_t* ckpt_at, const int32_t* ckpt_slots, int64_t ckpt_max,
                        float* ckpt_state, vk::bf16* out, int64_t B, int64_t M, void* chunk_ws,
                        hipStream_t stream) {
  if (B == 0 || M == 0) return;
  if (B == 1 && chunk_ws) {
    // Groups of up to four chunks, each a preparation and a scan, strictly in stream order: the
    // scan reads what its preparation wrote and continues the state the previous scan stored. A
    // failed launch ends the schedule, so no scan reads a stale workspace into the state pool.
    const int64_t n = (M + kChunk - 1) / kChunk;
    int32_t remaining = static_cast<int32_t>(n);
    if (M < 1) return;
    for (int64_t base = 0; base < n; base += kGroup) {
      const int32_t k = remaining < kGroup ? remaining : kGroup;
      if (vk::launch<&gdr_prep_kernel<HV, HK, DK, DV, C>>(
              dim3(static_cast<uint32_t>(HV), static_cast<uint32_t>(k), 1), dim3(kPrepThreads), 0,
              stream, bits(qkv), bits(b), bits(a), ba_stride, head_decay, head_bias, t0, base,
              chunk_ws) != hipSuccess)
        return;
      if (vk::launch<&gdr_scan_kernel<HV, HK, DK, DV, C, V>>(
              dim3(kScanSplit, static_cast<uint32_t>(HV), 1), dim3(kScanThreads), 0, stream,
              bits(qkv), t0, t1, t2, state, ckpt_at, ckpt_slots, ckpt_max, ckpt_state,
              static_cast<const void*>(chunk_ws), base, static_cast<int64_t>(k),
              bits(out)) != hipSuccess)
        return;
      remaining -= kGroup;
    }
    return;
  }
  (void)vk::launch<&gdr_prefill_kernel<HV, HK, DK, DV, C, V>>(
      dim3(static_cast<uint32_t>(HV), static_cast<uint32_t>(B), 1), dim3(la::kWalkThreads), 0,
      stream, bits(qkv), bits(b), bits(a), ba_stride, head_decay, head_bias, t0, t1, t2, state,
      ckpt_at, ckpt_slots, ckpt_max, ckpt_state, bits(out));
}

template void launch_gdr_prefill<32, 16, 128, 128, 8192, 4096>(
    const vk::bf16*, const vk::bf16*, const vk::bf16*, int64_t, const float*, const float*,
    const int32_t*, const int32_t*, const int32_t*, float*, const int32_t*, const int32_t*, int64_t,
    float*, vk::bf16*, int64_t, int64_t, void*, hipStream_t);
template void launch_gdr_prefill<48, 16, 128, 128, 10240, 6144>(
    const vk::bf16*, const vk::bf16*, const vk::bf16*, int64_t, const float*, const float*,
    const int32_t*, const int32_t*, const int32_t*, float*, const int32_t*, const int32_t*, int64_t,
    float*, vk::bf16*, int64_t, int64_t, void*, hipStream_t);

// ---- entries ----------------------------------------------------------------------------------

void gated_delta_rule_prefill(const vk::bf16* qkv, const vk::bf16* b, const vk::bf16* a,
                              int64_t ba_stride, const float* head_decay, const float* head_bias,
                              const int32_t* t0, const int32_t* t1, const int32_t* t2, float* state,
                              const int32_t* ckpt_at, const int32_t* ckpt_slots, int64_t ckpt_max,
                              float* ckpt_state, vk::bf16* out, int64_t B, int64_t M,
                              hipStream_t stream, void* chunk_ws) {
  la::with_geometry([&](auto g) {
    using S = la::Shape<decltype(g)>;
    check_ba_stride(ba_stride, S::HV, kSrc, kStrideLine);
    if (ckpt_max != 0 && (!ckpt_at || !ckpt_slots || !ckpt_state))
      fatal(kSrc, kCkptPointersLine, "ckpt_max=%lld needs ckpt_at, ckpt_slots and ckpt_state",
            static_cast<long long>(ckpt_max));
    // A negative count would reach the kernels as a count of checkpoints to look up.
    if (ckpt_max < 0)
      fatal(kSrc, kCkptCountLine, "ckpt_max must be >= 0 (got %lld)",
            static_cast<long long>(ckpt_max));
    launch_gdr_prefill<S::HV, S::HK, S::D, S::D, S::C, S::V>(
        qkv, b, a, ba_stride, head_decay, head_bias, t0, t1, t2, state, ckpt_at, ckpt_slots,
        ckpt_max, ckpt_state, out, B, M, chunk_ws, stream);
  });
}

int64_t gated_delta_rule_chunk_ws_bytes() {
  return la::with_geometry([](auto g) {
    return la::Shape<decltype(g)>::HV * kGroup * static_cast<int64_t>(sizeof(ChunkSlot));
  });
}

}  // namespace velkora
