// A parsed INI text ("version.ini", the launcher information document, module documents), 8-bit
// or UTF-16LE, shared by reference count. All live documents sit in one process-wide registry.
// A document is immutable after creation, so holders on different threads may read it.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace patch {

class IniDocument {
 public:
  enum Encoding { kEightBit = 1, kUtf16Le = 2 };

  struct Key {
    std::string name;
    std::string value;
  };
  struct Section {
    std::string name;
    std::vector<Key> keys;
  };

  // Parses bytes; file_name (may be empty) is made absolute. Returns a document holding one
  // reference, or null when there is nothing to parse.
  static IniDocument* Create(const std::string& file_name, const void* bytes, size_t length);
  // Number of documents alive in the process.
  static size_t RegisteredCount();

  void AddRef();
  void Release();  // the last release unregisters and frees the document

  Encoding encoding() const { return encoding_; }
  const std::string& file_name() const { return file_name_; }
  const std::string& raw_text() const { return raw_; }
  const std::vector<Section>& sections() const { return sections_; }

  // Names compare with A-Z folded only. Null when not found.
  const Section* FindSection(std::string_view name) const;
  const Section* NextSection(const Section* after) const;
  const Key* FindKey(const Section* section, std::string_view name) const;
  const Key* NextKey(const Section* section, const Key* after) const;

  std::string GetText(std::string_view section, std::string_view key,
                      std::string_view default_value = {}) const;
  // Decimal prefix rule on the value; default_value when the section or key is missing.
  int32_t GetInt(std::string_view section, std::string_view key, int32_t default_value) const;

 private:
  IniDocument() = default;
  ~IniDocument() = default;
  IniDocument(const IniDocument&) = delete;
  IniDocument& operator=(const IniDocument&) = delete;

  Encoding encoding_ = kEightBit;
  std::atomic<int> refs_{1};
  std::string file_name_;
  std::string raw_;  // a private copy of the bytes, with the terminating zero
  std::vector<Section> sections_;
};

// Detects the encoding of INI bytes: a UTF-16LE mark, else the first "\n", "=" or "[" at an even
// offset followed by a zero byte, else 8-bit.
IniDocument::Encoding DetectIniEncoding(const uint8_t* bytes, size_t length);

// A holder of one reference.
class IniRef {
 public:
  IniRef() = default;
  // Adopts a reference (as Create returns it).
  explicit IniRef(IniDocument* adopted) : doc_(adopted) {}
  IniRef(const IniRef& other) : doc_(other.doc_) {
    if (doc_ != nullptr) doc_->AddRef();
  }
  IniRef& operator=(const IniRef& other) {
    if (this != &other) {
      if (other.doc_ != nullptr) other.doc_->AddRef();
      reset();
      doc_ = other.doc_;
    }
    return *this;
  }
  IniRef(IniRef&& other) noexcept : doc_(other.doc_) { other.doc_ = nullptr; }
  IniRef& operator=(IniRef&& other) noexcept {
    if (this != &other) {
      reset();
      doc_ = other.doc_;
      other.doc_ = nullptr;
    }
    return *this;
  }
  ~IniRef() { reset(); }

  void reset() {
    if (doc_ != nullptr) doc_->Release();
    doc_ = nullptr;
  }
  IniDocument* get() const { return doc_; }
  IniDocument* operator->() const { return doc_; }
  IniDocument& operator*() const { return *doc_; }
  explicit operator bool() const { return doc_ != nullptr; }

 private:
  IniDocument* doc_ = nullptr;
};

}  // namespace patch
