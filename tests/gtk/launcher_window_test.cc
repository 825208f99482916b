// The desktop adapter against a real WebKit page under Xvfb: page calls with their script types,
// command navigations from frames and window.open, DocumentComplete, the window shape as the X
// server holds it, dragging with real pointer events, the wait window and the update dialog.
#include <X11/Xlib.h>
#include <X11/extensions/shape.h>
#undef Bool
#undef Status
#undef None

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>
#include <utility>

#include "launcher_web/gtk/launcher_window.h"
#include "launcher_web/gtk/update_dialog.h"
#include "launcher_web/gtk/wait_window.h"
#include "launcher_web/png_rgn.h"
#include "platform/channel_socket.h"
#include "platform/game_channel.h"
#include "gtk/desktop_test_main.h"

namespace launcher_gtk {
namespace {

using platform::ScriptArg;
using platform::ScriptCallStatus;
using platform::ScriptValue;
using Clock = std::chrono::steady_clock;

// A page as a data: URL, so that no server is needed.
std::string DataUrl(const std::string& html) {
  gchar* encoded = g_base64_encode(reinterpret_cast<const guchar*>(html.data()), html.size());
  std::string url = std::string("data:text/html;charset=utf-8;base64,") + encoded;
  g_free(encoded);
  return url;
}

// Runs the main loop until done() or the time is up.
bool PumpUntil(const std::function<bool()>& done, int ms = 10000) {
  auto end = Clock::now() + std::chrono::milliseconds(ms);
  while (!done()) {
    if (Clock::now() > end) return false;
    g_main_context_iteration(nullptr, FALSE);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

void PumpFor(int ms) {
  PumpUntil([] { return false; }, ms);
}

struct Events : platform::BrowserEvents {
  std::vector<std::string> navigations;
  int documents = 0;
  int close_requests = 0;
  int left = 0, top = 0, right = 0, bottom = 0;
  std::function<void(const std::string&)> on_command;

  bool OnBeforeNavigate(const std::string& url) override {
    navigations.push_back(url);
    bool command = url.rfind("command:", 0) == 0;
    if (command && on_command) on_command(url);
    return command;
  }
  void OnDocumentComplete() override { ++documents; }
  void OnCloseRequest() override { ++close_requests; }
  bool OnLeftButtonDown(int x, int y) override {
    return x < left || x >= right || y < top || y >= bottom;
  }
  int Count(const std::string& url) const {
    return static_cast<int>(std::count(navigations.begin(), navigations.end(), url));
  }
};

const char kPage[] = R"(<!DOCTYPE html><html><body style="margin:0;background:#234">
<iframe id="f" style="display:none"></iframe>
<script>
 function send(c) { document.getElementById('f').src = 'command:' + c; }
 window.s = function () { return 'text'; };
 window.empty = function () { return ''; };
 window.yes = function () { return true; };
 window.no = function () { return false; };
 window.one = function () { return 1; };
 window.half = function () { return 2.5; };
 window.big = function () { return 1099511627776; };
 window.nothing = function () { };
 window.nul = function () { return null; };
 window.obj = function () { return {a: 1}; };
 window.boom = function () { throw new Error('broken'); };
 window.notfn = 42;
 window.echo = function () {
   return JSON.stringify(Array.prototype.map.call(arguments, function (a) { return [typeof a, a]; }));
 };
 window.count = 0;
 window.bump = function () { return ++window.count; };
</script></body></html>)";

class DesktopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    host_ = std::make_unique<GtkLauncherHost>(nullptr);
    ASSERT_TRUE(host_->CreateWindow(400, 300, "ORNA test", &events_));
    ASSERT_TRUE(host_->CreateBrowser());
    host_->Show();
  }
  void TearDown() override { host_.reset(); }
  void Open(const std::string& html) {
    int before = events_.documents;
    host_->Navigate(DataUrl(html), "");
    ASSERT_TRUE(PumpUntil([&] { return events_.documents > before; }));
  }
  ScriptCallStatus Call(const std::string& name, std::vector<ScriptArg> args, ScriptValue* out) {
    return host_->CallFunction(name, args, out);
  }

