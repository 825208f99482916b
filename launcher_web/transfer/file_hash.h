// MD5 digests of files and byte streams, written as 32 lower-case hexadecimal characters.
#pragma once

#include <cstdint>
#include <string>

#include "launcher_web/transfer/file_job.h"
#include "platform/sync.h"

namespace transfer {

class FileHash {
 public:
  FileHash();
  virtual ~FileHash();
  FileHash(const FileHash&) = delete;
  FileHash& operator=(const FileHash&) = delete;

  // Selects the file for ComputeFile and restarts the digest.
  void SetFile(const std::string& path);
  // Hashes the selected file in 64 KiB pieces: kJobOk (digest in *out), kJobCancelled,
  // kJobTooLarge (size unreadable), kJobOpenFailed, kJobReadFailed or kJobDataBroken.
  int ComputeFile(std::string* out, size_t capacity, platform::Event* cancel);
  // Restarts the digest.
  void Reset();
  bool Update(const void* data, size_t length);
  // Finishes the digest into *out; refused when capacity (terminator included) is 32 or less.
  // Afterwards no data is taken until Reset or SetFile.
  bool GetHexDigest(std::string* out, size_t capacity = 33);
  // The raw 16 bytes of the last GetHexDigest.
  const uint8_t* GetDigestBytes() const { return digest_; }
  static constexpr size_t kDigestSize = 16;

  uint32_t GetFileSize();
  uint32_t GetHashedBytes();

 private:
  void Restart();

  // The hashing thread's own.
  std::string path_;
  void* context_ = nullptr;  // EVP_MD_CTX
  bool finished_ = false;
  uint8_t digest_[kDigestSize] = {};

  platform::Mutex mu_;
  // guarded by mu_
  uint32_t file_size_ GUARDED_BY(mu_) = 0;
  uint32_t hashed_bytes_ GUARDED_BY(mu_) = 0;
};

// Hex form of bytes, lower case.
std::string HexLower(const uint8_t* bytes, size_t length);

}  // namespace transfer
