/* The public header from C: records, by-value passing and a few exports, as a C caller sees them.
 * Returns a bit per failed expectation (0 when all hold). */
#include <velkora/velkora.h>

#include <stddef.h>
#include <string.h>

int c_header_probe(void);

/* Each failed check ORs in its own bit, so the result shows which expectations broke; the checks
   run in order because the config and draft reads depend on the geometry and draft selected before
   them. */
int c_header_probe(void) {
  int failed = 0;
  VelkoraModelConfig config;
  VelkoraDraftShape shape = {5120, 5, 32, 8, 128, 17408, 5};
  VelkoraDraftShape copy;
  char name[8];
  int64_t pages[2] = {0, 0};

  /* Layout as C sees it: each field takes one 8-byte slot, 37 in all, with mlp_gate_up_width in
     the last slot. */
  if (sizeof(VelkoraModelConfig) != 37 * 8 || offsetof(VelkoraModelConfig, mlp_gate_up_width) != 36 * 8 ||
      offsetof(VelkoraModelConfig, moe_experts) != 27 * 8)
    failed |= 1;
  if (sizeof(VelkoraDraftShape) != 7 * 8 || offsetof(VelkoraDraftShape, fc_layers) != 6 * 8)
    failed |= 2;
  if (velkora_abi_version() != 58) failed |= 4;
  if (velkora_select_geometry(1) != 0 || velkora_active_geometry() != 1) failed |= 8;
  memset(&config, 0, sizeof config);
  velkora_model_config(&config);
  if (config.hidden != 5120 || config.mlp_inter != 17408 || config.mlp_gate_up_width != 34816 ||
      config.moe_experts != 0)
    failed |= 16;
  /* The record is passed by value here. */
  if (velkora_select_draft(shape) != 0 || velkora_active_draft() != 1) failed |= 32;
  if (velkora_draft_shape(0, &copy) != 0 || copy.intermediate != 6144 || copy.fc_layers != 8)
    failed |= 64;
  /* The call returns the name's full length, 17, while the 8-byte buffer holds a terminated
     7-character prefix. */
  if (velkora_geometry_name(2, name, (int64_t)sizeof name) != 17 || strcmp(name, "deepsee") != 0)
    failed |= 128;
  /* One block size is reported; the second slot must stay 0. */
  if (velkora_kv_block_sizes(pages, 2) != 1 || pages[0] != 16 || pages[1] != 0) failed |= 256;
  if (velkora_synchronize((hipStream_t)0) != hipSuccess || velkora_error_string(hipSuccess) == NULL)
    failed |= 512;
  return failed;
}
