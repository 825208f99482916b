// Typed values that carry statement parameters and result rows of the patch databases.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace patch {

enum DBVariableKind : int {
  kDBNull = 0,
  kDBInt = 1,
  kDBDouble = 2,
  kDBBin = 3,
  kDBWString = 4,
  kDBDeque = 5,
};

class DBVariable {
 public:
  virtual int Kind() const = 0;
  virtual ~DBVariable() = default;
};

class DBVariableNull final : public DBVariable {
 public:
  int Kind() const override { return kDBNull; }
};

class DBVariableInt final : public DBVariable {
 public:
  explicit DBVariableInt(int32_t value) : value(value) {}
  int Kind() const override { return kDBInt; }
  int32_t value;
};

class DBVariableDouble final : public DBVariable {
 public:
  explicit DBVariableDouble(double value) : value(value) {}
  int Kind() const override { return kDBDouble; }
  double value;
};

// An owned copy of a byte block; an empty block holds nothing.
class DBVariableBin final : public DBVariable {
 public:
  DBVariableBin(const void* bytes, int length);
  int Kind() const override { return kDBBin; }
  std::vector<uint8_t> bytes;
};

class DBVariableWString final : public DBVariable {
 public:
  explicit DBVariableWString(std::u16string text) : text(std::move(text)) {}
  int Kind() const override { return kDBWString; }
  std::u16string text;
};

// An ordered sequence of owned values. Parameter lists are deques; result tables are deques of
// row deques.
class DBVariableDeque final : public DBVariable {
 public:
  int Kind() const override { return kDBDeque; }

  bool AppendInt(int32_t value);
  bool AppendDouble(double value);
  // Refused (false) for a null pointer or a length of 0 or less.
  bool AppendBin(const void* bytes, int length);
  bool AppendWString(std::u16string text);
  // UTF-8 text stored as UTF-16.
  bool AppendText(const std::string& utf8);
  bool AppendNull();
  // A new empty child deque, owned by this one; null on failure.
  DBVariableDeque* AppendDeque();

  // Takes any value, including an empty DBVariableBin.
  bool Append(std::unique_ptr<DBVariable> value);

  int Count() const { return static_cast<int>(members_.size()); }
  const DBVariable* At(int index) const;

 private:
  std::vector<std::unique_ptr<DBVariable>> members_;
};

// Readers that tolerate any kind (and null).
bool DBGetInt(const DBVariable* value, int32_t* out);             // kind 1 only
double DBGetDouble(const DBVariable* value, double default_value);  // kind 2, else the default
// Kind 3: the bytes and *length; otherwise null and *length = -1.
const uint8_t* DBGetBin(const DBVariable* value, int* length);
// Kind 4: the text (UTF-8) and *ok = true; otherwise "" and *ok = false.
std::string DBGetText(const DBVariable* value, bool* ok);
int DBCount(const DBVariable* value);  // -1 if not a deque
const DBVariable* DBMember(const DBVariable* value, int index);  // null if out of range
// Cell (column, row) of a result table; null if out of range or not a table.
const DBVariable* DBCell(const DBVariable* table, int column, int row);

}  // namespace patch
