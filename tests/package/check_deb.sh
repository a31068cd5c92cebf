#!/usr/bin/env bash
# Checks the Debian package a build tree made:
#   check_deb.sh BUILD_DIR SOURCE_DIR PRESET SAMPLE_TOOL [EMULATOR...]
# lintian passes it with no error and no warning; its fields are right; it
# holds the README and its guides, with every link landing; the program it
# installs into a scratch root splits the sample (under the emulator, for
# another architecture); and a second build of the same commit in a fresh
# tree gives the same package, byte for byte.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=$1 source=$2 preset=$3 sample_tool=$4
shift 4
emulator=("$@")
deb=$(ls "$build"/fieldsplit_*.deb)
echo "package: $deb"

# lintian leaves its ELF caches in its temporary folder: give it one here.
lint_tmp=$build/lintian-tmp
rm -rf "$lint_tmp"
mkdir -p "$lint_tmp"
TMPDIR=$lint_tmp lintian --fail-on error,warning --tag-display-limit 0 "$deb" || {
  echo "lintian found errors or warnings"; exit 1; }
rm -rf "$lint_tmp"

field() { dpkg-deb -f "$deb" "$1"; }
echo "Depends: $(field Depends)"
field Depends | grep -q '^libc6 (>= ' || { echo "Depends does not name libc6"; exit 1; }
extra=$(field Depends | tr ',' '\n' | sed 's/(.*)//; s/ //g' |
        grep -v -E '^(libc6|libgcc-s1|libstdc\+\+6|python3)$' || true)
[ -z "$extra" ] || { echo "unexpected dependencies: $extra"; exit 1; }
case "$deb" in *"_$(field Architecture).deb") ;; *) echo "Architecture field disagrees"; exit 1 ;; esac

work=$build/package-check
rm -rf "$work"
mkdir -p "$work"
dpkg-deb -x "$deb" "$work/root"
test -x "$work/root/usr/bin/fieldsplit"
test -f "$work/root/usr/share/doc/fieldsplit/copyright"
zcat "$work/root/usr/share/doc/fieldsplit/changelog.gz" | grep -q '^fieldsplit ('
for page in fieldsplit fieldsplit-finish fieldsplit-slurm; do
  man -l "$work/root/usr/share/man/man1/$page.1.gz" >/dev/null
done
test -x "$work/root/usr/bin/fieldsplit-finish"
# The README and every guide it links, whose links and pictures all land.
doc=$work/root/usr/share/doc/fieldsplit
mapfile -t guides < <(grep -o '](docs/[^)#]*\.md' "$source/README.md" | cut -c3- | sort -u)
[ ${#guides[@]} -gt 0 ] || { echo "the README links no guide"; exit 1; }
for guide in README.md "${guides[@]}"; do
  test -f "$doc/$guide" || { echo "not in the package: $guide"; exit 1; }
done
python3 "$here/check_links.py" "$doc/README.md" "${guides[@]/#/$doc/}"
slurm=$work/root/usr/share/doc/fieldsplit/examples/slurm
for script in fieldsplit-slurm fieldsplit-slurm-task; do
  test -x "$slurm/$script"
done
# The supervisor finds its state module beside it, installed.
said=$("$slurm/fieldsplit-slurm" --status "$work" 2>&1 || true)
grep -q "not a fieldsplit-slurm state folder" <<<"$said"

"${emulator[@]}" "$sample_tool" "$work/sample"
cd "$work"
status=0
"${emulator[@]}" "$work/root/usr/bin/fieldsplit" sample -v >"$work/out" || status=$?
[ "$status" -eq 0 ] || { echo "installed program exited $status"; cat "$work/out"; exit 1; }
for f in frame1.even.bmp frame1.odd.bmp shots/take1.even.bmp shots/night/take2.odd.bmp; do
  test -s "$work/sample/$f" || { echo "missing output $f"; exit 1; }
done
echo "installed program split the sample"
if [ ${#emulator[@]} -eq 0 ]; then
  "$work/root/usr/bin/fieldsplit-finish" sample >"$work/out"
  grep -qx 'fieldsplit-finish: 0 split now, 0 renamed, [1-9][0-9]* complete before, 0 still failing' "$work/out" ||
    { echo "installed finish command:"; cat "$work/out"; exit 1; }
  echo "installed finish command found the sample complete"
fi

"$here/reproduce.sh" "$build" "$source" "$preset" deb "$(basename "$deb")"
