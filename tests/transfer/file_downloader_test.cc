#include "launcher_web/transfer/file_downloader.h"

#include <gtest/gtest.h>

#include <thread>

#include "support/fault_server.h"
#include "support/temp_dir.h"

namespace transfer {
namespace {

using testing_support::FaultServer;
using testing_support::ReadFile;
using testing_support::TempDir;
using Kind = FaultServer::Kind;

std::string Bytes(size_t n, uint32_t seed = 1) {
  std::string out(n, '\0');
  for (size_t i = 0; i < n; ++i) {
    seed = seed * 1103515245u + 12345u;
    out[i] = static_cast<char>(seed >> 24);
  }
  return out;
}

// Short limits keep the stall and the unreachable-host cases quick.
FileDownloader::Limits FastLimits() { return {5, 2, ""}; }

struct Outcome {
  bool ok;
  int32_t state;
  int32_t status;
  int32_t result;
};

Outcome Fetch(DownloadFile* sink, const std::string& url, platform::Event* cancel = nullptr) {
  FileDownloader downloader(FastLimits());
  EXPECT_TRUE(downloader.Init());
  EXPECT_TRUE(downloader.SetTarget(sink, url));
  bool ok = downloader.Download(cancel);
  return {ok, sink->GetState(), sink->status_code(), downloader.GetResultCode()};
}

class FileDownloaderTest : public ::testing::Test {
 protected:
  FaultServer server_;
  TempDir dir_;
  const std::string body_ = Bytes(100000);
};

TEST_F(FileDownloaderTest, StatesAndResultCodes) {
  server_.Add("/file", {Kind::kServe, body_});
  server_.Add("/404", {Kind::kStatus, "<html>missing</html>", 404});
  server_.Add("/503", {Kind::kStatus, "busy", 503});
  server_.Add("/404-empty", {Kind::kStatus, "", 404});
  server_.Add("/503-empty", {Kind::kStatus, "", 503});
  server_.Add("/to-404-empty", {Kind::kRedirect, "", 302, 0, "/404-empty"});
  server_.Add("/nolength", {Kind::kNoLength, body_});
  server_.Add("/short", {Kind::kShort, body_, 0, 5000});
  server_.Add("/cut", {Kind::kCut, body_, 0, 50000});
  server_.Add("/stall", {Kind::kStall, body_, 0, 1000});
  server_.Add("/to-file", {Kind::kRedirect, "", 301, 0, "/file"});
  server_.Add("/to-https", {Kind::kRedirect, "", 302, 0,
                            "https://127.0.0.1:1/file"});
  server_.Add("/loop", {Kind::kRedirect, "", 302, 0, "/loop"});
  server_.Add("/to-nowhere", {Kind::kRedirect, "", 302, 0, "ftp://127.0.0.1/x"});

  struct Case {
    const char* path;
    bool ok;
    int32_t state;
    int32_t result;
  };
  const Case kCases[] = {
      {"/file", true, kStateComplete, 20000 - 4},
      {"/to-file", true, kStateComplete, 20000 - 4},
      {"/404", false, kStateHttpError, 40400},
      {"/503", false, kStateHttpError, 50300},
      {"/404-empty", false, kStateHttpError, 40400},  // Content-Length 0: no body block at all
      {"/503-empty", false, kStateHttpError, 50300},
      {"/to-404-empty", false, kStateHttpError, 40400},
      {"/nolength", false, -33, 20033},        // no size on the first block: write error
      {"/short", false, kStateConnectionLost, 20003},
      {"/cut", false, kStateConnectionLost, 20003},
      {"/stall", false, kStateTimedOut, 20002},
      {"/to-https", false, kStateConnectionLost, 30203},  // followed: HTTPS is allowed
      {"/loop", false, -57, 30257},            // too many redirects
      {"/to-nowhere", false, -11, 30211},      // a protocol other than HTTP(S)
  };
  for (const Case& c : kCases) {
    MemoryFile sink;
    Outcome got = Fetch(&sink, server_.Url(c.path));
    EXPECT_EQ(got.ok, c.ok) << c.path;
    EXPECT_EQ(got.state, c.state) << c.path;
    EXPECT_EQ(got.result, c.result) << c.path;
    if (c.ok) {
      ASSERT_NE(sink.GetData(), nullptr) << c.path;
      EXPECT_TRUE(std::string(reinterpret_cast<const char*>(sink.GetData()), body_.size()) == body_);
    } else {
      EXPECT_EQ(sink.GetData(), nullptr) << c.path;
    }
  }
  // A redirect loop stops after 30 redirects.
  size_t loops = 0;
  for (const auto& r : server_.requests()) loops += r.path == "/loop";
  EXPECT_EQ(loops, 31u);
}

TEST_F(FileDownloaderTest, UnreachableHostAndUnsupportedScheme) {
  MemoryFile refused;
  Outcome got = Fetch(&refused, "http://127.0.0.1:1/x");
  EXPECT_EQ(got.state, kStateConnectionLost);
  EXPECT_EQ(got.result, 3);
  MemoryFile ftp;
  got = Fetch(&ftp, "ftp://127.0.0.1:1/x");
  EXPECT_EQ(got.state, -11);
}

TEST_F(FileDownloaderTest, ErrorBodiesNeverReachTheSink) {
  // A partial file asks for a range; the 404's body must not be appended to it.
  server_.Add("/gone", {Kind::kStatus, "<html>gone</html>", 404});
  std::string path = dir_.Write("partial.bin", body_.substr(0, 1000));
  {
    LocalFile sink(path);
    sink.SetTotalSize(body_.size());  // known from an earlier run: no size query
    Outcome got = Fetch(&sink, server_.Url("/gone"));
    EXPECT_EQ(got.state, kStateHttpError);
    EXPECT_EQ(got.result, 40400);
  }
  EXPECT_EQ(ReadFile(path), body_.substr(0, 1000));
}

TEST_F(FileDownloaderTest, EmptyErrorResponsesNeverFinishAResumedFile) {
  // Load balancers and small servers answer errors with Content-Length 0: no body block ever
  // arrives, so the status must be judged when the transfer ends too.
  server_.Add("/404-empty", {Kind::kStatus, "", 404});
  server_.Add("/503-empty", {Kind::kStatus, "", 503});
  server_.Add("/head-ok-get-503", {Kind::kFailGet, "", 503, body_.size()});
  server_.Add("/head-ok-get-empty-206", {Kind::kFailGet, "", 206, body_.size()});
  struct Case {
    const char* name;
    const char* path;
    bool size_known;  // from an earlier run: no size query
    int32_t state;
    int32_t result;
  };
  const Case kCases[] = {
      {"known size, 404", "/404-empty", true, kStateHttpError, 40400},
      {"known size, 503", "/503-empty", true, kStateHttpError, 50300},
      {"size query ok, GET 503", "/head-ok-get-503", false, kStateHttpError, 50300},
      // A 206 for the range with nothing in it leaves the file short of its size.
      {"size query ok, GET 206 empty", "/head-ok-get-empty-206", false, kStateSizeMismatch, 20607},
  };
  for (const Case& c : kCases) {
    std::string path = dir_.Write(std::string("half-") + c.path + ".bin", body_.substr(0, 50000));
    {
      LocalFile sink(path);
      if (c.size_known) sink.SetTotalSize(body_.size());
      Outcome got = Fetch(&sink, server_.Url(c.path));
      EXPECT_FALSE(got.ok) << c.name;
      EXPECT_EQ(got.state, c.state) << c.name;
      EXPECT_EQ(got.result, c.result) << c.name;
      EXPECT_EQ(sink.GetData(), nullptr) << c.name;
    }
    // The partial file is kept as it was, for a later resume.
    EXPECT_EQ(ReadFile(path), body_.substr(0, 50000)) << c.name;
  }
  // The one-shot helper never answers 0 for an error status.
  EXPECT_EQ(DownloadToLocalFile(server_.Url("/404-empty"), dir_ / "fresh.bin"), 40400);
  EXPECT_FALSE(std::filesystem::exists(dir_ / "fresh.bin"));
  MemoryFile memory;
  EXPECT_EQ(DownloadToSink(server_.Url("/503-empty"), &memory), 50300);
  // An empty file served with 200 is a complete, empty download.
  server_.Add("/empty", {Kind::kServe, ""});
  MemoryFile empty;
  EXPECT_EQ(DownloadToSink(server_.Url("/empty"), &empty), 0);
  EXPECT_EQ(empty.GetWrittenSize(), 0);
}

TEST_F(FileDownloaderTest, ResumeFromAPartialFileTruncatesStaleBytes) {
  server_.Add("/file", {Kind::kServe, body_});
  // The first 40000 bytes are right; what follows them is garbage from an older attempt that
  // the size query does not know about (the local length is the resume point).
  std::string path = dir_.Write("f.bin", body_.substr(0, 40000));
  {
    LocalFile sink(path);
    EXPECT_EQ(sink.GetWrittenSize(), 40000);
    Outcome got = Fetch(&sink, server_.Url("/file"));
    EXPECT_TRUE(got.ok);
    EXPECT_EQ(got.state, kStateComplete);
    ASSERT_NE(sink.GetData(), nullptr);
  }
  EXPECT_TRUE(ReadFile(path) == body_);
  auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].method, "HEAD");
  EXPECT_EQ(requests[1].method, "GET");
  EXPECT_EQ(requests[1].range, "40000-");
}

