# Downloaded catalogues: database files and rows with hostile paths and sizes, read as the engine
# reads them (read-only, with SQLite's defences).
FUZZ_SOURCES=(tests/fuzz/catalogue_fuzz.cc launcher_web/patch/db.cc launcher_web/patch/db_variable.cc
              launcher_web/patch/delta_chain.cc launcher_web/patch/patch_paths.cc
              launcher_web/patch/ini_document.cc
              platform/text.cc platform/paths.cc platform/file.cc)
FUZZ_LIBS=(-lsqlite3)

fuzz_seed() {  # $1: corpus folder
  printf '1|1|10|Data/A.txt|%s|-1|1|8\n1|2|11|Data/A.txt|%s|1|2|3\n2|1|-1|../../etc/passwd||0|0|0\n3|20261216|5|C:\\\\x|h|20251101|20261216|4\n' \
    aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb > "$1/rows"
  local db
  db=$(mktemp)
  sqlite3 "$db" "create table file_info (id integer primary key, unique_path text unique, path text, property integer);
    create table file_version (id integer, version integer, size integer, hash text);
    create table file_size (id integer, org_ver integer, new_ver integer, size integer);
    insert into file_info values (1, 'a', 'A', 0); insert into file_version values (1, 1, 3, 'x');
    insert into file_size values (1, -1, 1, 2);"
  cp "$db" "$1/database"
  rm -f "$db"
}
