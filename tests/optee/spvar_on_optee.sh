#!/usr/bin/env bash
# spvar --machine optee: a variable set in one run (one machine) is read back by the next, from the
# RPMB device file beside the store.
set -euo pipefail
spvar=$1
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
guid=5fb4d8e3-8c8f-4d35-a4e1-7d5b7b9c2a10
"$spvar" --store "$dir/s.bin" --machine optee set Kept --guid "$guid" --data across-machines
[ -s "$dir/s.bin.rpmb" ] || { echo "no RPMB device file"; exit 1; }
got=$("$spvar" --store "$dir/s.bin" --machine optee get Kept --guid "$guid")
[ "$got" = across-machines ] || { echo "read back '$got'"; exit 1; }
if "$spvar" --store "$dir/s.bin" --machine optee --fv "$dir/s.bin" get Kept --guid "$guid" 2>/dev/null; then
  echo "--fv of a volume no OP-TEE machine embeds was accepted"; exit 1
fi
echo "spvar on OP-TEE: ok"
