// The model file reader on a scripted queue: failed, short and refused reads, completions out of
// order, the slot order, and reads the queue failed to hand back.
#include "io/file_read.h"

#include <gtest/gtest.h>

#include <dlfcn.h>

#include <set>

#include "io/scripted_queue.h"
#include "io/temp_files.h"
#include "support/device_buffer.h"

namespace velkora::test {
namespace {

Trace* g_trace = nullptr;  // where the HIP hooks below record, when set

}  // namespace
}  // namespace velkora::test

// Hooks in front of the runtime's functions: this program's definitions take precedence over the
// runtime library's, and pass the call on to it.
extern "C" hipError_t hipEventSynchronize(hipEvent_t event) {
  using Fn = hipError_t (*)(hipEvent_t);
  static Fn next = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "hipEventSynchronize"));
  if (velkora::test::g_trace)
    velkora::test::g_trace->push_back({velkora::test::TraceEntry::EventWait, event});
  return next(event);
}

extern "C" hipError_t hipHostFree(void* ptr) {
  using Fn = hipError_t (*)(void*);
  static Fn next = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "hipHostFree"));
  if (velkora::test::g_trace)
    velkora::test::g_trace->push_back({velkora::test::TraceEntry::HostFree, ptr});
  return next(ptr);
}

namespace velkora::test {
namespace {

const char* const kPath = "/models/weights.bin";

// A reader on a scripted queue over one in-memory file, tracing reads, completions, event waits
// and pinned frees.
struct Harness {
  Harness(ScriptedQueue::Script script, const std::vector<unsigned char>& content, int32_t depth,
          int64_t chunk, int32_t buffers) {
    script.files[kPath] = content;
    reader = file_reader_create(depth, chunk, buffers, [&](int32_t) {
      auto q = std::make_unique<ScriptedQueue>(std::move(script), &trace);
      queue = q.get();
      return q;
    });
    g_trace = &trace;
  }
  ~Harness() {
    destroy();
    g_trace = nullptr;
  }
  void destroy() {
    file_reader_destroy(reader);
    reader = nullptr;
  }
  int32_t read(int64_t offset, int64_t length, void* dst) {
    return file_reader_read(reader, kPath, offset, length, dst, nullptr);
  }
  // The reader is at rest: every slot free, nothing held, nothing left in the queue.
  void expect_at_rest() const {
    const std::set<int32_t> free(reader->free_slots.begin(), reader->free_slots.end());
    EXPECT_EQ(free.size(), reader->free_slots.size()) << "a slot is on the stack twice";
    EXPECT_EQ(free.size(), reader->buffers.size());
    EXPECT_FALSE(reader->completion_pending);
    EXPECT_EQ(reader->stranded_count, 0);
    EXPECT_EQ(queue->pending(), 0u);
  }
  int slot(const void* request) const {
    return static_cast<int>(static_cast<const vkfio::Request*>(request) - reader->overlapped.data());
  }
  int event_slot(const void* event) const {
    for (size_t s = 0; s < reader->events.size(); ++s)
      if (reader->events[s] == event) return static_cast<int>(s);
    return -1;
  }

