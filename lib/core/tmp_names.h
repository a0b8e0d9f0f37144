// The fixed names of the files the program itself creates in world-writable /tmp: scratch
// files and lists it fills and reads back within one run. One table, so that every user takes
// the name from here and the tests can plant something at each of them.
//
// Each is created afresh with OLIBCFileCreateFresh (lib/core/file_create.h): whatever lies at
// the name is removed without being followed and a new file is created exclusively.
//
// Not here, because they are not ours alone: the status files read by the user interface
// (base/progress.h: kept in place while a reader holds them, rewritten by a rename), the
// markers and caches shared with other programs of the appliance (lib/storage/sysinfo.h,
// lib/ha, lib/ccc), the precheck report (updater/precheck.h), and the boot partition's mount
// point (boot/boot_lock.h), a directory.
#pragma once

namespace orva::tmp {

// The boot partition's new checksum list, gathered before it is copied there.
inline constexpr char kBootList[] = "/tmp/checksum.orva.tmp";
// The boot-loader configuration's checksum line, kept for later readers.
inline constexpr char kFactoryLine[] = "/tmp/checksum.orva.boot1";
// The recover patch's checksum list, gathered before it is copied to the system partition.
inline constexpr char kRecoverList[] = "/tmp/checksum.orva.recover";
// The database dump script for old systems.
inline constexpr char kDumpScript[] = "/tmp/.@DDPGDUMP.sh";
// The checksum verifier's scratch file for the checksum program's output.
inline constexpr char kChecksumScratch[] = "/tmp/cksum.tmp";

inline constexpr const char *kAll[] = {kBootList, kFactoryLine, kRecoverList, kDumpScript,
                                       kChecksumScratch};

}  // namespace orva::tmp
