/*
 * Wraps SQLite for the patcher's two databases. DB owns one connection and a cache of prepared
 * UTF-16 statements, with two ways to read: Execute copies every row into a DBVariableDeque table,
 * and Scan hands each row to a callback through Row's typed readers. ServerDB runs the catalogue's
 * queries (files, their versions, delta sizes, version paths, distribution values), and ClientDB
 * runs the installation's per-file records and local_info, both binding values built by Params. A
 * catalogue opened exactly read-only by an untrusted DB is opened immutable and hardened, while
 * other read-only opens first play back a hot journal. RecoverJournal, ReplaceDatabase and
 * RemoveDatabase handle a database file together with the "-journal" file beside it.
 */
#include "launcher_web/patch/db.h"

#include <sqlite3.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <unordered_set>

#include "platform/file.h"
#include "platform/text.h"

namespace patch {
namespace {

// Catalogue schema.
const std::u16string kFileInfoSchema =
    u"create table if not exists file_info (id integer primary key, unique_path text unique, "
    u"path text, property integer)";
// One row per version of a file id. The unique index id_version allows only one row for each (id,
// version).
const std::u16string kFileVersionSchema =
    u"create table if not exists file_version (id integer, version integer, size integer, hash "
    u"text)";
const std::u16string kIdVersionIndex =
    u"create unique index if not exists id_version on file_version (id, version)";
// The size of a delta from org_ver to new_ver for each file id. The unique index id_diff lets
// SetPackageSize's "insert or replace" overwrite an existing pair.
const std::u16string kFileSizeSchema =
    u"create table if not exists file_size (id integer, org_ver integer, new_ver integer, size "
    u"integer)";
const std::u16string kIdDiffIndex =
    u"create unique index if not exists id_diff on file_size (id, org_ver, new_ver)";
// version is the integer primary key, so an insert that leaves it out, as AddVersionPath does,
// gets the next rowid.
const std::u16string kVersionInfoSchema =
    u"create table if not exists version_info (version integer primary key, version_path text "
    u"unique, reg_date text default CURRENT_TIMESTAMP)";
const std::u16string kDistributionInfoSchema =
    u"create table if not exists distribution_info (key text primary key, value integer)";

// Installation schema.
const std::u16string kLocalFileVersionSchema =
    u"create table if not exists file_version (unique_path text primary key, version integer, "
    u"size integer, hash text, property integer)";
// The installation's integer settings, one value per text key.
const std::u16string kLocalInfoSchema =
    u"create table if not exists local_info (key text primary key, value integer)";

// The file list keeps the layout it was written with: its clauses are separated by tabs.
const std::u16string kGetFileList =
    u"select \t\t\t\t\t\t\tfile_version.id, \t\t\t\t\t\t\tfile_version.version, "
    u"\t\t\t\t\t\t\tfile_version.size, \t\t\t\t\t\t\tfile_version.hash, "
    u"\t\t\t\t\t\t\tfile_info.unique_path, \t\t\t\t\t\t\tfile_info.path, "
    u"\t\t\t\t\t\t\tfile_info.property \t\t\t\t\t\tfrom (select id, max(version) as version from "
    u"(select id, version from file_version where version<= ?) group by 1) \t\t\t\t\t\t\tjoin "
    u"file_version using (id, version) \t\t\t\t\t\t\tjoin file_info using (id) "
    u"\t\t\t\t\t\torder by file_version.id asc";
// For each id whose newest row is below the given version and has a size of at least 0, adds a row
// at that version with size -1 and an empty hash. The bare size column comes from the max(version)
// row, as SQLite does for a lone max(). An id whose newest row already has size -1 gets no second
// row.
const std::u16string kCloseVersionInsert =
    u"insert into file_version (id, version, size, hash) \t\t\t\t\t\t\tselect id, ?, -1, '' from "
    u"\t\t\t\t\t\t\t\t(select max(version) as last_ver, id, size from file_version group by 2) "
    u"\t\t\t\t\t\t\t\twhere last_ver< ? and size>= 0";

// width counts room for a terminator, so the result keeps at most width-1 UTF-16 units. For
// example, width 4 turns "abcdef" into "abc".
std::string Truncate(std::string text, size_t width) {
  // Width 0 leaves no room even for the terminator, so nothing is kept.
  if (width == 0) return std::string();
  // UTF-8 never has fewer bytes than UTF-16 units, so short texts need no counting.
  if (text.size() <= width - 1) return text;
  std::u16string wide = platform::Utf8ToUtf16(text);
  if (wide.size() <= width - 1) return text;
  // With width 5 and a four-byte character in units 3 and 4, the cut keeps units 0 to 3, and the
  // high surrogate at 3 is then dropped, leaving 3 units.
  wide.resize(width - 1);
  // Never leave half of a surrogate pair behind.
  if (!wide.empty() && wide.back() >= 0xD800 && wide.back() <= 0xDBFF) wide.pop_back();
  return platform::Utf16ToUtf8(wide);
}

// Cell readers for row-based results.
bool CellInt(const DBVariable* table, int column, int row, int32_t* out) {
  // True only when DBGetInt can read the cell as an int; *out is then set.
  return DBGetInt(DBCell(table, column, row), out);
}

bool CellText(const DBVariable* table, int column, int row, size_t width, std::string* out) {
  bool ok = false;
  std::string text = DBGetText(DBCell(table, column, row), &ok);
  // On failure *out is left as it was.
  if (ok) *out = Truncate(std::move(text), width);
  return ok;
}

// A parameter deque built from a brace list of ints and texts.
struct Param {
  // The implicit constructors let a brace list mix ints and texts, as in Params({id, hash}).
  Param(int32_t v) : is_text(false), number(v) {}  // NOLINT: implicit by design
  Param(const std::string& v) : is_text(true), text(v) {}  // NOLINT
  Param(const char* v) : is_text(true), text(v) {}  // NOLINT
  bool is_text;
  int32_t number = 0;
  std::string text;
};

// Values keep their order, so the first becomes parameter 1 when Bind binds the deque.
DBVariableDeque Params(std::initializer_list<Param> values) {
  DBVariableDeque deque;
  for (const Param& p : values) {
    if (p.is_text) {
      deque.AppendText(p.text);
    } else {
      deque.AppendInt(p.number);
    }
  }
  return deque;
}

bool Exists(const std::string& path) { return platform::GetFileInfo(path).exists; }

bool RemoveIfPresent(const std::string& path) {
  int rc = platform::RemoveFile(path);
  // A file that is already gone counts as removed.
  return rc == 0 || rc == ENOENT;
}

// A path as the path part of an SQLite "file:" URI.
std::string UriPath(const std::string& path) {
  // Percent-encodes every byte except letters, digits and "/.-_~". For example, "a b:c" becomes
  // "a%20b%3Ac".
  std::string out;
  for (char ch : path) {
    auto b = static_cast<unsigned char>(ch);
    if (std::isalnum(b) || ch == '/' || ch == '.' || ch == '-' || ch == '_' || ch == '~') {
      out.push_back(ch);
    } else {
      // Room for "%XX" plus the terminator that snprintf writes.
      char escaped[4];
      std::snprintf(escaped, sizeof(escaped), "%%%02X", b);
      out += escaped;
    }
  }
  return out;
}

// The statement goes back to the cache reset, with no rows pending and no bindings held.
struct StatementReset {
  // Built right after Prepare, so every return of Execute and Scan leaves the cached statement
  // reusable. It is null when the SQL held no statement.
  sqlite3_stmt* stmt;
  ~StatementReset() {
    if (stmt != nullptr) {
      sqlite3_reset(stmt);
      sqlite3_clear_bindings(stmt);
    }
  }
};

// True when no byte has its high bit set.
bool AllAscii(const unsigned char* text, int bytes) {
  int i = 0;
  // Eight bytes at a time: every row of a file list passes three texts through here.
  for (; i + 8 <= bytes; i += 8) {
    uint64_t word = 0;
    // memcpy reads the eight bytes with no alignment requirement on text.
    std::memcpy(&word, text + i, sizeof(word));
    if ((word & 0x8080808080808080ULL) != 0) return false;
  }
  for (; i < bytes; ++i) {
    if (text[i] >= 0x80) return false;
  }
  return true;
}

}  // namespace

// Lowercases only ASCII letters; bytes of 0x80 and above pass unchanged. For example,
// "Data/File.BIN" becomes "data/file.bin". It is the key that file_info's unique_path and the
// installation's file_version are looked up by.
std::string UniquePath(std::string_view path) {
  std::string out(path);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// --- DB ------------------------------------------------------------------------------------------

DB::~DB() { Close(); }

int DB::Open(const std::string& file_name, int flags) {
  // Reopening first drops the earlier connection and its cached statements.
  Close();
  // The name may take at most 1023 bytes, leaving a byte for the terminator.
  if (file_name.size() + 1 > 1024) return DB_BAD_PATH;
  // Only exactly kDBOpenReadOnly counts: read-only combined with any other flag is opened the
  // plain way.
  const bool hardened = untrusted_ && flags == kDBOpenReadOnly;
  std::string name = file_name;
  if (hardened) {
    // Nothing ever writes a downloaded catalogue: a journal beside it is not ours to play back.
    name = "file:" + UriPath(file_name) + "?immutable=1";
    flags |= SQLITE_OPEN_URI;
  } else if (flags == kDBOpenReadOnly) {
    RecoverJournal(file_name);  // a failure shows at the first read
  }
  sqlite3* handle = nullptr;
  // A connection is used by one thread at a time, so SQLite's own per-call locking is not needed.
  int rc = sqlite3_open_v2(name.c_str(), &handle, flags | SQLITE_OPEN_NOMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    sqlite3_close(handle);  // SQLite hands out a handle even when opening fails
    return rc;
  }
  // The window thread reads settings while the patch worker writes rows; wait for the other
  // connection's lock instead of failing at once.
  sqlite3_busy_timeout(handle, 5000);
  db_ = handle;
  // If hardening fails, the connection is closed, so db_ is null again and the DB reports no
  // connection.
  if (hardened && (rc = Harden()) != DB_OK) {
    Close();
    return rc;
  }
  return DB_OK;
}

int DB::Harden() {
  // The defences SQLite recommends for database files from an untrusted source.
  const int configs[] = {SQLITE_DBCONFIG_DEFENSIVE, 1, SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0,
                         SQLITE_DBCONFIG_ENABLE_TRIGGER, 0, SQLITE_DBCONFIG_ENABLE_VIEW, 0};
  // configs holds pairs of option and value, so the loop steps by two.
  for (size_t i = 0; i < std::size(configs); i += 2) {
    int rc = sqlite3_db_config(db_, configs[i], configs[i + 1], nullptr);
    if (rc != SQLITE_OK) return rc;
  }
  // A catalogue holds short texts and plain tables; its schema needs nothing near the defaults.
  const int limits[][2] = {
      {SQLITE_LIMIT_LENGTH, 1 << 20},       {SQLITE_LIMIT_SQL_LENGTH, 1 << 16},
      {SQLITE_LIMIT_COLUMN, 64},            {SQLITE_LIMIT_EXPR_DEPTH, 64},
      {SQLITE_LIMIT_COMPOUND_SELECT, 4},    {SQLITE_LIMIT_VDBE_OP, 100000},
      {SQLITE_LIMIT_FUNCTION_ARG, 8},       {SQLITE_LIMIT_ATTACHED, 0},
      {SQLITE_LIMIT_LIKE_PATTERN_LENGTH, 64}, {SQLITE_LIMIT_VARIABLE_NUMBER, 16},
      {SQLITE_LIMIT_TRIGGER_DEPTH, 1},
  };
  // sqlite3_limit returns the previous limit rather than a status, so there is nothing to check.
  for (const auto& limit : limits) sqlite3_limit(db_, limit[0], limit[1]);
  // cell_size_check makes SQLite test cell sizes as it reads pages, and mmap_size=0 keeps reads on
  // ordinary I/O.
  return sqlite3_exec(db_, "pragma cell_size_check=on; pragma mmap_size=0", nullptr, nullptr,
                      nullptr);
}

// The cache is searched linearly by exact SQL text. A hit is reset with its bindings cleared; a
// miss is prepared as a persistent statement. On success *rc is SQLITE_OK, but the statement can
// still be null when the text holds no statement, and such a result is not cached.
sqlite3_stmt* DB::Prepare(std::u16string_view sql, int* rc) {
  for (auto& [text, stmt] : statements_) {
    if (text == sql) {
      sqlite3_reset(stmt);
      sqlite3_clear_bindings(stmt);
      *rc = SQLITE_OK;
      return stmt;
    }
  }
  sqlite3_stmt* stmt = nullptr;
  *rc = sqlite3_prepare16_v3(db_, sql.data(), static_cast<int>(sql.size() * sizeof(char16_t)),
                             SQLITE_PREPARE_PERSISTENT, &stmt, nullptr);
  if (*rc != SQLITE_OK || stmt == nullptr) return stmt;
  constexpr size_t kCached = 32;
  // With 32 statements cached, the one added earliest is finalized. A hit does not move its entry,
  // so eviction follows insertion order.
  if (statements_.size() >= kCached) {
    sqlite3_finalize(statements_.front().second);
    statements_.erase(statements_.begin());
  }
  statements_.emplace_back(std::u16string(sql), stmt);
  return stmt;
}

void DB::FinalizeAll() {
  // Every cached statement must be finalized before the connection is closed.
  for (auto& entry : statements_) sqlite3_finalize(entry.second);
  statements_.clear();
}

void DB::Close() {
  FinalizeAll();
  if (db_ != nullptr) {
    // sqlite3_close_v2 closes once statements are finalized; FinalizeAll has just done that for
    // the cached ones.
    sqlite3_close_v2(db_);
    db_ = nullptr;
  }
}

int DB::Bind(sqlite3_stmt* stmt, const DBVariable* params) {
  // A null params means nothing is bound; any other value must be a deque.
  if (params == nullptr) return SQLITE_OK;
  if (params->Kind() != kDBDeque) return DB_BAD_PARAMETER;
  int count = DBCount(params);
  for (int i = 0; i < count; ++i) {
    const DBVariable* value = DBMember(params, i);
    // SQLite numbers parameters from 1.
    int index = i + 1;
    int rc;
    switch (value->Kind()) {
      case kDBNull:
        rc = sqlite3_bind_null(stmt, index);
        break;
      case kDBInt:
        rc = sqlite3_bind_int(stmt, index, static_cast<const DBVariableInt*>(value)->value);
        break;
      case kDBDouble:
        rc = sqlite3_bind_double(stmt, index, static_cast<const DBVariableDouble*>(value)->value);
        break;
      case kDBBin: {
        const auto& bytes = static_cast<const DBVariableBin*>(value)->bytes;
        // SQLITE_TRANSIENT makes SQLite copy the bytes, so the deque need not outlive the
        // statement.
        rc = sqlite3_bind_blob(stmt, index, bytes.data(), static_cast<int>(bytes.size()),
                               SQLITE_TRANSIENT);
        break;
      }
      case kDBWString: {
        const auto& text = static_cast<const DBVariableWString*>(value)->text;
        rc = sqlite3_bind_text16(stmt, index, text.data(),
                                 static_cast<int>(text.size() * sizeof(char16_t)),
                                 SQLITE_TRANSIENT);
        break;
      }
      default:
        // An unsupported kind stops binding. Parameters already bound stay until StatementReset
        // clears them.
        return DB_BAD_PARAMETER;
    }
    if (rc != SQLITE_OK) return rc;
  }
  return SQLITE_OK;
}

int DB::Execute(const DBVariable* params, std::u16string_view sql,
                std::unique_ptr<DBVariableDeque>* result) {
  if (db_ == nullptr) return DB_NO_CONNECTION;
  int rc = SQLITE_OK;
  sqlite3_stmt* stmt = Prepare(sql, &rc);
  if (rc != SQLITE_OK) return rc;
  StatementReset reset{stmt};
  // *result is emptied first and stays null when the statement yields no row; callers read a null
  // table as DB_NO_ROW.
  if (result != nullptr) result->reset();
  if (stmt == nullptr) return DB_OK;  // only whitespace or a comment

  if ((rc = Bind(stmt, params)) != SQLITE_OK) return rc;

  while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
    // Without a result the rows are still stepped through, so the statement runs to its end.
    if (result == nullptr) continue;
    if (!*result) {
      try {
        *result = std::make_unique<DBVariableDeque>();
      } catch (const std::bad_alloc&) {
        return DB_OUT_OF_MEMORY;
      }
    }
    DBVariableDeque* row = (*result)->AppendDeque();
    if (row == nullptr) return DB_OUT_OF_MEMORY;
    // Each row's cells are typed one by one, because SQLite types values per cell, not per column.
    int columns = sqlite3_column_count(stmt);
    for (int c = 0; c < columns; ++c) {
      bool appended;
      switch (sqlite3_column_type(stmt, c)) {
        case SQLITE_INTEGER:
          appended = row->AppendInt(sqlite3_column_int(stmt, c));
          break;
        case SQLITE_FLOAT:
          appended = row->AppendDouble(sqlite3_column_double(stmt, c));
          break;
        case SQLITE_TEXT: {
          const auto* text = static_cast<const char16_t*>(sqlite3_column_text16(stmt, c));
          int bytes = sqlite3_column_bytes16(stmt, c);
          appended = row->AppendWString(
              text == nullptr ? std::u16string() : std::u16string(text, bytes / sizeof(char16_t)));
          break;
        }
        case SQLITE_BLOB: {
          const void* blob = sqlite3_column_blob(stmt, c);
          int bytes = sqlite3_column_bytes(stmt, c);
          appended = row->Append(std::make_unique<DBVariableBin>(blob, bytes));
          break;
        }
        case SQLITE_NULL:
          appended = row->AppendNull();
          break;
        default:
          return DB_BAD_COLUMN_TYPE;
      }
      if (!appended) return DB_OUT_OF_MEMORY;
    }
  }
  // SQLITE_DONE means every row was read; any other step code, such as busy or corrupt, is
  // returned as it is.
  return rc == SQLITE_DONE ? DB_OK : rc;
}

bool DB::Row::Int(int column, int32_t* out) const {
  // Only the INTEGER storage class passes; a real or a text such as "5" fails instead of being
  // converted.
  if (sqlite3_column_type(stmt_, column) != SQLITE_INTEGER) return false;
  *out = sqlite3_column_int(stmt_, column);
  return true;
}

bool DB::Row::Int64(int column, int64_t* out) const {
  if (sqlite3_column_type(stmt_, column) != SQLITE_INTEGER) return false;
  *out = sqlite3_column_int64(stmt_, column);
  return true;
}

bool DB::Row::Text(int column, size_t width, std::string* out) const {
  if (sqlite3_column_type(stmt_, column) != SQLITE_TEXT) return false;
  // The database holds UTF-8: plain ASCII is taken as it stands, anything else goes the way
  // Execute's tables go (SQLite's UTF-16 and back), so that both give the same bytes.
  const unsigned char* text = sqlite3_column_text(stmt_, column);
  int bytes = sqlite3_column_bytes(stmt_, column);
  if (text != nullptr && AllAscii(text, bytes)) {
    // For example, with 10 ASCII bytes, width 11 takes them whole, while width 10 goes through
    // Truncate and keeps 9.
    if (static_cast<size_t>(bytes) + 1 <= width) {
      out->assign(reinterpret_cast<const char*>(text), static_cast<size_t>(bytes));  // nothing to cut
    } else {
      *out = Truncate(std::string(reinterpret_cast<const char*>(text), static_cast<size_t>(bytes)), width);
    }
    return true;
  }
  const auto* wide = static_cast<const char16_t*>(sqlite3_column_text16(stmt_, column));
  int wide_bytes = sqlite3_column_bytes16(stmt_, column);
  *out = Truncate(wide == nullptr ? std::string()
                                  : platform::Utf16ToUtf8(std::u16string_view(wide, wide_bytes / sizeof(char16_t))),
                  width);
  return true;
}

// Gives the exact bytes with no cut, so a map key matches the text a "unique_path= ?" lookup would
// compare.
bool DB::Row::Key(int column, std::string* out) const {
  if (sqlite3_column_type(stmt_, column) != SQLITE_TEXT) return false;
  const unsigned char* text = sqlite3_column_text(stmt_, column);
  out->assign(reinterpret_cast<const char*>(text), static_cast<size_t>(sqlite3_column_bytes(stmt_, column)));
  return true;
}

// Returns DB_NO_ROW when nothing was stepped, DB_BAD_RESULT when a callback returned false, or
// else the step's error code. on_row is called only until its first false.
int DB::Scan(const DBVariable* params, std::u16string_view sql, const std::function<bool(const Row&)>& on_row) {
  if (db_ == nullptr) return DB_NO_CONNECTION;
  int rc = SQLITE_OK;
  sqlite3_stmt* stmt = Prepare(sql, &rc);
  if (rc != SQLITE_OK) return rc;
  StatementReset reset{stmt};
  // A text with no statement counts as no row here, where Execute returns DB_OK.
  if (stmt == nullptr) return DB_NO_ROW;
  if ((rc = Bind(stmt, params)) != SQLITE_OK) return rc;
  const Row row(stmt);
  bool any = false, bad = false;
  // A bad row ends the reading, not the stepping: an error further on wins, as with Execute.
  while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
    any = true;
    if (!bad && !on_row(row)) bad = true;
  }
  // A SQLite error wins over a bad row, because the stepping carries on after the reading stops.
  if (rc != SQLITE_DONE) return rc;
  if (bad) return DB_BAD_RESULT;
  return any ? DB_OK : DB_NO_ROW;
}

