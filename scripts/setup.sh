#!/usr/bin/env bash
# Installs, by Debian package name, whatever the build and the tests need and the machine lacks.
# Further package names on the command line are installed too (the benchmarks' yardsticks).
# apt is never allowed to remove a package to make room: a machine whose installed packages
# conflict with one of ours (gcc-multilib against the ARM cross compilers on some releases)
# stops here with the reason instead of losing its other tools.
# Usage: scripts/setup.sh [PACKAGE...]
set -euo pipefail

packages=(cmake ninja-build g++ gcc clang libclang-rt-14-dev googletest libgtest-dev
  libbenchmark-dev gcc-multilib g++-multilib linux-libc-dev-i386-cross binutils python3 help2man
  # The armhf build: Clang cross-compiles against these and qemu-user runs the result. The ARM
  # cross GCC is not among them: it conflicts with gcc-multilib.
  qemu-user libc6-dev-armhf-cross libstdc++-12-dev-armhf-cross libgcc-12-dev-armhf-cross
  binutils-arm-linux-gnueabihf
  # The big-endian run of the core's suite: Clang for 32-bit PowerPC, under qemu-user.
  libc6-dev-powerpc-cross libstdc++-12-dev-powerpc-cross libgcc-12-dev-powerpc-cross
  binutils-powerpc-linux-gnu
  # The GStreamer plugin and its pipeline tests (qtdemux is in plugins-good, gst-play-1.0 in
  # plugins-base-apps). Never a package that bundles another decoder library
  # (gstreamer1.0-libav, -plugins-ugly, -plugins-bad).
  gstreamer1.0-tools gstreamer1.0-plugins-base gstreamer1.0-plugins-base-apps
  gstreamer1.0-plugins-good libgstreamer1.0-dev libgstreamer-plugins-base1.0-dev pkg-config "$@")

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
((${#missing[@]})) || exit 0

echo "setup: installing ${missing[*]}"
sudo_cmd=()
[ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
"${sudo_cmd[@]}" apt-get update -qq
install=("${sudo_cmd[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq
  --no-install-recommends --no-remove)
if ! "${install[@]}" "${missing[@]}"; then
  echo "setup: apt could not install ${missing[*]} without removing installed packages" \
    "(or the packages are unknown); nothing was removed. Its plan:" >&2
  "${sudo_cmd[@]}" apt-get install -s --no-install-recommends "${missing[@]}" 2>&1 |
    grep -E '^(Remv|E:)|conflict|Depends' >&2 || true
  exit 1
fi
