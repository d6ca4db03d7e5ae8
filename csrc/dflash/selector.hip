// Draft 1's candidate selector: the 16 best vocabulary ids of every (row, column) pair's logits,
// then each row's selection walk over its pairs, which picks one candidate a pair from the pair's
// selector hidden row, the previous pick's token row and the candidates' token rows
// (docs/dflash.md).
#include <velkora/report.h>

#include "device/checks.h"
#include "device/geometry.h"
#include "dflash/draft_ops.h"

namespace velkora {

namespace {

constexpr const char* kSrc = "csrc\\dflash\\selector";
constexpr int kVTooLargeLine = 179, kVEmptyLine = 180;
constexpr int kCands = 16;     // candidates a pair
constexpr int kWalkWidth = 256;  // the selector's hidden width (draft_selector_hidden's N)
constexpr int64_t kScratchPerPair = kCands * 8;  // 16 float scores and 16 int32 ids

// ---- top-k --------------------------------------------------------------------------------------
// A candidate's rank as one 64-bit key, higher is better: the score in an order-preserving form
// (NaN below every number, -0 equal to +0) above the id's complement (equal scores: the smaller id
// first). Every real candidate's key is above 0, the key of an empty slot.
VK_DEVICE uint64_t rank_key(float s, uint32_t id) {
  uint32_t u = vk::float_bits(s);
  if (s == 0.0f) u = 0;
  const uint32_t order = s != s ? 1u : (u & 0x80000000u) ? ~u : (u | 0x80000000u);
  return (uint64_t{order} << 32) | (0xffffffffu - id);
}

template <int K>
struct TopK {
  uint64_t key[K] = {};  // descending; 0 for an empty slot

