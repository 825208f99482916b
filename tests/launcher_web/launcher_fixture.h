// A CLauncher on a fake host, with a temporary registry folder.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>

#include "launcher_web/config_strings.h"
#include "launcher_web/launcher.h"
#include "support/fake_host.h"

namespace launcher {

// Test base that builds a CLauncher on a FakeHost with a default Publisher, after pointing the
// ORNALAUNCH_REGISTRY_DIR variable at a per-process folder holding one system.reg file.
class LauncherFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id in the folder name keeps test processes that run at the same time from
    // sharing one registry folder.
    registry_dir_ = std::filesystem::temp_directory_path() /
                    ("orna_launcher_reg_" + std::to_string(::getpid()));
    std::filesystem::create_directories(registry_dir_);
    std::ofstream(registry_dir_ / "system.reg")
        << "Windows Registry Editor Version 5.00\n\n"
           "[HKEY_LOCAL_MACHINE\\Software\\Orna]\n"
           "\"Path\"=\"/opt/orna\"\n"
           "@=\"/opt/orna-default\"\n"
           "\"Count\"=dword:00000001\n";
    setenv("ORNALAUNCH_REGISTRY_DIR", registry_dir_.c_str(), 1);
    launcher_ = std::make_unique<CLauncher>(LoadConfigString(kStrGameExecutable), "", publisher_,
                                            host_);
  }
  void TearDown() override {
    // The launcher is destroyed first, while the registry folder and the variable still exist.
    launcher_.reset();
    unsetenv("ORNALAUNCH_REGISTRY_DIR");
    std::filesystem::remove_all(registry_dir_);
  }

  // Navigates like the page does; returns whether the navigation was cancelled.
  bool Navigate(const std::string& url) { return launcher_->OnBeforeNavigate(url); }

  // at() throws std::out_of_range when the call has fewer than i+1 arguments, so the test fails
  // instead of reading past the end.
  static std::string ArgText(const testing_support::RecordedCall& call, size_t i) {
    return call.args.at(i).text;
  }

  testing_support::FakeHost host_;
  Publisher publisher_;
  std::unique_ptr<CLauncher> launcher_;
  std::filesystem::path registry_dir_;
};

}  // namespace launcher
