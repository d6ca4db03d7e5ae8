/*
 * Records the kernel launches and byte traffic of one decode step when built against the CPU
 * runtime. When tracing is on and active, the constructor holds scoped options that turn recording
 * and traffic counting on. print() then synchronizes, takes the launch record, prints each launch
 * and the totals, and drops the scope. Without that runtime's header, the constructor only prints
 * a notice and print() does nothing.
 */
#include "trace.h"

#include <velkora/velkora.h>

#include <cstdio>

#include "../example_util.h"

// The launch record and the traffic counters are the CPU runtime's; built against another HIP
// runtime, --trace says so and prints nothing else.
#if __has_include(<vkrt/runtime.h>)
#include <vkrt/runtime.h>
#define VELKORA_EXAMPLE_TRACE 1
#endif

namespace layer {

#ifdef VELKORA_EXAMPLE_TRACE
struct StepTrace::Scope {
  vkrt::ScopedOptions options;
  static vkrt::Options recording() {
    // Starts from the current options, so only recording and traffic counting change.
    vkrt::Options o = vkrt::options();
    o.record = true;
    o.count_traffic = true;
    return o;
  }
  Scope() : options(recording()) {}
};

StepTrace::StepTrace(bool active) {
  if (trace_on && active) scope_ = std::make_unique<Scope>();
}
StepTrace::~StepTrace() = default;

void StepTrace::print(const char* layer, int64_t weight_bytes) {
  if (!scope_) return;
  // Waits for every queued launch to finish so the whole step is in the record before it is taken.
  example::check(velkora_synchronize(nullptr), "synchronize");
  const std::vector<vkrt::LaunchRecord> launches = vkrt::take_launches();
  std::printf(
      "    trace of one decode step, %s: launch, grid, block, dynamic LDS, bytes read and "
      "written\n",
      layer);
  uint64_t read = 0, written = 0;
  for (size_t i = 0; i < launches.size(); ++i) {
    const vkrt::LaunchRecord& l = launches[i];
    std::printf(
        "      %3zu %s  grid (%u, %u, %u) block (%u, %u, %u) lds %zu  read %llu written "
        "%llu\n",
        i, l.kernel.c_str(), l.grid.x, l.grid.y, l.grid.z, l.block.x, l.block.y, l.block.z,
        l.dynamic_lds, (unsigned long long)l.bytes_read, (unsigned long long)l.bytes_written);
    read += l.bytes_read;
    written += l.bytes_written;
  }
  // A weight size of zero prints a ratio of 0.0 instead of dividing by zero; 20 MB read over 10 MB
  // of weights prints 2.00.
  std::printf(
      "    trace totals, %s: %zu launches, %.2f MB read, %.2f MB written; weights %.2f MB "
      "(read / weights %.2f)\n",
      layer, launches.size(), read / 1e6, written / 1e6, weight_bytes / 1e6,
      weight_bytes ? static_cast<double>(read) / weight_bytes : 0.0);
  // Dropping the scope ends recording, so a second print() returns at once.
  scope_.reset();
}
#else
struct StepTrace::Scope {};
StepTrace::StepTrace(bool active) {
  if (trace_on && active) std::printf("    (--trace needs the CPU runtime's launch record)\n");
}
StepTrace::~StepTrace() = default;
void StepTrace::print(const char*, int64_t) {}
#endif

}  // namespace layer
