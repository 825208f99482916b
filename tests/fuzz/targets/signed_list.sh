# The signed list of protected files ("CheckHash"): loading, packing and the RSA check.
FUZZ_SOURCES=(tests/fuzz/signed_list_fuzz.cc launcher_web/patch/hash_check_list.cc
              launcher_web/patch/ini_document.cc launcher_web/transfer/file_hash.cc
              platform/text.cc platform/paths.cc platform/file.cc platform/sync.cc)
FUZZ_LIBS=(-lcrypto "-DORNA_FUZZ_KEY=\"$top/keys/publisher_public.der\"")

fuzz_seed() {  # $1: corpus folder
  sed -n '/^\[CheckHash\]/,$p' version.ini | tail -n +2 > "$1/version-list"
  printf 'count=1\nhash=00\nsignature=0g\nfile0=a\nvalue0=0\n' > "$1/bad-hex"
}
