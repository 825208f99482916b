// The value classes of the login SDK protocol: CQMSerializable, the function object CQMFunc with
// the nine functions the launcher calls, the own-user information, and the factory over the
// catalogue of function codes. Objects are plain values owned by the caller; not thread-safe.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "launcher_web/publisher/qm_stream.h"

namespace launcher {

inline constexpr uint16_t kQMTypeFunction = 0x666F;
inline constexpr uint16_t kQMTypeEvent = 0x656F;
inline constexpr uint16_t kQMTypeDefaultUser = 0x7569;
inline constexpr uint16_t kQMTypeAvatar = 0x6169;

class CQMSerializable {
 public:
  CQMSerializable(uint16_t type_identifier, uint8_t variant, uint8_t version)
      : type_identifier_(type_identifier), variant_(variant), version_(version) {}
  virtual ~CQMSerializable() = default;

  // Fields only.
  virtual void WriteBody(StreamBuffer& out) const = 0;
  // Header, body, patched length.
  virtual void WriteObject(StreamBuffer& out) const;
  // Version 1: the body alone; otherwise the whole object.
  virtual void WriteAsMember(StreamBuffer& out) const;
  virtual void ReadBody(ObjectReader& in) = 0;
  // Checks the type, reads the body and skips to the object's end. False on a type mismatch.
  virtual bool ReadObject(StreamBuffer& in);
  // A whole object inside a version-2 container, otherwise a body.
  virtual void ReadAsMember(ObjectReader& container);
  // Copies other through a temporary stream. False when the copy could not be read back.
  virtual bool Assign(const CQMSerializable& other);

  uint32_t TypeTag() const {
    return static_cast<uint32_t>(type_identifier_) << 16 | static_cast<uint32_t>(variant_) << 8 | version_;
  }
  uint16_t TypeIdentifier() const { return type_identifier_; }
  uint8_t Variant() const { return variant_; }
  uint8_t Version() const { return version_; }
  uint8_t StreamVersion() const { return stream_version_; }

 protected:
  CQMSerializable(const CQMSerializable&) = default;
  CQMSerializable& operator=(const CQMSerializable&) = default;

  uint16_t type_identifier_;
  uint8_t variant_;
  uint8_t version_;
  uint8_t stream_version_ = 0;
};

// A list: an int32 element count, then each element as a whole object.
template <typename T>
void WriteList(StreamBuffer& out, const std::vector<T>& items) {
  out.WriteI32(static_cast<int32_t>(items.size()));
  for (const T& item : items) item.WriteObject(out);
}

// Reads a list; the first element that does not read (wrong type, frame ended) ends it, so a
// count that the frame cannot hold costs nothing.
template <typename T>
void ReadList(ObjectReader& in, std::vector<T>* items) {
  const int32_t count = in.ReadI32();
  items->clear();
  for (int32_t i = 0; i < count; ++i) {
    T item;
    if (!item.ReadObject(*in.Stream())) break;
    items->push_back(std::move(item));
  }
}

// An avatar record; carried inside the own-user information, never read by the launcher.
class QMAvatarInfo : public CQMSerializable {
 public:
  QMAvatarInfo() : CQMSerializable(kQMTypeAvatar, 1, 1) {}
  void WriteBody(StreamBuffer& out) const override;
  void ReadBody(ObjectReader& in) override;

  int32_t kind = 0;
  std::u16string url;  // wide <=260
};

// The own-user information: the default-user part (type 0x7569), then the real-user part; at
// variant 2 two more trailing fields. A reply may stop after any field; the rest read as zero.
class QMMyUserInfo : public CQMSerializable {
 public:
  QMMyUserInfo() : CQMSerializable(kQMTypeDefaultUser, 2, 1) {}
  QMMyUserInfo(const QMMyUserInfo&) = default;
  QMMyUserInfo& operator=(const QMMyUserInfo&) = default;
  void WriteBody(StreamBuffer& out) const override;
  void ReadBody(ObjectReader& in) override;

