#!/bin/sh
# Inside a guest: an NFS server and a Samba server on the guest's own
# loopback, the export mounted as NFS v3, NFS v4.2 and SMB 3.1.1, and the
# end-to-end suite run with its folders on each mount.
#
#   SUITE=path/to/fieldsplit_e2e_tests SHARES="nfs3 nfs4 smb" FILTER_nfs3=... shares.sh
#
# Each share's report goes to /lab/SHARE.xml and its output to /lab/SHARE.log.
# When FINISH names the finish command's suite (a command line that takes
# --report PATH), it runs on every share at once once the end-to-end suites
# have run, since it waits on the shares' round trips far more than on the
# CPU; its report goes to /lab/SHARE.finish.xml and its output to
# /lab/SHARE.finish.log.
# The two-clients case (two network namespaces, each with its own mount of
# the export) runs when TWO_CLIENTS names a script to run in both; THEN names
# a script to run once everything is mounted (the bench's).
set -u

say() { echo "shares: $*"; }

start_nfs() {
  # A fresh server has no client to wait for: a short grace period, ended at
  # once, or every first lock would wait out the default 90 s.
  modprobe nfsd && modprobe nfsv3 && modprobe nfsv4 || return 1
  echo 10 >/proc/sys/fs/nfs/nlm_grace_period
  mkdir -p /exports/nfs /var/lib/nfs/v4recovery /var/lib/nfs/sm /run/rpcbind
  mount -t tmpfs -o size=768m tmpfs /exports/nfs || return 1
  mount -t nfsd nfsd /proc/fs/nfsd || return 1
  echo "/exports/nfs *(rw,no_root_squash,sync,no_subtree_check,insecure,fsid=0)" >/etc/exports
  rpcbind -w || return 1
  rpc.statd --no-notify || return 1
  exportfs -ra && rpc.mountd && rpc.nfsd --grace-time 10 --lease-time 10 4 || return 1
  echo Y >/proc/fs/nfsd/v4_end_grace 2>/dev/null
}

# Waits until a lock on the mount is granted: the server's grace has ended.
await_locks() {  # dir
  : >"$1/.lock-probe"
  for _ in $(seq 60); do
    flock -n -x "$1/.lock-probe" true 2>/dev/null && { rm -f "$1/.lock-probe"; return 0; }
    sleep 1
  done
  return 1
}

start_smb() {
  mkdir -p /exports/smb /var/lib/samba/private /var/cache/samba /var/log/samba /run/samba
  mount -t tmpfs -o size=768m tmpfs /exports/smb || return 1
  cat >/etc/samba/lab.conf <<CONF
[global]
  server role = standalone server
  interfaces = lo
  bind interfaces only = yes
  smb ports = 445
  server min protocol = SMB3_11
  disable netbios = yes
  load printers = no
  log file = /var/log/samba/%m.log
[share]
  path = /exports/smb
  read only = no
  force user = root
  # A client's FLUSH is an fsync on the server (the default, said here since
  # the program's durability on SMB rests on it).
  strict sync = yes
CONF
  printf 'lab-only\nlab-only\n' | smbpasswd -c /etc/samba/lab.conf -s -a root >/dev/null || return 1
  smbd -D -s /etc/samba/lab.conf || return 1
  modprobe cifs || return 1
  for _ in $(seq 50); do
    [ -S /run/samba/smbd.socket ] 2>/dev/null && break
    nc -z 127.0.0.1 445 2>/dev/null && break
    sleep 0.2
  done
}

mount_share() {  # name dir
  mkdir -p "$2"
  case $1 in
    nfs3) mount -t nfs -o vers=3 127.0.0.1:/exports/nfs "$2" ;;
    nfs4) mount -t nfs -o vers=4.2 127.0.0.1:/ "$2" ;;
    # strictsync (the default; never nostrictsync): a file's fsync sends a FLUSH.
    smb) mount -t cifs //127.0.0.1/share "$2" \
           -o vers=3.1.1,username=root,password=lab-only,nounix,noperm ;;
  esac
}

need_nfs=0
need_smb=0
for share in $SHARES; do
  case $share in nfs*) need_nfs=1 ;; smb) need_smb=1 ;; esac
done
if [ $need_nfs = 1 ] && ! start_nfs; then say "could not start the NFS server"; exit 3; fi
if [ $need_smb = 1 ] && ! start_smb; then say "could not start Samba"; exit 3; fi

status=0
ready=""  # the shares mounted, whose locks are granted
for share in $SHARES; do
  dir=/shares/$share
  if ! mount_share "$share" "$dir"; then
    say "could not mount $share"
    status=3
    continue
  fi
  if ! await_locks "$dir"; then
    say "$share: no lock was granted within a minute"
    status=3
    continue
  fi
  mkdir -p "$dir/tmp"
  filter='*'
  eval "filter=\${FILTER_$share:-*}"
  say "$share: $(grep " $dir " /proc/mounts | cut -d' ' -f3-4)"
  TMPDIR=$dir/tmp FIELDSPLIT_FILE_SYSTEM=$share "$SUITE" --gtest_brief=1 \
    --gtest_filter="$filter" --gtest_output="xml:/lab/$share.xml" >"/lab/$share.log" 2>&1 || status=1
  tail -n 5 "/lab/$share.log"
  ready="$ready $share"
done

if [ -n "${FINISH:-}" ]; then
  pids=""
  for share in $ready; do
    # shellcheck disable=SC2086  # FINISH is a command line
    TMPDIR=/shares/$share/tmp FIELDSPLIT_FILE_SYSTEM=$share $FINISH \
      --report "/lab/$share.finish.xml" >"/lab/$share.finish.log" 2>&1 &
    pids="$pids $!"
  done
  for pid in $pids; do
    wait "$pid" || status=1
  done
  for share in $ready; do
    say "$share: the finish suite: $(tail -n 1 "/lab/$share.finish.log")"
  done
fi

if [ -n "${THEN:-}" ]; then
  sh "$THEN" || status=1
fi

if [ -n "${TWO_CLIENTS:-}" ]; then
  # Two clients, each in a network namespace of its own with its own mount of
  # the export, reaching the server over a veth pair.
  for c in a b; do
    n=$([ $c = a ] && echo 1 || echo 2)
    ip netns add "$c"
    ip link add "host$c" type veth peer name eth0 netns "$c"
    ip addr add "10.9.$n.1/24" dev "host$c"
    ip link set "host$c" up
    ip netns exec "$c" ip addr add "10.9.$n.2/24" dev eth0
    ip netns exec "$c" ip link set eth0 up
    ip netns exec "$c" ip link set lo up
  done
  sh "$TWO_CLIENTS" >/lab/two-clients.log 2>&1 || status=1
  tail -n 5 /lab/two-clients.log
fi
exit $status