  Trace trace;
  ScriptedQueue* queue = nullptr;
  FileReader* reader = nullptr;
};

TEST(FileReaderScripted, FailedReadsReturn301AfterEarlierCopiesAndLeaveTheReaderSound) {
  constexpr int64_t kChunk = 16384;
  const auto content = random_bytes(8 * kChunk, 21);
  struct Case {
    const char* what;
    ScriptedQueue::Script script;
    int64_t delivered_to;  // file bytes [0, delivered_to) reach dst before the failure
  };
  std::vector<Case> cases(4);
  cases[0] = {"short read mid-file", {}, 2 * kChunk};
  cases[0].script.short_at[2 * kChunk] = 4096;
  cases[1] = {"read fails", {}, 2 * kChunk};
  cases[1].script.error_at[2 * kChunk] = EIO;
  cases[2] = {"read cannot start", {}, 2 * kChunk};
  cases[2].script.refuse_at.insert(3 * kChunk);  // while the read of chunk 2 is in flight
  cases[3] = {"blocking dequeue hands back nothing", {}, 0};
  cases[3].script.fail_waits = 1;
  for (Case& c : cases) {
    SCOPED_TRACE(c.what);
    Harness h(c.script, content, 2, kChunk, 3);
    DeviceBuffer<unsigned char> dst(content.size());
    dst.fill_bytes(kUntouched);
    EXPECT_EQ(h.read(0, static_cast<int64_t>(content.size()), dst.get()), hipErrorFileNotFound);
    expect_delivered(dst.host(), content, 0, 0, c.delivered_to);
    h.expect_at_rest();
    // Each fault strikes once: the next read of the still cached file delivers everything.
    dst.fill_bytes(kUntouched);
    EXPECT_EQ(h.read(0, static_cast<int64_t>(content.size()), dst.get()), hipSuccess);
    expect_delivered(dst.host(), content, 0, 0, static_cast<int64_t>(content.size()));
    h.expect_at_rest();
    EXPECT_EQ(h.queue->opens[kPath], 1);
  }
}

TEST(FileReaderScripted, CompletionsOutOfOrderDeliverEveryByteToItsPlace) {
  constexpr int64_t kChunk = 16384;
  const auto content = random_bytes((1 << 20) + 777, 22);
  const int64_t offset = 1000, length = static_cast<int64_t>(content.size()) - 2000;
  struct Case {
    ScriptedQueue::Order order;
    uint64_t seed;
    bool poll_yields;
  };
  for (const Case& c : {Case{ScriptedQueue::Order::Lifo, 1, true}, Case{ScriptedQueue::Order::Lifo, 1, false},
                        Case{ScriptedQueue::Order::Random, 1, true}, Case{ScriptedQueue::Order::Random, 2, false},
                        Case{ScriptedQueue::Order::Random, 3, true}}) {
    SCOPED_TRACE(::testing::Message() << int(c.order) << " seed " << c.seed << " poll " << c.poll_yields);
    ScriptedQueue::Script script;
    script.order = c.order;
    script.seed = c.seed;
    script.poll_yields = c.poll_yields;
    Harness h(script, content, 4, kChunk, 6);
    DeviceBuffer<unsigned char> dst(static_cast<size_t>(length));
    dst.fill_bytes(kUntouched);
    EXPECT_EQ(h.read(offset, length, dst.get()), hipSuccess);
    expect_delivered(dst.host(), content, offset, offset, offset + length);
    h.expect_at_rest();
    // The script did reorder: some chunk completed before one that was started earlier.
    bool reordered = false;
    int64_t last = -1;
    for (const TraceEntry& e : h.trace)
      if (e.kind == TraceEntry::Complete) {
        reordered |= e.offset < last;
        last = e.offset;
      }
    EXPECT_TRUE(reordered);
  }
}

TEST(FileReaderScripted, SlotsAreTakenLastFreedFirstAfterTheirCopies) {
  const auto content = random_bytes(4 * 4096, 23);
  ScriptedQueue::Script script;
  script.poll_yields = false;  // one completion per blocking wait, oldest first
  Harness h(script, content, 2, 4096, 3);
  DeviceBuffer<unsigned char> dst(content.size());
  ASSERT_EQ(h.read(0, static_cast<int64_t>(content.size()), dst.get()), hipSuccess);
  std::vector<std::string> steps;
  for (const TraceEntry& e : h.trace) {
    if (e.kind == TraceEntry::Read) steps.push_back("read " + std::to_string(h.slot(e.what)));
    if (e.kind == TraceEntry::EventWait) steps.push_back("wait " + std::to_string(h.event_slot(e.what)));
  }
  // Slot 0, then slot 1 while 0 is in flight; slot 0 again once its copy is done; slot 2 never.
  EXPECT_EQ(steps, (std::vector<std::string>{"read 0", "read 1", "wait 0", "read 0", "wait 1", "read 1"}));
  expect_delivered(dst.host(), content, 0, 0, static_cast<int64_t>(content.size()));
}

TEST(FileReaderScripted, ReadsTheQueueFailedToHandBackAreTakenBeforeTheirBuffersGo) {
  const auto content = random_bytes(6 * 4096, 24);
  for (bool read_again : {false, true}) {
    SCOPED_TRACE(read_again ? "read again, then destroy" : "destroy at once");
    ScriptedQueue::Script script;
    script.fail_waits = 2;  // the read's wait and its drain's wait both come back empty
    Harness h(script, content, 2, 4096, 3);
    DeviceBuffer<unsigned char> dst(content.size());
    EXPECT_EQ(h.read(0, static_cast<int64_t>(content.size()), dst.get()), hipErrorFileNotFound);
    EXPECT_EQ(h.reader->stranded_count, 2);
    EXPECT_EQ(h.reader->free_slots, std::vector<int32_t>{2});
    if (read_again) {
      dst.fill_bytes(kUntouched);
      EXPECT_EQ(h.read(0, static_cast<int64_t>(content.size()), dst.get()), hipSuccess);
      expect_delivered(dst.host(), content, 0, 0, static_cast<int64_t>(content.size()));
      h.expect_at_rest();
    }
    ScriptedQueue::outstanding_at_teardown = -1;
    h.trace.clear();
    h.destroy();
    EXPECT_EQ(ScriptedQueue::outstanding_at_teardown, 0);
    int completions = 0, frees = 0;
    for (const TraceEntry& e : h.trace) {
      if (e.kind == TraceEntry::Complete) {
        EXPECT_EQ(frees, 0) << "a pinned buffer was freed while a read into it was in flight";
        ++completions;
      }
      frees += e.kind == TraceEntry::HostFree;
    }
    EXPECT_EQ(completions, read_again ? 0 : 2);
    EXPECT_EQ(frees, 3);
  }
}

}  // namespace
}  // namespace velkora::test
