#!/usr/bin/env bash
# Builds the Debian package of one build tree's program and finish command:
#   build-deb.sh PROGRAM BUILD_DIR VERSION PROCESSOR STRIP
# (fieldsplit-finish is taken from beside PROGRAM).
# It writes BUILD_DIR/fieldsplit_VERSION_ARCH.deb, byte for byte the same for
# the same program and commit: every date in it is SOURCE_DATE_EPOCH, taken
# from the commit unless it is set.
set -euo pipefail
program=$1 build=$2 version=$3 processor=$4 strip=$5
here=$(cd "$(dirname "$0")" && pwd)
source=$(dirname "$here")

case $processor in
  x86_64) arch=amd64 ;;
  aarch64) arch=arm64 ;;
  *) arch=$processor ;;
esac
if [ -z "${SOURCE_DATE_EPOCH:-}" ]; then
  SOURCE_DATE_EPOCH=$(git -C "$source" log -1 --format=%ct 2>/dev/null ||
                      stat -c %Y "$here/changelog")
fi
export SOURCE_DATE_EPOCH

root=$build/deb-root
rm -rf "$root"
install -d -m 0755 "$root/DEBIAN" "$root/usr/bin" "$root/usr/share/man/man1" \
  "$root/usr/share/doc/fieldsplit"
install -m 0755 "$program" "$root/usr/bin/fieldsplit"
install -m 0755 "$(dirname "$program")/fieldsplit-finish" "$root/usr/bin/fieldsplit-finish"
# What dh_strip keeps of a program: no symbols, no compiler comment.
for binary in fieldsplit fieldsplit-finish; do
  "$strip" --remove-section=.comment --remove-section=.note "$root/usr/bin/$binary"
done
for page in fieldsplit fieldsplit-finish fieldsplit-slurm; do
  gzip -9n <"$source/docs/$page.1" >"$root/usr/share/man/man1/$page.1.gz"
  chmod 0644 "$root/usr/share/man/man1/$page.1.gz"
done
gzip -9n <"$here/changelog" >"$root/usr/share/doc/fieldsplit/changelog.gz"
# The README and its guides, laid out as in the source so that their links
# and pictures land.
doc=$root/usr/share/doc/fieldsplit
install -d -m 0755 "$doc/docs/img" "$doc/docs/bench"
install -m 0644 "$source/README.md" "$doc/"
install -m 0644 "$source"/docs/*.md "$source"/docs/*.1 "$doc/docs/"
install -m 0644 "$source"/docs/img/*.png "$doc/docs/img/"
install -m 0644 "$source/docs/bench/plot.svg" "$doc/docs/bench/"
install -m 0644 "$here/copyright" "$root/usr/share/doc/fieldsplit/copyright"
# The cluster scripts, where Debian puts a package's examples.
install -d -m 0755 "$root/usr/share/doc/fieldsplit/examples/slurm"
slurm=$root/usr/share/doc/fieldsplit/examples/slurm
sed '1s|^#!/usr/bin/env python3$|#!/usr/bin/python3|' "$source/contrib/slurm/fieldsplit-slurm" \
  >"$slurm/fieldsplit-slurm"
chmod 0755 "$slurm/fieldsplit-slurm"
install -m 0755 "$source/contrib/slurm/fieldsplit-slurm-task" "$slurm/"
install -d -m 0755 "$slurm/fieldsplit_slurm"
install -m 0644 "$source"/contrib/slurm/fieldsplit_slurm/*.py "$slurm/fieldsplit_slurm/"
chmod 0644 "$root/usr/share/doc/fieldsplit/changelog.gz"

# The libraries the program needs, and the package versions that provide
# them, as dpkg-shlibdeps reads them off the program. A cross build's
# libraries live under /usr/<triple>, where Debian's cross packages put them.
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
mkdir "$scratch/debian"
printf 'Source: fieldsplit\n\nPackage: fieldsplit\nArchitecture: any\n' >"$scratch/debian/control"
triple=$(find /usr -maxdepth 1 -name "$processor-linux-gnu*" -print -quit)
search=()
[ -n "$triple" ] && [ "$arch" != "$(dpkg --print-architecture)" ] && search=(-l"$triple/lib")
depends=$(cd "$scratch" && dpkg-shlibdeps -O "${search[@]}" -e "$root/usr/bin/fieldsplit" \
            -e "$root/usr/bin/fieldsplit-finish" 2>"$scratch/err" |
          sed -n 's/^shlibs:Depends=//p') || { cat "$scratch/err" >&2; exit 1; }
# Debian's cross packages stand for the target's own libraries.
depends=$(echo "$depends" | sed -e "s/-$arch-cross//g" -e "s/:$arch//g")
[ -n "$depends" ] || { echo "build-deb.sh: no dependencies found for the program" >&2; exit 1; }
# The cluster scripts among the examples are Python.
depends="$depends, python3"

# As dpkg-gencontrol counts it: each file in KiB rounded up, each directory 1.
size=$(cd "$root" && find usr \( -type f -printf '%s\n' \) -o \( -type d -printf '1024\n' \) |
       awk '{ kib += int(($1 + 1023) / 1024) } END { print kib }')
sed -e "s/@VERSION@/$version/" -e "s/@ARCH@/$arch/" -e "s/@SIZE@/$size/" \
    -e "s/@DEPENDS@/$depends/" "$here/control.in" >"$root/DEBIAN/control"
(cd "$root" && find usr -type f | LC_ALL=C sort | xargs md5sum) >"$root/DEBIAN/md5sums"
chmod 0644 "$root/DEBIAN/control" "$root/DEBIAN/md5sums"
find "$root" -exec touch -h -d "@$SOURCE_DATE_EPOCH" {} +

deb=$build/fieldsplit_${version}_${arch}.deb
dpkg-deb --root-owner-group -Zxz --build "$root" "$deb" >/dev/null
echo "$deb"
