#!/usr/bin/env bash
# Installs, by Debian package name, whatever the build and the tests need and the machine lacks.
set -euo pipefail

packages=(cmake ninja-build g++ gcc clang libclang-rt-14-dev googletest libgtest-dev
  libbenchmark-dev gcc-multilib g++-multilib linux-libc-dev-i386-cross binutils python3
  # The armhf build: Clang cross-compiles against these and qemu-user runs the result. The ARM
  # cross GCC is not among them: it conflicts with gcc-multilib.
  qemu-user libc6-dev-armhf-cross libstdc++-12-dev-armhf-cross libgcc-12-dev-armhf-cross
  binutils-arm-linux-gnueabihf
  # The big-endian run of the core's suite: Clang for 32-bit PowerPC, under qemu-user.
  libc6-dev-powerpc-cross libstdc++-12-dev-powerpc-cross libgcc-12-dev-powerpc-cross
  binutils-powerpc-linux-gnu)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done

if ((${#missing[@]})); then
  echo "setup: installing ${missing[*]}"
  sudo_cmd=()
  [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
  "${sudo_cmd[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends \
    --no-remove \
    "${missing[@]}"
fi
