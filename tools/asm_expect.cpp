// asm_expect <file.s> <regex> [--as-often-as <regex>] [--absent]
//
// The assembly expectations' check (velkora_gfx1151_expect in cmake/gfx1151.cmake): passes when the
// unit's gfx1151 assembly matches the pattern, with --as-often-as exactly as many times as the
// second pattern, with --absent when it does not match at all. A pattern is a POSIX extended regex
// over the whole file: '.' and bracket expressions also match a newline, and matches are counted
// without overlap, each search starting where the last match ended.
#include <regex.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

struct Count {
  long n = 0;
  std::string first;
};

// Non-overlapping matches of `pattern` in `text`; false (after a message) when the pattern does not
// compile or matches an empty string.
bool count_matches(const std::string& text, const std::string& pattern, Count& out) {
  regex_t re;
  if (const int rc = regcomp(&re, pattern.c_str(), REG_EXTENDED); rc != 0) {
    char why[256];
    regerror(rc, &re, why, sizeof why);
    std::fprintf(stderr, "bad pattern '%s': %s\n", pattern.c_str(), why);
    return false;
  }
  bool ok = true;
  const char* at = text.c_str();
  for (int flags = 0;; flags = REG_NOTBOL) {
    regmatch_t m;
    if (regexec(&re, at, 1, &m, flags) != 0) break;
    if (m.rm_eo == m.rm_so) {
      std::fprintf(stderr, "pattern '%s' matches an empty string\n", pattern.c_str());
      ok = false;
      break;
    }
    if (out.n++ == 0) out.first.assign(at + m.rm_so, at + m.rm_eo);
    at += m.rm_eo;
  }
  regfree(&re);
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  std::string as_often_as;
  bool absent = false;
  std::vector<std::string> positional;
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--absent") {
      absent = true;
    } else if (args[i] == "--as-often-as" && i + 1 < args.size()) {
      as_often_as = args[++i];
    } else {
      positional.push_back(args[i]);
    }
  }
  if (positional.size() != 2) {
    std::fprintf(stderr, "usage: asm_expect <file.s> <regex> [--as-often-as <regex>] [--absent]\n");
    return 2;
  }
  const std::string& asm_path = positional[0];
  const std::string& pattern = positional[1];
  std::ifstream in(asm_path, std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "no gfx1151 assembly at %s (build the gfx1151 check first)\n",
                 asm_path.c_str());
    return 1;
  }
  const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  if (text.find('\0') != std::string::npos) {
    std::fprintf(stderr, "%s: not a text file\n", asm_path.c_str());
    return 1;
  }

  Count hits;
  if (!count_matches(text, pattern, hits)) return 1;
  if (absent) {
    if (hits.n != 0) {
      std::fprintf(stderr, "%s: %ld match(es) for '%s' (first: '%s'), expected none\n",
                   asm_path.c_str(), hits.n, pattern.c_str(), hits.first.c_str());
      return 1;
    }
    std::printf("%s: no match for '%s'\n", asm_path.c_str(), pattern.c_str());
    return 0;
  }
  if (hits.n == 0) {
    std::fprintf(stderr, "%s: no match for '%s'\n", asm_path.c_str(), pattern.c_str());
    return 1;
  }
  if (!as_often_as.empty()) {
    Count others;
    if (!count_matches(text, as_often_as, others)) return 1;
    if (others.n != hits.n) {
      std::fprintf(stderr, "%s: %ld match(es) for '%s' but %ld for '%s'\n", asm_path.c_str(),
                   hits.n, pattern.c_str(), others.n, as_often_as.c_str());
      return 1;
    }
  }
  std::printf("%s: %ld match(es) for '%s'\n", asm_path.c_str(), hits.n, pattern.c_str());
  return 0;
}
