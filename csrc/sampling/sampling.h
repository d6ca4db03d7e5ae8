// Token sampling on fp32 logits, one thread block per row (softmax and argmax at few rows: a block
// per piece of a row): softmax with a per-row temperature, a top-k / top-p filter into k candidate
// slots, a multinomial draw among the slots, and argmax.
// Chained: softmax -> topk_topp -> multinomial (same k), or argmax alone on the logits.
//
// Numerics (both targets give the same bits; every order of operations below is fixed):
//
// Softmax: p = exp(x r - m) / S, with r = 1 / T formed once per row, m the row maximum of x r and
//   S the sum of the exponentials, in fp32 with expf_. m and S come from (maximum, sum) pairs
//   merged by one rule: (ma, sa) (+) (mb, sb) = (mh, sh + sl expf_(ml - mh)), h the pair with the
//   larger maximum (a when they are equal), l the other; the result does not depend on the operand
//   order. A value z = x r enters as (z, 1). The order of the merges is fixed by the row alone,
//   whatever the row count or the launch form:
//   - the row is cut into chunks of 4096 elements (the last one shorter), and each chunk is held by
//     256 lanes (8 waves of 32) as for_row lays one out (the elements before the chunk's first
//     16-byte boundary, then 16-byte vectors strided over the lanes, then the tail);
//   - each lane merges its elements, in that visiting order, into (-FLT_MAX, 0) (so -inf logits
//     add exp(-inf) = 0);
//   - each wave merges its lanes in a butterfly over lane masks 1, 2, 4, 8, 16;
//   - a chunk's pair is its waves' pairs merged left to right, wave 0 first;
//   - the chunks form groups of 32 in order (chunk 32 g + l is lane l of group g; lanes past the
//     row's last chunk hold (-FLT_MAX, 0), which merges as nothing), each group merged by the same
//     butterfly;
//   - the row's (m, S) is (-FLT_MAX, 0) merged with the groups' pairs left to right, group 0 first.
//   The row is read twice (statistics, then output). T <= 0, NaN, or so small that 1 / T overflows
//   takes the T -> 0 limit: 1 at the first maximum of x (NaN never counts as a maximum) and 0
//   elsewhere; plain division would give a row of NaN.
//
// Top-k / top-p, composed as the published sampling of these model families does it: top-k, then
//   top-p over the renormalised top-k set, keeping at least one token.
//   - Candidates are the k largest probabilities, ties to the smaller id; NaN ranks below every
//     number. Slot order is descending probability, ties smaller id first, which fixes the token a
//     given uniform draws.
//   - Of the first n = clamp(row_top_k[r], 1, k) slots (n = k without row_top_k), slot j stays
//     while c(j-1) / c(n-1) < row_top_p[r], where c(j) is the running sum of slots 0..j (c(-1) = 0):
//     the shortest prefix reaching p. Slot 0 always stays; a NaN top_p keeps slot 0 alone.
//   - Kept probabilities are multiplied by 1 / (their sum); a sum that is not positive (or NaN)
//     gives zeros. The other slots hold probability 0 with their candidate's id, so they are never
//     drawn.
//   Selection: a radix select over order-preserving 32-bit keys of the probabilities (11, 11 and 10
//   bits a pass, LDS histograms); as soon as the keys at or above the threshold bin fit in 2048
//   LDS entries they are gathered in one more pass and sorted (bitonic, by key then id). Only when
//   more than 2048 entries tie with the exact k-th value are the ties taken in id order, in a pass
//   over the row in 1024-element chunks. Token ids are below 2^32. The counts are exact however
//   the row is cut, so a row's radix passes cut over blocks (below) select the same threshold.
//
// Multinomial: running sums c(j) of the k slot probabilities in slot order from one fixed block
//   scan (each wave scans its 32 slots with shuffles, then the wave totals are scanned and each
//   wave's base added); the draw is the first slot with c(j) > u. If none (u at or above the total,
//   or NaN), the last slot with a positive probability; if all are 0, slot 0. u is meant to lie in
//   [0, 1). Top-p uses the same scan for its c(j).
//
// Argmax: the smallest index of the maximum. NaN never wins, +inf can; a row of NaN only gives 0.
//   Row indices are below 2^32. The maximum and its smallest index are exact in any grouping, so
//   the result does not depend on how the row is cut (below).
//
// Host side: grid (rows) with rows as the 32-bit grid width, no dynamic LDS, the caller's stream.
// Softmax cuts its rows when at least two chunks make a row, 2 rows <= cus and the rows' slot words
// rows x (4 + 2 chunks) fit a split-K counter slot (4096): two launches of grid (chunks, rows), one
// block a chunk. The first leaves each chunk's pair in the slot, and the block that finishes a
// row's last chunk merges them as above into the row's (m, S) (or, in the T -> 0 limit, the
// chunks' (largest key, smallest index) into the index) and returns the chunk words and its counter
// to 0; the second writes every chunk from the row's result, and its last block of a row returns
// the result words and the second counter to 0. Otherwise a block a row walks the chunks in order,
// so both forms give the same bits.
// Argmax alone cuts its rows when they are fewer than the compute units (cus = device_num_cus()):
// with want = min(cus / rows, floor(V / 4096)) >= 2, a row is cut into pieces of chunk =
// ceil(V / want) rounded up to a multiple of 4096 elements (chunks = ceil(V / chunk) of them), grid
// (chunks, rows), one block a piece; each block leaves its piece's (largest key, smallest index)
// in a split-K counter slot, and the block that finishes a row's last piece combines them and
// returns the slot's words to 0. Otherwise (or when no slot is available) a block a row.
// Top-k / top-p cuts a single row of 2..2040 4096-element pieces over one split-K counter slot
// (all 4096 words): three launches of grid (pieces), one block a piece, each counting its piece
// into an LDS histogram and adding the non-zero bins to a histogram in the slot; the block that
// finishes a pass's last piece finds the bin, advances the state (prefix, keys above, the
// threshold and whether it is final) and returns the histogram and its counter to 0; a pass
// launched after the selection ended returns at once. Then a gather launch of grid (pieces), 1024
// threads a block: each block lists the ids of its piece's keys at or above the threshold (above
// it when the ties are too many, counting its keys equal to it) into the slot's histogram words;
// the block that finishes the last piece reads the values at those ids, ranks the ties in id order
// over the pieces that hold any (in piece order, reading only those, until k are chosen), returns
// every slot word to 0, and sorts and filters as the block a row does. The set gathered is the
// block a row's and the sort orders it fully, so the slots are the same bits.
// k outside 1..1024 and k > V stop the process before anything else; then a row count of 0
// launches nothing (top-k / top-p, multinomial, argmax; softmax too, which has no checks).
#pragma once

#include <velkora/device.h>

#include <cstdint>

namespace velkora {

inline constexpr int kSamplingMaxK = 1024;

template <int Threads>
__global__ void __launch_bounds__(Threads)
    softmax_kernel(const float* logits, float* probs, int64_t V, const float* temperature);

template <int Threads>
__global__ void __launch_bounds__(Threads)
    topk_topp_kernel(const float* in_probs, float* probs, int64_t* ids, int64_t V, int32_t k,
                     int32_t width, const int32_t* row_top_k, const float* row_top_p);

// Entries. probs / logits rows are V floats, candidate rows k entries.
void sampling_softmax(const float* logits, float* probs, int64_t rows, int64_t V,
                      const float* temperature, hipStream_t stream);
void sampling_topk_topp(const float* in_probs, float* probs, int64_t* ids, int64_t rows, int64_t V,
                        int64_t k, const int32_t* row_top_k, const float* row_top_p,
                        hipStream_t stream);
void sampling_multinomial(const float* probs, const int64_t* cand_ids, const float* uniforms,
                          int64_t* out, int64_t rows, int64_t k, hipStream_t stream);
void sampling_argmax(const float* logits, int64_t* out, int64_t rows, int64_t V,
                     hipStream_t stream);

}  // namespace velkora
