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
# The simulator builds appliances from these tools at run time.
set(CPACK_DEBIAN_PACKAGE_DEPENDS
    "e2fsprogs, dosfstools, xz-utils, rsync, util-linux, mount, procps, coreutils, kmod, busybox-static")
# `orva-sandbox simulate --power-cuts` traces the program with strace.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "strace")
set(CPACK_STRIP_FILES ON)
set(CPACK_GENERATOR DEB)
include(CPack)

if(BUILD_TESTING AND NOT ORVA_SANITIZE)
  add_test(NAME package.deb
    COMMAND bash ${PROJECT_SOURCE_DIR}/scripts/check-package.sh ${PROJECT_BINARY_DIR})
  set_tests_properties(package.deb PROPERTIES RUN_SERIAL ON)
endif()
