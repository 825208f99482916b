/*
 * Runs the game log. Initialize builds the agent text, chooses or generates the session id, takes
 * the owner id from a passport token on the command line and starts SenderThread. Write formats a
 * stage or error URL under mu_, moves last_stage_, queues at most kQueueCapacity requests and sets
 * the wake event. SenderThread pops one request at a time under the lock and sends it outside the
 * lock, giving the sender a probe of the stop event. Finalize sets that event, joins the thread
 * and resets the session state, but it leaves the queue as it is.
 */
#include "GameLogManager/game_log_manager.h"

#include <time.h>

#include <cinttypes>
#include <cstdio>

#include "platform/text.h"

namespace stagelog {
namespace {

std::u16string Widen(const std::string& ascii) { return platform::Utf8ToUtf16(ascii); }

// substr clamps to the text's length, so shorter text passes through whole.
std::u16string Cut(std::u16string_view text, size_t max_units) {
  return std::u16string(text.substr(0, max_units));
}

bool IsBlank(char16_t c) { return c == u' ' || c == u'\t' || c == u'\r' || c == u'\n' || c == u'\v' || c == u'\f'; }

std::u16string_view Trim(std::u16string_view text) {
  while (!text.empty() && IsBlank(text.front())) text.remove_prefix(1);
  while (!text.empty() && IsBlank(text.back())) text.remove_suffix(1);
  return text;
}

// A signed decimal integer piece; the whole piece must be the number.
bool ParseInt64(std::u16string_view piece, int64_t* out) {
  // An empty piece, or a lone sign, is rejected, as is any non-digit after the sign.
  if (piece.empty()) return false;
  size_t i = 0;
  bool negative = false;
  if (piece[0] == u'-' || piece[0] == u'+') {
    negative = piece[0] == u'-';
    i = 1;
  }
  if (i == piece.size()) return false;
  uint64_t v = 0;
  for (; i < piece.size(); ++i) {
    if (piece[i] < u'0' || piece[i] > u'9') return false;
    uint64_t next = v * 10 + static_cast<uint64_t>(piece[i] - u'0');
    if (next / 10 != v || next > 0x8000000000000000ull) return false;
    v = next;
  }
  if (!negative && v > 0x7FFFFFFFFFFFFFFFull) return false;
  *out = negative ? static_cast<int64_t>(0 - v) : static_cast<int64_t>(v);
  return true;
}

}  // namespace

// Splits on ':' and drops empty pieces, so "QP20::a" splits like "QP20:a". The version is the
// digit run after "QP" or "qp"; the loop stops adding digits once the value reaches 100000.
// Starting at pieces[2], versions 12 and up put one extra number before the owner, versions 20 and
// up put two after it, and one more piece must follow. For example, "QP20:n:5:42:7:8:x" gives
// owner 42, and "QP1:n:42:x" also gives 42.
bool ParsePassportToken(std::u16string_view token, int64_t* owner_id) {
  std::vector<std::u16string_view> pieces;
  size_t start = 0;
  while (start <= token.size()) {
    size_t colon = token.find(u':', start);
    size_t end = colon == std::u16string_view::npos ? token.size() : colon;
    if (end > start) pieces.push_back(token.substr(start, end - start));
    if (colon == std::u16string_view::npos) break;
    start = colon + 1;
  }
  if (pieces.empty()) return false;
  std::u16string_view head = pieces[0];
  if (head.size() < 2 || (head[0] != u'Q' && head[0] != u'q') || (head[1] != u'P' && head[1] != u'p')) {
    return false;
  }
  int64_t version = 0;
  for (size_t i = 2; i < head.size() && head[i] >= u'0' && head[i] <= u'9' && version < 100000; ++i) {
    version = version * 10 + (head[i] - u'0');
  }
  size_t next = 2;  // piece 2 is text
  int64_t ignored = 0;
  if (version >= 12) {
    if (next >= pieces.size() || !ParseInt64(pieces[next], &ignored)) return false;
    ++next;
  }
  int64_t owner = 0;
  if (next >= pieces.size() || !ParseInt64(pieces[next], &owner)) return false;
  ++next;
  if (version >= 20) {
    for (int i = 0; i < 2; ++i) {
      if (next >= pieces.size() || !ParseInt64(pieces[next], &ignored)) return false;
      ++next;
    }
  }
  if (next >= pieces.size()) return false;  // the final text piece must exist
  *owner_id = owner;
  return true;
}

// The search for "QP" is case-sensitive, and a token ends at a space, ' or ". The first token that
// parses wins. Because the result is 0 when nothing parses, a valid owner id of 0 looks the same
// as no token.
int64_t OwnerIdFromCommandLine(std::u16string_view line) {
  size_t at = line.find(u"QP");
  while (at != std::u16string_view::npos) {
    size_t end = line.find_first_of(u" '\"", at);
    std::u16string_view token = line.substr(at, end == std::u16string_view::npos ? std::u16string_view::npos : end - at);
    int64_t owner = 0;
    if (ParsePassportToken(token, &owner)) return owner;
    at = line.find(u"QP", at + 2);
  }
  return 0;
}

// Copies letters, digits and ! ' ( ) * - . / : _ ~ unchanged and writes every other UTF-8 byte as
// lowercase %xx, so "a b" becomes "a%20b". The length is checked after each byte, so an oversized
// comment stops early and yields empty.
std::u16string EncodeComment(std::u16string_view comment) {
  static const char kHex[] = "0123456789abcdef";
  std::string utf8 = platform::Utf16ToUtf8(comment);
  std::u16string out;
  for (unsigned char c : utf8) {
    bool copy = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == 0x21 ||
                (c >= 0x27 && c <= 0x2A) || (c >= 0x2D && c <= 0x2F) || c == 0x3A || c == 0x5F || c == 0x7E;
    if (copy) {
      out.push_back(c);
    } else {
      out.push_back(u'%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
    if (out.size() > LogRequest::kMaxUrl) return std::u16string();
  }
  return out;
}

// machine_id_ is read once, here, from sources_. That works because sources_ is declared before
// machine_id_, so it is already moved in.
GameLogManager::GameLogManager(MachineSources sources, std::unique_ptr<RequestSender> sender)
    : sources_(std::move(sources)), sender_(std::move(sender)), machine_id_(sources_.machine_id()) {}

// Finalize has already joined the sender, so clearing the queue cannot race with it.
GameLogManager::~GameLogManager() {
  Finalize();
  platform::MutexLock lock(&mu_);
  queue_.clear();
}

int GameLogManager::Initialize(std::u16string_view game_code, std::u16string_view base_url,
                               std::u16string_view session_id) {
  if (initialized_) return 0;
  // The environment is read before the base URL is checked, so a call that returns 0 still reads
  // the machine.
  std::u16string agent = std::u16string(game_code) + sources_.environment();
  if (base_url.empty()) return 0;
  std::u16string sid;
  int32_t last_stage;
  std::u16string_view trimmed = Trim(session_id);
  // The "%SID%" test compares the untrimmed text, so " %SID% " is kept as given, and a given id is
  // stored untrimmed. A given id starts last_stage_ at -1, and a generated one at -2.
  if (!trimmed.empty() && session_id != u"%SID%") {
    sid = session_id;
    last_stage = -1;
  } else {
    uint64_t counter = 0;
    char digits[32];
    if (sources_.performance_counter && sources_.performance_counter(&counter)) {
      std::snprintf(digits, sizeof(digits), "%" PRIu64, counter);
    } else {
      std::snprintf(digits, sizeof(digits), "%u", platform::GetTickCount32());
    }
    sid = Widen(digits);
    last_stage = -2;
  }
  int64_t owner = OwnerIdFromCommandLine(platform::Utf8ToUtf16(sources_.command_line()));

  stop_event_ = std::make_unique<platform::Event>(true, false);
  wake_event_ = std::make_unique<platform::Event>(false, false);
  thread_ = std::make_unique<platform::Thread>();
  agent_ = std::move(agent);
  base_url_ = base_url;
  session_id_ = std::move(sid);
  owner_id_.store(owner);
  {
    platform::MutexLock lock(&mu_);
    last_stage_ = last_stage;
  }
  // The flag is set before Start, so the thread sees the session as running, and it is rolled back
  // if the thread cannot start.
  initialized_ = true;
  if (!thread_->Start([this] { return SenderThread(); })) {
    initialized_ = false;
    agent_.clear();
    base_url_.clear();
    session_id_.clear();
    owner_id_.store(0);
    thread_.reset();
    return 0;
  }
  // Gives the sender time to reach its wait, as callers have come to expect.
  platform::SleepMs(10);
  return 1;
}

void GameLogManager::Finalize() {
  if (!initialized_) return;
  if (thread_ && thread_->IsRunning()) {
    stop_event_->Set();
    // The sender checks the stop event at least every 100 ms, even inside a transfer, so it ends
    // well within a second. A thread cannot be killed safely here, so the join waits for it.
    thread_->Join(1000);
  }
  // Even after the timed join, this unbounded join makes sure the thread has ended before the
  // events it waits on are destroyed.
  if (thread_) thread_->Join();
  thread_.reset();
  stop_event_.reset();
  wake_event_.reset();
  owner_id_.store(0);
  {
    platform::MutexLock lock(&mu_);
    // Requests still queued stay in queue_ and are sent after a later Initialize.
    last_stage_ = 0;
  }
  agent_.clear();
  base_url_.clear();
  session_id_.clear();
  initialized_ = false;
}

int GameLogManager::WriteStage(int32_t stage, std::u16string_view comment) { return Write(true, stage, comment); }

int GameLogManager::WriteError(int32_t error, std::u16string_view comment) { return Write(false, error, comment); }

int32_t GameLogManager::LastStage() {
  platform::MutexLock lock(&mu_);
  return last_stage_;
}

size_t GameLogManager::QueuedForTesting() {
  platform::MutexLock lock(&mu_);
  return queue_.size();
}

// The comment and owner id are formatted before the lock. Under the lock, stageFrom is taken from
// last_stage_. For example, with last_stage_ at -1, WriteStage(3, "go") gives
// "?type=stage&stageTo=3&stageFrom=-1&comment=go" and sets last_stage_ to 3, and a following
// WriteError(7, …) reports stageFrom=3 without moving it.
int GameLogManager::Write(bool is_stage, int32_t number, std::u16string_view comment) {
  if (!initialized_) return 0;
  const std::u16string encoded = EncodeComment(comment);
  char owner[32];
  std::snprintf(owner, sizeof(owner), "%" PRId64, owner_id_.load());
  const std::u16string owner_text = Widen(owner);
  {
    platform::MutexLock lock(&mu_);
    char head[96];
    if (is_stage) {
      std::snprintf(head, sizeof(head), "?type=stage&stageTo=%d&stageFrom=%d&comment=", number, last_stage_);
      last_stage_ = number;
    } else {
      std::snprintf(head, sizeof(head), "?type=error&error=%d&stageFrom=%d&comment=", number, last_stage_);
    }
    std::u16string url = base_url_ + Widen(head) + encoded + u"&_oid=" + owner_text + u"&_sid=" + session_id_ +
                         u"&_mid=" + machine_id_ + u"&uid=" + user_id_;
    // This check comes after last_stage_ has already moved, so a stage report refused by a full
    // queue still becomes the stageFrom of the next report.
    if (queue_.size() >= kQueueCapacity) return 0;
    // Cutting the URL to 1023 units can drop the trailing _oid, _sid, _mid and uid parameters of a
    // long comment.
    queue_.push_back(LogRequest{Cut(machine_id_, LogRequest::kMaxMachineId), Cut(owner_text, LogRequest::kMaxOwnerId),
                                Cut(session_id_, LogRequest::kMaxSessionId), Cut(url, LogRequest::kMaxUrl)});
  }
  wake_event_->Set();
  return 1;
}

// The lock is released before each Send, so Write never waits on the network. Stop is checked
// after each send, and any exception ends the thread with 0.
int GameLogManager::SenderThread() {
  try {
    platform::Event* stop = stop_event_.get();
    auto stopped = [stop] { return stop->IsSet(); };
    for (;;) {
      // Both events in one wait: the wake event is polled in short slices against the stop event.
      while (!wake_event_->Wait(50)) {
        if (stopped()) return 0;
      }
      if (stopped()) return 0;
      for (;;) {
        LogRequest request;
        {
          platform::MutexLock lock(&mu_);
          if (queue_.empty()) break;
          request = std::move(queue_.front());
          queue_.pop_front();
        }
        sender_->Send(request, agent_, stopped);
        if (stopped()) return 0;
      }
    }
  } catch (...) {
    return 0;
  }
}

}  // namespace stagelog
