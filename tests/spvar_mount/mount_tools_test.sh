#!/usr/bin/env bash
# The Linux EFI tools (efivar, efibootmgr, mokutil, efitools) against `spvar mount`, as a user
# runs them: each group mounts a store of its own, drives the tools, and checks what they print
# and what the partition then holds (through the mount, after a remount, and with spvar itself).
#
# usage: mount_tools_test.sh GROUP SPVAR SOURCE_DIR WORK_DIR
#   GROUP: files | bootmgr | secureboot | lifecycle | efivarfs | cost | fieldkeys (FIELD_FV: the
#   field volume)
# Exits 77 (skipped) only when the machine has no usable /dev/fuse.
set -uo pipefail

group=$1 spvar=$(realpath "$2") source_dir=$(realpath "$3") work_root=$(realpath -m "$4")
with_efivars=$source_dir/tools/spvar/with-efivars
io="python3 $source_dir/tests/spvar_mount/efivarfs_io.py"
global=8be4df61-93ca-11d2-aa0d-00e098032b8c
db_guid=d719b2cb-3d3a-4596-a3bc-dad00e67656f
vendor=12345678-1234-1234-1234-123456789abc

if [ ! -c /dev/fuse ] || ! { : <>/dev/fuse; } 2>/dev/null; then
  echo "SKIP: this machine has no usable /dev/fuse, so nothing can be mounted"
  exit 77
fi

mkdir -p "$work_root"
work=$(mktemp -d "$work_root/$group.XXXXXX")
mnt=$work/mnt
store=$work/store.bin
mkdir -p "$mnt"
mount_pid= loop= failures=0

cleanup() {
  if grep -q " $mnt " /proc/self/mountinfo; then umount "$mnt" 2>/dev/null || umount -l "$mnt"; fi
  [ -n "$mount_pid" ] && kill -TERM "$mount_pid" 2>/dev/null && wait "$mount_pid" 2>/dev/null
  [ -n "$loop" ] && losetup -d "$loop"
  rm -rf "$work"
}
trap cleanup EXIT

fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}
# expect WHAT EXPECTED ACTUAL
expect() {
  if [ "$2" == "$3" ]; then echo "ok: $1"; else fail "$1: expected [$2], got [$3]"; fi
}
# expect_in WHAT NEEDLE HAYSTACK
expect_in() {
  if [[ "$3" == *"$2"* ]]; then echo "ok: $1"; else fail "$1: [$2] not in [$3]"; fi
}
expect_not_in() {
  if [[ "$3" != *"$2"* ]]; then echo "ok: $1"; else fail "$1: [$2] found in [$3]"; fi
}
mounted() { grep -q " $mnt [^ ]* - fuse\.spvar " /proc/self/mountinfo; }

# Starts spvar mount over the store (extra spvar words after the directory) and waits until the
# file system is there. SIGINT is given back its default, which a shell's background job lacks.
start_mount() {
  env --default-signal=INT "$spvar" --store "$store" mount "$mnt" "$@" >"$work/mount.log" 2>&1 &
  mount_pid=$!
  for _ in $(seq 600); do
    mounted && return 0
    if ! kill -0 "$mount_pid" 2>/dev/null; then
      wait "$mount_pid"
      echo "FAIL: spvar mount ended with $? before the mount was there:"; cat "$work/mount.log"
      exit 1
    fi
    sleep 0.1
  done
  echo "FAIL: no mount on $mnt after 60 s"; cat "$work/mount.log"
  exit 1
}
# Ends the mount by umount or by a signal, and checks that spvar ended cleanly and unmounted.
stop_mount() {
  local how=${1:-umount}
  if [ "$how" = umount ]; then umount "$mnt"; else kill "-$how" "$mount_pid"; fi
  wait "$mount_pid"
  local code=$?
  mount_pid=
  expect "spvar mount ends with 0 after $how" 0 "$code"
  mounted && fail "$mnt is still mounted after $how"
}
tool() { "$with_efivars" "$mnt" "$@" 2>&1; }

# A file of NAME-GUID holding attributes and data, in hex.
file_hex() { $io read "$mnt/$1"; }