int DB::Begin() { return Execute(nullptr, u"begin", nullptr); }

int DB::Commit() { return Execute(nullptr, u"commit", nullptr); }

// The extended code; its low 8 bits are the primary code, as ReplaceDatabase tests.
int DB::LastError() const { return db_ == nullptr ? 0 : sqlite3_extended_errcode(db_); }

std::string DB::ErrorText() const {
  if (db_ == nullptr) return std::string();
  const void* text = sqlite3_errmsg16(db_);
  return text == nullptr ? std::string()
                         : platform::Utf16ToUtf8(static_cast<const char16_t*>(text));
}

// Stops at the first failure; statements that already ran keep their effect.
int DB::RunList(const std::u16string* statements, size_t count) {
  if (db_ == nullptr) return DB_NO_CONNECTION;
  for (size_t i = 0; i < count; ++i) {
    int rc = Execute(nullptr, statements[i], nullptr);
    if (rc != DB_OK) return rc;
  }
  return DB_OK;
}

// The catalogue schema keeps version_info; CreateUpdateSchema swaps it for distribution_info.
int DB::CreateServerSchema() {
  const std::u16string list[] = {kFileInfoSchema, kFileVersionSchema, kIdVersionIndex,
                                 kFileSizeSchema, kIdDiffIndex,       kVersionInfoSchema};
  return RunList(list, std::size(list));
}

