#!/usr/bin/env bash
# Checks the Windows zip a build tree made: check_zip.sh BUILD_DIR SOURCE_DIR
# PRESET. It holds both programs, the Windows note, the README with every
# picture it shows and guide it links, and the manuals, all text with CRLF
# line ends; a second build of the same commit in a fresh tree gives the
# same zip, byte for byte.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=$1 source=$2 preset=$3
zip=$(ls "$build"/fieldsplit-*-windows-x86_64.zip)
name=$(basename "$zip" .zip)
echo "zip: $zip"
members=$(cmake -E tar tf "$zip")
echo "$members"
for member in fieldsplit.exe fieldsplit-finish.exe README-windows.txt README.md LICENSE fieldsplit.txt \
  fieldsplit-finish.txt; do
  grep -qx "$name/$member" <<<"$members" || { echo "missing from the zip: $member"; exit 1; }
done
for picture in $(grep -o '([^)]*\.png)' "$source/README.md" | tr -d '()'); do
  grep -qx "$name/$picture" <<<"$members" || { echo "the README shows $picture, not in the zip"; exit 1; }
done
while IFS= read -r guide; do
  grep -qx "$name/$guide" <<<"$members" || { echo "the README links $guide, not in the zip"; exit 1; }
done < <(grep -o '](docs/[^)#]*' "$source/README.md" | cut -c3-)

# Every text file ends each line with CRLF, and the Windows note shows how
# to run both programs, a pattern quoted.
python3 - "$zip" <<'EOF'
import sys, zipfile
with zipfile.ZipFile(sys.argv[1]) as z:
    for name in z.namelist():
        if name.endswith((".txt", ".md", ".1", "/LICENSE")):
            data = z.read(name)
            bare = data.replace(b"\r\n", b"").count(b"\n")
            if bare or b"\r\n" not in data:
                sys.exit(f"{name}: {bare} lines end without CR")
    note = z.read(next(n for n in z.namelist() if n.endswith("/README-windows.txt"))).decode("ascii")
    for shown in ("fieldsplit.exe ", "fieldsplit-finish.exe ", '"'):
        if shown not in note:
            sys.exit(f"README-windows.txt never shows {shown!r}")
print("text files end their lines with CRLF")
EOF

"$here/reproduce.sh" "$build" "$source" "$preset" zip "$name.zip"
