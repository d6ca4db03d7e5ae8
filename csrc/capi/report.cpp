// Fatal and HIP failure reports.
#include <velkora/report.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace velkora {
namespace {

// One write per report, so reports from several threads do not interleave.
[[noreturn]] void emit_and_abort(const std::string& line) {
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
  std::abort();
}

std::string prefix(const char* path, int line) {
  char buf[512];
  std::snprintf(buf, sizeof buf, "[velkora] %s:%d: ", path, line);
  return buf;
}

}  // namespace

void fatal_message(const char* path, int line, const char* message) {
  emit_and_abort(prefix(path, line) + message + "\n");
}

void fatal_format(const char* path, int line, const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  va_list copy;
  va_copy(copy, ap);
  int n = std::vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  std::string msg(n > 0 ? static_cast<size_t>(n) : 0, '\0');
  std::vsnprintf(msg.data(), msg.size() + 1, format, ap);
  va_end(ap);
  emit_and_abort(prefix(path, line) + msg + "\n");
}

void hip_check(hipError_t status, const char* path, int line) {
  if (status == hipSuccess) return;
  std::fprintf(stderr, "[HIP] %s:%d: %s\n", path, line, hipGetErrorString(status));
  std::fflush(stderr);
  std::exit(1);
}

const char* header_path(const char* unit_dir, const char* header) {
  // Split both on '/', drop the common leading components, climb out of the rest of the unit's.
  auto split = [](const char* s) {
    std::string str(s);
    std::vector<std::string> parts;
    size_t start = 0;
    for (size_t i = 0; i <= str.size(); ++i)
      if (i == str.size() || str[i] == '/') {
        if (i > start) parts.push_back(str.substr(start, i - start));
        start = i + 1;
      }
    return parts;
  };
  auto u = split(unit_dir), h = split(header);
  size_t common = 0;
  while (common < u.size() && common + 1 < h.size() && u[common] == h[common]) ++common;
  std::string out;
  if (common == 0) {
    // A public header (include/...) is reached through the include path, not from the unit's
    // folder: it reports its own path.
    for (const auto& p : h) out += (out.empty() ? "" : "\\") + p;
  } else {
    for (const auto& p : u) out += (out.empty() ? "" : "\\") + p;
    for (size_t i = common; i < u.size(); ++i) out += "\\..";
    for (size_t i = common; i < h.size(); ++i) out += "\\" + h[i];
  }
  static std::mutex m;
  static std::set<std::string> interned;
  std::lock_guard lock(m);
  return interned.insert(out).first->c_str();
}

}  // namespace velkora
