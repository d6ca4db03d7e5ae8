// The file queue on each backend: whole reads, the short read at the end of the file, reads past
// it, failed reads, the alignment discipline, and dequeue with nothing in flight.
#include <vkfio/fileio.h>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "vkfio-XXXXXX").string();
    path_ = mkdtemp(tmpl.data());
  }
  ~TempDir() { fs::remove_all(path_); }
  std::string file(const std::string& name, const std::vector<unsigned char>& bytes) const {
    std::string p = (fs::path(path_) / name).string();
    std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    return p;
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

std::vector<unsigned char> random_bytes(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::vector<unsigned char> v(n);
  for (auto& b : v) b = static_cast<unsigned char>(rng());
  return v;
}

struct AlignedBuffer {
  explicit AlignedBuffer(size_t n) : p(static_cast<unsigned char*>(std::aligned_alloc(4096, n))) {}
  ~AlignedBuffer() { std::free(p); }
  AlignedBuffer(const AlignedBuffer&) = delete;
  AlignedBuffer& operator=(const AlignedBuffer&) = delete;
  unsigned char* p;
};

struct Config {
  const char* name;
  vkfio::Backend backend;
  bool direct;
};

class QueueTest : public ::testing::TestWithParam<Config> {
 protected:
  std::unique_ptr<vkfio::Queue> make() {
    vkfio::QueueOptions o;
    o.backend = GetParam().backend;
    o.force = true;
    o.direct = GetParam().direct;
    auto q = vkfio::make_queue(o);
    EXPECT_TRUE(q) << "io_uring refused on this machine";
    if (q) EXPECT_EQ(q->backend(), GetParam().backend);
    return q;
  }
};

TEST_P(QueueTest, ReadsCompleteWithTheirRecordsAndFileBytes) {
  TempDir dir;
  const auto content = random_bytes(3 * 4096 + 1000, 11);  // ends 1000 bytes into a unit
  const std::string path = dir.file("data.bin", content);
  auto q = make();
  ASSERT_TRUE(q);
  int64_t size = -1;
  int error = 0;
  vkfio::File* f = q->open(path.c_str(), &size, &error);
  ASSERT_NE(f, nullptr) << std::strerror(error);
  EXPECT_EQ(size, static_cast<int64_t>(content.size()));

  // offset, bytes asked, bytes that come back
  struct Case { int64_t offset; uint32_t bytes; int64_t got; };
  const Case cases[] = {
      {0, 8192, 8192},          // whole units
      {4096, 12288, 8192 + 1000},  // runs into the end of the file
      {12288, 4096, 1000},      // the last, partial unit
      {16384, 4096, 0},         // wholly past the end
  };
  constexpr int n = sizeof cases / sizeof cases[0];
  vkfio::Request req[n];
  std::deque<AlignedBuffer> bufs;
  for (int i = 0; i < n; ++i) bufs.emplace_back(cases[i].bytes);
  for (int i = 0; i < n; ++i) {
    std::memset(bufs[i].p, 0xEE, cases[i].bytes);
    req[i].offset = cases[i].offset;
    ASSERT_EQ(q->read(f, bufs[i].p, cases[i].bytes, &req[i]), 0) << i;
  }
  std::map<int, vkfio::Completion> seen;
  vkfio::Completion c;
  while (seen.size() < n && q->dequeue(&c, true)) {
    const int i = static_cast<int>(c.request - req);
    ASSERT_TRUE(i >= 0 && i < n);
    EXPECT_TRUE(seen.emplace(i, c).second) << "read " << i << " completed twice";
  }
  ASSERT_EQ(seen.size(), size_t{n});
  for (int i = 0; i < n; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(seen[i].error, 0);
    ASSERT_EQ(seen[i].bytes, cases[i].got);
    EXPECT_EQ(std::memcmp(bufs[i].p, content.data() + cases[i].offset, cases[i].got), 0);
  }
  // Nothing in flight: neither kind of dequeue waits or invents a completion.
  EXPECT_FALSE(q->dequeue(&c, false));
  EXPECT_FALSE(q->dequeue(&c, true));

  // Reads still in flight when the queue goes: its teardown waits for them.
  for (int i = 0; i < 2; ++i) ASSERT_EQ(q->read(f, bufs[i].p, cases[i].bytes, &req[i]), 0);
  q->close(f);
  q.reset();
}

TEST_P(QueueTest, RefusesUnalignedReadsAndReportsFailures) {
  TempDir dir;
  const std::string path = dir.file("data.bin", random_bytes(8192, 3));
  auto q = make();
  ASSERT_TRUE(q);
  int64_t size = 0;
  int error = 0;
  EXPECT_EQ(q->open((dir.path() + "/missing.bin").c_str(), &size, &error), nullptr);
  EXPECT_EQ(error, ENOENT);
  // Only regular files (and block devices) open; a FIFO without a writer fails at once instead of
  // blocking in the open.
  const std::string fifo = dir.path() + "/fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const struct {
    std::string path;
    int error;
  } refused[] = {{dir.path(), EISDIR}, {fifo, EINVAL}, {"/dev/null", EINVAL}};
  for (const auto& r : refused) {
    error = 0;
    EXPECT_EQ(q->open(r.path.c_str(), &size, &error), nullptr) << r.path;
    EXPECT_EQ(error, r.error) << r.path;
  }

  vkfio::File* f = q->open(path.c_str(), &size, &error);
  ASSERT_NE(f, nullptr);
  AlignedBuffer buf(8192);
  vkfio::Request req;
  struct Case { size_t buffer_shift; uint32_t bytes; int64_t offset; };
  for (const Case& k : {Case{1, 4096, 0}, Case{0, 100, 0}, Case{0, 4096, 512}, Case{0, 4096, -4096}}) {
    req.offset = k.offset;
    EXPECT_EQ(q->read(f, buf.p + k.buffer_shift, k.bytes, &req), EINVAL)
        << k.buffer_shift << " " << k.bytes << " " << k.offset;
  }
  vkfio::Completion c;
  EXPECT_FALSE(q->dequeue(&c, true)) << "a refused read yielded a completion";
  q->close(f);

  // A read the kernel fails completes with its errno (this process's memory file is regular, and
  // address 0 is never mapped).
  vkfio::File* d = q->open("/proc/self/mem", &size, &error);
  ASSERT_NE(d, nullptr);
  req.offset = 0;
  ASSERT_EQ(q->read(d, buf.p, 4096, &req), 0);
  ASSERT_TRUE(q->dequeue(&c, true));
  EXPECT_EQ(c.request, &req);
  EXPECT_EQ(c.error, EIO);
  q->close(d);
}

