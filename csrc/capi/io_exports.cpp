// Exports of the model file reader.
#include <velkora/velkora.h>

#include "io/file_read.h"

extern "C" {

// The returned reader pointer is the handle that velkora_file_reader_read and
// velkora_file_reader_destroy take; its settings are passed through unchanged.
VELKORA_API FileReader* velkora_file_reader_create(int32_t queue_depth, int64_t chunk_bytes,
                                                   int32_t num_buffers) {
  return velkora::file_reader_create(queue_depth, chunk_bytes, num_buffers);
}

VELKORA_API int32_t velkora_file_reader_read(FileReader* reader, const char* path, int64_t offset,
                                             int64_t length, void* dst, hipStream_t stream) {
  // The int32 result of the library read is returned to the caller as is.
  return velkora::file_reader_read(reader, path, offset, length, dst, stream);
}

VELKORA_API void velkora_file_reader_destroy(FileReader* reader) {
  velkora::file_reader_destroy(reader);
}

}  // extern "C"
