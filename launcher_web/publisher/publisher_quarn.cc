/*
 * Attaches the launcher to a login SDK session through CQMManager and feeds a game log from a
 * background thread. Initialize runs a fixed sequence: locale, SDK initialisation, auth-closed
 * callback, attach login, then user info. Any failing step shows a box and returns false. If the
 * game log starts, page events become LogRecords, queued under mu_ and sent in order by LogWorker,
 * which wake_ wakes. stop_event_ closes the queue; the destructor sets it and joins the worker
 * before finalising the log and logging out of the SDK.
 */
#include "launcher_web/publisher/publisher_quarn.h"

#include <netdb.h>
#include <netinet/in.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>

#include "GameLogManager/stagelog.h"
#include "launcher_web/publisher/qm_manager.h"
#include "platform/text.h"

namespace launcher {
namespace {

constexpr int32_t kLocale = 1;
constexpr int32_t kRegion = 0;
constexpr uint32_t kInitializeFlags = 0x80000000u;
constexpr int32_t kLoginKindAttach = 1;
constexpr int kUrlKindLiteral = 4;
constexpr int32_t kUrlOption = 0x10000;
// These caps, in UTF-16 units, apply to the SDK's answers before conversion.
constexpr size_t kMaxUrl = 1023;
constexpr size_t kMaxPassport = 1023;
constexpr int kMaxSendFailures = 3;
const char kCaption[] = "error";

// The host that shows the auth-closed box; the SDK calls back on a thread of its own, so it cannot
// reach the publisher object.
std::atomic<platform::LauncherHost*> g_auth_closed_host{nullptr};

// Runs on an SDK thread. The box is shown through a message sent to the window thread, or the text
// goes to stderr when no host is registered. Either way the process then ends.
void OnAuthClosed(int32_t reason) {
  char text[64];
  std::snprintf(text, sizeof(text), "AuthClosed %d", reason);
  if (platform::LauncherHost* host = g_auth_closed_host.load()) {
    std::string message = text;
    host->Thread().Send([host, message] {
      host->MessageBox(message, kCaption, /*owned=*/false);
      return intptr_t{0};
    });
  } else {
    std::fprintf(stderr, "%s: %s\n", kCaption, text);
  }
  // The session is gone; nothing of the launcher may go on. No cleanup runs.
  _exit(-4);
}

class LinkedStagelog : public GameLogLibrary {
 public:
  int Initialize(const std::u16string& game, const std::u16string& base_url,
                 const std::u16string& session_id) override {
    return InitializeGameLogManagerW(game.c_str(), base_url.c_str(), session_id.c_str());
  }
  void SetQuarnSN(uint32_t low, uint32_t high) override { ::SetQuarnSN(low, high); }
  int WriteStageLog(int32_t stage, const std::u16string& comment) override {
    return WriteStageLogW(stage, comment.c_str());
  }
  int WriteErrorLog(int32_t error, const std::u16string& comment) override {
    return WriteErrorLogW(error, comment.c_str());
  }
  void Finalize() override { FinalizeGameLogManager(); }
};

// The command-line split rule: white space separates arguments, double quotes group.
std::vector<std::string> SplitArguments(const std::string& line) {
  // any marks that an argument exists even when it is empty. So "" yields one empty argument,
  // while a run of blanks yields none. Quotes are dropped: a "b c" gives a and b c.
  std::vector<std::string> args;
  std::string current;
  bool quoted = false, any = false;
  for (char c : line) {
    if (c == '"') {
      quoted = !quoted;
      any = true;
    } else if (!quoted && (c == ' ' || c == '\t')) {
      if (any) args.push_back(current);
      current.clear();
      any = false;
    } else {
      current.push_back(c);
      any = true;
    }
  }
  if (any) args.push_back(current);
  return args;
}

// A code is logged as an error if it is in the list, or if its 0xF000 bits equal 0x8000 (for
// example 0x8123).
bool IsLoggedError(int32_t code) {
  static const int32_t kCodes[] = {5,   6,   8,   9,   10,  11,  12,  15,  257,   259,
                                   263, 273, 274, 275, 276, 277, 278, 65285, 65535};
  for (int32_t c : kCodes) {
    if (c == code) return true;
  }
  return (code & 0xF000) == 0x8000;
}

}  // namespace

std::unique_ptr<GameLogLibrary> LinkedGameLogLibrary() { return std::make_unique<LinkedStagelog>(); }

std::string SessionIdFromCommandLine(const std::string& command_line) {
  // Returns the text after "/sid=" in the first argument that contains it, for example /sid=abc
  // gives abc; returns empty if none does. sizeof counts the terminator, hence the -1.
  static const char kMarker[] = "/sid=";
  for (const std::string& arg : SplitArguments(command_line)) {
    size_t at = arg.find(kMarker);
    if (at != std::string::npos) return arg.substr(at + sizeof(kMarker) - 1);
  }
  return std::string();
}

Publisher_Quarn::Publisher_Quarn(Settings settings, platform::LauncherHost& host,
                                 GameLogLibrary& game_log)
    : settings_(std::move(settings)), host_(host), game_log_(game_log) {}

Publisher_Quarn::~Publisher_Quarn() {
  // The worker is joined before Finalize, so no send runs against a finalised log. Logout and
  // finalize run only after a successful Initialize, and clearing the host sends any later
  // AuthClosed text to stderr.
  if (log_active_) {
    if (stop_event_) stop_event_->Set();
    wake_.Set();
    if (worker_.Started()) worker_.Join();
    game_log_.Finalize();
  }
  if (initialized_) {
    CQMLogoutAuthFunc logout;
    CQMManager::Instance().Call(&logout);
    CQMFinalizeFunc finalize;
    CQMManager::Instance().Call(&finalize);
    g_auth_closed_host.store(nullptr);
  }
  platform::MutexLock lock(&mu_);
  queue_.clear();
}

void Publisher_Quarn::ShowError(const std::string& text) {
  host_.MessageBox(text, kCaption, /*owned=*/false);
}

bool Publisher_Quarn::Initialize(const std::string& command_line) {
  // An empty command line skips the SDK entirely. initialized_ stays false, so AuthUrl(AtlUrl&)
  // answers true, the string AuthUrl answers false, and the getters answer -1.
  if (command_line.empty()) return true;
  CQMManager& sdk = CQMManager::Instance();
  char text[96];

  int32_t error_a = 0, error_b = 0;
  if (sdk.EntryPoints().set_locale_and_region(kLocale, kRegion, &error_a, &error_b) == 0) {
    std::snprintf(text, sizeof(text), "SetLocaleAndRegion error %d, %d", error_a, error_b);
    ShowError(text);
    return false;
  }
  CQMSetLocaleFunc set_locale;
  set_locale.locale = kLocale;
  set_locale.region = kRegion;
  // A failure here reports the fixed pair 3001, 0 in the same text as the entry-point failure.
  if (sdk.Call(&set_locale) == 0) {
    std::snprintf(text, sizeof(text), "SetLocaleAndRegion error %d, %d", 3001, 0);
    ShowError(text);
    return false;
  }
  CQMInitializeFunc init;
  init.game_code = static_cast<uint32_t>(settings_.game_code);
  init.flags = kInitializeFlags;
  if (sdk.Call(&init) == 0) {
    ShowError("Initialize error");
    return false;
  }
  // The callback may fire as soon as it is registered.
  g_auth_closed_host.store(&host_);
  CQMSetAuthClosedCallbackFunc callback;
  callback.callback = static_cast<int64_t>(reinterpret_cast<intptr_t>(&OnAuthClosed));
  if (sdk.Call(&callback) == 0) {
    g_auth_closed_host.store(nullptr);
    ShowError("SetAuthClosedCallback error");
    return false;
  }
  CQMLoginAuthFunc login;
  login.login_kind = kLoginKindAttach;
  login.auth_text = platform::Utf8ToUtf16(command_line);
  login.second_argument = 0;
  sdk.Call(&login);
  // The authentication text is a secret: drop our copy of it at once.
  std::fill(login.auth_text.begin(), login.auth_text.end(), u'\0');
  if (login.auth_result != 0) {
    std::snprintf(text, sizeof(text), "AttachAuth error %d", login.auth_result);
    ShowError(text);
    return false;
  }
  CQMGetMyInfoFunc my_info;
  sdk.Call(&my_info);
  // The user serial is the high 32 bits of user_code.
  user_serial_ = static_cast<uint32_t>(my_info.info.user_code >> 32);

  std::string base_url = "http://" + settings_.game_log_host + "/" + std::to_string(settings_.game_code) + ".html";
  std::string session_id = SessionIdFromCommandLine(command_line);
  // A nonzero result means the log library started. Only then do the stop event, the worker and
  // the first record (stage 1) exist. A zero result does not fail Initialize.
  if (game_log_.Initialize(u"ORNA", platform::Utf8ToUtf16(base_url), platform::Utf8ToUtf16(session_id)) != 0) {
    game_log_.SetQuarnSN(user_serial_, 0);
    stop_event_ = std::make_unique<platform::Event>(true, false);
    worker_.Start([this] { return LogWorker(); });
    Queue(false, 1);
    log_active_ = true;
  }
  initialized_ = true;
  return true;
}

bool Publisher_Quarn::DecorateUrl(std::string* url) {
  CQMGetUrlExFunc get_url;
  get_url.url_kind = kUrlKindLiteral;
  get_url.url = platform::Utf8ToUtf16(*url);
  get_url.flags[0] = 1;
  get_url.flags[1] = 0;
  get_url.flags[2] = 0;
  get_url.option = kUrlOption;
  // On failure the URL is left unchanged.
  if (CQMManager::Instance().Call(&get_url) == 0) return false;
  std::u16string result = get_url.result_url.substr(0, kMaxUrl);
  *url = platform::Utf16ToUtf8(result);
  return true;
}

// Before initialization this form answers true and leaves the URL untouched, while the string form
// below answers false.
bool Publisher_Quarn::AuthUrl(AtlUrl& url) {
  if (!initialized_) return true;
  return DecorateUrl(&url.text);
}

bool Publisher_Quarn::AuthUrl(std::string& url) {
  if (!initialized_) return false;
  return DecorateUrl(&url);
}

// Writes the decimal serial as UTF-16 units, low byte first; for example, serial 42 gives '4', 0,
// '2', 0.
int Publisher_Quarn::GetUserSerial(std::string& out) {
  if (!initialized_) return -1;
  std::u16string digits = platform::Utf8ToUtf16(std::to_string(user_serial_));
  out.clear();
  for (char16_t c : digits) {
    out.push_back(static_cast<char>(c & 0xFF));
    out.push_back(static_cast<char>(c >> 8));
  }
  return 1;
}

// Returns the first IPv4 address of the host's own name in host byte order, or 0 when the name
// lookup fails.
uint32_t Publisher_Quarn::LocalHostAddress() {
  char name[80] = {};
  if (gethostname(name, sizeof(name) - 1) != 0) return 0;
  addrinfo hints{};
  hints.ai_family = AF_INET;
  addrinfo* found = nullptr;
  if (getaddrinfo(name, nullptr, &hints, &found) != 0 || found == nullptr) return 0;
  uint32_t address = 0;
  for (addrinfo* a = found; a != nullptr; a = a->ai_next) {
    if (a->ai_family == AF_INET) {
      address = ntohl(reinterpret_cast<sockaddr_in*>(a->ai_addr)->sin_addr.s_addr);
      break;
    }
  }
  freeaddrinfo(found);
  return address;
}

int Publisher_Quarn::GetGameToken(std::string& out) {
  if (!initialized_) return -1;
  uint32_t address = LocalHostAddress();
  CQMGetQuarnPassportFunc passport;
  passport.form = 0;
  std::u16string text;
  if (CQMManager::Instance().Call(&passport) != 0) text = passport.passport.substr(0, kMaxPassport);
  out.clear();
  // The address comes first as four bytes, lowest first: 0x01020304 gives 4, 3, 2, 1. The passport
  // follows, empty when the SDK call failed.
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((address >> (8 * i)) & 0xFF));
  out += platform::Utf16ToUtf8(text);
  return 1;
}

