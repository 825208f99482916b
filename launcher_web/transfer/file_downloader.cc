/*
 * Drives one libcurl easy handle through size queries and resumable downloads into a DownloadFile
 * sink. Init sets the fixed options, SetTarget binds a Ready sink and URL, and QuerySize or
 * Download set the per-request options under the sink's mutex and call Perform, which follows
 * redirects itself. libcurl calls back into OnReceive for body bytes, where the first block's
 * response is checked, the size is guarded and the speed meter is fed, and into OnProgress, which
 * polls the cancel event. Failures become sink states through MapResult or EndOfResponse, and
 * GetResultCode folds the HTTP status and the state into one number.
 */
#include "launcher_web/transfer/file_downloader.h"

#include <curl/curl.h>

#include <algorithm>
#include <cstdio>

namespace transfer {
namespace {

// The 31st redirect response in a row fails the request.
constexpr int kMaxRedirects = 30;
// Large reads for unlimited transfers: fewer callbacks and writes.
constexpr long kUnlimitedBuffer = 512 * 1024;

CURL* Handle(void* curl) { return static_cast<CURL*>(curl); }

bool IsHttps(const char* url) { return curl_strnequal(url, "https://", 8) != 0; }

}  // namespace

FileDownloader::FileDownloader() : FileDownloader(Limits{}) {}

// curl_easy_init may return null; Init, SetSpeedLimit, SetTarget, QuerySize and Download then fail
// without touching the handle.
FileDownloader::FileDownloader(Limits limits) : curl_(curl_easy_init()), limits_(limits) {}

FileDownloader::~FileDownloader() {
  if (curl_ != nullptr) curl_easy_cleanup(Handle(curl_));
}

bool FileDownloader::Init() {
  // Refused once a sink is bound: Init is for a downloader before SetTarget.
  if (curl_ == nullptr || sink_ != nullptr) return false;
  // NOPROGRESS 0 is what makes libcurl call OnProgress, where cancellation is seen while a request
  // runs; NOSIGNAL keeps libcurl's timeouts from using signals; the handle's write and progress
  // data point at this object for the two static callbacks.
  CURL* c = Handle(curl_);
  // Redirects are followed by Perform(), which enforces the redirect rules itself.
  return curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https") == CURLE_OK &&
         curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https") == CURLE_OK &&
         curl_easy_setopt(c, CURLOPT_PROXY, "") == CURLE_OK &&
         curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L) == CURLE_OK &&
         curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L) == CURLE_OK &&
         curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, limits_.connect_timeout_seconds) == CURLE_OK &&
         curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L) == CURLE_OK &&
         curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, limits_.low_speed_seconds) == CURLE_OK &&
         curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L) == CURLE_OK &&
         curl_easy_setopt(c, CURLOPT_BUFFERSIZE, kUnlimitedBuffer) == CURLE_OK &&
         (limits_.ca_file.empty() ||
          curl_easy_setopt(c, CURLOPT_CAINFO, limits_.ca_file.c_str()) == CURLE_OK) &&
         curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, &FileDownloader::OnProgress) == CURLE_OK &&
         curl_easy_setopt(c, CURLOPT_XFERINFODATA, this) == CURLE_OK &&
         curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &FileDownloader::OnReceive) == CURLE_OK &&
         curl_easy_setopt(c, CURLOPT_WRITEDATA, this) == CURLE_OK;
}

bool FileDownloader::SetSpeedLimit(uint32_t kilobytes_per_second) {
  if (curl_ == nullptr) return false;
  curl_off_t limit = static_cast<curl_off_t>(kilobytes_per_second) * 1000;
  // libcurl checks the rate between reads, so a read may overshoot by up to one buffer: a
  // limited transfer reads about 2 ms worth of data at a time.
  long buffer = limit == 0 ? kUnlimitedBuffer
                           : static_cast<long>(std::clamp<curl_off_t>(limit / 500, 1024, 16384));
  // Worked: 1000 KB/s is 1,000,000 B/s and a 2000-byte buffer; 100 KB/s gives 200, raised to 1024;
  // 20000 KB/s gives 40000, cut to 16384.
  return curl_easy_setopt(Handle(curl_), CURLOPT_MAX_RECV_SPEED_LARGE, limit) == CURLE_OK &&
         curl_easy_setopt(Handle(curl_), CURLOPT_BUFFERSIZE, buffer) == CURLE_OK;
}

