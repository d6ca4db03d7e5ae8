/* A C caller may pass any int where a hipError_t is expected: C converts it without complaint
 * (C++ may not load such a value as the enum, so the test calls through here). */
#include <velkora/velkora.h>

const char* error_string_of_int(int value);

const char* error_string_of_int(int value) { return velkora_error_string((hipError_t)value); }