group_files() {
  start_mount
  # What efivar reads is what the partition holds: the files, their sizes and contents.
  local listing
  listing=$(EFIVARFS_PATH=$mnt/ efivar -l)
  expect_in "efivar -l lists SetupMode" "$global-SetupMode" "$listing"
  expect_in "efivar -l lists SecureBoot" "$global-SecureBoot" "$listing"
  expect "stat gives 4 attribute bytes and the data" 5 "$(stat -c %s "$mnt/SetupMode-$global")"
  expect "SetupMode reads as BS|RT and 1" 0600000001 "$(file_hex "SetupMode-$global")"
  expect "the GUID in capitals names the same file" 0600000001 "$(file_hex "SetupMode-${global^^}")"
  expect "efivar's GUID-Name order is no file name" ENOENT "$(file_hex "$global-SetupMode")"
  expect "nor is Name-{GUID}" ENOENT "$(file_hex "SetupMode-{$global}")"
  local printed
  printed=$(EFIVARFS_PATH=$mnt/ efivar -p -n "$global-SetupMode")
  expect_in "efivar -p names the attributes" "Runtime Service Access" "$printed"
  expect_in "efivar -p shows the value" "00000000  01 " "$printed"

  # efivar -w creates, overwrites (clearing and restoring the immutable flag) and appends.
  printf 'hello' >"$work/hello"
  printf ' world' >"$work/world"
  EFIVARFS_PATH=$mnt/ efivar -w -n "$vendor-Greeting" -f "$work/hello" -t 7
  expect "efivar -w creates NV|BS|RT hello" 0700000068656c6c6f "$(file_hex "Greeting-$vendor")"
  expect "a vendor variable is immutable" immutable "$($io flags "$mnt/Greeting-$vendor")"
  EFIVARFS_PATH=$mnt/ efivar -w -n "$vendor-Greeting" -f "$work/world" -t 7
  expect "efivar -w replaces the value" 0700000020776f726c64 "$(file_hex "Greeting-$vendor")"
  expect "efivar -w leaves the flag as it was" immutable "$($io flags "$mnt/Greeting-$vendor")"
  EFIVARFS_PATH=$mnt/ efivar -a -n "$vendor-Greeting" -f "$work/hello"
  expect "efivar -a appends" 0700000020776f726c6468656c6c6f "$(file_hex "Greeting-$vendor")"
  expect_in "another spvar run is kept off the store while it is mounted" "another spvar run is using the store" \
    "$("$spvar" --store "$store" get "Greeting-$vendor" 2>&1)"
  EFIVARFS_PATH=$mnt/ efivar -w -n "$vendor-Kept" -f "$work/hello" -t 7

  # The immutable flag guards deletion, as on efivarfs; cleared, unlink deletes the variable.
  expect "unlink of an immutable file" EPERM "$($io unlink "$mnt/Greeting-$vendor")"
  expect "FS_IOC_SETFLAGS clears the flag" ok "$($io setflags "$mnt/Greeting-$vendor" 0)"
  expect "unlink of a mutable file" ok "$($io unlink "$mnt/Greeting-$vendor")"
  expect "the deleted variable is gone" "" "$(ls "$mnt" | grep Greeting)"
  EFIVARFS_PATH=$mnt/ efivar -p -n "$vendor-Greeting" >/dev/null 2>&1 && fail "efivar still finds the deleted variable"

  # A write of attributes and no data deletes; Boot#### and Timeout are mutable from the start.
  expect "efivarfs write of a 2-byte Timeout" ok "$($io write "$mnt/Timeout-$global" 070000000500)"
  expect "Timeout is mutable by default" mutable "$($io flags "$mnt/Timeout-$global")"
  expect "a write of attributes only deletes" ok "$($io write "$mnt/Timeout-$global" 07000000)"
  expect "Timeout is gone" "" "$(ls "$mnt" | grep Timeout)"

  # Refused writes give efivarfs's errno values.
  expect "a write shorter than the attributes" EINVAL "$($io write "$mnt/Short-$vendor" 0700)"
  expect "an unknown attribute bit" EINVAL "$($io write "$mnt/Odd-$vendor" 8700000001)"
  expect "a file name without a GUID" EINVAL "$($io write "$mnt/NoGuid" 0700000001)"
  expect "a 6-byte Timeout (INVALID_PARAMETER)" EINVAL "$($io write "$mnt/Timeout-$global" 07000000050000)"
  expect "SetupMode made writable" ok "$($io setflags "$mnt/SetupMode-$global" 0)"
  expect "a write of read-only SetupMode (WRITE_PROTECTED)" EROFS "$($io write "$mnt/SetupMode-$global" 0600000000)"
  expect "a write of an immutable file" EPERM "$($io write "$mnt/SecureBoot-$global" 0600000001)"
  local big last
  big=07000000$(head -c 4000 /dev/zero | od -An -tx1 -v | tr -d ' \n')
  for i in $(seq 1 16); do
    last=$($io write "$mnt/Fill$i-$vendor" "$big")
    [ "$last" = ok ] || break
  done
  expect "writes past the store's end (OUT_OF_RESOURCES)" ENOSPC "$last"
  local free
  free=$(stat -f -c %f "$mnt")
  [ "$free" -lt 4000 ] || fail "statfs says $free bytes are free in a full store"
  stop_mount
  expect "spvar reads what efivar wrote" hello "$("$spvar" --store "$store" get "Kept-$vendor" 2>&1)"
}

