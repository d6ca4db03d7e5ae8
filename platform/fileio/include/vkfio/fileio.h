// Direct, overlapped file reads through a completion queue.
//
// The file I/O that velkora's model file reader stands on: open a file for unbuffered reading
// (with its size), start a read of a file range into a caller's buffer, take finished reads from a
// completion queue (waiting or not), close the file. Every started read yields exactly one
// completion, which hands back the address of the per-read record the read was started with.
//
// Unbuffered reading wants whole 4096-byte units: a read's offset, byte count and buffer address
// must be multiples of 4096, on every backend (a read that is not is refused with EINVAL, also
// where the operating system would accept it), so code that works on one backend works on all.
//
// On Windows a queue is an I/O completion port over files opened with FILE_FLAG_NO_BUFFERING and
// FILE_FLAG_OVERLAPPED. On Linux a queue runs on io_uring with files opened O_DIRECT. Where io_uring is refused (some
// containers forbid io_uring_setup) the queue falls back to positioned reads (pread) that complete
// when they are started and queue their completions; a file whose filesystem refuses O_DIRECT is
// opened buffered and read the same way. A read is only ever short at the end of the file: the
// queue resubmits the rest of a read that the kernel ended early on a 4096-byte boundary.
//
// One thread at a time per queue.
#pragma once

#include <cstdint>
#include <memory>

namespace vkfio {

inline constexpr int64_t kAlignment = 4096;

// An open file; owned by the queue that opened it until close().
struct File;

// The per-read control record: the caller sets `offset` and keeps the record in place until the
// read's completion has been dequeued.
struct Request {
  int64_t offset = 0;
};

struct Completion {
  Request* request = nullptr;  // the record the read was started with
  int64_t bytes = 0;           // bytes transferred; fewer than asked only at the end of the file
  int error = 0;               // 0, or the error code of a failed read
};

enum class Backend {
  Ring,        // io_uring (Linux)
  Positioned,  // pread at submit time, completions queued (Linux)
  Port,        // I/O completion port (Windows)
};

#if defined(_WIN32)
inline constexpr Backend kNativeBackend = Backend::Port;
#else
inline constexpr Backend kNativeBackend = Backend::Ring;
#endif

class Queue {
 public:
  virtual ~Queue() = default;

  // Error codes are the operating system's (errno on Linux, GetLastError on Windows), except that
  // a read breaking the alignment discipline is refused with EINVAL everywhere.

  // Opens `path` (its exact bytes) for unbuffered reading through this queue. Returns null on
  // failure, with the error code in *error; else stores the file's size in *size. Only regular
  // files and block devices open: on Linux a directory (EISDIR), FIFO, socket or character device
  // (EINVAL) fails at once, without waiting for a writer.
  virtual File* open(const char* path, int64_t* size, int* error) = 0;

  // Starts reading `bytes` bytes at request->offset into `buffer`. Returns 0 when the read was
  // started (it then yields one completion, with 0 bytes when it starts at or past the end of the
  // file), else the error code of why it was not.
  virtual int read(File* file, void* buffer, uint32_t bytes, Request* request) = 0;

  // Takes one completion. With `wait`, blocks until a read finishes; without, takes only one that
  // is already there. Returns false when nothing was taken: none ready (no wait), no read in
  // flight, or the queue itself failed.
  virtual bool dequeue(Completion* out, bool wait) = 0;

  // Closes a file opened by this queue. Reads of it still in flight complete normally.
  virtual void close(File* file) = 0;

  // The backend the queue runs on.
  virtual Backend backend() const = 0;
};

struct QueueOptions {
  // Linux: Ring, else Positioned when io_uring is refused. Windows: Port.
  Backend backend = kNativeBackend;
  bool force = false;   // true: exactly `backend`, or no queue
  bool direct = true;   // false: open every file buffered (as when direct I/O is refused)
  unsigned entries = 64;  // submission ring size hint
};

// A queue on the operating system's file I/O; null when it cannot be made (the completion port
// cannot be created; a forced backend that this system does not offer or refuses). Destroying a
// queue first waits for every read still in flight.
std::unique_ptr<Queue> make_queue(const QueueOptions& options = {});

}  // namespace vkfio
