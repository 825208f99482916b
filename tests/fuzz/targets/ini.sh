# INI documents: "version.ini" and the other descriptors come from the patch server.
FUZZ_SOURCES=(tests/fuzz/ini_fuzz.cc launcher_web/patch/ini_document.cc platform/text.cc platform/paths.cc)

fuzz_seed() {  # $1: corpus folder
  cp version.ini "$1/version.ini"
  printf '[Download]\r\nVersion=3\r\n[Update]\r\nBaseVersion=2\r\n[Update]\r\nBaseVersion=3\r\n[SxS]\r\nPrefix=a\r\nPrefix=b\r\n' > "$1/update"
  printf '\xff\xfe[\x00D\x00]\x00\n\x00k\x00=\x00v\x00' > "$1/utf16"
}
