// Windows file queue: unbuffered, overlapped reads completing on an I/O completion port.
#include <vkfio/fileio.h>

#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <cerrno>
#include <cstdint>
#include <deque>

namespace vkfio {

struct File {
  HANDLE handle;
};

namespace {

// True when v is a whole multiple of kAlignment; read applies it to the buffer address, the length
// and the offset alike.
bool aligned(uint64_t v) { return v % static_cast<uint64_t>(kAlignment) == 0; }

// The control record the system fills for one read, and the caller's record it stands for.
struct PortRead {
  OVERLAPPED overlapped;  // first: a dequeued OVERLAPPED* is the PortRead*
  Request* request;
};

class WindowsQueue final : public Queue {
 public:
  // direct_ only decides whether open adds FILE_FLAG_NO_BUFFERING.
  explicit WindowsQueue(bool direct) : direct_(direct) {}

  bool start() {
    // A port with no file yet; open binds each file to it with key 0, so take tells reads apart
    // only by their OVERLAPPED.
    port_ = CreateIoCompletionPort(INVALID_HANDLE_VALUE, nullptr, 0, 0);
    return port_ != nullptr;
  }

  ~WindowsQueue() override {
    if (!port_) return;
    // The system may still be writing into the callers' buffers: let every read finish first.
    Completion c;
    // Only reads counted in in_flight_ are waited for; results still held in ready_ are dropped
    // with the queue.
    while (in_flight_ > 0 && take(&c, true)) {
    }
    CloseHandle(port_);
  }

  File* open(const char* path, int64_t* size, int* error) override {
    const DWORD flags = FILE_FLAG_OVERLAPPED | (direct_ ? FILE_FLAG_NO_BUFFERING : 0);
    HANDLE h = CreateFileA(path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, flags, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
      *error = static_cast<int>(GetLastError());
      return nullptr;
    }
    LARGE_INTEGER bytes;
    // Binding the handle to the port makes each read on it post a packet there; on failure the
    // handle is closed again.
    if (!GetFileSizeEx(h, &bytes) || !CreateIoCompletionPort(h, port_, 0, 0)) {
      *error = static_cast<int>(GetLastError());
      CloseHandle(h);
      return nullptr;
    }
    *size = bytes.QuadPart;
    return new File{h};
  }

  // Each accepted read yields exactly one completion, either at once through ready_ or later
  // through take; a refused read yields none and returns its error.
  int read(File* file, void* buffer, uint32_t bytes, Request* request) override {
    if (!file || !request || request->offset < 0) return EINVAL;
    if (!aligned(reinterpret_cast<uintptr_t>(buffer)) || !aligned(bytes) ||
        !aligned(static_cast<uint64_t>(request->offset)))
      return EINVAL;
    auto* op = new PortRead{};
    op->request = request;
    // The 64-bit offset is split in two halves, e.g. 0x100001000 gives Offset 0x1000 and
    // OffsetHigh 1.
    op->overlapped.Offset = static_cast<DWORD>(static_cast<uint64_t>(request->offset));
    op->overlapped.OffsetHigh = static_cast<DWORD>(static_cast<uint64_t>(request->offset) >> 32);
    if (!ReadFile(file->handle, buffer, bytes, nullptr, &op->overlapped)) {
      const DWORD e = GetLastError();
      if (e == ERROR_HANDLE_EOF) {  // refused at once, nothing queued: an empty read
        delete op;
        ready_.push_back(Completion{request, 0, 0});
        return 0;
      }
      if (e != ERROR_IO_PENDING) {
        delete op;
        return static_cast<int>(e);
      }
    }
    // Reached on ERROR_IO_PENDING and on immediate success alike, since both still post a packet
    // to the port.
    ++in_flight_;
    return 0;
  }

  bool dequeue(Completion* out, bool wait) override {
    if (!ready_.empty()) {
      *out = ready_.front();
      ready_.pop_front();
      return true;
    }
    // With nothing owed, returns false without blocking even when wait is true.
    if (in_flight_ == 0) return false;
    return take(out, wait);
  }

  void close(File* file) override {
    if (!file) return;
    CloseHandle(file->handle);
    delete file;
  }

  Backend backend() const override { return Backend::Port; }

 private:
  bool take(Completion* out, bool wait) {
    DWORD bytes = 0;
    ULONG_PTR key = 0;
    OVERLAPPED* ov = nullptr;
    const BOOL ok = GetQueuedCompletionStatus(port_, &bytes, &key, &ov, wait ? INFINITE : 0);
    // No OVERLAPPED means a timeout or a port failure; no read was consumed.
    if (!ov) return false;
    auto* op = reinterpret_cast<PortRead*>(ov);
    int error = 0;
    if (!ok) {
      const DWORD e = GetLastError();
      // End of file at completion counts as success with the byte count reported; any other
      // failure reports zero bytes.
      if (e != ERROR_HANDLE_EOF) error = static_cast<int>(e);
    }
    *out = Completion{op->request, error ? 0 : static_cast<int64_t>(bytes), error};
    delete op;
    --in_flight_;
    return true;
  }

  bool direct_;
  HANDLE port_ = nullptr;
  int64_t in_flight_ = 0;
  std::deque<Completion> ready_;
};

}  // namespace

std::unique_ptr<Queue> make_queue(const QueueOptions& options) {
  // A forced request for another backend gets no queue; unforced requests all get the port queue.
  if (options.force && options.backend != Backend::Port) return nullptr;
  auto q = std::make_unique<WindowsQueue>(options.direct);
  if (!q->start()) return nullptr;
  return q;
}

}  // namespace vkfio