bool FileDownloader::SetTarget(DownloadFile* sink, const std::string& url) {
  // A sink stays bound until Detach; a second SetTarget is refused even for the same sink.
  if (curl_ == nullptr || sink == nullptr || sink_ != nullptr) return false;
  if (sink->GetState() != kStateReady) return false;
  // The escaped URL is kept in url_ because Perform sets CURLOPT_URL from it again for every
  // request.
  url_ = EscapeUrl(url);
  if (curl_easy_setopt(Handle(curl_), CURLOPT_URL, url_.c_str()) != CURLE_OK) return false;
  sink_ = sink;
  return true;
}

int FileDownloader::Perform() {
  CURL* c = Handle(curl_);
  // current starts at the escaped URL and then takes each redirect target as libcurl reports it,
  // without escaping it again.
  std::string current = url_;
  for (int redirects = 0;; ++redirects) {
    if (curl_easy_setopt(c, CURLOPT_URL, current.c_str()) != CURLE_OK) return CURLE_URL_MALFORMAT;
    // Each hop is a new response, so Receive must check its status and length again.
    response_checked_ = false;
    CURLcode rc = curl_easy_perform(c);
    if (rc != CURLE_OK) return rc;
    long status = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    {
      platform::MutexLock lock(&sink_->mu_);
      sink_->status_code_ = static_cast<int32_t>(status);
    }
    // Only a 3xx continues; a 4xx or 5xx returns CURLE_OK here and the caller judges it from
    // status_code_.
    if (status / 100 != 3) return CURLE_OK;
    char* location = nullptr;
    if (curl_easy_getinfo(c, CURLINFO_REDIRECT_URL, &location) != CURLE_OK || location == nullptr) {
      // A redirect without a target carries no content; finishing the sink would report an empty
      // download as a success.
      return CURLE_WEIRD_SERVER_REPLY;
    }
    // Counted before following: redirects 0 to 29 are followed, and the next 3xx ends with
    // CURLE_TOO_MANY_REDIRECTS.
    if (redirects >= kMaxRedirects) return CURLE_TOO_MANY_REDIRECTS;
    // Only a step from HTTPS to HTTP is refused, at any hop; HTTP to HTTPS is followed.
    if (IsHttps(current.c_str()) && !IsHttps(location)) return CURLE_UNSUPPORTED_PROTOCOL;
    current = location;
  }
}

bool FileDownloader::QuerySize(platform::Event* cancel) {
  if (curl_ == nullptr || sink_ == nullptr) return false;
  // Stored for OnProgress, which polls it while Perform runs.
  cancel_ = cancel;
  CURL* c = Handle(curl_);
  {
    platform::MutexLock lock(&sink_->mu_);
    if (sink_->state_ != kStateReady) return false;
    // NOBODY makes a body-less request; a range left by an earlier Download is cleared so the
    // length is the whole file's.
    if (curl_easy_setopt(c, CURLOPT_NOBODY, 1L) != CURLE_OK ||
        curl_easy_setopt(c, CURLOPT_RANGE, nullptr) != CURLE_OK) {
      return false;
    }
    sink_->state_ = kStateQueryingSize;
    sink_->status_code_ = 0;
  }
  range_from_ = 0;
  int rc = Perform();
  if (rc != CURLE_OK) {
    MapResult(rc);
    return false;
  }
  long status = 0;
  curl_off_t length = -1;
  // These are the values of the final response, after any redirects.
  if (curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status) != CURLE_OK ||
      curl_easy_getinfo(c, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) != CURLE_OK) {
    return false;
  }
  {
    platform::MutexLock lock(&sink_->mu_);
    sink_->status_code_ = static_cast<int32_t>(status);
    // Without a Content-Length the size is unknown; the sink is marked and not returned to Ready.
    if (length < 0) {
      sink_->state_ = kStateSizeMismatch;
      return false;
    }
    sink_->state_ = kStateReady;
  }
  // An error status leaves the sink Ready with its status recorded and its total unchanged.
  if (status >= 400) return false;
  return sink_->SetTotalSize(length);
}