TEST_F(FileDownloaderTest, IgnoredRangeStartsTheSinkAgain) {
  server_.Add("/norange", {Kind::kIgnoreRange, body_});
  std::string path = dir_.Write("r.bin", std::string(30000, 'x'));  // stale, wrong bytes
  {
    LocalFile sink(path);
    Outcome got = Fetch(&sink, server_.Url("/norange"));
    EXPECT_TRUE(got.ok);
    EXPECT_EQ(sink.GetWrittenSize(), static_cast<int64_t>(body_.size()));
  }
  EXPECT_TRUE(ReadFile(path) == body_);
}

TEST_F(FileDownloaderTest, LongerThanAnnounced) {
  // The size query announces less than the transfer then delivers.
  server_.Add("/longer", {Kind::kLonger, body_, 0, 60000});
  // (A body longer than its own Content-Length cannot be seen: the length frames the body.)
  std::string path = dir_.Write("l.bin", body_.substr(0, 10));
  LocalFile sink(path);
  Outcome got = Fetch(&sink, server_.Url("/longer"));
  EXPECT_FALSE(got.ok);
  EXPECT_EQ(got.state, -33);
}

TEST_F(FileDownloaderTest, CancelFromAnotherThreadThenResume) {
  server_.Add("/slow", {Kind::kSlow, body_});
  std::string path = dir_ / "slow.bin";
  platform::Event cancel(true, false);
  LocalFile sink(path);
  FileDownloader downloader(FastLimits());
  ASSERT_TRUE(downloader.Init());
  ASSERT_TRUE(downloader.SetTarget(&sink, server_.Url("/slow")));
  std::thread canceller([&] {
    while (sink.GetWrittenSize() < 10000) platform::SleepMs(5);
    cancel.Set();
  });
  EXPECT_FALSE(downloader.Download(&cancel));
  canceller.join();
  EXPECT_EQ(sink.GetState(), kStateCancelled);
  EXPECT_EQ(downloader.GetResultCode(), 20001);
  int64_t kept = sink.GetWrittenSize();
  EXPECT_GT(kept, 0);
  EXPECT_LT(kept, static_cast<int64_t>(body_.size()));
  EXPECT_GT(downloader.GetSpeed(), 0u);

  cancel.Reset();
  downloader.Rearm();
  EXPECT_TRUE(downloader.Download(&cancel));
  EXPECT_EQ(sink.GetState(), kStateComplete);
  ASSERT_NE(sink.GetData(), nullptr);
  EXPECT_TRUE(std::string(reinterpret_cast<const char*>(sink.GetData()), body_.size()) == body_);
  EXPECT_EQ(server_.requests().back().range, std::to_string(kept) + "-");
  downloader.Detach();
  EXPECT_EQ(downloader.GetSpeed(), 0u);
  EXPECT_EQ(downloader.GetResultCode(), 0);
}