  Events events_;
  std::unique_ptr<GtkLauncherHost> host_;
};

TEST_F(DesktopTest, PageCallsKeepTheScriptTypes) {
  ScriptValue v;
  EXPECT_EQ(Call("s", {}, &v), ScriptCallStatus::kNoDocument);  // nothing loaded yet
  Open(kPage);
  struct Case {
    const char* function;
    ScriptCallStatus status;
    ScriptValue::Type type;
    int64_t integer;
    double real;
    const char* text;
  };
  using T = ScriptValue::Type;
  const Case kCases[] = {
      {"s", ScriptCallStatus::kCalled, T::kString, 0, 0, "text"},
      {"empty", ScriptCallStatus::kCalled, T::kString, 0, 0, ""},
      {"yes", ScriptCallStatus::kCalled, T::kBool, 1, 0, ""},
      {"no", ScriptCallStatus::kCalled, T::kBool, 0, 0, ""},
      {"one", ScriptCallStatus::kCalled, T::kInt, 1, 0, ""},
      {"half", ScriptCallStatus::kCalled, T::kDouble, 0, 2.5, ""},
      {"big", ScriptCallStatus::kCalled, T::kDouble, 0, 1099511627776.0, ""},
      {"nothing", ScriptCallStatus::kCalled, T::kEmpty, 0, 0, ""},
      {"nul", ScriptCallStatus::kCalled, T::kEmpty, 0, 0, ""},
      {"obj", ScriptCallStatus::kCalled, T::kObject, 0, 0, ""},
      // A function that throws was called; its answer is empty.
      {"boom", ScriptCallStatus::kCalled, T::kEmpty, 0, 0, ""},
      {"missing", ScriptCallStatus::kNoFunction, T::kEmpty, 0, 0, ""},
      {"notfn", ScriptCallStatus::kNoFunction, T::kEmpty, 0, 0, ""},
  };
  for (const Case& c : kCases) {
    ScriptValue value = ScriptValue::String("stale");
    if (c.status == ScriptCallStatus::kCalled) value = ScriptValue::Empty();
    EXPECT_EQ(Call(c.function, {}, &value), c.status) << c.function;
    if (c.status != ScriptCallStatus::kCalled) continue;
    EXPECT_EQ(value.type, c.type) << c.function;
    if (c.type == T::kBool || c.type == T::kInt) {
      EXPECT_EQ(value.integer, c.integer) << c.function;
    }
    if (c.type == T::kDouble) {
      EXPECT_EQ(value.real, c.real) << c.function;
    }
    if (c.type == T::kString) {
      EXPECT_EQ(value.text, c.text) << c.function;
    }
  }
  // true is not the number 1.
  ScriptValue yes, one;
  Call("yes", {}, &yes);
  Call("one", {}, &one);
  EXPECT_NE(yes.ValueField32(), one.ValueField32());
}

TEST_F(DesktopTest, ArgumentsArriveAsTheirLiterals) {
  Open(kPage);
  std::string tricky = std::string("q\"u'o\\te\n\xE2\x80\xA8|\xE2\x80\xA9|") + '\0' + "|\xF0\x9F\x8E\xAE";
  ScriptValue v;
  ASSERT_EQ(Call("echo",
                 {ScriptArg::String(tricky), ScriptArg::Int(-5), ScriptArg::UInt(4294967295u),
                  ScriptArg::UShort(65535), ScriptArg::Int64(9007199254740991LL), ScriptArg::Double(0.1)},
                 &v),
            ScriptCallStatus::kCalled);
  ASSERT_TRUE(v.IsString());
  std::string expected = std::string("[[\"string\",\"q\\\"u'o\\\\te\\n\xE2\x80\xA8|\xE2\x80\xA9|\\u0000|\xF0\x9F\x8E\xAE\"],") +
                         "[\"number\",-5],[\"number\",4294967295],[\"number\",65535],"
                         "[\"number\",9007199254740991],[\"number\",0.1]]";
  EXPECT_EQ(v.text, expected);
}

TEST_F(DesktopTest, CommandsFromFramesAndWindowOpen) {
  Open(kPage);
  int documents = events_.documents;
  // A command handler calls back into the page while it runs: the nested loop must serve it.
  std::vector<int64_t> counts;
  events_.on_command = [&](const std::string&) {
    ScriptValue v;
    if (host_->CallFunction("bump", {}, &v) == ScriptCallStatus::kCalled) counts.push_back(v.integer);
  };
  ScriptValue ignored;
  host_->CallFunction("send", {ScriptArg::String("check_p|a b")}, &ignored);
  ASSERT_TRUE(PumpUntil([&] { return events_.Count("command:check_p|a b") == 1; }));
  std::string script = "window.open('command:minwnd')";
  ASSERT_EQ(host_->CallFunction("eval", {ScriptArg::String(script)}, &ignored), ScriptCallStatus::kCalled);
  ASSERT_TRUE(PumpUntil([&] { return events_.Count("command:minwnd") == 1; }));
  PumpFor(300);
  EXPECT_EQ(events_.Count("command:check_p|a b"), 1);
  EXPECT_EQ(counts, (std::vector<int64_t>{1, 2}));
  // The page stayed: commands load nothing.
  EXPECT_EQ(events_.documents, documents);
  EXPECT_EQ(host_->CallFunction("s", {}, &ignored), ScriptCallStatus::kCalled);
}

int FreePort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof(address);
  bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address));
  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  close(fd);
  return ntohs(address.sin_port);
}

