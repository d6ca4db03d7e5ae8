// Linux file queue: io_uring on O_DIRECT files, positioned reads where either is refused.
#include <vkfio/fileio.h>

#include <fcntl.h>
#include <liburing.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <deque>

namespace vkfio {

struct File {
  int fd = -1;
  bool direct = false;  // opened O_DIRECT (and so read through the ring when there is one)
};

namespace {

bool aligned(uint64_t v) { return v % static_cast<uint64_t>(kAlignment) == 0; }

// A read through the ring: what is left of it after the kernel ended it early.
struct RingRead {
  Request* request;
  int fd;
  char* buffer;
  uint32_t bytes;
  uint32_t done = 0;
};

class LinuxQueue final : public Queue {
 public:
  LinuxQueue(bool direct) : direct_(direct) {}

  // Sets up the ring; false when the kernel refuses it.
  bool start_ring(unsigned entries) {
    if (entries < 1) entries = 1;
    if (entries > 4096) entries = 4096;
    if (io_uring_queue_init(entries, &ring_, 0) < 0) return false;
    has_ring_ = true;
    return true;
  }

  ~LinuxQueue() override {
    if (!has_ring_) return;
    // The kernel may still be writing into the callers' buffers: let every read finish first.
    Completion c;
    while (ring_in_flight_ > 0 && take_ring(&c, true)) {
    }
    io_uring_queue_exit(&ring_);
  }

  // Non-blocking, so that a FIFO or a device without a writer cannot hang the open; only regular
  // files and block devices (sized by seeking to their end) are kept.
  File* open(const char* path, int64_t* size, int* error) override {
    constexpr int kFlags = O_RDONLY | O_CLOEXEC | O_NONBLOCK;
    bool direct = direct_;
    int fd = ::open(path, kFlags | (direct ? O_DIRECT : 0));
    if (fd < 0 && direct && errno == EINVAL) {  // the filesystem has no direct I/O
      direct = false;
      fd = ::open(path, kFlags);
    }
    if (fd < 0) {
      *error = errno;
      return nullptr;
    }
    struct stat st;
    int64_t bytes = -1;
    if (fstat(fd, &st) != 0) {
      *error = errno;
    } else if (S_ISREG(st.st_mode)) {
      bytes = st.st_size;
    } else if (S_ISBLK(st.st_mode)) {
      bytes = ::lseek(fd, 0, SEEK_END);
      if (bytes < 0) *error = errno;
    } else {
      *error = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
    }
    if (bytes < 0) {
      ::close(fd);
      return nullptr;
    }
    *size = bytes;
    return new File{fd, direct};
  }

  int read(File* file, void* buffer, uint32_t bytes, Request* request) override {
    if (!file || !request || request->offset < 0) return EINVAL;
    if (!aligned(reinterpret_cast<uintptr_t>(buffer)) || !aligned(bytes) ||
        !aligned(static_cast<uint64_t>(request->offset)))
      return EINVAL;
    if (has_ring_ && file->direct) {
      auto* op = new RingRead{request, file->fd, static_cast<char*>(buffer), bytes};
      int err = submit(op);
      if (err != 0) {
        delete op;
        return err;
      }
      ++ring_in_flight_;
      return 0;
    }
    ready_.push_back(read_positioned(file, static_cast<char*>(buffer), bytes, request));
    return 0;
  }

  bool dequeue(Completion* out, bool wait) override {
    if (!ready_.empty()) {
      *out = ready_.front();
      ready_.pop_front();
      return true;
    }
    if (ring_in_flight_ == 0) return false;
    return take_ring(out, wait);
  }

  void close(File* file) override {
    if (!file) return;
    ::close(file->fd);
    delete file;
  }

  Backend backend() const override { return has_ring_ ? Backend::Ring : Backend::Positioned; }