# A GPT disk image on a loop device with one partition, for efibootmgr's device paths.
make_disk() {
  truncate -s 40M "$work/disk.img"
  printf 'label: gpt\nstart=2048, size=65536, type=U\n' | sfdisk -q "$work/disk.img" || { echo "FAIL: sfdisk"; exit 1; }
  loop=$(losetup -f --show -P "$work/disk.img") || { echo "FAIL: no loop device for the disk image"; exit 1; }
  # Without udev the partition may need announcing.
  [ -b "${loop}p1" ] || partx -a "$loop" 2>/dev/null || partx -u "$loop"
  for _ in $(seq 50); do [ -b "${loop}p1" ] && return 0; sleep 0.1; done
  echo "FAIL: ${loop}p1 did not appear"
  exit 1
}

group_bootmgr() {
  make_disk
  start_mount
  local out
  out=$(tool efibootmgr -c -d "$loop" -p 1 -l '\EFI\first\grubx64.efi' -L First)
  expect_in "efibootmgr -c makes Boot0000" "Boot0000* First" "$out"
  tool efibootmgr -q -c -d "$loop" -p 1 -l '\EFI\second\shimx64.efi' -L Second
  out=$(tool efibootmgr -v)
  expect_in "efibootmgr lists the first entry" 'Boot0000* First' "$out"
  expect_in "its device path is the GPT partition" 'HD(1,GPT,' "$out"
  expect_in "its file path" 'File(\EFI\first\grubx64.efi)' "$out"
  expect_in "the new entry goes first" "BootOrder: 0001,0000" "$out"
  tool efibootmgr -q -o 0000,0001
  expect "BootOrder after -o" 0700000000000100 "$(file_hex "BootOrder-$global")"
  # A load option the partition's check refuses: too short for its header.
  expect "a malformed Boot0007" EINVAL "$($io write "$mnt/Boot0007-$global" 0700000001000000)"
  stop_mount

  start_mount
  out=$(tool efibootmgr)
  expect_in "the entries survive a remount" "BootOrder: 0000,0001" "$out"
  expect_in "Second survives" "Boot0001* Second" "$out"
  tool efibootmgr -q -b 0000 -B
  out=$(tool efibootmgr)
  expect "BootOrder after -B" "BootOrder: 0001" "$(grep BootOrder <<<"$out")"
  expect_not_in "Boot0000 is deleted" "Boot0000" "$out"
  stop_mount
  expect_in "spvar list after the mount" "Boot0001" "$("$spvar" --store "$store" list)"
  expect_not_in "spvar finds no Boot0000" "Boot0000" "$("$spvar" --store "$store" list)"
}