void Publisher_Quarn::OnPatchStart(int32_t mode) {
  // Only modes 1 and 2 (update and repair) are logged, as stage 2.
  if (log_active_ && (mode == 1 || mode == 2)) Queue(false, 2);
}

void Publisher_Quarn::OnGameStart() {
  if (log_active_) Queue(false, 3);
}

void Publisher_Quarn::OnGameEvent(uint32_t code) {
  if (!log_active_) return;
  // Game event codes map to stages 4 to 8; other codes are ignored.
  switch (code) {
    case 1002: Queue(false, 4); break;
    case 1004: Queue(false, 5); break;
    case 1010: Queue(false, 6); break;
    case 1011: Queue(false, 7); break;
    case 1012: Queue(false, 8); break;
    default: break;
  }
}

void Publisher_Quarn::OnError(int32_t code) {
  if (!log_active_) return;
  // A listed error gets an error record before the stage-99 record that every error gets.
  if (IsLoggedError(code)) Queue(true, code);
  Queue(false, 99);
}

void Publisher_Quarn::Queue(bool is_error, int32_t code) {
  // Once stopped, the queue is closed: later records are dropped.
  if (!stop_event_ || stop_event_->Wait(0)) return;
  {
    platform::MutexLock lock(&mu_);
    queue_.push_back(LogRecord{is_error, code});
  }
  // The event is set after mu_ is released, and the record is already in place for the woken
  // worker.
  wake_.Set();
}

