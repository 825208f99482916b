// libstagelog.so: stage and error reports of a game client to the publisher's game-log web
// service. Reports are queued (at most 8 waiting) and sent by the library's own thread, so a caller
// never waits for the network. "W" flavours take UTF-16 text, "A" flavours UTF-8; a null text
// counts as empty. Initialise, finalise and the setters are called from one thread; writes may come
// from any thread.
#pragma once

#include <cstdint>

#define STAGELOG_API extern "C" __attribute__((visibility("default")))

// Non-zero on success. 0 when already initialised, when the base URL is empty, or when the
// sender could not be started. A blank session id or "%SID%" makes the library generate one.
STAGELOG_API int InitializeGameLogManagerW(const char16_t* game_code, const char16_t* base_url,
                                           const char16_t* session_id);
STAGELOG_API int InitializeGameLogManagerA(const char* game_code, const char* base_url, const char* session_id);
// Stops the sender (waiting for it); requests still queued stay queued.
STAGELOG_API void FinalizeGameLogManager(void);
// Non-zero when queued; 0 when not initialised or 8 requests are already waiting.
STAGELOG_API int WriteStageLogW(int32_t stage, const char16_t* comment);
STAGELOG_API int WriteStageLogA(int32_t stage, const char* comment);
STAGELOG_API int WriteErrorLogW(int32_t error, const char16_t* comment);
STAGELOG_API int WriteErrorLogA(int32_t error, const char* comment);
// Copies at most capacity - 1 characters and a terminator; capacity 0 leaves the buffer untouched,
// a negative capacity makes it empty. Returns buffer.
STAGELOG_API char16_t* GetSessionIDW(char16_t* buffer, int32_t capacity);
STAGELOG_API char* GetSessionIDA(char* buffer, int32_t capacity);
// The owner id (player number) as two 32-bit halves. SetUserSN is the same function.
STAGELOG_API void SetQuarnSN(uint32_t low, uint32_t high);
STAGELOG_API void SetUserSN(uint32_t low, uint32_t high);
STAGELOG_API void SetUserIDW(const char16_t* user_id);
STAGELOG_API void SetUserIDA(const char* user_id);
