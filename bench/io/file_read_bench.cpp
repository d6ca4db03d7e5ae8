// Throughput of the model file reader: a 256 MiB file from disk into device memory, by chunk size
// and queue depth, on each backend of the file queue.
#include "io/file_read.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "io/temp_files.h"

namespace {

constexpr int64_t kFileBytes = int64_t{256} << 20;

// The file: VELKORA_BENCH_FILE when set (at least 256 MiB; to compare with other readers of the
// same file), else one written once per run and removed at exit (in TMPDIR or /tmp).
const std::string& model_file() {
  static const std::string path = [] {
    if (const char* given = std::getenv("VELKORA_BENCH_FILE")) return std::string(given);
    static velkora::test::TempDir dir;
    return dir.write("model.bin", velkora::test::random_bytes(kFileBytes, 1));
  }();
  return path;
}

void BM_ReadFileToDevice(benchmark::State& state) {
  const int64_t chunk = state.range(0) << 10;
  const auto depth = static_cast<int32_t>(state.range(1));
  const auto backend = state.range(2) ? vkfio::Backend::Positioned : vkfio::Backend::Ring;
  const std::string& path = model_file();
  FileReader* reader = velkora::file_reader_create(depth, chunk, depth + 2, [&](int32_t d) {
    return vkfio::make_queue({.backend = backend, .force = true, .entries = static_cast<unsigned>(d)});
  });
  if (!reader) {
    state.SkipWithError("io_uring refused on this machine");
    return;
  }
  void* dst = nullptr;
  (void)hipMalloc(&dst, kFileBytes);
  hipStream_t stream;
  (void)hipStreamCreate(&stream);
  // Once untimed: device memory is committed when first written.
  if (velkora::file_reader_read(reader, path.c_str(), 0, kFileBytes, dst, stream) != hipSuccess)
    state.SkipWithError("read failed");
  (void)hipStreamSynchronize(stream);
  for (auto _ : state) {
    if (velkora::file_reader_read(reader, path.c_str(), 0, kFileBytes, dst, stream) != hipSuccess) {
      state.SkipWithError("read failed");
      break;
    }
    (void)hipStreamSynchronize(stream);
  }
  state.SetBytesProcessed(state.iterations() * kFileBytes);
  velkora::file_reader_destroy(reader);
  (void)hipStreamDestroy(stream);
  (void)hipFree(dst);
}

// chunk KiB, queue depth, backend (0 io_uring, 1 pread)
BENCHMARK(BM_ReadFileToDevice)
    ->ArgNames({"chunk_kib", "depth", "pread"})
    ->Args({1024, 4, 0})
    ->Args({1024, 8, 0})
    ->Args({512, 16, 0})
    ->Args({4096, 4, 0})
    ->Args({8192, 8, 0})
    ->Args({4096, 4, 1})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(1.0);

}  // namespace
