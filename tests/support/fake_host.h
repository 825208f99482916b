// A launcher host without a display: records what the launcher does to its window and page, and
// answers page functions from a table the test fills.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "platform/host.h"
#include "platform/task_loop.h"

namespace testing_support {

struct RecordedCall {
  std::string function;
  std::vector<platform::ScriptArg> args;
};

struct RecordedBox {
  std::string text;
  std::string caption;
  bool owned;
};

class FakeHost : public platform::LauncherHost {
 public:
  using PageFunction = std::function<platform::ScriptValue(const std::vector<platform::ScriptArg>&)>;

  // Page functions that exist; a name absent here is a missing function.
  std::map<std::string, PageFunction> page;
  bool has_document = true;
  std::string cookie;

  std::vector<RecordedCall> calls;  // every call of an existing function
  std::vector<RecordedBox> boxes;
  int minimized = 0;
  int centered = 0;
  int destroyed = 0;
  int shown = 0;
  int client_width = 800;
  int client_height = 600;
  bool create_window_ok = true;
  bool create_browser_ok = true;
  std::string navigated_url;
  std::string navigated_user_agent;
  platform::BrowserEvents* events = nullptr;
  std::vector<std::vector<platform::ShapeRect>> shapes;  // every shape set, in order
  std::map<std::string, std::string> resources;           // "bundle/type/name" -> bytes

  // Answers a page function with a fixed value.
  void Answer(const std::string& name, platform::ScriptValue value) {
    page[name] = [value](const std::vector<platform::ScriptArg>&) { return value; };
  }
  // Makes the page define the function, answering undefined.
  void Define(const std::string& name) { Answer(name, platform::ScriptValue::Empty()); }
  std::vector<RecordedCall> CallsTo(const std::string& name) const {
    std::vector<RecordedCall> out;
    for (const auto& call : calls) {
      if (call.function == name) out.push_back(call);
    }
    return out;
  }

  platform::WindowThread& Thread() override { return loop; }
  bool CreateWindow(int width, int height, const std::string&, platform::BrowserEvents* sink) override {
    client_width = width;
    client_height = height;
    events = sink;
    return create_window_ok;
  }
  bool CreateBrowser() override { return create_browser_ok; }
  void Navigate(const std::string& url, const std::string& user_agent) override {
    navigated_url = url;
    navigated_user_agent = user_agent;
  }
  int RunMessageLoop() override { return 0; }
  void Show() override { ++shown; }
  void Hide() override {}
  void Minimize() override { ++minimized; }
  void SetTitle(const std::string&) override {}
  void GetClientSize(int* width, int* height) override {
    *width = client_width;
    *height = client_height;
  }
  void SetClientSize(int width, int height) override {
    client_width = width;
    client_height = height;
  }
  void Center() override { ++centered; }
  void Destroy() override { ++destroyed; }
  uint32_t Handle() override { return 0x4200017; }
  void MessageBox(const std::string& text, const std::string& caption, bool owned) override {
    boxes.push_back({text, caption, owned});
  }
  platform::ScriptCallStatus CallFunction(const std::string& name,
                                          const std::vector<platform::ScriptArg>& args,
                                          platform::ScriptValue* result) override {
    if (!has_document) return platform::ScriptCallStatus::kNoDocument;
    auto it = page.find(name);
    if (it == page.end()) return platform::ScriptCallStatus::kNoFunction;
    calls.push_back({name, args});
    *result = it->second(args);
    return platform::ScriptCallStatus::kCalled;
  }
  std::string DocumentCookie() override { return cookie; }
  // Records the dialog's look, then runs it headless (the base's behaviour), or fails to show it.
  int RunUpdateDialog(const platform::UpdateDialogLook& look,
                      const platform::UpdateDialogStart& start) override {
    update_dialogs.push_back(look);
    if (!update_dialog_ok) return -1;
    return platform::LauncherHost::RunUpdateDialog(look, start);
  }
  std::vector<platform::UpdateDialogLook> update_dialogs;
  bool update_dialog_ok = true;
  void SetShape(const std::vector<platform::ShapeRect>& rects) override { shapes.push_back(rects); }
  bool LoadResource(const std::string& bundle, const std::string& type, const std::string& name,
                    std::string* bytes) override {
    auto it = resources.find(bundle + "/" + type + "/" + name);
    if (it == resources.end()) return false;
    *bytes = it->second;
    return true;
  }

  platform::TaskLoop loop;
};

}  // namespace testing_support
