/* A C program built against the installed public header and library. */
#include <velkora/velkora.h>

#include <stdio.h>

int main(void) {
  hipStream_t s = 0;
  printf("%s\n", hipGetErrorString(hipStreamSynchronize(s)));
  return 0;
}
