# The .reg reader: registry files are written by installers and users.
FUZZ_SOURCES=(tests/fuzz/registry_fuzz.cc platform/registry.cc platform/text.cc platform/paths.cc
              platform/file.cc)

fuzz_seed() {  # $1: corpus folder
  printf 'Windows Registry Editor Version 5.00\r\n\r\n[HKEY_CURRENT_USER\\Software\\Orna]\r\n@="default"\r\n"Path"="C:\\\\Games\\\\Orna"\r\n"N"=dword:00000010\r\n"B"=hex(b):01,02,03,04,05,06,07,08\r\n"M"=hex(7):41,00,00,00\r\n' > "$1/user.reg"
}