group_secureboot() {
  local keys=$work_root/keys
  "$source_dir/tests/fixtures/make-keys" "$keys" || { echo "FAIL: make-keys"; exit 1; }
  local owner=11111111-2222-3333-4444-555555555555 auth=$work/auth
  mkdir -p "$auth"
  for k in pk kek db other; do cert-to-efi-sig-list -g "$owner" "$keys/$k.pem" "$auth/$k.esl" >/dev/null; done
  sign-efi-sig-list -k "$keys/pk.key" -c "$keys/pk.pem" PK "$auth/pk.esl" "$auth/pk.auth" >/dev/null
  sign-efi-sig-list -k "$keys/pk.key" -c "$keys/pk.pem" KEK "$auth/kek.esl" "$auth/kek.auth" >/dev/null
  sign-efi-sig-list -k "$keys/kek.key" -c "$keys/kek.pem" db "$auth/db.esl" "$auth/db.auth" >/dev/null
  sleep 1  # each later update needs a later time stamp
  sign-efi-sig-list -a -k "$keys/kek.key" -c "$keys/kek.pem" db "$auth/other.esl" "$auth/db-add.auth" >/dev/null
  sign-efi-sig-list -k "$keys/other.key" -c "$keys/other.pem" db "$auth/other.esl" "$auth/db-stranger.auth" >/dev/null

  start_mount
  local out
  out=$(tool mokutil --sb-state)
  expect_in "mokutil before enrollment" "SecureBoot disabled" "$out"
  expect_in "mokutil sees setup mode" "Setup Mode" "$out"
  out=$(tool efi-readvar)
  expect_in "efi-readvar with no PK" "Variable PK has no entries" "$out"
  expect_in "efi-readvar with no db" "Variable db has no entries" "$out"

  for v in PK KEK db; do
    local file
    file=$auth/$(tr 'A-Z' 'a-z' <<<"$v").auth
    out=$(tool efi-updatevar -f "$file" "$v")
    expect "efi-updatevar -f $v.auth $v" 0 "$?"
  done
  out=$(tool efi-readvar)
  expect_in "efi-readvar shows PK" "CN=Test Platform Key" "$out"
  expect_in "efi-readvar shows KEK" "CN=Test Key Exchange Key" "$out"
  expect_in "efi-readvar shows db" "CN=Test Signature Database Key" "$out"
  expect_in "efi-readvar shows dbx" "Variable dbx has no entries" "$out"
  out=$(tool mokutil --sb-state)
  expect_not_in "mokutil after enrollment: no longer setup mode" "Setup Mode" "$out"

  # db is immutable, as on efivarfs: the tools need chattr -i, or they fail with EPERM.
  out=$(tool efi-updatevar -a -f "$auth/db-add.auth" db)
  expect_in "an append to immutable db" "Operation not permitted" "$out"
  expect "db made writable" ok "$($io setflags "$mnt/db-$db_guid" 0)"
  out=$(tool efi-updatevar -a -f "$auth/db-add.auth" db)
  expect "efi-updatevar -a appends to db" 0 "$?"
  out=$(tool efi-readvar -v db)
  expect_in "db keeps its first certificate" "CN=Test Signature Database Key" "$out"
  expect_in "db holds the appended one" "CN=Test Unenrolled Key" "$out"

  # Refusals reach the tool as EACCES (SECURITY_VIOLATION), which efitools words as permissions.
  out=$(tool efi-updatevar -f "$auth/db.auth" db)
  expect_in "a replayed db.auth is refused" "wrong filesystem permissions" "$out"
  out=$(tool efi-updatevar -f "$auth/db-stranger.auth" db)
  expect_in "a db signed by an unknown key is refused" "wrong filesystem permissions" "$out"
  local payload
  payload=$(od -An -tx1 -v "$auth/db.auth" | tr -d ' \n')
  expect "the replayed write's errno" EACCES "$($io write "$mnt/db-$db_guid" "27000000$payload")"
  expect "db unchanged by the refusals" 2 "$(tool efi-readvar -v db | grep -c 'Subject:')"
  stop_mount

  start_mount
  out=$(tool mokutil --sb-state)
  expect_in "after a remount Secure Boot is on" "SecureBoot enabled" "$out"
  expect_in "the keys survive the remount" "CN=Test Unenrolled Key" "$(tool efi-readvar -v db)"
  stop_mount
  out=$("$spvar" --store "$store" dump)
  expect_in "spvar dump shows PK" '"PK"' "$out"
  expect_in "spvar dump shows db" '"db"' "$out"
}