TEST_F(DesktopTest, DocumentCompleteOnlyForLoadsThatSucceeded) {
  Open(kPage);
  int documents = events_.documents;
  // Nothing listens on a port that was free a moment ago: the load fails and is not reported as
  // complete.
  std::string dead = "http://127.0.0.1:" + std::to_string(FreePort()) + "/launcher.aspx";
  host_->Navigate(dead, "");
  ASSERT_TRUE(PumpUntil([&] { return events_.Count(dead) == 1; }));
  PumpFor(1500);
  EXPECT_EQ(events_.documents, documents);
  // A page navigation that is not a command goes through and completes.
  Open("<p>second page</p>");
  EXPECT_EQ(events_.documents, documents + 1);
}

// The names of the top-level X windows.
std::vector<std::string> TopLevelNames();

TEST_F(DesktopTest, UserAgentAndF5) {
  int before = events_.documents;
  host_->Navigate(DataUrl(kPage), "GameAgent/1");
  ASSERT_TRUE(PumpUntil([&] { return events_.documents > before; }));
  ScriptValue agent;
  ASSERT_EQ(Call("eval", {ScriptArg::String("navigator.userAgent")}, &agent), ScriptCallStatus::kCalled);
  EXPECT_EQ(agent.text, "GameAgent/1");
  int documents = events_.documents;
  unsigned long window = host_->Handle();
  std::string keys = "xdotool windowfocus --sync " + std::to_string(window) + " key F5";
  bool done = false;
  std::thread runner([&] {
    int rc = std::system(keys.c_str());
    (void)rc;
    done = true;
  });
  PumpUntil([&] { return done; });
  runner.join();
  PumpFor(1000);
  EXPECT_EQ(events_.documents, documents);  // F5 did not reload the page
}

// Pixels of a window shape, as a bitmap (a set would be slow under the sanitizers).
constexpr int kMapWidth = 1600, kMapHeight = 1000;
struct Pixels {
  std::vector<bool> bits = std::vector<bool>(kMapWidth * kMapHeight, false);
  size_t count = 0;
  void insert(std::pair<int, int> p) {
    if (p.first < 0 || p.second < 0 || p.first >= kMapWidth || p.second >= kMapHeight) return;
    auto bit = bits[static_cast<size_t>(p.second * kMapWidth + p.first)];
    if (!bit) ++count;
    bit = true;
  }
  size_t size() const { return count; }
  size_t count_of(std::pair<int, int> p) const { return bits[static_cast<size_t>(p.second * kMapWidth + p.first)] ? 1 : 0; }
  bool operator==(const Pixels& other) const { return bits == other.bits; }
};

