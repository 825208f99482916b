/*
 * Tests reading string values from registry export files. SetUp writes a CRLF text user file and a
 * UTF-16LE machine file with a byte order mark into a folder named after the process id. It points
 * ORNALAUNCH_REGISTRY_DIR there, and TearDown unsets the variable and deletes the folder.
 */
#include "platform/registry.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace platform {
namespace {

// Holds a default value (@), escaped quotes, dword, hex(b), plain hex and a hex(2) value continued
// over a backslash line. It ends with a key marked for deletion by its leading minus, whose value
// must not be found.
const char kUserReg[] =
    "Windows Registry Editor Version 5.00\r\n"
    "\r\n"
    "[HKEY_CURRENT_USER\\Software\\Orna]\r\n"
    "@=\"C:\\\\Games\\\\Default\"\r\n"
    "\"Path\"=\"/home/player/Orna\"\r\n"
    "\"Quoted\"=\"say \\\"hi\\\"\"\r\n"
    "\"Count\"=dword:00000010\r\n"
    "\"Big\"=hex(b):01,00,00,00,00,00,00,00\r\n"
    "\"Blob\"=hex:01,02\r\n"
    "\"Expand\"=hex(2):2f,00,6f,00,\\\r\n"
    "  70,00,74,00,00,00\r\n"
    "\r\n"
    "[-HKEY_CURRENT_USER\\Software\\Gone]\r\n"
    "\"Path\"=\"never\"\r\n";

class RegistryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("orna_registry_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
    std::ofstream(dir_ / "user.reg", std::ios::binary) << kUserReg;
    // The machine file is what regedit exports: UTF-16LE with a byte order mark.
    std::u16string text =
        u"Windows Registry Editor Version 5.00\r\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Orna\\Game]\r\n"
        u"\"InstallDir\"=\"/opt/\uD55C\"\r\n";
    std::ofstream machine(dir_ / "system.reg", std::ios::binary);
    // Writes the byte order mark, then each UTF-16 code unit with its low byte first.
    machine.write("\xFF\xFE", 2);
    for (char16_t unit : text) {
      char bytes[2] = {static_cast<char>(unit & 0xFF), static_cast<char>(unit >> 8)};
      machine.write(bytes, 2);
    }
    machine.close();
    setenv("ORNALAUNCH_REGISTRY_DIR", dir_.c_str(), 1);
  }
  void TearDown() override {
    unsetenv("ORNALAUNCH_REGISTRY_DIR");
    std::filesystem::remove_all(dir_);
  }
  std::filesystem::path dir_;
};

TEST_F(RegistryTest, ReadsTextValuesAndRefusesOthers) {
  struct Case {
    RegistryRoot root;
    const char* key;
    const char* value;
    bool found;
    const char* text;
  };
  // Key and value names match in any case, and an empty value name reads the default. Only quoted
  // strings and hex(2) count as text, while dword, hex(b) and plain hex are refused. The non-ASCII
  // machine value comes back as UTF-8. The same key under a different root is not found.
  const Case kCases[] = {
      {RegistryRoot::kCurrentUser, "Software\\Orna", "Path", true, "/home/player/Orna"},
      {RegistryRoot::kCurrentUser, "software\\ORNA", "path", true, "/home/player/Orna"},
      {RegistryRoot::kCurrentUser, "Software\\Orna", "", true, "C:\\Games\\Default"},
      {RegistryRoot::kCurrentUser, "Software\\Orna", "Quoted", true, "say \"hi\""},
      {RegistryRoot::kCurrentUser, "Software\\Orna", "Expand", true, "/opt"},
      {RegistryRoot::kCurrentUser, "Software\\Orna", "Count", false, ""},
      {RegistryRoot::kCurrentUser, "Software\\Orna", "Big", false, ""},
      {RegistryRoot::kCurrentUser, "Software\\Orna", "Blob", false, ""},
      {RegistryRoot::kCurrentUser, "Software\\Orna", "Missing", false, ""},
      {RegistryRoot::kCurrentUser, "Software\\Gone", "Path", false, ""},
      {RegistryRoot::kLocalMachine, "SOFTWARE\\Orna\\Game", "InstallDir", true, "/opt/\xED\x95\x9C"},
      {RegistryRoot::kLocalMachine, "Software\\Orna", "Path", false, ""},
      {RegistryRoot::kUsers, "SOFTWARE\\Orna\\Game", "InstallDir", false, ""},
  };
  for (const Case& c : kCases) {
    // Starting from "unchanged" shows that a failed read writes nothing.
    std::string out = "unchanged";
    EXPECT_EQ(ReadRegistryString(c.root, c.key, c.value, &out), c.found) << c.key << " " << c.value;
    EXPECT_EQ(out, c.found ? c.text : "unchanged") << c.key << " " << c.value;
  }
}

// Only full root names are accepted, in any case. Abbreviations and the empty string give no
// value.
TEST(RegistryRootTest, FullNamesOnlyAnyCase) {
  EXPECT_EQ(ParseRegistryRoot("hkey_current_user"), RegistryRoot::kCurrentUser);
  EXPECT_EQ(ParseRegistryRoot("HKEY_CLASSES_ROOT"), RegistryRoot::kClassesRoot);
  EXPECT_FALSE(ParseRegistryRoot("HKLM").has_value());
  EXPECT_FALSE(ParseRegistryRoot("").has_value());
}

}  // namespace
}  // namespace platform
