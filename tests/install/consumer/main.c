/* A C program built against the installed public header and library. */
#include <velkora/velkora.h>

#include <stdio.h>

int main(void) {
  char name[32];
  if (velkora_abi_version() != 58) return 1;
  if (velkora_geometry_name(1, name, (int64_t)sizeof name) != 11) return 2;
  printf("abi %d, geometry 1 is %s\n", velkora_abi_version(), name);
  return 0;
}