// The shape as the X server holds it.
Pixels ServerShape(unsigned long window) {
  Pixels pixels;
  Display* display = XOpenDisplay(nullptr);
  int count = 0, ordering = 0;
  XRectangle* rects = XShapeGetRectangles(display, window, ShapeBounding, &count, &ordering);
  for (int i = 0; i < count; ++i) {
    for (int y = rects[i].y; y < rects[i].y + rects[i].height; ++y) {
      for (int x = rects[i].x; x < rects[i].x + rects[i].width; ++x) pixels.insert({x, y});
    }
  }
  if (rects != nullptr) XFree(rects);
  XCloseDisplay(display);
  return pixels;
}

std::string ReadBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

TEST_F(DesktopTest, ShapeOfTheWindowIsThePngsOpaquePixels) {
  // The demo's shape: 800 x 600 with rounded corners.
  std::string png = ReadBytes(std::string(ORNA_SOURCE_DIR) + "/tools/server/bg_launcher.png");
  launcher::PngRgn region(png.data(), png.size());
  ASSERT_TRUE(region.HasRegion());
  Pixels expected;
  for (const auto& r : region.rects()) {
    for (int x = r.x; x < r.x + r.width; ++x) expected.insert({x, r.y});
  }
  host_->SetClientSize(800, 600);
  host_->SetShape(region.rects());
  PumpFor(200);
  auto shape = ServerShape(host_->Handle());
  EXPECT_EQ(shape.size(), expected.size());
  EXPECT_TRUE(shape == expected);
  EXPECT_EQ(shape.count_of({0, 0}), 0u);      // a cut corner
  EXPECT_EQ(shape.count_of({400, 300}), 1u);  // the middle
  host_->SetShape({});
  PumpFor(200);
  EXPECT_EQ(ServerShape(host_->Handle()).size(), 800u * 600u);
}

// Window position on the root window.
std::pair<int, int> Origin(GtkWidget* window) {
  int x = 0, y = 0;
  gdk_window_get_origin(gtk_widget_get_window(window), &x, &y);
  return {x, y};
}

// Presses at (x, y) of the window, moves the pointer by (dx, dy) and releases, with xdotool, while
// the main loop runs.
void DragWith(unsigned long window, int x, int y, int dx, int dy) {
  std::ostringstream command;
  command << "xdotool mousemove --window " << window << " " << x << " " << y
          << " mousedown 1 sleep 0.2 mousemove_relative -- " << dx / 2 << " " << dy / 2
          << " sleep 0.2 mousemove_relative -- " << dx - dx / 2 << " " << dy - dy / 2
          << " sleep 0.2 mouseup 1";
  bool done = false;
  std::thread runner([&] {
    int rc = std::system(command.str().c_str());
    (void)rc;
    done = true;
  });
  PumpUntil([&] { return done; }, 10000);
  runner.join();
  PumpFor(300);
}

TEST_F(DesktopTest, ClicksOutsideTheNoDragRectangleMoveTheWindow) {
  Open(kPage);
  host_->Center();
  PumpFor(300);
  events_.left = 0;
  events_.top = 40;
  events_.right = 400;
  events_.bottom = 300;
  auto start = Origin(host_->window());
  DragWith(host_->Handle(), 200, 150, 60, 40);  // inside: the page gets it, nothing moves
  EXPECT_EQ(Origin(host_->window()), start);
  DragWith(host_->Handle(), 200, 10, 60, 40);  // the top strip drags the window
  auto moved = Origin(host_->window());
  EXPECT_EQ(moved.first - start.first, 60);
  EXPECT_EQ(moved.second - start.second, 40);
}

TEST_F(DesktopTest, CentredOnTheWorkAreaAndResized) {
  host_->SetClientSize(500, 200);
  host_->Center();
  PumpFor(300);
  auto origin = Origin(host_->window());
  EXPECT_EQ(origin.first, (1280 - 500) / 2);
  EXPECT_EQ(origin.second, (800 - 200) / 2);
  int w = 0, h = 0;
  host_->GetClientSize(&w, &h);
  EXPECT_EQ(w, 500);
  EXPECT_EQ(h, 200);
  // Larger than the screen: kept at the work area's left and top edges.
  host_->SetClientSize(1400, 900);
  host_->Center();
  PumpFor(300);
  EXPECT_EQ(Origin(host_->window()), std::make_pair(0, 0));
}

