// The self-update dialog for real: the launcher's update check through the desktop host
// (GtkLauncherHost::RunUpdateDialog, CUpdateDlg) while the update thread downloads the installer
// from a local server, watched from a second X connection as any client of the display sees it:
// the dialog mapped with its title, size and place, the player's Enter and Escape and the window
// manager's close request ignored, the installer file growing while it is shown, then the dialog
// unmapped; and what the launcher goes on with (the result, "l2w_gameEnd" 276, the process exit).
// Its own Xvfb on :180 to :189.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#undef Bool
#undef Status
#undef None

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "gtk/desktop_test_main.h"
#include "launcher_web/gtk/launcher_window.h"
#include "launcher_web/self_update.h"
#include "launcher_web/startup.h"
#include "launcher_web/transfer/module_manager.h"
#include "platform/signed_file.h"
#include "platform/sync.h"
#include "support/temp_dir.h"

namespace launcher_gtk {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr char kDialogTitle[] = "updating launcher";
constexpr int kDialogWidth = 320;
constexpr int kDialogHeight = 90;

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

void PumpFor(int ms) {
  auto end = Clock::now() + std::chrono::milliseconds(ms);
  while (Clock::now() < end) {
    g_main_context_iteration(nullptr, FALSE);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

// An HTTP server on 127.0.0.1 that holds every GET until Open() (so that the dialog is surely on
// the screen before the download can end), then answers it as its mode says: the body in small
// pieces with pauses, 404, or half of the announced body and a closed connection.
class GatedServer {
 public:
  enum class Mode { kServeSlowly, kNotFound, kCut };

  GatedServer(std::string body, Mode mode) : body_(std::move(body)), mode_(mode) {
    listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    if (listen_fd_ < 0 || bind(listen_fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
        listen(listen_fd_, 8) != 0 ||
        getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      return;
    }
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { AcceptLoop(); });
  }
  ~GatedServer() {
    stopping_ = true;
    Open();
    if (thread_.joinable()) thread_.join();
    if (listen_fd_ >= 0) close(listen_fd_);
  }
  GatedServer(const GatedServer&) = delete;
  GatedServer& operator=(const GatedServer&) = delete;

  std::string Url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  void Open() {
    platform::MutexLock lock(&mu_);
    open_ = true;
    cv_.SignalAll();
  }
  int gets() {
    platform::MutexLock lock(&mu_);
    return gets_;
  }

 private:
  void AcceptLoop() {
    while (!stopping_) {
      pollfd p{listen_fd_, POLLIN, 0};
      if (poll(&p, 1, 50) <= 0) continue;
      int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      Handle(fd);
      close(fd);
    }
  }
  void Send(int fd, const std::string& bytes) {
    for (size_t done = 0; done < bytes.size();) {
      ssize_t n = send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
      if (n <= 0) return;
      done += static_cast<size_t>(n);
    }
  }
  void Handle(int fd) {
    std::string request;
    char buffer[4096];
    while (request.find("\r\n\r\n") == std::string::npos) {
      ssize_t n = recv(fd, buffer, sizeof(buffer), 0);
      if (n <= 0) return;
      request.append(buffer, static_cast<size_t>(n));
    }
    const bool head = request.rfind("HEAD ", 0) == 0;
    if (!head) {
      platform::MutexLock lock(&mu_);
      ++gets_;
      while (!open_) cv_.Wait(&mu_);
    }
    const std::string length = "Content-Length: " + std::to_string(body_.size()) + "\r\n";
    if (mode_ == Mode::kNotFound) {
      Send(fd, "HTTP/1.1 404 Not Found\r\nContent-Length: 9\r\nConnection: close\r\n\r\n" +
                   std::string(head ? "" : "not found"));
      return;
    }
    Send(fd, "HTTP/1.1 200 OK\r\n" + length + "Connection: close\r\n\r\n");
    if (head) return;
    const size_t end = mode_ == Mode::kCut ? body_.size() / 2 : body_.size();
    for (size_t at = 0; at < end && !stopping_; at += kPiece) {
      Send(fd, body_.substr(at, std::min(kPiece, end - at)));
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }

  static constexpr size_t kPiece = 16 * 1024;
  const std::string body_;
  const Mode mode_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
  platform::Mutex mu_;
  platform::CondVar cv_;
  // guarded by mu_
  bool open_ GUARDED_BY(mu_) = false;
  int gets_ GUARDED_BY(mu_) = 0;
};

// What another client of the display saw of the dialog.
struct DialogFacts {
  bool mapped = false;
  std::string title;
  int x = 0, y = 0, width = 0, height = 0;
  bool viewable_after_keys_and_close = false;
  std::set<int64_t> installer_sizes;  // the installer file's sizes while the dialog was mapped
  bool unmapped = false;
};

// Watches the display from its own X connection and thread: when a top-level window titled
// "updating launcher" maps, it records its place and size, presses Enter and Escape in it (XTEST,
// through xdotool), sends it the window manager's close request, checks that it is still mapped,
// and only then calls on_mapped (which lets the download go on). It then samples the installer
// file's size until the dialog unmaps.
class DialogObserver {
 public:
  DialogObserver(std::string installer_path, std::function<void()> on_mapped)
      : installer_path_(std::move(installer_path)), on_mapped_(std::move(on_mapped)) {
    display_ = XOpenDisplay(nullptr);
    if (display_ == nullptr) return;
    // Selected before the dialog can exist, so that no map is missed.
    XSelectInput(display_, DefaultRootWindow(display_), SubstructureNotifyMask);
    XSync(display_, 0);
    thread_ = std::thread([this] { Watch(); });
  }
  ~DialogObserver() {
    Stop(0);
    if (display_ != nullptr) XCloseDisplay(display_);
  }

  // Waits up to ms for the dialog to unmap, stops watching and returns what was seen.
  DialogFacts Stop(int ms) {
    auto end = Clock::now() + std::chrono::milliseconds(ms);
    while (!done_ && Clock::now() < end) {
      g_main_context_iteration(nullptr, FALSE);  // the dialog's destruction reaches the server
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    return facts_;
  }
  bool connected() const { return display_ != nullptr; }

 private:
  void Watch() {
    Window dialog = 0;
    while (!stop_) {
      while (XPending(display_) > 0) {
        XEvent event;
        XNextEvent(display_, &event);
        if (event.type == MapNotify && dialog == 0 && TitleOf(event.xmap.window) == kDialogTitle) {
          dialog = event.xmap.window;
          Inspect(dialog);
          if (on_mapped_) on_mapped_();
        } else if (dialog != 0 && ((event.type == UnmapNotify && event.xunmap.window == dialog) ||
                                   (event.type == DestroyNotify && event.xdestroywindow.window == dialog))) {
          facts_.unmapped = true;
          done_ = true;
          return;
        }
      }
      if (dialog != 0) {
        struct stat st {};
        if (stat(installer_path_.c_str(), &st) == 0) facts_.installer_sizes.insert(st.st_size);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(3));
    }
  }

  std::string TitleOf(Window window) {
    char* name = nullptr;
    std::string title;
    if (XFetchName(display_, window, &name) != 0 && name != nullptr) title = name;
    if (name != nullptr) XFree(name);
    return title;
  }

  // Only while the download is held: the dialog cannot end during these requests.
  void Inspect(Window dialog) {
    facts_.mapped = true;
    facts_.title = TitleOf(dialog);
    XSelectInput(display_, dialog, StructureNotifyMask);
    XWindowAttributes attributes{};
    XGetWindowAttributes(display_, dialog, &attributes);
    Window child = 0;
    XTranslateCoordinates(display_, dialog, DefaultRootWindow(display_), 0, 0, &facts_.x, &facts_.y, &child);
    facts_.width = attributes.width;
    facts_.height = attributes.height;

    std::string keys = "xdotool windowfocus --sync " + std::to_string(dialog) + " key Return key Escape";
    int rc = std::system(keys.c_str());
    (void)rc;
    XEvent close{};
    close.xclient.type = ClientMessage;
    close.xclient.window = dialog;
    close.xclient.message_type = XInternAtom(display_, "WM_PROTOCOLS", 0);
    close.xclient.format = 32;
    close.xclient.data.l[0] = static_cast<long>(XInternAtom(display_, "WM_DELETE_WINDOW", 0));
    close.xclient.data.l[1] = CurrentTime;
    XSendEvent(display_, dialog, 0, NoEventMask, &close);
    XSync(display_, 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // A window that is gone answers with an error and leaves the attributes alone.
    XWindowAttributes later{};
    facts_.viewable_after_keys_and_close =
        XGetWindowAttributes(display_, dialog, &later) != 0 && later.map_state == IsViewable;
  }

  const std::string installer_path_;
  const std::function<void()> on_mapped_;
  Display* display_ = nullptr;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> done_{false};
  DialogFacts facts_;  // the watching thread's until it is joined
};

class UpdateDialogRunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    ASSERT_TRUE(platform::GenerateCodeSigningKeys(&private_key_, &public_key_, &error)) << error;
    fs::create_directories(dir_ / "launcher");
    old_directory_ = fs::current_path();
    // The launcher works in its own folder; the installer is downloaded there.
    fs::current_path(dir_ / "launcher");
    launcher_argv_ = {dir_ / "launcher/ornalaunch", "--token", "a b"};
    std::vector<char*> argv;
    for (auto& a : launcher_argv_) argv.push_back(a.data());
    launcher::SetProcessArguments(launcher_argv_[0], static_cast<int>(argv.size()), argv.data());
    host_ = std::make_unique<GtkLauncherHost>(nullptr);
    ASSERT_TRUE(host_->CreateWindow(400, 300, "ORNA test", &events_));
    host_->Show();
    PumpFor(100);
  }
  void TearDown() override {
    host_.reset();
    fs::current_path(old_directory_);
  }

  // A valid installer: a program that ends at once, padded so that its download takes a while,
  // signed with the test's key.
  std::string SignedInstaller() {
    std::string bytes = ReadFile("/bin/true");
    bytes.append(512 * 1024 - bytes.size() % 1024, '\0');
    std::string error;
    EXPECT_TRUE(platform::SignBytes(&bytes, platform::ParseVersion("1.1"), private_key_, &error)) << error;
    return bytes;
  }

  struct Outcome {
    bool returned = false;           // CheckLauncherUpdate's result
    std::vector<std::pair<uint16_t, uint32_t>> game_ends;
    int exit_code = -1;              // -1: the process was not told to end
    DialogFacts dialog;
  };

  // Runs the update check with the document; waits up to wait_ms for the dialog to unmap.
  Outcome Check(const std::string& launcher_section, GatedServer* server, int wait_ms = 3000) {
    Outcome outcome;
    patch::IniRef document(patch::IniDocument::Create("", launcher_section.data(), launcher_section.size()));
    EXPECT_TRUE(document);
    transfer::ModuleManager modules(public_key_);
    std::atomic<int> exit_code{-1};
    launcher::UpdateCheckContext context{
        *host_, modules, public_key_,
        [&outcome](uint16_t code, uint32_t detail) { outcome.game_ends.emplace_back(code, detail); },
        [&exit_code](int code) { exit_code = code; }};
    DialogObserver observer(dir_ / "launcher/Setup", [server] {
      if (server != nullptr) server->Open();
    });
    EXPECT_TRUE(observer.connected());
    outcome.returned = launcher::CheckLauncherUpdate(document, context);
    outcome.dialog = observer.Stop(wait_ms);
    outcome.exit_code = exit_code;
    return outcome;
  }

  std::string Section(const std::string& version, const std::string& url) {
    return "[Launcher]\nversion=" + version + "\ninstaller_url=" + url + "\nupdate_width=" +
           std::to_string(kDialogWidth) + "\nupdate_height=" + std::to_string(kDialogHeight) +
           "\nupdate_back_color=0x1B2447\n";
  }

  testing_support::TempDir dir_;
  fs::path old_directory_;
  std::vector<std::string> launcher_argv_;
  std::string private_key_, public_key_;
  struct NoEvents : platform::BrowserEvents {
    bool OnBeforeNavigate(const std::string&) override { return false; }
    void OnDocumentComplete() override {}
    void OnCloseRequest() override {}
    bool OnLeftButtonDown(int, int) override { return false; }
  } events_;
  std::unique_ptr<GtkLauncherHost> host_;
};

TEST_F(UpdateDialogRunTest, ShownWhileTheInstallerDownloadsThenTheInstallerRunsAndTheLauncherEnds) {
  const std::string installer = SignedInstaller();
  GatedServer server(installer, GatedServer::Mode::kServeSlowly);
  Outcome o = Check(Section("1.1", server.Url("/Setup")), &server);

  ASSERT_TRUE(o.dialog.mapped) << "no update dialog was mapped";
  EXPECT_EQ(o.dialog.title, kDialogTitle);
  EXPECT_EQ(o.dialog.width, kDialogWidth);
  EXPECT_EQ(o.dialog.height, kDialogHeight);
  // Centred on the 1280 x 800 screen of the private display (no panels: the work area is all of it).
  EXPECT_EQ(o.dialog.x, (1280 - kDialogWidth) / 2);
  EXPECT_EQ(o.dialog.y, (800 - kDialogHeight) / 2);
  EXPECT_TRUE(o.dialog.viewable_after_keys_and_close) << "Enter, Escape or the close request ended the dialog";
  // The download went on under the dialog: the file grew through several sizes while it was shown.
  EXPECT_GE(o.dialog.installer_sizes.size(), 4u);
  EXPECT_TRUE(o.dialog.unmapped) << "the dialog stayed on the screen";
  // The installer was checked and started; the launcher was told to end with 0 and the page heard
  // nothing.
  EXPECT_EQ(o.exit_code, 0);
  EXPECT_TRUE(o.returned);
  EXPECT_TRUE(o.game_ends.empty());
  EXPECT_EQ(ReadFile(dir_ / "launcher/Setup"), installer);
  EXPECT_EQ(server.gets(), 1);
}

TEST_F(UpdateDialogRunTest, FailuresCloseTheDialogAndTheLauncherGoesOn) {
  std::string altered = SignedInstaller();
  altered[1000] ^= 0x01;
  struct Case {
    const char* name;
    std::string body;
    GatedServer::Mode mode;
    uint32_t detail;  // of "l2w_gameEnd"(276, detail)
  };
  const Case kCases[] = {
      {"installer not found (404)", "", GatedServer::Mode::kNotFound, 2},
      {"connection cut half-way", SignedInstaller(), GatedServer::Mode::kCut, 2},
      {"altered installer (signature not valid)", altered, GatedServer::Mode::kServeSlowly, 3},
  };
  for (const Case& c : kCases) {
    GatedServer server(c.body, c.mode);
    Outcome o = Check(Section("1.1", server.Url("/Setup")), &server);
    EXPECT_TRUE(o.dialog.mapped) << c.name;
    EXPECT_EQ(o.dialog.title, kDialogTitle) << c.name;
    EXPECT_TRUE(o.dialog.viewable_after_keys_and_close) << c.name;
    EXPECT_TRUE(o.dialog.unmapped) << c.name << ": the dialog stayed on the screen";
    EXPECT_FALSE(o.returned) << c.name;
    EXPECT_EQ(o.game_ends, (std::vector<std::pair<uint16_t, uint32_t>>{{276, c.detail}})) << c.name;
    EXPECT_EQ(o.exit_code, -1) << c.name << ": the launcher must go on";
    // The launcher's own window is still there for the player.
    GdkWindow* own = gtk_widget_get_window(host_->window());
    EXPECT_TRUE(own != nullptr && gdk_window_is_viewable(own)) << c.name;
  }
}

TEST_F(UpdateDialogRunTest, NoDialogWhenTheAnnouncedVersionIsTheLaunchersOwn) {
  // The server is never opened: a download would hang, and no dialog may appear to open it.
  GatedServer server(SignedInstaller(), GatedServer::Mode::kServeSlowly);
  const std::string own = platform::FormatVersion(platform::GetFileVersion(""));
  Outcome o = Check(Section(own, server.Url("/Setup")), nullptr, 500);
  EXPECT_TRUE(o.returned);
  EXPECT_FALSE(o.dialog.mapped);
  EXPECT_TRUE(o.game_ends.empty());
  EXPECT_EQ(o.exit_code, -1);
  EXPECT_EQ(server.gets(), 0);
}

}  // namespace
}  // namespace launcher_gtk

// This program has its own range of display numbers.
int main(int argc, char** argv) { return testing_support::RunDesktopTests(argc, argv, 180, 189); }
