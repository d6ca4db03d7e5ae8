// The HIP host API of the CPU runtime: errors, device, memory, streams, events and launches.
#include "internal.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <new>
#include <shared_mutex>
#include <string_view>
#include <unordered_map>
#include <utility>

static_assert(sizeof(hipDeviceProp_tR0600) == 1472, "the 6.0 property record is 1472 bytes");
static_assert(offsetof(hipDeviceProp_tR0600, multiProcessorCount) == 388);

namespace vkrt {
namespace detail {
namespace {

thread_local hipError_t t_last_error = hipSuccess;

struct Config {
  dim3 grid, block;
  size_t lds;
  hipStream_t stream;
};
thread_local std::vector<Config> t_config_stack;

std::mutex g_mem_mutex;
std::map<uintptr_t, size_t> g_device_allocs;  // base -> mapped length
std::map<uintptr_t, size_t> g_host_allocs;
size_t g_device_bytes = 0;

std::shared_mutex g_kernel_mutex;
std::unordered_map<const void*, KernelEntry>& kernels() {
  static auto* k = new std::unordered_map<const void*, KernelEntry>();
  return *k;
}

std::mutex g_record_mutex;
std::vector<LaunchRecord> g_records;

std::atomic<int> g_mp_count{20};
std::atomic<bool> g_query_fails{false};

struct StreamObj {
  int id;
};
struct EventObj {
  bool recorded = false;
  std::chrono::steady_clock::time_point when;
};

constexpr uintptr_t kPage = 4096;
constexpr uintptr_t kHugePage = uintptr_t{2} << 20;

// An allocation of a 2 MiB page or more starts on a 2 MiB boundary, so that an upload of the whole
// of it can go into huge pages from its first byte (prefer_huge_pages); the pages stay 4 KiB until
// such a write asks.
void* map_bytes(size_t bytes) {
  // Rounds the request up to whole 4 KiB pages, with 0 bytes counting as one byte: 0 gives 4096,
  // 5000 gives 8192, and 3 MiB stays 3 MiB.
  const size_t len = (std::max<size_t>(bytes, 1) + kPage - 1) & ~size_t{kPage - 1};
  // mmap returns a page-aligned start, so reserving len plus 2 MiB - 4 KiB always leaves a 2 MiB
  // boundary with len bytes after it. Example: start 0x7f0000001000 rounds up to p =
  // 0x7f0000200000, and the 0x1ff000 bytes before p are exactly the slack.
  const size_t slack = len >= kHugePage ? kHugePage - kPage : 0;
  void* m = mmap(nullptr, len + slack, PROT_READ | PROT_WRITE,
                 MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  // alloc turns this null into hipErrorOutOfMemory.
  if (m == MAP_FAILED) return nullptr;
  const uintptr_t start = reinterpret_cast<uintptr_t>(m);
  const uintptr_t p = slack ? (start + kHugePage - 1) & ~(kHugePage - 1) : start;
  // The head and the tail are trimmed so that only [p, p + len) stays mapped, which is the range
  // release unmaps with the length the table holds.
  if (p > start) munmap(m, p - start);
  if (p < start + slack) munmap(reinterpret_cast<void*>(p + len), start + slack - p);
  return reinterpret_cast<void*>(p);
}

// Shared by hipMalloc and hipHostMalloc: `table` selects the registry, and `device` adds the
// length to g_device_bytes. *ptr is cleared first, so a failed mapping leaves it null. The mapping
// itself happens outside g_mem_mutex.
hipError_t alloc(void** ptr, size_t bytes, std::map<uintptr_t, size_t>& table, bool device) {
  if (!ptr) return set_error(hipErrorInvalidValue);
  *ptr = nullptr;
  void* p = map_bytes(bytes);
  if (!p) return set_error(hipErrorOutOfMemory);
  std::lock_guard lock(g_mem_mutex);
  // Recomputes the page-rounded length that map_bytes used (4095 is kPage - 1), so the recorded
  // length matches the mapping that was left.
  size_t len = (std::max<size_t>(bytes, 1) + 4095) & ~size_t{4095};
  table[reinterpret_cast<uintptr_t>(p)] = len;
  if (device) g_device_bytes += len;
  *ptr = p;
  return hipSuccess;
}

// A null pointer is a successful no-op. A pointer that is not a base in this table gives
// hipErrorInvalidValue: an interior pointer, one from the other table, or one already freed. The
// entry is erased under the lock, and the pages are unmapped after it is released.
hipError_t release(void* ptr, std::map<uintptr_t, size_t>& table, bool device) {
  if (!ptr) return hipSuccess;
  size_t len;
  {
    std::lock_guard lock(g_mem_mutex);
    auto it = table.find(reinterpret_cast<uintptr_t>(ptr));
    if (it == table.end()) return set_error(hipErrorInvalidValue);
    len = it->second;
    table.erase(it);
    if (device) g_device_bytes -= len;
  }
  munmap(ptr, len);
  return hipSuccess;
}

// Whether [p, p + bytes) lies inside one hipMalloc allocation.
bool in_device_alloc(uintptr_t p, size_t bytes) {
  std::lock_guard lock(g_mem_mutex);
  // upper_bound finds the first base above p, so the entry before it is the only allocation that
  // can hold p. Example: bases 0x1000 (length 0x2000) and 0x10000, with p = 0x2800 and bytes =
  // 0x800; stepping back gives 0x1000, and 0x3000 <= 0x3000 holds.
  auto it = g_device_allocs.upper_bound(p);
  if (it == g_device_allocs.begin()) return false;
  --it;
  return p + bytes <= it->first + it->second;
}

// A host write of [p, p + bytes) (an upload, a fill) about to touch every byte: the whole 2 MiB
// pages inside it go into transparent huge pages where the kernel grants them on request, a fault
// a 2 MiB page instead of 512. Only ranges written whole: memory a kernel or a sparse fill touches
// here and there keeps 4 KiB pages and commits no more than it touches.
void prefer_huge_pages(void* p, size_t bytes) {
  const uintptr_t begin = reinterpret_cast<uintptr_t>(p), end = begin + bytes;
  // Rounds begin up and end down to 2 MiB. Example: begin 0x100000 and 5 MiB give first 0x200000
  // and last 0x600000, which is two huge pages. A range inside a single 2 MiB page gets first >=
  // last and no advice.
  const uintptr_t first = (begin + kHugePage - 1) & ~(kHugePage - 1), last = end & ~(kHugePage - 1);
  // Only ranges within one device allocation are advised; host allocations and other memory keep
  // their pages. The madvise result is not checked.
  if (first < last && in_device_alloc(begin, bytes))
    madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
}

// Read as an integer: a caller may pass a value outside the enumeration.
bool valid_kind(hipMemcpyKind kind) {
  int k;
  // Copies the raw integer out of the enum, then accepts only the span from hipMemcpyHostToHost to
  // hipMemcpyDefault.
  std::memcpy(&k, &kind, sizeof k);
  return k >= hipMemcpyHostToHost && k <= hipMemcpyDefault;
}

// A function-local static, so the options exist on first use from any translation unit.
Options& opts() {
  static Options o;
  return o;
}

}  // namespace

hipError_t set_error(hipError_t e) {
  // hipSuccess never overwrites the pending error, so a successful call after a failure leaves
  // that failure for hipGetLastError.
  if (e != hipSuccess) t_last_error = e;
  return e;
}

hipError_t injected_failure(std::string_view name) {
  const Options& o = opts();
  // The first matching entry wins, and every entry gives o.fail_status. Example: the entry "scale"
  // matches "scale" and "scale<float>" but not "scaled".
  for (const std::string& f : o.fail) {
    if (f == name) return o.fail_status;
    // A kernel named without its template arguments.
    if (name.size() > f.size() && name.substr(0, f.size()) == f && name[f.size()] == '<')
      return o.fail_status;
  }
  return hipSuccess;
}

const KernelEntry* find_kernel(const void* fn) {
  // The shared lock lets concurrent launches look kernels up, while register_kernel takes it
  // exclusively. The returned pointer is into a node-based map, so later insertions do not move
  // it.
  std::shared_lock lock(g_kernel_mutex);
  auto it = kernels().find(fn);
  return it == kernels().end() ? nullptr : &it->second;
}

}  // namespace detail

using namespace detail;

Options& options() { return opts(); }

Order default_order() {
  // The variable is read once, on the first call, and later changes are not seen. An unknown
  // non-empty value prints a warning and falls back to in-order; an empty value falls back
  // silently.
  static const Order order = [] {
    const char* s = std::getenv("VKRT_ORDER");
    if (!s) return Order::InOrder;
    const std::string_view v(s);
    if (v == "reverse") return Order::Reverse;
    if (v == "random") return Order::Random;
    if (!v.empty() && v != "inorder")
      std::fprintf(stderr, "[vkrt] VKRT_ORDER=%s: expected inorder, random or reverse\n", s);
    return Order::InOrder;
  }();
  return order;
}

std::vector<LaunchRecord> take_launches() {
  std::lock_guard lock(g_record_mutex);
  // Hands back every record and leaves the global empty, so each record is returned once.
  return std::exchange(g_records, {});
}

// The current options are saved before `o` is installed. Discarding pending records on entry and
// on exit makes take_launches inside the scope see only that scope's launches.
ScopedOptions::ScopedOptions(Options o) : saved_(std::move(opts())) {
  opts() = std::move(o);
  take_launches();
}

ScopedOptions::~ScopedOptions() {
  opts() = std::move(saved_);
  take_launches();
}

void set_multiprocessor_count(int n) { g_mp_count = n; }
void set_device_query_fails(bool fails) { g_query_fails = fails; }

size_t device_bytes_allocated() {
  std::lock_guard lock(g_mem_mutex);
  return g_device_bytes;
}

void register_kernel(const void* fn, KernelThunk thunk, const char* name, const size_t* arg_sizes,
                     int arg_count) {
  std::unique_lock lock(g_kernel_mutex);
  // operator[] creates the entry on first registration. Registering the same fn again overwrites
  // the name and thunk, and replaces rather than appends the argument sizes.
  auto& e = kernels()[fn];
  e.fn = fn;
  e.thunk = thunk;
  e.name = symbol_name(fn, name);
  e.arg_sizes.assign(arg_sizes, arg_sizes + arg_count);
}

}  // namespace vkrt

using namespace vkrt;
using namespace vkrt::detail;

extern "C" {

hipError_t hipGetLastError(void) { return std::exchange(t_last_error, hipSuccess); }
hipError_t hipPeekAtLastError(void) { return t_last_error; }

const char* hipGetErrorName(hipError_t e) {
  switch (e) {
// Each case returns the enumerator's own spelling.
#define VKHIP_NAME(x) \
  case x:             \
    return #x;
    VKHIP_NAME(hipSuccess)
    VKHIP_NAME(hipErrorInvalidValue)
    VKHIP_NAME(hipErrorOutOfMemory)
    VKHIP_NAME(hipErrorNotInitialized)
    VKHIP_NAME(hipErrorInvalidConfiguration)
    VKHIP_NAME(hipErrorInvalidSymbol)
    VKHIP_NAME(hipErrorInvalidDevicePointer)
    VKHIP_NAME(hipErrorInvalidMemcpyDirection)
    VKHIP_NAME(hipErrorInvalidDeviceFunction)
    VKHIP_NAME(hipErrorNoDevice)
    VKHIP_NAME(hipErrorInvalidDevice)
    VKHIP_NAME(hipErrorFileNotFound)
    VKHIP_NAME(hipErrorInvalidHandle)
    VKHIP_NAME(hipErrorNotFound)
    VKHIP_NAME(hipErrorNotReady)
    VKHIP_NAME(hipErrorLaunchOutOfResources)
    VKHIP_NAME(hipErrorLaunchFailure)
    VKHIP_NAME(hipErrorNotSupported)
    VKHIP_NAME(hipErrorUnknown)
#undef VKHIP_NAME
  }
  // Any value not listed above gets this name.
  return "hipErrorUnknown";
}

const char* hipGetErrorString(hipError_t e) {
  switch (e) {
    case hipSuccess: return "no error";
    case hipErrorInvalidValue: return "invalid argument";
    case hipErrorOutOfMemory: return "out of memory";
    case hipErrorNotInitialized: return "initialization error";
    case hipErrorInvalidConfiguration: return "invalid configuration argument";
    case hipErrorInvalidSymbol: return "invalid device symbol";
    case hipErrorInvalidDevicePointer: return "invalid device pointer";
    case hipErrorInvalidMemcpyDirection: return "invalid copy direction for memcpy";
    case hipErrorInvalidDeviceFunction: return "invalid device function";
    case hipErrorNoDevice: return "no ROCm-capable device is detected";
    case hipErrorInvalidDevice: return "invalid device ordinal";
    case hipErrorFileNotFound: return "file not found";
    case hipErrorInvalidHandle: return "invalid resource handle";
    case hipErrorNotFound: return "named symbol not found";
    case hipErrorNotReady: return "device not ready";
    case hipErrorLaunchOutOfResources: return "too many resources requested for launch";
    case hipErrorLaunchFailure: return "unspecified launch failure";
    case hipErrorNotSupported: return "operation not supported";
    case hipErrorUnknown: return "unknown error";
  }
  return "unknown error";
}

hipError_t hipGetDevice(int* device) {
  if (!device) return set_error(hipErrorInvalidValue);
  // The null check comes before the simulated failure, so a null pointer reports
  // hipErrorInvalidValue even while queries fail.
  if (g_query_fails) return set_error(hipErrorNoDevice);
  *device = 0;
  return hipSuccess;
}

hipError_t hipSetDevice(int device) {
  // Only device 0 exists.
  return device == 0 ? hipSuccess : set_error(hipErrorInvalidDevice);
}

hipError_t hipGetDeviceCount(int* count) {
  if (!count) return set_error(hipErrorInvalidValue);
  *count = g_query_fails ? 0 : 1;
  return g_query_fails ? set_error(hipErrorNoDevice) : hipSuccess;
}

hipError_t hipGetDevicePropertiesR0600(hipDeviceProp_tR0600* p, int device) {
  if (!p) return set_error(hipErrorInvalidValue);
  if (g_query_fails) return set_error(hipErrorNoDevice);
  if (device != 0) return set_error(hipErrorInvalidDevice);
  // Zeroing first means every field not set below reads 0.
  std::memset(p, 0, sizeof *p);
  std::snprintf(p->name, sizeof p->name, "gfx1151 (velkora CPU runtime)");
  // 96 << 30 bytes is 96 GiB.
  p->totalGlobalMem = size_t{96} << 30;
  p->sharedMemPerBlock = 65536;
  p->regsPerBlock = 65536;
  p->warpSize = 32;
  p->maxThreadsPerBlock = 1024;
  p->maxThreadsDim[0] = p->maxThreadsDim[1] = p->maxThreadsDim[2] = 1024;
  // These grid, block and shared-memory limits are the ones hipLaunchKernel enforces.
  p->maxGridSize[0] = 2147483647;
  p->maxGridSize[1] = p->maxGridSize[2] = 65535;
  p->major = 11;
  p->minor = 5;
  p->multiProcessorCount = g_mp_count;
  return hipSuccess;
}

// Every operation finishes before its call returns, so there is nothing to wait for.
hipError_t hipDeviceSynchronize(void) { return hipSuccess; }

hipError_t hipMalloc(void** ptr, size_t bytes) {
  // The injected failure is checked before any argument and leaves *ptr untouched. Of the
  // allocation calls, only hipMalloc can be made to fail this way.
  if (hipError_t e = injected_failure("hipMalloc")) return set_error(e);
  return alloc(ptr, bytes, g_device_allocs, true);
}
hipError_t hipFree(void* ptr) { return release(ptr, g_device_allocs, true); }
hipError_t hipHostMalloc(void** ptr, size_t bytes, unsigned) {
  return alloc(ptr, bytes, g_host_allocs, false);
}
hipError_t hipHostFree(void* ptr) { return release(ptr, g_host_allocs, false); }

hipError_t hipMemset(void* dst, int value, size_t bytes) {
  // A null destination with zero bytes is accepted.
  if (!dst && bytes) return set_error(hipErrorInvalidValue);
  if (!bytes) return hipSuccess;
  // A zero fill of whole pages of device memory gives the pages back instead of writing them:
  // they read as zeros again, and a clear of a large, sparsely used buffer commits nothing.
  const uintptr_t begin = reinterpret_cast<uintptr_t>(dst), end = begin + bytes;
  // first and last are the page boundaries inside the range. Example: dst = base + 100 and bytes =
  // 10000 give first = base + 4096 and last = base + 8192. That drops one page, with 3996 head
  // bytes and 1908 tail bytes written by hand.
  const uintptr_t first = (begin + kPage - 1) & ~(kPage - 1), last = end & ~(kPage - 1);
  // The value is reduced to a byte as memset reduces it, so 256 also counts as zero. If madvise
  // fails, the plain memset below runs instead.
  if (static_cast<unsigned char>(value) == 0 && first < last && in_device_alloc(begin, bytes) &&
      madvise(reinterpret_cast<void*>(first), last - first, MADV_DONTNEED) == 0) {
    std::memset(dst, 0, first - begin);
    std::memset(reinterpret_cast<void*>(last), 0, end - last);
    return hipSuccess;
  }
  // Non-zero fills, fills shorter than a page, host memory and failed madvise calls all write
  // every byte.
  prefer_huge_pages(dst, bytes);
  std::memset(dst, value, bytes);
  return hipSuccess;
}

hipError_t hipMemsetAsync(void* dst, int value, size_t bytes, hipStream_t) {
  if (hipError_t e = injected_failure("hipMemsetAsync")) return set_error(e);
  // The stream is ignored; the fill is done before this returns.
  return hipMemset(dst, value, bytes);
}

hipError_t hipMemcpy(void* dst, const void* src, size_t bytes, hipMemcpyKind kind) {
  // The direction is checked before the pointers. The kind is otherwise unused: all memory is
  // ordinary process memory, and memmove also handles overlapping ranges.
  if (!valid_kind(kind)) return set_error(hipErrorInvalidMemcpyDirection);
  if ((!dst || !src) && bytes) return set_error(hipErrorInvalidValue);
  if (bytes) {
    // Only the destination is hinted, and only when it lies in a device allocation.
    prefer_huge_pages(dst, bytes);
    std::memmove(dst, src, bytes);
  }
  return hipSuccess;
}

hipError_t hipMemcpyAsync(void* dst, const void* src, size_t bytes, hipMemcpyKind kind,
                          hipStream_t) {
  if (hipError_t e = injected_failure("hipMemcpyAsync")) return set_error(e);
  return hipMemcpy(dst, src, bytes, kind);
}

hipError_t hipMemcpy2DAsync(void* dst, size_t dpitch, const void* src, size_t spitch, size_t width,
                            size_t height, hipMemcpyKind kind, hipStream_t) {
  if (hipError_t e = injected_failure("hipMemcpy2DAsync")) return set_error(e);
  if (!valid_kind(kind)) return set_error(hipErrorInvalidMemcpyDirection);
  // Each pitch must hold a row, even when height is zero. Example: width 16, dpitch 32, spitch 16
  // and height 3 copy rows to dst + 0, 32 and 64 from src + 0, 16 and 32.
  if (width > dpitch || width > spitch) return set_error(hipErrorInvalidValue);
  if ((!dst || !src) && width && height) return set_error(hipErrorInvalidValue);
  // A zero width skips every row, so null pointers are never offset.
  for (size_t r = 0; r < height && width; ++r)
    std::memmove(static_cast<char*>(dst) + r * dpitch, static_cast<const char*>(src) + r * spitch,
                 width);
  return hipSuccess;
}

hipError_t hipStreamCreate(hipStream_t* stream) {
  // Ids start at 1 and increase across all threads.
  static std::atomic<int> next{1};
  if (!stream) return set_error(hipErrorInvalidValue);
  *stream = reinterpret_cast<hipStream_t>(new StreamObj{next++});
  return hipSuccess;
}

hipError_t hipStreamDestroy(hipStream_t stream) {
  if (!stream) return set_error(hipErrorInvalidHandle);
  delete reinterpret_cast<StreamObj*>(stream);
  return hipSuccess;
}

// Every operation completed when it was enqueued.
hipError_t hipStreamSynchronize(hipStream_t) { return hipSuccess; }

hipError_t hipEventCreate(hipEvent_t* event) { return hipEventCreateWithFlags(event, 0); }

hipError_t hipEventCreateWithFlags(hipEvent_t* event, unsigned) {
  if (!event) return set_error(hipErrorInvalidValue);
  *event = reinterpret_cast<hipEvent_t>(new EventObj);
  return hipSuccess;
}

hipError_t hipEventRecord(hipEvent_t event, hipStream_t) {
  if (!event) return set_error(hipErrorInvalidHandle);
  auto* e = reinterpret_cast<EventObj*>(event);
  e->recorded = true;
  // Recording again replaces the earlier time.
  e->when = std::chrono::steady_clock::now();
  return hipSuccess;
}

hipError_t hipEventSynchronize(hipEvent_t event) {
  // Work completes when it is issued, so any non-null event counts as complete, recorded or not.
  return event ? hipSuccess : set_error(hipErrorInvalidHandle);
}

hipError_t hipEventQuery(hipEvent_t event) {
  return event ? hipSuccess : set_error(hipErrorInvalidHandle);
}

hipError_t hipEventElapsedTime(float* ms, hipEvent_t start, hipEvent_t stop) {
  if (!ms) return set_error(hipErrorInvalidValue);
  if (!start || !stop) return set_error(hipErrorInvalidHandle);
  auto* a = reinterpret_cast<EventObj*>(start);
  auto* b = reinterpret_cast<EventObj*>(stop);
  // An event that was never recorded gives hipErrorNotReady.
  if (!a->recorded || !b->recorded) return set_error(hipErrorNotReady);
  *ms = std::chrono::duration<float, std::milli>(b->when - a->when).count();
  return hipSuccess;
}

hipError_t hipEventDestroy(hipEvent_t event) {
  if (!event) return set_error(hipErrorInvalidHandle);
  delete reinterpret_cast<EventObj*>(event);
  return hipSuccess;
}

hipError_t __hipPushCallConfiguration(dim3 grid, dim3 block, size_t lds, hipStream_t stream) {
  t_config_stack.push_back({grid, block, lds, stream});
  return hipSuccess;
}

hipError_t __hipPopCallConfiguration(dim3* grid, dim3* block, size_t* lds, hipStream_t* stream) {
  // With nothing pushed, the call fails and writes none of the outputs.
  if (t_config_stack.empty()) return set_error(hipErrorInvalidConfiguration);
  Config c = t_config_stack.back();
  t_config_stack.pop_back();
  *grid = c.grid;
  *block = c.block;
  *lds = c.lds;
  *stream = c.stream;
  return hipSuccess;
}

hipError_t hipLaunchKernel(const void* fn, dim3 grid, dim3 block, void** args, size_t lds,
                           hipStream_t stream) {
  const KernelEntry* k = find_kernel(fn);
  const Options& opt = opts();
  LaunchRecord rec;
  rec.grid = grid;
  rec.block = block;
  rec.dynamic_lds = lds;
  rec.stream = stream;
  // An unregistered kernel never runs, but it is still recorded when recording is on.
  if (!k) {
    rec.kernel = "<unregistered>";
    rec.status = hipErrorInvalidDeviceFunction;
  } else {
    rec.kernel = k->name;
    // The parameter bytes are the arguments concatenated at their registered sizes, so args must
    // have that many entries. Example: sizes {8, 4} give 12 bytes.
    for (size_t i = 0; i < k->arg_sizes.size(); ++i) {
      auto* p = static_cast<const unsigned char*>(args[i]);
      rec.params.insert(rec.params.end(), p, p + k->arg_sizes[i]);
    }
    // The product is taken in 64 bits. Example: block (32, 32, 2) passes every per-axis limit, but
    // its 2048 threads fail.
    uint64_t threads = uint64_t{block.x} * block.y * block.z;
    bool block_ok = block.x >= 1 && block.y >= 1 && block.z >= 1 && block.x <= 1024 &&
                    block.y <= 1024 && block.z <= 1024 && threads <= 1024;
    bool grid_ok = grid.x >= 1 && grid.y >= 1 && grid.z >= 1 && grid.x <= 2147483647u &&
                   grid.y <= 65535 && grid.z <= 65535;
    // 65536 bytes is the advertised sharedMemPerBlock and the size of each worker's dynamic LDS
    // buffer.
    if (!block_ok || !grid_ok || lds > 65536) rec.status = hipErrorInvalidConfiguration;
    // Injection is consulted by kernel name, and only for a valid configuration.
    if (rec.status == hipSuccess) rec.status = injected_failure(rec.kernel);
  }
  // With record_only set, a valid launch is recorded without running, and ran stays false.
  if (rec.status == hipSuccess && !opt.record_only) {
    run_grid(*k, args, grid, block, lds, opt, rec);
    rec.ran = true;
  }
  // The status is copied before the record is moved into the list.
  hipError_t status = rec.status;
  if (opt.record) {
    std::lock_guard lock(g_record_mutex);
    g_records.push_back(std::move(rec));
  }
  // A failed launch also becomes the thread's pending error.
  return set_error(status);
}

void** __hipRegisterFatBinary(const void*) {
  // One static handle serves every fat binary.
  static void* module = nullptr;
  return &module;
}

// Ignored: kernels become launchable only through register_kernel.
void __hipRegisterFunction(void**, const void*, char*, const char*, unsigned int, void*, void*,
                           dim3*, dim3*, int*) {}

void __hipUnregisterFatBinary(void**) {}

}  // extern "C"
