#!/usr/bin/env bash
# Builds a package a second time, in a fresh tree configured from the same
# preset and the first tree's cached flags (whatever the environment holds
# now), and compares the two byte for byte:
#   reproduce.sh BUILD_DIR SOURCE_DIR PRESET TARGET PACKAGE_FILE_NAME
set -euo pipefail
build=$1 source=$2 preset=$3 target=$4 name=$5
cache() { sed -n "s/^$1:[A-Z]*=//p" "$build/CMakeCache.txt"; }
again=$build/reproduce
log=$build/reproduce.log
rm -rf "$again"
cmake -S "$source" --preset "$preset" -B "$again" -DFIELDSPLIT_TESTS=OFF \
  -DCMAKE_CXX_FLAGS="$(cache CMAKE_CXX_FLAGS)" \
  -DCMAKE_EXE_LINKER_FLAGS="$(cache CMAKE_EXE_LINKER_FLAGS)" \
  -DFIELDSPLIT_CPPFLAGS="$(cache FIELDSPLIT_CPPFLAGS)" >"$log" 2>&1 || { cat "$log"; exit 1; }
cmake --build "$again" --target "$target" -j 8 >>"$log" 2>&1 || { cat "$log"; exit 1; }
cmp "$build/$name" "$again/$name" || { echo "a second build gave another $name"; exit 1; }
echo "a second build gave the same $name, byte for byte"
