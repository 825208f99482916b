/*
 * Checks and writes the signature trailer of signed files and parses and formats the 64-bit
 * versions they carry. LoadPublicKey accepts only Ed25519 keys, and VerifyImage checks the magic,
 * then the trailer size, then the signature over content plus version in a memory image.
 * VerifyDescriptor maps a descriptor for VerifyImage. VerifiedFile::FromDescriptor first copies
 * the source into a sealed memfd and verifies that copy, so the descriptor it keeps holds exactly
 * the checked bytes. SignBytes appends the same trailer VerifyImage reads.
 */
#include "platform/signed_file.h"

#include <errno.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <sys/mman.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <memory>

#include "code_key.h"  // generated from the build settings

namespace platform {
namespace {

// 2^31 - 1 bytes; larger files are refused before any mapping or copying.
constexpr int64_t kMaxSignedFileSize = (int64_t{1} << 31) - 1;
constexpr size_t kVersionOffsetFromEnd = kSignatureTrailerSize;  // the version opens the trailer
constexpr size_t kEd25519RawKeySize = 32;

using PkeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using MdCtxPtr = std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)>;

// Byte 7 is shifted in first and ends in the top bits, giving little-endian order.
uint64_t LoadLe64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

uint32_t LoadLe32(const uint8_t* p) {
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

// Appends the low byte first, the order LoadLe32 and LoadLe64 read back.
void StoreLe(std::string* out, uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out->push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

PkeyPtr LoadPublicKey(std::string_view key) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(key.data());
  EVP_PKEY* pkey = nullptr;
  // Exactly 32 bytes are always taken as a raw Ed25519 key; any other length is parsed as DER
  // SubjectPublicKeyInfo.
  if (key.size() == kEd25519RawKeySize) {
    pkey = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, bytes, key.size());
  } else {
    const unsigned char* p = bytes;
    pkey = d2i_PUBKEY(nullptr, &p, static_cast<long>(key.size()));
    // Only Ed25519 is trusted: an RSA key handed in by mistake must not verify anything.
    if (pkey != nullptr && EVP_PKEY_get_id(pkey) != EVP_PKEY_ED25519) {
      EVP_PKEY_free(pkey);
      pkey = nullptr;
    }
  }
  return PkeyPtr(pkey, &EVP_PKEY_free);
}

// Verifies a whole signed image in memory.
int VerifyImage(const uint8_t* data, size_t size, const EVP_PKEY* key, uint64_t* version,
                int64_t* content_size) {
  if (size < kSignatureTrailerSize) return kSignatureMissing;
  // The trailer holds the version at +0, signature at +8, trailer size at +72 and magic at +76. A
  // 100-byte content gives a 184-byte file with the trailer at 100, 108 signed bytes and content
  // size 100.
  const uint8_t* trailer = data + size - kVersionOffsetFromEnd;
  // A wrong magic or trailer size counts as a missing signature, not an invalid one, which tells
  // unsigned files apart from altered ones.
  if (std::memcmp(data + size - 8, kSignatureMagic, 8) != 0) return kSignatureMissing;
  if (LoadLe32(trailer + 8 + kSignatureSize) != kSignatureTrailerSize) return kSignatureMissing;
  const uint8_t* signature = trailer + 8;
  size_t signed_length = size - kSignatureTrailerSize + 8;  // content and version
  MdCtxPtr ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  if (!ctx) return kSignatureInvalid;
  // Ed25519 takes no separate digest, hence the null digest and the one-shot EVP_DigestVerify over
  // the whole signed range.
  if (EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, const_cast<EVP_PKEY*>(key)) != 1) {
    return kSignatureBadKey;
  }
  if (EVP_DigestVerify(ctx.get(), signature, kSignatureSize, data, signed_length) != 1) {
    return kSignatureInvalid;
  }
  // The outputs are written only after the signature holds.
  if (version != nullptr) *version = LoadLe64(trailer);
  if (content_size != nullptr) *content_size = static_cast<int64_t>(size - kSignatureTrailerSize);
  return kSignatureOk;
}