int DB::CreateUpdateSchema() {
  const std::u16string list[] = {kFileInfoSchema, kFileVersionSchema, kIdVersionIndex,
                                 kFileSizeSchema, kIdDiffIndex,       kDistributionInfoSchema};
  return RunList(list, std::size(list));
}

// Reads the first cell of the first row. With null_is_no_row, a NULL cell, as max() or min() gives
// over no rows, becomes DB_NO_ROW; otherwise the cell must read as an int or the result is
// DB_BAD_RESULT.
int DB::QueryInt(const DBVariableDeque& params, std::u16string_view sql, int32_t* out,
                 bool null_is_no_row) {
  if (out == nullptr) return DB_BAD_PARAMETER;
  std::unique_ptr<DBVariableDeque> table;
  int rc = Execute(&params, sql, &table);
  if (rc != DB_OK) return rc;
  if (!table) return DB_NO_ROW;
  const DBVariable* cell = DBCell(table.get(), 0, 0);
  if (null_is_no_row && cell != nullptr && cell->Kind() == kDBNull) return DB_NO_ROW;
  return DBGetInt(cell, out) ? DB_OK : DB_BAD_RESULT;
}

int DB::QueryText(const DBVariableDeque& params, std::u16string_view sql, size_t width,
                  std::string* out) {
  // *out is set only on DB_OK, cut to width by CellText.
  if (out == nullptr) return DB_BAD_PARAMETER;
  std::unique_ptr<DBVariableDeque> table;
  int rc = Execute(&params, sql, &table);
  if (rc != DB_OK) return rc;
  if (!table) return DB_NO_ROW;
  return CellText(table.get(), 0, 0, width, out) ? DB_OK : DB_BAD_RESULT;
}

