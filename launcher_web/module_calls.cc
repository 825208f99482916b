/*
 * ModuleCommands answers the page's "call_dll_function" through a ModuleCalls that it creates on
 * first use. ModuleCalls splits the arguments, has the module manager load the named library,
 * verifies and maps it once per entry, and calls the named export. The result code goes back to
 * the page together with the tag, module and function. Mapped libraries stay open until the
 * ModuleCalls is destroyed, which happens on Stop or when the public key changes.
 */
#include "launcher_web/module_calls.h"

#include "platform/text.h"

namespace launcher {

ModuleCalls::ModuleCalls(transfer::ModuleManager& manager, std::string public_key)
    : manager_(manager), public_key_(std::move(public_key)) {}

ModuleCalls::~ModuleCalls() {
  // Each library is closed before its manager entry is unloaded.
  for (auto& loaded : loaded_) {
    loaded->library.Close();
    manager_.Unload(loaded->entry);
  }
}

DllCallResult ModuleCalls::Call(const std::string& arguments) {
  DllCallResult result;
  std::string rest = arguments;
  // For "a|b|c", the tag is a, the module is b and the function is c.
  result.tag = platform::SplitToken(&rest, '|');
  result.module = platform::SplitToken(&rest, '|');
  result.function = rest;
  result.code = Run(result.module, result.function);
  return result;
}

uint32_t ModuleCalls::Run(const std::string& module, const std::string& function) {
  if (module.empty() || function.empty()) return kDllCallBadArguments;
  // The page names the module: it may only ever name a file in the launcher's folder.
  if (!transfer::IsPlainModuleName(module)) return kDllCallBadArguments;
  int load = manager_.Load(transfer::kModuleLibrary, module, std::string());
  // A failed load returns the manager's own code as the result.
  if (load != transfer::kModuleLoaded) return static_cast<uint32_t>(load);
  const transfer::ModuleEntry* entry = manager_.Find(transfer::kModuleLibrary, module);
  if (entry == nullptr) return kDllCallNoEntry;

  Loaded* loaded = nullptr;
  // A library already mapped for this entry is reused, so each entry is verified and mapped once.
  for (auto& l : loaded_) {
    if (l->entry == entry) loaded = l.get();
  }
  if (loaded == nullptr) {
    // The registered file's own descriptor is verified, copied into a sealed file, and that copy
    // is what the loader maps: the bytes checked are the bytes loaded.
    platform::VerifiedFile verified;
    if (platform::VerifiedFile::FromDescriptor(entry->file.fd(), public_key_, &verified) !=
        platform::kSignatureOk) {
      return kDllCallNotVerified;
    }
    auto fresh = std::make_unique<Loaded>();
    fresh->entry = entry;
    if (!platform::LoadedLibrary::Load(verified, &fresh->library)) return kDllCallNotVerified;
    loaded = fresh.get();
    loaded_.push_back(std::move(fresh));
  }
  void* symbol = loaded->library.Symbol(function);
  if (symbol == nullptr) return kDllCallNoExport;
  try {
    // The export is called as a function with no arguments and no result.
    reinterpret_cast<void (*)()>(symbol)();
  } catch (...) {
    return kDllCallException;
  }
  return kDllCallOk;
}

ModuleCommands::ModuleCommands(ShellServices& shell, transfer::ModuleManager& manager)
    : shell_(shell), manager_(manager), public_key_(platform::BuildCodeSigningKey()) {
  manager_.SetPublicKey(public_key_);
}

void ModuleCommands::RegisterCommands(CommandTable& commands) {
  commands.Add("call_dll_function", [this](const std::string& args) { CmdCallDllFunction(args); });
}

void ModuleCommands::SetPublicKey(std::string key) {
  // The ModuleCalls, and with it every library loaded under the old key, is freed; the next
  // command makes a new one with the new key.
  calls_.reset();
  manager_.SetPublicKey(key);
  public_key_ = std::move(key);
}

void ModuleCommands::CmdCallDllFunction(const std::string& args) {
  if (!calls_) calls_ = std::make_unique<ModuleCalls>(manager_, public_key_);
  DllCallResult result = calls_->Call(args);
  shell_.page().DllFunctionResult(result.tag, result.module, result.function, result.code);
}

void ModuleCommands::Stop() {
  calls_.reset();  // frees the libraries and unregisters their entries
  manager_.Clear();
}

}  // namespace launcher
