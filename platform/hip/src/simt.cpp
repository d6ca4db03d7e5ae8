// Blocks of a grid run on a pool of worker threads; the threads of a block run as fibers on one
// worker. Fibers and their stacks are made once per worker and reused for every block and launch.
//
// Scheduling: a block's runnable fibers sit in a queue. A fiber runs until it waits (a barrier or a
// wave collective) or exits, then switches straight to the next runnable fiber. The fiber that
// completes a barrier or a collective goes on running; the lanes it released go to the front of
// the queue (a collective: the same wave runs on) or to the back (a barrier). An empty queue while
// threads still wait is a deadlock, which is reported.
#include "internal.h"

#if !defined(__x86_64__)
#include <boost/context/detail/fcontext.hpp>
#endif
#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <condition_variable>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <random>
#include <thread>
#include <type_traits>

#include <pthread.h>
#include <sched.h>

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VKRT_ASAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define VKRT_ASAN 1
#endif
#ifdef VKRT_ASAN
#include <sanitizer/common_interface_defs.h>
#endif

namespace vkrt::simt {

// ---- the switch between fibers -------------------------------------------------------------------
#if defined(__x86_64__)
// Our own switch on x86-64: the callee-saved registers go onto the stack being left, its stack
// pointer into *save, and the other stack's registers come off it. The floating-point control words
// are not switched: every fiber of a worker runs with the worker's (nothing here changes rounding or
// flushing), which spares the saves and restores, some of them serialising, that a general-purpose
// switch makes. `ret` returns into the other fiber where it called the switch; as the lanes of a
// wave run the same code, that is mostly the same call site, which the return predictor expects.
// A new stack starts in the trampoline, which calls r13 with r12 as its argument.
extern "C" {
__attribute__((visibility("hidden"))) void vkrt_switch_stack(void** save, void* to);
__attribute__((visibility("hidden"))) void vkrt_fiber_trampoline();
}
asm(R"(
  .text
  .p2align 4
  .globl vkrt_switch_stack
  .hidden vkrt_switch_stack
  .type vkrt_switch_stack, @function
vkrt_switch_stack:
  pushq %rbp
  pushq %rbx
  pushq %r12
  pushq %r13
  pushq %r14
  pushq %r15
  movq %rsp, (%rdi)
  movq %rsi, %rsp
  popq %r15
  popq %r14
  popq %r13
  popq %r12
  popq %rbx
  popq %rbp
  ret
  .size vkrt_switch_stack, .-vkrt_switch_stack

  .p2align 4
  .globl vkrt_fiber_trampoline
  .hidden vkrt_fiber_trampoline
  .type vkrt_fiber_trampoline, @function
vkrt_fiber_trampoline:
  movq %r12, %rdi
  callq *%r13
  ud2
  .size vkrt_fiber_trampoline, .-vkrt_fiber_trampoline
)");

using Context = void*;  // the saved stack pointer of a fiber that is not running
#else
// Elsewhere Boost.Context switches.
namespace ctx = boost::context::detail;
using Context = ctx::fcontext_t;
#endif

thread_local ThreadCtx* current = nullptr;
ThreadCtx* running_slow() { return current; }

struct Fiber {
  Context context = nullptr;
  void* stack = nullptr;  // lowest address of the mapping (a guard page sits there)
  size_t stack_size = 0;
  ThreadCtx tc{};
  struct Worker* worker = nullptr;
  int index = 0;
#ifdef VKRT_ASAN
  void* fake_stack = nullptr;
  const void* asan_bottom = nullptr;
  size_t asan_size = 0;
#endif
};

struct WaveState {
  uint32_t live_mask = 0;
  int arrived = 0;
  int kind = 0;
  size_t bytes = 0;
  const char* file = nullptr;
  int line = 0;
  int phase = 0;
  uint32_t done_live[2] = {0, 0};
  WaveCombine combine = nullptr;
  alignas(64) unsigned char result[2][kWaveResultBytes];
  std::vector<int> waiting;
  alignas(64) unsigned char buf[2][kWaveSize * 128];  // lane payloads, 64-byte aligned
};

// Fixed-capacity double-ended queue of fiber indices (a block has at most 1024 threads).
class RunQueue {
 public:
  bool empty() const { return head_ == tail_; }
  size_t size() const { return tail_ - head_; }
  void clear() { head_ = tail_ = 0; }
  void push_back(int f) { items_[tail_++ & kMask] = f; }
  void push_front(int f) { items_[--head_ & kMask] = f; }
  int pop_front() { return items_[head_++ & kMask]; }
  // Removes and returns the i-th element, moving the front one into its place.
  int take(size_t i) {
    int& slot = items_[(head_ + i) & kMask];
    int f = slot;
    slot = items_[head_ & kMask];
    ++head_;
    return f;
  }