// --- ServerDB ------------------------------------------------------------------------------------

int ServerDB::GetFileList(int32_t version, std::vector<FileEntry>* files) {
  if (files == nullptr) return DB_BAD_PARAMETER;
  // *files is emptied first and replaced only on DB_OK.
  files->clear();
  std::vector<FileEntry> list;
  bool answered = false;
  // The fast path answers when its reading matches the statement's; otherwise kGetFileList runs on
  // its own.
  int rc = ListNewestRows(version, &list, &answered);
  if (!answered) {
    list.clear();
    const DBVariableDeque params = Params({version});
    rc = Scan(&params, kGetFileList, [&](const Row& row) {
      FileEntry& e = list.emplace_back();
      // One bad cell ends the reading, and Scan then returns DB_BAD_RESULT.
      return row.Int(0, &e.id) && row.Int(1, &e.version) && row.Int(2, &e.size) &&
             row.Text(3, kHashWidth, &e.hash) && row.Text(4, kPathWidth, &e.unique_path) &&
             row.Text(5, kPathWidth, &e.path) && row.Int(6, &e.property);
    });
  }
  if (rc != DB_OK) return rc;
  *files = std::move(list);
  return DB_OK;
}

// Gives the statement's result without its join and group: one pass over file_version finds each
// id's newest row at or before version, and one pass over file_info in id order builds the
// entries. *answered stays false when the result might differ, and the caller then runs the
// statement.
int ServerDB::ListNewestRows(int32_t version, std::vector<FileEntry>* list, bool* answered) {
  *answered = false;
  // The newest row of each id at or before version, with its cells read as the list reads them.
  struct Newest {
    int64_t version = 0;
    int32_t cut_version = 0, size = 0;
    std::string hash;
    bool cells_ok = false;
  };
  std::unordered_map<int64_t, Newest> newest;
  int rc = Scan(nullptr, u"select id, version, size, hash from file_version", [&](const Row& row) {
    int64_t id = 0, v = 0;
    // Anything but integers (a null, a real version that max() would weigh against the
    // integers) and an id listed twice with its newest version (a tie the sort orders its own
    // way) are left to the statement: false ends the reading.
    if (!row.Int64(0, &id) || !row.Int64(1, &v)) return false;
    // Rows above the asked version are skipped, like the statement's "version<= ?".
    if (v > version) return true;
    auto [it, added] = newest.try_emplace(id);
    Newest& n = it->second;
    // An older row of a known id changes nothing.
    if (!added && v < n.version) return true;
    // Two rows of an id with the same newest version stop the fast path, which the caller then
    // leaves to the statement.
    if (!added && v == n.version) return false;
    n.version = v;
    // The cells are kept as readable or not, not failed at once, because only ids that file_info
    // lists reach the result.
    n.cells_ok = row.Int(1, &n.cut_version) && row.Int(2, &n.size) && row.Text(3, kHashWidth, &n.hash);
    return true;
  });
  // A failed first pass leaves *answered false, so the statement decides.
  if (rc != DB_OK && rc != DB_NO_ROW) return rc;
  // file_info's id is its rowid: an integer, one row each, read in id order without a sort.
  rc = Scan(nullptr, u"select id, unique_path, path, property from file_info order by id", [&](const Row& row) {
    int64_t id = 0;
    // A file_info id that is no integer, or that has no version at or before the asked one, gives
    // no entry, as in the join.
    if (!row.Int64(0, &id)) return true;
    auto it = newest.find(id);
    if (it == newest.end()) return true;
    Newest& n = it->second;  // met once: the ids are unique
    FileEntry& e = list->emplace_back();
    e.version = n.cut_version;
    e.size = n.size;
    e.hash = std::move(n.hash);
    // A row whose version cells could not be read fails with DB_BAD_RESULT.
    return n.cells_ok && row.Int(0, &e.id) && row.Text(1, kPathWidth, &e.unique_path) &&
           row.Text(2, kPathWidth, &e.path) && row.Int(3, &e.property);
  });
  // A bad cell of a listed row fails the statement alike; an error of SQLite is the statement's
  // to meet (or not) on its own way through the file.
  if (rc != DB_OK && rc != DB_NO_ROW && rc != DB_BAD_RESULT) return rc;
  *answered = true;
  // The reading was done but one listed row had a bad cell.
  if (rc == DB_BAD_RESULT) return rc;
  // No listed id means DB_NO_ROW, as Scan would give the statement.
  return list->empty() ? DB_NO_ROW : DB_OK;
}

