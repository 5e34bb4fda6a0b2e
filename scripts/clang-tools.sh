# Shared by scripts/fuzz.sh and scripts/sanitize.sh: makes sure clang with its
# sanitizer and libFuzzer run-times, and the libraries the core builds
# against, are there. Installs missing Debian packages when root; otherwise
# prints the command to run and stops.

install_or_explain() {  # caller package...
  local who=$1
  shift
  if [ "$(id -u)" = 0 ] && command -v apt-get >/dev/null 2>&1; then
    echo "$who: installing $*"
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -qq
    apt-get install -y -qq "$@" >/dev/null
  else
    {
      echo "$who: missing system packages: $*"
      echo "$who: install them with:"
      echo
      echo "    sudo apt-get install -y $*"
      echo
    } >&2
    exit 1
  fi
}

need_clang() {  # caller
  local missing=()
  command -v clang++ >/dev/null 2>&1 || missing+=(clang)
  # libFuzzer and the sanitizer run-times of the installed clang.
  if ! compgen -G "/usr/lib/llvm-*/lib/clang/*/lib/linux/libclang_rt.fuzzer-x86_64.a" >/dev/null; then
    local version
    version=$(clang++ --version 2>/dev/null | sed -n 's/.*clang version \([0-9]*\).*/\1/p' | head -1)
    missing+=("libclang-rt-${version:-14}-dev")
  fi
  command -v cmake >/dev/null 2>&1 || missing+=(cmake)
  [ "${#missing[@]}" -eq 0 ] || install_or_explain "$1" "${missing[@]}"
}

need_core_packages() {  # caller
  # The core's own packages are scripts/setup.sh's to install.
  if ! node scripts/native-deps.js lodepng-cache >/dev/null || [ ! -e /usr/include/nlohmann/json.hpp ] ||
     [ ! -e /usr/include/gtest/gtest.h ]; then
    bash scripts/setup.sh
  fi
}
