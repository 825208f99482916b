/*
 * Tests ServerListCache from document to message. ParseAndStore turns an XML server list into
 * ServerEnt entries, and it keeps the previous list when a document is refused.
 * ApplyCharacterCounts reads a page text naming the last server and per-server character counts.
 * BuildMessage combines entries, counts and the user permission into serialized proto_ServerList
 * bytes in a chosen column order. Fetch downloads a list over HTTP and parses it, and NeedsFetch
 * decides by the list's age on the injected clock. The Document helper and the Server struct build
 * test lists, while Decode and Order read the built bytes back.
 */
#include "launcher_web/serverlist/server_list.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <signal.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <fstream>
#include <thread>

#include "platform/text.h"
#include "support/fault_server.h"
#include "support/temp_dir.h"

namespace serverlist {
namespace {

// Entry and message strings are UTF-16LE bytes, so expected names are converted from UTF-8 before
// comparing.
std::string W(const std::string& utf8) { return platform::Utf8ToUtf16LeBytes(utf8); }

struct Server {
  int id;
  std::string name;
  std::string raw_name;
  int category_sort = 0;
  int crowdness_sort = 0;
  int open_sort = 0;
  // The mask defaults to "0" so every built server carries permission_mask, which the parser
  // requires.
  std::string mask = "0";
};

std::string Document(const std::vector<Server>& servers) {
  std::string xml = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<list>\n";
  for (const Server& s : servers) {
    xml += "<server><id>" + std::to_string(s.id) + "</id><ip>10.0.0." + std::to_string(s.id % 250 + 1) +
           "</ip><port>7000</port><category sort=\"" + std::to_string(s.category_sort) +
           "\">cat</category><name" + (s.raw_name.empty() ? "" : " raw_name=\"" + s.raw_name + "\"") + ">" +
           s.name + "</name><crowdness sort=\"" + std::to_string(s.crowdness_sort) +
           "\">busy</crowdness><open sort=\"" + std::to_string(s.open_sort) +
           "\">open</open><permission_mask>" + s.mask + "</permission_mask></server>\n";
  }
  return xml + "</list>\n";
}

// kOne writes numbers in several bases: id 0x10 reads as 16, port 010 as 8 (octal), crowdness sort
// 0x2 as 2 and mask 0x3 as 3. The id attribute on server is ignored, and the name's trailing
// blanks and newline are trimmed.
const char kOne[] =
    "<list><server id='9'><id>0x10</id><ip>127.0.0.1</ip><port>010</port>"
    "<category sort='3'>Normal</category><name raw_name='Raw'>Name  \n</name>"
    "<crowdness sort='0x2'>Busy</crowdness><open sort='4'>Open</open>"
    "<permission_mask>0x3</permission_mask><popup/></server></list>";

TEST(ServerListParseTest, OneServerFillsEveryField) {
  // The clock returns 1000, which becomes fetch_time once the parse succeeds.
  ServerListCache cache([] { return int64_t{1000}; });
  ASSERT_EQ(cache.ParseAndStore(kOne), 0);
  ASSERT_EQ(cache.entries().size(), 1u);
  const ServerEnt& e = cache.entries()[0];
  EXPECT_EQ(e.info.id(), 16);
  EXPECT_EQ(e.info.port(), 8);
  EXPECT_EQ(e.info.ip(), 0x7F000001u);
  EXPECT_EQ(e.info.name(), W("Name"));  // trailing blanks trimmed
  EXPECT_EQ(e.info.raw_name(), W("Raw"));
  EXPECT_EQ(e.info.category(), W("Normal"));
  EXPECT_EQ(e.info.crowdness(), W("Busy"));
  EXPECT_EQ(e.info.open(), W("Open"));
  EXPECT_EQ(e.category_sort, 3);
  EXPECT_EQ(e.crowdness_sort, 2);
  EXPECT_EQ(e.open_sort, 4);
  EXPECT_EQ(e.permission_mask, 3u);
  EXPECT_TRUE(e.has_permission_mask);
  // Position and order key count from one, so the first server gets 1 for both.
  EXPECT_EQ(e.list_position, 1);
  EXPECT_EQ(e.order_key, 1);
  EXPECT_EQ(cache.fetch_time(), 1000);
}

TEST(ServerListParseTest, DocumentRules) {
  // valid holds the elements the missing-field cases show to be required: ip, port, a non-blank
  // name and permission_mask.
  const std::string valid = "<ip>1.2.3.4</ip><port>1</port><name>N</name><permission_mask>0</permission_mask>";
  struct Case {
    const char* name;
    std::string body;
    int result;
    size_t entries;
  };
  const Case kCases[] = {
      {"no server element", "<list><item/></list>", kListUnusable, 0},
      {"missing ip", "<server><port>1</port><name>N</name><permission_mask>0</permission_mask></server>", kListUnusable, 0},
      {"missing port", "<server><ip>1.2.3.4</ip><name>N</name><permission_mask>0</permission_mask></server>", kListUnusable, 0},
      {"missing mask", "<server><ip>1.2.3.4</ip><port>1</port><name>N</name></server>", kListUnusable, 0},
      {"blank name", "<server><ip>1.2.3.4</ip><port>1</port><name>  </name><permission_mask>0</permission_mask></server>", kListUnusable, 0},
      {"not an address is not 0", "<server><ip>nowhere</ip><port>1</port><name>N</name><permission_mask>0</permission_mask></server>", 0, 1},
      {"not xml", "this is not xml", kReaderFailed, 0},
      {"cut off", "<list><server>" + valid, kReaderFailed, 0},
      {"empty body", "", kReaderFailed, 0},
      {"two servers, nested anywhere", "<a><b><server>" + valid + "</server></b><server>" + valid + "</server></a>", 0, 2},
      {"names are case-sensitive", "<list><Server>" + valid + "</Server></list>", kListUnusable, 0},
      {"self-closing elements are balanced", "<list><server>" + valid + "<popup/><x/></server><y/></list>", 0, 1},
      {"document type refused", "<!DOCTYPE list><list><server>" + valid + "</server></list>", kReaderFailed, 0},
      {"cdata text", "<list><server>" + valid + "<popup><![CDATA[<b>]]></popup></server></list>", 0, 1},
  };
  for (const Case& c : kCases) {
    ServerListCache cache([] { return int64_t{5}; });
    // Each case starts from kOne's single entry, so a refused document can be shown to leave that
    // entry in place.
    ASSERT_EQ(cache.ParseAndStore(kOne), 0) << c.name;
    EXPECT_EQ(cache.ParseAndStore(c.body), c.result) << c.name;
    if (c.result == 0) {
      EXPECT_EQ(cache.entries().size(), c.entries) << c.name;
    } else {
      // The previous list stays.
      ASSERT_EQ(cache.entries().size(), 1u) << c.name;
      EXPECT_EQ(cache.entries()[0].info.name(), W("Name")) << c.name;
    }
  }
}

TEST(ServerListParseTest, TextBelongsToTheMostRecentlyOpenedElement) {
  ServerListCache cache;
  // A name element before any server, and its raw_name attribute, must not reach the entry.
  ASSERT_EQ(cache.ParseAndStore("<list><name raw_name='ignored'>before</name><server a='1'>"
                                "<ip>1.2.3.4</ip><port>1</port><permission_mask>0</permission_mask>"
                                "<name>first</name>second<unknown sort='9'/>third<name>  </name></server></list>"),
            0);
  const ServerEnt& e = cache.entries()[0];
  // "second" replaces "first" (still the last opened element); "third" belongs to <unknown>;
  // the blank text is ignored; nothing before the first server counts.
  EXPECT_EQ(e.info.name(), W("second"));
  EXPECT_FALSE(e.info.has_raw_name());
  // The sort='9' on the unknown element must not be taken as the category sort.
  EXPECT_EQ(e.category_sort, 0);
}

// Hostile documents: nothing is expanded and nothing is loaded.
TEST(ServerListParseTest, EntityBombAndExternalEntitiesAreRefusedWithoutExpansion) {
  std::string bomb = "<?xml version=\"1.0\"?>\n<!DOCTYPE lolz [\n<!ENTITY lol \"lol\">\n";
  // Nine levels, each referring ten times to the level below, would expand &lol9; into 10^9 copies
  // of "lol".
  for (int i = 1; i <= 9; ++i) {
    bomb += "<!ENTITY lol" + std::to_string(i) + " \"";
    for (int j = 0; j < 10; ++j) bomb += "&lol" + (i == 1 ? std::string() : std::to_string(i - 1)) + ";";
    bomb += "\">\n";
  }
  bomb += "]>\n<list><server><name>&lol9;</name></server></list>";

  testing_support::TempDir dir;
  // A local file and a local HTTP route hold marker content, and the parser must read neither of
  // them.
  std::string secret = dir.Write("secret", "TOP-SECRET");
  testing_support::FaultServer http;
  http.Add("/x", testing_support::FaultServer::Route(testing_support::FaultServer::Kind::kServe, "PULLED"));
  const std::string tail =
      "<list><server><ip>1.2.3.4</ip><port>1</port><permission_mask>0</permission_mask><name>&x;</name></server></list>";
  struct Case {
    const char* name;
    std::string body;
  };
  const Case kCases[] = {
      {"billion laughs", bomb},
      {"external file entity", "<!DOCTYPE list [<!ENTITY x SYSTEM \"file://" + secret + "\">]>" + tail},
      {"external http entity", "<!DOCTYPE list [<!ENTITY x SYSTEM \"" + http.Url("/x") + "\">]>" + tail},
      {"external DTD", "<!DOCTYPE list SYSTEM \"" + http.Url("/x") + "\">" + tail},
      {"parameter entity", "<!DOCTYPE list [<!ENTITY % p SYSTEM \"" + http.Url("/x") + "\"> %p;]>" + tail},
  };
  for (const Case& c : kCases) {
    ServerListCache cache;
    EXPECT_EQ(cache.ParseAndStore(c.body), kReaderFailed) << c.name;
    EXPECT_TRUE(cache.entries().empty()) << c.name;
  }
  // No entity or DTD was fetched, since the HTTP server saw no request at all.
  EXPECT_TRUE(http.requests().empty());
  // An entity reference without any declaration is not expanded either.
  ServerListCache cache;
  EXPECT_EQ(cache.ParseAndStore(tail), kReaderFailed);
}

TEST(ServerListCountsTest, PageTextRules) {
  struct Case {
    const char* name;
    const char* text;
    int32_t last;
    std::map<int32_t, int32_t> counts;
  };
  // The text is a last server id, a bar, then id,count pairs each closed by a bar, so "2|7,3|9,1|"
  // gives last 2 and counts {7:3, 9:1}. A trailing pair without its bar is dropped. Text with no
  // bar leaves last at 0. A piece without a comma counts for id 0, and an empty piece stops
  // reading.
  const Case kCases[] = {
      {"pair without its bar", "12|101,2|102,1", 12, {{101, 2}}},
      {"every pair closed", "2|7,3|9,1|", 2, {{7, 3}, {9, 1}}},
      {"no bar at all", "5", 0, {}},
      {"piece without comma", "1|4|", 1, {{0, 4}}},
      {"empty piece stops", "1|2,1||3,1|", 1, {{2, 1}}},
      {"empty text", "", 0, {}},
  };
  for (const Case& c : kCases) {
    ServerListCache cache;
    // A first text fills the cache so each case shows that a new text replaces the earlier last id
    // and counts instead of merging with them.
    cache.ApplyCharacterCounts("99|1,1|");
    cache.ApplyCharacterCounts(c.text);
    EXPECT_EQ(cache.last_server_id(), c.last) << c.name;
    EXPECT_EQ(cache.character_counts(), c.counts) << c.name;
  }
}

proto_ServerList::ServerList Decode(const std::string& bytes) {
  proto_ServerList::ServerList list;
  // Partial parsing lets a message decode even when some fields are absent; the bare list further
  // down has no id.
  EXPECT_TRUE(list.ParsePartialFromString(bytes));
  return list;
}

TEST(ServerListBuildTest, PermissionPass) {
  struct Case {
    const char* name;
    std::string mask;
    uint32_t user;
    std::string counts;
    int permitted;
  };
  // Server 10001 is in the group of 10000 with 10002; 20001 is another group.
  const Case kCases[] = {
      {"bit 0 with a character there", "1", 0, "0|10001,1|", 1},
      {"bit 0 without one", "1", 0, "0|10002,1|", 0},
      {"bit 0 held by the user", "1", 1, "", 1},
      {"bit 1 with all characters of the group there", "2", 0, "0|10001,2|20001,5|", 1},
      {"bit 1 with characters elsewhere in the group", "2", 0, "0|10001,2|10002,1|", 0},
      {"bit 1 with no characters in the group", "2", 0, "0|20001,5|", 1},
      {"bit 2 needs the user", "4", 3, "0|10001,1|", 0},
      {"no bits", "0", 0, "", 1},
  };
  // Bit 0 permits when the user holds bit 0 or has a character on this server. Bit 1 refuses when
  // the group has characters on another of its servers. Bit 2 is met neither by user bits 0 and 1
  // nor by a character there. Mask 0 permits.
  for (const Case& c : kCases) {
    ServerListCache cache;
    // The one server has id 10001 and the case's mask.
    ASSERT_EQ(cache.ParseAndStore(Document({{10001, "A", "", 0, 0, 0, c.mask}})), 0) << c.name;
    cache.set_user_permission(c.user);
    cache.ApplyCharacterCounts(c.counts);
    auto list = Decode(cache.BuildMessage(0));
    ASSERT_EQ(list.servers_size(), 1) << c.name;
    EXPECT_EQ(list.servers(0).permitted(), c.permitted) << c.name;
  }
}

std::vector<int> Order(const std::string& bytes) {
  std::vector<int> ids;
  auto list = Decode(bytes);
  for (const auto& s : list.servers()) ids.push_back(s.id());
  return ids;
}

TEST(ServerListBuildTest, ColumnsToggleAndTheDefaultOrder) {
  ServerListCache cache;
  // id, name, raw, category, crowdness, open
  ASSERT_EQ(cache.ParseAndStore(Document({{1, "A", "b", 3, 2, 1},
                                          {2, "B", "a", 1, 3, 2},
                                          {3, "C", "c", 2, 1, 3},
                                          {4, "D", "d", 2, 1, 3},
                                          {5, "E", "e", 4, 1, 0}})),
            0);
  // Column 1 sorts by category sort: values 1, 2, 2, 3, 4 give ids 2, 3, 4, 1, 5, with 3 before 4
  // as in the document.
  EXPECT_EQ(Order(cache.BuildMessage(1)), (std::vector<int>{2, 3, 4, 1, 5})) << "category ascending";
  EXPECT_EQ(cache.sort_column(), 1);
  // Asking for the same column again flips to descending and stores -1. The tied 3 and 4 keep
  // their order.
  EXPECT_EQ(Order(cache.BuildMessage(1)), (std::vector<int>{5, 1, 3, 4, 2})) << "then descending, ties stay";
  EXPECT_EQ(cache.sort_column(), -1);
  // Column 3 is crowdedness. Ids 3, 4 and 5 tie at 1 and come out 5, 3, 4, the order the
  // descending sort left them, so ties keep the previous order.
  EXPECT_EQ(Order(cache.BuildMessage(3)), (std::vector<int>{5, 3, 4, 1, 2})) << "crowdedness ascending";
  // Column 2 compares raw names: a, b, c, d, e belong to ids 2, 1, 3, 4, 5.
  EXPECT_EQ(Order(cache.BuildMessage(2)), (std::vector<int>{2, 1, 3, 4, 5})) << "raw name ascending";

  // Default column: last server first, then more characters first, then document order.
  cache.ApplyCharacterCounts("4|2,1|5,3|");
  std::string bytes = cache.BuildMessage(0);
  // Last server 4 comes first, then server 5 with 3 characters and server 2 with 1, then 1 and 3.
  EXPECT_EQ(Order(bytes), (std::vector<int>{4, 5, 2, 1, 3}));
  auto list = Decode(bytes);
  EXPECT_EQ(list.last_server_id(), 4);
  EXPECT_EQ(list.sort_column(), 0);
  // Server 5 has characters, so its message name gets its count appended as "E (3)". The last
  // server D has no count and shows no suffix.
  EXPECT_EQ(list.servers(1).name(), W("E (3)"));
  EXPECT_EQ(list.servers(0).name(), W("D"));
  // Written field by field, the bytes are still exactly what protobuf makes of the message.
  EXPECT_EQ(list.SerializePartialAsString(), bytes);
  // The count belongs to the message only: asked again, the name carries it once.
  EXPECT_EQ(Decode(cache.BuildMessage(0)).servers(1).name(), W("E (3)"));
  EXPECT_EQ(cache.entries()[1].info.name(), W("E"));
  // A column request keeps the last server and the servers with characters in column order.
  EXPECT_EQ(Order(cache.BuildMessage(4)), (std::vector<int>{5, 1, 2, 4, 3})) << "ties keep the previous order";
  EXPECT_EQ(Decode(cache.BuildMessage(4)).sort_column(), 4) << "the column as asked, not negated";
}

TEST(ServerListBuildTest, HostileCountsStillGiveAnOrdering) {
  ServerListCache cache;
  std::vector<Server> servers;
  // Forty servers with raw names and sort values cycling through i%26, i%3, i%5 and i%7 give many
  // ties.
  for (int i = 1; i <= 40; ++i) servers.push_back({i, "S", std::string(1, static_cast<char>('a' + i % 26)), i % 3, i % 5, i % 7});
  ASSERT_EQ(cache.ParseAndStore(Document(servers)), 0);
  // Counts at INT32_MAX, INT32_MIN, a large positive and a negative value must not break the
  // comparison. Every column, including the repeated 1, -1 and out-of-range 9, still yields all 40
  // ids.
  cache.ApplyCharacterCounts("7|1,2147483647|2,-2147483648|3,1073741824|4,-5|");
  for (int column : {0, 1, 2, 3, 4, 1, -1, 9}) {
    std::vector<int> order = Order(cache.BuildMessage(column));
    EXPECT_EQ(order.size(), 40u) << column;
  }
  // Server 7, the last server in the text, leads the default order whatever the counts are.
  EXPECT_EQ(Order(cache.BuildMessage(0)).front(), 7);
}

// The bytes read by a decoder nobody here wrote.
TEST(ServerListBuildTest, ProtocDecodesTheMessage) {
  ServerListCache cache;
  ASSERT_EQ(cache.ParseAndStore(kOne), 0);
  // Server 16 is the last server and has two characters, so its name gets " (2)".
  cache.ApplyCharacterCounts("16|16,2|");
  std::string bytes = cache.BuildMessage(3);
  testing_support::TempDir dir;
  std::string path = dir.Write("list.bin", bytes);
  // protoc --decode_raw prints each field by number with its raw value, and fixed-width fields in
  // hex. So the checks below look for field numbers and hex text.
  FILE* pipe = popen(("protoc --decode_raw < " + path).c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string text;
  std::array<char, 256> line{};
  while (fgets(line.data(), line.size(), pipe) != nullptr) text += line.data();
  ASSERT_EQ(pclose(pipe), 0) << text;
  EXPECT_NE(text.find("1: 0x00000010"), std::string::npos) << text;  // sfixed32 id
  EXPECT_NE(text.find("7: 0x7f000001"), std::string::npos) << text;  // fixed32 ip, host order
  EXPECT_NE(text.find("8: 0x00000008"), std::string::npos) << text;  // port
  EXPECT_NE(text.find("9: 0x00000001"), std::string::npos) << text;  // permitted
  EXPECT_NE(text.find("2: 0x00000010"), std::string::npos) << text;  // last server id
  EXPECT_NE(text.find("3: 0x00000003"), std::string::npos) << text;  // sort column
  // The name field holds the UTF-16LE bytes of "Name (2)", each character followed by a zero byte.
  EXPECT_NE(text.find("4: \"N\\000a\\000m\\000e\\000 \\000(\\0002\\000)\\000\""), std::string::npos) << text;
  // No raw_name attribute: no field 2 inside the entry.
  ServerListCache bare;
  // A server without an id element leaves the message id unset. Popup is still written although
  // the document has none.
  ASSERT_EQ(bare.ParseAndStore("<server><ip>1.1.1.1</ip><port>1</port><name>n</name><permission_mask>0</permission_mask></server>"), 0);
  auto list = Decode(bare.BuildMessage(0));
  EXPECT_FALSE(list.servers(0).has_raw_name());
  EXPECT_FALSE(list.servers(0).has_id());
  EXPECT_TRUE(list.servers(0).has_popup());
}

TEST(ServerListFetchTest, AgeDecidesWhenToFetchAgain) {
  int64_t now = 1000;
  // The clock is captured by reference so the test can move time forward between calls.
  ServerListCache cache([&] { return now; });
  EXPECT_TRUE(cache.NeedsFetch(false)) << "never fetched";
  ASSERT_EQ(cache.ParseAndStore(kOne), 0);
  // Fifty-nine clock units after the fetch the list counts as fresh unless a fetch is forced.
  // Sixty-one units after, it is stale.
  now += 59;
  EXPECT_FALSE(cache.NeedsFetch(false));
  EXPECT_TRUE(cache.NeedsFetch(true));
  now += 2;
  EXPECT_TRUE(cache.NeedsFetch(false));
}

// Streams an endless-looking list: a Content-Length of 100 MB and bytes until the client stops.
class HugeListServer {
 public:
  // Binds loopback port 0, reads the kernel-chosen port back with getsockname, and answers a
  // single connection on its own thread.
  HugeListServer() {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    socklen_t len = sizeof(a);
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    listen(fd_, 4);
    thread_ = std::thread([this] {
      int c = accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      char request[4096];
      // The request is read once and ignored, so any path gets the same answer.
      ssize_t ignored = recv(c, request, sizeof(request), 0);
      (void)ignored;
      const size_t total = size_t{100} << 20;
      std::string head = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(total) + "\r\n\r\n<list>";
      std::string chunk(64 * 1024, ' ');
      // MSG_NOSIGNAL makes a send to a closed client fail with an error instead of raising
      // SIGPIPE. That error is how the loop notices the client has stopped reading.
      if (send(c, head.data(), head.size(), MSG_NOSIGNAL) > 0) {
        for (size_t sent = 0; sent < total; sent += chunk.size()) {
          if (send(c, chunk.data(), chunk.size(), MSG_NOSIGNAL) <= 0) break;
          // Each successful send is counted as a whole chunk. The counter is atomic because the
          // test reads it from its own thread.
          served_ += chunk.size();
        }
      }
      close(c);
    });
  }
  ~HugeListServer() {
    // shutdown wakes an accept still blocked when no client came, so join can return.
    shutdown(fd_, SHUT_RDWR);
    thread_.join();
    close(fd_);
  }
  std::string Url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/list.xml"; }
  size_t served() const { return served_; }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
  std::atomic<size_t> served_{0};
};

TEST(ServerListFetchTest, ResultsOfTheExchange) {
  using testing_support::FaultServer;
  FaultServer server;
  server.Add("/list.xml", FaultServer::Route(FaultServer::Kind::kServe, Document({{1, "A", "a"}, {2, "B", "b"}})));
  server.Add("/missing.xml", FaultServer::Route(FaultServer::Kind::kStatus, "gone", 404));
  server.Add("/bad.xml", FaultServer::Route(FaultServer::Kind::kServe, "<list></list>"));
  // The cut route announces the whole document but sends only its first 20 bytes.
  server.Add("/cut.xml", FaultServer::Route(FaultServer::Kind::kCut, Document({{1, "A", "a"}}), 0, 20));
  server.Add("/moved", FaultServer::Route(FaultServer::Kind::kRedirect, "", 302, 0, "/list.xml"));
  struct Case {
    const char* name;
    std::string url;
    int result;
    size_t entries;  // afterwards, starting from one entry
  };
  const Case kCases[] = {
      {"stored", server.Url("/list.xml"), 200, 2},
      {"redirected", server.Url("/moved"), 200, 2},
      {"http status", server.Url("/missing.xml"), 404, 1},
      {"no servers", server.Url("/bad.xml"), kListUnusable, 1},
      {"cut body", server.Url("/cut.xml"), kStreamFailed, 1},
      {"no url", "", 0, 1},
      {"nobody listening", "http://127.0.0.1:1/list.xml", 0, 1},
  };
  // Each case starts from kOne's single entry. Fetch returns the HTTP status when there is a
  // response, kListUnusable or kStreamFailed when the body fails, and 0 with no URL or no
  // connection. Only a 200 with a usable list replaces the entry.
  for (const Case& c : kCases) {
    ServerListCache cache;
    ASSERT_EQ(cache.ParseAndStore(kOne), 0);
    cache.set_list_url(c.url);
    EXPECT_EQ(cache.Fetch(), c.result) << c.name;
    EXPECT_EQ(cache.entries().size(), c.entries) << c.name;
  }

  HugeListServer huge;
  ServerListCache cache;
  cache.set_list_url(huge.Url());
  // The fetch gives up partway through the 100 MB body and keeps nothing.
  EXPECT_EQ(cache.Fetch(), kStreamFailed);
  EXPECT_TRUE(cache.entries().empty());
  EXPECT_LT(huge.served(), size_t{100} << 20) << "the transfer stopped at the cap";
}

// The local publisher server's list is one the launcher reads.
TEST(ServerListFetchTest, TheLocalPublisherServersList) {
  testing_support::TempDir dir;
  std::string out = dir / "server.out";
  // The server runs in the background on port 0 with its output sent to a file, and echo $! prints
  // its process id so it can be killed afterwards.
  std::string command = std::string(ORNASERVER) + " --root " + dir.path().string() + " --port 0 > " + out + " 2>&1 & echo $!";
  FILE* pipe = popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  int pid = 0;
  ASSERT_EQ(fscanf(pipe, "%d", &pid), 1);
  pclose(pipe);
  std::string url;
  // Polls the output up to 100 times, 50 ms apart, for the "listening on " line. The text after
  // its 13 characters is the base URL.
  for (int i = 0; i < 100 && url.empty(); ++i) {
    std::ifstream in(out);
    std::string line;
    if (std::getline(in, line) && line.rfind("listening on ", 0) == 0) url = line.substr(13) + "/serverlist.xml";
    usleep(50000);
  }
  ASSERT_FALSE(url.empty());
  ServerListCache cache;
  cache.set_list_url(url);
  EXPECT_EQ(cache.Fetch(), 200);
  kill(pid, SIGTERM);
  // The served list has three entries, and the third carries a popup text.
  ASSERT_EQ(cache.entries().size(), 3u);
  EXPECT_EQ(cache.entries()[2].info.popup(), W("Only for players with a character here"));
  cache.ApplyCharacterCounts("102|102,2|201,1|");
  proto_ServerList::ServerList list;
  ASSERT_TRUE(list.ParsePartialFromString(cache.BuildMessage(0)));
  // Last server 102 leads, followed by 201 with one character, which is permitted.
  EXPECT_EQ(list.servers(0).id(), 102);
  EXPECT_EQ(list.servers(1).id(), 201);
  EXPECT_EQ(list.servers(1).permitted(), 1);
}

}  // namespace
}  // namespace serverlist
