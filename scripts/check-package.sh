#!/usr/bin/env bash
# Makes the Debian package of a build directory into a scratch directory and checks what it
# holds: the program, the static program a patch carries, the user tools and the simulator's
# cut tracer, the manual pages, computed dependencies, no placeholder homepage, strace
# recommended.
#   scripts/check-package.sh BUILD_DIR
set -euo pipefail
build=$(cd "$1" && pwd)
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
(cd "$build" && cpack -G DEB -B "$out" >"$out/cpack.log" 2>&1) || { cat "$out/cpack.log"; exit 1; }
deb=$(ls "$out"/*.deb)
contents=$(dpkg-deb -c "$deb" | awk '{print $6}')
status=0
for want in ./usr/sbin/updater ./usr/lib/orva-updater/updater ./usr/bin/orva-sandbox \
            ./usr/lib/orva-updater/orva-sandbox-cut-tracer \
            ./usr/bin/orva-patch ./usr/share/man/man8/updater.8 \
            ./usr/share/man/man1/orva-sandbox.1 ./usr/share/man/man1/orva-patch.1 \
            ./usr/share/man/man5/orva-patch.5; do
  if ! grep -qx -- "$want" <<<"$contents" && ! grep -qx -- "$want.gz" <<<"$contents"; then
    echo "check-package: $(basename "$deb") lacks $want"
    status=1
  fi
done
depends=$(dpkg-deb -f "$deb" Depends)
for lib in libc6 libjson-c5 libsodium23; do
  grep -q "$lib" <<<"$depends" || { echo "check-package: Depends lacks $lib: $depends"; status=1; }
done
# The program a patch carries needs nothing of the appliance: no interpreter, no shared object.
mkdir "$out/root"
dpkg-deb -x "$deb" "$out/root"
portable="$out/root/usr/lib/orva-updater/updater"
if [ -f "$portable" ]; then
  kind=$(file -b "$portable")
  grep -Eq 'statically linked|static-pie linked' <<<"$kind" ||
    { echo "check-package: /usr/lib/orva-updater/updater is not static: $kind"; status=1; }
fi
homepage=$(dpkg-deb -f "$deb" Homepage)
if grep -q 'example\.' <<<"$homepage"; then
  echo "check-package: placeholder Homepage: $homepage"
  status=1
fi
recommends=$(dpkg-deb -f "$deb" Recommends)
grep -qw strace <<<"$recommends" || { echo "check-package: Recommends lacks strace: $recommends"; status=1; }
[ $status -eq 0 ] && echo "check-package: $(basename "$deb") holds updater, its static build for patches, orva-sandbox with its cut tracer, orva-patch and their manual pages"
exit $status
