// The patch databases: the catalogue ("server.db", "update.db") and the installation ("local.db",
// "check.db") on SQLite 3. Every operation returns 0 or a code: SQLite's own codes pass through,
// the layer adds 1000 to 1007. A DB object is used by one thread at a time.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "launcher_web/patch/db_variable.h"

struct sqlite3;
struct sqlite3_stmt;

namespace patch {

enum DBCode : int {
  DB_OK = 0,
  DB_NO_CONNECTION = 1000,
  DB_OUT_OF_MEMORY = 1001,
  DB_NO_ROW = 1002,
  DB_BAD_PATH = 1003,
  DB_BAD_PARAMETER = 1004,
  DB_BAD_RESULT = 1005,
  DB_BAD_COLUMN_TYPE = 1006,
  DB_ALREADY_PRESENT = 1007,
};

// SQLite's open flags.
inline constexpr int kDBOpenReadOnly = 1;
inline constexpr int kDBOpenReadWrite = 2;
inline constexpr int kDBOpenCreate = 6;  // read-write and create

// Text widths of the records, in UTF-16 units including the terminator; longer texts are cut.
inline constexpr size_t kHashWidth = 40;
inline constexpr size_t kPathWidth = 260;

// A catalogue file list row.
struct FileEntry {
  int32_t id = 0;
  int32_t version = 0;
  int32_t size = 0;
  std::string hash;
  std::string unique_path;
  std::string path;
  int32_t property = 0;
};

struct SizeEntry {
  int32_t org_version = 0;
  int32_t new_version = 0;
  int32_t size = 0;
};

// An installation row.
struct LocalFileRecord {
  std::string unique_path;
  int32_t version = 0;
  int32_t size = 0;
  std::string hash;
  int32_t property = 0;
};

// The identity of a relative path: A-Z lowered, nothing else changed.
std::string UniquePath(std::string_view path);

class ClientDB;

class DB {
 public:
  DB() = default;
  virtual ~DB();
  DB(const DB&) = delete;
  DB& operator=(const DB&) = delete;

  // Opens file_name (UTF-8, at most 1023 bytes, else DB_BAD_PATH) with SQLite's flags. A
  // read-only connection cannot roll back a hot journal (every read would fail with
  // SQLITE_READONLY_ROLLBACK), so a journal left by a crashed writer is rolled back first.
  int Open(const std::string& file_name, int flags);
  void Close();
  bool IsOpen() const { return db_ != nullptr; }

  // Runs one UTF-16 statement. params (may be null) must be a deque whose members bind to the
  // placeholders 1, 2, 3...; with result given, *result is cleared first and receives a table
  // (a deque of row deques) when the statement yields a row.
  int Execute(const DBVariable* params, std::u16string_view sql,
              std::unique_ptr<DBVariableDeque>* result);

  int Begin();
  int Commit();
  // SQLite's extended error code of the connection; 0 without one.
  int LastError() const;
  std::string ErrorText() const;

  // Schema lists for the publishing side.
  int CreateServerSchema();
  int CreateUpdateSchema();

 protected:
  int ExecuteWith(const DBVariableDeque& params, std::u16string_view sql,
                  std::unique_ptr<DBVariableDeque>* result) {
    return Execute(&params, sql, result);
  }
  // Single-value queries read row 0: no table gives DB_NO_ROW, a cell of another kind
  // DB_BAD_RESULT; with null_is_no_row a NULL cell (an aggregate over nothing) gives DB_NO_ROW.
  int QueryInt(const DBVariableDeque& params, std::u16string_view sql, int32_t* out,
               bool null_is_no_row);
  int QueryText(const DBVariableDeque& params, std::u16string_view sql, size_t width,
                std::string* out);
  int RunList(const std::u16string* statements, size_t count);

