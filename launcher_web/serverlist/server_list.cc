#include "launcher_web/serverlist/server_list.h"

#include <libxml/parser.h>
#include <libxml/xmlreader.h>

#include <algorithm>
#include <chrono>
#include <limits>
#include <iterator>
#include <mutex>

#include "platform/net_address.h"
#include "platform/text.h"

namespace serverlist {
namespace {

int32_t AutoBaseSigned(std::string_view text) {
  return static_cast<int32_t>(platform::ParseAutoBase(text));
}

std::string_view TrimTrailingSpace(std::string_view text) {
  size_t end = text.size();
  while (end > 0 && (text[end - 1] == ' ' || text[end - 1] == '\t' || text[end - 1] == '\r' ||
                     text[end - 1] == '\n')) {
    --end;
  }
  return text.substr(0, end);
}

// No document may make the reader open a file or a URL: every external entity, DTD or XInclude
// load is refused here, whatever the document says and whatever options a later caller sets.
xmlParserInputPtr RefuseExternalLoad(const char*, const char*, xmlParserCtxtPtr) { return nullptr; }

void NoErrorOutput(void*, xmlErrorPtr) {}

void InitXmlOnce() {
  static std::once_flag once;
  std::call_once(once, [] {
    xmlInitParser();
    xmlSetExternalEntityLoader(&RefuseExternalLoad);
  });
}

struct ReaderDeleter {
  void operator()(xmlTextReaderPtr r) const { xmlFreeTextReader(r); }
};

std::string_view AsView(const xmlChar* text) {
  return text == nullptr ? std::string_view() : std::string_view(reinterpret_cast<const char*>(text));
}

// The elements and attributes the list reads. The reader keeps every name in its dictionary, so
// each name is looked up there once per document and then compared by pointer.
enum class Field { kOther, kServer, kId, kIp, kPort, kCategory, kName, kCrowdness, kOpen, kMask, kPopup };

struct Names {
  explicit Names(xmlTextReaderPtr reader) {
    auto intern = [reader](const char* name) { return xmlTextReaderConstString(reader, BAD_CAST name); };
    const std::pair<const char*, Field> kFields[] = {
        {"server", Field::kServer}, {"id", Field::kId},         {"ip", Field::kIp},
        {"port", Field::kPort},     {"category", Field::kCategory}, {"name", Field::kName},
        {"crowdness", Field::kCrowdness}, {"open", Field::kOpen}, {"permission_mask", Field::kMask},
        {"popup", Field::kPopup},
    };
    for (size_t i = 0; i < std::size(kFields); ++i) fields[i] = {intern(kFields[i].first), kFields[i].second};
    sort = intern("sort");
    raw_name = intern("raw_name");
  }
  Field FieldOf(const xmlChar* name) const {
    for (const auto& [interned, field] : fields) {
      if (interned == name) return field;
    }
    return Field::kOther;
  }
  std::pair<const xmlChar*, Field> fields[10];
  const xmlChar* sort;
  const xmlChar* raw_name;
};

void ApplyText(ServerEnt* e, Field field, std::string_view text) {
  switch (field) {
    case Field::kId:
      e->info.set_id(AutoBaseSigned(text));
      break;
    case Field::kIp:
      e->info.set_ip(platform::ParseIpv4HostOrder(std::string(text)));
      break;
    case Field::kPort:
      e->info.set_port(AutoBaseSigned(text));
      break;
    case Field::kCategory:
      platform::Utf8ToUtf16LeBytes(text, e->info.mutable_category());
      break;
    case Field::kName:
      platform::Utf8ToUtf16LeBytes(text, e->info.mutable_name());
      break;
    case Field::kCrowdness:
      platform::Utf8ToUtf16LeBytes(text, e->info.mutable_crowdness());
      break;
    case Field::kOpen:
      platform::Utf8ToUtf16LeBytes(text, e->info.mutable_open());
      break;
    case Field::kMask:
      e->permission_mask = platform::ParseAutoBase(text);
      e->has_permission_mask = true;
      break;
    case Field::kPopup:
      platform::Utf8ToUtf16LeBytes(text, e->info.mutable_popup());
      break;
    case Field::kServer:
    case Field::kOther:
      break;
  }
}

void ApplyAttribute(ServerEnt* e, const Names& names, Field field, const xmlChar* name,
                    std::string_view value) {
  if (name == names.sort) {
    if (field == Field::kCategory) e->category_sort = AutoBaseSigned(value);
    if (field == Field::kCrowdness) e->crowdness_sort = AutoBaseSigned(value);
    if (field == Field::kOpen) e->open_sort = AutoBaseSigned(value);
  } else if (name == names.raw_name && field == Field::kName) {
    platform::Utf8ToUtf16LeBytes(value, e->info.mutable_raw_name());
  }
}

// A little more than the number of <server> elements, so that the entries are not moved while
// the list grows.
size_t ServerCountHint(std::string_view body) {
  size_t count = 0;
  for (size_t at = body.find("<server"); at != std::string_view::npos; at = body.find("<server", at + 7)) ++count;
  return std::min<size_t>(count, 1u << 20);
}

void AppendVarint(std::string* out, uint64_t value) {
  while (value >= 0x80) {
    out->push_back(static_cast<char>(value | 0x80));
    value >>= 7;
  }
  out->push_back(static_cast<char>(value));
}

void AppendFixed32(std::string* out, uint32_t value) {
  for (int i = 0; i < 4; ++i) out->push_back(static_cast<char>(value >> (8 * i)));
}

}  // namespace

ServerEnt::ServerEnt() {
  info.set_category("");
  info.set_name("");
  info.set_crowdness("");
  info.set_open("");
  info.set_popup("");
  info.set_ip(0);
  info.set_port(0);
}

int64_t ServerListCache::SystemSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

ServerListCache::ServerListCache(Clock now) : now_(std::move(now)) {}

int ServerListCache::Fetch() {
  std::string body;
  int status = HttpGetBody(list_url_, &body);
  if (status == 0) return kNoExchange;
  if (status < 0) return kStreamFailed;
  if (status != 200) return status;
  int result = ParseAndStore(body);
  return result != 0 ? result : kListStored;
}

int ServerListCache::ParseAndStore(std::string_view body) {
  if (body.size() > kMaxServerListBytes) return kStreamFailed;
  InitXmlOnce();
  // No NOENT, DTDLOAD, DTDATTR or DTDVALID: entities stay references, no DTD is read; NONET on
  // top of the refusing loader.
  const int options = XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING;
  std::unique_ptr<xmlTextReader, ReaderDeleter> reader(
      xmlReaderForMemory(body.data(), static_cast<int>(body.size()), nullptr, nullptr, options));
  if (!reader) return kReaderFailed;
  xmlTextReaderSetStructuredErrorHandler(reader.get(), &NoErrorOutput, nullptr);

  const Names names(reader.get());
  std::vector<ServerEnt> found;
  found.reserve(ServerCountHint(body));
  Field element = Field::kOther;  // the most recently opened element
  int depth = 0;
  for (;;) {
    int rc = xmlTextReaderRead(reader.get());
    if (rc == 0) break;
    if (rc < 0) return kReaderFailed;
    switch (xmlTextReaderNodeType(reader.get())) {
      case XML_READER_TYPE_DOCUMENT_TYPE:
        // Document type definitions are prohibited: an entity bomb or an external entity never
        // gets as far as a declaration being used.
        return kReaderFailed;
      case XML_READER_TYPE_ELEMENT: {
        ++depth;
        const xmlChar* name = xmlTextReaderConstName(reader.get());
        if (name == nullptr) return kReaderFailed;
        element = names.FieldOf(name);
        if (element == Field::kServer) found.emplace_back();
        if (!found.empty() && element != Field::kServer && xmlTextReaderHasAttributes(reader.get()) == 1) {
          while (xmlTextReaderMoveToNextAttribute(reader.get()) == 1) {
            const xmlChar* attribute = xmlTextReaderConstName(reader.get());
            const xmlChar* value = xmlTextReaderConstValue(reader.get());
            if (attribute == nullptr || value == nullptr) return kReaderFailed;
            ApplyAttribute(&found.back(), names, element, attribute, AsView(value));
          }
          xmlTextReaderMoveToElement(reader.get());
        }
        // <x/> opens and closes in one node; it is balanced like <x></x>.
        if (xmlTextReaderIsEmptyElement(reader.get()) == 1) --depth;
        break;
      }
      case XML_READER_TYPE_END_ELEMENT:
        --depth;
        break;
      case XML_READER_TYPE_TEXT:
      case XML_READER_TYPE_CDATA:
      case XML_READER_TYPE_WHITESPACE:
      case XML_READER_TYPE_SIGNIFICANT_WHITESPACE: {
        const xmlChar* value = xmlTextReaderConstValue(reader.get());
        if (value == nullptr) return kReaderFailed;
        std::string_view text = TrimTrailingSpace(AsView(value));
        if (!text.empty() && !found.empty()) ApplyText(&found.back(), element, text);
        break;
      }
      default:
        break;  // comments, processing instructions, unexpanded entity references
    }
  }
  if (depth != 0 || found.empty()) return kListUnusable;
  for (const ServerEnt& e : found) {
    if (e.info.ip() == 0 || e.info.port() == 0 || !e.has_permission_mask || e.info.name().empty()) {
      return kListUnusable;
    }
  }
  for (size_t i = 0; i < found.size(); ++i) {
    found[i].list_position = static_cast<int32_t>(i + 1);
    found[i].order_key = found[i].list_position;
  }
  entries_ = std::move(found);
  fetch_time_ = now_();
  return 0;
}

bool ServerListCache::NeedsFetch(bool force) const {
  return force || fetch_time_ == 0 || now_() - fetch_time_ > refresh_interval_;
}

void ServerListCache::ApplyCharacterCounts(const std::string& text) {
  std::string rest = text;
  last_server_id_ = platform::ParseDecimalPrefix(platform::SplitToken(&rest, '|'));
  counts_.clear();
  for (;;) {
    std::string pair = platform::SplitToken(&rest, '|');
    if (pair.empty()) break;
    std::string id = platform::SplitToken(&pair, ',');
    counts_[platform::ParseDecimalPrefix(id)] = platform::ParseDecimalPrefix(pair);
  }
}

int32_t ServerListCache::CountOf(int32_t id) const {
  auto it = counts_.find(id);
  return it == counts_.end() ? 0 : it->second;
}

void ServerListCache::PermissionPass() {
  for (ServerEnt& e : entries_) {
    uint32_t p = user_permission_;
    const int32_t id = e.info.id();
    const int32_t own = CountOf(id);
    int64_t group_sum = 0;
    for (const auto& [k, count] : counts_) {
      if (k / 10000 == id / 10000) group_sum += count;
    }
    if ((e.permission_mask & 1u) && !(p & 1u) && own > 0) p |= 1u;
    if ((e.permission_mask & 2u) && !(p & 2u) && group_sum == own) p |= 2u;
    e.info.set_permitted((e.permission_mask & p) == e.permission_mask ? 1 : 0);
  }
}

bool ServerBefore(const ServerEnt& e1, const ServerEnt& e2, int32_t column, bool ascending) {
  const int32_t k1 = e1.order_key, k2 = e2.order_key;
  if (k1 >= kLastServerKey && k2 >= kLastServerKey && column >= 1 && column <= 4) {
    bool less, equal;
    if (column == 2) {
      const int order = platform::CompareUtf16LeBytes(e1.info.raw_name(), e2.info.raw_name());
      less = order < 0;
      equal = order == 0;
    } else {
      auto value = [column](const ServerEnt& e) {
        return column == 1 ? e.category_sort : column == 3 ? e.crowdness_sort : e.open_sort;
      };
      less = value(e1) < value(e2);
      equal = value(e1) == value(e2);
    }
    if (equal) return false;
    return less == ascending;
  }
  if (k1 != k2) return k1 < k2;
  if (e1.crowdness_sort != e2.crowdness_sort) return e1.crowdness_sort < e2.crowdness_sort;
  return platform::CompareUtf16LeBytes(e1.info.raw_name(), e2.info.raw_name()) < 0;
}

std::string ServerListCache::BuildMessage(int32_t column) {
  PermissionPass();
  for (ServerEnt& e : entries_) {
    const int32_t count = CountOf(e.info.id());
    // A count above 2^30 - 1 would give a key below the last server's key, and a comparison that
    // mixes the column and default orders is no ordering at all (the sort could run off the
    // ends); -INT32_MIN does not exist. Such counts are not real: they are clamped.
    if (count != 0) {
      e.order_key = static_cast<int32_t>(std::clamp<int64_t>(
          -static_cast<int64_t>(count), kLastServerKey + 1, std::numeric_limits<int32_t>::max()));
    }
    if (e.info.id() == last_server_id_) e.order_key = kLastServerKey;
  }
  sort_column_ = column == sort_column_ && column != std::numeric_limits<int32_t>::min() ? -column : column;
  const bool ascending = sort_column_ > 0;
  // The positions are sorted, not the entries: an entry is a message with six strings, moved
  // once below instead of at every step of the sort.
  std::vector<uint32_t> order(entries_.size());
  for (uint32_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [this, column, ascending](uint32_t a, uint32_t b) {
    return ServerBefore(entries_[a], entries_[b], column, ascending);
  });
  std::vector<ServerEnt> sorted;
  sorted.reserve(entries_.size());
  for (uint32_t i : order) sorted.push_back(std::move(entries_[i]));
  entries_ = std::move(sorted);

  // The message's wire form written field by field as the generated code would write it
  // (servers, then last_server_id and sort_column), so that the entries are serialised where
  // they are instead of being copied into a ServerList first. Field 1 is length-delimited
  // (tag 0x0A); fields 2 and 3 are sfixed32 (tags 0x15 and 0x1D).
  std::string bytes;
  for (ServerEnt& e : entries_) {
    if (!e.info.has_popup()) e.info.set_popup("");
    std::string* name = e.info.mutable_name();
    const size_t plain = name->size();
    if (int32_t count = CountOf(e.info.id()); count != 0) {
      name->append(platform::Utf8ToUtf16LeBytes(" (" + std::to_string(count) + ")"));
    }
    bytes.push_back('\x0A');
    AppendVarint(&bytes, e.info.ByteSizeLong());
    e.info.AppendPartialToString(&bytes);
    name->resize(plain);  // the count is the message's, not the entry's
  }
  bytes.push_back('\x15');
  AppendFixed32(&bytes, static_cast<uint32_t>(last_server_id_));
  bytes.push_back('\x1D');
  AppendFixed32(&bytes, static_cast<uint32_t>(column));
  return bytes;
}

}  // namespace serverlist
