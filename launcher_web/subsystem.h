// The shape of the launcher's subsystems (patching, and each one added after it): a subsystem
// registers its own page commands with CLauncher's command table, keeps its own state, talks to
// the page only through PageCalls, and reaches the rest of the launcher only through
// ShellServices. CLauncher owns every subsystem and the services, which outlive them.
//
// Threads: everything here runs on the window thread unless it says otherwise. A worker thread
// of a subsystem never calls the page or reads launcher state; it posts a closure to the window
// thread (host().Thread().Post) that names the worker it came from, and the handler ignores
// what belongs to a worker that is no longer current.
#pragma once

#include <string>

#include "launcher_web/command_table.h"
#include "launcher_web/page_calls.h"
#include "launcher_web/publisher/publisher.h"
#include "platform/host.h"

namespace launcher {

// What CLauncher lends its subsystems.
class ShellServices {
 public:
  virtual ~ShellServices() = default;

  virtual platform::LauncherHost& host() = 0;
  virtual PageCalls& page() = 0;
  virtual Publisher& publisher() = 0;

  // The game folder the page names, made absolute; asks the page first when the paths were not
  // resolved since the last reset (a page call). Resolve it here, on the window thread, and hand
  // the result to a worker: the "game_path" command may change it at any time.
  virtual std::string ResolvedGameFolder() = 0;
  // The patch server's base URL the page gave ("login", "p_root", "do_start").
  virtual const std::string& patch_base_url() const = 0;

  // The window stays until every holder gave its reference back. Any thread.
  virtual void AcquireWindowReference() = 0;
  virtual void ReleaseWindowReference() = 0;
};

class Subsystem {
 public:
  virtual ~Subsystem() = default;
  // Adds the subsystem's page commands (exact names) to the table; called once, by CLauncher.
  virtual void RegisterCommands(CommandTable& commands) = 0;
  // The window is closing: ask running work to end, without waiting for it.
  virtual void Abort() {}
  // Ends running work and waits for it; called before the launcher is destroyed.
  virtual void Stop() {}
};

}  // namespace launcher
