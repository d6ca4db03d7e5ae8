// A device allocation for tests, with upload and download.
#pragma once

#include <hip/hip_runtime_api.h>

#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <vector>

namespace velkora::test {

template <class T>
class DeviceBuffer {
 public:
  explicit DeviceBuffer(size_t n) : n_(n) {
    if (hipMalloc(reinterpret_cast<void**>(&p_), n * sizeof(T) + 16) != hipSuccess)
      throw std::runtime_error("hipMalloc failed");
  }
  explicit DeviceBuffer(const std::vector<T>& v) : DeviceBuffer(v.size()) { upload(v); }
  ~DeviceBuffer() { hipFree(p_); }
  DeviceBuffer(const DeviceBuffer&) = delete;
  DeviceBuffer& operator=(const DeviceBuffer&) = delete;

  T* get() const { return p_; }
  size_t size() const { return n_; }
  size_t bytes() const { return n_ * sizeof(T); }
  void upload(const std::vector<T>& v) {
    hipMemcpy(p_, v.data(), v.size() * sizeof(T), hipMemcpyHostToDevice);
  }
  std::vector<T> host() const {
    std::vector<T> v(n_);
    hipMemcpy(v.data(), p_, n_ * sizeof(T), hipMemcpyDeviceToHost);
    return v;
  }
  void fill(const T& x) {
    std::vector<T> v(n_, x);
    upload(v);
  }
  void fill_bytes(int byte) { hipMemset(p_, byte, n_ * sizeof(T)); }

 private:
  T* p_ = nullptr;
  size_t n_;
};

}  // namespace velkora::test
