// The model file reader (see file_read.h).
#include "io/file_read.h"

#include <velkora/report.h>

#include "device/checks.h"

#include <algorithm>
#include <climits>
#include <cstdint>

namespace velkora {
namespace {

constexpr const char* kUnit = "csrc\\io\\file_read";
constexpr int64_t kUnitBytes = vkfio::kAlignment;  // direct I/O granule
constexpr int64_t kChunkLimit = int64_t{1} << 31;  // a chunk's byte count is a signed 32-bit value
constexpr int32_t kFailed = hipErrorFileNotFound;  // 301: the file cannot be opened or read
constexpr int64_t kMaxQueueDepth = 4096;           // entries of the completion queue
constexpr int64_t kMaxBuffers = 65536;

FileReader::OpenFile* open_cached(FileReader* r, const char* path) {
  std::string key(path);
  auto it = r->open_files.find(key);
  if (it != r->open_files.end()) return &it->second;
  int64_t size = 0;
  int error = 0;
  vkfio::File* handle = r->port->open(path, &size, &error);
  if (!handle) return nullptr;
  return &r->open_files.emplace(std::move(key), FileReader::OpenFile{handle, size}).first->second;
}

void push_slot(FileReader* r, int64_t slot) { r->free_slots.push_back(static_cast<int32_t>(slot)); }

// Takes one completion off the queue and holds it. A completion of a stranded read frees its slot
// and is not held. False when nothing came back.
bool take(FileReader* r, bool wait) {
  for (;;) {
    vkfio::Completion c;
    if (!r->port->dequeue(&c, wait) || !c.request) return false;
    const int64_t slot = c.request - r->overlapped.data();
    if (r->stranded[slot]) {
      r->stranded[slot] = 0;
      --r->stranded_count;
      push_slot(r, slot);
      continue;
    }
    r->completed_slot = slot;
    r->completed_bytes =
        c.error == 0 && c.bytes >= 0 && c.bytes <= INT32_MAX ? static_cast<int32_t>(c.bytes) : -1;
    r->completion_pending = true;
    return true;
  }
}

// The queue handed back nothing while reads were in flight: their slots stay off the stack, since
// the operating system may still write into those buffers.
void strand_in_flight(FileReader* r) {
  std::vector<uint8_t> free(r->buffers.size(), 0);
  for (int32_t s : r->free_slots) free[s] = 1;
  for (size_t s = 0; s < free.size(); ++s)
    if (!free[s] && !r->stranded[s]) {
      r->stranded[s] = 1;
      ++r->stranded_count;
    }
}

// Waits for `n` reads in flight to complete and frees their slots, copying nothing.
void drain_in_flight(int64_t n, FileReader* r) {
  if (n < 1) return;
  for (;;) {
    if (!r->completion_pending && !take(r, true)) {
      strand_in_flight(r);
      return;
    }
    do {
      r->completion_pending = false;
      push_slot(r, r->completed_slot);
      --n;
    } while (take(r, false));
    if (n < 1) return;
  }
}

}  // namespace

FileReader* file_reader_create(int32_t queue_depth, int64_t chunk_bytes, int32_t num_buffers,
                               const FileQueueMaker& make_queue) {
  if (chunk_bytes % kUnitBytes != 0)
    fatal(kUnit, 70, "chunk_bytes (%lld) must be a multiple of %lld",
          static_cast<long long>(chunk_bytes), static_cast<long long>(kUnitBytes));
  if (num_buffers <= queue_depth)
    fatal(kUnit, 74,
          "num_buffers (%d) must exceed queue_depth (%d): a slot whose H2D is still draining "
          "cannot take a new read",
          num_buffers, queue_depth);
  // With no read allowed in flight, a read would wait for a completion that never comes.
  if (queue_depth < 1) fatal(kUnit, 76, "queue_depth (%d) must be at least 1", queue_depth);
  if (chunk_bytes <= 0)
    fatal(kUnit, 77, "chunk_bytes (%lld) must be positive", static_cast<long long>(chunk_bytes));
  if (chunk_bytes >= kChunkLimit)
    fatal(kUnit, 78,
          "chunk_bytes (%lld) must be below %lld: a read's byte count is a signed 32-bit value",
          static_cast<long long>(chunk_bytes), static_cast<long long>(kChunkLimit));
  // The completion queue holds at most kMaxQueueDepth reads; every buffer is a pinned chunk with
  // its own event, so the buffer count stays within kMaxBuffers.
  check_range("file_reader_create", "queue_depth", queue_depth, 1, kMaxQueueDepth);
  check_range("file_reader_create", "num_buffers", num_buffers, 2, kMaxBuffers);

  auto* r = new FileReader;
  r->queue_depth = queue_depth;
  r->chunk_bytes = chunk_bytes;
  r->port = make_queue(queue_depth);
  r->overlapped.assign(num_buffers, vkfio::Request{});
  if (!r->port) {
    delete r;
    return nullptr;
  }
  r->buffers.assign(num_buffers, nullptr);
  r->events.assign(num_buffers, nullptr);
  r->h2d_pending.assign(num_buffers, 0);
  r->slot_offset.assign(num_buffers, 0);
  r->slot_len.assign(num_buffers, 0);
  r->stranded.assign(num_buffers, 0);
  for (int32_t s = num_buffers - 1; s >= 0; --s) r->free_slots.push_back(s);
  for (int32_t s = 0; s < num_buffers; ++s) {
    hip_check(hipHostMalloc(&r->buffers[s], static_cast<size_t>(chunk_bytes), 0), kUnit, 90);
    if (reinterpret_cast<uintptr_t>(r->buffers[s]) % kUnitBytes != 0)
      fatal(kUnit, 93, "hipHostMalloc returned a buffer not aligned to %lld, which O_DIRECT rejects",
            static_cast<long long>(kUnitBytes));
    hip_check(hipEventCreateWithFlags(&r->events[s], hipEventDisableTiming), kUnit, 94);
  }
  return r;
}

FileReader* file_reader_create(int32_t queue_depth, int64_t chunk_bytes, int32_t num_buffers) {
  return file_reader_create(queue_depth, chunk_bytes, num_buffers, [](int32_t depth) {
    vkfio::QueueOptions o;
    o.entries = static_cast<unsigned>(std::clamp<int64_t>(depth, 1, kMaxQueueDepth));
    return vkfio::make_queue(o);
  });
}

int32_t file_reader_read(FileReader* r, const char* path, int64_t offset, int64_t length,
                         void* dst, hipStream_t stream) {
  if (length < 1) return 0;
  if (offset < 0) return hipErrorInvalidValue;
  // From here on the reader, the path and the destination are used.
  check_not_null("file_reader_read", "reader", r);
  check_not_null("file_reader_read", "path", path);
  check_not_null("file_reader_read", "dst", dst);
  FileReader::OpenFile* file = open_cached(r, path);
  if (!file) return kFailed;

  // Only the part of the range inside the file is read; a range reaching past the end delivers
  // that part and then fails, so the caller learns it got less than it asked for.
  const bool past_end = offset >= file->size || length > file->size - offset;
  const int64_t want_end = past_end ? file->size : offset + length;
  if (want_end <= offset) return kFailed;

  const int64_t start = offset / kUnitBytes * kUnitBytes;
  const int64_t end = (want_end + kUnitBytes - 1) / kUnitBytes * kUnitBytes;
  const int64_t chunk = r->chunk_bytes;
  const int64_t chunks = (end - start + chunk - 1) / chunk;
  if (chunks < 1) return hipGetLastError();

  int64_t submitted = 0, completed = 0, in_flight = 0;
  char* out = static_cast<char*>(dst);
  for (;;) {
    while (submitted < chunks && in_flight < r->queue_depth && !r->free_slots.empty()) {
      const int32_t slot = r->free_slots.back();
      r->free_slots.pop_back();
      // The buffer may still feed the copy enqueued from it last.
      if (r->h2d_pending[slot]) hip_check(hipEventSynchronize(r->events[slot]), kUnit, 148);
      const int64_t at = start + submitted * chunk;
      r->slot_offset[slot] = at;
      r->slot_len[slot] = std::min(end - at, chunk);
      r->overlapped[slot] = vkfio::Request{};
      r->overlapped[slot].offset = at;
      if (r->port->read(file->handle, r->buffers[slot], static_cast<uint32_t>(r->slot_len[slot]),
                        &r->overlapped[slot]) != 0) {
        push_slot(r, slot);
        drain_in_flight(in_flight, r);
        return kFailed;
      }
      ++submitted;
      ++in_flight;
    }

    if (!r->completion_pending && !take(r, true)) {
      drain_in_flight(in_flight, r);
      return kFailed;
    }
    do {
      r->completion_pending = false;
      const int64_t slot = r->completed_slot;
      const int64_t got = r->completed_bytes;
      const int64_t at = r->slot_offset[slot];
      if (got < 0 || (got < r->slot_len[slot] && at + got < file->size)) {
        push_slot(r, slot);
        --in_flight;
        drain_in_flight(in_flight, r);
        return kFailed;
      }
      const int64_t lo = std::max(at, offset);
      const int64_t hi = std::min(at + got, want_end);
      if (hi > lo)
        hip_check(hipMemcpyAsync(out + (lo - offset), static_cast<char*>(r->buffers[slot]) + (lo - at),
                                 static_cast<size_t>(hi - lo), hipMemcpyHostToDevice, stream),
                  kUnit, 187);
      hip_check(hipEventRecord(r->events[slot], stream), kUnit, 189);
      r->h2d_pending[slot] = 1;
      push_slot(r, slot);
      --in_flight;
      ++completed;
    } while (take(r, false));

    if (completed >= chunks) return past_end ? kFailed : hipGetLastError();
  }
}

void file_reader_destroy(FileReader* r) {
  if (!r) return;
  // Reads left in flight by a failed dequeue write into the pinned buffers until they complete:
  // take what the queue still hands back, and let the queue's own teardown wait for the rest,
  // before any buffer is freed.
  while (r->stranded_count > 0 && take(r, true)) {
  }
  for (auto& [path, file] : r->open_files) r->port->close(file.handle);
  r->open_files.clear();
  r->port.reset();
  for (size_t s = 0; s < r->buffers.size(); ++s) {
    (void)hipEventDestroy(r->events[s]);
    (void)hipHostFree(r->buffers[s]);
  }
  delete r;
}

}  // namespace velkora