// The names of the top-level X windows.
std::vector<std::string> TopLevelNames() {
  std::vector<std::string> names;
  Display* display = XOpenDisplay(nullptr);
  Window root, parent;
  Window* children = nullptr;
  unsigned int count = 0;
  XQueryTree(display, DefaultRootWindow(display), &root, &parent, &children, &count);
  for (unsigned int i = 0; i < count; ++i) {
    char* name = nullptr;
    if (XFetchName(display, children[i], &name) && name != nullptr) {
      names.push_back(name);
      XFree(name);
    }
  }
  if (children != nullptr) XFree(children);
  XCloseDisplay(display);
  return names;
}

bool HasTopLevel(const std::string& name) {
  auto names = TopLevelNames();
  return std::find(names.begin(), names.end(), name) != names.end();
}

TEST(WaitWindowTest, ShowsReplacesAndCloses) {
  CWaitWnd wait(PopupStyle{});
  ASSERT_TRUE(wait.Show("Loading...", 150, 30, 0));
  EXPECT_TRUE(wait.IsOpen());
  EXPECT_TRUE(HasTopLevel("Loading..."));
  // A second Show takes the place of the first.
  ASSERT_TRUE(wait.Show("Closing...", 150, 30, 1));
  EXPECT_FALSE(HasTopLevel("Loading..."));
  EXPECT_TRUE(HasTopLevel("Closing..."));
  // close-after 1: gone once more than one whole second has passed, within two.
  auto shown = Clock::now();
  wait.WaitClosed();
  double seconds = std::chrono::duration<double>(Clock::now() - shown).count();
  EXPECT_FALSE(wait.IsOpen());
  EXPECT_FALSE(HasTopLevel("Closing..."));
  EXPECT_GE(seconds, 0.9);
  EXPECT_LE(seconds, 3.0);
  ASSERT_TRUE(wait.Show("Loading...", 150, 30, 0));
  wait.Close();
  EXPECT_FALSE(HasTopLevel("Loading..."));
  wait.Close();  // nothing open: nothing to do
}

TEST(WaitWindowTest, RaisedWhenCovered) {
  CWaitWnd wait(PopupStyle{});
  ASSERT_TRUE(wait.Show("Loading...", 150, 30, 0));
  GtkWidget* cover = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(cover), 1280, 800);
  gtk_widget_show(cover);
  // The wait window becomes the topmost child of the root window again.
  auto topmost = [] {
    Display* display = XOpenDisplay(nullptr);
    Window root, parent;
    Window* children = nullptr;
    unsigned int count = 0;
    XQueryTree(display, DefaultRootWindow(display), &root, &parent, &children, &count);
    unsigned long top = count > 0 ? children[count - 1] : 0;
    if (children != nullptr) XFree(children);
    XCloseDisplay(display);
    return top;
  };
  EXPECT_TRUE(PumpUntil([&] { return topmost() == wait.XWindow(); }, 5000));
  gtk_widget_destroy(cover);
  wait.Close();
}

TEST(UpdateDialogTest, EndsWithTheNegatedParameterAndIgnoresEnterAndEscape) {
  GtkWindowThread thread;
  CUpdateDlg dialog(thread, PopupStyle{}, "updating launcher", 150, 60);
  std::thread worker;
  bool keys_sent = false;
  int result = dialog.DoModal(nullptr, [&](CUpdateDlg::CloseFn close) {
    worker = std::thread([&, close] {
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      int rc = std::system("xdotool search --name '^updating launcher$' windowfocus --sync key Return key Escape");
      (void)rc;
      keys_sent = true;
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      close(3);  // the installer could not be started
      close(1);  // a late second message changes nothing
    });
    return true;
  });
  worker.join();
  EXPECT_TRUE(keys_sent);
  EXPECT_EQ(result, -3);
  // A dialog whose thread cannot start ends with -1.
  EXPECT_EQ(dialog.DoModal(nullptr, [](CUpdateDlg::CloseFn) { return false; }), -1);
  PumpFor(100);
}

