// The LZMA container of every patch package: 5 property bytes, the exact unpacked size (64-bit
// little-endian), then an LZMA stream that ends with its end marker. Containers must be smaller
// than 2 GiB. FileCompress unpacks one (computing the MD5 of the output on the way) and writes
// one for the publishing side.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "launcher_web/transfer/file_hash.h"
#include "launcher_web/transfer/file_job.h"
#include "launcher_web/transfer/lzma_container.h"
#include "platform/sync.h"

namespace transfer {

class FileCompress {
 public:
  FileCompress() = default;
  virtual ~FileCompress() = default;
  FileCompress(const FileCompress&) = delete;
  FileCompress& operator=(const FileCompress&) = delete;

  // False while a job is set; otherwise sets one up (container -> output) and clears the done flag.
  // hash: whether the MD5 of the output is wanted (a catalogue is checked otherwise).
  bool SetFiles(const std::string& container, const std::string& output, bool hash = true);
  // Unpacks the job: a FileJobCode (9 when the output cannot be closed). The job ends whatever
  // the result; the done flag is set on success.
  int Run(platform::Event* cancel);
  // The MD5 of the unpacked bytes, after a successful run of a job that asked for it.
  bool GetHash(std::string* out, size_t capacity = 33);
  uint32_t GetTotalSize();
  uint32_t GetDoneSize();

  // Writes a container of source at an LZMA level (0..9, clamped), with an encoder of its own
  // (ContainerEncoder keeps one for many files).
  static bool CompressFile(const std::string& source, const std::string& container, int level);

 private:
  int Unpack(platform::Event* cancel);

  FileHash hash_;  // synchronises itself

  platform::Mutex mu_;
  // guarded by mu_
  int mode_ GUARDED_BY(mu_) = 0;
  bool hashing_ GUARDED_BY(mu_) = true;
  std::string source_ GUARDED_BY(mu_);
  std::string output_ GUARDED_BY(mu_);
  uint32_t total_size_ GUARDED_BY(mu_) = 0;
  uint32_t done_size_ GUARDED_BY(mu_) = 0;
  bool done_ GUARDED_BY(mu_) = false;
};

// Writes containers with one LZMA encoder kept from file to file. The encoder's match-finder
// tables are allocated by the first file and cleared for each next one, instead of being mapped
// afresh and faulted in page by page for every file, which cost a small file more processor time
// than packing it and slows down threads doing it side by side. They reach 1.4 MiB at level 0,
// 31 MiB at 4, 185 MiB at 5, 369 MiB at 6 and 673 MiB at 7 to 9; at level 5 about 35 MiB of them
// stay resident, plus 9 bytes a byte of the biggest file packed so far. The bytes written are
// the same as FileCompress::CompressFile's.
// One thread at a time; the tables are released by the destructor.
class ContainerEncoder {
 public:
  ContainerEncoder();
  ~ContainerEncoder();
  ContainerEncoder(const ContainerEncoder&) = delete;
  ContainerEncoder& operator=(const ContainerEncoder&) = delete;

  // Writes a container of a file (false when it cannot be read, is 2 GiB or larger, or the
  // container cannot be written). level: 0..9, clamped.
  bool CompressFile(const std::string& source, const std::string& container, int level);
  // The same for bytes in memory.
  bool CompressBytes(const uint8_t* data, size_t size, const std::string& container, int level);

 private:
  struct Stream;
  std::unique_ptr<Stream> stream_;
  std::vector<uint8_t> buffer_;  // output, filled then written
};

}  // namespace transfer
