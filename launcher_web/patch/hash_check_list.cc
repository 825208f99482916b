/*
 * Loads, packs, verifies and signs the list of protected files kept in an INI "CheckHash" section.
 * Load reads the expected hex digest, the hex-decoded signature and the file/value pairs. Verify
 * and Sign both call Pack, which builds the sorted fixed-size UTF-16LE block and its MD5, and then
 * check or produce an RSA PKCS#1 v1.5 signature over DigestInfo of that digest. Sign writes the
 * result back through WriteIniSection, which replaces one section of a file via a temporary file
 * and a rename.
 */
#include "launcher_web/patch/hash_check_list.h"

#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cstring>
#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>

#include "platform/text.h"

namespace patch {
namespace {

// Each slot holds 260 path units at 2 bytes (bytes 0-519) plus 40 value units at 2 bytes (bytes
// 520-599): 520 + 80 = 600.
constexpr size_t kEntrySize = 600;
constexpr size_t kPathUnits = 260;
constexpr size_t kValueUnits = 40;

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Only ASCII A-Z are folded. Every other unit, including non-ASCII letters, keeps its code and
// sorts by it.
std::u16string FoldedUnits(const std::u16string& s) {
  std::u16string out = s;
  for (char16_t& c : out) {
    if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c - u'A' + u'a');
  }
  return out;
}

struct PkeyDeleter {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CtxDeleter {
  void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};

}  // namespace

// The result is 31 bytes: the fixed 15-byte prefix followed by the 16 digest bytes. Sign signs
// this block, and Verify compares the recovered block against it.
std::string HashCheckList::DigestInfo(const uint8_t digest[16]) {
  static const uint8_t kPrefix[] = {0x30, 0x1d, 0x30, 0x09, 0x06, 0x05, 0x2b, 0x0e,
                                    0x03, 0x02, 0x1a, 0x05, 0x00, 0x04, 0x10};
  std::string out(reinterpret_cast<const char*>(kPrefix), sizeof(kPrefix));
  out.append(reinterpret_cast<const char*>(digest), 16);
  return out;
}

int HashCheckList::Load(const IniDocument& document) {
  // Earlier entries, digest and signature are dropped first, so a return of 0 always leaves no
  // entries.
  Clear();
  packed_valid_ = false;
  expected_digest_.clear();
  signature_.clear();
  const IniDocument::Section* section = document.FindSection("CheckHash");
  auto get = [&](const std::string& key) {
    const IniDocument::Key* k = document.FindKey(section, key);
    return k != nullptr ? k->value : std::string();
  };
  int32_t count = 0;
  // A missing count means 0 entries, and a zero or negative count reads no file keys.
  if (const IniDocument::Key* k = document.FindKey(section, "count")) {
    count = platform::ParseDecimalPrefix(k->value);
  }
  std::string hash = get("hash");
  if (hash.empty()) return 0;
  expected_digest_ = hash.substr(0, kValueUnits - 1);
  std::string signature = get("signature");
  if (signature.empty()) return 0;
  // Each pair of hex digits becomes one byte, e.g. "a0" gives 0xA0. A trailing odd digit is
  // ignored, and any non-hex digit rejects the load.
  for (size_t i = 0; i + 1 < signature.size(); i += 2) {
    int high = HexValue(signature[i]), low = HexValue(signature[i + 1]);
    if (high < 0 || low < 0) return 0;
    signature_.push_back(static_cast<char>(high << 4 | low));
  }
  // Keys file0/value0 up to file{count-1}/value{count-1} must all be present and non-empty, or the
  // whole list is discarded.
  for (int32_t i = 0; i < count; ++i) {
    std::string path = get("file" + std::to_string(i));
    std::string value = get("value" + std::to_string(i));
    if (path.empty() || value.empty()) {
      Clear();
      return 0;
    }
    entries_.push_back({path, value});
  }
  return 1;
}

bool HashCheckList::Pack(std::string* digest_hex, uint8_t digest[16]) {
  // The flag is cleared first, so packed() stays false after any failure below.
  packed_valid_ = false;
  std::vector<std::pair<std::u16string, std::u16string>> units;
  units.reserve(entries_.size());
  for (const Entry& e : entries_) {
    units.emplace_back(platform::Utf8ToUtf16(e.path), platform::Utf8ToUtf16(e.value));
  }
  // stable_sort keeps entries whose paths differ only in A-Z case in the order they were added, so
  // the block and its digest are reproducible.
  std::stable_sort(units.begin(), units.end(), [](const auto& a, const auto& b) {
    return FoldedUnits(a.first) < FoldedUnits(b.first);
  });
  try {
    // assign fills every slot with zeros, so shorter paths and values are zero-padded. Longer ones
    // are cut to 260 and 40 units.
    packed_.assign(units.size() * kEntrySize, '\0');
  } catch (const std::bad_alloc&) {
    return false;
  }
  for (size_t k = 0; k < units.size(); ++k) {
    char* slot = packed_.data() + k * kEntrySize;
    const std::u16string& path = units[k].first;
    const std::u16string& value = units[k].second;
    for (size_t i = 0; i < std::min(path.size(), kPathUnits); ++i) {
      // Units are stored little-endian: u'A' (0x0041) becomes the bytes 0x41, 0x00.
      slot[2 * i] = static_cast<char>(path[i] & 0xFF);
      slot[2 * i + 1] = static_cast<char>(path[i] >> 8);
    }
    for (size_t i = 0; i < std::min(value.size(), kValueUnits); ++i) {
      slot[520 + 2 * i] = static_cast<char>(value[i] & 0xFF);
      slot[520 + 2 * i + 1] = static_cast<char>(value[i] >> 8);
    }
  }
  unsigned int size = 0;
  if (EVP_Digest(packed_.data(), packed_.size(), digest, &size, EVP_md5(), nullptr) != 1 ||
      size != 16) {
    return false;
  }
  static const char kDigits[] = "0123456789abcdef";
  digest_hex->clear();
  for (int i = 0; i < 16; ++i) {
    digest_hex->push_back(kDigits[digest[i] >> 4]);
    digest_hex->push_back(kDigits[digest[i] & 0xF]);
  }
  packed_valid_ = true;
  return true;
}

int HashCheckList::Verify(const uint8_t* key, size_t key_length) {
  std::string digest_hex;
  uint8_t digest[16];
  if (!Pack(&digest_hex, digest)) return -1;
  // The comparison is exact, so the stored hash must be in the same lower-case hex that Pack
  // writes.
  if (digest_hex != expected_digest_) return 0;
  // d2i_PublicKey advances its pointer argument, hence the copy p instead of key.
  const unsigned char* p = key;
  std::unique_ptr<EVP_PKEY, PkeyDeleter> pkey(
      d2i_PublicKey(EVP_PKEY_RSA, nullptr, &p, static_cast<long>(key_length)));
  if (!pkey) return -1;
  std::unique_ptr<EVP_PKEY_CTX, CtxDeleter> ctx(EVP_PKEY_CTX_new(pkey.get(), nullptr));
  if (!ctx || EVP_PKEY_verify_recover_init(ctx.get()) != 1 ||
      EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) != 1) {
    return -1;
  }
  // Recover the signed block and compare it byte for byte with the expected DigestInfo.
  std::vector<unsigned char> recovered(static_cast<size_t>(EVP_PKEY_get_size(pkey.get())));
  size_t recovered_length = recovered.size();
  if (EVP_PKEY_verify_recover(ctx.get(), recovered.data(), &recovered_length,
                              reinterpret_cast<const unsigned char*>(signature_.data()),
                              signature_.size()) != 1) {
    // A signature that cannot be recovered under the key counts as a mismatch (0), not as a
    // processing failure (-1).
    return 0;
  }
  std::string expected = DigestInfo(digest);
  // Both the recovered length and every byte must match the 31-byte DigestInfo.
  return recovered_length == expected.size() &&
                 std::memcmp(recovered.data(), expected.data(), expected.size()) == 0
             ? 1
             : 0;
}

