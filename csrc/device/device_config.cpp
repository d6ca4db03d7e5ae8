// Device configuration: the compute-unit count and the split-K counter pool.
#include "device/device_config.h"

#include <velkora/report.h>

#include <hip/hip_runtime_api.h>

#include <atomic>
#include <cstdlib>
#include <cstring>

namespace velkora {
namespace {

constexpr const char* kSrc = "csrc\\device\\device_config";
constexpr int32_t kFallbackCus = 40;

int32_t device_num_cus_query() {
  const char* s = std::getenv("VELKORA_NUM_CUS");
  if (s && *s) {
    char* end = nullptr;
    const long v = std::strtol(s, &end, 10);
    // The range test is made on the full long, before narrowing: wherever long is wider than the
    // count, a value such as 2^32 + 64 must not pass as 64. Values strtol clamps (out of range of
    // long) land outside 1..1024 as well.
    if (end && *end == '\0' && static_cast<unsigned long>(v) - 1ul < 1024ul)
      return static_cast<int32_t>(v);
    fatal(kSrc, 24, "VELKORA_NUM_CUS must be a positive integer <= 1024 (got \"%s\")", s);
  }
  hipDeviceProp_t props;
  std::memset(&props, 0, sizeof props);
  int device = 0;
  // A failed query is not an error of the caller's operator: clear the status it left pending, or
  // the next export would return it although its own launches succeeded.
  if (hipGetDevice(&device) != hipSuccess) {
    (void)hipGetLastError();
    return kFallbackCus;
  }
  if (hipGetDeviceProperties(&props, device) != hipSuccess) {
    (void)hipGetLastError();
    return kFallbackCus;
  }
  if (props.multiProcessorCount <= 0) return kFallbackCus;
  return 2 * props.multiProcessorCount;
}

void* splitk_counter_pool() {
  void* p = nullptr;
  if (hipMalloc(&p, static_cast<size_t>(kSplitkPoolBytes)) != hipSuccess)
    fatal(kSrc, 62, "split-K reduce: could not allocate the %zu-byte counter pool",
          static_cast<size_t>(kSplitkPoolBytes));
  if (hipMemset(p, 0, static_cast<size_t>(kSplitkPoolBytes)) != hipSuccess)
    fatal(kSrc, 64, "split-K reduce: could not zero the counter pool");
  return p;
}

}  // namespace

int32_t device_num_cus() {
  static const int32_t cus = device_num_cus_query();
  return cus;
}

int32_t* splitk_counter_slot(int32_t tiles) {
  if (static_cast<uint32_t>(tiles) - 1u > static_cast<uint32_t>(kSplitkMaxTiles - 1)) return nullptr;
  static char* const pool = static_cast<char*>(splitk_counter_pool());
  static std::atomic<uint32_t> cursor{0};
  const uint32_t i = cursor.fetch_add(1, std::memory_order_relaxed);
  return reinterpret_cast<int32_t*>(pool + static_cast<size_t>(i % kSplitkSlotCount) *
                                               static_cast<size_t>(kSplitkSlotBytes));
}

}  // namespace velkora
