// File queues for the reader's tests: a scripted one over in-memory files that decides which read
// completes when and how, and a recorder around any queue.
#pragma once

#include <vkfio/fileio.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace velkora::test {

// What happened, in order: reads started and completed by a queue, and (through the test's own
// hooks) event waits and pinned frees.
struct TraceEntry {
  enum Kind { Read, Complete, EventWait, HostFree } kind;
  const void* what;  // the read's control record, the event or the buffer
  int64_t offset = 0;
  int64_t bytes = 0;
};
using Trace = std::vector<TraceEntry>;

class ScriptedQueue final : public vkfio::Queue {
 public:
  enum class Order { Fifo, Lifo, Random };
  struct Script {
    std::map<std::string, std::vector<unsigned char>> files;
    Order order = Order::Fifo;
    uint64_t seed = 1;
    bool poll_yields = true;             // false: only a blocking dequeue takes a read, one at a time
    std::map<int64_t, int64_t> short_at; // the read at this offset returns this many bytes (once)
    std::map<int64_t, int> error_at;     // the read at this offset fails with this errno (once)
    std::set<int64_t> refuse_at;         // the read at this offset is not started (once)
    int fail_waits = 0;                  // the next blocking dequeues hand back nothing
  };

  ScriptedQueue(Script script, Trace* trace) : s_(std::move(script)), trace_(trace), rng_(s_.seed) {}
  ~ScriptedQueue() override { outstanding_at_teardown = static_cast<int>(pending_.size()); }

  vkfio::File* open(const char* path, int64_t* size, int* error) override {
    ++opens[path];
    auto it = s_.files.find(path);
    if (it == s_.files.end()) {
      *error = ENOENT;
      return nullptr;
    }
    *size = static_cast<int64_t>(it->second.size());
    return reinterpret_cast<vkfio::File*>(&it->second);
  }

  int read(vkfio::File* file, void* buffer, uint32_t bytes, vkfio::Request* request) override {
    auto aligned = [](uint64_t v) { return v % vkfio::kAlignment == 0; };
    if (!aligned(reinterpret_cast<uintptr_t>(buffer)) || !aligned(bytes) || request->offset < 0 ||
        !aligned(static_cast<uint64_t>(request->offset)))
      return EINVAL;
    if (s_.refuse_at.erase(request->offset)) return EIO;  // each scripted fault strikes once
    if (trace_) trace_->push_back({TraceEntry::Read, request, request->offset, bytes});
    pending_.push_back({reinterpret_cast<std::vector<unsigned char>*>(file),
                        static_cast<unsigned char*>(buffer), bytes, request});
    return 0;
  }

  bool dequeue(vkfio::Completion* out, bool wait) override {
    if (pending_.empty()) return false;
    if (!wait && !s_.poll_yields) return false;
    if (wait && s_.fail_waits > 0) {
      --s_.fail_waits;
      return false;
    }
    size_t i = 0;
    if (s_.order == Order::Lifo) i = pending_.size() - 1;
    if (s_.order == Order::Random) i = rng_() % pending_.size();
    Pending p = pending_[i];
    pending_.erase(pending_.begin() + static_cast<std::ptrdiff_t>(i));

    const int64_t off = p.request->offset;
    const int64_t size = static_cast<int64_t>(p.file->size());
    int64_t n = std::clamp<int64_t>(size - off, 0, p.bytes);
    int error = 0;
    if (auto e = s_.error_at.find(off); e != s_.error_at.end()) {
      error = e->second;
      n = 0;
      s_.error_at.erase(e);
    }
    if (auto s = s_.short_at.find(off); s != s_.short_at.end()) {
      n = std::min(n, s->second);
      s_.short_at.erase(s);
    }
    if (n > 0) std::memcpy(p.buffer, p.file->data() + off, static_cast<size_t>(n));
    *out = vkfio::Completion{p.request, n, error};
    if (trace_) trace_->push_back({TraceEntry::Complete, p.request, off, n});
    return true;
  }

  void close(vkfio::File*) override { ++closes; }
  vkfio::Backend backend() const override { return vkfio::Backend::Positioned; }

  size_t pending() const { return pending_.size(); }

  std::map<std::string, int> opens;
  int closes = 0;
  // Set when the queue is destroyed: reads it had started and nobody took.
  static inline int outstanding_at_teardown = -1;

 private:
  struct Pending {
    std::vector<unsigned char>* file;
    unsigned char* buffer;
    uint32_t bytes;
    vkfio::Request* request;
  };
  Script s_;
  Trace* trace_;
  std::mt19937_64 rng_;
  std::vector<Pending> pending_;
};

// Passes everything on to a real queue and records the reads started and the files opened.
class RecordingQueue final : public vkfio::Queue {
 public:
  struct Log {
    std::vector<std::pair<int64_t, uint32_t>> reads;  // offset, bytes
    std::vector<std::string> opens;
    vkfio::Backend backend = vkfio::Backend::Ring;
  };
  RecordingQueue(std::unique_ptr<vkfio::Queue> inner, Log* log) : inner_(std::move(inner)), log_(log) {
    log_->backend = inner_->backend();
  }
  vkfio::File* open(const char* path, int64_t* size, int* error) override {
    log_->opens.push_back(path);
    return inner_->open(path, size, error);
  }
  int read(vkfio::File* f, void* buffer, uint32_t bytes, vkfio::Request* request) override {
    log_->reads.emplace_back(request->offset, bytes);
    return inner_->read(f, buffer, bytes, request);
  }
  bool dequeue(vkfio::Completion* out, bool wait) override { return inner_->dequeue(out, wait); }
  void close(vkfio::File* f) override { inner_->close(f); }
  vkfio::Backend backend() const override { return inner_->backend(); }

 private:
  std::unique_ptr<vkfio::Queue> inner_;
  Log* log_;
};

}  // namespace velkora::test
