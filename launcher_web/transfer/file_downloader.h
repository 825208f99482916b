// HTTP downloads into a sink, synchronously on the caller's thread, with resume from what the
// sink holds. Another thread may cancel through the event handed to QuerySize/Download and may
// read the sink's progress and GetSpeed() at any time. The downloader itself never retries.
//
// Transport rules: HTTP and HTTPS (certificates verified), never a proxy, at most 30 redirects,
// never a redirect from HTTPS to plain HTTP. A response with status 400 or more is never written
// into the sink and never finishes it, also when it has no body; a sink is Complete only when it
// holds exactly the announced size. A resumed request that the server answers with the whole body
// (200 instead of 206) starts the sink again from byte 0.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "launcher_web/transfer/download_file.h"
#include "launcher_web/transfer/download_speed.h"
#include "platform/sync.h"

namespace transfer {

class FileDownloader {
 public:
  // Time limits of a transfer; tests shorten them.
  struct Limits {
    long connect_timeout_seconds = 30;
    long low_speed_seconds = 30;  // a transfer slower than 1 byte/s for this long times out
    // Certificates of HTTPS servers are checked against the system's authorities, or against
    // this file of PEM certificates when it is set (a publisher's own authority).
    std::string ca_file;
  };

  FileDownloader();
  explicit FileDownloader(Limits limits);
  virtual ~FileDownloader();
  FileDownloader(const FileDownloader&) = delete;
  FileDownloader& operator=(const FileDownloader&) = delete;

  // Sets the fixed options; false without a handle, with a bound sink or when one is refused.
  bool Init();
  // Kilobytes (1000 bytes) per second; 0 lifts the limit.
  bool SetSpeedLimit(uint32_t kilobytes_per_second);
  // Binds a Ready sink to a UTF-8 URL (escaped with EscapeUrl).
  bool SetTarget(DownloadFile* sink, const std::string& url);
  // A body-less request for the size; the sink goes back to Ready with its total size set.
  bool QuerySize(platform::Event* cancel);
  // The transfer; true when the sink is Complete.
  bool Download(platform::Event* cancel);
  void Detach();
  // After a failure: makes the bound sink Ready again, so that Download resumes.
  void Rearm();
  uint32_t GetSpeed();
  void ResetSpeed();
  // 0 without a sink, else HTTP status x 100 - sink state.
  int32_t GetResultCode();

 private:
  static size_t OnReceive(char* data, size_t size, size_t count, void* self);
  static int OnProgress(void* self, int64_t, int64_t, int64_t, int64_t);
  size_t Receive(const char* data, size_t length);
  // Looks at the status and length of the response once (first body block, or the end of a
  // response without a body): sets the status code, restarts a sink whose range was ignored and
  // the total size. False for an error status or an unknown length.
  bool CheckResponse();
  // After a transfer that libcurl finished: false (with the sink's state set) unless the final
  // response was a 2xx and the sink holds exactly the announced size.
  bool EndOfResponse();
  // Performs the request, following redirects by the transport rules; a libcurl result code.
  int Perform();
  void MapResult(int curl_code);

  void* curl_ = nullptr;
  const Limits limits_;
  std::string url_;
  DownloadFile* sink_ = nullptr;
  platform::Event* cancel_ = nullptr;
  // Per response: whether its status was looked at; per transfer: the requested range start.
  bool response_checked_ = false;
  int64_t range_from_ = 0;

  platform::Mutex speed_mu_;
  // guarded by speed_mu_
  uint32_t last_tick_ GUARDED_BY(speed_mu_) = 0;
  uint32_t speed_ GUARDED_BY(speed_mu_) = 0;
  DownloadSpeed meter_ GUARDED_BY(speed_mu_);
};

// Percent-escapes every byte outside ! $ & ' ( ) * + , - . / 0-9 : ; = ? @ A-Z _ a-z ~ as "%XX"
// (upper-case hexadecimal). A "%" already present is escaped again: URLs are given unescaped.
std::string EscapeUrl(std::string_view bytes);

// One-shot download of a UTF-8 URL into a sink that starts from 0. 0 on success; -1 no sink,
// -2 libcurl could not be initialised, -3 the sink is not Ready, -4 options refused, -6 bad URL
// target; otherwise the downloader's result code (or -7 when that is 0).
int DownloadToSink(const std::string& url, DownloadFile* sink);
// The same into a LocalFile on path (no folders are made).
int DownloadToLocalFile(const std::string& url, const std::string& path);

}  // namespace transfer