# The key set of a current machine on the field geometry: PK, three KEKs, five db certificates and a
# dbx of 431 hashes and three certificates, enrolled with efi-updatevar through the mount of the
# field volume, then a KEK-signed dbx update of ten hashes; efi-readvar lists it all.
group_fieldkeys() {
  local keys=$work_root/field-keys field_fv=$1
  "$source_dir/tests/fixtures/make-field-keys" "$keys" || { echo "FAIL: make-field-keys"; exit 1; }
  local owner=77fa9abd-0359-4d32-bd60-28f4e78f784b auth=$work/auth
  mkdir -p "$auth"
  for k in pk kek1 kek2 kek3 db1 db2 db3 db4 db5 dbx1 dbx2 dbx3; do
    cert-to-efi-sig-list -g "$owner" "$keys/$k.pem" "$auth/$k.esl" >/dev/null
  done
  # SHA-256 lists of COUNT distinct hashes from FIRST on (EFI_CERT_SHA256_GUID, 48-byte entries).
  hashes() {
    python3 - "$1" "$2" "$owner" <<'PY'
import hashlib, struct, sys, uuid
first, count, owner = int(sys.argv[1]), int(sys.argv[2]), uuid.UUID(sys.argv[3]).bytes_le
sha256 = uuid.UUID("c1c41626-504c-4092-aca9-41f936934328").bytes_le
entries = b"".join(owner + hashlib.sha256(b"revoked image %d" % i).digest() for i in range(first, first + count))
sys.stdout.buffer.write(sha256 + struct.pack("<III", 28 + len(entries), 0, 48) + entries)
PY
  }
  cat "$auth"/kek{1,2,3}.esl >"$auth/kek.esl"
  cat "$auth"/db{1,2,3,4,5}.esl >"$auth/db.esl"
  { hashes 0 431; cat "$auth"/dbx{1,2,3}.esl; } >"$auth/dbx.esl"
  hashes 431 10 >"$auth/dbx-update.esl"
  sign-efi-sig-list -k "$keys/pk.key" -c "$keys/pk.pem" PK "$auth/pk.esl" "$auth/pk.auth" >/dev/null
  sign-efi-sig-list -k "$keys/pk.key" -c "$keys/pk.pem" KEK "$auth/kek.esl" "$auth/kek.auth" >/dev/null
  sign-efi-sig-list -k "$keys/kek3.key" -c "$keys/kek3.pem" db "$auth/db.esl" "$auth/db.auth" >/dev/null
  sign-efi-sig-list -k "$keys/kek3.key" -c "$keys/kek3.pem" dbx "$auth/dbx.esl" "$auth/dbx.auth" >/dev/null
  sleep 1  # the update needs a later time stamp
  sign-efi-sig-list -a -k "$keys/kek1.key" -c "$keys/kek1.pem" dbx "$auth/dbx-update.esl" "$auth/dbx-update.auth" >/dev/null

  start_mount --fv "$field_fv"
  local out v
  for v in db dbx KEK PK; do
    out=$(tool efi-updatevar -f "$auth/$(tr 'A-Z' 'a-z' <<<"$v").auth" "$v")
    expect "efi-updatevar -f $v on the field geometry" 0 "$?"
  done
  expect "dbx made writable" ok "$($io setflags "$mnt/dbx-$db_guid" 0)"
  out=$(tool efi-updatevar -a -f "$auth/dbx-update.auth" dbx)
  expect "efi-updatevar -a appends ten hashes to dbx" 0 "$?"
  out=$(tool efi-readvar)
  expect_in "efi-readvar shows PK" "CN=Example Platform Vendor Platform Key 2026" "$out"
  expect "efi-readvar shows the three KEKs" 3 "$(tool efi-readvar -v KEK | grep -c 'Subject:')"
  expect "efi-readvar shows the five db certificates" 5 "$(tool efi-readvar -v db | grep -c 'Subject:')"
  out=$(tool efi-readvar -v dbx)
  expect "efi-readvar shows the 441 dbx hashes" 441 "$(grep -c 'Hash:' <<<"$out")"
  expect "efi-readvar shows the three dbx certificates" 3 "$(grep -c 'Subject:' <<<"$out")"
  stop_mount
  start_mount --fv "$field_fv"
  expect "dbx survives the remount" 441 "$(tool efi-readvar -v dbx | grep -c 'Hash:')"
  expect_in "after a remount Secure Boot is on" "SecureBoot enabled" "$(tool mokutil --sb-state)"
  stop_mount
}