 private:
  // Queues the rest of `op` on the ring; 0 or an errno (then the ring does not hold it). Once in
  // the ring, a read counts as started: should the kernel turn the submission away for now, it
  // stays in the ring and goes with the next submission, and every wait submits first.
  int submit(RingRead* op) {
    io_uring_sqe* sqe = io_uring_get_sqe(&ring_);
    if (!sqe) {
      io_uring_submit(&ring_);
      sqe = io_uring_get_sqe(&ring_);
      if (!sqe) return EBUSY;
    }
    io_uring_prep_read(sqe, op->fd, op->buffer + op->done, op->bytes - op->done,
                       static_cast<uint64_t>(op->request->offset) + op->done);
    io_uring_sqe_set_data(sqe, op);
    while (io_uring_submit(&ring_) == -EINTR) {
    }
    return 0;
  }

  // The next completion on the ring, submitting what the ring still holds first; null when none
  // is there (no wait) or the ring failed.
  io_uring_cqe* next_cqe(bool wait) {
    io_uring_cqe* cqe = nullptr;
    for (;;) {
      if (io_uring_peek_cqe(&ring_, &cqe) == 0 && cqe) return cqe;
      const int rc = wait ? io_uring_submit_and_wait(&ring_, 1) : io_uring_submit(&ring_);
      if (rc == -EINTR) continue;
      if (io_uring_peek_cqe(&ring_, &cqe) == 0 && cqe) return cqe;
      if (!wait || rc < 0) return nullptr;
    }
  }

  // Takes the next finished read off the ring, resubmitting reads the kernel ended early.
  bool take_ring(Completion* out, bool wait) {
    for (;;) {
      io_uring_cqe* cqe = next_cqe(wait);
      if (!cqe) return false;
      auto* op = static_cast<RingRead*>(io_uring_cqe_get_data(cqe));
      const int res = cqe->res;
      io_uring_cqe_seen(&ring_, cqe);
      int error = 0;
      if (res == -EAGAIN || res == -EINTR) {
        error = submit(op);
        if (error == 0) continue;
      } else if (res < 0) {
        error = -res;
      } else {
        op->done += static_cast<uint32_t>(res);
        // Ended early on a whole unit: ask for the rest (a read at the end of the file returns 0).
        if (res > 0 && op->done < op->bytes && aligned(static_cast<uint32_t>(res))) {
          error = submit(op);
          if (error == 0) continue;
        }
      }
      *out = Completion{op->request, error ? 0 : static_cast<int64_t>(op->done), error};
      delete op;
      --ring_in_flight_;
      return true;
    }
  }

  // The whole read at once: reads until done, the end of the file, or an error.
  static Completion read_positioned(File* file, char* buffer, uint32_t bytes, Request* request) {
    uint32_t done = 0;
    while (done < bytes) {
      ssize_t n = ::pread(file->fd, buffer + done, bytes - done, request->offset + done);
      if (n < 0) {
        if (errno == EINTR || errno == EAGAIN) continue;
        return Completion{request, 0, errno};
      }
      if (n == 0) break;
      done += static_cast<uint32_t>(n);
      // Direct reads stop short only at the end of the file (or on a whole unit).
      if (file->direct && !aligned(static_cast<uint64_t>(n))) break;
    }
    return Completion{request, done, 0};
  }

  bool direct_;
  bool has_ring_ = false;
  io_uring ring_{};
  int64_t ring_in_flight_ = 0;
  std::deque<Completion> ready_;
};

}  // namespace

std::unique_ptr<Queue> make_queue(const QueueOptions& options) {
  // A completion port is Windows' own: forced, there is none here; asked for, the native queue
  // serves instead, as the Windows form serves its port for a Linux backend.
  if (options.backend == Backend::Port && options.force) return nullptr;
  auto q = std::make_unique<LinuxQueue>(options.direct);
  if (options.backend != Backend::Positioned && !q->start_ring(options.entries) && options.force)
    return nullptr;
  return q;
}

}  // namespace vkfio
