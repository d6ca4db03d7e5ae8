// Shared between the runtime's translation units.
#pragma once

#include <hip/hip_runtime_api.h>
#include <vkrt/runtime.h>
#include <vkrt/simt.h>

#include <string>
#include <string_view>
#include <vector>

namespace vkrt::detail {

struct KernelEntry {
  const void* fn = nullptr;
  KernelThunk thunk = nullptr;
  std::string name;
  std::vector<size_t> arg_sizes;
};

// Sets the calling thread's pending error (kept until hipGetLastError reads it) and returns it.
hipError_t set_error(hipError_t e);

// The status Options::fail gives a launch of kernel `name` or a call of runtime function `name`:
// hipSuccess unless it is listed.
hipError_t injected_failure(std::string_view name);

// Looks up a registered kernel; null when `fn` was never registered.
const KernelEntry* find_kernel(const void* fn);

// The demangled name of the function at `fn` without its parameter list, or `fallback`.
std::string symbol_name(const void* fn, const char* fallback);

// Runs every selected block of a validated launch and fills the traffic fields of `rec`.
void run_grid(const KernelEntry& k, void** args, dim3 grid, dim3 block, size_t dynamic_lds,
              const Options& opt, LaunchRecord& rec);

}  // namespace vkrt::detail