bool FileDownloader::Download(platform::Event* cancel) {
  if (curl_ == nullptr || sink_ == nullptr) return false;
  cancel_ = cancel;
  int64_t written = sink_->GetWrittenSize();
  int64_t total = sink_->GetTotalSize();
  // A sink holding bytes but no total needs the size first, to build a valid range and to see a
  // finished file: 5000 held and 5000 reported ends as Complete without a transfer.
  if (written != 0 && total == 0) {
    if (!QuerySize(cancel)) return false;
    total = sink_->GetTotalSize();
    if (written == total) {
      platform::MutexLock lock(&sink_->mu_);
      sink_->state_ = kStateComplete;
      sink_->status_code_ = 0;
      return true;
    }
  }
  CURL* c = Handle(curl_);
  {
    platform::MutexLock lock(&sink_->mu_);
    if (sink_->state_ != kStateReady) return false;
    written = sink_->written_size_;
    total = sink_->total_size_;
    // HTTPGET also turns off the NOBODY that QuerySize may have left on the handle.
    if (curl_easy_setopt(c, CURLOPT_HTTPGET, 1L) != CURLE_OK) return false;
    if (written != 0) {
      // More bytes than the total cannot be resumed; the sink stays Ready.
      if (written > total) return false;
      // An open-ended range from the first missing byte: 1048576 bytes held gives "1048576-".
      std::string range = std::to_string(written) + "-";
      if (curl_easy_setopt(c, CURLOPT_RANGE, range.c_str()) != CURLE_OK) return false;
    } else if (curl_easy_setopt(c, CURLOPT_RANGE, nullptr) != CURLE_OK) {
      return false;
    }
    // Recorded so CheckResponse can tell a 200 answer to this range as a restart.
    range_from_ = written;
    sink_->state_ = kStateTransferring;
    sink_->status_code_ = 0;
  }
  {
    platform::MutexLock lock(&speed_mu_);
    // The first speed sample then spans the time from the request to the first block.
    last_tick_ = platform::GetTickCount32();
  }
  int rc = Perform();
  if (rc != CURLE_OK) {
    MapResult(rc);
    return false;
  }
  // Perform returning CURLE_OK says nothing of the status or the size; EndOfResponse judges both.
  if (!EndOfResponse()) return false;
  // Finish is reached only after a 2xx response that left exactly the announced bytes.
  if (!sink_->Finish()) return false;
  platform::MutexLock lock(&sink_->mu_);
  sink_->state_ = kStateComplete;
  return true;
}

size_t FileDownloader::OnReceive(char* data, size_t size, size_t count, void* self) {
  if (self == nullptr) return 0;
  // size * count is the block length; returning anything else makes libcurl stop the transfer with
  // a write error.
  return static_cast<FileDownloader*>(self)->Receive(data, size * count);
}

