#!/usr/bin/env bash
# Installs the Debian packages of one use of the project, and what is missing only:
#   scripts/bootstrap.sh run    building the library and running the run program (scripts/run.sh)
#   scripts/bootstrap.sh room   that, and the room stand-in of scripts/room.sh
#   scripts/bootstrap.sh [all]  building and testing everything (scripts/test.sh)
# Idempotent and non-interactive; prints what it installs. Run as root (or with sudo available).
set -euo pipefail

# Building the library and the run program, and running them (room roles included).
RUN_PACKAGES=(
  build-essential cmake ninja-build pkg-config python3
  nlohmann-json3-dev libssl-dev libvpx-dev libjpeg62-turbo-dev libturbojpeg0-dev
  libboost1.81-dev libcurl4-openssl-dev libspdlog-dev libfmt-dev linux-libc-dev
  libgstreamer1.0-dev libgstreamer-plugins-base1.0-dev libgstreamer-plugins-bad1.0-dev
  gstreamer1.0-plugins-base gstreamer1.0-plugins-good gstreamer1.0-plugins-bad gstreamer1.0-nice libnice-dev
)
# The room stand-in (tests/room/standin) as a local room.
ROOM_PACKAGES=(python3-websockets python3-aiortc openssl)
# Tests, fuzzing, formatting, benchmarks and the stand-in's own tests. lld links the sanitizer
# builds' large test programs several times faster than ld.bfd; ccache lets a build folder made
# again reuse compiled objects (CMakeLists.txt).
TEST_PACKAGES=(
  git clang clang-format libclang-rt-14-dev lld ccache
  libgtest-dev libgmock-dev libbenchmark-dev
  python3-pytest python3-pip python3-venv iproute2 iptables util-linux
  python3-gi gir1.2-gstreamer-1.0 gir1.2-gst-plugins-base-1.0 gir1.2-gst-plugins-bad-1.0
)

set_name="${1:-all}"
case "$set_name" in
  run) PACKAGES=("${RUN_PACKAGES[@]}") ;;
  room) PACKAGES=("${RUN_PACKAGES[@]}" "${ROOM_PACKAGES[@]}") ;;
  all) PACKAGES=("${RUN_PACKAGES[@]}" "${ROOM_PACKAGES[@]}" "${TEST_PACKAGES[@]}") ;;
  -h | --help) sed -n '2,6p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
  *) echo "bootstrap: unknown set '$set_name' (run, room or all)" >&2; exit 2 ;;
esac

# One dpkg-query for all of them: each installed package prints its name; the rest are
# missing (dpkg-query fails when some are unknown, which is expected here).
declare -A installed=()
while read -r name status; do
  [ "$status" = "installed" ] && installed["${name%%:*}"]=1
done < <(dpkg-query -W -f='${Package} ${db:Status-Status}\n' "${PACKAGES[@]}" 2>/dev/null || true)
missing=()
for p in "${PACKAGES[@]}"; do
  [ -n "${installed[$p]:-}" ] || missing+=("$p")
done

if [ ${#missing[@]} -eq 0 ]; then
  echo "bootstrap: all ${#PACKAGES[@]} packages of '$set_name' present"
  exit 0
fi

echo "bootstrap: installing ${#missing[@]} Debian package(s) of '$set_name' with their" \
  "dependencies (some minutes on a fresh machine):"
printf 'bootstrap:   %s\n' "${missing[@]}"
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
echo "bootstrap: apt-get update"
$SUDO apt-get update -q
echo "bootstrap: apt-get install"
# apt's own lines (Get, Unpacking, Setting up) are the progress.
$SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
echo "bootstrap: done, ${#missing[@]} package(s) installed"
