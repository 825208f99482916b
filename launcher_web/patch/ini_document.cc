/*
 * Parses INI bytes into an immutable list of sections and key/value pairs and shares the result by
 * reference count. Create detects 8-bit or UTF-16LE text, keeps a copy of the bytes, parses code
 * units with one template and registers the document in a process-wide list under a mutex. Release
 * unregisters and deletes the document when its count reaches zero. The lookup methods scan the
 * parsed vectors, comparing names with A-Z folded.
 */
#include "launcher_web/patch/ini_document.h"

#include <algorithm>

#include "platform/paths.h"
#include "platform/sync.h"
#include "platform/text.h"

namespace patch {
namespace {

// Every live document, for the leak check of the tests.
struct DocumentRegistry {
  platform::Mutex mu;
  std::vector<IniDocument*> documents GUARDED_BY(mu);
};
DocumentRegistry& Registry() {
  // The registry is allocated once on the heap and never freed, so it is not destroyed at exit.
  static auto* registry = new DocumentRegistry();
  return *registry;
}

// The parser works on code units: bytes for 8-bit text, UTF-16 units otherwise.
template <typename Unit>
std::vector<IniDocument::Section> ParseUnits(const Unit* text, size_t length,
                                             std::string (*to_utf8)(const Unit*, size_t)) {
  std::vector<IniDocument::Section> sections;
  IniDocument::Section* current = nullptr;
  auto is_blank = [](Unit c) { return c == ' ' || c == '\t'; };
  auto is_eol = [](Unit c) { return c == '\n' || c == '\r'; };
  size_t i = 0;
  // A zero unit ends the text, as it would for a terminated string.
  for (size_t n = 0; n < length; ++n) {
    if (text[n] == 0) {
      length = n;
      break;
    }
  }
  auto skip_line = [&] {
    while (i < length && !is_eol(text[i])) ++i;
  };
  while (i < length) {
    while (i < length && (is_blank(text[i]) || is_eol(text[i]))) ++i;
    if (i >= length) break;
    Unit c = text[i];
    // ';' starts a comment only as the first non-blank character of a line. Anywhere else it is
    // kept as part of a key or value.
    if (c == ';') {
      skip_line();
    } else if (c == '[') {
      size_t start = ++i;
      while (i < length && text[i] != ']' && !is_eol(text[i])) ++i;
      // A '[' line without ']' is skipped and leaves current unchanged, so the keys that follow
      // still join the previous section.
      if (i < length && text[i] == ']') {
        sections.push_back({to_utf8(text + start, i - start), {}});
        // current is taken again after each push_back because the vector may reallocate.
        current = &sections.back();
      }
      skip_line();
    } else {
      size_t start = i;
      while (i < length && text[i] != '=' && !is_eol(text[i])) ++i;
      if (i >= length || text[i] != '=') {
        skip_line();
        continue;
      }
      // Example: "  Version = 12  " gives key "Version" and value "12". Blanks before the key were
      // skipped above, and the key's end and both sides of the value are trimmed.
      size_t key_end = i;
      while (key_end > start && is_blank(text[key_end - 1])) --key_end;
      ++i;
      while (i < length && is_blank(text[i])) ++i;
      size_t value_start = i;
      skip_line();
      size_t value_end = i;
      while (value_end > value_start && is_blank(text[value_end - 1])) --value_end;
      // Pairs before the first valid header belong to no section and are dropped. Repeated keys
      // and sections are all kept and are reached through NextKey and NextSection.
      if (current != nullptr) {
        current->keys.push_back({to_utf8(text + start, key_end - start),
                                 to_utf8(text + value_start, value_end - value_start)});
      }
    }
  }
  // A section without any pair is not kept.
  sections.erase(std::remove_if(sections.begin(), sections.end(),
                                [](const IniDocument::Section& s) { return s.keys.empty(); }),
                 sections.end());
  return sections;
}

std::string BytesToUtf8(const char* text, size_t length) {
  // The system code page is UTF-8 on this platform; invalid bytes become U+FFFD.
  return platform::Utf16ToUtf8(platform::Utf8ToUtf16(std::string_view(text, length)));
}

std::string UnitsToUtf8(const char16_t* text, size_t length) {
  return platform::Utf16ToUtf8(std::u16string_view(text, length));
}

}  // namespace

IniDocument::Encoding DetectIniEncoding(const uint8_t* bytes, size_t length) {
  if (length >= 2 && bytes[0] == 0xFF && bytes[1] == 0xFE) return IniDocument::kUtf16Le;
  // Only even offsets are tested. "a=b" has '=' at offset 1, so nothing matches and it is 8-bit,
  // while '[' followed by a zero byte at offsets 0-1 gives UTF-16LE.
  for (size_t i = 0; i + 1 < length; i += 2) {
    uint8_t b = bytes[i];
    if (b == '\n' || b == '=' || b == '[') {
      return bytes[i + 1] == 0 ? IniDocument::kUtf16Le : IniDocument::kEightBit;
    }
  }
  return IniDocument::kEightBit;
}

IniDocument* IniDocument::Create(const std::string& file_name, const void* bytes, size_t length) {
  // Null or zero-length input yields no document and registers nothing.
  if (bytes == nullptr || length == 0) return nullptr;
  const auto* data = static_cast<const uint8_t*>(bytes);
  auto* doc = new IniDocument();
  doc->file_name_ = file_name.empty() ? std::string() : platform::MakeAbsolute(file_name);
  doc->encoding_ = DetectIniEncoding(data, length);
  if (doc->encoding_ == kUtf16Le) {
    // The mark is skipped and an odd trailing byte is dropped from the units. raw_ still keeps the
    // original bytes, mark included, plus two zero bytes.
    size_t skip = length >= 2 && data[0] == 0xFF && data[1] == 0xFE ? 2 : 0;
    std::u16string units;
    units.reserve((length - skip) / 2);
    for (size_t i = skip; i + 1 < length; i += 2) {
      units.push_back(static_cast<char16_t>(data[i] | (data[i + 1] << 8)));
    }
    doc->raw_.assign(reinterpret_cast<const char*>(data), length);
    doc->raw_.append(2, '\0');
    doc->sections_ = ParseUnits<char16_t>(units.data(), units.size(), &UnitsToUtf8);
  } else {
    doc->raw_.assign(reinterpret_cast<const char*>(data), length);
    doc->raw_.push_back('\0');
    // The 8-bit text is parsed in place from raw_, using the original length so the appended zero
    // is excluded.
    doc->sections_ = ParseUnits<char>(doc->raw_.data(), length, &BytesToUtf8);
  }
  DocumentRegistry& registry = Registry();
  platform::MutexLock lock(&registry.mu);
  registry.documents.push_back(doc);
  return doc;
}

size_t IniDocument::RegisteredCount() {
  DocumentRegistry& registry = Registry();
  platform::MutexLock lock(&registry.mu);
  return registry.documents.size();
}

void IniDocument::AddRef() { refs_.fetch_add(1); }

void IniDocument::Release() {
  // fetch_sub returns the previous count, so only the call that takes it from 1 to 0 unregisters
  // and deletes.
  if (refs_.fetch_sub(1) != 1) return;
  {
    DocumentRegistry& registry = Registry();
    platform::MutexLock lock(&registry.mu);
    auto& documents = registry.documents;
    documents.erase(std::remove(documents.begin(), documents.end(), this), documents.end());
  }
  delete this;
}

const IniDocument::Section* IniDocument::FindSection(std::string_view name) const {
  for (const Section& s : sections_) {
    if (platform::EqualsIgnoreAsciiCase(s.name, name)) return &s;
  }
  return nullptr;
}

const IniDocument::Section* IniDocument::NextSection(const Section* after) const {
  // after must point into this document's sections_. The search resumes past it for the next
  // section with the same folded name.
  if (after == nullptr) return nullptr;
  for (const Section* s = after + 1; s < sections_.data() + sections_.size(); ++s) {
    if (platform::EqualsIgnoreAsciiCase(s->name, after->name)) return s;
  }
  return nullptr;
}

const IniDocument::Key* IniDocument::FindKey(const Section* section, std::string_view name) const {
  if (section == nullptr) return nullptr;
  for (const Key& k : section->keys) {
    if (platform::EqualsIgnoreAsciiCase(k.name, name)) return &k;
  }
  return nullptr;
}

const IniDocument::Key* IniDocument::NextKey(const Section* section, const Key* after) const {
  if (section == nullptr || after == nullptr) return nullptr;
  // The same rule applies to keys: after must be an element of section->keys.
  for (const Key* k = after + 1; k < section->keys.data() + section->keys.size(); ++k) {
    if (platform::EqualsIgnoreAsciiCase(k->name, after->name)) return k;
  }
  return nullptr;
}

std::string IniDocument::GetText(std::string_view section, std::string_view key,
                                 std::string_view default_value) const {
  // FindKey returns null for a null section, so a missing section and a missing key both give the
  // default.
  const Key* k = FindKey(FindSection(section), key);
  return k != nullptr ? k->value : std::string(default_value);
}

int32_t IniDocument::GetInt(std::string_view section, std::string_view key,
                            int32_t default_value) const {
  const Key* k = FindKey(FindSection(section), key);
  return k != nullptr ? platform::ParseDecimalPrefix(k->value) : default_value;
}

}  // namespace patch