// A forced backend is that backend or no queue; any other request gets a queue, falling back the
// way the default one does when its backend is not offered here.
TEST(MakeQueue, ForcedBackendOrAFallback) {
  const auto native = vkfio::make_queue();
  ASSERT_TRUE(native);
  struct Case { vkfio::Backend asked; bool force; bool made; vkfio::Backend got; };
  const Case cases[] = {
      {vkfio::Backend::Port, true, false, {}},
      {vkfio::Backend::Port, false, true, native->backend()},
      {vkfio::Backend::Ring, true, true, vkfio::Backend::Ring},
      {vkfio::Backend::Ring, false, true, native->backend()},
      {vkfio::Backend::Positioned, true, true, vkfio::Backend::Positioned},
      {vkfio::Backend::Positioned, false, true, vkfio::Backend::Positioned},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "backend " << int(c.asked) << " force " << c.force);
    vkfio::QueueOptions o;
    o.backend = c.asked;
    o.force = c.force;
    const auto q = vkfio::make_queue(o);
    ASSERT_EQ(q != nullptr, c.made);
    if (q) EXPECT_EQ(q->backend(), c.got);
  }
}

INSTANTIATE_TEST_SUITE_P(Backends, QueueTest,
                         ::testing::Values(Config{"ring_direct", vkfio::Backend::Ring, true},
                                           Config{"ring_buffered", vkfio::Backend::Ring, false},
                                           Config{"positioned_direct", vkfio::Backend::Positioned, true},
                                           Config{"positioned_buffered", vkfio::Backend::Positioned, false}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