  // The current row of Scan, read in place. The readers follow the table readers: false for a
  // cell of another kind (Int: integers only, cut to 32 bits; Text: text only, cut to width).
  class Row {
   public:
    explicit Row(sqlite3_stmt* stmt) : stmt_(stmt) {}
    bool Int(int column, int32_t* out) const;
    bool Int64(int column, int64_t* out) const;
    bool Text(int column, size_t width, std::string* out) const;
    // A text cell's stored bytes as they are, for keys compared byte for byte.
    bool Key(int column, std::string* out) const;

   private:
    sqlite3_stmt* stmt_;
  };
  // Runs one statement like Execute and hands every row to on_row, without building a table:
  // the lists of every file would otherwise copy each cell twice. A false from on_row marks the
  // result bad; the statement still runs to its end. DB_OK, DB_NO_ROW when it yields no row,
  // DB_BAD_RESULT, or SQLite's code.
  int Scan(const DBVariable* params, std::u16string_view sql,
           const std::function<bool(const Row&)>& on_row);

  // Set by classes whose files come from outside (downloaded catalogues): their read-only opens
  // ignore journals and locks (the file is never written) and use SQLite's defences against
  // hostile database files (defensive mode, untrusted schema, cell size checks, no views or
  // triggers, small limits).
  bool untrusted_ = false;

 private:
  int Harden();
  static int Bind(sqlite3_stmt* stmt, const DBVariable* params);

  // Prepared statements by text, reused across calls (a patch run asks the same few questions
  // for every file).
  sqlite3_stmt* Prepare(std::u16string_view sql, int* rc);
  void FinalizeAll();

  sqlite3* db_ = nullptr;
  std::vector<std::pair<std::u16string, sqlite3_stmt*>> statements_;
};

// Catalogues are downloaded: see DB::untrusted_.
class ServerDB : public DB {
 public:
  ServerDB() { untrusted_ = true; }

  // Every file's latest row at or before version, in ascending id order. DB_NO_ROW with an empty
  // list when there is none.
  int GetFileList(int32_t version, std::vector<FileEntry>* files);
  int GetSizeAndHash(int32_t id, int32_t version, int32_t* size, std::string* hash);
  // org_version -1 is the full file.
  int GetPackageSize(int32_t id, int32_t org_version, int32_t new_version, int32_t* size);
  int ListDeltas(int32_t id, int32_t lowest_org, int32_t highest_new, std::vector<SizeEntry>* deltas);
  // The newest version whose row has this hash; highest_version 0 and size 0 mean "any".
  int FindVersionByHash(int32_t id, const std::string& hash, int32_t highest_version, int32_t size,
                        int32_t* version);
  int NextVersion(int32_t id, int32_t version, int32_t* next);
  int GetFileId(const std::string& unique_path, int32_t* id);
  int GetFilePath(int32_t id, std::string* path);
  int GetFileProperty(int32_t id, int32_t* property);
  // Every file's path by its identity, in one scan: for each identity what GetFileId and then
  // GetFilePath answer (an identity whose path is no text is left out). DB_OK or SQLite's code.
  int ListFilePaths(std::unordered_map<std::string, std::string>* paths);
  int GetDistributionValue(const std::string& key, int32_t* value);

  // Publishing side.
  int AddVersionPath(const std::string& version_path, int32_t* version);
  int SetVersionPath(int32_t version, const std::string& version_path);
  int GetVersionPath(int32_t version, std::string* version_path);
  int GetMinVersion(int32_t* version);
  int GetMaxVersion(int32_t* version);
  int SetDistributionValue(const std::string& key, int32_t value);
  // Registers a relative path (or updates its stored form and property) and returns its id.
  int RegisterFile(const std::string& path, int32_t property, int32_t* id);
  // Adds (id, version, size, hash) unless the newest earlier row has the same size and hash
  // (DB_ALREADY_PRESENT then); a deletion (size -1) is always added.
  int AddFileVersion(int32_t id, int32_t version, int32_t size, const std::string& hash);
  int GetLatest(int32_t id, int32_t* version, int32_t* size, std::string* hash);
  int SetPackageSize(int32_t id, int32_t org_version, int32_t new_version, int32_t size);
  // Marks every file whose newest row is older than version and not a deletion as deleted in
  // version, then drops the version's -2 "unchanged" markers.
  int CloseVersion(int32_t version);