// Maps each unique path to its path, keeping the first row in id order for each identity.
int ServerDB::ListFilePaths(std::unordered_map<std::string, std::string>* paths) {
  if (paths == nullptr) return DB_BAD_PARAMETER;
  paths->clear();
  std::unordered_map<std::string, std::string> found;
  std::unordered_set<std::string> pathless;
  int rc = Scan(nullptr, u"select unique_path, path from file_info order by id asc", [&](const Row& row) {
    std::string key;
    // A row whose key is no text, or whose identity's first path was unreadable, adds nothing.
    if (!row.Key(0, &key) || (!pathless.empty() && pathless.count(key) != 0)) return true;
    // The first row of an identity is the one GetFileId finds; when its path is no text, the
    // identity has none.
    auto [it, added] = found.try_emplace(std::move(key));
    // Only the first row of a key is read; a failed path read removes the entry and marks the key
    // pathless.
    if (added && !row.Text(1, kPathWidth, &it->second)) {
      pathless.insert(it->first);
      found.erase(it);
    }
    return true;
  });
  if (rc != DB_OK && rc != DB_NO_ROW) return rc;
  *paths = std::move(found);
  return DB_OK;
}

// Only the first row is read; outputs are set only when both cells are valid.
int ServerDB::GetSizeAndHash(int32_t id, int32_t version, int32_t* size, std::string* hash) {
  if (hash == nullptr || size == nullptr) return DB_BAD_PARAMETER;
  std::unique_ptr<DBVariableDeque> table;
  int rc = ExecuteWith(Params({id, version}), u"select size, hash from file_version where id= ? and version= ?",
                   &table);
  if (rc != DB_OK) return rc;
  if (!table) return DB_NO_ROW;
  int32_t s = 0;
  std::string h;
  if (!CellInt(table.get(), 0, 0, &s) || !CellText(table.get(), 1, 0, kHashWidth, &h)) {
    return DB_BAD_RESULT;
  }
  *size = s;
  *hash = std::move(h);
  return DB_OK;
}

