#!/usr/bin/env bash
# Installs the Debian packages the build, the tests and the sandbox need, if missing.
set -euo pipefail
packages=(
  build-essential cmake pkg-config git
  clang libclang-rt-14-dev lld
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  libjson-c-dev libsodium-dev libicu-dev
  e2fsprogs dosfstools fdisk xz-utils rsync util-linux mount procps coreutils kmod jq
  man-db dpkg-dev file strace faketime
  busybox-static qemu-system-x86
)
missing=()
if [ "$(id -u)" -ne 0 ]; then
  SUDO=sudo
else
  SUDO=
fi
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "setup: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# The virtual appliance's kernel: Debian's cloud kernel and its modules, unpacked (never
# installed: the build machine keeps its own kernel) where the sandbox looks for them.
kernel_dir=${ORVA_SANDBOX_KERNEL_DIR:-/var/cache/orva-sandbox/kernel}
if ! ls "$kernel_dir"/boot/vmlinuz-* >/dev/null 2>&1; then
  echo "setup: unpacking linux-image-cloud-amd64 into $kernel_dir"
  kernel_image() {
    apt-cache depends linux-image-cloud-amd64 2>/dev/null |
      sed -n 's/^ *Depends: \(linux-image-[^ ]*\)$/\1/p' | head -n1
  }
  download=$(mktemp -d)
  chmod 755 "$download"  # apt fetches as its own user
  trap 'rm -rf "$download"' EXIT
  image=$(kernel_image)
  # Package lists that are missing or older than the archive name no kernel, or one that is
  # gone: read them again once.
  if [ -z "$image" ] || ! (cd "$download" && apt-get download "$image" >/dev/null 2>&1); then
    $SUDO apt-get update -qq
    image=$(kernel_image)
    if [ -z "$image" ]; then
      echo "setup: linux-image-cloud-amd64 names no kernel package" >&2
      exit 1
    fi
    (cd "$download" && apt-get download "$image" >/dev/null)
  fi
  $SUDO mkdir -p "$kernel_dir"
  $SUDO dpkg-deb -x "$download"/"$image"_*.deb "$kernel_dir"
fi
