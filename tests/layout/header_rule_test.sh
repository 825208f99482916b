#!/usr/bin/env bash
# The desktop adapter is the only place that sees GTK, WebKit or X11: its folder
# (launcher_web/gtk/) and its tests (tests/gtk/). Everything else stays testable without a
# display. Fails, naming the lines, when a header of those libraries is included or their
# pkg-config modules are linked anywhere else.
#   header_rule_test.sh SOURCE_ROOT    check the tree
#   header_rule_test.sh --self-test    check that the rule catches what it must
set -uo pipefail

include_pattern='^[[:space:]]*#[[:space:]]*include[[:space:]]*[<"](gtk/|gdk/|gdkx\.h|webkit2/|webkit/|JavaScriptCore/|jsc/|X11/)'
module_pattern='(gtk\+-3\.0|gtk4|webkit2gtk|javascriptcoregtk|[^[:alnum:]]x11[^[:alnum:]-]|xrandr|xext)'

check() {
  local root="$1" found=0 file rel hits
  while IFS= read -r -d '' file; do
    rel="${file#"$root"/}"
    case "$rel" in
      launcher_web/gtk/*|tests/gtk/*|bench/gtk/*|tests/layout/*) continue ;;
    esac
    case "$rel" in
      *CMakeLists.txt|*.cmake)
        hits="$(grep -nEi "$module_pattern" "$file" | grep -vE '^[0-9]+:[[:space:]]*#')" ;;
      *)
        hits="$(grep -nE "$include_pattern" "$file")" ;;
    esac
    if [ -n "$hits" ]; then
      sed "s|^|$rel:|" <<<"$hits"
      found=1
    fi
  done < <(find "$root" \( -name '.git' -o -name 'build*' -o -name 'corpus' \) -prune -o -type f \
             \( -name '*.h' -o -name '*.hpp' -o -name '*.c' -o -name '*.cc' -o -name '*.cpp' \
                -o -name 'CMakeLists.txt' -o -name '*.cmake' \) -print0)
  if [ "$found" -ne 0 ]; then
    echo "GTK, WebKit and X11 belong to launcher_web/gtk/ (and its tests/gtk/ and bench/gtk/) only" >&2
    return 1
  fi
  return 0
}

if [ "${1:-}" = "--self-test" ]; then
  tmp="$(mktemp -d)"
  trap 'rm -rf "$tmp"' EXIT
  mkdir -p "$tmp/launcher_web/gtk" "$tmp/launcher_web/serverlist" "$tmp/tests/gtk" "$tmp/platform"
  echo '#include <gtk/gtk.h>' >"$tmp/launcher_web/gtk/window.cc"
  echo '#include <webkit2/webkit2.h>' >"$tmp/tests/gtk/page_test.cc"
  echo 'pkg_check_modules(GTK REQUIRED IMPORTED_TARGET gtk+-3.0)' >"$tmp/launcher_web/gtk/CMakeLists.txt"
  echo '#include "platform/sync.h"' >"$tmp/platform/sync.cc"
  check "$tmp" >/dev/null 2>&1 || { echo "self-test: the adapter's own files were refused"; exit 1; }
  cases=(
    'launcher_web/serverlist/list.cc|#include <gtk/gtk.h>'
    'platform/display.h|  #  include "X11/Xlib.h"'
    'launcher_web/serverlist/view.cc|#include <webkit2/webkit2.h>'
    'launcher_web/diagnostics/CMakeLists.txt|pkg_check_modules(X REQUIRED IMPORTED_TARGET x11)'
    'launcher_web/serverlist/CMakeLists.txt|pkg_check_modules(W REQUIRED webkit2gtk-4.1)'
  )
  for c in "${cases[@]}"; do
    file="${c%%|*}" line="${c#*|}"
    mkdir -p "$tmp/$(dirname "$file")"
    echo "$line" >"$tmp/$file"
    if check "$tmp" >/dev/null 2>&1; then echo "self-test: not caught: $file: $line"; exit 1; fi
    rm -f "$tmp/$file"
  done
  echo "self-test passed"
  exit 0
fi

check "${1:?usage: header_rule_test.sh SOURCE_ROOT | --self-test}" && echo "header rule holds"
