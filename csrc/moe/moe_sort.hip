// MoE token sort: the one-stage kernel (decode) and the count, prefix and place stages (prefill),
// their instances for every MoE geometry and prefill tile, and the launchers. moe_sort.h has the
// stages, moe_sorted_layout.h what they write.
//
// Buckets are counted with LDS atomics (the order of the additions does not matter). Rows are
// placed in slot order: in a pass each wave takes a contiguous run of slots, finds with one ballot
// per bucket-id bit which of the run's slots share each bucket, and the waves then claim their runs'
// rows from the bucket cursors in wave order, one round (one barrier) per wave. A workgroup's rows
// of a bucket so come out in slot order, and with the count stage's contiguous slot shares the
// whole layout does too, for any workgroup count. (On gfx1151 every barrier waits for the wave's
// outstanding loads, so a pass takes four slots a lane to load them together and to share each
// round among more slots.)
#include "moe/moe_sort.h"

#include <velkora/device.h>
#include <velkora/dispatch.h>

#include "device/device_config.h"
#include "device/row_math.h"
#include "moe/moe_plan.h"
#include "moe/moe_sorted_layout.h"

namespace velkora {

// Every sort workgroup: one thread per bucket, rounded up to whole waves.
template <int B>
inline constexpr int kMoeSortThreads = (B + vk::kWaveSize - 1) / vk::kWaveSize * vk::kWaveSize;

namespace moe_sort_detail {

// Tiles and rows of a run of buckets, scanned together.
struct TilesRows {
  TilesRows() = default;
  VK_HD constexpr TilesRows(int32_t tiles_, int32_t rows_ = 0) : tiles(tiles_), rows(rows_) {}
  int32_t tiles, rows;
  friend VK_HD TilesRows operator+(TilesRows a, TilesRows b) {
    return {a.tiles + b.tiles, a.rows + b.rows};
  }
};

// Slots [begin, end) of workgroup w of C: contiguous shares in workgroup order, the same for the
// count and the place stage.
struct SlotShare {
  int32_t begin, end;
};
VK_DEVICE SlotShare slot_share(uint32_t w, int32_t slots, int32_t C) {
  return {static_cast<int32_t>(int64_t{w} * slots / C),
          static_cast<int32_t>((int64_t{w} + 1) * slots / C)};
}

// LDS of the tile plan: the first tile of every bucket and the scan's wave partials.
template <int B>
struct PlanLds {
  int32_t first_tile[B];
  TilesRows part[kMoeSortThreads<B> / vk::kWaveSize];
  TilesRows total;
};

// From each thread's bucket count n (thread b holds bucket b; threads past the buckets hold 0):
// the tile-padded layout. Writes tile_expert for all T tiles of the bound (the bucket of a used
// tile, kMoeNoTile after them) and the meta record; returns the first row of the thread's bucket.
template <int B>
VK_DEVICE int32_t plan_tiles(int32_t n, int32_t tile_rows, int32_t* tile_expert, int32_t* sort_meta,
                             PlanLds<B>& lds) {
  constexpr int kThreads = kMoeSortThreads<B>;
  const uint32_t t = threadIdx.x;
  const int32_t tiles = (n + tile_rows - 1) / tile_rows;
  const TilesRows upto = rows::block_running_sum<kThreads>(
      TilesRows{tiles, n}, static_cast<TilesRows*>(nullptr), lds.part);
  const int32_t first = upto.tiles - tiles;
  if (t < B) lds.first_tile[t] = first;
  if (t == kThreads - 1) lds.total = upto;
  vk::lds_barrier();
  const int32_t used = lds.total.tiles, slots = lds.total.rows;
  // T of moe_max_tiles: min(slots, B + ceil(slots / t)).
  const int32_t bound = B + (slots + tile_rows - 1) / tile_rows;
  const int32_t max_tiles = slots < bound ? slots : bound;
  for (int32_t i = static_cast<int32_t>(t); i < max_tiles; i += kThreads) {
    int32_t bucket = kMoeNoTile;
    if (i < used) {  // the last bucket starting at or before tile i (empty buckets share a start)
      int32_t lo = 0, hi = B;
      while (hi - lo > 1) {
        const int32_t mid = (lo + hi) / 2;
        if (lds.first_tile[mid] <= i)
          lo = mid;
        else
          hi = mid;
      }
      bucket = lo;
    }
    tile_expert[i] = bucket;
  }
  if (t < kMetaWords) {
    const int32_t word = t == kMetaUsedTiles    ? used
                         : t == kMetaSharedTile ? lds.first_tile[B - 1]
                         : t == kMetaTileRows   ? tile_rows
                                                : 0;
    sort_meta[t] = word;
  }
  return first * tile_rows;
}

// Adds the slots [begin, end) into the LDS bucket counters, kBatch loads in flight a thread.
template <int B>
VK_DEVICE void count_slots(int32_t begin, int32_t end, const int32_t* topk_ids, int32_t* count) {
  constexpr int kThreads = kMoeSortThreads<B>, kBatch = 4;
  int32_t s = begin + static_cast<int32_t>(threadIdx.x);
  for (; s + (kBatch - 1) * kThreads < end; s += kBatch * kThreads) {
    int32_t id[kBatch];
#pragma unroll
    for (int u = 0; u < kBatch; ++u) id[u] = topk_ids[s + u * kThreads];
#pragma unroll
    for (int u = 0; u < kBatch; ++u) vk::atomic_add(&count[moe_sort_bucket(id[u], B - 1)], 1);
  }
  for (; s < end; s += kThreads) vk::atomic_add(&count[moe_sort_bucket(topk_ids[s], B - 1)], 1);
}

// Places slots [begin, end) in slot order: slot s of bucket b takes row cursor[b] (LDS, advanced
// past it). A pass covers kGroups x kThreads slots, wave w taking the contiguous run of kGroups x
// 32 from base + w kGroups 32 (group g: lane + 32 g), so slot order is wave order, then group
// order, then lane order. Each lane finds from the wave's ballots how many slots of its bucket come
// before its own in the wave's run and how many the run holds; the first one claims the run's rows
// of the bucket, the waves claiming in order, one round each. Begins and ends with an LDS barrier
// when it has slots.
template <int B>
VK_DEVICE void place_slots(int32_t begin, int32_t end, const int32_t* topk_ids,
                           const float* topk_weights, int32_t* cursor, int32_t* sorted_ids,
                           float* sorted_weights, int32_t* slot_index) {
  constexpr int kThreads = kMoeSortThreads<B>, kWaves = kThreads / vk::kWaveSize;
  constexpr int kBits = 32 - __builtin_clz(B - 1), kGroups = 4, kRun = kGroups * vk::kWaveSize;
  const uint32_t lane = vk::lane_id(), wave = threadIdx.x / vk::kWaveSize;
  const uint32_t below = (1u << lane) - 1u;
  vk::lds_barrier();
  for (int32_t base = begin; base < end; base += kGroups * kThreads) {
    const int32_t first = base + static_cast<int32_t>(wave * kRun + lane);
    int32_t bucket[kGroups];
    float weight[kGroups];
    uint32_t live[kGroups], bits[kGroups][kBits];  // wave-uniform ballots
#pragma unroll
    for (int g = 0; g < kGroups; ++g) {  // every load of the pass in flight together
      const int32_t s = first + g * vk::kWaveSize;
      bucket[g] = s < end ? topk_ids[s] : 0;
      weight[g] = s < end ? topk_weights[s] : 0.0f;
    }
#pragma unroll
    for (int g = 0; g < kGroups; ++g) {
      bucket[g] = moe_sort_bucket(bucket[g], B - 1);
      live[g] = vk::ballot(first + g * vk::kWaveSize < end);
#pragma unroll
      for (int i = 0; i < kBits; ++i) bits[g][i] = live[g] ? vk::ballot((bucket[g] >> i) & 1) : 0u;
    }
    // The lanes of group h whose bucket is x.
    auto holders = [&](int h, int32_t x) {
      uint32_t m = live[h];
#pragma unroll
      for (int i = 0; i < kBits; ++i) m &= bits[h][i] ^ ((static_cast<uint32_t>(x) >> i & 1u) - 1u);
      return m;
    };
    int32_t before[kGroups], total[kGroups], row[kGroups];
    uint32_t leader_lane[kGroups], leader_group[kGroups];
#pragma unroll
    for (int g = 0; g < kGroups; ++g) {
      before[g] = total[g] = 0;
      leader_lane[g] = leader_group[g] = kGroups;
#pragma unroll
      for (int h = kGroups - 1; h >= 0; --h) {
        const uint32_t m = holders(h, bucket[g]);
        total[g] += __builtin_popcount(m);
        if (h < g) before[g] += __builtin_popcount(m);
        if (h == g) before[g] += __builtin_popcount(m & below);
        if (m) leader_lane[g] = __builtin_ctz(m), leader_group[g] = h;
      }
      row[g] = 0;
    }
    // The first slot of each bucket in a wave's run claims the run's rows, wave after wave.
    const int32_t waves = (end - base + kRun - 1) / kRun;
    for (int32_t r = 0; r < waves && r < kWaves; ++r) {
      if (wave == static_cast<uint32_t>(r)) {
#pragma unroll
        for (int g = 0; g < kGroups; ++g) {
          if (first + g * vk::kWaveSize < end && before[g] == 0) {
            row[g] = cursor[bucket[g]];
            cursor[bucket[g]] = row[g] + total[g];
          }
        }
      }
      vk::lds_barrier();
    }
#pragma unroll
    for (int g = 0; g < kGroups; ++g) {
      int32_t claimed = 0;
#pragma unroll
      for (int h = 0; h < kGroups; ++h) {
        if (live[h] == 0) continue;
        const int32_t v = vk::shfl(row[h], static_cast<int>(leader_lane[g]));
        if (leader_group[g] == static_cast<uint32_t>(h)) claimed = v;
      }
      const int32_t s = first + g * vk::kWaveSize;
      if (s < end) {
        const int32_t at = claimed + before[g];
        sorted_ids[at] = s;
        sorted_weights[at] = weight[g];
        slot_index[s] = at;
      }
    }
  }
}

// Marks the padding rows of buckets first, first + stride, ... (one wave a bucket): the rows from
// where a bucket's real rows end (real_end[b]) to its next tile boundary.
template <int B>
VK_DEVICE void pad_buckets(const int32_t* real_end, int32_t tile_rows, int64_t first,
                           int64_t stride, int32_t* sorted_ids, float* sorted_weights) {
  const int32_t lane = static_cast<int32_t>(vk::lane_id());
  for (int64_t b = first; b < B; b += stride) {
    const int32_t end = real_end[b];
    const int32_t padded = (end + tile_rows - 1) / tile_rows * tile_rows;
    for (int32_t r = end + lane; r < padded; r += vk::kWaveSize) {
      sorted_ids[r] = kMoePadRow;
      sorted_weights[r] = 0.0f;
    }
  }
}

}  // namespace moe_sort_detail

namespace {

// The whole sort in one workgroup: count, plan, place, pad. M is part of the launch record only
// (the slot count bounds the work).
template <int B, int S>
__global__ void __launch_bounds__(kMoeSortThreads<B>)
    moe_sort_one_stage_kernel(const int32_t* topk_ids, const float* topk_weights,
                              int32_t* sorted_ids, int32_t* tile_expert, int32_t* sort_meta,
                              float* sorted_weights, int32_t* slot_index, int32_t slots, int32_t M,
                              int32_t tile_rows) {
  using namespace moe_sort_detail;
  (void)M;
  constexpr int kThreads = kMoeSortThreads<B>;
  __shared__ int32_t cursor[B];  // the bucket counts, then the next free row of each bucket
  __shared__ PlanLds<B> plan;
  const uint32_t t = threadIdx.x;
  if (t < B) cursor[t] = 0;
  vk::lds_barrier();
  count_slots<B>(0, slots, topk_ids, cursor);
  vk::lds_barrier();
  const int32_t n = t < B ? cursor[t] : 0;
  const int32_t start = plan_tiles<B>(n, tile_rows, tile_expert, sort_meta, plan);
  if (t < B) cursor[t] = start;
  place_slots<B>(0, slots, topk_ids, topk_weights, cursor, sorted_ids, sorted_weights, slot_index);
  // The cursors now stand where the buckets' real rows end.
  pad_buckets<B>(cursor, tile_rows, t / vk::kWaveSize, kThreads / vk::kWaveSize, sorted_ids,
                 sorted_weights);
}

}  // namespace

// Count: row w of sort_counts = the bucket counts of workgroup w's share of the slots.
template <int B>
__global__ void __launch_bounds__(kMoeSortThreads<B>)
    moe_sort_count_kernel(const int32_t* topk_ids, int32_t* sort_counts, int32_t slots, int32_t C) {
  using namespace moe_sort_detail;
  __shared__ int32_t count[B];
  const uint32_t t = threadIdx.x;
  if (t < B) count[t] = 0;
  vk::lds_barrier();
  const SlotShare share = slot_share(blockIdx.x, slots, C);
  count_slots<B>(share.begin, share.end, topk_ids, count);
  vk::lds_barrier();
  if (t < B) sort_counts[int64_t{blockIdx.x} * B + t] = count[t];
}

// Prefix: each bucket's total over the C count rows, the tile plan, then in place row w = where
// workgroup w's rows of each bucket start and `offsets` (row C) = where the bucket's real rows end.
template <int B, int kTile>
__global__ void __launch_bounds__(kMoeSortThreads<B>)
    moe_sort_cumsum_kernel(int32_t* sort_counts, int32_t* offsets, int32_t* tile_expert,
                           int32_t* sort_meta, int32_t C) {
  using namespace moe_sort_detail;
  constexpr int kBatch = 8;  // count rows a thread loads at a time
  __shared__ PlanLds<B> plan;
  const uint32_t t = threadIdx.x;
  int32_t* column = sort_counts + t;  // bucket t's counter of every count row, B apart
  int32_t n = 0;
  if (t < B) {
    int32_t w = 0;
    for (; w + kBatch <= C; w += kBatch) {
      int32_t c[kBatch];
#pragma unroll
      for (int u = 0; u < kBatch; ++u) c[u] = column[int64_t{w + u} * B];
#pragma unroll
      for (int u = 0; u < kBatch; ++u) n += c[u];
    }
    for (; w < C; ++w) n += column[int64_t{w} * B];
  }
  int32_t row = plan_tiles<B>(n, kTile, tile_expert, sort_meta, plan);
  if (t < B) {
    int32_t w = 0;
    for (; w + kBatch <= C; w += kBatch) {
      int32_t c[kBatch];
#pragma unroll
      for (int u = 0; u < kBatch; ++u) c[u] = column[int64_t{w + u} * B];
#pragma unroll
      for (int u = 0; u < kBatch; ++u) column[int64_t{w + u} * B] = row, row += c[u];
    }
    for (; w < C; ++w) {
      const int32_t c = column[int64_t{w} * B];
      column[int64_t{w} * B] = row;
      row += c;
    }
    offsets[t] = row;
  }
}

// Place and pad: workgroup w places its share from its row of starts and pads buckets w, w + C,
// ... one wave each. The meta record is complete before this stage and not needed by it; M is part
// of the launch record only.
template <int B, int K, int S, int kTile>
__global__ void __launch_bounds__(kMoeSortThreads<B>)
    moe_sort_place_pad_kernel(const int32_t* topk_ids, const float* topk_weights,
                              const int32_t* sort_counts, const int32_t* offsets,
                              const int32_t* sort_meta, int32_t* sorted_ids, float* sorted_weights,
                              int32_t* slot_index, int32_t slots, int32_t M, int32_t C) {
  using namespace moe_sort_detail;
  static_assert(S == K + 1, "k routed slots and the shared one");
  (void)sort_meta;
  (void)M;
  constexpr int kWaves = kMoeSortThreads<B> / vk::kWaveSize;
  __shared__ int32_t cursor[B];
  const uint32_t t = threadIdx.x, w = blockIdx.x;
  if (t < B) cursor[t] = sort_counts[int64_t{w} * B + t];
  const SlotShare share = slot_share(w, slots, C);
  place_slots<B>(share.begin, share.end, topk_ids, topk_weights, cursor, sorted_ids, sorted_weights,
                 slot_index);
  pad_buckets<B>(offsets, kTile, int64_t{w} * kWaves + t / vk::kWaveSize, int64_t{C} * kWaves,
                 sorted_ids, sorted_weights);
}

// ---- launchers ----------------------------------------------------------------------------------

// The sort's shape of a geometry: B buckets, k routed slots and S = k + 1 slots per token.
template <class G>
struct SortShape {
  static constexpr int B = G::kMoeExperts + 1, K = G::kMoeTopK, S = K + 1;
  static constexpr int kThreads = kMoeSortThreads<B>;
};

struct MoeSortBuffers {
  const int32_t* topk_ids;
  const float* topk_weights;
  int32_t* sorted_ids;
  int32_t* tile_expert;
  int32_t* sort_meta;
  float* sorted_weights;
  int32_t* slot_index;
  int32_t* sort_counts;
};

// One workgroup, any tile rows.
template <class G>
void launch_moe_sort_one_stage(const MoeSortBuffers& b, int64_t M, int32_t tile_rows,
                               hipStream_t stream) {
  using Sh = SortShape<G>;
  (void)vk::launch<&moe_sort_one_stage_kernel<Sh::B, Sh::S>>(
      dim3(1, 1, 1), dim3(Sh::kThreads, 1, 1), 0, stream, b.topk_ids, b.topk_weights, b.sorted_ids,
      b.tile_expert, b.sort_meta, b.sorted_weights, b.slot_index, static_cast<int32_t>(M * Sh::S),
      static_cast<int32_t>(M), tile_rows);
}

// Count, prefix and place on C workgroups (C >= 1), in stream order.
template <class G, int32_t kTile>
void launch_moe_sort_three_stage(const MoeSortBuffers& b, int64_t M, int32_t C,
                                 hipStream_t stream) {
  using Sh = SortShape<G>;
  const int32_t slots = static_cast<int32_t>(M * Sh::S);
  int32_t* offsets = b.sort_counts + int64_t{C} * Sh::B;
  const dim3 block(Sh::kThreads, 1, 1), wide(static_cast<uint32_t>(C), 1, 1);
  (void)vk::launch<&moe_sort_count_kernel<Sh::B>>(wide, block, 0, stream, b.topk_ids, b.sort_counts,
                                                  slots, C);
  (void)vk::launch<&moe_sort_cumsum_kernel<Sh::B, kTile>>(
      dim3(1, 1, 1), block, 0, stream, b.sort_counts, offsets, b.tile_expert, b.sort_meta, C);
  (void)vk::launch<&moe_sort_place_pad_kernel<Sh::B, Sh::K, Sh::S, kTile>>(
      wide, block, 0, stream, b.topk_ids, b.topk_weights, b.sort_counts, offsets, b.sort_meta,
      b.sorted_ids, b.sorted_weights, b.slot_index, slots, static_cast<int32_t>(M), C);
}

// The prefill variants: the three stages at the compute-unit count.
template <class G, int32_t kTile>
void moe_sort_variant_thunk(const MoeSortBuffers& b, int64_t M, hipStream_t stream) {
  launch_moe_sort_three_stage<G, kTile>(b, M, device_num_cus(), stream);
}

namespace {

using SortThunk = void(const MoeSortBuffers&, int64_t, hipStream_t);

// The instances: each MoE geometry (with_moe_geometry) with the one-stage kernel and, at each
// prefill tile, the three stages.
template <class G>
constexpr auto kSortThunks = variant_table<SortThunk, 64, 128>([]<int32_t kTile>() {
  return &moe_sort_variant_thunk<G, kTile>;
});

}  // namespace

void moe_sort(const int32_t* topk_ids, const float* topk_weights, int32_t* sorted_ids,
              int32_t* tile_expert, int32_t* sort_meta, float* sorted_weights, int32_t* slot_index,
              int32_t* sort_counts, int64_t M, hipStream_t stream) {
  const MoeSortBuffers b{topk_ids,  topk_weights,   sorted_ids, tile_expert,
                         sort_meta, sorted_weights, slot_index, sort_counts};
  with_moe_geometry([&](auto g) {
    using G = decltype(g);
    const MoeTileConfig c = moe_tile_config(M);
    if (!c.lds)
      launch_moe_sort_one_stage<G>(b, M, c.tile_rows, stream);
    else
      dispatch_variant(kSortThunks<G>, c.tile_rows, b, M, stream);
  });
}

}  // namespace velkora
