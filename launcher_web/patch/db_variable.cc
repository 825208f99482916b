/*
 * Implements the typed values that carry statement parameters and result tables, and their
 * kind-checked readers. A deque owns its members through unique_ptr, and an append reports a
 * failed allocation of the member list as false instead of throwing. Each reader checks the Kind
 * tag before its static_cast, so a null pointer or a value of another kind gives a failure result
 * (false, -1, null or the default) instead of a bad cast.
 */
#include "launcher_web/patch/db_variable.h"

#include <new>

#include "platform/text.h"

namespace patch {

// A null pointer or a length of 0 or less leaves bytes empty; Append still takes such a block,
// while AppendBin refuses it.
DBVariableBin::DBVariableBin(const void* data, int length) {
  if (data != nullptr && length > 0) {
    const auto* begin = static_cast<const uint8_t*>(data);
    bytes.assign(begin, begin + length);
  }
}

// Only bad_alloc from growing the vector is caught; the value then stays in the parameter and is
// destroyed on return.
bool DBVariableDeque::Append(std::unique_ptr<DBVariable> value) {
  try {
    members_.push_back(std::move(value));
  } catch (const std::bad_alloc&) {
    return false;
  }
  return true;
}

bool DBVariableDeque::AppendInt(int32_t value) {
  return Append(std::make_unique<DBVariableInt>(value));
}

bool DBVariableDeque::AppendDouble(double value) {
  return Append(std::make_unique<DBVariableDouble>(value));
}

bool DBVariableDeque::AppendBin(const void* bytes, int length) {
  if (bytes == nullptr || length <= 0) return false;
  return Append(std::make_unique<DBVariableBin>(bytes, length));
}

bool DBVariableDeque::AppendWString(std::u16string text) {
  return Append(std::make_unique<DBVariableWString>(std::move(text)));
}

bool DBVariableDeque::AppendText(const std::string& utf8) {
  return AppendWString(platform::Utf8ToUtf16(utf8));
}

bool DBVariableDeque::AppendNull() { return Append(std::make_unique<DBVariableNull>()); }

DBVariableDeque* DBVariableDeque::AppendDeque() {
  auto child = std::make_unique<DBVariableDeque>();
  // The raw pointer is taken before the move empties child; members_ then owns the child, so the
  // pointer stays valid while this deque and that member live.
  DBVariableDeque* raw = child.get();
  return Append(std::move(child)) ? raw : nullptr;
}

const DBVariable* DBVariableDeque::At(int index) const {
  if (index < 0 || index >= Count()) return nullptr;
  return members_[static_cast<size_t>(index)].get();
}

bool DBGetInt(const DBVariable* value, int32_t* out) {
  if (value == nullptr || value->Kind() != kDBInt) return false;
  *out = static_cast<const DBVariableInt*>(value)->value;
  return true;
}

double DBGetDouble(const DBVariable* value, double default_value) {
  if (value == nullptr || value->Kind() != kDBDouble) return default_value;
  return static_cast<const DBVariableDouble*>(value)->value;
}

const uint8_t* DBGetBin(const DBVariable* value, int* length) {
  if (value == nullptr || value->Kind() != kDBBin) {
    *length = -1;
    return nullptr;
  }
  const auto& bytes = static_cast<const DBVariableBin*>(value)->bytes;
  *length = static_cast<int>(bytes.size());
  return bytes.empty() ? nullptr : bytes.data();
}

std::string DBGetText(const DBVariable* value, bool* ok) {
  if (value == nullptr || value->Kind() != kDBWString) {
    *ok = false;
    return std::string();
  }
  *ok = true;
  return platform::Utf16ToUtf8(static_cast<const DBVariableWString*>(value)->text);
}

int DBCount(const DBVariable* value) {
  if (value == nullptr || value->Kind() != kDBDeque) return -1;
  return static_cast<const DBVariableDeque*>(value)->Count();
}

const DBVariable* DBMember(const DBVariable* value, int index) {
  if (value == nullptr || value->Kind() != kDBDeque) return nullptr;
  return static_cast<const DBVariableDeque*>(value)->At(index);
}

const DBVariable* DBCell(const DBVariable* table, int column, int row) {
  // The row is looked up first, then the column: DBCell(t, 2, 0) is member 2 of row 0. A miss at
  // either step gives null.
  return DBMember(DBMember(table, row), column);
}

}  // namespace patch