int ServerDB::GetPackageSize(int32_t id, int32_t org_version, int32_t new_version, int32_t* size) {
  return QueryInt(Params({id, org_version, new_version}),
                  u"select size from file_size where id= ? and org_ver= ? and new_ver= ?", size,
                  false);
}

// Every row needs three integer cells; one bad cell fails the whole list and leaves *deltas empty.
int ServerDB::ListDeltas(int32_t id, int32_t lowest_org, int32_t highest_new,
                         std::vector<SizeEntry>* deltas) {
  if (deltas == nullptr) return DB_BAD_PARAMETER;
  deltas->clear();
  std::unique_ptr<DBVariableDeque> table;
  int rc = ExecuteWith(Params({id, lowest_org, highest_new}),
                   u"select org_ver, new_ver, size from file_size where id= ? and org_ver>= ? and "
                   u"new_ver<= ? order by id asc",
                   &table);
  if (rc != DB_OK) return rc;
  if (!table) return DB_NO_ROW;
  // Cells are read by row into a list sized to the table's row count.
  std::vector<SizeEntry> list(static_cast<size_t>(table->Count()));
  for (int r = 0; r < table->Count(); ++r) {
    SizeEntry& e = list[static_cast<size_t>(r)];
    if (!CellInt(table.get(), 0, r, &e.org_version) || !CellInt(table.get(), 1, r, &e.new_version) ||
        !CellInt(table.get(), 2, r, &e.size)) {
      return DB_BAD_RESULT;
    }
  }
  *deltas = std::move(list);
  return DB_OK;
}

// A zero highest_version or size adds no bound. For example, highest_version 7 with size 0 adds
// "and version<= ?" and binds {id, hash, 7}. A max over no rows is NULL and gives DB_NO_ROW.
int ServerDB::FindVersionByHash(int32_t id, const std::string& hash, int32_t highest_version,
                                int32_t size, int32_t* version) {
  DBVariableDeque params = Params({id, hash});
  std::u16string sql = u"select max(version) from file_version where id= ? and hash= ?";
  if (highest_version != 0) {
    sql += u" and version<= ?";
    params.AppendInt(highest_version);
  }
  if (size != 0) {
    sql += u" and size= ?";
    params.AppendInt(size);
  }
  return QueryInt(params, sql, version, true);
}

int ServerDB::NextVersion(int32_t id, int32_t version, int32_t* next) {
  // The smallest version above the given one, or DB_NO_ROW when there is none.
  return QueryInt(Params({id, version}),
                  u"select min(version) from file_version where id= ? and version> ?", next, true);
}

int ServerDB::GetFileId(const std::string& unique_path, int32_t* id) {
  if (id == nullptr) return DB_BAD_PARAMETER;
  *id = 0;
  return QueryInt(Params({unique_path}), u"select id from file_info where unique_path= ?", id,
                  false);
}

int ServerDB::GetFilePath(int32_t id, std::string* path) {
  return QueryText(Params({id}), u"select path from file_info where id= ?", kPathWidth, path);
}

int ServerDB::GetFileProperty(int32_t id, int32_t* property) {
  return QueryInt(Params({id}), u"select property from file_info where id= ?", property, false);
}

int ServerDB::GetDistributionValue(const std::string& key, int32_t* value) {
  return QueryInt(Params({key}), u"select value from distribution_info where key= ?", value, false);
}

// The insert leaves version to the integer primary key, and the number returned is then read back
// as max(version).
int ServerDB::AddVersionPath(const std::string& version_path, int32_t* version) {
  if (version == nullptr) return DB_BAD_PARAMETER;
  int rc = ExecuteWith(Params({version_path}), u"insert into version_info (version_path) values (?)",
                   nullptr);
  if (rc != DB_OK) return rc;
  return GetMaxVersion(version);
}

int ServerDB::SetVersionPath(int32_t version, const std::string& version_path) {
  // "replace" overwrites a row with the same version, or with the same version_path, since both
  // are unique.
  return ExecuteWith(Params({version, version_path}),
                 u"replace into version_info (version, version_path) values (?, ?)", nullptr);
}

int ServerDB::GetVersionPath(int32_t version, std::string* version_path) {
  return QueryText(Params({version}), u"select version_path from version_info where version= ?",
                   kPathWidth, version_path);
}

// Both are DB_NO_ROW on an empty version_info, through the NULL from min() or max().
int ServerDB::GetMinVersion(int32_t* version) {
  return QueryInt(Params({}), u"select min(version) from version_info", version, true);
}

int ServerDB::GetMaxVersion(int32_t* version) {
  return QueryInt(Params({}), u"select max(version) from version_info", version, true);
}

int ServerDB::SetDistributionValue(const std::string& key, int32_t value) {
  return ExecuteWith(Params({key, value}),
                 u"insert or replace into distribution_info (key, value) values (?, ?)", nullptr);
}

// Finds the file by its lowercased path. An existing row gets the new spelling and property, so
// "Data/A.bin" and "data/a.bin" share one id. Otherwise a row is inserted and its id read back.
int ServerDB::RegisterFile(const std::string& path, int32_t property, int32_t* id) {
  if (id == nullptr) return DB_BAD_PARAMETER;
  const std::string unique = UniquePath(path);
  const char16_t* kFindId = u"select id from file_info where unique_path= ?";
  int32_t found = 0;
  int rc = QueryInt(Params({unique}), kFindId, &found, false);
  if (rc == DB_OK) {
    rc = ExecuteWith(Params({path, property, found}),
                 u"update file_info set path= ?, property= ? where id= ?", nullptr);
    if (rc == DB_OK) *id = found;
    return rc;
  }
  // Any failure other than no row is returned before anything is written.
  if (rc != DB_NO_ROW) return rc;
  rc = ExecuteWith(Params({unique, path, property}),
               u"insert into file_info (unique_path, path, property) values (?, ?, ?)", nullptr);
  if (rc != DB_OK) return rc;
  return QueryInt(Params({unique}), kFindId, id, false);
}