int HashCheckList::Sign(const uint8_t* private_key, size_t key_length, const std::string& path) {
  std::string digest_hex;
  uint8_t digest[16];
  if (!Pack(&digest_hex, digest)) return -1;
  const unsigned char* p = private_key;
  std::unique_ptr<EVP_PKEY, PkeyDeleter> pkey(
      d2i_PrivateKey(EVP_PKEY_RSA, nullptr, &p, static_cast<long>(key_length)));
  if (!pkey) return -1;
  std::unique_ptr<EVP_PKEY_CTX, CtxDeleter> ctx(EVP_PKEY_CTX_new(pkey.get(), nullptr));
  if (!ctx || EVP_PKEY_sign_init(ctx.get()) != 1 ||
      EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) != 1) {
    return -1;
  }
  std::string block = DigestInfo(digest);
  size_t length = 0;
  // The first call, with a null buffer, only reports the signature length, which sizes the buffer
  // for the second call.
  if (EVP_PKEY_sign(ctx.get(), nullptr, &length, reinterpret_cast<const unsigned char*>(block.data()),
                    block.size()) != 1) {
    return 0;
  }
  std::vector<unsigned char> signature(length);
  if (EVP_PKEY_sign(ctx.get(), signature.data(), &length,
                    reinterpret_cast<const unsigned char*>(block.data()), block.size()) != 1) {
    return 0;
  }
  std::string hex;
  char byte[3];
  for (size_t i = 0; i < length; ++i) {
    std::snprintf(byte, sizeof(byte), "%02x", signature[i]);
    hex += byte;
  }
  // count, hash and signature come first, then file{i}/value{i} in the order the entries were
  // added, not the packed order. These are the key names Load reads back.
  std::vector<std::pair<std::string, std::string>> keys = {
      {"count", std::to_string(entries_.size())}, {"hash", digest_hex}, {"signature", hex}};
  for (size_t i = 0; i < entries_.size(); ++i) {
    keys.emplace_back("file" + std::to_string(i), entries_[i].path);
    keys.emplace_back("value" + std::to_string(i), entries_[i].value);
  }
  return WriteIniSection(path, "CheckHash", keys) ? 1 : -1;
}