  // default-user part
  std::u16string user_id;     // wide <=64
  uint64_t user_code = 0;     // `UserCode`: the upper 32 bits are the user serial number
  int32_t default_a = 0;
  std::u16string nickname;    // wide <=64
  int32_t default_b = 0, default_c = 0, default_d = 0;
  int16_t default_e = 0;
  // real-user part
  std::u16string real_name;   // wide <=32
  std::u16string email;       // wide <=64
  int32_t real_a = 0;
  uint8_t real_b = 0;
  int32_t real_c = 0, real_d = 0;
  std::u16string country;     // wide <=2
  int32_t real_e = 0;
  std::u16string region;      // wide <=2
  int32_t real_f = 0;
  uint8_t real_g = 0, real_h = 0;
  QMAvatarInfo avatar;
  uint8_t extra_bytes[4] = {0, 0, 0, 0};
  // variant 2 only
  uint8_t variant_byte = 0;
  std::u16string variant_text;  // wide <=64
};

// Base of every function class. The base part of the body is the request value in a request and
// the result in a reply; at version 2 it is a nested CQMFunc object holding that int32.
class CQMFunc : public CQMSerializable {
 public:
  static constexpr uint32_t kDirectionRequest = 1;
  static constexpr uint32_t kDirectionReply = 0;

  explicit CQMFunc(uint32_t code, const char* class_name = "CQMFunc")
      : CQMSerializable(kQMTypeFunction, 1, 1), code_(code), class_name_(class_name) {}

  void WriteBody(StreamBuffer& out) const override;
  void ReadBody(ObjectReader& in) override;
  virtual const char* ClassName() const { return class_name_; }

  uint32_t Code() const { return code_; }
  uint32_t direction = kDirectionRequest;
  int32_t request_value = 0;
  int32_t result = 0;

 protected:
  // The fields after the base part; functions without fields keep the defaults.
  virtual void WriteRequestFields(StreamBuffer&) const {}
  virtual void ReadRequestFields(ObjectReader&) {}
  virtual void WriteReplyFields(StreamBuffer&) const {}
  virtual void ReadReplyFields(ObjectReader&) {}

 private:
  uint32_t code_;
  const char* class_name_;
};

class CQMSetLocaleFunc : public CQMFunc {
 public:
  static constexpr uint32_t kCode = 8452;
  CQMSetLocaleFunc() : CQMFunc(kCode, "CQMSetLocaleFunc") {}
  int32_t locale = 0, region = 0;

 protected:
  void WriteRequestFields(StreamBuffer& out) const override;
  void ReadRequestFields(ObjectReader& in) override;
};

class CQMInitializeFunc : public CQMFunc {
 public:
  static constexpr uint32_t kCode = 4369;
  CQMInitializeFunc() : CQMFunc(kCode, "CQMInitializeFunc") {}
  uint32_t game_code = 0, flags = 0;

 protected:
  void WriteRequestFields(StreamBuffer& out) const override;
  void ReadRequestFields(ObjectReader& in) override;
};

class CQMSetAuthClosedCallbackFunc : public CQMFunc {
 public:
  static constexpr uint32_t kCode = 4376;
  CQMSetAuthClosedCallbackFunc() : CQMFunc(kCode, "CQMSetAuthClosedCallbackFunc") {}
  int64_t callback = 0;  // the callback's address

 protected:
  void WriteRequestFields(StreamBuffer& out) const override;
  void ReadRequestFields(ObjectReader& in) override;
};

class CQMLoginAuthFunc : public CQMFunc {
 public:
  static constexpr uint32_t kCode = 4367;
  static constexpr int32_t kTransportFailed = 20000;
  CQMLoginAuthFunc() : CQMFunc(kCode, "CQMLoginAuthFunc") {}
  // request
  int32_t login_kind = 0;
  std::u16string auth_text;  // wide <=4096
  std::u16string text_b;     // wide <=256
  std::u16string text_c;     // wide <=128
  int32_t int_d = 0;
  int32_t second_argument = 0;
  std::u16string text_e;     // wide <=256
  int32_t int_f = 0;
  // reply
  int32_t auth_result = kTransportFailed;
  int32_t reply_int = 0;

