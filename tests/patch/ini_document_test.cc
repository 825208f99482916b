/*
 * Tests IniDocument, the parser for the launcher's descriptor files. It covers detection of
 * UTF-16LE and 8-bit text, lookup rules for sections and keys, walking repeated keys and sections,
 * how the input is cut at a NUL, and the registry that counts documents held through IniRef.
 * Create returns a raw pointer that IniRef takes over, and lookups then go through that holder.
 */
#include "launcher_web/patch/ini_document.h"

#include <gtest/gtest.h>

#include "platform/paths.h"

namespace patch {
namespace {

// Writes each UTF-16 unit low byte first, with an optional FF FE byte-order mark before the text.
std::string Utf16Le(const std::u16string& text, bool mark) {
  std::string bytes = mark ? std::string("\xFF\xFE") : std::string();
  for (char16_t unit : text) {
    bytes.push_back(static_cast<char>(unit & 0xFF));
    bytes.push_back(static_cast<char>(unit >> 8));
  }
  return bytes;
}

IniRef Parse(const std::string& bytes) {
  return IniRef(IniDocument::Create("", bytes.data(), bytes.size()));
}

// CRLF line endings and several sections, like a real descriptor, so detection must work from the
// layout of the bytes alone.
const char16_t kDescriptor[] =
    u"[Download]\r\nVersion=7\r\nDL root=patch\r\n[CheckHash]\r\ncount=0\r\n";

TEST(IniDocumentTest, EncodingDetection) {
  struct Case {
    const char* name;
    std::string bytes;
    IniDocument::Encoding encoding;
  };
  const Case kCases[] = {
      {"utf-16 with mark", Utf16Le(kDescriptor, true), IniDocument::kUtf16Le},
      {"utf-16 without mark", Utf16Le(kDescriptor, false), IniDocument::kUtf16Le},
      {"utf-16 starting with a key", Utf16Le(u"a=1\n[S]\nk=v\n", false), IniDocument::kUtf16Le},
      {"8-bit", "[Download]\nVersion=7\n", IniDocument::kEightBit},
      {"8-bit, marker at an odd offset", "x[S]\nk=v\n", IniDocument::kEightBit},
      {"no marker at all", "just text", IniDocument::kEightBit},
  };
  for (const Case& c : kCases) {
    const auto* data = reinterpret_cast<const uint8_t*>(c.bytes.data());
    EXPECT_EQ(DetectIniEncoding(data, c.bytes.size()), c.encoding) << c.name;
  }
  // Lookups are checked in both encodings, and "download"/"dl ROOT" show that section and key
  // names match without regard to ASCII case.
  for (bool mark : {true, false}) {
    IniRef doc = Parse(Utf16Le(kDescriptor, mark));
    ASSERT_TRUE(doc);
    EXPECT_EQ(doc->GetInt("Download", "Version", 0), 7) << mark;
    EXPECT_EQ(doc->GetText("download", "dl ROOT"), "patch") << mark;
  }
}

// Covers lines before any section, text after a closing bracket, padding around names and values,
// lines without '=', comments, an unclosed section header, repeated keys and sections, and
// non-ASCII names.
TEST(IniDocumentTest, ParsingRules) {
  const std::string text =
      "orphan=never found\n"
      "[Download]   trailing text ignored\n"
      "  Version = 12  \t\n"
      "DL root=\thttp://cdn.example/p \n"
      "Version\n"
      "; a comment=not a key\n"
      "\n"
      "empty=\n"
      "[Broken\n"
      "after_broken=kept in Download\n"
      "[Nothing]\n"
      "[SxS]\n"
      "Prefix=x86_microsoft.vc80\n"
      "Prefix=x86_microsoft.vc90\n"
      "prefix=lower\n"
      "[Update]\nBaseVersion=3\n"
      "[update]\nBaseVersion=4\n"
      "[Download]\nVersion=99\n"
      "[Caf\xC3\xA9]\nk=v";
  IniRef doc = Parse(text);
  ASSERT_TRUE(doc);
  EXPECT_EQ(doc->encoding(), IniDocument::kEightBit);
  EXPECT_EQ(doc->GetInt("Download", "Version", 0), 12);  // the first section and key win
  EXPECT_EQ(doc->GetText("Download", "DL root"), "http://cdn.example/p");
  EXPECT_EQ(doc->GetText("Download", "empty", "default"), "");
  EXPECT_EQ(doc->GetText("Download", "after_broken"), "kept in Download");
  EXPECT_EQ(doc->GetText("Download", "orphan", "missing"), "missing");
  EXPECT_EQ(doc->GetText("Download", "; a comment", "missing"), "missing");
  EXPECT_EQ(doc->FindSection("Nothing"), nullptr);  // a section without pairs is dropped
  EXPECT_EQ(doc->GetInt("Missing", "Version", -3), -3);
  EXPECT_EQ(doc->GetText("Caf\xC3\xA9", "K"), "v");
  EXPECT_EQ(doc->GetText("CAF\xC3\x89", "k", "none"), "none");  // only A-Z fold

  // Repeated keys in file order.
  const IniDocument::Section* sxs = doc->FindSection("sxs");
  std::vector<std::string> prefixes;
  // FindKey returns the first match and NextKey continues after it, so the loop gets every
  // "Prefix" in file order, including the lower-case one.
  for (const auto* k = doc->FindKey(sxs, "Prefix"); k != nullptr; k = doc->NextKey(sxs, k)) {
    prefixes.push_back(k->value);
  }
  EXPECT_EQ(prefixes, (std::vector<std::string>{"x86_microsoft.vc80", "x86_microsoft.vc90", "lower"}));
  // Repeated sections in file order.
  std::vector<int> bases;
  for (const auto* s = doc->FindSection("Update"); s != nullptr; s = doc->NextSection(s)) {
    bases.push_back(std::stoi(doc->FindKey(s, "BaseVersion")->value));
  }
  EXPECT_EQ(bases, (std::vector<int>{3, 4}));
  // NextSection moves to the next section with the same name, here the later Download whose
  // Version=99 the first lookup ignores.
  const IniDocument::Section* second_download = doc->NextSection(doc->FindSection("Download"));
  ASSERT_NE(second_download, nullptr);
  EXPECT_EQ(doc->FindKey(second_download, "Version")->value, "99");
}

TEST(IniDocumentTest, TextEndsAtAZeroAndKeepsItsRawCopy) {
  // The explicit length 16 keeps the embedded NUL and the text after it in the string.
  std::string bytes("[S]\nk=v\0[T]\nx=y\n", 16);
  IniRef doc = Parse(bytes);
  ASSERT_TRUE(doc);
  EXPECT_EQ(doc->GetText("S", "k"), "v");
  EXPECT_EQ(doc->FindSection("T"), nullptr);
  // The raw copy keeps every input byte and adds one more, even though parsing stopped at the NUL.
  EXPECT_EQ(doc->raw_text().size(), bytes.size() + 1);
  // A null buffer or a zero size yields no document.
  EXPECT_EQ(IniDocument::Create("", nullptr, 4), nullptr);
  EXPECT_EQ(IniDocument::Create("", "x", 0), nullptr);
}

TEST(IniDocumentTest, RegistryCountsReferences) {
  size_t before = IniDocument::RegisteredCount();
  IniDocument* doc = IniDocument::Create("version.ini", "[a]\nb=c\n", 8);
  ASSERT_NE(doc, nullptr);
  // The stored file name is made absolute, so a relative name depends on the current directory.
  EXPECT_EQ(doc->file_name(), platform::MakeAbsolute("version.ini"));
  EXPECT_EQ(IniDocument::RegisteredCount(), before + 1);
  {
    IniRef holder(doc);
    IniRef copy = holder;  // a second holder
    // Copying an IniRef adds a holder, so resetting one leaves the document registered. The count
    // only drops when the last holder leaves scope.
    holder.reset();
    EXPECT_EQ(IniDocument::RegisteredCount(), before + 1);
    EXPECT_EQ(copy->GetText("a", "b"), "c");
  }
  EXPECT_EQ(IniDocument::RegisteredCount(), before);
}

}  // namespace
}  // namespace patch
