#!/usr/bin/env bash
# Checks the Windows zip a build tree made: check_zip.sh BUILD_DIR SOURCE_DIR
# PRESET. It holds the program, the README with every picture the README
# shows, and the manual; a second build of the same commit in a fresh tree
# gives the same zip, byte for byte.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=$1 source=$2 preset=$3
zip=$(ls "$build"/fieldsplit-*-windows-x86_64.zip)
name=$(basename "$zip" .zip)
echo "zip: $zip"
members=$(cmake -E tar tf "$zip")
echo "$members"
for member in fieldsplit.exe fieldsplit-finish.exe README.md LICENSE fieldsplit.txt \
  fieldsplit-finish.txt; do
  grep -qx "$name/$member" <<<"$members" || { echo "missing from the zip: $member"; exit 1; }
done
for picture in $(grep -o '([^)]*\.png)' "$source/README.md" | tr -d '()'); do
  grep -qx "$name/$picture" <<<"$members" || { echo "the README shows $picture, not in the zip"; exit 1; }
done
while IFS= read -r guide; do
  grep -qx "$name/$guide" <<<"$members" || { echo "the README links $guide, not in the zip"; exit 1; }
done < <(grep -o '](docs/[^)#]*' "$source/README.md" | cut -c3-)

"$here/reproduce.sh" "$build" "$source" "$preset" zip "$name.zip"
