#!/usr/bin/env bash
# The project's entry script.
#   ./run.sh demo    install what is missing, build, publish a generated sample game on a
#                    local publisher server and open the launcher on its page, which patches
#                    the player's game folder and starts the game (the stand-in ornagame); the
#                    launcher comes back when it ends (a window on the display, or unattended
#                    under Xvfb with screenshots when there is none; --headless forces that)
#   ./run.sh demo-cli  the same patching from a terminal with the command-line patcher
#   ./run.sh demo-update  the launcher window 1.0 updates itself to 1.1 through a signed installer
#                    (the update dialog, the restart, no offer the second time; --headless forces
#                    a private Xvfb display, --check turns what it shows into assertions)
#   ./run.sh demo-update-probes  the same update between two headless launchers
#   ./run.sh test    install what is missing, check the lock annotations of the libraries and
#                    programs with clang, build with AddressSanitizer and
#                    UndefinedBehaviorSanitizer, fuzz the parsers, run every test
#   ./run.sh build   install what is missing and build the release configuration
#   ./run.sh bench   build the benchmarks in release mode and run them
#   ./run.sh killpoints  the long kill-point run of the crash suite (over 1,000 points on a larger
#                    game; the test command runs a short subset)
set -euo pipefail
cd "$(dirname "$0")"

# Debian packages the build, the tests and the benchmarks need.
PACKAGES=(
  build-essential cmake pkg-config
  googletest libgtest-dev libbenchmark-dev
  libsqlite3-dev sqlite3 libcurl4-openssl-dev curl liblzma-dev xz-utils lzma libssl-dev openssl
  zlib1g-dev libjsoncpp-dev
  nginx-light xdelta3
  clang libclang-rt-14-dev strace
  libcpp-httplib-dev
  libpci-dev pci.ids iso-codes locales llvm lldb-14 python3-lldb-14 gdb
  libxml2-dev libxml2-utils protobuf-compiler libprotobuf-dev util-linux
  libgtk-3-dev libwebkit2gtk-4.1-dev libpng-dev libx11-dev libcairo2-dev libglib2.0-dev-bin
  xvfb xdotool x11-utils imagemagick fonts-dejavu-core
)

install_packages() {
  local missing=()
  for p in "${PACKAGES[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
  done
  if [ ${#missing[@]} -gt 0 ]; then
    echo "installing: ${missing[*]}"
    local sudo=""
    [ "$(id -u)" -eq 0 ] || sudo="sudo"
    $sudo apt-get update -qq
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
  fi
}

jobs() { nproc 2>/dev/null || echo 2; }

case "${1:-test}" in
  test)
    install_packages
    # The lock rules are checked by the compiler: clang with -Wthread-safety -Werror builds the
    # libraries and programs (the tests, which only drive them, run in the sanitizer build below).
    launcher=()
    command -v ccache >/dev/null && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
    CC=clang CXX=clang++ cmake -S . -B build-tsa -DCMAKE_BUILD_TYPE=Debug -DORNA_THREAD_SAFETY=ON \
      -DORNA_BUILD_TESTS=OFF "${launcher[@]}"
    cmake --build build-tsa -j "$(jobs)"
    cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=Debug -DORNA_SANITIZE=ON "${launcher[@]}"
    cmake --build build-asan -j "$(jobs)"
    export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
    export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
    # The parsers of outside input meet a coverage-guided fuzzer for a bounded time first, so that the
    # test runner's summary closes the output.
    FUZZ_SECONDS="${FUZZ_SECONDS:-60}" tests/fuzz/run_fuzz.sh build-fuzz
    ctest --test-dir build-asan --output-on-failure -j "$(jobs)"
    ;;
  demo)
    install_packages
    cmake -S . -B build -DCMAKE_BUILD_TYPE=Release -DORNA_BUILD_TESTS=OFF >/dev/null
    cmake --build build -j "$(jobs)" --target ornasample ornapublish ornaserver ornapatch ornalaunch ornagame
    shift
    exec bash tools/launcher_demo.sh build "$@"
    ;;
  demo-cli)
    install_packages
    cmake -S . -B build -DCMAKE_BUILD_TYPE=Release -DORNA_BUILD_TESTS=OFF >/dev/null
    cmake --build build -j "$(jobs)" --target ornasample ornapublish ornaserver ornapatch
    exec bash tools/demo.sh build
    ;;
  demo-update)
    install_packages
    cmake -S . -B build -DCMAKE_BUILD_TYPE=Release >/dev/null
    cmake --build build -j "$(jobs)" --target ornapublish ornaserver ornainstall
    shift
    exec bash tools/selfupdate_window_demo.sh build "$@"
    ;;
  demo-update-probes)
    install_packages
    cmake -S . -B build -DCMAKE_BUILD_TYPE=Release -DORNA_BUILD_TESTS=ON >/dev/null
    cmake --build build -j "$(jobs)" --target ornapublish ornaserver ornainstall update_probe_10 update_probe_11
    exec bash tools/selfupdate_demo.sh build
    ;;
  build)
    install_packages
    cmake -S . -B build -DCMAKE_BUILD_TYPE=Release
    cmake --build build -j "$(jobs)"
    ;;
  killpoints)
    install_packages
    cmake -S . -B build -DCMAKE_BUILD_TYPE=Release -DORNA_BUILD_TESTS=OFF >/dev/null
    cmake --build build -j "$(jobs)" --target ornasample ornapublish ornaserver ornapatch
    CRASH_JOBS="${CRASH_JOBS:-4}" exec bash tests/crash/crash_test.sh build "${KILLPOINTS_PER_CALL:-100}" large
    ;;
  bench)
    install_packages
    cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release -DORNA_BUILD_TESTS=OFF -DORNA_BUILD_BENCH=ON
    cmake --build build-bench -j "$(jobs)"
    for b in build-bench/bench/*_bench; do [ -x "$b" ] && "$b" build-bench/data; done
    for s in bench/*.sh; do [ -f "$s" ] && bash "$s"; done
    ;;
  *)
    echo "usage: $0 [test|build|bench|killpoints|demo [--headless]|demo-cli|demo-update [--headless] [--check]|demo-update-probes]" >&2
    exit 2
    ;;
esac
