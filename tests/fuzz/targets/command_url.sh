# The page command grammar: every navigation of the page passes through it.
FUZZ_SOURCES=(tests/fuzz/command_url_fuzz.cc launcher_web/command_table.cc platform/text.cc)

fuzz_seed() {  # $1: corpus folder
  printf 'command:start_p|1' > "$1/start"
  printf 'Command:set_setting_info|{"use_bg_download":1}' > "$1/setting"
  printf 'http://127.0.0.1/page?command:x|y' > "$1/http"
}
