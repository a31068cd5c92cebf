#!/usr/bin/env bash
# Runs the end-to-end suite of a native build tree and the finish command's
# suite with their working folders on each file system that frames are kept
# on: ext4, xfs, btrfs and tmpfs, exFAT and NTFS through FUSE, and sshfs over
# an SFTP server of its own on a pair of pipes. Everything it mounts, attaches
# or starts is undone on the way out, also when a case fails. Where this
# machine cannot mount, it says so and does nothing.
#
# Usage: [MATRIX_SUITES="e2e finish"] matrix.sh BUILD-TREE [FILE-SYSTEM...]
set -uo pipefail

build=$(cd "$1" && pwd) || exit 2
shift
wanted=("$@")
[ ${#wanted[@]} -gt 0 ] || wanted=(ext4 xfs btrfs tmpfs exfat ntfs sshfs)
read -r -a suites <<<"${MATRIX_SUITES:-e2e finish}"
suite="$build/fieldsplit_e2e_tests"
finish_suite="$(cd "$(dirname "$0")/../finish" && pwd)/finish_test.py"
for s in "${suites[@]}"; do
  case $s in
    e2e) [ -x "$suite" ] || { echo "matrix: no end-to-end suite in $build" >&2; exit 2; } ;;
    finish) [ -x "$build/fieldsplit-finish" ] || { echo "matrix: no fieldsplit-finish in $build" >&2; exit 2; } ;;
    *) echo "matrix: unknown suite $s" >&2; exit 2 ;;
  esac
done

if [ "$(id -u)" -ne 0 ] || [ ! -e /dev/loop-control ] || [ ! -c /dev/fuse ]; then
  echo "matrix: not run: mounting needs root, /dev/loop-control and /dev/fuse"
  exit 0
fi

work=$(mktemp -d /tmp/fieldsplit-fs-XXXXXX)
# Open to other users' lookups: the finish suite runs a case as nobody.
chmod 755 "$work"
mounts=()   # unmounted in reverse order
loops=()
sftp_pids=()  # sshfs and its SFTP server
pids=()     # the suites, while they run
# shellcheck disable=SC2317  # run by the trap
cleanup() {
  local i
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null; done
  for ((i = ${#mounts[@]} - 1; i >= 0; i--)); do
    umount "${mounts[i]}" 2>/dev/null || umount -l "${mounts[i]}" 2>/dev/null
  done
  for loop in "${loops[@]}"; do losetup -d "$loop" 2>/dev/null; done
  for pid in "${sftp_pids[@]}"; do kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null; done
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# A loop device over a fresh sparse image of 1 GiB.
attach() {
  truncate -s 1G "$work/$1.img" && losetup --find --show "$work/$1.img"
}

# Mounts file system $1 at $work/$1; prints nothing on success.
mount_one() {
  local fs=$1 dir=$work/$1 dev
  mkdir -p "$dir"
  case $fs in
    tmpfs)
      mount -t tmpfs -o size=1g tmpfs "$dir" || return 1 ;;
    ext4 | xfs | btrfs)
      dev=$(attach "$fs") || return 1
      loops+=("$dev")
      case $fs in
        ext4) mkfs.ext4 -q -F "$dev" ;;
        xfs) mkfs.xfs -q -f "$dev" ;;
        btrfs) mkfs.btrfs -q -f "$dev" >/dev/null ;;
      esac || return 1
      mount "$dev" "$dir" || return 1 ;;
    exfat)
      dev=$(attach "$fs") || return 1
      loops+=("$dev")
      mkfs.exfat "$dev" >/dev/null || return 1
      mount.exfat-fuse "$dev" "$dir" >/dev/null 2>&1 || return 1 ;;
    ntfs)
      dev=$(attach "$fs") || return 1
      loops+=("$dev")
      mkntfs -Q -F "$dev" >/dev/null 2>&1 || return 1
      ntfs-3g "$dev" "$dir" || return 1 ;;
    sshfs)
      mount_sshfs "$dir" || return 1 ;;
    *)
      echo "matrix: unknown file system $fs" >&2
      return 1 ;;
  esac
  mounts+=("$dir")
}

# sshfs over OpenSSH's SFTP server, the one sshd runs for it, on a pair of
# pipes (sshfs -o passive) instead of an ssh connection: every request and
# answer is the same, only not encrypted and carried through no ssh or sshd
# process, which took half the CPU of this file system's suites.
mount_sshfs() {  # mount point
  local server i
  for server in /usr/lib/openssh/sftp-server /usr/lib/sftp-server; do
    [ -x "$server" ] && break
  done
  mkdir -p "$work/export"
  mkfifo "$work/to-server" "$work/to-client" || return 1
  "$server" <"$work/to-server" >"$work/to-client" &
  sftp_pids+=($!)
  # The server's input is opened first on both sides, or each open would
  # wait for the other's.
  sshfs -f -o passive "lab:$work/export" "$1" >"$work/to-server" <"$work/to-client" &
  sftp_pids+=($!)
  for i in $(seq 100); do
    mountpoint -q "$1" && return 0
    kill -0 "${sftp_pids[-1]}" 2>/dev/null || break
    sleep 0.05
  done
  echo "matrix: sshfs did not mount over $server" >&2
  return 1
}