 protected:
  void WriteRequestFields(StreamBuffer& out) const override;
  void ReadRequestFields(ObjectReader& in) override;
  void WriteReplyFields(StreamBuffer& out) const override;
  void ReadReplyFields(ObjectReader& in) override;
};

class CQMGetMyInfoFunc : public CQMFunc {
 public:
  static constexpr uint32_t kCode = 8193;
  CQMGetMyInfoFunc() : CQMFunc(kCode, "CQMGetMyInfoFunc") {}
  QMMyUserInfo info;
  uint64_t reply_a = 0, reply_b = 0;
  int32_t reply_c = 0, reply_d = 0;
  std::u16string reply_text;  // wide <=4096

 protected:
  void WriteReplyFields(StreamBuffer& out) const override;
  void ReadReplyFields(ObjectReader& in) override;
};

class CQMGetQuarnPassportFunc : public CQMFunc {
 public:
  static constexpr uint32_t kCode = 8453;
  CQMGetQuarnPassportFunc() : CQMFunc(kCode, "CQMGetQuarnPassportFunc") {}
  int32_t form = 0;
  std::u16string passport;  // wide <=4096

 protected:
  void WriteRequestFields(StreamBuffer& out) const override;
  void ReadRequestFields(ObjectReader& in) override;
  void WriteReplyFields(StreamBuffer& out) const override;
  void ReadReplyFields(ObjectReader& in) override;
};

class CQMGetUrlExFunc : public CQMFunc {
 public:
  static constexpr uint32_t kCode = 32777;
  CQMGetUrlExFunc() : CQMFunc(kCode, "CQMGetUrlExFunc") {}
  // request
  int32_t url_kind = 0;
  int32_t kind_value = 0;      // kinds 1 and 2
  uint64_t kind_value64 = 0;   // kind 3
  std::u16string url;          // kind 4, wide <=512
  int32_t int_a = 0;
  std::u16string text_b;       // wide <=256
  uint8_t flags[3] = {0, 0, 0};
  int32_t option = 0;
  // reply
  std::u16string result_url;   // wide <=1024

 protected:
  void WriteRequestFields(StreamBuffer& out) const override;
  void ReadRequestFields(ObjectReader& in) override;
  void WriteReplyFields(StreamBuffer& out) const override;
  void ReadReplyFields(ObjectReader& in) override;
};

class CQMLogoutAuthFunc : public CQMFunc {
 public:
  static constexpr uint32_t kCode = 4368;
  CQMLogoutAuthFunc() : CQMFunc(kCode, "CQMLogoutAuthFunc") {}
  uint8_t byte_a = 0;
  int32_t int_b = 0;

 protected:
  void WriteRequestFields(StreamBuffer& out) const override;
  void ReadRequestFields(ObjectReader& in) override;
};

class CQMFinalizeFunc : public CQMFunc {
 public:
  static constexpr uint32_t kCode = 4372;
  CQMFinalizeFunc() : CQMFunc(kCode, "CQMFinalizeFunc") {}
};

// The catalogue of the function family. Names are null for codes outside it.
const char* QMFunctionName(uint32_t code);
const char* QMEventName(uint32_t code);
// A new object of the class of code: the classes above where fields are known, otherwise a
// CQMFunc carrying the code and the class name. Null for codes outside the catalogue and for the
// two codes the factory never made (40972, 40974).
std::unique_ptr<CQMFunc> CreateQMFunction(uint32_t code);
// Number of codes in the catalogue (178).
size_t QMFunctionCount();

}  // namespace launcher