  VK_DEVICE void offer(uint64_t x) {
    if (x <= key[K - 1]) return;
#pragma unroll
    for (int i = 0; i < K; ++i) {
      const uint64_t hi = key[i] > x ? key[i] : x, lo = key[i] > x ? x : key[i];
      key[i] = hi;
      x = lo;
    }
  }
  VK_DEVICE void pop() {
#pragma unroll
    for (int i = 0; i + 1 < K; ++i) key[i] = key[i + 1];
    key[K - 1] = 0;
  }
};

// Pair blockIdx.x: every thread keeps the top K of a strided share of the row (16-byte vectors,
// the row's unaligned head and tail element by element), then K rounds over the 256 thread heads
// in LDS pick the block's best in order. Slot k < K gets the k-th best id and its logit; slots
// past the row's V values get id -1 and -inf.
template <int K>
__global__ void __launch_bounds__(256) draft_topk_kernel(const float* logits, float* cand_scores,
                                                         int32_t* cand_ids, int64_t V) {
  __shared__ uint64_t heads[256];
  const int tid = threadIdx.x, lane = tid % 32;
  const float* row = logits + static_cast<int64_t>(blockIdx.x) * V;
  TopK<K> top;
  // Elements before the row's first 16-byte boundary (rows of a float array start 4-aligned).
  const int64_t lead = (4 - static_cast<int64_t>(reinterpret_cast<uintptr_t>(row) % 16 / 4)) % 4;
  const int64_t head_n = lead < V ? lead : V;
  const int64_t vecs = (V - head_n) / 4, tail = head_n + vecs * 4;
  if (tid < head_n) top.offer(rank_key(vk::bits_float(vk::load4(row + tid)), tid));
  for (int64_t v = tid; v < vecs; v += 256) {
    const int64_t at = head_n + v * 4;
    const vk::u32x4 x = vk::load16(row + at);
#pragma unroll
    for (int i = 0; i < 4; ++i)
      top.offer(rank_key(vk::bits_float(x[i]), static_cast<uint32_t>(at + i)));
  }
  if (tail + tid < V)
    top.offer(rank_key(vk::bits_float(vk::load4(row + tail + tid)),
                       static_cast<uint32_t>(tail + tid)));

  uint64_t mine = 0;  // thread k < K: the k-th best
  for (int r = 0; r < K; ++r) {
    heads[tid] = top.key[0];
    __syncthreads();
    uint64_t m = heads[lane * 8];
#pragma unroll
    for (int i = 1; i < 8; ++i) m = heads[lane * 8 + i] > m ? heads[lane * 8 + i] : m;
    uint64_t o = vk::shfl_xor_reg<16>(m);
    m = o > m ? o : m;
    o = vk::shfl_xor_reg<8>(m);
    m = o > m ? o : m;
    o = vk::shfl_xor_reg<4>(m);
    m = o > m ? o : m;
    o = vk::shfl_xor_reg<2>(m);
    m = o > m ? o : m;
    o = vk::shfl_xor_reg<1>(m);
    m = o > m ? o : m;
    if (m != 0 && top.key[0] == m) top.pop();  // keys are unique: one thread holds it
    if (tid == r) mine = m;
    __syncthreads();
  }
  if (tid < K) {
    const int64_t at = static_cast<int64_t>(blockIdx.x) * K + tid;
    const int32_t id =
        mine == 0 ? -1 : static_cast<int32_t>(0xffffffffu - static_cast<uint32_t>(mine));
    cand_ids[at] = id;
    cand_scores[at] = id < 0 ? -__builtin_inff() : vk::bits_float(vk::load4(row + id));
  }
}

// ---- the walk -----------------------------------------------------------------------------------
// Row blockIdx.x walks its pairs p = row c + j, j = 0 .. c - 1, with prev = walk_in[row] first:
//   q = walk_x[p] + walk_z (.) walk_y[prev]   (the second term only for prev >= 0), fp32 in LDS;
//   s_k = cand_scores[p][k] + q . walk_y[id_k]  (wave k, fp32: 8 products a lane, then the lanes);
//   the largest s_k wins (ties: the smaller k; NaN and empty slots never win), walk_out[p] = its
//   id (-1 when no slot can win) and prev = that id.
// Rows of walk_x and walk_y hold W bf16 words; walk_z holds W.
template <int W, int K>
__global__ void __launch_bounds__(512) draft_select_walk_kernel(
    const uint16_t* walk_x, const float* cand_scores, const int32_t* cand_ids,
    const uint16_t* walk_y, const uint16_t* walk_z, const int64_t* walk_in, int64_t* walk_out,
    int32_t c) {
#pragma clang fp contract(off)
  static_assert(W == 32 * 8, "a wave's lanes take 8 values each");
  __shared__ float q[W];
  __shared__ float score[K];
  __shared__ int32_t choice;
  const int tid = threadIdx.x, wave = tid / 32, lane = tid % 32;
  auto bf = [](uint16_t w) { return vk::bits_float(uint32_t{w} << 16); };
  int64_t prev = walk_in[blockIdx.x];
  for (int32_t j = 0; j < c; ++j) {
    const int64_t p = static_cast<int64_t>(blockIdx.x) * c + j;
    if (tid < W) {
      float v = bf(walk_x[p * W + tid]);
      if (prev >= 0) v = v + bf(walk_z[tid]) * bf(walk_y[prev * W + tid]);
      q[tid] = v;
    }
    __syncthreads();
    const int32_t id = cand_ids[p * K + wave];
    float s = __builtin_nanf("");
    if (id >= 0) {
      const vk::u32x4 y = vk::load16(walk_y + static_cast<int64_t>(id) * W + lane * 8);
      float part = 0.0f;
      for (int i = 0; i < 4; ++i) {
        part = part + q[lane * 8 + 2 * i] * vk::bits_float(y[i] << 16);
        part = part + q[lane * 8 + 2 * i + 1] * vk::bits_float(y[i] & 0xffff0000u);
      }
      part = part + vk::shfl_xor_reg<16>(part);
      part = part + vk::shfl_xor_reg<8>(part);
      part = part + vk::shfl_xor_reg<4>(part);
      part = part + vk::shfl_xor_reg<2>(part);
      part = part + vk::shfl_xor_reg<1>(part);
      s = cand_scores[p * K + wave] + part;
    }
    if (lane == 0) score[wave] = s;
    __syncthreads();
    if (tid == 0) {
      int best = -1;
      for (int k = 0; k < K; ++k)
        if (score[k] == score[k] && (best < 0 || score[k] > score[best])) best = k;
      choice = best < 0 ? -1 : cand_ids[p * K + best];
      walk_out[p] = choice;
    }
    __syncthreads();
    prev = choice;
  }
}

}  // namespace

int64_t draft_select_scratch_bytes(int64_t n) {
  const int32_t d = active_draft();
  if (d != 1) fail_draft(d);
  constexpr const char* op = "draft_select_scratch_bytes";
  return checked_mul(op, check_nonneg(op, "n", n), kScratchPerPair);
}

// The checks, in this order, before anything is enqueued: the draft (only draft 1 carries the
// selector, also when nothing would launch); b or c below 1 returns; V must fit the int32 ids and
// hold at least one candidate. What the boundary adds: b, c and the pair count b x c up to
// 2^31 - 1 (the grids), every buffer present, walk_y 16-byte aligned (its rows are read as 16-byte
// vectors). The logits need no alignment beyond a float's: a row's unaligned head and tail are read
// element by element.
void draft_select(const vk::bf16* walk_x, const float* logits, const vk::bf16* walk_y,
                  const vk::bf16* walk_z, const int64_t* walk_in, int64_t* walk_out,
                  void* scratch, int64_t b, int64_t c, int64_t V, hipStream_t stream) {
  const int32_t d = active_draft();
  if (d != 1) fail_draft(d);
  if (b < 1 || c < 1) return;
  if (V > INT32_MAX)
    fatal(kSrc, kVTooLargeLine, "the selector keeps candidate ids as int32; V=%lld does not fit",
          static_cast<long long>(V));
  if (V < 1)
    fatal(kSrc, kVEmptyLine, "the selector needs V >= 1 (got %lld)", static_cast<long long>(V));
  constexpr const char* op = "draft_select";
  check_range(op, "b", b, 1, kMaxGridX);
  check_range(op, "c", c, 1, kMaxGridX);
  const int64_t n = check_range(op, "b x c", b * c, 1, kMaxGridX);
  check_not_null(op, "walk_x", walk_x);
  check_not_null(op, "logits", logits);
  check_not_null(op, "walk_y", walk_y);
  check_aligned16(op, "walk_y", walk_y);
  check_not_null(op, "walk_z", walk_z);
  check_not_null(op, "walk_in", walk_in);
  check_not_null(op, "walk_out", walk_out);
  check_not_null(op, "scratch", scratch);
  auto* scores = static_cast<float*>(scratch);
  auto* ids = reinterpret_cast<int32_t*>(static_cast<char*>(scratch) + n * 64);
  auto bits = [](const vk::bf16* p) { return reinterpret_cast<const uint16_t*>(p); };
  (void)vk::launch<&draft_topk_kernel<kCands>>(dim3(static_cast<uint32_t>(n)), dim3(256), 0,
                                               stream, logits, scores, ids, V);
  (void)vk::launch<&draft_select_walk_kernel<kWalkWidth, kCands>>(
      dim3(static_cast<uint32_t>(b)), dim3(kCands * 32), 0, stream, bits(walk_x),
      static_cast<const float*>(scores), static_cast<const int32_t*>(ids), bits(walk_y),
      bits(walk_z), walk_in, walk_out, static_cast<int32_t>(c));
}

}  // namespace velkora