TEST(WindowThreadTest, PostSendAndTimersOnTheMainLoop) {
  GtkWindowThread thread;
  std::vector<int> order;
  thread.Post([&] { order.push_back(1); });
  thread.Post([&] { order.push_back(2); });
  intptr_t answer = 0;
  bool on_window_thread = false;
  std::thread worker([&] {
    answer = thread.Send([&] {
      on_window_thread = thread.IsCurrent();
      return intptr_t{42};
    });
  });
  int ticks = 0;
  thread.StartTimer(20001, 20, [&] {
    if (++ticks == 3) thread.StopTimer(20001);
  });
  PumpUntil([&] { return answer == 42 && ticks >= 3; }, 5000);
  worker.join();
  EXPECT_EQ(order, (std::vector<int>{1, 2}));
  EXPECT_TRUE(on_window_thread);
  PumpFor(100);
  EXPECT_EQ(ticks, 3);
  // A task that spins a nested loop (as a page call does) lets the later tasks run inside it, in
  // posting order.
  std::vector<char> nested;
  bool c_ran = false;
  thread.Post([&] {
    nested.push_back('A');
    thread.Post([&] {
      nested.push_back('C');
      c_ran = true;
    });
    PumpUntil([&] { return c_ran; }, 2000);
  });
  thread.Post([&] { nested.push_back('B'); });
  PumpUntil([&] { return nested.size() == 3; }, 3000);
  EXPECT_EQ(nested, (std::vector<char>{'A', 'B', 'C'}));
  // A sender that gives up before the window thread takes its task gets 0; the task never runs.
  bool ran = false;
  intptr_t given_up = -1;
  std::thread impatient([&] {
    given_up = thread.Send([&] { ran = true; return intptr_t{7}; }, [] { return true; });
  });
  impatient.join();
  PumpFor(100);
  EXPECT_EQ(given_up, 0);
  EXPECT_FALSE(ran);
  // Once the loop has ended, a sender gets 0 at once.
  thread.Quit();
  intptr_t late = -1;
  std::thread after([&] { late = thread.Send([] { return intptr_t{5}; }); });
  after.join();
  EXPECT_EQ(late, 0);
}

// The game channel on the GLib main loop: a message is read and answered on the window thread
// itself; after Stop the socket is gone and the watch no longer runs.
TEST(WindowThreadTest, GameChannelAnswersOnTheMainLoop) {
  GtkWindowThread thread;
  char folder_template[] = "/tmp/orna-gtk-channel-XXXXXX";
  ASSERT_NE(mkdtemp(folder_template), nullptr);
  const std::string folder = folder_template;
  platform::GameChannel channel;
  bool on_window_thread = false;
  ASSERT_EQ(channel.Start(folder, &thread, [&](const platform::ChannelPeer& from, platform::ChannelMessage m) {
              on_window_thread = thread.IsCurrent();
              channel.Send(from.id, m.code + 1, m.bytes);
            }),
            0);
  ASSERT_EQ(channel.Listen(platform::kLauncherSocketName), 0);
  int peer = platform::ConnectChannelSocket(channel.SocketPath(platform::kLauncherSocketName));
  ASSERT_GE(peer, 0);
  ASSERT_EQ(platform::WriteChannelMessage(peer, 1, "ping", 4), 0);
  std::string reply;
  std::thread reader([&] {
    std::vector<uint8_t> packet(platform::kChannelPacketSize);
    size_t length = 0;
    if (platform::ReadChannelPacket(peer, packet.data(), &length) == 0) {
      reply.assign(reinterpret_cast<const char*>(packet.data()), length);
    }
  });
  PumpUntil([&] { return on_window_thread; }, 5000);
  reader.join();
  EXPECT_TRUE(on_window_thread);
  EXPECT_EQ(reply, platform::EncodeChannelHeader(2, 4) + "ping");
  channel.Stop();
  EXPECT_FALSE(channel.IsListening(platform::kLauncherSocketName));
  PumpFor(50);
  close(peer);
  rmdir(folder.c_str());
}

}  // namespace
}  // namespace launcher_gtk

int main(int argc, char** argv) { return testing_support::RunDesktopTests(argc, argv, 140, 149); }
