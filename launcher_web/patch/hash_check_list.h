// The signed list of protected files: the "CheckHash" section of "version.ini". Its entries are
// packed (sorted by path with A-Z folded, 600 bytes each in UTF-16LE), digested with MD5, and the
// 16 digest bytes are signed with RSA (PKCS#1 v1.5, a DigestInfo that names SHA-1 but carries the
// MD5 bytes, as OpenSSL 0.9.8's RSA_sign wrote it).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "launcher_web/patch/ini_document.h"

namespace patch {

class HashCheckList {
 public:
  struct Entry {
    std::string path;   // relative to the working folder (UTF-8)
    std::string value;  // lower-case MD5 hex, or "0" for a file that must not exist
  };

  virtual ~HashCheckList() = default;

  // Reads the "CheckHash" section: 1, or 0 when a part is missing or malformed.
  int Load(const IniDocument& document);
  // 1 valid, 0 digest or signature mismatch, -1 when the digest or the key cannot be processed.
  // key: a DER RSAPublicKey (PKCS#1).
  int Verify(const uint8_t* key, size_t key_length);
  // Publishing side: packs, digests and signs the entries with a DER RSAPrivateKey (PKCS#1) and
  // writes the "CheckHash" section into the INI file at path (replacing one that is there,
  // keeping everything else). 1 on success, 0 on a failed signature, -1 on other failures.
  int Sign(const uint8_t* private_key, size_t key_length, const std::string& path);

  void Clear() { entries_.clear(); packed_.clear(); }
  void Add(std::string path, std::string value) { entries_.push_back({std::move(path), std::move(value)}); }
  const std::vector<Entry>& entries() const { return entries_; }
  bool packed() const { return packed_valid_; }

  // The packed block and its MD5 (lower-case hex); false when it cannot be made.
  bool Pack(std::string* digest_hex, uint8_t digest[16]);
  const std::string& packed_bytes() const { return packed_; }

  // The block that the RSA signature covers: DER DigestInfo { SHA-1 id, NULL, OCTET STRING(16) }.
  static std::string DigestInfo(const uint8_t digest[16]);

 private:
  std::vector<Entry> entries_;
  std::string expected_digest_;
  std::string signature_;
  std::string packed_;
  bool packed_valid_ = false;
};

// Writes (or replaces) one section of an INI file with keys in the given order; other sections
// stay as they are. The file is written as 8-bit text with CRLF line ends.
bool WriteIniSection(const std::string& path, const std::string& section,
                     const std::vector<std::pair<std::string, std::string>>& keys);

}  // namespace patch
