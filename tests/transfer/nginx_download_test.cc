// Downloads from a real nginx: full files, resume after a cut, files already complete, local
// files longer than the remote one, and HTTPS with certificate checks.
#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

#include "launcher_web/transfer/file_downloader.h"
#include "support/fault_server.h"
#include "support/nginx.h"
#include "support/temp_dir.h"

namespace transfer {
namespace {

using testing_support::Nginx;
using testing_support::ReadFile;
using testing_support::TempDir;

// Deterministic pseudo-random bytes: a linear congruential step per byte, keeping the top 8 bits
// of the state. Every run serves the same body, so downloads can be compared byte for byte.
std::string Bytes(size_t n) {
  std::string out(n, '\0');
  uint32_t seed = 99;
  for (size_t i = 0; i < n; ++i) {
    seed = seed * 1103515245u + 12345u;
    out[i] = static_cast<char>(seed >> 24);
  }
  return out;
}

// Counts overlapping occurrences too, since each search restarts one character past the last
// match.
size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

class NginxDownloadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A body of 3 << 20 = 3145728 bytes, large enough that the speed-limited transfer can be
    // cancelled in the middle.
    body_ = Bytes(3 << 20);
    dir_.Write("www/pkg/game.cab", body_);
    nginx_ = std::make_unique<Nginx>(dir_ / "www", dir_ / "nginx");
    ASSERT_TRUE(nginx_->Start()) << "nginx did not start";
  }

  TempDir dir_;
  std::string body_;
  std::unique_ptr<Nginx> nginx_;
};

TEST_F(NginxDownloadTest, FullDownload) {
  std::string path = dir_ / "out/game.cab";
  auto sink = CreateDownloadFile(path);
  EXPECT_EQ(DownloadToSink(nginx_->Url("/pkg/game.cab"), sink.get()), 0);
  EXPECT_EQ(sink->GetTotalSize(), static_cast<int64_t>(body_.size()));
  // The sink is released before the file is read back, so reading sees the finished file.
  sink.reset();
  EXPECT_TRUE(ReadFile(path) == body_);
  // A missing remote file gives a nonzero result code from the one-call helper.
  EXPECT_EQ(DownloadToLocalFile(nginx_->Url("/pkg/missing.cab"), dir_ / "missing.cab"), 40400);
}

// Cancels a slow transfer partway through, then shows that a new LocalFile on the same path starts
// from the kept length and that the next download fetches only the rest.
TEST_F(NginxDownloadTest, ResumeAfterACut) {
  std::string path = dir_ / "game.cab";
  platform::Event cancel(true, false);
  {
    LocalFile sink(path);
    FileDownloader downloader;
    ASSERT_TRUE(downloader.Init());
    ASSERT_TRUE(downloader.SetSpeedLimit(2000));  // slow enough to cut in the middle
    ASSERT_TRUE(downloader.SetTarget(&sink, nginx_->Url("/pkg/game.cab")));
    // The cutter polls every 2 ms until at least 1 MiB is written, then sets the event that
    // Download watches, so the file is cut after 1 MiB and before the 3 MiB end.
    std::thread cutter([&] {
      while (sink.GetWrittenSize() < (1 << 20)) platform::SleepMs(2);
      cancel.Set();
    });
    EXPECT_FALSE(downloader.Download(&cancel));
    cutter.join();
    EXPECT_EQ(sink.GetState(), kStateCancelled);
  }
  int64_t kept = static_cast<int64_t>(ReadFile(path).size());
  ASSERT_GT(kept, 0);
  ASSERT_LT(kept, static_cast<int64_t>(body_.size()));
  // A later run (a new sink on the same file) resumes where the cut left off.
  {
    LocalFile sink(path);
    // A new LocalFile takes the existing file's length as already written. This is what makes the
    // second download a resume.
    EXPECT_EQ(sink.GetWrittenSize(), kept);
    FileDownloader downloader;
    ASSERT_TRUE(downloader.Init());
    ASSERT_TRUE(downloader.SetTarget(&sink, nginx_->Url("/pkg/game.cab")));
    EXPECT_TRUE(downloader.Download(nullptr));
    EXPECT_EQ(downloader.GetResultCode(), 20600 - kStateComplete);
  }
  EXPECT_TRUE(ReadFile(path) == body_);
}

