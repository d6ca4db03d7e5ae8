// The QSA gather through its export on the CPU runtime: 16 tiles, each gathering an axis of 64
// blocks (every fourth block of a 4096-position sequence, staggered per tile) into 16 pages of
// its own. Geometry 3 at ratio 4 (whole 4-slot runs: one 8-byte value load per column and run)
// and at ratio 3 (blocks of three: most 4-cell groups are no aligned run of slots, one bf16 load
// per cell and column there), geometry 2 at ratio 4 (the 512-value latent rows, keys only).
// Besides the time, the run counts the bytes the launch moved through the vector loads and stores:
//   cells        gathered cells (all valid: every position lies before the query position)
//   row_bytes    key and value bytes of one position, all heads (geometry 3: 2 x 2 x 256 x 2;
//                geometry 2: 512 x 2)
//   moved_bytes  bytes read plus bytes written
//   moved_ratio  moved_bytes / (2 x cells x row_bytes): 1.0 when each gathered byte is read once
//                and written once
#include <benchmark/benchmark.h>
#include <velkora/velkora.h>
#include <vkrt/runtime.h>

#include <numeric>
#include <vector>

#include "support/device_buffer.h"

namespace {

using velkora::test::DeviceBuffer;

constexpr int64_t kTokens = 4096, kTiles = 16, kBlocks = 64;

void run(benchmark::State& state, int32_t geometry, int64_t ratio) {
  velkora_select_geometry(geometry);
  const int64_t heads = geometry == 3 ? 2 : 1, dim = geometry == 3 ? 256 : 512;
  const int64_t page_elems = 16 * heads * dim, src_pages = kTokens / 16;
  const int64_t cells = kBlocks * ratio, pages = (cells + 15) / 16, stride = pages * 16;
  DeviceBuffer<uint16_t> k(src_pages * page_elems), v(src_pages * page_elems);
  k.fill(0x3f80);
  v.fill(0x3f80);
  DeviceBuffer<uint16_t> dk(kTiles * pages * page_elems), dv(kTiles * pages * page_elems);
  std::vector<int32_t> table(src_pages), axis(kTiles * stride, -1);
  std::iota(table.begin(), table.end(), 0);
  for (int64_t t = 0; t < kTiles; ++t)
    for (int64_t b = 0; b < kBlocks; ++b)
      for (int64_t e = 0; e < ratio; ++e)
        axis[t * stride + b * ratio + e] = static_cast<int32_t>((4 * b + t % 4) * ratio + e);
  DeviceBuffer<int32_t> dtable(table), daxis(axis), cnt(std::vector<int32_t>(kTiles, cells)),
      rows(std::vector<int32_t>(kTiles, 0)), idx(kTiles * stride);
  DeviceBuffer<int64_t> qpos(std::vector<int64_t>(kTiles, kTokens - 1));
  uint64_t moved = 0;
  for (auto _ : state) {
    vkrt::ScopedOptions o({.record = true, .count_traffic = true});
    if (velkora_qwen4exp_qsa_gather(
            k.get(), geometry == 3 ? v.get() : nullptr, daxis.get(), cnt.get(), dtable.get(),
            qpos.get(), rows.get(), dk.get(), geometry == 3 ? dv.get() : nullptr, idx.get(), kTiles,
            src_pages, pages, stride, ratio, kBlocks - 1, 16, nullptr) != hipSuccess)
      return state.SkipWithError("the launch failed");
    const auto l = vkrt::take_launches().at(0);
    moved = l.bytes_read + l.bytes_written;
  }
  const double n_cells = static_cast<double>(kTiles * cells);
  const double row_bytes = static_cast<double>((geometry == 3 ? 2 : 1) * heads * dim * 2);
  state.counters["cells"] = n_cells;
  state.counters["row_bytes"] = row_bytes;
  state.counters["moved_bytes"] = static_cast<double>(moved);
  state.counters["moved_ratio"] = static_cast<double>(moved) / (2 * n_cells * row_bytes);
}

void BM_QsaGatherG3Ratio4(benchmark::State& state) { run(state, 3, 4); }
void BM_QsaGatherG3Ratio3(benchmark::State& state) { run(state, 3, 3); }
void BM_QsaGatherG2Ratio4(benchmark::State& state) { run(state, 2, 4); }
BENCHMARK(BM_QsaGatherG3Ratio4)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_QsaGatherG3Ratio3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_QsaGatherG2Ratio4)->Unit(benchmark::kMillisecond);

}  // namespace
