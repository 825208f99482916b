/*
 * Splits a navigation URL into a command name and argument text, and looks names up in the table's
 * ordered map.
 */
#include "launcher_web/command_table.h"

#include "platform/text.h"

namespace launcher {

CommandUrl ParseCommandUrl(const std::string& url) {
  CommandUrl command;
  std::string rest = url;
  if (platform::SplitToken(&rest, ':') != "command") return command;
  command.is_command = true;
  std::string name = platform::SplitToken(&rest, '|');
  // An empty first token means the rest is the name, and the arguments stay empty.
  if (name.empty()) {
    command.name = rest;
  } else {
    command.name = name;
    command.arguments = rest;
  }
  return command;
}

const CommandTable::Handler* CommandTable::Find(const std::string& name) const {
  auto it = handlers_.find(name);
  return it == handlers_.end() ? nullptr : &it->second;
}

}  // namespace launcher