// Copies everything behind source into a new in-memory file and seals it against any change.
int SealedCopy(int source, int* out) {
  struct stat st {};
  if (fstat(source, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > kMaxSignedFileSize) {
    return kSignatureOpenFailed;
  }
  // MFD_ALLOW_SEALING is needed for the seals added below; MFD_CLOEXEC keeps the copy out of
  // programs started with exec.
  int copy = memfd_create("orna-verified", MFD_CLOEXEC | MFD_ALLOW_SEALING);
  if (copy < 0) return kSignatureCopyFailed;
  off_t offset = 0;
  bool ok = true;
  while (ok) {
    // Copies up to 1 GiB per call from a local offset, leaving the source's file position
    // untouched; EINTR retries, an error fails, and 0 marks the end.
    ssize_t n = sendfile(copy, source, &offset, 1 << 30);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) ok = false;
    if (n <= 0) break;
  }
  // The copy is what gets verified and used; sealing makes it immutable for every holder.
  if (ok && fcntl(copy, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL) != 0) {
    ok = false;
  }
  if (!ok) {
    close(copy);
    return kSignatureCopyFailed;
  }
  *out = copy;
  return kSignatureOk;
}

}  // namespace

const char* SignatureCodeText(int code) {
  switch (code) {
    case kSignatureOk: return "signature valid";
    case kSignatureOpenFailed: return "file cannot be read";
    case kSignatureMissing: return "signature missing";
    case kSignatureInvalid: return "signature not valid";
    case kSignatureBadKey: return "public key unusable";
    case kSignatureCopyFailed: return "sealed copy failed";
  }
  return "unknown";
}

// A view spanning the whole compiled-in key array, valid for the program's lifetime.
std::string_view BuildCodeSigningKey() {
  return std::string_view(reinterpret_cast<const char*>(kCodeSigningPublicKey),
                          sizeof(kCodeSigningPublicKey));
}

// A malformed compiled-in version text gives 0.
uint64_t OwnLauncherVersion() { return ParseVersion(kLauncherVersionText); }

int VerifyDescriptor(int fd, std::string_view public_key, uint64_t* version, int64_t* content_size) {
  // The key is checked first, so an unusable key is reported even for a file that cannot be read.
  PkeyPtr key = LoadPublicKey(public_key);
  if (!key) return kSignatureBadKey;
  struct stat st {};
  if (fd < 0 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > kMaxSignedFileSize) {
    return kSignatureOpenFailed;
  }
  size_t size = static_cast<size_t>(st.st_size);
  // Shorter files are refused here, before a mapping is requested.
  if (size < kSignatureTrailerSize) return kSignatureMissing;
  // Ed25519 hashes the message twice over, so it needs it whole: a read-only mapping costs no
  // copy.
  void* view = mmap(nullptr, size, PROT_READ, MAP_PRIVATE | MAP_POPULATE, fd, 0);
  if (view == MAP_FAILED) return kSignatureOpenFailed;
  int rc = VerifyImage(static_cast<const uint8_t*>(view), size, key.get(), version, content_size);
  munmap(view, size);
  return rc;
}

VerifiedFile::~VerifiedFile() {
  if (fd_ >= 0) close(fd_);
}

VerifiedFile::VerifiedFile(VerifiedFile&& other) noexcept
    : fd_(other.fd_), version_(other.version_), content_size_(other.content_size_) {
  // The moved-from object gives up its descriptor, so only one destructor closes it.
  other.fd_ = -1;
}

VerifiedFile& VerifiedFile::operator=(VerifiedFile&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) close(fd_);
    fd_ = other.fd_;
    version_ = other.version_;
    content_size_ = other.content_size_;
    other.fd_ = -1;
  }
  return *this;
}

int VerifiedFile::FromDescriptor(int source, std::string_view public_key, VerifiedFile* out) {
  if (source < 0) return kSignatureOpenFailed;
  // Checking the key first avoids building a sealed copy that could never verify.
  if (!LoadPublicKey(public_key)) return kSignatureBadKey;
  int copy = -1;
  int rc = SealedCopy(source, &copy);
  if (rc != kSignatureOk) return rc;
  VerifiedFile file;
  // From here file owns the copy, so a failed verification closes it when file is destroyed.
  file.fd_ = copy;
  rc = VerifyDescriptor(copy, public_key, &file.version_, &file.content_size_);
  if (rc != kSignatureOk) return rc;
  *out = std::move(file);
  return kSignatureOk;
}

