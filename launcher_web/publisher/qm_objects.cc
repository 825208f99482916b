/*
 * Turns login SDK protocol objects into stream bytes and back, and maps function and event codes
 * to class names. WriteObject wraps a body in an ObjectScope keyed by the object's type tag.
 * ReadObject checks that tag through an ObjectReader, reads the body and skips to the object's
 * end. A function object writes a base int32 and then its request or reply fields, chosen by its
 * direction field, so the caller must set direction before either call. Records such as the
 * own-user information are written field by field in a fixed order that the matching ReadBody must
 * mirror exactly. The catalogue tables feed the name lookups and the factory, which gives typed
 * objects for the nine known functions and generic CQMFunc objects for the other catalogued codes.
 */
#include "launcher_web/publisher/qm_objects.h"

#include <algorithm>
#include <iterator>

#include "launcher_web/publisher/stream_cryptor.h"

namespace launcher {
namespace {

// Pairs a protocol code with its class name; name points at a string literal, so returned names
// stay valid for the whole process.
struct CatalogueEntry {
  uint32_t code;
  const char* name;
};

// The function catalogue, searched linearly by FindName, so its order does not matter for lookup.
// The first matching entry wins, so a repeated code would hide any later entry with the same code.
const CatalogueEntry kFunctions[] = {
    {4098, "CQMRegisterCallbackFunc"},
    {4099, "CQMResetCallbackFunc"},
    {4100, "CQMAttachToQMCOServerFunc"},
    {4101, "CQMDetachFromQMCOServerFunc"},
    {4102, "CQMBringForwardStandAloneMsgFunc"},
    {4103, "CQMStartStandAloneMsgFunc"},
    {4355, "CQMLoginVirtualFunc"},
    {4356, "CQMLogoutVirtualFunc"},
    {4357, "CQMGetMyVirtualUserListFunc"},
    {4358, "CQMChangeMyPositionFunc"},
    {4359, "CQMSendRefreshMessageFunc"},
    {4360, "CQMChangeMyLevelFunc"},
    {4361, "CQMRemoveMyVirtualUserFunc"},
    {4362, "CQMLoginPassportFunc"},
    {4364, "CQMLoginQuarnPassportFunc"},
    {4365, "CQMLoginMessengerFunc"},
    {4366, "CQMLogoutMessengerFunc"},
    {4367, "CQMLoginAuthFunc"},
    {4368, "CQMLogoutAuthFunc"},
    {4369, "CQMInitializeFunc"},
    {4370, "CQMLoginAuthSecurityCNFunc"},
    {4371, "CQMGetGameTokenFunc"},
    {4372, "CQMFinalizeFunc"},
    {4373, "CQMPCBangLoginFunc"},
    {4376, "CQMSetAuthClosedCallbackFunc"},
    {8193, "CQMGetMyInfoFunc"},
    {8194, "CQMGetUserDataListFunc"},
    {8195, "CQMChangeMyInfoFunc"},
    {8196, "CQMGetConfigFunc"},
    {8197, "CQMChangeConfigFunc"},
    {8198, "CQMGetLocalConfigFunc"},
    {8199, "CQMChangeLocalConfigFunc"},
    {8200, "CQMGetCountFunc"},
    {8201, "CQMSetCountFunc"},
    {8202, "CQMChangeNicknameFunc"},
    {8203, "CQMChangeMetaDataFunc"},
    {8204, "CQMRequestNewsFunc"},
    {8205, "CQMCheckNewsFunc"},
    {8449, "CQMGetDomainFunc"},
    {8450, "CQMGetVersionFunc"},
    {8451, "CQMSetStatInfoFunc"},
    {8452, "CQMSetLocaleFunc"},
    {8453, "CQMGetQuarnPassportFunc"},
    {8454, "CQMGetSecurityQuestionFunc"},
    {8455, "CQMGetQxHWIDFunc"},
    {8456, "CQMGetSecurityCodeCNFunc"},
    {8457, "CQMSetCodePageFunc"},
    {16385, "CQMGetFriendListFunc"},
    {16386, "CQMGetFriendInfoFunc"},
    {16387, "CQMRequestNewFriendFunc"},
    {16388, "CQMConfirmNewFriendFunc"},
    {16389, "CQMBlockFriendFunc"},
    {16390, "CQMChangeFriendMemoFunc"},
    {16391, "CQMAddFriendToCategoryFunc"},
    {16392, "CQMDeleteFriendFromCategoryFunc"},
    {16393, "CQMMoveFriendCategoryFunc"},
    {16394, "CQMChangeFriendMemoExFunc"},
    {16641, "CQMAddCategoryFunc"},
    {16642, "CQMDeleteCategoryFunc"},
    {16643, "CQMChangeCategoryNameFunc"},
    {16644, "CQMChangeCategoryPropertyFunc"},
    {16645, "CQMChangeCategoryAllowTypeFunc"},
    {20993, "CQMGetRejectedUserListFunc"},
    {20994, "CQMAppendRejectedUserFunc"},
    {20995, "CQMRemoveRejectedUserFunc"},
    {24577, "CQMGetNoteBoxFunc"},
    {24578, "CQMSendNoteMsgFunc"},
    {24579, "CQMProcessNoteFunc"},
    {24580, "CQMSendNoteInfoFunc"},
    {24581, "CQMGetNoteBox2Func"},
    {24582, "CQMSendAccuseNoteMsgFunc"},
    {28674, "CQMMonitorGuildOnlineInfoFunc"},
    {28675, "CQMGetMyGuildListExFunc"},
    {28676, "CQMMonitorGuildOnlineInfoExFunc"},
    {32769, "CQMExecutePatcherFunc"},
    {32770, "CQMExecuteLauncherFunc"},
    {32771, "CQMExecuteCommonFunc"},
    {32772, "CQMGetUrlFunc"},
    {32773, "CQMGetPathFunc"},
    {32774, "CQMSetSessionValueFunc"},
    {32775, "CQMGetSessionValueFunc"},
    {32776, "CQMGetGameListFunc"},
    {32777, "CQMGetUrlExFunc"},
    {32778, "CQMDownloadFileFunc"},
    {32779, "CQMUploadFileFunc"},
    {32780, "CQMGetSupportGameListFunc"},
    {32781, "CQMGetGameServerListFunc"},
    {32782, "CQMGetGameFullNameFunc"},
    {32783, "CQMGetGameShortNameFunc"},
    {32784, "CQMGetGameFriendTitleFunc"},
    {32785, "CQMGetGameServerNameFunc"},
    {32786, "CQMGetConnConfigFunc"},
    {32787, "CQMSetConnConfigFunc"},
    {32789, "CQMExecuteQGMPatcherFunc"},
    {32790, "CQMExecuteQGMLauncherFunc"},
    {32791, "CQMIsQGMInstalledFunc"},
    {32792, "CQMRestrictedWordsFunc"},
    {32793, "CQMMinimizeAllFunc"},
    {32794, "CQMLogReportSyncFunc"},
    {32796, "CQMSetServerInfoFunc"},
    {32797, "CQMDownloadGuildMarkFileFunc"},
    {32798, "CQMGetServerInfoFunc"},
    {32799, "CQMWriteToWiselogFunc"},
    {32800, "CQMExecuteQGMInstallerFunc"},
    {32801, "CQMOpenGameSummaryFunc"},
    {36865, "CQMGetUserInfoFunc"},
    {36866, "CQMFindUserFunc"},
    {36867, "CQMGetFindUserResultFunc"},
    {36868, "CQMSendNoteExMsgFunc"},
    {36869, "CQMSendReportMsgFunc"},
    {36870, "CQMCustomNotifyFunc"},
    {40961, "CQMRequestChatSessionFunc"},
    {40962, "CQMRequestMultiChatSessionFunc"},
    {40963, "CQMRequestFileUploadSessionFunc"},
    {40964, "CQMRequestWBSessionFunc"},
    {40965, "CQMReplySessionRequestFunc"},
    {40966, "CQMCreateChatRoomFunc"},
    {40967, "CQMJoinToChatRoomFunc"},
    {40968, "CQMRequestSessionToOtherFunc"},
    {40969, "CQMCreateChatRoomExFunc"},
    {40970, "CQMJoinToChatRoomExFunc"},
    {40971, "CQMRequestChatSessionExFunc"},
    {40972, "CQMRequestMultiChatSessionExFunc"},
    {40973, "CQMRequestFileUploadSessionExFunc"},
    {40974, "CQMRequestWBSessionExFunc"},
    {40976, "CQMCreateChannelFunc"},
    {40977, "CQMJoinChannelFunc"},
    {45057, "CQMCRRegisterCallbackFunc"},
    {45058, "CQMCRCloseFunc"},
    {45059, "CQMCRGetRoomInfoFunc"},
    {45060, "CQMCRChangeRoomInfoFunc"},
    {45061, "CQMCRChangeMyInfoFunc"},
    {45062, "CQMCRGetMemberListFunc"},
    {45063, "CQMCRInviteUserFunc"},
    {45064, "CQMCRBanUserFunc"},
    {45065, "CQMCRSendChatMessageFunc"},
    {45066, "CQMCRGetMemberInfoFunc"},
    {45067, "CQMCRGetRoomInfoExFunc"},
    {49153, "CQMGSRegisterCallbackFunc"},
    {49154, "CQMGSWantCloseFunc"},
    {49155, "CQMGSGetSessionInfoFunc"},
    {49156, "CQMGSSetServingProcessIDFunc"},
    {49157, "CQMGSGetMemberListFunc"},
    {49158, "CQMGSInviteUserFunc"},
    {49159, "CQMGSGetInviteCandidateListFunc"},
    {49160, "CQMGSInviteUserExFunc"},
    {49409, "CQMCSSendChatMessageFunc"},
    {49665, "CQMFUDSGetFileEventFunc"},
    {49666, "CQMFUSSendFileFunc"},
    {49667, "CQMFUSControlFunc"},
    {49921, "CQMFDSControlFunc"},
    {49922, "CQMFDSGetDownloadDirFunc"},
    {49923, "CQMFDSSetDownloadDirFunc"},
    {50177, "CQMWSSendWBMessageFunc"},
    {50178, "CQMWSGetAssocSerialKeyFunc"},
    {53249, "CQMCHCloseFunc"},
    {53250, "CQMCHGetChannelInfoFunc"},
    {53251, "CQMCHChangeChannelInfoFunc"},
    {53252, "CQMCHGetMemberInfoListFunc"},
    {53253, "CQMCHChangeMyInfoFunc"},
    {53254, "CQMCHInviteUserFunc"},
    {53255, "CQMCHBanUserFunc"},
    {53256, "CQMCHSendChannelMessageFunc"},
    {61440, "CQMCharacterLoginFunc"},
    {61441, "CQMCharacterLogoutFunc"},
    {61442, "CQMCharacterRemoveFunc"},
    {61443, "CQMCharacterChangeNameFunc"},
    {61444, "CQMCharacterLogin64Func"},
    {61445, "CQMCharacterLogout64Func"},
    {61446, "CQMCharacterRemove64Func"},
    {61447, "CQMCharacterChangeName64Func"},
    {61448, "CQMCharacterSyncFunc"},
    {61449, "CQMCharacterSync64Func"},
    {61456, "CQMGameLogInitializeFunc"},
    {61457, "CQMGameLogFinalizeFunc"},
    {61458, "CQMGameLogWriteStageLogFunc"},
    {61459, "CQMGameLogWriteErrorLogFunc"},
    {61460, "CQMGameLogGetSessionIDFunc"},
};

// The event catalogue, used only by QMEventName. Its codes overlap the function codes (4098 is
// CQMResetCallbackFunc there and CQMMsgConnectionClosedEvent here), so a code means nothing
// without knowing which table to search.
const CatalogueEntry kEvents[] = {
    {4097, "CQMMessengerReplyEvent"},
    {4098, "CQMMsgConnectionClosedEvent"},
    {4099, "CQMRefreshEvent"},
    {4100, "CQMSpecialEvent"},
    {4101, "CQMRequestNewFriendEvent"},
    {4102, "CQMServerMessageEvent"},
    {4103, "CQMCustomMessageEvent"},
    {4104, "CQMNoteInstantMsgEvent"},
    {4105, "CQMRefreshMessageEvent"},
    {4106, "CQMFindUserReplyEvent"},
    {4107, "CQMInviteVirtualUserEvent"},
    {4108, "CQMUserInfoEvent"},
    {4109, "CQMGuildOnlineInfoEvent"},
    {4110, "CQMRealFriendInfoChangedEvent"},
    {4111, "CQMVirtualFriendInfoChangedEvent"},
    {4112, "CQMFriendInfoChangedEvent"},
    {4113, "CQMNotifyEvent"},
    {4114, "CQMGuildOnlineInfoExEvent"},
    {4115, "CQMGuildChatMessageEvent"},
    {4116, "CQMCustomNotifyEvent"},
    {4117, "CQMRejectedUserListChangedEvent"},
    {4118, "CQMNoteInfoEvent"},
    {4119, "CQMAuthConnectionClosedEvent"},
    {4120, "CQMAuthSecondaryConnectionClosedEvent"},
    {36865, "CQMCRChatRoomCreatedEvent"},
    {36866, "CQMCRChatRoomEstablishedEvent"},
    {36867, "CQMCRChatRoomErrorEvent"},
    {36868, "CQMCRChatRoomMemberEvent"},
    {36869, "CQMCRChatRoomInfoEvent"},
    {36870, "CQMCRChatRoomMessageReceivedEvent"},
    {36871, "CQMCRChatRoomCreatedExEvent"},
    {36872, "CQMCRChatRoomEstablishedExEvent"},
    {36873, "CQMCRChatRoomInfoExEvent"},
    {40961, "CQMGSSessionCreatedEvent"},
    {40962, "CQMGSSessionEstablishedEvent"},
    {40963, "CQMGSSessionFailedEvent"},
    {40964, "CQMGSSessionClosedEvent"},
    {40965, "CQMGSSessionInfoChangedEvent"},
    {40966, "CQMGSNewMemberJoinedEvent"},
    {40967, "CQMGSMemberLeavedEvent"},
    {40968, "CQMGSMemberInfoChangedEvent"},
    {40969, "CQMGSSessionInfoEvent"},
    {40970, "CQMGSInviteRejectedEvent"},
    {41217, "CQMCSChatMessageReceivedEvent"},
    {41218, "CQMCSMultiChatCreatedEvent"},
    {41473, "CQMFUSFileUploadEventReceivedEvent"},
    {41729, "CQMFDSFileDownloadEventReceivedEvent"},
    {41985, "CQMWSWhiteBoardMsgReceivedEvent"},
    {41986, "CQMWSWhiteBoardAckReceivedEvent"},
    {41987, "CQMWSAssocSerialKeyEvent"},
    {45057, "CQMAttendanceEventEvent"},
    {49153, "CQMChannelErrorEvent"},
    {49154, "CQMChannelCreatedEvent"},
    {49155, "CQMChannelEstablishedEvent"},
    {49156, "CQMChannelInfoEvent"},
    {49157, "CQMChannelMemberInfoEvent"},
    {49158, "CQMChannelMemberInfoListEvent"},
    {49159, "CQMChannelMessageEvent"},
    {53249, "CQMLogReportSyncEvent"},
};

// Taking the array by reference lets the range-for know the table length with no separate count.
// The scan is linear and returns null when no entry matches; for example FindName(kFunctions,
// 8193) gives "CQMGetMyInfoFunc" and FindName(kFunctions, 1) gives nullptr.
template <size_t N>
const char* FindName(const CatalogueEntry (&table)[N], uint32_t code) {
  for (const auto& entry : table) {
    if (entry.code == code) return entry.name;
  }
  return nullptr;
}

}  // namespace

// ---- CQMSerializable

void CQMSerializable::WriteObject(StreamBuffer& out) const {
  // The scope writes the header carrying TypeTag, and the header comment says the length is
  // patched in when the object is done, so WriteBody must run while the scope is alive. For a
  // CQMFunc the tag is 0x666F << 16 | 1 << 8 | 1 = 0x666F0101.
  ObjectScope scope(&out, TypeTag());
  WriteBody(out);
}

// A version-1 member is inlined with no header or length of its own, so the reader needs the field
// order alone to find where the member ends and the next field begins.
void CQMSerializable::WriteAsMember(StreamBuffer& out) const {
  if (version_ == 1) {
    WriteBody(out);
  } else {
    WriteObject(out);
  }
}

// On a type mismatch this returns false before touching any field, so the object keeps whatever it
// held. stream_version_ records the scrambler id of the stream the object came from. Close moves
// to the object's recorded end, so trailing fields this code does not know cannot shift the next
// read.
bool CQMSerializable::ReadObject(StreamBuffer& in) {
  ObjectReader reader(&in, type_identifier_);
  if (!reader.Ok()) return false;
  stream_version_ = in.CryptorId();
  ReadBody(reader);
  reader.Close();
  return true;
}

// The choice depends on the container's version, not on this object's own version_. A version-2
// container holds the member as a full object with its own header, while any other container holds
// only the body, read through a reader built from the container.
void CQMSerializable::ReadAsMember(ObjectReader& container) {
  if (container.Version() == 2) {
    ReadObject(*container.Stream());
  } else {
    ObjectReader body(container.Stream(), container);
    ReadBody(body);
  }
}

// Assign copies by round trip: write other, seal the frame with the v0 scrambler, then read it
// back into this. ReadObject's type check makes the copy fail, returning false, unless other has
// this object's type identifier.
bool CQMSerializable::Assign(const CQMSerializable& other) {
  StreamBuffer temp;
  if (!temp.Reserve(1024)) return false;
  other.WriteObject(temp);
  if (!temp.SealFrame(*CryptorRegistry::Instance().Find(CStreamCryptor_v0::kIdentifier))) return false;
  // SealFrame puts a frame header in front of the object, so reading must start past it to land on
  // the object's own header.
  temp.SetPosition(StreamBuffer::kHeaderSize);
  return ReadObject(temp);
}

// ---- records

void QMAvatarInfo::WriteBody(StreamBuffer& out) const {
  out.WriteI32(kind);
  out.WriteWide(url);
}

void QMAvatarInfo::ReadBody(ObjectReader& in) {
  kind = in.ReadI32();
  // Reading caps the url at 260 wide characters, the width noted on the field.
  in.ReadWide(&url, 260);
}

// The stream has no field markers; each write here pairs by position with the read of the same
// index in ReadBody, so any reorder or insertion must be made on both sides.
void QMMyUserInfo::WriteBody(StreamBuffer& out) const {
  out.WriteWide(user_id);
  out.WriteU64(user_code);
  out.WriteI32(default_a);
  out.WriteWide(nickname);
  out.WriteI32(default_b);
  out.WriteI32(default_c);
  out.WriteI32(default_d);
  // default_e is int16 but travels as 16 unsigned bits and is read back with ReadI16, so the bit
  // pattern survives the round trip: -1 goes out as 0xFFFF and comes back as -1.
  out.WriteU16(static_cast<uint16_t>(default_e));
  out.WriteWide(real_name);
  out.WriteWide(email);
  out.WriteI32(real_a);
  out.WriteU8(real_b);
  out.WriteI32(real_c);
  out.WriteI32(real_d);
  out.WriteWide(country);
  out.WriteI32(real_e);
  out.WriteWide(region);
  out.WriteI32(real_f);
  out.WriteU8(real_g);
  out.WriteU8(real_h);
  // The avatar's version is 1, so WriteAsMember inlines its kind and url with no header between
  // the surrounding fields.
  avatar.WriteAsMember(out);
  out.WriteBytes(extra_bytes, 4);
  // Only variant 2 carries the two trailing fields; the default constructor sets variant 2, so
  // default-built objects write and read them.
  if (variant_ == 2) {
    out.WriteU8(variant_byte);
    out.WriteWide(variant_text);
  }
}

void QMMyUserInfo::ReadBody(ObjectReader& in) {
  // Each ReadWide cap repeats the width noted on the field in the header.
  in.ReadWide(&user_id, 64);
  user_code = in.ReadU64();
  default_a = in.ReadI32();
  in.ReadWide(&nickname, 64);
  default_b = in.ReadI32();
  default_c = in.ReadI32();
  default_d = in.ReadI32();
  default_e = in.ReadI16();
  in.ReadWide(&real_name, 32);
  in.ReadWide(&email, 64);
  real_a = in.ReadI32();
  real_b = in.ReadU8();
  real_c = in.ReadI32();
  real_d = in.ReadI32();
  in.ReadWide(&country, 2);
  real_e = in.ReadI32();
  in.ReadWide(&region, 2);
  real_f = in.ReadI32();
  real_g = in.ReadU8();
  real_h = in.ReadU8();
  avatar.ReadAsMember(in);
  // Fills the fixed four-byte array one byte at a time, matching the four raw bytes WriteBytes
  // emits.
  for (uint8_t& b : extra_bytes) b = in.ReadU8();
  if (variant_ == 2) {
    variant_byte = in.ReadU8();
    in.ReadWide(&variant_text, 64);
  }
}

// ---- functions

void CQMFunc::WriteBody(StreamBuffer& out) const {
  // One base slot does double duty: in a request it carries request_value, in a reply it carries
  // result. CQMManager::Call sets the request direction before writing, so outgoing frames hold
  // request_value.
  const int32_t base = direction == kDirectionRequest ? request_value : result;
  if (version_ == 1) {
    out.WriteI32(base);
  } else {
    // At version 2 the base int32 sits in its own nested function object, whose tag is built to
    // equal the CQMFunc tag, 0x666F0101.
    ObjectScope scope(&out, static_cast<uint32_t>(kQMTypeFunction) << 16 | 1u << 8 | 1u);
    out.WriteI32(base);
  }
  if (direction == kDirectionRequest) {
    WriteRequestFields(out);
  } else {
    WriteReplyFields(out);
  }
}

void CQMFunc::ReadBody(ObjectReader& in) {
  int32_t base = 0;
  if (in.Version() == 1) {
    base = in.ReadI32();
  } else {
    // When the nested object's type does not match, base stays 0, so result (or request_value)
    // reads as 0 whatever follows.
    ObjectReader nested(in.Stream(), kQMTypeFunction);
    if (nested.Ok()) base = nested.ReadI32();
  }
  // The direction set by the caller, not anything in the stream, decides which slot receives base
  // and which field set is read; Call switches to the reply direction before reading the reply.
  if (direction == kDirectionRequest) {
    request_value = base;
    ReadRequestFields(in);
  } else {
    result = base;
    ReadReplyFields(in);
  }
}

void CQMSetLocaleFunc::WriteRequestFields(StreamBuffer& out) const {
  out.WriteI32(locale);
  out.WriteI32(region);
}
void CQMSetLocaleFunc::ReadRequestFields(ObjectReader& in) {
  locale = in.ReadI32();
  region = in.ReadI32();
}

void CQMInitializeFunc::WriteRequestFields(StreamBuffer& out) const {
  out.WriteU32(game_code);
  out.WriteU32(flags);
}
void CQMInitializeFunc::ReadRequestFields(ObjectReader& in) {
  game_code = in.ReadU32();
  flags = in.ReadU32();
}

void CQMSetAuthClosedCallbackFunc::WriteRequestFields(StreamBuffer& out) const { out.WriteI64(callback); }
void CQMSetAuthClosedCallbackFunc::ReadRequestFields(ObjectReader& in) { callback = in.ReadI64(); }

void CQMLoginAuthFunc::WriteRequestFields(StreamBuffer& out) const {
  out.WriteI32(login_kind);
  out.WriteWide(auth_text);
  out.WriteWide(text_b);
  out.WriteWide(text_c);
  out.WriteI32(int_d);
  out.WriteI32(second_argument);
  out.WriteWide(text_e);
  out.WriteI32(int_f);
}
void CQMLoginAuthFunc::ReadRequestFields(ObjectReader& in) {
  login_kind = in.ReadI32();
  in.ReadWide(&auth_text, 4096);
  in.ReadWide(&text_b, 256);
  in.ReadWide(&text_c, 128);
  int_d = in.ReadI32();
  second_argument = in.ReadI32();
  in.ReadWide(&text_e, 256);
  int_f = in.ReadI32();
}
void CQMLoginAuthFunc::WriteReplyFields(StreamBuffer& out) const {
  out.WriteI32(auth_result);
  out.WriteI32(reply_int);
}
void CQMLoginAuthFunc::ReadReplyFields(ObjectReader& in) {
  // A reply that stops early leaves the result at its preset, so a short frame never reads as a
  // successful attach.
  if (in.Stream()->CanRead(4, in.End())) auth_result = in.ReadI32();
  reply_int = in.ReadI32();
}

void CQMGetMyInfoFunc::WriteReplyFields(StreamBuffer& out) const {
  info.WriteAsMember(out);
  out.WriteU64(reply_a);
  out.WriteU64(reply_b);
  out.WriteI32(reply_c);
  out.WriteI32(reply_d);
  out.WriteWide(reply_text);
}
void CQMGetMyInfoFunc::ReadReplyFields(ObjectReader& in) {
  info.ReadAsMember(in);
  reply_a = in.ReadU64();
  reply_b = in.ReadU64();
  reply_c = in.ReadI32();
  reply_d = in.ReadI32();
  in.ReadWide(&reply_text, 4096);
}

void CQMGetQuarnPassportFunc::WriteRequestFields(StreamBuffer& out) const { out.WriteI32(form); }
void CQMGetQuarnPassportFunc::ReadRequestFields(ObjectReader& in) { form = in.ReadI32(); }
void CQMGetQuarnPassportFunc::WriteReplyFields(StreamBuffer& out) const { out.WriteWide(passport); }
void CQMGetQuarnPassportFunc::ReadReplyFields(ObjectReader& in) { in.ReadWide(&passport, 4096); }

// The url kind selects one variable-width field: kinds 1 and 2 add four bytes, kind 3 adds eight,
// kind 4 a wide string, and any other kind adds nothing. The reader runs the same switch on the
// value it just read, so url_kind must precede the variable part.
void CQMGetUrlExFunc::WriteRequestFields(StreamBuffer& out) const {
  out.WriteI32(url_kind);
  switch (url_kind) {
    case 1:
    case 2: out.WriteI32(kind_value); break;
    case 3: out.WriteU64(kind_value64); break;
    case 4: out.WriteWide(url); break;
    default: break;
  }
  out.WriteI32(int_a);
  out.WriteWide(text_b);
  // Exactly three raw bytes, read back one at a time in ReadRequestFields.
  out.WriteBytes(flags, 3);
  out.WriteI32(option);
}
void CQMGetUrlExFunc::ReadRequestFields(ObjectReader& in) {
  url_kind = in.ReadI32();
  switch (url_kind) {
    case 1:
    case 2: kind_value = in.ReadI32(); break;
    case 3: kind_value64 = in.ReadU64(); break;
    case 4: in.ReadWide(&url, 512); break;
    default: break;
  }
  int_a = in.ReadI32();
  in.ReadWide(&text_b, 256);
  for (uint8_t& b : flags) b = in.ReadU8();
  option = in.ReadI32();
}
void CQMGetUrlExFunc::WriteReplyFields(StreamBuffer& out) const { out.WriteWide(result_url); }
void CQMGetUrlExFunc::ReadReplyFields(ObjectReader& in) { in.ReadWide(&result_url, 1024); }

void CQMLogoutAuthFunc::WriteRequestFields(StreamBuffer& out) const {
  out.WriteU8(byte_a);
  out.WriteI32(int_b);
}
void CQMLogoutAuthFunc::ReadRequestFields(ObjectReader& in) {
  byte_a = in.ReadU8();
  int_b = in.ReadI32();
}

// ---- catalogue

const char* QMFunctionName(uint32_t code) { return FindName(kFunctions, code); }
const char* QMEventName(uint32_t code) { return FindName(kEvents, code); }
// std::size reads the table length from the array type at compile time, so adding entries needs no
// change here.
size_t QMFunctionCount() { return std::size(kFunctions); }

// Codes with known fields get their typed class, so their fields are serialised. Any other
// catalogued code gets a generic CQMFunc that writes only the base int32. For example, 8194 yields
// a CQMFunc named "CQMGetUserDataListFunc", and 1 yields null.
std::unique_ptr<CQMFunc> CreateQMFunction(uint32_t code) {
  switch (code) {
    case CQMSetLocaleFunc::kCode: return std::make_unique<CQMSetLocaleFunc>();
    case CQMInitializeFunc::kCode: return std::make_unique<CQMInitializeFunc>();
    case CQMSetAuthClosedCallbackFunc::kCode: return std::make_unique<CQMSetAuthClosedCallbackFunc>();
    case CQMLoginAuthFunc::kCode: return std::make_unique<CQMLoginAuthFunc>();
    case CQMGetMyInfoFunc::kCode: return std::make_unique<CQMGetMyInfoFunc>();
    case CQMGetQuarnPassportFunc::kCode: return std::make_unique<CQMGetQuarnPassportFunc>();
    case CQMGetUrlExFunc::kCode: return std::make_unique<CQMGetUrlExFunc>();
    case CQMLogoutAuthFunc::kCode: return std::make_unique<CQMLogoutAuthFunc>();
    case CQMFinalizeFunc::kCode: return std::make_unique<CQMFinalizeFunc>();
    case 40972:
    case 40974: return nullptr;  // catalogued, but never made by the factory
    default: break;
  }
  // Falls back to the catalogue: a code with no name there produces no object at all.
  const char* name = QMFunctionName(code);
  if (name == nullptr) return nullptr;
  return std::make_unique<CQMFunc>(code, name);
}

}  // namespace launcher
