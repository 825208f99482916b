// The exports of libstagelog.so: thin shells over the one GameLogManager of the process.
#include "GameLogManager/stagelog.h"

#include <cstring>
#include <string>

#include "GameLogManager/game_log_manager.h"
#include "platform/text.h"

namespace {

// As a function-local static, the manager is built once even if exports race on the first call,
// and its constructor reads the machine id at that moment.
stagelog::GameLogManager& Manager() {
  // Created on the first call of any export, destroyed when the library is unloaded.
  static stagelog::GameLogManager manager(stagelog::DefaultMachineSources(), stagelog::NewCurlSender());
  return manager;
}

// A non-null text must be null-terminated. The view points into the caller's memory and is used
// only during the call.
std::u16string_view Wide(const char16_t* text) { return text == nullptr ? std::u16string_view() : std::u16string_view(text); }

std::u16string FromUtf8(const char* text) {
  return text == nullptr ? std::u16string() : platform::Utf8ToUtf16(text);
}

}  // namespace

int InitializeGameLogManagerW(const char16_t* game_code, const char16_t* base_url, const char16_t* session_id) {
  return Manager().Initialize(Wide(game_code), Wide(base_url), Wide(session_id));
}

// The converted temporaries live until the end of the full expression, so the views Initialize
// receives stay valid for the whole call.
int InitializeGameLogManagerA(const char* game_code, const char* base_url, const char* session_id) {
  return Manager().Initialize(FromUtf8(game_code), FromUtf8(base_url), FromUtf8(session_id));
}

void FinalizeGameLogManager(void) { Manager().Finalize(); }

int WriteStageLogW(int32_t stage, const char16_t* comment) { return Manager().WriteStage(stage, Wide(comment)); }
int WriteStageLogA(int32_t stage, const char* comment) { return Manager().WriteStage(stage, FromUtf8(comment)); }
int WriteErrorLogW(int32_t error, const char16_t* comment) { return Manager().WriteError(error, Wide(comment)); }
int WriteErrorLogA(int32_t error, const char* comment) { return Manager().WriteError(error, FromUtf8(comment)); }

char16_t* GetSessionIDW(char16_t* buffer, int32_t capacity) {
  if (buffer == nullptr || capacity == 0) return buffer;
  if (capacity < 0) {
    buffer[0] = u'\0';
    return buffer;
  }
  const std::u16string& sid = Manager().SessionId();
  // The copy is cut to leave room for the terminator. With the session id "12345" and capacity 4,
  // the buffer gets "123".
  size_t n = std::min(sid.size(), static_cast<size_t>(capacity) - 1);
  std::memcpy(buffer, sid.data(), n * sizeof(char16_t));
  buffer[n] = u'\0';
  return buffer;
}

char* GetSessionIDA(char* buffer, int32_t capacity) {
  if (buffer == nullptr || capacity == 0) return buffer;
  if (capacity < 0) {
    buffer[0] = '\0';
    return buffer;
  }
  const std::string sid = platform::Utf16ToUtf8(Manager().SessionId());
  size_t n = std::min(sid.size(), static_cast<size_t>(capacity) - 1);
  // A cut inside a multibyte character would leave a broken one at the end: cut before it.
  while (n > 0 && n < sid.size() && (static_cast<unsigned char>(sid[n]) & 0xC0) == 0x80) --n;
  std::memcpy(buffer, sid.data(), n);
  buffer[n] = '\0';
  return buffer;
}

void SetQuarnSN(uint32_t low, uint32_t high) {
  // high fills the top 32 bits, so low 5 and high 1 give 4294967301. A high half of 0x80000000 or
  // more makes the owner id negative.
  Manager().SetOwnerId(static_cast<int64_t>(static_cast<uint64_t>(high) << 32 | low));
}

void SetUserSN(uint32_t low, uint32_t high) { SetQuarnSN(low, high); }

// The text is copied, and it is appended as "uid=" to every URL written afterwards.
void SetUserIDW(const char16_t* user_id) { Manager().SetUserId(Wide(user_id)); }
void SetUserIDA(const char* user_id) { Manager().SetUserId(FromUtf8(user_id)); }
