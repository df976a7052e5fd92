#!/usr/bin/env bash
# check-image-hardening against images linked here: one whose objects all carry the protections
# passes; one with a single object built without landing pads and signing, or without a checked
# frame, fails and is removed, so that the next build links it again.
set -euo pipefail
check=$1 script=$2
work=$(mktemp -d); trap 'rm -rf "$work"' EXIT
cat >"$work/a.cpp" <<'SRC'
extern "C" {
unsigned long __stack_chk_guard = 0;
[[noreturn]] void __stack_chk_fail() { for (;;) __builtin_trap(); }
}
extern "C" void Fill(char* out, int n);
extern "C" int _ModuleEntryPoint(int n) { char buffer[64]; Fill(buffer, n); return buffer[n & 63]; }
SRC
printf 'extern "C" void Fill(char* out, int n) { for (int i = 0; i < n && i < 64; ++i) out[i] = char(i); }\n' >"$work/b.cpp"
hardened=(-O2 -ffreestanding -fPIC -fvisibility=hidden -ffunction-sections -fstack-protector-strong -mstack-protector-guard=global -mbranch-protection=standard)
link() {  # OUT OBJECT...
  local out=$1; shift
  aarch64-linux-gnu-g++ -shared -nostdlib -Wl,-Bsymbolic -Wl,--gc-sections -Wl,--build-id=none -Wl,--no-warn-rwx-segments \
    -Wl,-T,"$script" -Wl,-e,_ModuleEntryPoint -o "$out" "$@"
}
aarch64-linux-gnu-g++ "${hardened[@]}" -c "$work/a.cpp" -o "$work/a.o"
aarch64-linux-gnu-g++ "${hardened[@]}" -c "$work/b.cpp" -o "$work/b.o"
aarch64-linux-gnu-g++ -O2 -ffreestanding -fPIC -fvisibility=hidden -ffunction-sections -c "$work/b.cpp" -o "$work/plain-b.o"
aarch64-linux-gnu-g++ -O2 -ffreestanding -fPIC -fvisibility=hidden -ffunction-sections -fno-stack-protector -mbranch-protection=standard -c "$work/a.cpp" -o "$work/unchecked-a.o"
failures=0
expect() {  # PASS|FAIL LABEL ELF
  local want=$1 label=$2 elf=$3 got=PASS
  "$check" aarch64-product "$elf" >"$work/out" 2>&1 || got=FAIL
  if [ "$got" != "$want" ]; then echo "FAILED: $label: $got"; cat "$work/out"; failures=$((failures + 1)); fi
  if [ "$got" = FAIL ] && [ -e "$elf" ]; then echo "FAILED: $label: the refused image was left"; failures=$((failures + 1)); fi
  [ "$got" = FAIL ] && grep -q . "$work/out" && sed 's/^/  /' "$work/out"
  return 0
}
link "$work/good.elf" "$work/a.o" "$work/b.o"
expect PASS "every object hardened" "$work/good.elf"
link "$work/plain.elf" "$work/a.o" "$work/plain-b.o"
expect FAIL "one object without landing pads or signing" "$work/plain.elf"
link "$work/unchecked.elf" "$work/unchecked-a.o" "$work/b.o"
expect FAIL "no checked frame" "$work/unchecked.elf"
echo "$((3 - failures)) passed, $failures failed"
[ $failures -eq 0 ]