group_lifecycle() {
  # The OS view by default: boot-only variables are not there and cannot be made.
  start_mount
  expect "no CustomMode (NV|BS) in the OS view" "" "$(ls "$mnt" | grep CustomMode)"
  expect "a boot-only variable after exit boot services" EINVAL "$($io write "$mnt/BootOnly-$vendor" 0300000001)"
  expect "a runtime variable" ok "$($io write "$mnt/Kept-$vendor" 07000000abcd)"
  stop_mount INT
  expect "the write is in the store after SIGINT" abcd "$("$spvar" --store "$store" get "Kept-$vendor" --hex)"

  start_mount --boot-time
  expect_in "the boot-time view shows CustomMode" "CustomMode-" "$(ls "$mnt")"
  expect "a boot-only variable at boot time" ok "$($io write "$mnt/BootOnly-$vendor" 0300000001)"
  grep -q "boot-time view" "$work/mount.log" || fail "spvar mount does not say which view it shows"
  stop_mount TERM
  start_mount --boot-time
  expect "the boot-only variable after SIGTERM and a new boot" 0300000001 "$(file_hex "BootOnly-$vendor")"
  stop_mount

  # A write that cuts the storage's power ends the mount as a cut ends any command (exit 4), and
  # the write fails in the tool. The cut is set at the first write after the boot's own.
  local cut code=
  for cut in $(seq 1 12); do
    "$spvar" --store "$store" --power-cut-after "$cut" mount "$mnt" >"$work/mount.log" 2>&1 &
    mount_pid=$!
    for _ in $(seq 300); do
      mounted && break
      kill -0 "$mount_pid" 2>/dev/null || break
      sleep 0.1
    done
    mounted && break
    wait "$mount_pid"
    mount_pid=
  done
  mounted || fail "no mount came up with any power cut"
  local answer
  answer=$($io write "$mnt/Cut-$vendor" 07000000aa)
  [ "$answer" != ok ] || fail "a write that cut the power succeeded"
  for _ in $(seq 100); do kill -0 "$mount_pid" 2>/dev/null || break; sleep 0.1; done
  if kill -0 "$mount_pid" 2>/dev/null; then
    fail "spvar mount still serves 10 s after the cut"
  else
    wait "$mount_pid"
    code=$?
    mount_pid=
  fi
  expect "spvar mount after the cut exits 4" 4 "$code"
  mounted && fail "$mnt is still mounted after the cut"
  expect_in "and says why" "lost power" "$(cat "$work/mount.log")"
  expect "the next run recovers: Kept is there" abcd "$("$spvar" --store "$store" get "Kept-$vendor" --hex)"

  # A directory that is not there is refused in words.
  local out
  out=$("$spvar" --store "$store" mount "$work/missing" 2>&1)
  expect "mount on a missing directory exits 1" 1 "$?"
  expect_in "and says so" "is not a directory" "$out"
}

