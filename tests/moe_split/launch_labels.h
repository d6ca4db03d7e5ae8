// Short labels of recorded launches, for tables of what a split layer enqueued: a kernel's name
// without namespaces and template arguments, and for an expert GEMM (gemm_kernel of a
// MoeExpertConfig) its role, policy and weight tag ("gate_up MoeDecodeDot2<1, 128> MoeWKQuant<4>").
#pragma once

#include <vkrt/runtime.h>

#include <cstdio>
#include <string>
#include <vector>

namespace split_test {

inline std::string launch_label(const std::string& kernel) {
  std::string name = kernel.substr(0, kernel.find('<'));
  if (const size_t colon = name.rfind("::"); colon != std::string::npos) name = name.substr(colon + 2);
  const std::string cfg = "MoeExpertConfig<(velkora::gemm_core::MoeRole)";
  const size_t at = kernel.find(cfg);
  if (name != "gemm_kernel" || at == std::string::npos) return name;
  // "<role>, velkora::gemm_core::<policy>, velkora::gemm_core::<weight>, H, ..."
  const std::string ns = "velkora::gemm_core::";
  const size_t role = at + cfg.size();
  const size_t policy = kernel.find(ns, role) + ns.size();
  const size_t weight = kernel.find(ns, policy) + ns.size();
  // The weight tag ends at the comma that closes its template arguments.
  size_t end = weight;
  for (int depth = 0; end < kernel.size(); ++end) {
    const char c = kernel[end];
    if (c == '<') ++depth;
    if (c == '>') --depth;
    if (c == ',' && depth == 0) break;
  }
  return std::string(kernel[role] == '0' ? "gate_up " : "down ") +
         kernel.substr(policy, weight - ns.size() - 2 - policy) + " " +
         kernel.substr(weight, end - weight);
}

inline std::vector<std::string> launch_labels(const std::vector<vkrt::LaunchRecord>& records) {
  std::vector<std::string> out;
  for (const vkrt::LaunchRecord& r : records) out.push_back(launch_label(r.kernel));
  return out;
}

// Writes the labels of the launches recorded so far to standard error, one a line after
// "launches:"; a death-test child calls it as it stops, so that the expected report holds them.
inline void print_launches() {
  std::string text = "launches:\n";
  for (const std::string& l : launch_labels(vkrt::take_launches())) text += "  " + l + "\n";
  std::fputs(text.c_str(), stderr);
}

}  // namespace split_test
