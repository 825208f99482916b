/*
 * Issues and checks signed passport tokens. IssueToken joins the pieces with ':' and appends
 * Sign's hex HMAC. CheckToken finds the token in the text, splits off the signature at the last
 * ':', checks the four body pieces, recomputes the signature, and only then tests expiry and then
 * user and serial, so each token gets exactly one reason. ReadSecretFile supplies the trimmed
 * secret.
 */
#include "standins/qmcogame/auth_token.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <vector>

namespace qmco {
namespace {

// The 32-byte HMAC-SHA256 becomes 64 lower-case hex digits, high nibble first: byte 0xA3 gives
// "a3".
std::string Sign(std::string_view secret, std::string_view text) {
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int mac_len = 0;
  HMAC(EVP_sha256(), secret.data(), static_cast<int>(secret.size()),
       reinterpret_cast<const unsigned char*>(text.data()), text.size(), mac, &mac_len);
  static const char kHex[] = "0123456789abcdef";
  std::string hex;
  for (unsigned int i = 0; i < mac_len; ++i) {
    hex.push_back(kHex[mac[i] >> 4]);
    hex.push_back(kHex[mac[i] & 15]);
  }
  return hex;
}

bool ParseInt(std::string_view text, int64_t* out) {
  // Only 1 to 18 digits pass, so the value stays below 10^18 and cannot overflow int64_t; there is
  // no sign, so a negative expiry counts as malformed.
  if (text.empty() || text.size() > 18) return false;
  int64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  *out = v;
  return true;
}

}  // namespace

std::string IssueToken(std::string_view secret, std::string_view user, uint32_t serial,
                       int64_t expiry_unix) {
  std::string body = "QP12:" + std::string(user) + ":" + std::to_string(expiry_unix) + ":" +
                     std::to_string(serial);
  return body + ":" + Sign(secret, body);
}

TokenCheck CheckToken(std::string_view secret, std::string_view text, int64_t now_unix,
                      std::string_view expected_user, uint32_t expected_serial) {
  std::string_view token;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find(' ', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view arg = text.substr(pos, end - pos);
    // Only the first "QP" argument is checked; any later one is ignored.
    if (arg.substr(0, 2) == "QP") {
      token = arg;
      break;
    }
    pos = end + 1;
  }
  if (token.empty()) return TokenCheck::kMissing;
  size_t last = token.rfind(':');
  // With an empty secret, every token is reported as malformed.
  if (last == std::string_view::npos || secret.empty()) return TokenCheck::kMalformed;
  std::string_view body = token.substr(0, last);
  std::string_view signature = token.substr(last + 1);
  std::vector<std::string_view> pieces;
  // Splits on every ':', so "QP12:demo:99:5" gives four pieces, while a user name containing ':'
  // gives more and is rejected.
  for (size_t p = 0;;) {
    size_t q = body.find(':', p);
    pieces.push_back(body.substr(p, q == std::string_view::npos ? std::string_view::npos : q - p));
    if (q == std::string_view::npos) break;
    p = q + 1;
  }
  int64_t expiry = 0, serial = 0;
  if (pieces.size() != 4 || pieces[0] != "QP12" || pieces[1].empty() || !ParseInt(pieces[2], &expiry) ||
      !ParseInt(pieces[3], &serial)) {
    return TokenCheck::kMalformed;
  }
  std::string expected = Sign(secret, body);
  // The lengths are compared first, so CRYPTO_memcmp only reads buffers of equal size, in time
  // that does not depend on where they differ.
  if (signature.size() != expected.size() ||
      CRYPTO_memcmp(signature.data(), expected.data(), expected.size()) != 0) {
    return TokenCheck::kForged;
  }
  // An expiry equal to now_unix already counts as expired.
  if (expiry <= now_unix) return TokenCheck::kExpired;
  if (pieces[1] != expected_user || serial != static_cast<int64_t>(expected_serial)) {
    return TokenCheck::kOtherUser;
  }
  return TokenCheck::kValid;
}

std::string ReadSecretFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::string();
  std::ostringstream text;
  text << in.rdbuf();
  std::string s = text.str();
  const char* blanks = " \t\r\n";
  size_t b = s.find_first_not_of(blanks);
  if (b == std::string::npos) return std::string();
  size_t e = s.find_last_not_of(blanks);
  return s.substr(b, e - b + 1);
}

}  // namespace qmco
