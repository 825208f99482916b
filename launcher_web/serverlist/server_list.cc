#include "launcher_web/serverlist/server_list.h"

#include <libxml/parser.h>
#include <libxml/xmlreader.h>

#include <algorithm>
#include <chrono>
#include <limits>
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

void ApplyText(ServerEnt* e, std::string_view element, std::string_view text) {
  if (element == "id") {
    e->info.set_id(AutoBaseSigned(text));
  } else if (element == "ip") {
    e->info.set_ip(platform::ParseIpv4HostOrder(std::string(text)));
  } else if (element == "port") {
    e->info.set_port(AutoBaseSigned(text));
  } else if (element == "category") {
    e->info.set_category(platform::Utf8ToUtf16LeBytes(text));
  } else if (element == "name") {
    e->info.set_name(platform::Utf8ToUtf16LeBytes(text));
  } else if (element == "crowdness") {
    e->info.set_crowdness(platform::Utf8ToUtf16LeBytes(text));
  } else if (element == "open") {
    e->info.set_open(platform::Utf8ToUtf16LeBytes(text));
  } else if (element == "permission_mask") {
    e->permission_mask = platform::ParseAutoBase(text);
    e->has_permission_mask = true;
  } else if (element == "popup") {
    e->info.set_popup(platform::Utf8ToUtf16LeBytes(text));
  }
}

void ApplyAttribute(ServerEnt* e, std::string_view element, std::string_view name,
                    std::string_view value) {
  if (name == "sort") {
    if (element == "category") e->category_sort = AutoBaseSigned(value);
    if (element == "crowdness") e->crowdness_sort = AutoBaseSigned(value);
    if (element == "open") e->open_sort = AutoBaseSigned(value);
  } else if (name == "raw_name" && element == "name") {
    e->info.set_raw_name(platform::Utf8ToUtf16LeBytes(value));
  }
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

  std::vector<ServerEnt> found;
  std::string element;  // the most recently opened element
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
        element = AsView(name);
        if (element == "server") found.emplace_back();
        if (!found.empty() && xmlTextReaderHasAttributes(reader.get()) == 1 && element != "server") {
          while (xmlTextReaderMoveToNextAttribute(reader.get()) == 1) {
            const xmlChar* attribute = xmlTextReaderConstName(reader.get());
            const xmlChar* value = xmlTextReaderConstValue(reader.get());
            if (attribute == nullptr || value == nullptr) return kReaderFailed;
            ApplyAttribute(&found.back(), element, AsView(attribute), AsView(value));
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
      std::u16string w1 = platform::Utf16FromLeBytes(e1.info.raw_name()), w2 = platform::Utf16FromLeBytes(e2.info.raw_name());
      less = w1 < w2;
      equal = w1 == w2;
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
  return platform::Utf16FromLeBytes(e1.info.raw_name()) < platform::Utf16FromLeBytes(e2.info.raw_name());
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
  std::stable_sort(entries_.begin(), entries_.end(),
                   [column, ascending](const ServerEnt& a, const ServerEnt& b) {
                     return ServerBefore(a, b, column, ascending);
                   });

  proto_ServerList::ServerList list;
  list.set_last_server_id(last_server_id_);
  list.set_sort_column(column);
  for (const ServerEnt& e : entries_) {
    ServerInfo* info = list.add_servers();
    *info = e.info;
    if (int32_t count = CountOf(e.info.id()); count != 0) {
      info->mutable_name()->append(platform::Utf8ToUtf16LeBytes(" (" + std::to_string(count) + ")"));
    }
    if (!info->has_popup()) info->set_popup("");
  }
  std::string bytes;
  list.SerializePartialToString(&bytes);
  return bytes;
}

}  // namespace serverlist