int VerifiedFile::Open(const std::string& path, std::string_view public_key, VerifiedFile* out) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return kSignatureOpenFailed;
  int rc = FromDescriptor(fd, public_key, out);
  // The descriptor opened for the path is closed; the sealed copy does not depend on it.
  close(fd);
  return rc;
}

std::string VerifiedFile::ProcPath() const { return "/proc/self/fd/" + std::to_string(fd_); }

bool SignBytes(std::string* content, uint64_t version, std::string_view private_key,
               std::string* error) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(private_key.data());
  PkeyPtr key(d2i_AutoPrivateKey(nullptr, &p, static_cast<long>(private_key.size())), &EVP_PKEY_free);
  if (!key || EVP_PKEY_get_id(key.get()) != EVP_PKEY_ED25519) {
    *error = "the private key is not a DER Ed25519 key";
    return false;
  }
  // The version is appended before signing because the signature covers content and version
  // together.
  StoreLe(content, version, 8);
  unsigned char signature[kSignatureSize];
  size_t signature_size = sizeof(signature);
  MdCtxPtr ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1 ||
      EVP_DigestSign(ctx.get(), signature, &signature_size,
                     reinterpret_cast<const unsigned char*>(content->data()), content->size()) != 1 ||
      signature_size != kSignatureSize) {
    // Removes the 8 version bytes again, leaving content as it was.
    content->resize(content->size() - 8);
    *error = "signing failed";
    return false;
  }
  content->append(reinterpret_cast<const char*>(signature), kSignatureSize);
  // Trailer size 84, then the 8 magic characters without the array's terminating NUL: 8 + 64 + 4 +
  // 8 bytes.
  StoreLe(content, kSignatureTrailerSize, 4);
  content->append(kSignatureMagic, 8);
  return true;
}

bool GenerateCodeSigningKeys(std::string* private_der, std::string* public_der, std::string* error) {
  PkeyPtr key(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"), &EVP_PKEY_free);
  if (!key) {
    *error = "Ed25519 key generation failed";
    return false;
  }
  // With a null out pointer the i2d functions allocate the buffer, which is freed with
  // OPENSSL_free.
  unsigned char* out = nullptr;
  int n = i2d_PrivateKey(key.get(), &out);  // PKCS#8 for Ed25519
  if (n <= 0) {
    *error = "the private key cannot be written";
    return false;
  }
  private_der->assign(reinterpret_cast<char*>(out), static_cast<size_t>(n));
  OPENSSL_free(out);
  out = nullptr;
  n = i2d_PUBKEY(key.get(), &out);
  if (n <= 0) {
    *error = "the public key cannot be written";
    return false;
  }
  public_der->assign(reinterpret_cast<char*>(out), static_cast<size_t>(n));
  OPENSSL_free(out);
  return true;
}

uint64_t GetFileVersion(const std::string& path, std::string_view public_key) {
  // An unopenable file or any failed check gives 0, the same as a signed version 0.
  if (path.empty()) return OwnLauncherVersion();
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  uint64_t version = 0;
  int rc = VerifyDescriptor(fd, public_key, &version);
  close(fd);
  return rc == kSignatureOk ? version : 0;
}

uint64_t ParseVersion(std::string_view text) {
  uint64_t result = 0;
  uint32_t part = 0;
  int index = 0;  // the part being read, 0..3
  // Stepping one past the end reads a virtual '.', which stores the last part.
  for (size_t i = 0; i <= text.size(); ++i) {
    char c = i < text.size() ? text[i] : '.';
    if (c == ' ' || c == '\t') continue;
    if (c >= '0' && c <= '9') {
      part = part * 10 + static_cast<uint32_t>(c - '0');
      // Checked after each digit, so part cannot overflow 32 bits.
      if (part > 0xFFFF) return 0;
      continue;
    }
    if (c != '.') return 0;
    result |= uint64_t{part} << (48 - 16 * index);
    part = 0;
    if (++index == 4) break;  // what follows the fourth part is not read
  }
  return result;
}

std::string FormatVersion(uint64_t version) {
  return std::to_string(version >> 48) + "." + std::to_string((version >> 32) & 0xFFFF) + "." +
         std::to_string((version >> 16) & 0xFFFF) + "." + std::to_string(version & 0xFFFF);
}

}  // namespace platform