TEST_F(FileDownloaderTest, SinkRules) {
  server_.Add("/file", {Kind::kServe, body_});
  // A memory sink of 4 GiB or more is refused.
  MemoryFile memory;
  EXPECT_FALSE(memory.SetTotalSize(int64_t{1} << 32));
  EXPECT_EQ(memory.GetState(), kStateTooLarge);
  // Only a Ready sink can be bound, and only one at a time.
  FileDownloader downloader;
  ASSERT_TRUE(downloader.Init());
  EXPECT_FALSE(downloader.SetTarget(&memory, server_.Url("/file")));
  MemoryFile a, b;
  EXPECT_TRUE(downloader.SetTarget(&a, server_.Url("/file")));
  EXPECT_FALSE(downloader.SetTarget(&b, server_.Url("/file")));
  EXPECT_FALSE(downloader.Init());  // a sink is bound
  EXPECT_FALSE(downloader.SetTarget(nullptr, server_.Url("/file")));
  // Writes outside a transfer are refused.
  EXPECT_FALSE(b.Write("x", 1));
}

TEST_F(FileDownloaderTest, FilesAndFolders) {
  server_.Add("/file", {Kind::kServe, body_});
  server_.Add("/404", {Kind::kStatus, "x", 404});
  // CreateDownloadFile makes the missing folders; DownloadToLocalFile does not.
  std::string deep = dir_ / "a/b/c/file.bin";
  auto sink = CreateDownloadFile(deep);
  ASSERT_NE(sink, nullptr);
  EXPECT_EQ(sink->GetState(), kStateReady);
  EXPECT_EQ(DownloadToSink(server_.Url("/file"), sink.get()), 0);
  sink.reset();
  EXPECT_TRUE(ReadFile(dir_ / "a/b/c/file.bin") == body_);

  // The sink cannot open its file; the aborted transfer then reports libcurl's write error.
  EXPECT_EQ(DownloadToLocalFile(server_.Url("/file"), dir_ / "missing/x.bin"), 20033);
  EXPECT_FALSE(std::filesystem::exists(dir_ / "missing"));
  // A failed transfer that never wrote a byte leaves no empty file behind.
  EXPECT_EQ(DownloadToLocalFile(server_.Url("/404"), dir_ / "never.bin"), 40400);
  EXPECT_FALSE(std::filesystem::exists(dir_ / "never.bin"));
  // DownloadToSink rewrites an existing file from its start, and drops its old tail.
  std::string existing = dir_.Write("existing.bin", std::string(200000, 'z'));
  EXPECT_EQ(DownloadToLocalFile(server_.Url("/file"), existing), 0);
  EXPECT_TRUE(ReadFile(existing) == body_);
  EXPECT_EQ(DownloadToSink(server_.Url("/file"), nullptr), -1);
  // A file in the way of a folder.
  dir_.Write("blocker", "x");
  EXPECT_EQ(CreateDownloadFile(dir_ / "blocker/x.bin"), nullptr);
  EXPECT_FALSE(CreateParentFolders(""));
  EXPECT_TRUE(CreateParentFolders("plain-name"));
  EXPECT_NE(CreateDownloadFile(""), nullptr);
}

