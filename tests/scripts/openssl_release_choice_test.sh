#!/usr/bin/env bash
# The image's OpenSSL release is the repository's pin, or the newest 3.0.x the registry serves;
# what the machine has installed never enters the choice.
set -uo pipefail
script=$1
failures=0

# A machine whose installed OpenSSL is older than anything served: the choice must not ask it.
shim=$(mktemp -d)
trap 'rm -rf "$shim"' EXIT
printf '#!/bin/sh\necho 3.0.19-1~deb12u2\n' >"$shim/dpkg-query"
chmod +x "$shim/dpkg-query"
PATH="$shim:$PATH"

# shellcheck source=/dev/null
source "$script"

expect() {
  local want=$1; shift
  local got
  got=$(choose_openssl_version "$@") || got="(fails)"
  if [ "$got" != "$want" ]; then
    echo "FAIL: choose_openssl_version $* gave $got, want $want"
    failures=$((failures + 1))
  fi
}

served=(3.0.17 3.0.20 3.0.22)
expect 3.0.22 3.0.22 "${served[@]}"           # the pin is served
expect 3.0.20 3.0.20 "${served[@]}"           # an older pin is kept while it is served
expect 3.0.22 3.0.23 "${served[@]}"           # the pin is gone: the newest served
expect 3.0.17 3.0.23 3.0.9 3.0.17             # numeric order, not text order
expect 3.0.20 3.0.23 3.0.20 3.1.4 3.2.0       # only 3.0.x stands in for the pin
expect "(fails)" 3.0.23 1.1.1 3.1.4           # nothing that can stand in
expect "$PINNED_OPENSSL" "$PINNED_OPENSSL" 3.0.19 3.0.20 "$PINNED_OPENSSL"

[[ $PINNED_OPENSSL_SHA256 =~ ^[0-9a-f]{64}$ ]] || { echo "FAIL: the pinned checksum is no SHA-256"; failures=$((failures + 1)); }

total=8
echo "$((total - failures)) passed, $failures failed"
[ "$failures" -eq 0 ]
