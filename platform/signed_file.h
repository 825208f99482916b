// Signed files: the one home of the code-signature check. Every helper module and every launcher
// installer carries its own signature, appended by the publishing tool (`ornapublish sign-file`):
//
//   content (N bytes)
//   version        8 bytes, little-endian: four 16-bit parts, the first in the top 16 bits
//   signature     64 bytes: Ed25519 over every byte before it (content and version)
//   trailer size   4 bytes, little-endian: 84, the size of these four fields and the magic
//   magic          8 bytes "ORNASIG1"
//
// Executables and shared libraries keep working with the trailer at their end: neither the ELF
// loader nor the dynamic linker reads past the segments their headers name.
//
// A file is never run or loaded from its path. OpenVerified copies the bytes once into a sealed
// in-memory file (nobody can change it afterwards, not even its writer), verifies that copy and
// hands back its descriptor; the library loader and the process start take that descriptor, so
// the bytes checked are the bytes loaded or run, whatever happens to the path or the original
// file later (renamed over, symlinked, written in place).
//
// All functions may be called from any thread; they keep no state.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

inline constexpr size_t kSignatureTrailerSize = 84;
inline constexpr size_t kSignatureSize = 64;
inline constexpr char kSignatureMagic[] = "ORNASIG1";  // the last 8 bytes of a signed file

// Results of the signature check.
enum SignatureCode : int {
  kSignatureOk = 0,
  kSignatureOpenFailed = 1,  // the file cannot be opened or read (or is 2 GiB or larger)
  kSignatureMissing = 2,     // no trailer, a cut one, or one of an unknown layout
  kSignatureInvalid = 3,     // the signature does not hold for these bytes and this key
  kSignatureBadKey = 4,      // the public key is not an Ed25519 key
  kSignatureCopyFailed = 5,  // the sealed copy could not be made
};

// A short text for a code ("signature missing", ...), for tools and logs.
const char* SignatureCodeText(int code);

// The publisher's code-signing public key of this build (DER SubjectPublicKeyInfo of an Ed25519
// key, the build setting ORNA_CODE_KEY).
std::string_view BuildCodeSigningKey();

// The launcher's own version, compiled in (the build setting ORNA_LAUNCHER_VERSION).
uint64_t OwnLauncherVersion();

// Checks the bytes of an open file descriptor (read with pread/mmap, so its position does not
// matter). public_key: DER SubjectPublicKeyInfo or the 32 raw bytes of an Ed25519 key. On
// kSignatureOk *version (may be null) receives the signed version and *content_size (may be
// null) the size before the trailer.
int VerifyDescriptor(int fd, std::string_view public_key, uint64_t* version,
                     int64_t* content_size = nullptr);

// A verified, sealed in-memory copy of a signed file. Move-only; closes its descriptor.
class VerifiedFile {
 public:
  VerifiedFile() = default;
  ~VerifiedFile();
  VerifiedFile(VerifiedFile&& other) noexcept;
  VerifiedFile& operator=(VerifiedFile&& other) noexcept;
  VerifiedFile(const VerifiedFile&) = delete;
  VerifiedFile& operator=(const VerifiedFile&) = delete;

  // Copies the file behind the open descriptor source (from offset 0), seals the copy and
  // verifies it. A SignatureCode; *out is set only on kSignatureOk.
  static int FromDescriptor(int source, std::string_view public_key, VerifiedFile* out);
  // The same for a path, opened for reading (symlinks followed once, at this moment).
  static int Open(const std::string& path, std::string_view public_key, VerifiedFile* out);

  bool valid() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  uint64_t version() const { return version_; }
  int64_t content_size() const { return content_size_; }
  // "/proc/self/fd/N": a path that names exactly the sealed copy, for loaders that want a path.
  std::string ProcPath() const;

 private:
  int fd_ = -1;
  uint64_t version_ = 0;
  int64_t content_size_ = 0;
};

// Appends a signature trailer to content (the publishing side). private_key: DER PKCS#8 of an
// Ed25519 key. False with *error set when the key cannot sign.
bool SignBytes(std::string* content, uint64_t version, std::string_view private_key,
               std::string* error);

// A new Ed25519 key pair: DER PKCS#8 private key, DER SubjectPublicKeyInfo public key.
bool GenerateCodeSigningKeys(std::string* private_der, std::string* public_der, std::string* error);

// The version of a validly signed file (verified with the build's key unless another is given);
// 0 when the file is missing, unsigned, altered or signed by another key. An empty path gives
// the launcher's own compiled-in version.
uint64_t GetFileVersion(const std::string& path,
                        std::string_view public_key = BuildCodeSigningKey());

// Dotted text, up to four parts of decimal digits (spaces and tabs ignored), each at most 65535,
// filling the 16-bit words from the top; parsing stops after the fourth part. Any other
// character, or a part above 65535, gives 0.
uint64_t ParseVersion(std::string_view text);
// "A.B.C.D".
std::string FormatVersion(uint64_t version);

}  // namespace platform