size_t FileDownloader::Receive(const char* data, size_t length) {
  if (sink_ == nullptr) return 0;
  long status = 0;
  if (curl_easy_getinfo(Handle(curl_), CURLINFO_RESPONSE_CODE, &status) != CURLE_OK) return 0;
  // The body of a redirect is not content.
  if (status / 100 == 3) return length;
  // Checked on the first body block of each response, before any of its bytes reach the sink.
  if (!response_checked_ && !CheckResponse()) return 0;
  {
    platform::MutexLock lock(&sink_->mu_);
    // A block that would pass the total is refused whole: with 4000 of 5000 held, a 1500-byte
    // block stops the transfer.
    if (sink_->written_size_ + static_cast<int64_t>(length) > sink_->total_size_) {
      sink_->state_ = kStateSizeMismatch;
      return 0;
    }
  }
  if (!sink_->Write(data, length)) return 0;
  uint32_t now = platform::GetTickCount32();
  platform::MutexLock lock(&speed_mu_);
  // The sample is the milliseconds since the previous block or the start; when the 32-bit tick
  // count wraps between blocks, that block is not sampled but last_tick_ still moves on.
  if (now >= last_tick_) speed_ = meter_.AddSample(static_cast<uint32_t>(length), now - last_tick_);
  last_tick_ = now;
  return length;
}

bool FileDownloader::CheckResponse() {
  response_checked_ = true;
  CURL* c = Handle(curl_);
  long status = 0;
  if (curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status) != CURLE_OK) return false;
  {
    platform::MutexLock lock(&sink_->mu_);
    sink_->status_code_ = static_cast<int32_t>(status);
  }
  if (status >= 400) return false;
  curl_off_t content_length = -1;
  if (curl_easy_getinfo(c, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &content_length) != CURLE_OK) {
    return false;
  }
  // A 200 to a ranged request carries the whole body: the sink starts over and the size comes from
  // this response.
  bool restarted = range_from_ > 0 && status == 200;
  if (restarted) sink_->RestartFromZero();
  if (restarted || sink_->GetTotalSize() == 0) {
    if (content_length < 0) {
      platform::MutexLock lock(&sink_->mu_);
      sink_->state_ = kStateSizeMismatch;
      return false;
    }
    // Content-Length counts this response's bytes only, so the bytes already held are added; after
    // a restart they are 0, and 5000 announced gives a total of 5000.
    sink_->SetTotalSize(content_length + sink_->GetWrittenSize());
  }
  return true;
}

bool FileDownloader::EndOfResponse() {
  // A response without a body (an error page with Content-Length 0, as many servers and load
  // balancers send) never reached Receive: its status and length are judged here, or an error
  // would finish the sink as a complete download.
  bool ok = response_checked_ || CheckResponse();
  platform::MutexLock lock(&sink_->mu_);
  // Status is judged first, so an error response reports HttpError even when its length was
  // unknown too.
  if (sink_->status_code_ >= 400) {
    sink_->state_ = kStateHttpError;
    return false;
  }
  if (sink_->status_code_ / 100 != 2) {
    // Any other final status outside 2xx is stored in the -(10 + code) form MapResult uses for
    // libcurl failures.
    sink_->state_ = -(10 + CURLE_WEIRD_SERVER_REPLY);
    return false;
  }
  if (!ok) {
    // A state CheckResponse already set, such as SizeMismatch, is kept.
    if (sink_->state_ == kStateTransferring) sink_->state_ = kStateSizeMismatch;
    return false;
  }
  // Everything announced must have arrived (a 206 with an empty range, for one).
  if (sink_->written_size_ != sink_->total_size_) {
    sink_->state_ = kStateSizeMismatch;
    return false;
  }
  return true;
}

int FileDownloader::OnProgress(void* self, int64_t, int64_t, int64_t, int64_t) {
  auto* downloader = static_cast<FileDownloader*>(self);
  if (downloader == nullptr) return 1;
  // Nonzero makes libcurl stop with CURLE_ABORTED_BY_CALLBACK, which MapResult turns into
  // kStateCancelled; Wait(0) only polls, and a null self also stops.
  return downloader->cancel_ != nullptr && downloader->cancel_->Wait(0) ? 1 : 0;
}

