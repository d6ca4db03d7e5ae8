// The model file reader on real files: spans and chunks, ranges at and past the end of the file,
// the open-file cache, large random reads on each backend, the exports and create's checks.
#include "io/file_read.h"

#include <velkora/velkora.h>

#include <gtest/gtest.h>

#include <climits>
#include <random>

#include "io/scripted_queue.h"
#include "io/temp_files.h"
#include "support/device_buffer.h"
#include "support/fatal_report.h"

namespace velkora::test {
namespace {

// A reader on the operating system's queue (the given backend, or the default), recording reads.
FileReader* recording_reader(int32_t depth, int64_t chunk, int32_t buffers, RecordingQueue::Log* log,
                             const vkfio::QueueOptions& options = {}) {
  return file_reader_create(depth, chunk, buffers, [=](int32_t) -> std::unique_ptr<vkfio::Queue> {
    auto q = vkfio::make_queue(options);
    if (!q) return nullptr;
    return std::make_unique<RecordingQueue>(std::move(q), log);
  });
}

TEST(FileReader, SpansChunksAndTheEndOfTheFile) {
  TempDir dir;
  const auto big = random_bytes(300000, 1);
  const auto small = random_bytes(10000, 2);
  const std::string big_path = dir.write("big.bin", big);
  const std::string small_path = dir.write("small.bin", small);
  using Reads = std::vector<std::pair<int64_t, uint32_t>>;
  struct Case {
    const char* what;
    bool small_file;
    int64_t offset, length;
    int64_t dst_bytes;
    int32_t status;
    Reads reads;               // (offset, bytes) of each read started
    int64_t from, to;          // file bytes delivered
  };
  const Case cases[] = {
      {"inside one unit", false, 5000, 100, 100, 0, {{4096, 4096}}, 5000, 5100},
      {"four chunks", false, 0, 200000, 200000, 0,
       {{0, 65536}, {65536, 65536}, {131072, 65536}, {196608, 4096}}, 0, 200000},
      {"past the end", true, 8000, 4000, 4000, hipErrorFileNotFound, {{4096, 8192}}, 8000, 10000},
      {"ends at the end", true, 8000, 2000, 2000, 0, {{4096, 8192}}, 8000, 10000},
      {"length overflows", true, 9000, INT64_MAX, 1000, hipErrorFileNotFound, {{8192, 4096}}, 9000, 10000},
      {"at the end", true, 10000, 1, 1, hipErrorFileNotFound, {}, 0, 0},
      {"beyond the end", true, 20000, 10, 10, hipErrorFileNotFound, {}, 0, 0},
      {"length 0", true, 0, 0, 16, 0, {}, 0, 0},
      {"negative length", true, 0, -5, 16, 0, {}, 0, 0},
      {"negative offset", true, -1, 10, 10, hipErrorInvalidValue, {}, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RecordingQueue::Log log;
    FileReader* r = recording_reader(2, 65536, 3, &log);
    ASSERT_NE(r, nullptr);
    DeviceBuffer<unsigned char> dst(static_cast<size_t>(c.dst_bytes));
    dst.fill_bytes(kUntouched);
    const std::string& path = c.small_file ? small_path : big_path;
    EXPECT_EQ(file_reader_read(r, path.c_str(), c.offset, c.length, dst.get(), nullptr), c.status);
    EXPECT_EQ(log.reads, c.reads);
    // A read refused on its arguments alone (no length, a negative offset) does not open the file;
    // every other read opens it once, also one that starts at or past the end of the file.
    const bool opens = c.length > 0 && c.offset >= 0;
    EXPECT_EQ(log.opens.size(), opens ? 1u : 0u);
    expect_delivered(dst.host(), c.small_file ? small : big, c.offset, c.from, c.to);
    EXPECT_EQ(r->free_slots.size(), 3u);
    file_reader_destroy(r);
  }
}

TEST(FileReader, CachesOpenFilesByTheirExactPath) {
  TempDir dir;
  const auto content = random_bytes(8192, 3);
  const std::string late = dir.path("late.bin");
  RecordingQueue::Log log;
  FileReader* r = recording_reader(1, 4096, 2, &log);
  ASSERT_NE(r, nullptr);
  DeviceBuffer<unsigned char> dst(100);

  // A file that cannot be opened is not cached: once it exists, the next read opens it.
  EXPECT_EQ(file_reader_read(r, late.c_str(), 0, 100, dst.get(), nullptr), hipErrorFileNotFound);
  EXPECT_TRUE(r->open_files.empty());
  dir.write("late.bin", content);
  EXPECT_EQ(file_reader_read(r, late.c_str(), 100, 100, dst.get(), nullptr), hipSuccess);
  EXPECT_EQ(std::vector<unsigned char>(content.begin() + 100, content.begin() + 200), dst.host());
  EXPECT_EQ(file_reader_read(r, late.c_str(), 0, 100, dst.get(), nullptr), hipSuccess);
  EXPECT_EQ(log.opens, (std::vector<std::string>{late, late}));

  // Two spellings of one file are two entries with two handles.
  const std::string other = dir.path("./late.bin");
  EXPECT_EQ(file_reader_read(r, other.c_str(), 0, 100, dst.get(), nullptr), hipSuccess);
  ASSERT_EQ(r->open_files.size(), 2u);
  EXPECT_NE(r->open_files.at(late).handle, r->open_files.at(other).handle);
  EXPECT_EQ(log.opens.size(), 3u);
  file_reader_destroy(r);
}

// A 64 MiB file read in ranges of random (unaligned) offsets and lengths, on each backend.
class FileReaderBackend : public ::testing::TestWithParam<vkfio::Backend> {};

TEST_P(FileReaderBackend, RandomRangesArriveByteForByte) {
  TempDir dir;
  constexpr int64_t kSize = int64_t{64} << 20;
  const auto content = random_bytes(kSize, 4);
  const std::string path = dir.write("model.bin", content);
  vkfio::QueueOptions options;
  options.backend = GetParam();
  options.force = true;
  RecordingQueue::Log log;
  FileReader* r = recording_reader(4, 1 << 20, 6, &log, options);
  ASSERT_NE(r, nullptr) << "io_uring refused on this machine";
  ASSERT_EQ(r->port->backend(), GetParam());

  DeviceBuffer<unsigned char> dst(kSize);
  dst.fill_bytes(kUntouched);
  std::mt19937_64 rng(5);
  // The whole file, then ranges from a few bytes to several chunks.
  std::vector<std::pair<int64_t, int64_t>> ranges = {{0, kSize}, {kSize - 1, 1}, {4095, 2}};
  for (int i = 0; i < 60; ++i) {
    const int64_t len = 1 + static_cast<int64_t>(rng() % (i % 3 == 0 ? (5 << 20) : 70000));
    ranges.emplace_back(static_cast<int64_t>(rng() % (kSize - len + 1)), len);
  }
  for (const auto& [offset, length] : ranges) {
    SCOPED_TRACE(::testing::Message() << "offset " << offset << " length " << length);
    ASSERT_EQ(file_reader_read(r, path.c_str(), offset, length, dst.get() + offset, nullptr), hipSuccess);
    std::vector<unsigned char> got(static_cast<size_t>(length));
    ASSERT_EQ(hipMemcpy(got.data(), dst.get() + offset, got.size(), hipMemcpyDeviceToHost), hipSuccess);
    ASSERT_EQ(std::memcmp(got.data(), content.data() + offset, got.size()), 0);
    (void)hipMemset(dst.get() + offset, kUntouched, static_cast<size_t>(length));
  }
  EXPECT_EQ(log.opens.size(), 1u);
  file_reader_destroy(r);
}

INSTANTIATE_TEST_SUITE_P(Backends, FileReaderBackend,
                         ::testing::Values(vkfio::Backend::Ring, vkfio::Backend::Positioned),
                         [](const auto& info) {
                           return std::string(info.param == vkfio::Backend::Ring ? "io_uring" : "pread");
                         });

TEST(FileReaderExports, PassArgumentsAndResultsThrough) {
  TempDir dir;
  const auto content = random_bytes(20000, 6);
  const std::string path = dir.write("data.bin", content);
  FileReader* r = velkora_file_reader_create(2, 8192, 3);
  ASSERT_NE(r, nullptr);
  DeviceBuffer<unsigned char> dst(12345);
  dst.fill_bytes(kUntouched);
  EXPECT_EQ(velkora_file_reader_read(r, dir.path("missing").c_str(), 0, 0, dst.get(), nullptr), 0);
  EXPECT_EQ(velkora_file_reader_read(r, dir.path("missing").c_str(), 0, 1, dst.get(), nullptr),
            hipErrorFileNotFound);
  EXPECT_EQ(velkora_file_reader_read(r, path.c_str(), 7000, 12345, dst.get(), nullptr), hipSuccess);
  expect_delivered(dst.host(), content, 7000, 7000, 7000 + 12345);
  velkora_file_reader_destroy(r);
  velkora_file_reader_destroy(nullptr);
}

TEST(FileReaderCreate, ReturnsNullWithoutAQueue) {
  EXPECT_EQ(file_reader_create(2, 4096, 3, [](int32_t) { return std::unique_ptr<vkfio::Queue>(); }),
            nullptr);
}

TEST(FileReaderCreateDeathTest, RefusesShapesThatCannotWork) {
  struct Case {
    int32_t depth;
    int64_t chunk;
    int32_t buffers;
    int line;
    const char* message;
  };
  const Case cases[] = {
      {2, 4095, 3, 70, "chunk_bytes (4095) must be a multiple of 4096"},
      {2, 4096, 2, 74,
       "num_buffers (2) must exceed queue_depth (2): a slot whose H2D is still draining cannot take "
       "a new read"},
      {0, 4096, 1, 76, "queue_depth (0) must be at least 1"},
      {-3, 4096, 2, 76, "queue_depth (-3) must be at least 1"},
      {2, 0, 3, 77, "chunk_bytes (0) must be positive"},
      {2, -8192, 3, 77, "chunk_bytes (-8192) must be positive"},
      {2, int64_t{1} << 31, 3, 78,
       "chunk_bytes (2147483648) must be below 2147483648: a read's byte count is a signed 32-bit "
       "value"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    EXPECT_DEATH(file_reader_create(c.depth, c.chunk, c.buffers),
                 fatal_regex("csrc\\io\\file_read", c.line, c.message));
  }
  // The largest chunk that fits, and the smallest working shape.
  for (auto [depth, chunk, buffers] : {std::tuple{1, int64_t{4096}, 2}, {2, int64_t{65536}, 3},
                                       {1, (int64_t{1} << 31) - 4096, 2}}) {
    // Pinned memory costs nothing here until touched, so the largest chunk is cheap to make.
    FileReader* r = file_reader_create(depth, chunk, buffers, [](int32_t) {
      return vkfio::make_queue({.backend = vkfio::Backend::Positioned, .force = true});
    });
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->free_slots, (buffers == 2 ? std::vector<int32_t>{1, 0} : std::vector<int32_t>{2, 1, 0}));
    file_reader_destroy(r);
  }
}

}  // namespace
}  // namespace velkora::test