 private:
  static constexpr size_t kMask = 2047;
  int items_[kMask + 1];
  size_t head_ = 0, tail_ = 0;
};

struct Block {
  struct Worker* worker = nullptr;
  const detail::KernelEntry* kernel = nullptr;
  void** args = nullptr;
  int threads = 0;
  int live = 0;
  int at_barrier = 0;
  std::vector<int> barrier_waiting;
  std::vector<WaveState> waves;
  RunQueue queue;
  bool random = false;
  bool reverse = false;
  std::mt19937_64* rng = nullptr;
  // Order::Reverse keeps its runnable fibers as a set instead of the queue: the next one is the
  // highest index, found in a few word scans rather than by a walk over the queue on every switch.
  uint64_t ready[16] = {};  // bit f % 64 of word f / 64: fiber f is runnable
  uint32_t ready_words = 0; // bit i: ready[i] is not empty
};

struct Worker {
  Fiber main;
#if !defined(__x86_64__)
  Fiber* starting = nullptr;  // the fiber being entered for the first time
#endif
  std::vector<std::unique_ptr<Fiber>> fibers;
  Block block;
  std::mt19937_64 rng;
  alignas(16) unsigned char dynamic_lds[65536];
};

namespace {

size_t stack_bytes() {
  static const size_t bytes = [] {
    const char* s = std::getenv("VKRT_STACK_KB");
    long kb = s ? std::strtol(s, nullptr, 10) : 0;
#ifdef VKRT_ASAN
    if (kb <= 0) kb = 1024;
#else
    if (kb <= 0) kb = 256;
#endif
    return static_cast<size_t>(kb) * 1024;
  }();
  return bytes;
}

[[noreturn]] void fault(const Block& b, const char* fmt, ...) __attribute__((format(printf, 2, 3)));

void fault(const Block& b, const char* fmt, ...) {
  const ThreadCtx* t = current;
  std::fprintf(stderr, "[vkrt] kernel %s", b.kernel ? b.kernel->name.c_str() : "?");
  if (t)
    std::fprintf(stderr, " block (%u,%u,%u) thread (%u,%u,%u)", t->block_idx.x, t->block_idx.y,
                 t->block_idx.z, t->thread_idx.x, t->thread_idx.y, t->thread_idx.z);
  std::fprintf(stderr, ": ");
  va_list ap;
  va_start(ap, fmt);
  std::vfprintf(stderr, fmt, ap);
  va_end(ap);
  std::fprintf(stderr, "\n");
  std::fflush(stderr);
  std::abort();
}

// Switches from fiber `from` (the one running) to `to`.
inline void switch_to(Fiber* from, Fiber* to) {
#ifdef VKRT_ASAN
  __sanitizer_start_switch_fiber(&from->fake_stack, to->asan_bottom, to->asan_size);
#endif
#if defined(__x86_64__)
  vkrt_switch_stack(&from->context, to->context);
#else
  ctx::transfer_t t = ctx::jump_fcontext(to->context, from);
  static_cast<Fiber*>(t.data)->context = t.fctx;
#endif
#ifdef VKRT_ASAN
  __sanitizer_finish_switch_fiber(from->fake_stack, nullptr, nullptr);
#endif
  current = from->index >= 0 ? &from->tc : nullptr;
}

// Makes fiber f runnable: at the back of the queue (a barrier's release, a block's start) or at
// its front (a wave collective's lanes, which run on). Reverse order ignores the position.
void push_back(Block& b, int f) {
  if (b.reverse) {
    b.ready[f >> 6] |= uint64_t{1} << (f & 63);
    b.ready_words |= 1u << (f >> 6);
  } else {
    b.queue.push_back(f);
  }
}
void push_front(Block& b, int f) {
  if (b.reverse)
    push_back(b, f);
  else
    b.queue.push_front(f);
}

int pick_next(Block& b) {
  if (b.reverse) {
    if (!b.ready_words) return -1;
    const int w = 31 - __builtin_clz(b.ready_words);
    const int bit = 63 - __builtin_clzll(b.ready[w]);
    b.ready[w] &= ~(uint64_t{1} << bit);
    if (!b.ready[w]) b.ready_words &= ~(1u << w);
    return w * 64 + bit;
  }
  if (b.queue.empty()) return -1;
  if (b.random && b.queue.size() > 1) return b.queue.take((*b.rng)() % b.queue.size());
  return b.queue.pop_front();
}

[[noreturn]] void report_deadlock(Block& b) {
  int at_wave = 0;
  const WaveState* w = nullptr;
  int wave_index = -1;
  for (size_t i = 0; i < b.waves.size(); ++i)
    if (b.waves[i].arrived) {
      at_wave += b.waves[i].arrived;
      if (!w) w = &b.waves[i], wave_index = static_cast<int>(i);
    }
  if (w)
    fault(b,
          "deadlock: %d thread(s) wait at __syncthreads while %d wait at a wave collective "
          "(wave %d at %s:%d: %d of %d live lanes arrived); a wave collective must be reached "
          "by every live lane of the wave",
          b.at_barrier, at_wave, wave_index, w->file ? w->file : "?", w->line, w->arrived,
          __builtin_popcount(w->live_mask));
  fault(b, "deadlock: %d thread(s) wait at __syncthreads that the other live threads never reach",
        b.at_barrier);
}

// The running fiber `self` cannot go on: hand the worker to the next runnable fiber.
void wait_for_turn(Fiber* self) {
  Block& b = self->worker->block;
  int next = pick_next(b);
  if (next < 0) report_deadlock(b);
  Fiber* to = self->worker->fibers[next].get();
  if (to != self) switch_to(self, to);
}

// The fiber whose thread state `t` is (the thread state lives in its fiber).
Fiber* fiber_of(ThreadCtx* t) {
  static_assert(std::is_standard_layout_v<Fiber>);
  return reinterpret_cast<Fiber*>(reinterpret_cast<char*>(t) - offsetof(Fiber, tc));
}

void release_barrier(Block& b, int self) {
  for (int f : b.barrier_waiting)
    if (f != self) push_back(b, f);
  b.barrier_waiting.clear();
  b.at_barrier = 0;
}

void complete_wave(Block& b, WaveState& w, int self) {
  w.done_live[w.phase] = w.live_mask;
  if (w.combine)
    w.combine(WaveView{w.buf[w.phase], w.live_mask, w.bytes, w.result[w.phase]}, w.result[w.phase]);
  w.phase ^= 1;
  w.arrived = 0;
  for (auto it = w.waiting.rbegin(); it != w.waiting.rend(); ++it)
    if (*it != self) push_front(b, *it);
  w.waiting.clear();
}

void on_exit(Fiber* self) {
  Block& b = self->worker->block;
  b.live--;
  WaveState& w = b.waves[self->tc.wave];
  w.live_mask &= ~(1u << self->tc.lane);
  if (w.arrived && w.arrived == __builtin_popcount(w.live_mask)) complete_wave(b, w, -1);
  if (b.at_barrier && b.at_barrier == b.live) release_barrier(b, -1);
  if (b.live == 0) {
    switch_to(self, &self->worker->main);
    return;
  }
  wait_for_turn(self);
}

// A fiber's life: entered once when it is made, it parks, then runs one thread of a block each
// time it is resumed.
[[noreturn]] void fiber_main(Fiber* self) {
#ifdef VKRT_ASAN
  __sanitizer_finish_switch_fiber(nullptr, &self->worker->main.asan_bottom,
                                  &self->worker->main.asan_size);
#endif
  // Park until the first block: jump back to the worker, which resumes this fiber when it has work.
  switch_to(self, &self->worker->main);
  for (;;) {
    Block& b = self->worker->block;
    b.kernel->thunk(b.kernel->fn, b.args);
    on_exit(self);
  }
}

// Points f's context at a first entry into fiber_main on the stack [top - bytes, top).
#if defined(__x86_64__)
void start_context(Fiber* f, char* top, size_t) {
  auto* sp = reinterpret_cast<uintptr_t*>(reinterpret_cast<uintptr_t>(top) & ~uintptr_t{15});
  // What vkrt_switch_stack pops (r15, r14, r13 = the entry, r12 = its argument, rbx, rbp), then
  // the trampoline as its return address and padding that aligns the trampoline's call to 16.
  sp -= 9;
  sp[0] = sp[1] = 0;
  sp[2] = reinterpret_cast<uintptr_t>(&fiber_main);
  sp[3] = reinterpret_cast<uintptr_t>(f);
  sp[4] = sp[5] = 0;
  sp[6] = reinterpret_cast<uintptr_t>(&vkrt_fiber_trampoline);
  sp[7] = sp[8] = 0;
  f->context = sp;
}
#else
void boost_entry(ctx::transfer_t t) {
  Fiber* main = static_cast<Fiber*>(t.data);
  main->context = t.fctx;
  fiber_main(main->worker->starting);
}
void start_context(Fiber* f, char* top, size_t bytes) {
  f->context = ctx::make_fcontext(top, bytes, boost_entry);
  f->worker->starting = f;
}
#endif

// Where fiber `index`'s stack starts below the top of its mapping. Stacks mapped one after another
// have tops a whole number of mapping sizes apart, so without an offset the hot top of every stack
// falls in the same sets of the L1 and L2 caches, and a block's fibers evict each other's frames
// at every switch. Staggering the tops by 2 KiB + 64 bytes over 62 colours (about 128 KiB, the
// period of a 1 MiB 8-way L2) lets the hot frames of a whole block sit side by side in the caches.
constexpr size_t kColourStride = 2048 + 64;
constexpr int kColours = 62;
size_t stack_colour(int index) { return static_cast<size_t>(index % kColours) * kColourStride; }

Fiber* make_fiber(Worker* w, int index) {
  auto f = std::make_unique<Fiber>();
  f->worker = w;
  f->index = index;
  f->stack_size = stack_bytes();
  // The mapping holds the stack, the largest colour below its top and a guard page beneath.
  const size_t map_bytes = f->stack_size + stack_colour(kColours - 1) + 4096;
  void* m = mmap(nullptr, map_bytes, PROT_READ | PROT_WRITE,
                 MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (m == MAP_FAILED) {
    std::fprintf(stderr, "[vkrt] cannot map a fiber stack of %zu bytes\n", map_bytes);
    std::abort();
  }
  mprotect(m, 4096, PROT_NONE);  // guard page below the stack
  f->stack = m;
  char* const top = static_cast<char*>(m) + map_bytes - stack_colour(index);
  const size_t usable = static_cast<size_t>(top - static_cast<char*>(m)) - 4096;
#ifdef VKRT_ASAN
  f->asan_bottom = static_cast<char*>(m) + 4096;
  f->asan_size = usable;
#endif
  start_context(f.get(), top, usable);
  Fiber* raw = f.get();
  w->fibers.push_back(std::move(f));
  // First entry: the fiber records the worker's context and parks.
  switch_to(&w->main, raw);
  return raw;
}

void run_block(Worker& w, const detail::KernelEntry& k, void** args, dim3 bid, dim3 grid,
               dim3 bdim, bool random, bool reverse, uint64_t seed, bool count, uint64_t& rd,
               uint64_t& wr) {
  int n = static_cast<int>(bdim.x * bdim.y * bdim.z);
  while (static_cast<int>(w.fibers.size()) < n) make_fiber(&w, static_cast<int>(w.fibers.size()));
  Block& b = w.block;
  b.worker = &w;
  b.kernel = &k;
  b.args = args;
  b.threads = n;
  b.live = n;
  b.at_barrier = 0;
  b.barrier_waiting.clear();
  int nw = (n + kWaveSize - 1) / kWaveSize;
  if (static_cast<int>(b.waves.size()) < nw) b.waves.resize(static_cast<size_t>(nw));
  for (int i = 0; i < nw; ++i) {
    WaveState& ws = b.waves[static_cast<size_t>(i)];
    int lanes = std::min(kWaveSize, n - i * kWaveSize);
    ws.live_mask = lanes == 32 ? 0xffffffffu : ((1u << lanes) - 1);
    ws.arrived = 0;
    ws.phase = 0;
    ws.waiting.clear();
  }
  b.queue.clear();
  std::fill(std::begin(b.ready), std::end(b.ready), uint64_t{0});
  b.ready_words = 0;
  b.random = random;
  b.reverse = reverse;
  b.rng = &w.rng;
  if (random) w.rng.seed(seed);
  for (int i = 0; i < n; ++i) {
    Fiber* f = w.fibers[static_cast<size_t>(i)].get();
    ThreadCtx& t = f->tc;
    t.thread_idx = dim3(static_cast<uint32_t>(i) % bdim.x,
                        (static_cast<uint32_t>(i) / bdim.x) % bdim.y,
                        static_cast<uint32_t>(i) / (bdim.x * bdim.y));
    t.block_idx = bid;
    t.block_dim = bdim;
    t.grid_dim = grid;
    t.flat = static_cast<uint32_t>(i);
    t.lane = static_cast<uint32_t>(i) % kWaveSize;
    t.wave = static_cast<uint32_t>(i) / kWaveSize;
    t.dynamic_lds = w.dynamic_lds;
    t.block = &b;
    t.count_traffic = count;
    t.bytes_read = t.bytes_written = 0;
    push_back(b, i);
  }
  int first = pick_next(b);
  switch_to(&w.main, w.fibers[static_cast<size_t>(first)].get());
  if (count)
    for (int i = 0; i < n; ++i) {
      rd += w.fibers[static_cast<size_t>(i)]->tc.bytes_read;
      wr += w.fibers[static_cast<size_t>(i)]->tc.bytes_written;
    }
}

// ---- worker pool ---------------------------------------------------------------------------------

// The blocks a launch runs, walked without a list of them: positions 0 .. size() - 1 map to block
// linear ids through the order (in order, reversed, or a keyed permutation) and, when a block
// filter chose the blocks, through the runs of consecutive ids it accepted.
class BlockWalk {
 public:
  struct Run {
    uint64_t first;  // linear id of the run's first block
    uint64_t pos;    // position of that block among the chosen ones
  };

  // Every block of a grid of `total`, or those the filter accepts: it is asked about each block in
  // linear-id order on the launching thread before any block runs (stateful filters rely on it).
  BlockWalk(uint64_t total, dim3 grid, const std::function<bool(dim3)>& filter, Order order,
            uint64_t seed)
      : order_(order), seed_(seed) {
    if (!filter) {
      if (total) runs_.push_back({0, 0});
      size_ = total;
    } else {
      uint64_t end = 0;  // one past the last accepted id
      dim3 b(0, 0, 0);     // block i, stepped without dividing
      for (uint64_t i = 0; i < total; ++i) {
        if (filter(b)) {
          if (runs_.empty() || i != end) runs_.push_back({i, size_});
          end = i + 1;
          ++size_;
        }
        if (++b.x == grid.x) {
          b.x = 0;
          if (++b.y == grid.y) {
            b.y = 0;
            ++b.z;
          }
        }
      }
    }
    while ((uint64_t{1} << bits_) < size_) bits_ += 2;
  }

  uint64_t size() const { return size_; }

  // Linear id of the block run at position p (p < size()).
  uint64_t at(uint64_t p) const {
    if (order_ == Order::Reverse) p = size_ - 1 - p;
    if (order_ == Order::Random) p = permute(p);
    auto it = std::upper_bound(runs_.begin(), runs_.end(), p,
                               [](uint64_t v, const Run& r) { return v < r.pos; });
    --it;
    return it->first + (p - it->pos);
  }

  static dim3 block_of(uint64_t lin, dim3 g) {
    return dim3(static_cast<uint32_t>(lin % g.x), static_cast<uint32_t>((lin / g.x) % g.y),
                static_cast<uint32_t>(lin / (uint64_t{g.x} * g.y)));
  }

 private:
  // A bijection of [0, size_) keyed by the seed: a four-round Feistel network on the smallest
  // domain of an even bit count that holds size_ (at most 4 x size_), applied again while the
  // image falls outside (cycle walking keeps it a bijection).
  uint64_t permute(uint64_t x) const {
    const int half = bits_ / 2;
    const uint64_t mask = (uint64_t{1} << half) - 1;
    do {
      uint64_t l = x >> half, r = x & mask;
      for (uint64_t round = 0; round < 4; ++round) {
        uint64_t f = r ^ seed_ ^ (round + 1) * 0x9e3779b97f4a7c15ull;
        f = (f ^ (f >> 30)) * 0xbf58476d1ce4e5b9ull;
        f = (f ^ (f >> 27)) * 0x94d049bb133111ebull;
        f ^= f >> 31;
        const uint64_t next = l ^ (f & mask);
        l = r;
        r = next;
      }
      x = (l << half) | r;
    } while (x >= size_);
    return x;
  }

  std::vector<Run> runs_;
  uint64_t size_ = 0;
  int bits_ = 2;
  Order order_;
  uint64_t seed_;
};

struct GridJob {
  const detail::KernelEntry* kernel;
  void** args;
  dim3 grid, block;
  const BlockWalk* walk;
  uint64_t chunk = 1;  // positions a worker takes at a time
  std::atomic<uint64_t> next{0};
  bool random;
  bool reverse;
  uint64_t seed;
  bool count;
  std::atomic<uint64_t> read{0}, written{0};
};

// CPUs this process may run on: those of its affinity mask (as nproc counts them, so a run under
// taskset gets what taskset gave it), fewer when a cgroup CPU quota allows less.
int available_cpus() {
  int n = 0;
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) n = CPU_COUNT(&set);
  if (n <= 0) n = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  // cgroup v2 "cpu.max" holds "<quota> <period>" or "max <period>"; v1 has the two in two files.
  long long quota = -1, period = 0;
  if (FILE* f = std::fopen("/sys/fs/cgroup/cpu.max", "r")) {
    char q[32] = {};
    if (std::fscanf(f, "%31s %lld", q, &period) == 2 && std::strcmp(q, "max") != 0)
      quota = std::atoll(q);
    std::fclose(f);
  } else if (FILE* fq = std::fopen("/sys/fs/cgroup/cpu/cpu.cfs_quota_us", "r")) {
    if (std::fscanf(fq, "%lld", &quota) != 1) quota = -1;
    std::fclose(fq);
    if (FILE* fp = std::fopen("/sys/fs/cgroup/cpu/cpu.cfs_period_us", "r")) {
      if (std::fscanf(fp, "%lld", &period) != 1) period = 0;
      std::fclose(fp);
    }
  }
  if (quota > 0 && period > 0)
    n = std::min<long long>(n, std::max<long long>(1, (quota + period - 1) / period));
  return n;
}

class Pool {
 public:
  // Never destroyed: workers may outlive static destruction. A forked child (a death test) has
  // none of the parent's workers, so it starts a pool of its own.
  static Pool& get() {
    static bool hooked = [] {
      pthread_atfork(nullptr, nullptr, [] { instance() = new Pool(); });
      return true;
    }();
    (void)hooked;
    Pool*& p = instance();
    if (!p) p = new Pool();
    return *p;
  }
  static Pool*& instance() {
    static Pool* p = nullptr;
    return p;
  }

