// The server list for the game: fetched as an XML document from the URL the page names, merged
// with the player's character counts, last server and permission mask, ordered by the column the
// game asks for and serialised as a `proto_ServerList.ServerList` message. Window thread only.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "SvrList.pb.h"

namespace serverlist {

using ServerInfo = proto_ServerList::ServerList::ServerInfo;

// The largest list body that is read. A larger body is refused with result 1 (it could not be
// taken into the stream) before it is parsed, so a huge or endless answer cannot exhaust memory.
inline constexpr size_t kMaxServerListBytes = 32u << 20;
// The order key of the server the player used last: first in the default order.
inline constexpr int32_t kLastServerKey = -1073741824;

// One entry: the message part the game receives plus the launcher's own keys. (The generated
// message classes are final, so the message is a member rather than a base.)
struct ServerEnt {
  ServerEnt();
  ServerInfo info;
  int32_t category_sort = 0;
  int32_t crowdness_sort = 0;
  int32_t open_sort = 0;
  uint32_t permission_mask = 0;
  int32_t list_position = 0;  // 1-based position in the document
  int32_t order_key = 0;
  bool has_permission_mask = false;
};

// Results of Fetch and ParseAndStore.
enum FetchResult : int {
  kListStored = 200,    // Fetch: a new list was stored
  kNoExchange = 0,      // Fetch: no HTTP exchange took place; ParseAndStore: stored
  kStreamFailed = 1,    // the body could not be taken (too large, transfer broken)
  kReaderFailed = 2,    // not XML, a document type definition, or a read error
  kListUnusable = 3,    // unbalanced, no server, or an entry without ip, port, mask or name
};

// Whether e1 goes before e2 for the column and direction (Algorithm of the sort).
bool ServerBefore(const ServerEnt& e1, const ServerEnt& e2, int32_t column, bool ascending);

class ServerListCache {
 public:
  // Seconds since 1970; tests hand in their own clock.
  using Clock = std::function<int64_t()>;
  static int64_t SystemSeconds();

  explicit ServerListCache(Clock now = &ServerListCache::SystemSeconds);

  // GET of the list URL over libcurl (HTTP or HTTPS, redirects limited, never from HTTPS to
  // HTTP). 200 when a new list was stored, 0 without an HTTP exchange (also for an empty URL),
  // another HTTP status as it came, or 1, 2, 3 from ParseAndStore / a broken body. The previous
  // list stays unless 200 is returned.
  int Fetch();
  // Parses a body and, when it is usable, replaces the entries (numbered 1, 2, ... in document
  // order) and sets the fetch time. 0, or 1, 2, 3 as FetchResult says; on failure nothing
  // changes. The reader never touches the network, loads no DTD and substitutes no entity; a
  // document with a document type declaration is refused (2).
  int ParseAndStore(std::string_view body);

  // True when the list must be fetched before it is sent: forced, never fetched, or older than
  // the refresh interval.
  bool NeedsFetch(bool force) const;
  // The page's character count text ("last|id,count|id,count|"): last server id and counts.
  void ApplyCharacterCounts(const std::string& text);
  // Permission pass, ordering keys, sort column toggle, stable sort, and the serialised message
  // for the column the game asked for (empty when the message has no bytes).
  std::string BuildMessage(int32_t column);

  void set_list_url(std::string url) { list_url_ = std::move(url); }
  const std::string& list_url() const { return list_url_; }
  void set_user_permission(uint32_t mask) { user_permission_ = mask; }
  uint32_t user_permission() const { return user_permission_; }
  void set_refresh_interval(int64_t seconds) { refresh_interval_ = seconds; }

  const std::vector<ServerEnt>& entries() const { return entries_; }
  const std::map<int32_t, int32_t>& character_counts() const { return counts_; }
  int32_t last_server_id() const { return last_server_id_; }
  int32_t sort_column() const { return sort_column_; }
  int64_t fetch_time() const { return fetch_time_; }

 private:
  int32_t CountOf(int32_t id) const;
  void PermissionPass();

  const Clock now_;
  std::string list_url_;
  std::vector<ServerEnt> entries_;
  std::map<int32_t, int32_t> counts_;
  int32_t sort_column_ = 0;
  int64_t refresh_interval_ = 60;
  int64_t fetch_time_ = 0;
  int32_t last_server_id_ = 0;
  uint32_t user_permission_ = 0;
};

// The body of a GET, at most kMaxServerListBytes. Returns the HTTP status, 0 when no exchange
// took place, or -1 when the server answered 200 but the body was cut or too large.
int HttpGetBody(const std::string& url, std::string* body);

}  // namespace serverlist