TEST(EscapeUrlTest, KeepsOnlyTheSafeBytes) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case kCases[] = {
      {"http://h:80/a/b.cab?x=1&y=2", "http://h:80/a/b.cab?x=1&y=2"},
      {"http://h/a b", "http://h/a%20b"},
      {"http://h/%20", "http://h/%2520"},
      {"http://h/\xED\x95\x9C", "http://h/%ED%95%9C"},
      {"!$&'()*+,-./09:;=?@AZ_az~", "!$&'()*+,-./09:;=?@AZ_az~"},
      {"\"#<>[\\]^`{|}", "%22%23%3C%3E%5B%5C%5D%5E%60%7B%7C%7D"},
      {std::string("\x01\x7F", 2), "%01%7F"},
  };
  for (const Case& c : kCases) EXPECT_EQ(EscapeUrl(c.in), c.out) << c.in;
}

TEST(DownloadSpeedTest, SlidingWindow) {
  DownloadSpeed meter;
  EXPECT_EQ(meter.AddSample(0, 0), 0u);
  meter.Reset();
  EXPECT_EQ(meter.AddSample(5000, 10), 500u);
  EXPECT_EQ(meter.AddSample(5000, 0), 1000u);  // same tick
  meter.Reset();
  // One block slower than the window stays the whole window until the next arrives.
  EXPECT_EQ(meter.AddSample(120000, 12000), 10u);
  EXPECT_EQ(meter.AddSample(1000, 1), 1000u);
  meter.Reset();
  for (int i = 0; i < 20; ++i) meter.AddSample(1000, 1000);  // 10 s window of 1 kB/s
  EXPECT_EQ(meter.AddSample(100000, 1000), 10u);               // (9 x 1000 + 100000) / 10000
}

}  // namespace
}  // namespace transfer
