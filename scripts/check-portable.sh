#!/usr/bin/env bash
# Checks that a portable updater needs nothing but the kernel: no program interpreter, no
# shared object, and none of the C library's run-time loading.
#   scripts/check-portable.sh PROGRAM
#
# A static link of the C library still holds its loader for name-service lookups, iconv and
# dlopen: those would look for shared objects of the build machine's C library at run time. The
# program must reach none of them:
# - no name-service or iconv entry point is linked in at all;
# - dlopen: ICU's putil object defines uprv_dl_open (its plugin loader, compiled in though the
#   plugins are off), the one caller of dlopen and what the static link warns of; nothing calls
#   uprv_dl_open, which the disassembly shows;
# - the C library's own conversions (gconv, behind its message catalogues and the wide-character
#   functions) load modules only for a named locale. The program never sets one: the only
#   caller of setlocale is ICU's default-locale query, which passes NULL and only reads the
#   name. The program runs in the C locale, whose conversions are built in.
set -euo pipefail
program=$1
status=0
kind=$(file -b "$program")
grep -Eq 'statically linked|static-pie linked' <<<"$kind" || { echo "not static: $kind"; status=1; }
if readelf -lW "$program" | grep -q 'INTERP'; then
  echo "has a program interpreter:"; readelf -lW "$program" | grep -A1 INTERP; status=1
fi
if readelf -dW "$program" | grep -q NEEDED; then
  echo "needs shared objects:"; readelf -dW "$program" | grep NEEDED; status=1
fi
ldd_out=$(ldd "$program" 2>&1 || true)
grep -Eq 'not a dynamic executable|statically linked' <<<"$ldd_out" ||
  { echo "ldd finds shared objects: $ldd_out"; status=1; }
# The checks below read the symbol table and the disassembly: a stripped program cannot pass.
symbols=$(nm "$program" | awk '{print $NF}')
grep -qx main <<<"$symbols" || { echo "no symbol table (stripped?): nothing can be checked"; exit 1; }
disassembly=$(objdump -d --no-show-raw-insn "$program")
# Entry points of the C library that load its shared objects at run time.
loading='getpw(nam|uid|ent)|getgr(nam|gid|ent|ouplist)|getspnam|getaddrinfo|gethostby|getservby|getprotoby|getnetby|initgroups|iconv_open|__nss_'
found=$(grep -E "^($loading)" <<<"$symbols" | sort -u || true)
if [ -n "$found" ]; then
  echo "reaches the C library's run-time loading: $found"; status=1
fi
# The functions that call (or jump to) the named function.
callers_of() {
  awk -v target="$1" '/^[0-9a-f]+ <.*>:$/ {fn=$2}
    $0 ~ "(call|jmp) +[0-9a-f]+ <(" target ")>" {print fn}' <<<"$disassembly" | sort -u
}
# dlopen: called only from ICU's uprv_dl_open, which nothing calls.
for fn in $(callers_of '___dlopen|__dlopen|dlopen'); do
  [[ "$fn" =~ ^\<uprv_dl_open_[0-9]+\>:$ ]] || { echo "dlopen is called from $fn"; status=1; }
done
open_calls=$(grep -Ec '(call|jmp) +[0-9a-f]+ <uprv_dl_open_[0-9]+>' <<<"$disassembly" || true)
[ "$open_calls" -eq 0 ] || { echo "uprv_dl_open is called ($open_calls sites)"; status=1; }
for fn in $(callers_of setlocale); do
  [[ "$fn" =~ ^\<uprv_getDefaultLocaleID_[0-9]+\>:$ ]] || { echo "setlocale is called from $fn"; status=1; }
done
[ $status -eq 0 ] && echo "check-portable: $program: $kind; loads nothing at run time"
exit $status
