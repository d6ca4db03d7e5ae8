// Files for the reader's tests, in a temporary directory removed with it, and the check of what a
// read delivered.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

namespace velkora::test {

inline std::vector<unsigned char> random_bytes(size_t n, uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::vector<unsigned char> v(n);
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    const uint64_t x = rng();
    std::memcpy(v.data() + i, &x, 8);
  }
  for (; i < n; ++i) v[i] = static_cast<unsigned char>(rng());
  return v;
}

// The byte a test fills a destination with, to see what a read left alone.
inline constexpr unsigned char kUntouched = 0xEE;

// Checks that dst holds file bytes [from, to) of `content` at dst + (from - offset) and that every
// other byte of dst is untouched.
inline void expect_delivered(const std::vector<unsigned char>& dst, const std::vector<unsigned char>& content,
                      int64_t offset, int64_t from, int64_t to) {
  for (int64_t i = 0; i < static_cast<int64_t>(dst.size()); ++i) {
    const int64_t at = offset + i;
    const unsigned char want = at >= from && at < to ? content[at] : kUntouched;
    if (dst[i] != want) {
      ADD_FAILURE() << "dst[" << i << "] (file byte " << at << ") is " << int(dst[i]) << ", expected "
                    << int(want);
      return;
    }
  }
}

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "velkora-io-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  std::string path(const std::string& name) const { return path_ + "/" + name; }
  std::string write(const std::string& name, const std::vector<unsigned char>& bytes) const {
    const std::string p = path(name);
    std::ofstream f(p, std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    if (!f) throw std::runtime_error("cannot write " + p);
    return p;
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace velkora::test
