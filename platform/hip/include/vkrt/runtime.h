// Control and inspection interface of the CPU runtime, for tests, benchmarks and the device layer.
//
// The runtime executes every stream operation synchronously on the calling thread (the blocks of a
// kernel spread over a pool of worker threads, the caller waiting for them), so stream order holds
// trivially and events complete when recorded. Device memory is reserved address space that costs
// memory only where it is touched.
#pragma once

#include <hip/hip_runtime_api.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace vkrt {

// One kernel launch as the runtime saw it, valid or not.
struct LaunchRecord {
  std::string kernel;           // demangled name with template arguments, e.g. "ns::k<ns::T, 4>"
  dim3 grid;
  dim3 block;
  size_t dynamic_lds = 0;
  hipStream_t stream = nullptr;
  std::vector<unsigned char> params;  // bytes of the by-value arguments, concatenated
  hipError_t status = hipSuccess;     // what the launch reported through hipGetLastError
  bool ran = false;                   // false in record-only mode, for filtered-out or bad launches
  uint64_t blocks_run = 0;
  uint64_t bytes_read = 0;            // through the device layer's vector loads (when counting)
  uint64_t bytes_written = 0;         // through the device layer's vector stores (when counting)

  // The by-value record of a single-argument kernel, reinterpreted.
  template <class T>
  T as() const {
    T t{};
    std::memcpy(&t, params.data(), params.size() < sizeof(T) ? params.size() : sizeof(T));
    return t;
  }
};

// InOrder: blocks by linear id; in a block, threads by index, a released wave running on.
// Random: both orders shuffled from `seed`.
// Reverse: blocks by descending id; in a block, the runnable thread with the highest index runs
//   first, so between two barriers the last wave runs all the way before those below it. LDS
//   reuse that counts on earlier waves having finished, which InOrder hides, shows up here.
enum class Order { InOrder, Random, Reverse };

// The order options start from: VKRT_ORDER=reverse or random (seed 0) when set, else InOrder. A
// whole test suite can so be run again with its launches scheduled the other way.
Order default_order();

struct Options {
  bool record = false;        // keep a LaunchRecord for every launch
  bool record_only = false;   // validate and record launches, run nothing
  bool count_traffic = false; // count bytes of vector loads and stores per launch
  Order order = default_order();
  uint64_t seed = 0;          // for Order::Random: the order of blocks and of fibers in a block
  // Only blocks for which this returns true run (empty: every block). Applies to every launch.
  std::function<bool(dim3 block)> block_filter;
  // Failure injection: a launch of a kernel named here (as LaunchRecord::kernel names it, or that
  // name without its template arguments, "ns::k") or a call of a runtime function named here
  // (hipMalloc, hipMemsetAsync, hipMemcpyAsync, hipMemcpy2DAsync) fails as the hardware refuses
  // it: nothing runs, the call returns fail_status and hipGetLastError reports it. Refused
  // launches are still recorded.
  std::vector<std::string> fail;
  hipError_t fail_status = hipErrorLaunchFailure;
};

// The options in force; tests change them through ScopedOptions.
Options& options();
// Recorded launches since the last take (moves them out).
std::vector<LaunchRecord> take_launches();

// Sets options for a scope and restores the previous ones (and drops recorded launches) on exit.
class ScopedOptions {
 public:
  explicit ScopedOptions(Options o);
  ~ScopedOptions();
  ScopedOptions(const ScopedOptions&) = delete;
  ScopedOptions& operator=(const ScopedOptions&) = delete;

 private:
  Options saved_;
};

// Number of worker threads that run blocks (default: VKRT_WORKERS, else the CPUs the process may
// run on: its affinity mask, capped by a cgroup CPU quota).
// 1 gives a deterministic single-worker run. Takes effect at the next launch.
void set_workers(int n);
int workers();

// What the simulated device reports. By default: gfx1151 with 20 multiprocessors.
void set_multiprocessor_count(int n);
void set_device_query_fails(bool fails);

// Bytes of device memory currently allocated by hipMalloc (address space, not touched pages).
size_t device_bytes_allocated();

}  // namespace vkrt