  void resize(int n) {
    std::lock_guard lock(launch_mutex_);
    wanted_ = std::max(1, n);
  }
  int size() {
    std::lock_guard lock(launch_mutex_);
    return wanted_;
  }

  void run(GridJob& job) {
    std::lock_guard launch_lock(launch_mutex_);
    ensure_threads();
    {
      std::lock_guard lock(m_);
      job_ = &job;
      pending_ = static_cast<int>(threads_.size());
      ++generation_;
    }
    cv_.notify_all();
    std::unique_lock lock(m_);
    done_cv_.wait(lock, [&] { return pending_ == 0; });
    job_ = nullptr;
  }

 private:
  Pool() {
    const char* s = std::getenv("VKRT_WORKERS");
    int n = s ? std::atoi(s) : 0;
    if (n <= 0) n = available_cpus();
    wanted_ = n;
  }

  void ensure_threads() {
    while (static_cast<int>(threads_.size()) < wanted_) {
      int id = static_cast<int>(threads_.size());
      threads_.emplace_back([this, id] { loop(id); });
      threads_.back().detach();
    }
  }

  void loop(int id) {
    Worker* w = new Worker();  // lives as long as its thread, which never ends
    w->main.index = -1;
    w->main.worker = w;
    uint64_t seen = 0;
    for (;;) {
      GridJob* job;
      {
        std::unique_lock lock(m_);
        cv_.wait(lock, [&] { return generation_ != seen; });
        seen = generation_;
        job = id < wanted_ ? job_ : nullptr;
        if (!job) {
          if (--pending_ == 0) done_cv_.notify_all();
          continue;
        }
      }
      uint64_t rd = 0, wr = 0;
      const dim3 g = job->grid;
      const uint64_t size = job->walk->size();
      for (;;) {
        const uint64_t start = job->next.fetch_add(job->chunk, std::memory_order_relaxed);
        if (start >= size) break;
        const uint64_t stop = std::min(size, start + job->chunk);
        for (uint64_t i = start; i < stop; ++i) {
          const uint64_t lin = job->walk->at(i);
          run_block(*w, *job->kernel, job->args, BlockWalk::block_of(lin, g), g, job->block,
                    job->random, job->reverse, job->seed ^ (lin * 0x9e3779b97f4a7c15ull),
                    job->count, rd, wr);
        }
      }
      job->read += rd;
      job->written += wr;
      std::lock_guard lock(m_);
      if (--pending_ == 0) done_cv_.notify_all();
    }
  }

