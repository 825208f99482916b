/*
 * Computes MD5 digests through OpenSSL's EVP interface, either over bytes passed to Update or over
 * a whole file read by ComputeFile. Restart arms the context and marks the object finished when
 * that fails, so Update and GetHexDigest then refuse. GetHexDigest closes the digest once, and
 * Reset or SetFile must come before more data is taken. Only the file size and the count of hashed
 * bytes are under the mutex, so another thread can poll progress while ComputeFile runs.
 */
#include "launcher_web/transfer/file_hash.h"

#include <openssl/evp.h>

#include <vector>

#include "platform/file.h"

namespace transfer {

std::string HexLower(const uint8_t* bytes, size_t length) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out(length * 2, '0');
  for (size_t i = 0; i < length; ++i) {
    // Example: byte 0xA7 gives kDigits[10] and kDigits[7], so "a7".
    out[2 * i] = kDigits[bytes[i] >> 4];
    out[2 * i + 1] = kDigits[bytes[i] & 0xF];
  }
  return out;
}

FileHash::FileHash() : context_(EVP_MD_CTX_new()) { Restart(); }

FileHash::~FileHash() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(context_)); }

void FileHash::Restart() {
  finished_ = context_ == nullptr ||
              EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(context_), EVP_md5(), nullptr) != 1;
}

void FileHash::SetFile(const std::string& path) {
  {
    platform::MutexLock lock(&mu_);
    file_size_ = 0;
    hashed_bytes_ = 0;
  }
  path_ = path;
  Restart();
}

void FileHash::Reset() { Restart(); }

bool FileHash::Update(const void* data, size_t length) {
  if (finished_) return false;
  return EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(context_), data, length) == 1;
}

bool FileHash::GetHexDigest(std::string* out, size_t capacity) {
  if (out == nullptr || capacity <= 32 || finished_) return false;
  unsigned int size = 0;
  // Set before finishing, so a failed EVP_DigestFinal_ex also ends this digest and a second call
  // is refused.
  finished_ = true;
  if (EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(context_), digest_, &size) != 1 ||
      size != kDigestSize) {
    return false;
  }
  *out = HexLower(digest_, kDigestSize);
  return true;
}

int FileHash::ComputeFile(std::string* out, size_t capacity, platform::Event* cancel) {
  platform::File file = platform::File::Open(path_, platform::File::Mode::kRead);
  if (!file.IsOpen()) return kJobOpenFailed;
  int64_t size = file.Size();
  {
    platform::MutexLock lock(&mu_);
    // An unreadable size leaves the polled file size at 0.
    if (size < 0) {
      file_size_ = 0;
      return kJobTooLarge;
    }
    file_size_ = static_cast<uint32_t>(size);
  }
  std::vector<uint8_t> buffer(65536);
  while (true) {
    // Cancellation is checked once per 64 KiB piece, before its read.
    if (cancel != nullptr && cancel->Wait(0)) return kJobCancelled;
    int64_t n = file.Read(buffer.data(), buffer.size());
    if (n < 0) return kJobReadFailed;
    // A read of zero bytes is the end of the file, and the digest is finished there.
    if (n == 0) return GetHexDigest(out, capacity) ? kJobOk : kJobDataBroken;
    if (!Update(buffer.data(), static_cast<size_t>(n))) return kJobDataBroken;
    platform::MutexLock lock(&mu_);
    hashed_bytes_ += static_cast<uint32_t>(n);
  }
}

uint32_t FileHash::GetFileSize() {
  platform::MutexLock lock(&mu_);
  return file_size_;
}

uint32_t FileHash::GetHashedBytes() {
  platform::MutexLock lock(&mu_);
  return hashed_bytes_;
}

}  // namespace transfer
