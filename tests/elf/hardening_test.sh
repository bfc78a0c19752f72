#!/bin/sh
# hardening_test.sh READELF CONFIG PROGRAM OBJECT...: fails when the built
# program lacks one of the hardening features every build must carry.
# Fortify is not asked of an unoptimised build or a sanitizer build, which
# cannot have it. Control-flow protection is read from the program's own
# objects (archives or object files): the linker drops the property from the
# program as soon as one start file of the C library lacks it.
set -u
readelf=$1
config=$2
bin=$3
shift 3
failed=0
passed=0

has() { # has WHAT PATTERN [readelf options]: the output matches PATTERN
  what=$1 pattern=$2
  shift 2
  if "$readelf" -W "$@" "$bin" 2>/dev/null | grep -Eq "$pattern"; then
    passed=$((passed + 1))
  else
    failed=$((failed + 1))
    echo "FAIL: $bin: $what"
  fi
}

has "position independent (PIE)" 'Type: +DYN' -h
has "position independent (PIE)" 'FLAGS_1.*PIE' -d
has "read-only relocations (RELRO)" 'GNU_RELRO' -l
has "immediate binding (BIND_NOW)" '(BIND_NOW|FLAGS_1.*NOW)' -d
# A static PIE has no loader and no dynamic symbols: a shared library it
# names would never be loaded, and its C library calls are read from its own
# symbol table, where a checked function has no version.
syms=--dyn-syms
version=@
if ! "$readelf" -W -l "$bin" | grep -q 'INTERP'; then
  syms=--syms
  version=
  if "$readelf" -W -d "$bin" | grep -q 'NEEDED'; then
    failed=$((failed + 1))
    echo "FAIL: $bin: needs a shared library but names no loader"
  fi
fi
has "stack protector" '__stack_chk_fail' $syms
sanitized=no
"$readelf" -W --dyn-syms "$bin" | grep -q '__asan_init' && sanitized=yes
if [ "$config" != Debug ] && [ $sanitized = no ]; then
  has "fortify (checked C library calls)" "__[a-z]+_chk$version" $syms
fi
if "$readelf" -h "$bin" | grep -Eq 'Machine: +Advanced Micro Devices X86-64'; then
  for obj in "$@"; do
    members=$("$readelf" -n "$obj" | grep -c '^File: ')
    [ "$members" -gt 0 ] || members=1
    marked=$("$readelf" -n "$obj" | grep -c 'x86 feature: IBT, SHSTK')
    if [ "$marked" -eq "$members" ]; then
      passed=$((passed + 1))
    else
      failed=$((failed + 1))
      echo "FAIL: $obj: control-flow protection in $marked of $members objects"
    fi
  done
fi
echo "hardening: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
