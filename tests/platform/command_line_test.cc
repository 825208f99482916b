/*
 * Checks that hiding the command line leaves only the program name in what the process list shows,
 * while the helper still holds its own full copy of the arguments.
 */
#include "platform/command_line.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace {

TEST(HideCommandLineArguments, ProcessListNoLongerShowsTheArguments) {
  const std::string secret = "QP12:demo:1999999999:4242:0123456789abcdef";
  std::string command = std::string(HIDE_ARGUMENTS_HELPER) + " '" + secret + "' /sid=77";
  FILE* pipe = popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  char line[512] = {};
  std::string shown, kept;
  // The helper prints two lines: the command line as now shown, with NULs turned into bars, then
  // the arguments it copied before hiding them.
  if (fgets(line, sizeof(line), pipe) != nullptr) shown = line;
  if (fgets(line, sizeof(line), pipe) != nullptr) kept = line;
  ASSERT_EQ(pclose(pipe), 0);
  EXPECT_EQ(shown.find("QP12"), std::string::npos) << shown;
  EXPECT_EQ(shown.find("sid"), std::string::npos) << shown;
  EXPECT_EQ(shown.rfind(HIDE_ARGUMENTS_HELPER, 0), 0u) << shown;  // the program name stays
  EXPECT_EQ(kept, secret + " /sid=77\n");
}

}  // namespace