bool WriteIniSection(const std::string& path, const std::string& section,
                     const std::vector<std::pair<std::string, std::string>>& keys) {
  std::string existing;
  {
    // A missing or unreadable file reads as empty text, so the new section becomes the whole file.
    std::ifstream in(path, std::ios::binary);
    std::stringstream content;
    content << in.rdbuf();
    existing = content.str();
  }
  // Keep every line outside the section being written.
  std::vector<std::string> kept;
  std::istringstream lines(existing);
  std::string line;
  bool inside = false;
  while (std::getline(lines, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    size_t first = line.find_first_not_of(" \t");
    // Each header line starts or ends the skipped region. Every header matching section, compared
    // with A-Z folded, is dropped, so duplicate sections collapse into the one written at the end.
    // A '[' without ']' yields an empty name.
    if (first != std::string::npos && line[first] == '[') {
      size_t close = line.find(']', first);
      std::string name = close == std::string::npos ? std::string() : line.substr(first + 1, close - first - 1);
      inside = platform::EqualsIgnoreAsciiCase(name, section);
    }
    if (!inside) kept.push_back(line);
  }
  while (!kept.empty() && kept.back().empty()) kept.pop_back();
  // One blank line separates the kept text, already stripped of trailing blank lines, from the new
  // section, which always goes last. All lines end in CRLF.
  std::string out;
  for (const std::string& l : kept) out += l + "\r\n";
  if (!out.empty()) out += "\r\n";
  out += "[" + section + "]\r\n";
  for (const auto& [key, value] : keys) out += key + "=" + value + "\r\n";
  // The full text goes to path plus ".writing" first, and the rename over path happens only after
  // a successful write and flush.
  std::string temporary = path + ".writing";
  {
    std::ofstream file(temporary, std::ios::binary | std::ios::trunc);
    if (!(file << out) || !file.flush()) return false;
  }
  return std::rename(temporary.c_str(), path.c_str()) == 0;
}

}  // namespace patch
