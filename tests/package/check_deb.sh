#!/usr/bin/env bash
# Builds the .deb, unpacks it into a scratch root, checks what it holds and
# what it depends on, and runs the installed program on a sample tree.
set -euo pipefail
build=$1
sample_tool=$2
work=$build/package-check
rm -rf "$work"
mkdir -p "$work"
cpack -G DEB --config "$build/CPackConfig.cmake" -B "$work" >"$work/cpack.log"
deb=$(ls "$work"/fieldsplit_*.deb)

depends=$(dpkg-deb -f "$deb" Depends || true)
echo "Depends: $depends"
extra=$(echo "$depends" | tr ',' '\n' | sed 's/(.*)//; s/ //g' | grep -v -E '^(libc6|libstdc\+\+6)$' || true)
[ -z "$extra" ] || { echo "unexpected dependencies: $extra"; exit 1; }
[ -n "$(dpkg-deb -f "$deb" Maintainer)" ] || { echo "no Maintainer field"; exit 1; }

dpkg-deb -x "$deb" "$work/root"
test -x "$work/root/usr/bin/fieldsplit"
test -f "$work/root/usr/share/man/man1/fieldsplit.1"
man -l "$work/root/usr/share/man/man1/fieldsplit.1" >/dev/null

"$sample_tool" "$work/sample"
cd "$work"
status=0
"$work/root/usr/bin/fieldsplit" sample -v >"$work/out" || status=$?
[ "$status" -eq 0 ] || { echo "installed program exited $status"; cat "$work/out"; exit 1; }
for f in frame1.even.bmp frame1.odd.bmp shots/take1.even.bmp shots/night/take2.odd.bmp; do
  test -s "$work/sample/$f" || { echo "missing output $f"; exit 1; }
done
echo "installed program split the sample"
