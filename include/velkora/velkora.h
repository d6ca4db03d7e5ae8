/* velkora: fused GPU operators for LLM inference on gfx1151, through HIP.
 *
 * A flat C interface. The caller owns every buffer and stream; each operator checks its arguments,
 * enqueues its kernels on the caller's stream and returns the HIP status of its launches
 * (hipGetLastError). Nothing is synchronized unless the caller asks (velkora_synchronize).
 * A contract violation stops the process with "[velkora] <path>:<line>: <message>" on stderr. */
#ifndef VELKORA_VELKORA_H
#define VELKORA_VELKORA_H

#include <stddef.h>
#include <stdint.h>

#include <hip/hip_runtime_api.h>

#if defined(_WIN32)
#if defined(VELKORA_BUILDING)
#define VELKORA_API __declspec(dllexport)
#else
#define VELKORA_API __declspec(dllimport)
#endif
#else
#define VELKORA_API __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* ---- registry, device configuration and generic queries ------------------------------------- */

/* ---- weight formats and shuffles --------------------------------------------------------------- */

/* ---- projection core ------------------------------------------------------------------------------ */

/* ---- attention core: norms and rotary embedding ------------------------------------------------ */

/* ---- attention core: paged key/value cache and decode plan ------------------------------------ */

/* ---- attention core: paged attention -------------------------------------------------------------- */

/* ---- attention output scale and projection ------------------------------------------------------ */

/* ---- model file reader --------------------------------------------------------------------------- */

/* Streams byte ranges of files into device memory: direct reads of each range's 4096-aligned span,
 * in chunks of chunk_bytes with up to queue_depth reads in flight, into num_buffers pinned host
 * buffers, each finished chunk copied to the device asynchronously on the caller's stream. Open
 * files are cached by their path's exact bytes (two spellings of one file are two entries) until
 * the reader is destroyed; a file's size is taken when it is first opened. One thread at a time
 * per reader; the reader starts no thread. */
typedef struct FileReader FileReader;

/* chunk_bytes: a positive multiple of 4096 below 2 GiB; queue_depth >= 1; num_buffers >
 * queue_depth (a buffer whose copy may still be running is never the only one free). A shape
 * outside these stops the process. Returns null when the completion queue cannot be created. */
VELKORA_API FileReader* velkora_file_reader_create(int32_t queue_depth, int64_t chunk_bytes,
                                                   int32_t num_buffers);

/* Delivers bytes [offset, offset + length) of the file at `path` to `dst` (device) on `stream`;
 * the copies may still be running on return. Returns 0 when length < 1 (the file is not touched);
 * hipErrorInvalidValue for a negative offset (nothing read); hipErrorFileNotFound (301) when the
 * file cannot be opened (it is not cached, a later read tries again), a read fails or comes back
 * short, or the range reaches past the end of the file (the bytes before the end are delivered);
 * else the HIP status after the last copy was enqueued. After a failure, copies enqueued for
 * earlier chunks stay on the stream, so dst may be partly written. */
VELKORA_API int32_t velkora_file_reader_read(FileReader* reader, const char* path, int64_t offset,
                                             int64_t length, void* dst, hipStream_t stream);

/* Closes the cached files and frees the reader (null is ignored); reads still in flight are
 * waited for first. Copies enqueued by earlier reads are not: synchronize the streams the reader
 * copied on before destroying it. */
VELKORA_API void velkora_file_reader_destroy(FileReader* reader);

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* VELKORA_VELKORA_H */
