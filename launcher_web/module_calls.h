// The "call_dll_function" command's work, apart from the window: it asks the module manager for
// the module, verifies the registered file's bytes through its open descriptor, loads exactly
// those bytes and calls the export. It keeps the loaded libraries until it is destroyed.
//
// Window thread only (like the module manager it uses).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "launcher_web/subsystem.h"
#include "launcher_web/transfer/module_manager.h"
#include "platform/verified_code.h"

namespace launcher {

// Result codes of "call_dll_function" besides the module manager's load codes (1 to 8).
enum DllCallCode : uint32_t {
  kDllCallOk = 0,
  kDllCallBadArguments = 10,  // module or function name empty, or the module name is not a
                              // plain file name ("../x", "a/b", ...): refused before any file
                              // is touched
  kDllCallNoEntry = 12,       // loaded, but no entry found
  kDllCallNotVerified = 13,   // the file's signature does not hold, or it cannot be loaded
  kDllCallNoExport = 14,
  kDllCallException = 15,     // the export threw
};

// What "l2w_dllFunctionResult" receives.
struct DllCallResult {
  std::string tag;
  std::string module;
  std::string function;
  uint32_t code = 0;
};

class ModuleCalls {
 public:
  // manager outlives this object; public_key verifies every library before it is loaded.
  ModuleCalls(transfer::ModuleManager& manager, std::string public_key);
  // Frees every library and unregisters its module entry.
  ~ModuleCalls();
  ModuleCalls(const ModuleCalls&) = delete;
  ModuleCalls& operator=(const ModuleCalls&) = delete;

  // Runs the command on its argument text: tag "|" module "|" function.
  DllCallResult Call(const std::string& arguments);

  size_t loaded_count() const { return loaded_.size(); }

 private:
  struct Loaded {
    const transfer::ModuleEntry* entry;
    platform::LoadedLibrary library;
  };
  uint32_t Run(const std::string& module, const std::string& function);

  transfer::ModuleManager& manager_;
  const std::string public_key_;
  std::vector<std::unique_ptr<Loaded>> loaded_;
};

// The subsystem of helper modules: the "call_dll_function" command on the process's module
// manager. Stop (before the launcher is destroyed) frees every loaded library, unregisters its
// module entry and clears the manager. Window thread only.
class ModuleCommands : public Subsystem {
 public:
  // shell and manager outlive the subsystem.
  ModuleCommands(ShellServices& shell, transfer::ModuleManager& manager);

  void RegisterCommands(CommandTable& commands) override;
  void Stop() override;

  transfer::ModuleManager& manager() { return manager_; }
  // The key that helper modules and launcher installers must be signed with (the build's by
  // default); tests hand in their own.
  const std::string& public_key() const { return public_key_; }
  void SetPublicKey(std::string key);

 private:
  void CmdCallDllFunction(const std::string& args);

  ShellServices& shell_;
  transfer::ModuleManager& manager_;
  std::string public_key_;
  std::unique_ptr<ModuleCalls> calls_;  // made on the first call
};

}  // namespace launcher
