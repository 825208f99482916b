// The entry points of the publisher's login SDK library (libqmcogame.so), as the launcher imports
// them at load time. The library is outside the launcher; this is the whole contract besides the
// frames of qm_stream.h.
#pragma once

#include <cstdint>

extern "C" {

// Hands a request frame to the SDK. cryptor_id is the scrambler identifier of the request. On
// entry *reply points at a caller buffer of *reply_capacity bytes; the SDK writes its reply frame
// there, or points *reply at a frame of its own (release it with QMCO_MemoryFree) and sets
// *reply_capacity to that frame's size. 1: a reply frame is available; anything else: failure.
int QMCO_CallQMFunction(uint32_t code, const uint8_t* request, uint32_t cryptor_id, uint8_t** reply,
                        uint32_t* reply_capacity);
// Releases a reply frame that the SDK allocated itself.
void QMCO_MemoryFree(void* reply);
// Non-zero on success; on failure *error_a and *error_b (preset to 0 by the caller) say why.
int QMCO_SetLocaleAndRegion(int32_t locale, int32_t region, int32_t* error_a, int32_t* error_b);
// Imported, never called by the launcher.
int QMCO_SetPatchOption(int32_t option);
int QMCO_SetVersionFileUrlW(const char16_t* url);

// The auth-closed callback the SDK calls, on a thread of its own, when the session ends.
typedef void (*QMCO_AuthClosedCallback)(int32_t reason);
}

namespace launcher {

// The SDK entry points the bridge calls; tests swap in fakes.
struct QmcoEntryPoints {
  int (*call)(uint32_t, const uint8_t*, uint32_t, uint8_t**, uint32_t*);
  void (*memory_free)(void*);
  int (*set_locale_and_region)(int32_t, int32_t, int32_t*, int32_t*);
};

// The entry points of the linked library.
QmcoEntryPoints LinkedQmcoEntryPoints();

}  // namespace launcher
