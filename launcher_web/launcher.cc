/*
 * Drives the launcher window. Run creates the window, opens the game channel and computes the page
 * URL in OnCreate. It then starts the browser and enters the host's message loop. The page talks
 * back by navigating to command URLs, which OnBeforeNavigate routes to the Cmd handlers bound in
 * RegisterCommands; the handlers query the page through its script functions and answer with
 * Notify. CloseLauncher aborts the subsystems, deals with the wait window and drops a window
 * reference, and the host window is destroyed once the count reaches zero.
 */
#include "launcher_web/launcher.h"

#include <cassert>
#include <iterator>

#include "launcher_web/config_strings.h"
#include "launcher_web/self_update.h"
#include "launcher_web/transfer/download_file.h"
#include "launcher_web/transfer/file_downloader.h"
#include "launcher_web/window_shape.h"
#include "platform/channel_folder.h"
#include "platform/paths.h"
#include "platform/registry.h"
#include "platform/text.h"

namespace launcher {
namespace {

using platform::ScriptArg;
using platform::ScriptValue;

// Text for the page: invalid UTF-8 (from the game channel, say) becomes U+FFFD.
std::string CleanUtf8(const std::string& bytes) {
  // The round trip through UTF-16 is what replaces invalid sequences.
  return platform::Utf16ToUtf8(platform::Utf8ToUtf16(bytes));
}

}  // namespace

// Anything but "%s" and "%%" is copied as it is, so a template can never read past its
// arguments.
std::string FormatUrlTemplate(const std::string& format, const std::string& first,
                              const std::string& second) {
  std::string out;
  int used = 0;
  // Example: "%s/auth?k=%s&x=%s%%" with a and b gives "a/auth?k=b&x=%s%". Only two %s are filled,
  // a third is copied literally, and a % at the very end is copied as it is.
  for (size_t i = 0; i < format.size(); ++i) {
    if (format[i] == '%' && i + 1 < format.size()) {
      if (format[i + 1] == '%') {
        out.push_back('%');
        ++i;
        continue;
      }
      if (format[i + 1] == 's' && used < 2) {
        out += used++ == 0 ? first : second;
        ++i;
        continue;
      }
    }
    out.push_back(format[i]);
  }
  return out;
}

PathSpecResult ResolvePathSpec(const std::string& text, const std::string& default_path) {
  // An empty text keeps the default with found false; a text not starting with '*' is a plain
  // path, taken as it is and marked found.
  if (text.empty()) return {default_path, false};
  if (text[0] != '*') return {text, true};
  std::string rest = text;
  // The spec has the form "*ROOT:key:name". The first token still carries the '*', which substr(1)
  // strips before the root is parsed; an empty first token gives the default.
  std::string root_token = platform::SplitToken(&rest, ':');
  if (root_token.empty()) return {default_path, false};
  auto root = platform::ParseRegistryRoot(root_token.substr(1));
  if (!root) return {default_path, false};
  std::string key_path = platform::SplitToken(&rest, ':');
  std::string value_name;
  if (key_path.empty()) {
    key_path = rest;  // no second ":": the key's default value
  } else {
    value_name = rest;
  }
  std::string value;
  // An unreadable key or value falls back to the default with found false, the same as a malformed
  // spec.
  if (!platform::ReadRegistryString(*root, key_path, value_name, &value)) {
    return {default_path, false};
  }
  return {value, true};
}

GamePaths SplitGamePaths(const std::string& text, const std::string& current_folder,
                         const std::string& current_executable) {
  GamePaths paths;
  std::string rest = text;
  // "folder|executable" sets both, each resolved against its current value. When the first split
  // yields nothing, the whole text is the folder, and the executable is the configured name joined
  // to it, marked not found.
  std::string folder_spec = platform::SplitToken(&rest, '|');
  if (!folder_spec.empty()) {
    paths.folder = ResolvePathSpec(folder_spec, current_folder);
    paths.executable = ResolvePathSpec(rest, current_executable);
    paths.names_executable = true;
  } else {
    paths.folder = ResolvePathSpec(text, current_folder);
    paths.executable = {platform::JoinPath(paths.folder.path, LoadConfigString(kStrGameExecutable)), false};
  }
  return paths;
}

// idle_repeat_seconds_ converts the configured minutes, so 5 gives 300. Members are built in their
// declaration order, and settings_, patching_ and game_ take references to this and to other
// members.
CLauncher::CLauncher(std::string game_executable, std::string command_line, Publisher& publisher,
                     platform::LauncherHost& host)
    : publisher_(publisher),
      host_(host),
      command_line_(std::move(command_line)),
      idle_repeat_seconds_(static_cast<uint32_t>(LoadConfigNumber(kStrIdleRepeatMinutes)) * 60u),
      game_executable_(std::move(game_executable)),
      language_(LoadConfigString(kStrLanguage)),
      page_(host),
      settings_(*this),
      patching_(*this, settings_),
      machine_info_(*this),
      ping_(*this),
      game_(*this, publisher, host, channel_, idle_repeat_seconds_) {
  // RegisterCommands also lets each entry already in subsystems_ add its own commands.
  RegisterCommands();
}

// The subsystems end in the reverse order of their making: a worker may still use what was made
// before it.
CLauncher::~CLauncher() {
  for (auto it = std::rbegin(subsystems_); it != std::rend(subsystems_); ++it) (*it)->Stop();
}

void CLauncher::RegisterCommands() {
  // Wraps a member handler in a closure over this, so the table holds plain callables taking the
  // argument text.
  auto bind = [this](void (CLauncher::*handler)(const std::string&)) {
    return [this, handler](const std::string& args) { (this->*handler)(args); };
  };
  commands_.Add("login", bind(&CLauncher::CmdLogin));
  commands_.Add("minwnd", bind(&CLauncher::CmdMinimize));
  commands_.Add("close", bind(&CLauncher::CmdClose));
  commands_.Add("size", bind(&CLauncher::CmdSize));
  commands_.Add("client", bind(&CLauncher::CmdClient));
  commands_.Add("game_path", bind(&CLauncher::CmdGamePath));
  commands_.Add("p_root", bind(&CLauncher::CmdPatchRoot));
  commands_.Add("language", bind(&CLauncher::CmdLanguage));
  commands_.Add("launcher_wnd", bind(&CLauncher::CmdLauncherWnd));
  commands_.Add("loaded", bind(&CLauncher::CmdLoaded));
  commands_.Add("do_start", bind(&CLauncher::CmdDoStart));
  for (Subsystem* subsystem : subsystems_) subsystem->RegisterCommands(commands_);
}

void CLauncher::AssertWindowThread() const { assert(host_.Thread().IsCurrent()); }

std::string CLauncher::Title() {
  // Cached on first use; an empty configured title is looked up again on every call.
  if (title_cache_.empty()) title_cache_ = LoadConfigString(kStrWindowTitle);
  return title_cache_;
}

int CLauncher::Run() {
  // The game and the voice tool reach the launcher through sockets in this folder.
  std::string channel_folder;
  // Return codes: -2 for channel folder or channel failures, -1 for window, page or browser
  // failures, 0 once the message loop has ended.
  if (!platform::EnsureChannelFolder(&channel_folder)) return -2;

  int width = LoadConfigNumber(kStrWindowWidth);
  int height = LoadConfigNumber(kStrWindowHeight);
  if (!host_.CreateWindow(width, height, Title(), this)) return -1;
  window_created_ = true;
  if (game_.StartChannel(channel_folder) != 0) return -2;
  if (!OnCreate()) return -1;
  if (!host_.CreateBrowser()) return -1;
  std::string user_agent = LoadConfigString(kStrUserAgent);
  // A user agent starting with '*' is cleared, so Navigate gets an empty one.
  if (!user_agent.empty() && user_agent[0] == '*') user_agent.clear();
  host_.Navigate(page_url_, user_agent);
  host_.Show();
  // Blocks until the loop ends; from here on the launcher runs only in callbacks.
  host_.RunMessageLoop();
  return 0;
}

bool CLauncher::OnCreate() {
  const std::string page_template = LoadConfigString(kStrPageUrl);
  size_t space = command_line_.find(' ');
  // -1 without a space. A space at index 0 gives 0, which the split_at < 1 check also rejects, so
  // the template is then used as it is.
  long split_at = space == std::string::npos ? -1 : static_cast<long>(space);

  // A publisher that cannot take the command line closes the launcher before any page is loaded.
  if (!publisher_.Initialize(command_line_)) {
    CloseLauncher();
    return false;
  }
  AtlUrl url{page_template};
  // The publisher may build the URL itself. Otherwise the template is filled with the two halves
  // around the first space: template "%s?t=%s" with command line "user tok en" gives "user?t=tok
  // en".
  if (publisher_.AuthUrl(url)) {
    page_url_ = url.text;
  } else if (!page_template.empty()) {
    if (split_at < 1 || !publisher_.UsesCommandLineUrl()) {
      page_url_ = page_template;
    } else {
      page_url_ = FormatUrlTemplate(page_template, command_line_.substr(0, space),
                                    command_line_.substr(space + 1));
    }
  }
  // An empty template and an empty publisher URL both end here, with a message box not owned by
  // the window.
  if (page_url_.empty()) {
    host_.MessageBox(LoadConfigString(kStrInvalidParam), LoadConfigString(kStrErrorCaption),
                     /*owned=*/false);
    CloseLauncher();
    return false;
  }
  ApplyWindowShape(LoadConfigString(kStrShapeUrl), host_);
  host_.Center();
  // The public key of the signed list ships as resource KEY_BINARY/203 of the executable's bundle;
  // without one the key compiled into the build stays.
  std::string key;
  if (host_.LoadResource(kResourceBundle, "KEY_BINARY", "203", &key) && !key.empty()) {
    patching_.SetPublicKey(std::move(key));
  }
  return true;
}

bool CLauncher::OnBeforeNavigate(const std::string& url) {
  AssertWindowThread();
  CommandUrl command = ParseCommandUrl(url);
  // Ordinary navigations go on (false); a command URL is always swallowed, even when no handler
  // has its name.
  if (!command.is_command) return false;
  if (const CommandTable::Handler* handler = commands_.Find(command.name)) {
    (*handler)(command.arguments);
  }
  return true;
}

void CLauncher::OnDocumentComplete() {
  // The "Loading..." window of start-up goes once the page is there.
  if (platform::WaitWindow* wait = host_.Wait()) wait->Close();
}

bool CLauncher::OnLeftButtonDown(int x, int y) {
  // True (drag) outside the no-drag rectangle set by the client command; right and bottom are
  // exclusive. With a rectangle of 10,10,100,50, the point (50,20) is inside and returns false.
  return x < no_drag_.left || x >= no_drag_.right || y < no_drag_.top || y >= no_drag_.bottom;
}

void CLauncher::OnCloseRequest() { CloseLauncher(); }

void CLauncher::ResolveGamePaths() {
  // Resolved at most once until CmdLoaded or CmdDoStart reset the flag. A failed or empty answer
  // keeps the current paths but still marks them resolved.
  if (game_paths_resolved_) return;
  std::string text;
  if (page_.GetScriptString("l2w_getExeInfo", &text, false) && !text.empty()) {
    GamePaths paths = SplitGamePaths(text, game_folder_, game_executable_);
    game_folder_ = paths.folder.path;
    game_executable_ = paths.executable.path;
  }
  game_paths_resolved_ = true;
}

std::string CLauncher::ResolvedGameFolder() {
  ResolveGamePaths();
  return platform::MakeAbsolute(game_folder_);
}

void CLauncher::CloseLauncher() {
  // Subsystems are aborted first, then the wait window is handled, and only then is the window
  // reference dropped.
  for (Subsystem* subsystem : subsystems_) subsystem->Abort();
  if (platform::WaitWindow* wait = host_.Wait(); wait != nullptr && wait->IsOpen()) {
    // "Closing..." goes by itself; anything else is told to go.
    if (wait->CloseAfter() > 0) {
      wait->WaitClosed();
    } else {
      wait->Close();
    }
  }
  ReleaseWindowReference();
}

void CLauncher::ReleaseWindowReference() {
  // fetch_sub returns the old count, so the window goes when the new count is zero or below.
  // window_destroyed_ limits Destroy to one call, even when more references are released later.
  if (window_ref_count_.fetch_sub(1) - 1 <= 0 && !window_destroyed_) {
    window_destroyed_ = true;
    host_.Destroy();
  }
}

LinkAnswer CLauncher::GetLinkAnswer(bool quest, const std::vector<ScriptArg>& args) {
  LinkAnswer answer;
  ScriptValue value;
  // A quest answer must be a non-empty string; a web link answer may be empty. Any script failure
  // returns the default, empty answer.
  const char* function = quest ? "l2w_getQuestClearUrl" : "l2w_getWebLinkUrl";
  if (page_.CallScript(function, args, &value) != 0 || !value.IsString()) return answer;
  if (quest && value.text.empty()) return answer;
  std::string rest = value.text;
  // An answer of the form "L|E" gives link L and extra E; when the split yields nothing, the whole
  // text is the link.
  std::string token = platform::SplitToken(&rest, '|');
  std::string extra_part;
  if (token.empty()) {
    answer.link = value.text;
  } else {
    answer.link = token;
    extra_part = rest;
  }
  // When the publisher rewrites the link, the answer goes back without an extra part.
  if (publisher_.AuthUrl(answer.link)) return answer;
  if (!extra_part.empty()) {
    answer.extra = extra_part;
  } else {
    // With no extra part the page's cookies serve instead, with each ';' turned into a newline and
    // spaces kept.
    answer.extra = host_.DocumentCookie();
    for (char& c : answer.extra) {
      if (c == ';') c = '\n';
    }
  }
  return answer;
}

bool CLauncher::HandleExternalCommand(uint32_t code, const std::string& data) {
  // Only one external command passes per launcher_wnd command: the flag is set there and cleared
  // here before the page is told.
  if (!external_command_) return false;
  external_command_ = false;
  // Everything from the first NUL on is dropped; with no NUL, find's npos keeps the whole text.
  std::string text = data.substr(0, data.find('\0'));
  page_.Notify("l2w_externalCommand", {ScriptArg::UInt(code), ScriptArg::String(CleanUtf8(text))});
  return true;
}

// --- Command handlers -------------------------------------------------------------------------

void CLauncher::CmdLogin(const std::string& args) {
  user_text_ = args;
  // patch_base_url_ changes only when the script call succeeds; a failed call keeps the old value.
  std::string base_url;
  if (page_.GetScriptString("l2w_getBaseUrl", &base_url, true)) patch_base_url_ = base_url;
}

void CLauncher::CmdMinimize(const std::string&) { host_.Minimize(); }

void CLauncher::CmdClose(const std::string&) { CloseLauncher(); }

void CLauncher::CmdSize(const std::string& args) {
  std::string rest = args;
  // "800,600" sets 800x600. A value of -1 keeps that current dimension, so "-1,600" changes only
  // the height.
  int width = platform::ParseDecimalPrefix(platform::SplitToken(&rest, ','));
  int height = platform::ParseDecimalPrefix(rest);
  int current_width = 0, current_height = 0;
  host_.GetClientSize(&current_width, &current_height);
  host_.SetClientSize(width == -1 ? current_width : width, height == -1 ? current_height : height);
  host_.Center();
}

void CLauncher::CmdClient(const std::string& args) {
  std::string rest = args;
  // Four numbers, "left,top,right,bottom", set the rectangle where OnLeftButtonDown does not start
  // a window drag.
  no_drag_.left = platform::ParseDecimalPrefix(platform::SplitToken(&rest, ','));
  no_drag_.top = platform::ParseDecimalPrefix(platform::SplitToken(&rest, ','));
  no_drag_.right = platform::ParseDecimalPrefix(platform::SplitToken(&rest, ','));
  no_drag_.bottom = platform::ParseDecimalPrefix(rest);
}

void CLauncher::CmdGamePath(const std::string& args) {
  GamePaths paths = SplitGamePaths(args, game_folder_, game_executable_);
  game_folder_ = paths.folder.path;
  game_executable_ = paths.executable.path;
  // The page learns what its path texts resolved to; a text that named nothing answers "".
  std::string answer = paths.folder.found ? paths.folder.path : "";
  // A found folder F with an executable that was not found answers "F|".
  if (paths.names_executable) answer += "|" + (paths.executable.found ? paths.executable.path : "");
  page_.Notify("l2w_gamePath", {ScriptArg::String(answer)});
}

void CLauncher::CmdPatchRoot(const std::string& args) { patch_base_url_ = args; }

void CLauncher::CmdLanguage(const std::string& args) { language_ = args; }

void CLauncher::CmdLauncherWnd(const std::string&) {
  // Arms HandleExternalCommand for one call and gives the page the window handle.
  external_command_ = true;
  page_.Notify("l2w_launcherWndResult", {ScriptArg::UInt(host_.Handle())});
}

patch::IniRef CLauncher::LoadDescriptor(const std::string& url) {
  transfer::MemoryFile sink;
  int rc = transfer::DownloadToSink(url, &sink);
  // A failed download reports code 274 with the download's error code; a body that does not parse
  // reports 274 with detail 0. Both return an empty reference.
  if (rc != 0) {
    page_.SendGameEnd(274, static_cast<uint32_t>(rc));
    return patch::IniRef();
  }
  patch::IniRef document(
      patch::IniDocument::Create("", sink.GetData(), static_cast<size_t>(sink.GetWrittenSize())));
  if (!document) page_.SendGameEnd(274, 0);
  return document;
}

void CLauncher::CmdLoaded(const std::string&) {
  // Any running patch is stopped and the game paths are read afresh from the page before the
  // launcher's own update is checked.
  patching_.Stop();
  game_paths_resolved_ = false;
  ResolveGamePaths();
  std::string url;
  if (page_.GetScriptString("l2w_getLauncherInfoUrl", &url, false) && !url.empty()) {
    patch::IniRef document = LoadDescriptor(url);
    if (document) CheckLauncherUpdate(document);
  }
}

bool CLauncher::CheckLauncherUpdate(const patch::IniRef& document) {
  // Failures of the update check reach the page as game-end codes; the last member is left null.
  UpdateCheckContext context{host_, modules_.manager(), modules_.public_key(),
                             [this](uint16_t code, uint32_t detail) { page_.SendGameEnd(code, detail); },
                             nullptr};
  return launcher::CheckLauncherUpdate(document, context);
}

void CLauncher::CmdDoStart(const std::string& args) {
  user_text_ = args;
  patching_.Stop();
  game_paths_resolved_ = false;
  ResolveGamePaths();
  std::string base;
  if (page_.GetScriptString("l2w_getBaseUrl", &base, true)) {
    patch_base_url_ = base;
    if (!base.empty()) {
      // The version document goes to patching even when the load failed and the reference is
      // empty.
      patch::IniRef document = LoadDescriptor(base + "/version.ini");
      patching_.SetVersionDocument(document);
      if (document) CheckLauncherUpdate(document);
    }
  }
  // The publisher is initialised here if it is not initialised yet; failing again closes the
  // launcher.
  if (!publisher_.IsInitialized() && !publisher_.Initialize(command_line_)) CloseLauncher();
}

}  // namespace launcher