# The suites run side by side, each file system's split into shards: they
# wait on FUSE daemons and disks far more than on the CPU, and NTFS alone
# would take minutes.
shards_of() {
  case $1 in
    ntfs) echo 4 ;;
    sshfs | exfat) echo 2 ;;
    *) echo 1 ;;
  esac
}

# Through FUSE every call is a round trip to a daemon: the randomized stress
# cases make fewer trials there, each checking the same things, as under an
# emulator or Wine. The kernel's own file systems run them in full.
stress_of() {
  case $1 in
    exfat | ntfs | sshfs) echo light ;;
    *) echo full ;;
  esac
}

status=0
mounted=()
for fs in "${wanted[@]}"; do
  if mount_one "$fs"; then
    mounted+=("$fs")
  else
    echo "matrix: could not mount $fs"
    status=1
  fi
done
failed=$((${#wanted[@]} - ${#mounted[@]}))

# The finish suite's kills and races are its own logic, tried in full on
# the local disks; through FUSE a few trials show what the file system adds,
# at a third of the time.
finish_trials_of() {
  case $1 in
    exfat | ntfs | sshfs) echo FIELDSPLIT_KILL_TRIALS=3 FIELDSPLIT_RACE_TRIALS=1 ;;
    *) echo FIELDSPLIT_KILL_TRIALS=10 FIELDSPLIT_RACE_TRIALS=3 ;;
  esac
}

# Each suite's report is $work/FS.PART.xml, its output $work/FS.PART.log.
wants() { [[ " ${suites[*]} " == *" $1 "* ]]; }
for fs in "${mounted[@]}"; do
  mkdir -p "$work/$fs/tmp"
  n=$(shards_of "$fs")
  wants e2e || n=0
  for ((i = 0; i < n; i++)); do
    TMPDIR=$work/$fs/tmp FIELDSPLIT_FILE_SYSTEM=$fs FIELDSPLIT_STRESS=$(stress_of "$fs") \
      GTEST_TOTAL_SHARDS=$n GTEST_SHARD_INDEX=$i \
      "$suite" --gtest_brief=1 --gtest_output="xml:$work/$fs.$i.xml" >"$work/$fs.$i.log" 2>&1 &
    pids+=($!)
  done
  if wants finish; then
    read -r -a trials <<<"$(finish_trials_of "$fs")"
    env TMPDIR="$work/$fs/tmp" FIELDSPLIT_FILE_SYSTEM="$fs" "${trials[@]}" python3 "$finish_suite" \
      --fieldsplit "$build/fieldsplit" --finish "$build/fieldsplit-finish" \
      --finish-faults "$build/fieldsplit_finish_faults" \
      --report "$work/$fs.finish.xml" >"$work/$fs.finish.log" 2>&1 &
    pids+=($!)
  fi
done
for pid in "${pids[@]}"; do
  wait "$pid" || status=1
done
pids=()

passed=0
for fs in "${mounted[@]}"; do
  echo
  echo "=== ${suites[*]} on $fs ==="
  for log in "$work/$fs".*.log; do
    # unittest names each failure under a rule of '=' before its summary.
    if [[ $log == *.finish.log ]] && grep -q '^=====' "$log"; then
      sed -n '/^=====/,$p' "$log" | tail -n 200
    else
      tail -n 40 "$log"
    fi
  done
  # A suite that wrote no report (it died, or never started) counts as one
  # failed case.
  read -r t f skipped < <(python3 - "$work/$fs".*.log <<'PY'
import sys, xml.etree.ElementTree as ET
cases, lost = [], 0
for log in sys.argv[1:]:
    try:
        cases += ET.parse(log[:-len(".log")] + ".xml").getroot().findall(".//testcase")
    except Exception:
        lost += 1
bad = lost + sum(1 for c in cases if c.find("failure") is not None or c.find("error") is not None)
skipped = [c.get("classname") + "." + c.get("name") for c in cases if c.find("skipped") is not None]
print(len(cases) + lost, bad, ",".join(skipped) or "none")
PY
)
  echo "matrix: $fs: $((t - f)) of $t cases passed; skipped: ${skipped//,/, }"
  passed=$((passed + t - f))
  failed=$((failed + f))
done
total=$((passed + failed))
pct=100
[ "$total" -gt 0 ] && pct=$((passed * 100 / total))
echo
echo "$pct% tests passed, $failed tests failed out of $total"
exit $status