bool Publisher_Quarn::Send(const LogRecord& record) {
  // Codes with 0x8000 in their 0xF000 bits are sent as error 0x8000, with the low 12 bits in a
  // JSON comment; for example 0x8123 gives {"Option":291}.
  if (record.is_error && (record.code & 0xF000) == 0x8000) {
    char comment[32];
    std::snprintf(comment, sizeof(comment), "{\"Option\":%d}", record.code & 0xFFF);
    return game_log_.WriteErrorLog(0x8000, platform::Utf8ToUtf16(comment)) != 0;
  }
  if (record.is_error) return game_log_.WriteErrorLog(record.code, u"") != 0;
  return game_log_.WriteStageLog(record.code, u"") != 0;
}

// Takes one record at a time under mu_ and sends it outside the lock. sending_ is set meanwhile,
// so FlushForTesting can tell an empty queue from one whose last send is still running. Failures
// are counted over the worker's life, not in a row.
int Publisher_Quarn::LogWorker() {
  int failures = 0;
  while (!stop_event_->Wait(0)) {
    LogRecord record{};
    bool have = false;
    {
      platform::MutexLock lock(&mu_);
      if (!queue_.empty()) {
        record = queue_.front();
        queue_.pop_front();
        have = true;
        sending_ = true;
      }
    }
    if (!have) {
      // Waiting on the wake event stands for the 1 ms polling sleep.
      wake_.Wait(50);
      continue;
    }
    bool sent = Send(record);
    {
      platform::MutexLock lock(&mu_);
      sending_ = false;
    }
    // The third failed send sets the stop event, which also closes Queue to new records.
    if (!sent && ++failures >= kMaxSendFailures) stop_event_->Set();
  }
  std::deque<LogRecord> rest;
  {
    platform::MutexLock lock(&mu_);
    rest.swap(queue_);
  }
  // After stopping, leftover records are sent only if no send ever failed, and sending stops at
  // the first failure.
  if (failures == 0) {
    for (const LogRecord& record : rest) {
      if (!Send(record)) break;
    }
  }
  return 0;
}

void Publisher_Quarn::FlushForTesting() {
  // Polls every millisecond until the queue is empty with no send in flight, or the worker has
  // ended.
  for (;;) {
    {
      platform::MutexLock lock(&mu_);
      if ((queue_.empty() && !sending_) || !worker_.IsRunning()) return;
    }
    platform::SleepMs(1);
  }
}

}  // namespace launcher