void FileDownloader::MapResult(int curl_code) {
  // Called by QuerySize and Download only after Perform failed, so a sink is bound.
  platform::MutexLock lock(&sink_->mu_);
  switch (curl_code) {
    case CURLE_OK:
      break;
    case CURLE_COULDNT_CONNECT:
    case CURLE_PARTIAL_FILE:
    case CURLE_RECV_ERROR:
      sink_->state_ = kStateConnectionLost;
      break;
    case CURLE_OPERATION_TIMEDOUT:
      sink_->state_ = kStateTimedOut;
      break;
    case CURLE_ABORTED_BY_CALLBACK:
      sink_->state_ = kStateCancelled;
      break;
    default:
      // Other codes are kept as -(10 + code), e.g. a failed name lookup (6) becomes state -16,
      // unless the last status was 400 or more.
      sink_->state_ = sink_->status_code_ >= 400 ? kStateHttpError : -(10 + curl_code);
      break;
  }
}

void FileDownloader::Detach() {
  // Only unbinds: the sink keeps its state and bytes, and the meter keeps its samples until
  // ResetSpeed.
  sink_ = nullptr;
  cancel_ = nullptr;
  platform::MutexLock lock(&speed_mu_);
  last_tick_ = 0;
  speed_ = 0;
}

void FileDownloader::Rearm() {
  if (sink_ == nullptr) return;
  // Clears a failure state, since Download needs Ready and then resumes from the bytes the sink
  // holds.
  platform::MutexLock lock(&sink_->mu_);
  sink_->state_ = kStateReady;
}

uint32_t FileDownloader::GetSpeed() {
  platform::MutexLock lock(&speed_mu_);
  return speed_;
}

void FileDownloader::ResetSpeed() {
  platform::MutexLock lock(&speed_mu_);
  last_tick_ = 0;
  speed_ = 0;
  meter_.Reset();
}

int32_t FileDownloader::GetResultCode() {
  if (sink_ == nullptr) return 0;
  platform::MutexLock lock(&sink_->mu_);
  // Example: status 0 with state -16 gives 16; status 200 with state -33 gives 20033.
  return sink_->status_code_ * 100 - sink_->state_;
}

std::string EscapeUrl(std::string_view bytes) {
  // "%" (0x25) lies between the kept 0x24 and 0x26, so it is escaped: "a b%" becomes "a%20b%25",
  // and a byte 0xC3 becomes "%C3".
  auto keep = [](unsigned char b) {
    return b == 0x21 || b == 0x24 || (b >= 0x26 && b <= 0x3B) || b == 0x3D ||
           (b >= 0x3F && b <= 0x5A) || b == 0x5F || (b >= 0x61 && b <= 0x7A) || b == 0x7E;
  };
  std::string out;
  out.reserve(bytes.size());
  for (char ch : bytes) {
    auto b = static_cast<unsigned char>(ch);
    if (keep(b)) {
      out.push_back(ch);
    } else {
      // Room for "%", two hexadecimal digits and the terminator.
      char escaped[4];
      std::snprintf(escaped, sizeof(escaped), "%%%02X", b);
      out += escaped;
    }
  }
  return out;
}

int DownloadToSink(const std::string& url, DownloadFile* sink) {
  if (sink == nullptr) return -1;
  // libcurl's global setup is done before any handle is made.
  if (curl_global_init(CURL_GLOBAL_ALL) != CURLE_OK) return -2;
  if (!sink->Reset()) return -3;
  FileDownloader downloader;
  if (!downloader.Init()) return -4;
  if (!downloader.SetTarget(sink, url)) return -6;
  // A true result is not enough; the sink must also report Complete.
  if (downloader.Download(nullptr) && sink->GetState() == kStateComplete) return 0;
  int32_t code = downloader.GetResultCode();
  // A zero result code still reports a failure, as -7.
  return code != 0 ? code : -7;
}

int DownloadToLocalFile(const std::string& url, const std::string& path) {
  LocalFile sink(path);
  return DownloadToSink(url, &sink);
}

}  // namespace transfer
