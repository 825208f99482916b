// The page command protocol: "command:" name "|" arguments, and the table of named handlers.
#pragma once

#include <functional>
#include <map>
#include <string>

namespace launcher {

struct CommandUrl {
  bool is_command = false;  // the scheme was exactly "command"; the navigation must be cancelled
  std::string name;
  std::string arguments;
};

// Applies the command grammar to a navigation URL. No unescaping of any kind.
CommandUrl ParseCommandUrl(const std::string& url);

// Handlers by exact, case-sensitive name.
class CommandTable {
 public:
  using Handler = std::function<void(const std::string& arguments)>;

  void Add(const std::string& name, Handler handler) { handlers_[name] = std::move(handler); }
  // nullptr for a name that is not in the table.
  const Handler* Find(const std::string& name) const;
  size_t size() const { return handlers_.size(); }

 private:
  std::map<std::string, Handler> handlers_;
};

}  // namespace launcher
