#!/usr/bin/env bash
# Installs the Debian packages that building, testing and running the library need.
# Idempotent and non-interactive; prints what it installs. Run as root (or with sudo available).
set -euo pipefail

PACKAGES=(
  build-essential cmake ninja-build pkg-config git
  clang clang-format libclang-rt-14-dev
  nlohmann-json3-dev libssl-dev libvpx-dev libjpeg62-turbo-dev libturbojpeg0-dev
  libboost1.81-dev libcurl4-openssl-dev libspdlog-dev libfmt-dev linux-libc-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  libgstreamer1.0-dev libgstreamer-plugins-base1.0-dev libgstreamer-plugins-bad1.0-dev
  gstreamer1.0-plugins-base gstreamer1.0-plugins-good gstreamer1.0-plugins-bad gstreamer1.0-nice libnice-dev
  python3 python3-pytest python3-websockets python3-aiortc openssl iproute2 iptables util-linux
  python3-gi gir1.2-gstreamer-1.0 gir1.2-gst-plugins-base-1.0 gir1.2-gst-plugins-bad-1.0
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  echo "bootstrap: all ${#PACKAGES[@]} packages present"
  exit 0
fi

echo "bootstrap: installing ${#missing[@]} Debian package(s) with their dependencies" \
  "(some minutes on a fresh machine):"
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
