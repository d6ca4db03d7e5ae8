// A first program on the CPU target: one kernel written against the device layer, launched on a
// stream, its result printed. It multiplies two 16 x 16 bf16 matrices with the wave's matrix
// instruction and checks the product against the host.
#include <velkora/device.h>
#include <velkora/velkora.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <vector>

__global__ void __launch_bounds__(32) matmul16_kernel(const vk::bf16* a, const vk::bf16* b, float* c) {
  const uint32_t l = vk::lane_id();
  vk::i16x16 fa, fb;
  for (int k = 0; k < 16; ++k) {
    fa[k] = static_cast<short>(a[(l % 16) * 16 + k].bits);
    fb[k] = static_cast<short>(b[k * 16 + l % 16].bits);
  }
  vk::f32x8 acc = {};
  acc = vk::wmma_bf16(fa, fb, acc);
  for (int r = 0; r < 8; ++r) c[(2 * r + l / 16) * 16 + l % 16] = acc[r];
}

int main() {
  std::vector<vk::bf16> a(256), b(256);
  for (int i = 0; i < 256; ++i) {
    a[i] = vk::to_bf16(static_cast<float>(i % 16 - 8) / 4);
    b[i] = vk::to_bf16(static_cast<float>(i / 16 - 5) / 2);
  }
  vk::bf16 *da, *db;
  float* dc;
  (void)hipMalloc(reinterpret_cast<void**>(&da), 512);
  (void)hipMalloc(reinterpret_cast<void**>(&db), 512);
  (void)hipMalloc(reinterpret_cast<void**>(&dc), 1024);
  hipStream_t s;
  (void)hipStreamCreate(&s);
  (void)hipMemcpyAsync(da, a.data(), 512, hipMemcpyHostToDevice, s);
  (void)hipMemcpyAsync(db, b.data(), 512, hipMemcpyHostToDevice, s);
  (void)vk::launch<&matmul16_kernel>(dim3(1), dim3(32), 0, s, da, db, dc);
  hipError_t status = hipGetLastError();
  std::vector<float> c(256);
  (void)hipMemcpyAsync(c.data(), dc, 1024, hipMemcpyDeviceToHost, s);
  (void)hipStreamSynchronize(s);

  double checksum = 0, max_err = 0;
  for (int m = 0; m < 16; ++m)
    for (int n = 0; n < 16; ++n) {
      double want = 0;
      for (int k = 0; k < 16; ++k) want += double(a[m * 16 + k].to_float()) * b[k * 16 + n].to_float();
      max_err = std::max(max_err, std::abs(want - c[m * 16 + n]));
      checksum += c[m * 16 + n];
    }
  std::printf("launch: %s\n", hipGetErrorString(status));
  std::printf("C[0][0..3] = %g %g %g %g\n", c[0], c[1], c[2], c[3]);
  std::printf("checksum %.3f, max error against the host %.3g\n", checksum, max_err);
  (void)hipFree(da);
  (void)hipFree(db);
  (void)hipFree(dc);
  (void)hipStreamDestroy(s);
  return status == hipSuccess && max_err == 0 ? 0 : 1;
}
