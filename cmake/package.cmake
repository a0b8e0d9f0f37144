# `cpack -G DEB` in a build directory makes the Debian package: updater in sbin, the program a
# patch carries (the static build) in lib/orva-updater, the user tools in bin, the manual pages;
# dependencies computed from the installed programs. The package names no homepage: the project
# has none.
set(CPACK_PACKAGE_NAME "orva-updater")
set(CPACK_PACKAGE_VENDOR "KOR appliance team")
set(CPACK_PACKAGE_CONTACT "KOR appliance team <updater@example.invalid>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "operating-system updater for KOR storage appliances, with its appliance simulator")
set(CPACK_PACKAGE_DESCRIPTION
    "updater installs an operating-system patch on a KOR storage appliance: it checks the patch
against the installed system, rewrites the boot partitions under the system-wide boot lock with
backup, verification and rollback, and stages the new system for the next boot.
orva-sandbox runs updater, or any patch's copy of it, on a simulated appliance;
orva-patch lists, verifies, describes and generates patch directories.")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "${CPACK_PACKAGE_DESCRIPTION}")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION "admin")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The simulator builds appliances from these tools at run time; an appliance's root (the
# default of `orva-sandbox simulate`) is the static busybox of busybox-static, and the
# wrappers that keep the standard error of the programs on the host's root are bash scripts.
set(CPACK_DEBIAN_PACKAGE_DEPENDS
    "e2fsprogs, dosfstools, xz-utils, rsync, util-linux, mount, procps, coreutils, kmod, bash, busybox-static")
# `orva-sandbox simulate --power-cuts` traces the program with strace; `--fast-clock` preloads
# the library of faketime; `--system disk` writes a partition table with fdisk's sfdisk. Each
# names the missing tool and its package when it is not there.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "strace, faketime, fdisk")
set(CPACK_STRIP_FILES ON)
set(CPACK_GENERATOR DEB)
include(CPack)

if(BUILD_TESTING AND NOT ORVA_SANITIZE)
  add_test(NAME package.deb
    COMMAND bash ${PROJECT_SOURCE_DIR}/scripts/check-package.sh ${PROJECT_BINARY_DIR})
  set_tests_properties(package.deb PROPERTIES RUN_SERIAL ON)
endif()
