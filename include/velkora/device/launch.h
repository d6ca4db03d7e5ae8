// Device layer, part 6: the host side of a launch.
//
//   vk::launch<&my_kernel<Cfg>>(grid, block, dynamic_lds, stream, params...);
//
// pushes the configuration with __hipPushCallConfiguration, builds the kernel's by-value argument
// record only when that succeeded, and launches with hipLaunchKernel on the caller's stream, as the
// compiler's launch stub does; it returns the status of a failed push or pop, else that of
// hipLaunchKernel without looking at it. Launch failures surface through hipGetLastError as well:
// a launcher that leaves the report to its export's hipGetLastError discards the status with a
// (void) cast. On the CPU runtime the kernel is registered (name with template arguments, and the
// sizes of its arguments for the launch record) before its first launch.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>

#include "target.h"

#if defined(VK_CPU)
#include <vkrt/simt.h>
#endif

namespace vk {
namespace detail {

#if defined(VK_CPU)
template <auto Kernel>
const char* pretty_name() {
  return __PRETTY_FUNCTION__;
}

// "const char *vk::detail::pretty_name() [Kernel = &ns::k<A, 1>]" -> "ns::k<A, 1>"
inline std::string kernel_name_from(std::string_view pretty) {
  auto at = pretty.find("Kernel = ");
  if (at == std::string_view::npos) return std::string(pretty);
  pretty.remove_prefix(at + 9);
  if (!pretty.empty() && pretty.front() == '&') pretty.remove_prefix(1);
  if (!pretty.empty() && pretty.back() == ']') pretty.remove_suffix(1);
  return std::string(pretty);
}

template <auto Kernel, class... P, size_t... I>
void thunk(const void*, void** args) {
  [&]<size_t... J>(std::index_sequence<J...>) {
    Kernel(*static_cast<std::remove_cvref_t<P>*>(args[J])...);
  }(std::index_sequence_for<P...>{});
}

template <auto Kernel, class... P>
void register_once() {
  static const bool done = [] {
    static const std::string name = kernel_name_from(pretty_name<Kernel>());
    const size_t sizes[] = {sizeof(std::remove_cvref_t<P>)..., 0};
    ::vkrt::register_kernel(reinterpret_cast<const void*>(Kernel), &thunk<Kernel, P...>,
                            name.c_str(), sizes, static_cast<int>(sizeof...(P)));
    return true;
  }();
  (void)done;
}
#endif

template <auto Kernel, class... P, class... A>
hipError_t launch_impl(void (*)(P...), dim3 grid, dim3 block, size_t lds, hipStream_t stream,
                       A&&... args) {
  static_assert(sizeof...(P) == sizeof...(A), "launch: wrong number of kernel arguments");
  const hipError_t pushed = __hipPushCallConfiguration(grid, block, lds, stream);
  if (pushed != hipSuccess) return pushed;
  std::tuple<std::remove_cvref_t<P>...> params{std::forward<A>(args)...};
#if defined(VK_CPU)
  register_once<Kernel, P...>();
#endif
  dim3 g, b;
  size_t l;
  hipStream_t s;
  const hipError_t popped = __hipPopCallConfiguration(&g, &b, &l, &s);
  if (popped != hipSuccess) return popped;
  return std::apply(
      [&](auto&... p) {
        void* argv[] = {static_cast<void*>(&p)..., nullptr};
        return hipLaunchKernel(reinterpret_cast<const void*>(Kernel), g, b, argv, l, s);
      },
      params);
}

}  // namespace detail

template <auto Kernel, class... A>
inline hipError_t launch(dim3 grid, dim3 block, size_t dynamic_lds, hipStream_t stream,
                         A&&... args) {
  return detail::launch_impl<Kernel>(Kernel, grid, block, dynamic_lds, stream,
                                     std::forward<A>(args)...);
}

}  // namespace vk