 private:
  // GetFileList's statement joins, groups and sorts every file; for a catalogue whose rows are
  // plain (integer ids and versions, one row for each id's newest version) the same list comes
  // from one scan of each table, at half the cost. *answered false: the catalogue is not plain,
  // or SQLite failed, and the statement must answer instead.
  int ListNewestRows(int32_t version, std::vector<FileEntry>* list, bool* answered);
};

// Every installation row, read in one scan, for a pass that asks about each file once: a
// statement per file would take the database's lock (and a look for a journal) once per file.
// Filled by ClientDB::LoadFiles; a plain value afterwards, used by one thread.
class LocalFileIndex {
 public:
  // What ClientDB::GetFile answers for unique_path from the rows as they were read: DB_OK with
  // *record pointing at the row (owned by the index, valid while it lives unchanged; its
  // unique_path is left empty), DB_NO_ROW, or DB_BAD_RESULT for a row whose cells are not of
  // their kinds.
  int Find(const std::string& unique_path, const LocalFileRecord** record) const;
  size_t size() const { return rows_.size(); }

 private:
  friend class ClientDB;
  struct Slot {
    LocalFileRecord record;
    bool ok = false;
  };
  // By the stored bytes of unique_path, which GetFile's lookup compares.
  std::unordered_map<std::string, Slot> rows_;
};

class ClientDB : public DB {
 public:
  int CreateSchema();
  int SetInfo(const std::string& key, int32_t value);
  // DB_NO_ROW for an absent key, DB_BAD_RESULT for a value that is not an integer.
  int GetInfo(const std::string& key, int32_t* value);
  int ListInfoKeys(std::vector<std::string>* keys);
  int ClearAll();
  int SetFile(const std::string& unique_path, int32_t version, int32_t size,
              const std::string& hash, int32_t property);
  int GetFile(const std::string& unique_path, int32_t* version, int32_t* size, std::string* hash,
              int32_t* property);
  int DeleteFile(const std::string& unique_path);
  int ListFiles(std::vector<LocalFileRecord>* files);
  // Reads every row into *index (emptied first). DB_OK (also for no rows) or SQLite's code.
  int LoadFiles(LocalFileIndex* index);

  int GetVersion(int32_t* version) { return GetInfo("version", version); }
  int SetVersion(int32_t version) { return SetInfo("version", version); }
  int GetFileGroup(int32_t* group) { return GetInfo("file_group", group); }
  int SetFileGroup(int32_t group) { return SetInfo("file_group", group); }
};

// Crash safety of the installation databases (rollback journal mode).
//
// Rolls back the hot journal of the database at path, as the first read of a writable
// connection does. 0 when there is no journal, when it was rolled back, or when it belongs to a
// transaction that is still running; otherwise SQLite's code.
int RecoverJournal(const std::string& path);

// Called by ReplaceDatabase while it holds the old database's write lock, with a connection on
// the old database (null when there is none or it is not a readable database). A non-zero result
// stops the replacement and is returned.
using CarryOver = std::function<int(ClientDB* old)>;

// Replaces the database `to` by the database `from` with one rename; `from` must be committed
// (and nothing may write to it) once carry_over has returned. A journal beside `to` would be played back onto the new file by its next reader and
// corrupt it, so the old database's hot journal is rolled back first and the rename happens while
// this holds its write lock: no other connection can write to the old file, or leave a journal
// for the new one, in between. carry_over (may be empty) copies what must survive from the old
// database. 0, SQLITE_BUSY when another connection kept the lock past the busy timeout or a
// journal of `from` remains, SQLITE_IOERR when the rename failed, or carry_over's code.
int ReplaceDatabase(const std::string& from, const std::string& to, const CarryOver& carry_over);

// Deletes a database and its journal (the file first: a journal without its database is
// discarded by SQLite, a database without its journal may be half-written). 0 or SQLITE_IOERR.
int RemoveDatabase(const std::string& path);

}  // namespace patch