group_efivarfs() {
  start_mount
  # A descriptor outlives its file, as efivarfs keeps the inode: after unlink it reads as end of
  # file, fstat and the flags work, and a write through it sets the variable again.
  expect "a variable to unlink while open" ok "$($io write "$mnt/Orphan-$vendor" 0700000061)"
  expect "made mutable" ok "$($io setflags "$mnt/Orphan-$vendor" 0)"
  expect "read, fstat, ioctl and write on a descriptor after unlink" \
    "read= nlink=0 flags=mutable setflags=ok write=5 read-again=0700000001" "$($io orphan "$mnt/Orphan-$vendor")"
  expect "the mount still serves, and the variable was set again" 0700000001 "$(file_hex "Orphan-$vendor")"

  # A write that deletes the variable takes the file out of the directory at once; the file stays,
  # with no link, for the other descriptors on it until the last one is closed, as the inode does.
  expect "Timeout for a deleting write" ok "$($io write "$mnt/Timeout-$global" 070000000500)"
  expect "a deleting write with two other descriptors open" \
    "delete=4 listed=False stat=ENOENT fstat=nlink 0 size 0 read= flags=mutable after-close=ENOENT" \
    "$($io deleting-write "$mnt/Timeout-$global")"

  # What a descriptor reads is what the partition holds, even after a write through another one.
  expect "Fresh for two descriptors" ok "$($io write "$mnt/Fresh-$vendor" 0700000061)"
  expect "made mutable" ok "$($io setflags "$mnt/Fresh-$vendor" 0)"
  expect "a read after a write through another descriptor" "before=0700000061 after=070000006263 size=6" \
    "$($io fresh "$mnt/Fresh-$vendor" 070000006263)"

  # Every operation that efivarfs refuses, with its errno.
  local kept=$mnt/Fresh-$vendor immutable=$mnt/SecureBoot-$global
  expect "rename" EPERM "$($io call rename "$kept" "$mnt/Moved-$vendor")"
  expect "link" EPERM "$($io call link "$kept" "$mnt/Linked-$vendor")"
  expect "symlink" EPERM "$($io call symlink "$mnt/Symlink-$vendor" "$kept")"
  expect "mkdir" EPERM "$($io call mkdir "$mnt/Dir-$vendor")"
  expect "rmdir of a file" ENOTDIR "$($io call rmdir "$kept")"
  expect "mknod of a FIFO" EPERM "$($io call mknod-fifo "$mnt/Fifo-$vendor")"
  expect "mknod of a regular file creates it" ok "$($io call mknod-file "$mnt/Boot0123-$global")"
  expect "the created file is listed, empty" "size 0 mode 644" "$($io call stat "$mnt/Boot0123-$global")"
  expect "a write of the attributes alone to it" EIO "$($io write "$mnt/Boot0123-$global" 07000000)"
  expect "unlink of a file created and never written" ok "$($io unlink "$mnt/Boot0123-$global")"
  expect "a write of the attributes alone to a new file" EIO "$($io write "$mnt/Made-$vendor" 07000000)"
  expect "a created vendor file is immutable, as efivarfs makes it" EPERM "$($io unlink "$mnt/Made-$vendor")"
  expect "fsync" EINVAL "$($io call fsync "$kept")"
  expect "listxattr" none "$($io call listxattr "$kept")"
  expect "getxattr (EOPNOTSUPP)" ENOTSUP "$($io call getxattr "$kept" user.note)"
  expect "truncate of an immutable file" EPERM "$($io call truncate "$immutable")"
  expect "utime of an immutable file" EPERM "$($io call utime "$immutable")"
  expect "chmod of an immutable file" EPERM "$($io call chmod "$immutable" 600)"
  expect "chmod of a mutable file" ok "$($io call chmod "$kept" 600)"
  expect "which keeps the new mode" "size 6 mode 600" "$($io call stat "$kept")"
  local name255 name256
  name255=$(printf 'N%.0s' $(seq 218))-$vendor
  name256=N$name255
  expect "a 255-byte file name" ok "$($io write "$mnt/$name255" 0700000001)"
  expect "a 256-byte file name" ENAMETOOLONG "$($io write "$mnt/$name256" 0700000001)"
  expect "statfs gives the same limit" 255 "$(stat -f -c %l "$mnt")"
  # The directory has no flags, as a directory of /proc has none: the kernel gives its answer for
  # that (ENOTTY, or EOPNOTSUPP on newer kernels) for the mount point too.
  expect "lsattr -d on the mount point, as on /proc" "$(lsattr -d /proc 2>&1 | sed 's/ While.*//')" \
    "$(lsattr -d "$mnt" 2>&1 | sed 's/ While.*//')"
  mounted || fail "the mount ended after lsattr -d"
  expect_in "lsattr of a file" "----i" "$(lsattr "$immutable" 2>&1)"
  stop_mount
}

# The partition requests a listing and a read of every file cost, from spvar's own counters: one
# mount for the boot alone, one that lists the files with ls -l, one that reads each with cat.
group_cost() {
  for i in $(seq 100); do echo "set Var$i-$vendor --data value$i"; done >"$work/sets"
  "$spvar" --store "$store" batch "$work/sets" >/dev/null || { echo "FAIL: the batch of 100 sets"; exit 1; }
  served() { sed -n 's/.*requests served \([0-9]*\).*/\1/p' "$work/mount.log"; }
  start_mount --stats
  local files
  files=$(ls "$mnt" | wc -l)
  stop_mount
  local boot
  start_mount --stats
  stop_mount
  boot=$(served)
  start_mount --stats
  ls -l "$mnt" >/dev/null
  stop_mount
  local listing=$(( $(served) - boot ))
  start_mount --stats
  for f in "$mnt"/*; do cat "$f" >/dev/null; done
  stop_mount
  local reading=$(( $(served) - boot ))
  echo "cost: $files files; ls -l: $listing requests; the glob and a cat of each: $reading requests"
  expect "the store holds 107 files" 107 "$files"
  # The listing: GetNextVariableName once per file and once for its end, one GetVariable per file.
  expect "ls -l: one GetVariable per file" $((2 * files + 1)) "$listing"
  # The glob lists the files (GetNextVariableName as above); then each cat is one GetVariable.
  expect "cat: one GetVariable per file" $((2 * files + 1)) "$reading"
}

"group_$group" "${@:5}"
if [ "$failures" -ne 0 ]; then
  echo "$failures check(s) failed"
  exit 1
fi
echo "all checks passed"