int ServerDB::AddFileVersion(int32_t id, int32_t version, int32_t size, const std::string& hash) {
  // A size of -1 is always inserted without the comparison below.
  if (size != -1) {
    std::unique_ptr<DBVariableDeque> table;
    int rc = ExecuteWith(Params({id, version}),
                     u"select size, hash from file_version where id= ? and version< ? order by "
                     u"version desc limit 1",
                     &table);
    if (rc != DB_OK) return rc;
    int32_t last_size = 0;
    std::string last_hash;
    // If the nearest earlier version has the same size and hash, no row is added. For example, v5
    // with 100 and h followed by v6 with 100 and h gives DB_ALREADY_PRESENT.
    if (table && CellInt(table.get(), 0, 0, &last_size) &&
        CellText(table.get(), 1, 0, kHashWidth, &last_hash) && last_size == size &&
        last_hash == hash) {
      return DB_ALREADY_PRESENT;
    }
  }
  return ExecuteWith(Params({id, version, size, hash}),
                 u"insert into file_version (id, version, size, hash) values (?, ?, ?, ?)", nullptr);
}

int ServerDB::GetLatest(int32_t id, int32_t* version, int32_t* size, std::string* hash) {
  if (hash == nullptr || version == nullptr || size == nullptr) return DB_BAD_PARAMETER;
  std::unique_ptr<DBVariableDeque> table;
  int rc = ExecuteWith(Params({id}),
                   u"select max(version) as version, size, hash from file_version where id= ?",
                   &table);
  if (rc != DB_OK) return rc;
  if (!table) return DB_NO_ROW;
  // The aggregate always yields one row; with no versions for the id, max() is NULL and gives
  // DB_NO_ROW. size and hash come from the max(version) row.
  const DBVariable* first = DBCell(table.get(), 0, 0);
  if (first != nullptr && first->Kind() == kDBNull) return DB_NO_ROW;
  int32_t v = 0, s = 0;
  std::string h;
  if (!CellInt(table.get(), 0, 0, &v) || !CellInt(table.get(), 1, 0, &s) ||
      !CellText(table.get(), 2, 0, kHashWidth, &h)) {
    return DB_BAD_RESULT;
  }
  *version = v;
  *size = s;
  *hash = std::move(h);
  return DB_OK;
}

int ServerDB::SetPackageSize(int32_t id, int32_t org_version, int32_t new_version, int32_t size) {
  // Through id_diff, this replaces the size of an existing (id, org_ver, new_ver).
  return ExecuteWith(Params({id, org_version, new_version, size}),
                 u"insert or replace into file_size (id, org_ver, new_ver, size) values (?, ?, ?, ?)",
                 nullptr);
}

int ServerDB::CloseVersion(int32_t version) {
  // The version is bound twice, for the inserted version and for the "last_ver< ?" bound.
  int rc = ExecuteWith(Params({version, version}), kCloseVersionInsert, nullptr);
  if (rc != DB_OK) return rc;
  return ExecuteWith(Params({version}), u"delete from file_version where version= ? and size= -2",
                 nullptr);
}

// --- ClientDB ------------------------------------------------------------------------------------

int ClientDB::CreateSchema() {
  // The installation's file_version is keyed by unique_path, unlike the catalogue's table of the
  // same name.
  const std::u16string list[] = {kLocalFileVersionSchema, kLocalInfoSchema};
  return RunList(list, std::size(list));
}

int ClientDB::SetInfo(const std::string& key, int32_t value) {
  return ExecuteWith(Params({key, value}),
                 u"insert or replace into local_info (key, value) values (?, ?)", nullptr);
}

int ClientDB::GetInfo(const std::string& key, int32_t* value) {
  return QueryInt(Params({key}), u"select value from local_info where key= ?", value, false);
}

int ClientDB::ListInfoKeys(std::vector<std::string>* keys) {
  if (keys == nullptr) return DB_BAD_PARAMETER;
  keys->clear();
  std::unique_ptr<DBVariableDeque> table;
  int rc = Execute(nullptr, u"select key from local_info", &table);
  if (rc != DB_OK) return rc;
  if (!table) return DB_NO_ROW;
  std::vector<std::string> list;
  for (int r = 0; r < table->Count(); ++r) {
    std::string key;
    // SIZE_MAX as width leaves keys uncut.
    if (!CellText(table.get(), 0, r, SIZE_MAX, &key)) return DB_BAD_RESULT;
    list.push_back(std::move(key));
  }
  *keys = std::move(list);
  return DB_OK;
}

int ClientDB::ClearAll() {
  // Removes the rows but keeps both tables.
  const std::u16string list[] = {u"delete from file_version", u"delete from local_info"};
  return RunList(list, std::size(list));
}

int ClientDB::SetFile(const std::string& unique_path, int32_t version, int32_t size,
                      const std::string& hash, int32_t property) {
  // unique_path is the primary key, so setting a file again replaces its row.
  return ExecuteWith(Params({unique_path, version, size, hash, property}),
                 u"insert or replace into file_version (unique_path, version, size, hash, "
                 u"property) values (?, ?, ?, ?, ?)",
                 nullptr);
}

int ClientDB::GetFile(const std::string& unique_path, int32_t* version, int32_t* size,
                      std::string* hash, int32_t* property) {
  if (version == nullptr || size == nullptr || hash == nullptr || property == nullptr) {
    return DB_BAD_PARAMETER;
  }
  std::unique_ptr<DBVariableDeque> table;
  int rc = ExecuteWith(Params({unique_path}),
                   u"select version, size, hash, property from file_version where unique_path= ?",
                   &table);
  if (rc != DB_OK) return rc;
  if (!table) return DB_NO_ROW;
  int32_t v = 0, s = 0, p = 0;
  std::string h;
  if (!CellInt(table.get(), 0, 0, &v) || !CellInt(table.get(), 1, 0, &s) ||
      !CellText(table.get(), 2, 0, kHashWidth, &h) || !CellInt(table.get(), 3, 0, &p)) {
    return DB_BAD_RESULT;
  }
  *version = v;
  *size = s;
  *hash = std::move(h);
  *property = p;
  return DB_OK;
}

