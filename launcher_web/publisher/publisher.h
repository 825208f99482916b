// The publisher services as the launcher shell sees them. The base class gives harmless defaults;
// the publisher implementation on the login SDK and the game log library overrides them. All
// calls come from the window thread.
#pragma once

#include <cstdint>
#include <string>

namespace launcher {

// A URL held the way the window-creation code holds it. It exists so that the two AuthUrl
// overloads, which differ in what they answer for a publisher that is not initialised, stay
// separate overloads.
struct AtlUrl {
  std::string text;
};

class Publisher {
 public:
  virtual ~Publisher() = default;

  // True when the page URL template takes its two "%s" parts from the command line.
  virtual bool UsesCommandLineUrl() { return true; }
  // Attaches to the player's authentication. False ends the launcher.
  virtual bool Initialize(const std::string& command_line) {
    (void)command_line;
    return true;
  }
  virtual bool IsInitialized() { return true; }
  // Decorates a URL for the logged-in player, in place. The window-creation form.
  virtual bool AuthUrl(AtlUrl& url) {
    (void)url;
    return false;
  }
  // -1: not available; 1: supplied; 0: this publisher does not provide it (caller falls back).
  virtual int GetUserSerial(std::string& out) {
    (void)out;
    return 0;
  }
  virtual int GetGameToken(std::string& out) {
    (void)out;
    return 0;
  }
  // Decorates a URL for the logged-in player, in place. The link-answer form.
  virtual bool AuthUrl(std::string& url) {
    (void)url;
    return false;
  }
  virtual void OnPatchStart(int32_t mode) { (void)mode; }
  virtual void OnGameStart() {}
  virtual void OnGameEvent(uint32_t code) { (void)code; }
  virtual void OnError(int32_t code) { (void)code; }
};

}  // namespace launcher
