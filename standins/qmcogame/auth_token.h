// The authentication text that the local publisher server issues and the stand-in login SDK
// accepts: a passport token "QP12:<user>:<expiry>:<serial>:<signature>", where expiry is a Unix
// time in seconds and signature is the lower-case hex HMAC-SHA256, under a secret both sides
// share, of everything before the last ":". Being a passport token, it also carries the player
// number that the game log library reads from the command line.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace qmco {

enum class TokenCheck {
  kValid = 0,
  kMissing,    // no "QP" argument
  kMalformed,  // wrong number or form of pieces
  kForged,     // the signature does not match
  kExpired,
  kOtherUser,  // signed, but for another user
};

std::string IssueToken(std::string_view secret, std::string_view user, uint32_t serial,
                       int64_t expiry_unix);

// Looks for the first space-separated argument of text that begins with "QP" and checks it.
TokenCheck CheckToken(std::string_view secret, std::string_view text, int64_t now_unix,
                      std::string_view expected_user, uint32_t expected_serial);

// Reads a secret file: its text with white space trimmed at both ends; empty when unreadable.
std::string ReadSecretFile(const std::string& path);

}  // namespace qmco