  std::mutex launch_mutex_;
  std::mutex m_;
  std::condition_variable cv_, done_cv_;
  std::vector<std::thread> threads_;
  GridJob* job_ = nullptr;
  uint64_t generation_ = 0;
  int pending_ = 0;
  int wanted_ = 1;
};

}  // namespace

void barrier() {
  ThreadCtx* t = current;
  Block& b = *t->block;
  Fiber* self = fiber_of(t);
  b.at_barrier++;
  b.barrier_waiting.push_back(self->index);
  if (b.at_barrier == b.live) {
    release_barrier(b, self->index);
    return;
  }
  wait_for_turn(self);
}

WaveView wave_exchange(const void* payload, size_t bytes, int kind, const char* file, int line,
                       WaveCombine combine) {
  ThreadCtx* t = current;
  Block& b = *t->block;
  WaveState& w = b.waves[t->wave];
  if (bytes > 128) fault(b, "wave collective payload of %zu bytes (at most 128)", bytes);
  if (w.arrived == 0) {
    w.kind = kind;
    w.combine = combine;
    w.bytes = bytes;
    w.file = file;
    w.line = line;
  } else if (w.kind != kind || w.bytes != bytes || w.line != line || w.file != file) {
    fault(b,
          "lanes of wave %u met at different wave collectives (%s:%d and %s:%d); every live lane "
          "of a wave must reach the same collective",
          t->wave, w.file, w.line, file, line);
  }
  int phase = w.phase;
  unsigned char* slot = w.buf[phase] + static_cast<size_t>(t->lane) * bytes;
  switch (bytes) {  // the usual sizes (shuffles, matrix operands) as fixed-size copies, no call
    case 4: std::memcpy(slot, payload, 4); break;
    case 8: std::memcpy(slot, payload, 8); break;
    case 64: std::memcpy(slot, payload, 64); break;
    default: std::memcpy(slot, payload, bytes);
  }
  Fiber* self = fiber_of(t);
  w.arrived++;
  w.waiting.push_back(self->index);
  if (w.arrived == __builtin_popcount(w.live_mask))
    complete_wave(b, w, self->index);
  else
    wait_for_turn(self);
  return WaveView{w.buf[phase], w.done_live[phase], bytes, w.result[phase]};
}

void kernel_fault(const char* what) {
  ThreadCtx* t = current;
  static const Block none{};
  fault(t ? *t->block : none, "%s", what);
}

}  // namespace vkrt::simt