// A local file already as long as the remote one costs exactly one HEAD request and no GET, and
// the sink is marked complete with status code 0.
TEST_F(NginxDownloadTest, AlreadyCompleteFileIsNotFetched) {
  std::string path = dir_.Write("done.cab", body_);
  LocalFile sink(path);
  FileDownloader downloader;
  ASSERT_TRUE(downloader.Init());
  ASSERT_TRUE(downloader.SetTarget(&sink, nginx_->Url("/pkg/game.cab")));
  EXPECT_TRUE(downloader.Download(nullptr));
  EXPECT_EQ(sink.GetState(), kStateComplete);
  EXPECT_EQ(sink.status_code(), 0);
  std::string log = nginx_->AccessLog();
  EXPECT_EQ(Count(log, "HEAD /pkg/game.cab 200"), 1u) << log;
  EXPECT_EQ(Count(log, "GET"), 0u) << log;
}

// A local file longer than the remote one is neither fetched nor truncated. Download fails and the
// state stays ready. "trailing" adds 8 bytes.
TEST_F(NginxDownloadTest, LocalFileLongerThanRemote) {
  std::string path = dir_.Write("long.cab", body_ + "trailing");
  LocalFile sink(path);
  FileDownloader downloader;
  ASSERT_TRUE(downloader.Init());
  ASSERT_TRUE(downloader.SetTarget(&sink, nginx_->Url("/pkg/game.cab")));
  EXPECT_FALSE(downloader.Download(nullptr));
  EXPECT_EQ(sink.GetState(), kStateReady);
  EXPECT_EQ(Count(nginx_->AccessLog(), "GET"), 0u);
  EXPECT_EQ(ReadFile(path).size(), body_.size() + 8);
}

TEST_F(NginxDownloadTest, Https) {
  std::string cert = dir_ / "cert.pem", key = dir_ / "key.pem";
  std::string command = "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=127.0.0.1 "
                        "-addext subjectAltName=IP:127.0.0.1 -keyout '" + key + "' -out '" + cert +
                        "' >/dev/null 2>&1";
  ASSERT_EQ(std::system(command.c_str()), 0);
  testing_support::FaultServer plain;
  plain.Add("/file", {testing_support::FaultServer::Kind::kServe, "plain"});
  Nginx secure(dir_ / "www", dir_ / "nginx-tls");
  ASSERT_TRUE(secure.Start("location = /down { return 302 " + plain.Url("/file") + "; }\n"
                           "location = /up { return 302 /pkg/game.cab; }",
                           cert, key));

  FileDownloader::Limits trusting;
  trusting.ca_file = cert;
  struct Case {
    const char* name;
    bool trust;
    std::string url;
    int32_t state;
  };
  const Case kCases[] = {
      {"trusted certificate", true, secure.Url("/pkg/game.cab"), kStateComplete},
      {"redirect within https", true, secure.Url("/up"), kStateComplete},
      {"unknown certificate", false, secure.Url("/pkg/game.cab"), -70},  // peer verification
      {"redirect from https to http", true, secure.Url("/down"), -11},
  };
  for (const Case& c : kCases) {
    MemoryFile sink;
    // Only trusting cases pass the generated certificate as ca_file. The others use default
    // limits.
    FileDownloader downloader(c.trust ? trusting : FileDownloader::Limits{});
    ASSERT_TRUE(downloader.Init());
    ASSERT_TRUE(downloader.SetTarget(&sink, c.url));
    downloader.Download(nullptr);
    EXPECT_EQ(sink.GetState(), c.state) << c.name;
    if (c.state == kStateComplete) {
      EXPECT_TRUE(std::string(reinterpret_cast<const char*>(sink.GetData()), body_.size()) == body_);
    }
  }
  // The plain server logged no request, so the redirect from HTTPS to HTTP was refused before it
  // was followed.
  EXPECT_TRUE(plain.requests().empty());  // the plain server was never asked
}

}  // namespace
}  // namespace transfer
