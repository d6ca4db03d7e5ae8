// The model file reader: file ranges into device memory through pinned buffers.
//
// A reader reads a range's 4096-aligned span in chunks of chunk_bytes with direct, overlapped reads
// (at most queue_depth in flight) into num_buffers pinned host buffers ("slots"), takes finished
// reads off its completion queue on the calling thread and copies each chunk's part of the range
// to the device with an asynchronous copy on the caller's stream. Files stay open, cached by their
// path's exact bytes, until the reader is destroyed. One thread at a time per reader.
#pragma once

#include <hip/hip_runtime_api.h>
#include <vkfio/fileio.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

struct FileReader {
  struct OpenFile {
    vkfio::File* handle = nullptr;
    int64_t size = 0;  // when the file was opened; never refreshed
  };

  std::unique_ptr<vkfio::Queue> port;     // the completion queue
  std::vector<vkfio::Request> overlapped;  // one control record per slot
  // The last completion taken off the queue and not yet handled (bytes -1: the read failed).
  bool completion_pending = false;
  int64_t completed_slot = 0;
  int32_t completed_bytes = 0;
  int32_t queue_depth = 0;
  int64_t chunk_bytes = 0;
  std::vector<void*> buffers;         // pinned, chunk_bytes each, 4096-aligned
  std::vector<hipEvent_t> events;     // recorded after each slot's last copy
  std::vector<uint8_t> h2d_pending;   // a copy from the slot has been enqueued
  std::vector<int64_t> slot_offset;   // file offset of the chunk the slot holds or reads
  std::vector<int64_t> slot_len;      // bytes asked for that chunk
  std::vector<int32_t> free_slots;    // stack of slots not in flight; the top is taken next
  std::unordered_map<std::string, OpenFile> open_files;
  // Slots whose reads were left in flight when the queue failed to hand back their completions:
  // off the stack until the completion turns up (a later read or destroy takes it).
  std::vector<uint8_t> stranded;
  int32_t stranded_count = 0;
};

namespace velkora {

// Makes a reader's completion queue for a queue depth; null when it cannot.
using FileQueueMaker = std::function<std::unique_ptr<vkfio::Queue>(int32_t queue_depth)>;

FileReader* file_reader_create(int32_t queue_depth, int64_t chunk_bytes, int32_t num_buffers);
// The same on a given queue (tests use a scripted one; the default is the operating system's).
FileReader* file_reader_create(int32_t queue_depth, int64_t chunk_bytes, int32_t num_buffers,
                               const FileQueueMaker& make_queue);
int32_t file_reader_read(FileReader* reader, const char* path, int64_t offset, int64_t length,
                         void* dst, hipStream_t stream);
void file_reader_destroy(FileReader* reader);

}  // namespace velkora