int ClientDB::DeleteFile(const std::string& unique_path) {
  return ExecuteWith(Params({unique_path}), u"delete from file_version where unique_path= ?", nullptr);
}

int ClientDB::ListFiles(std::vector<LocalFileRecord>* files) {
  if (files == nullptr) return DB_BAD_PARAMETER;
  files->clear();
  std::vector<LocalFileRecord> list;
  // A row with any unreadable cell fails the whole list with DB_BAD_RESULT, and an empty table
  // gives DB_NO_ROW.
  int rc = Scan(nullptr, u"select unique_path, version, size, hash, property from file_version", [&](const Row& row) {
    LocalFileRecord& e = list.emplace_back();
    return row.Text(0, kPathWidth, &e.unique_path) && row.Int(1, &e.version) && row.Int(2, &e.size) &&
           row.Text(3, kHashWidth, &e.hash) && row.Int(4, &e.property);
  });
  if (rc != DB_OK) return rc;
  *files = std::move(list);
  return DB_OK;
}

int ClientDB::LoadFiles(LocalFileIndex* index) {
  if (index == nullptr) return DB_BAD_PARAMETER;
  index->rows_.clear();
  std::unordered_map<std::string, LocalFileIndex::Slot> rows;
  // Reads every row once, so later lookups need no query.
  int rc = Scan(nullptr, u"select unique_path, version, size, hash, property from file_version", [&](const Row& row) {
    // GetFile's "unique_path= ?" never matches a key that is no text (null, or a blob).
    std::string key;
    if (!row.Key(0, &key)) return true;
    LocalFileIndex::Slot slot;
    LocalFileRecord& r = slot.record;
    // A row with bad cells is kept with ok false, so Find reports DB_BAD_RESULT as GetFile would,
    // rather than no row.
    slot.ok = row.Int(1, &r.version) && row.Int(2, &r.size) && row.Text(3, kHashWidth, &r.hash) &&
              row.Int(4, &r.property);
    // emplace keeps the first row of a key.
    rows.emplace(std::move(key), std::move(slot));
    return true;
  });
  // An empty table loads an empty index with DB_OK; on failure the index stays cleared.
  if (rc != DB_OK && rc != DB_NO_ROW) return rc;
  index->rows_ = std::move(rows);
  return DB_OK;
}

// *record points into the index and holds only while the index is neither reloaded nor destroyed.
int LocalFileIndex::Find(const std::string& unique_path, const LocalFileRecord** record) const {
  auto it = rows_.find(unique_path);
  if (it == rows_.end()) return DB_NO_ROW;
  if (!it->second.ok) return DB_BAD_RESULT;
  *record = &it->second.record;
  return DB_OK;
}

// --- Crash safety ---------------------------------------------------------------------------------

int RecoverJournal(const std::string& path) {
  // With no "-journal" file there is nothing to play back.
  if (!Exists(path + "-journal")) return DB_OK;
  sqlite3* handle = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &handle, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX,
                           nullptr);
  if (rc == SQLITE_OK) {
    sqlite3_busy_timeout(handle, 5000);
    // The first read takes a shared lock; a writable connection that finds a hot journal then
    // plays it back and deletes it. The journal of a running transaction is left alone.
    rc = sqlite3_exec(handle, "select count(*) from sqlite_master", nullptr, nullptr, nullptr);
  }
  // sqlite3_close accepts the handle whether or not opening succeeded.
  sqlite3_close(handle);
  return rc;
}

// Replaces the database at `to` with the finished file at `from`, renaming it over the old one.
// carry_over sees the old database while it is write-locked, or nullptr when there is no readable
// old file. SQLITE_BUSY means another connection holds the old file or `from` still has a journal,
// and nothing was replaced.
int ReplaceDatabase(const std::string& from, const std::string& to, const CarryOver& carry_over) {
  int rc;
  ClientDB old;
  bool locked = false;
  if (Exists(to)) {
    // Taking the write lock plays a hot journal of the old file back, waits for writers of other
    // connections to finish, and keeps new ones out until the old file is gone.
    rc = old.Open(to, kDBOpenReadWrite);
    if (rc == DB_OK) rc = old.Execute(nullptr, u"begin exclusive", nullptr);
    // The low 8 bits of an extended code give its primary code, so every busy or locked variant is
    // caught.
    if ((rc & 0xFF) == SQLITE_BUSY || (rc & 0xFF) == SQLITE_LOCKED) return SQLITE_BUSY;
    // Any other failure: the old file is no readable database, and nothing of it survives.
    locked = rc == DB_OK;
  }
  // A failing carry_over stops the replacement before any file changes.
  if (carry_over && (rc = carry_over(locked ? &old : nullptr)) != DB_OK) return rc;
  // The new file must be finished: a journal of its own would be played back onto it.
  if ((rc = RecoverJournal(from)) != DB_OK) return rc;
  // A journal still there after recovery belongs to a running transaction on `from`.
  if (Exists(from + "-journal")) return SQLITE_BUSY;
  // What is still beside the old file is no hot journal (the lock is ours, or the file is no
  // database); played back onto the new file it would corrupt it.
  if (!RemoveIfPresent(to + "-journal")) return SQLITE_IOERR;
  // The rename runs only after the old journal is gone, so no stale journal can meet the new file.
  if (platform::RenameFile(from, to) != 0) return SQLITE_IOERR;
  return DB_OK;  // closing `old` releases the lock, which now belongs to the unlinked old file
}

int RemoveDatabase(const std::string& path) {
  // A missing file counts as removed. If the database file cannot be removed, its journal is not
  // tried.
  return RemoveIfPresent(path) && RemoveIfPresent(path + "-journal") ? DB_OK : SQLITE_IOERR;
}

}  // namespace patch