namespace vkrt {

void set_workers(int n) { simt::Pool::get().resize(n); }
int workers() { return simt::Pool::get().size(); }

namespace detail {

void run_grid(const KernelEntry& k, void** args, dim3 grid, dim3 block, size_t,
              const Options& opt, LaunchRecord& rec) {
  const uint64_t total = uint64_t{grid.x} * grid.y * grid.z;
  const simt::BlockWalk walk(total, grid, opt.block_filter, opt.order, opt.seed);
  const bool random = opt.order == Order::Random;
  const bool reverse = opt.order == Order::Reverse;
  rec.blocks_run = walk.size();
  if (walk.size() == 0) return;
  simt::GridJob job;
  job.kernel = &k;
  job.args = args;
  job.grid = grid;
  job.block = block;
  job.walk = &walk;
  // Large grids are handed out in chunks, so the shared counter is not touched once a block.
  job.chunk = std::clamp<uint64_t>(walk.size() / (uint64_t{64} * simt::Pool::get().size()), 1, 256);
  job.random = random;
  job.reverse = reverse;
  job.seed = opt.seed;
  job.count = opt.count_traffic;
  simt::Pool::get().run(job);
  rec.bytes_read = job.read;
  rec.bytes_written = job.written;
}

}  // namespace detail
}  // namespace vkrt
