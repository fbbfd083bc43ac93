#!/usr/bin/env bash
# Installs the build into a scratch prefix and decodes the bundled sample with the installed
# alac-decode, with no path given: the tool must find the module and the platform library
# relative to itself. Then the same from the prefix moved elsewhere, and from a copy of the
# build tree's own layout. In each tree the found module is then replaced by an empty file,
# which must fail the load under that tree's path: the build's own libraries, still in place,
# must not have been what was loaded. An option and the environment still win over the tree.
# Usage: install_test.sh CMAKE BUILD_DIR SOURCE_DIR
set -euo pipefail
cmake=$1
build=$2
source=$3
sample=$source/samples/arpeggio
unset ALAC_DEC_MODULE ALAC_PLATFORM_LIB

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

fail() {
  echo "install test: $*" >&2
  exit 1
}

# decodes_sample TOOL INPUT [ARGS...]: the decoded WAV equals the sample's.
decodes_sample() {
  local tool=$1 input=$2
  shift 2
  "$tool" -f "$@" "$input" "$work/out.wav" > "$work/log" 2>&1 || fail "$tool $* failed: $(cat "$work/log")"
  cmp -s "$work/out.wav" "$sample.wav" || fail "$tool decoded $input differently"
}

# refuses_broken_module TOOL INPUT MODULE: with MODULE emptied, the load fails naming it.
refuses_broken_module() {
  local tool=$1 input=$2 module=$3 status=0
  cp "$module" "$work/module.keep"
  : > "$module"
  "$tool" -f "$input" "$work/out.wav" > "$work/log" 2>&1 || status=$?
  [ "$status" -eq 5 ] || fail "$tool loaded something other than $module (status $status)"
  grep -qF "$module" "$work/log" || fail "$tool did not name $module: $(cat "$work/log")"
  # The environment and the option name a module elsewhere and win over the tree's.
  ALAC_DEC_MODULE=$work/module.keep decodes_sample "$tool" "$input"
  decodes_sample "$tool" "$input" --module "$work/module.keep"
  mv "$work/module.keep" "$module"
}

prefix=$work/prefix
"$cmake" --install "$build" --prefix "$prefix" > "$work/install.log" 2>&1 ||
  fail "cmake --install failed: $(cat "$work/install.log")"
for f in bin/alac-decode bin/alac-encode include/alac_dec_lumo_v2/lumo_v2_api.h \
  include/alac_dec_lumo_v2/tarn_platform.h; do
  [ -f "$prefix/$f" ] || fail "$f not installed"
done
module_dir=$(dirname "$(find "$prefix" -name alac_dec_lumo_v2.so)")
[ -f "$module_dir/libalac_platform.so" ] || fail "the platform library is not beside the module"

decodes_sample "$prefix/bin/alac-decode" "$sample.m4a"
# Encoding with the installed encoder and decoding that with the installed decoder.
"$prefix/bin/alac-encode" "$sample.wav" "$work/again.caf" > /dev/null
decodes_sample "$prefix/bin/alac-decode" "$work/again.caf"

moved=$work/moved
mv "$prefix" "$moved"
module_dir=$moved${module_dir#"$prefix"}
decodes_sample "$moved/bin/alac-decode" "$sample.caf"
refuses_broken_module "$moved/bin/alac-decode" "$sample.caf" "$module_dir/alac_dec_lumo_v2.so"

# The build tree's own layout, copied: the tool in tools/alac-decode/, the libraries in theirs.
tree=$work/tree
for f in tools/alac-decode/alac-decode CAlacDecoder/alac_dec_lumo_v2.so \
  platform/libalac_platform.so; do
  mkdir -p "$tree/$(dirname "$f")"
  cp "$build/$f" "$tree/$f"
done
decodes_sample "$tree/tools/alac-decode/alac-decode" "$sample.m4a"
refuses_broken_module "$tree/tools/alac-decode/alac-decode" "$sample.m4a" \
  "$tree/CAlacDecoder/alac_dec_lumo_v2.so"
echo "install test: installed, moved and copied trees decode the sample"
