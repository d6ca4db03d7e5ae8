// A device allocation for tests, with upload and download.
#pragma once

#include <hip/hip_runtime_api.h>

#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

namespace velkora::test {

template <class T>
class DeviceBuffer {
 public:
  explicit DeviceBuffer(size_t n) : DeviceBuffer(n, PoisonFrom{0}) {}
  // The upload writes every element, so only the 16 bytes past them are poisoned.
  explicit DeviceBuffer(const std::vector<T>& v)
      : DeviceBuffer(v.size(), PoisonFrom{v.size() * sizeof(T)}) {
    upload(v);
  }
  ~DeviceBuffer() { (void)hipFree(p_); }
  DeviceBuffer(const DeviceBuffer&) = delete;
  DeviceBuffer& operator=(const DeviceBuffer&) = delete;

  T* get() const { return p_; }
  size_t size() const { return n_; }
  size_t bytes() const { return n_ * sizeof(T); }
  void upload(const std::vector<T>& v) {
    check(hipMemcpy(p_, v.data(), v.size() * sizeof(T), hipMemcpyHostToDevice), "hipMemcpy");
  }
  std::vector<T> host() const {
    std::vector<T> v(n_);
    check(hipMemcpy(v.data(), p_, n_ * sizeof(T), hipMemcpyDeviceToHost), "hipMemcpy");
    return v;
  }
  void fill(const T& x) {
    std::vector<T> v(n_, x);
    upload(v);
  }
  void fill_bytes(int byte) { check(hipMemset(p_, byte, n_ * sizeof(T)), "hipMemset"); }

 private:
  static void check(hipError_t status, const char* call) {
    if (status != hipSuccess) throw std::runtime_error(std::string(call) + " failed");
  }

  // Allocates n elements and 16 bytes past them, and poisons them from byte `from.byte` on (a type
  // of its own, so that a braced pair of values never reads as these two arguments).
  struct PoisonFrom {
    size_t byte;
  };
  explicit DeviceBuffer(size_t n, PoisonFrom from) : n_(n) {
    check(hipMalloc(reinterpret_cast<void**>(&p_), n * sizeof(T) + 16), "hipMalloc");
    // hipMalloc on the GPU hands back whatever the memory held; the CPU runtime's fresh pages
    // read as zeros. All-ones bytes (NaN in every float format, -1 in every signed integer) make a
    // kernel or a test that reads what nobody wrote fail here as it could on the hardware. Buffers
    // past kPoisonLimit are address space that a test fills sparsely, and stay untouched.
    if (n * sizeof(T) <= kPoisonLimit)
      check(hipMemset(reinterpret_cast<unsigned char*>(p_) + from.byte, 0xff,
                      n * sizeof(T) + 16 - from.byte),
            "hipMemset");
  }

  static constexpr size_t kPoisonLimit = size_t{256} << 20;
  T* p_ = nullptr;
  size_t n_;
};

}  // namespace velkora::test
