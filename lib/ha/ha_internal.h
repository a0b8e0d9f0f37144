// Fixed paths of the high-availability cluster family.
#pragma once

#include <stdio.h>

namespace orva_ha {

inline constexpr char kRunningMarker[] = "/tmp/.ha.running";
inline constexpr char kNotRunningMarker[] = "/tmp/.ha.not.running";
inline constexpr char kActiveRoleMarker[] = "/tmp/ha_role_active";
inline constexpr char kCorosyncPidFile[] = "/var/run/corosync.pid";
inline constexpr char kPacemakerPidFile[] = "/var/run/pacemaker.pid";
inline constexpr char kNodeStatusFile[] = "/tmp/ha/ha_node_status";
inline constexpr char kConfFile[] = "/usr/orva/etc/packages/RudeRidedezuroda/ha.conf";
inline constexpr char kConfCache[] = "/tmp/.ha.conf";
inline constexpr char kHostnameFile[] = "/tmp/.ha.hostname.original";
inline constexpr char kHostnameFileKept[] = "/var/lib/ha/ha.hostname.original";

// The node-status bits of the host in a status file's text (a line per node, the host name
// before the first ':', the state words after it; the last line for a host wins).
int NodeStatusFromStream(FILE *stream, const char *host);

}  // namespace orva_ha
