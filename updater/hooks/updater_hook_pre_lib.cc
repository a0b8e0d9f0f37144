// Pre-update actions for the high-availability pair, the virtualization cluster, the
// mitigation setting and the key vault.
#include "updater/hooks/updater_hook_pre_lib.h"

#include <json-c/json.h>
#include <sodium.h>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "lib/ccc/ccc.h"
#include "lib/core/file_lock.h"
#include "lib/core/key_value.h"
#include "lib/core/log.h"
#include "lib/core/owned.h"
#include "lib/core/proc.h"
#include "lib/ha/ha.h"
#include "lib/storage/sysinfo.h"
#include "updater/hooks/handler_edits.h"
#include "updater/hooks/updater_hook_internal.h"

namespace {

// Whether this file exists decides, in EditPeerHandler and in SetRemoteMitigation, which of the
// two cluster variants' tools and paths are used.
constexpr char kHaPackageInfo[] = "/var/packages/RudeRidedezuroda/INFO";
constexpr char kHandlerScript[] = "/tmp/ha/handle_ais.sh";
constexpr char kRsync[] = "/usr/bin/rsync";
constexpr char kSed[] = "/bin/sed";
constexpr char kCp[] = "/bin/cp";
constexpr char kRemoteDiskInfo[] = "/tmp/ha/info_hd.remote";
constexpr char kRemoteDiskInfoKept[] = "/var/lib/ha/info_hd.remote";
constexpr char kWebApi[] = "/usr/orva/bin/orvawebapi";
// SetRemoteMitigation checks for the response file this many times and sleeps kResponseWaitUs
// between checks but not after the last one, so it waits at most 41 × 250 ms, about 10.25 s,
// before giving up.
constexpr int kResponseTests = 42;
constexpr useconds_t kResponseWaitUs = 250 * 1000;

// A stream of OLIBCPopen, closed (and its child waited for) when it goes out of scope.
using Pipe = std::unique_ptr<FILE, orva::Releaser<OLIBCPclose>>;
using Json = std::unique_ptr<json_object, orva::Releaser<json_object_put>>;

// The two ways of preparing the peer's message handler, one per cluster variant.
struct PeerEdit {
    // Compared with whether kHaPackageInfo exists; when they differ, the hook returns 0 and does
    // nothing, so each node runs just one of the two variants.
    bool package;  // applies when the cluster package's INFO file exists
    // The cluster tool, queried with --status, --remote-name and --remote-drbdip.
    const char *tool;
    // sed program applied in place to kHandlerScript before the script is sent to the peer.
    const char *sed_program;
    const char *password_file_arg;
    // When true, crm_node sends "UPDT_PRE" to the peer, and only after the script carrying the
    // UPDT_PRE branch has been synced.
    bool send_update_prepare;
};

// Acts only on the active node of a running pair of the matching variant. It queries status, peer
// name and peer address, edits the handler script, syncs it and optionally sends the message, in
// that order. Each Pipe is closed at the end of its block, which waits for that tool before the
// next one runs. A failed query, edit, sync or message returns -1; a pair that is not healthy
// returns 0.
int EditPeerHandler(const PeerEdit &v) {
    if (HAIsRunning() != 1 || HAIsActiveRole() != 1 ||
        (OLIBCFileExist(kHaPackageInfo) == 1) != v.package) {
        return 0;
    }
    char status[64] = {};
    {
        Pipe p(OLIBCPopen(v.tool, "r", "--status", nullptr));
        if (!p || !orva_hooks::ReadHaStatus(p.get(), status)) {
            ORVA_LOG_ERR("Failed to get HA status");
            return -1;
        }
        // An unhealthy pair is logged but returns 0, so this hard row does not stop the update;
        // the peer's handler then stays unedited.
        if (strcmp(status, "healthy") != 0) {
            ORVA_LOG_ERR("HA is not healthy(%s), skip run pre hook", status);
            return 0;
        }
    }
    char remote_name[1024] = {};
    {
        Pipe p(OLIBCPopen(v.tool, "r", "--remote-name", nullptr));
        if (!p || !orva_hooks::ReadRemoteName(p.get(), remote_name)) {
            ORVA_LOG_ERR("Failed to get remote host name");
            return -1;
        }
    }
    char remote_ip[1024] = {};
    Pipe ip_pipe(OLIBCPopen(v.tool, "r", "--remote-drbdip", nullptr));
    if (!ip_pipe || !orva_hooks::ReadRemoteAddress(ip_pipe.get(), remote_ip)) {
        ORVA_LOG_ERR("Failed to get remote drbd ip");
        return -1;
    }
    // Only a failure to run sed counts: a script without the anchor line is sent unchanged.
    if (OLIBCExec(kSed, "-i", v.sed_program, kHandlerScript, nullptr) == -1) {
        ORVA_LOG_ERR("Failed to sed file: %s", kHandlerScript);
        return -1;
    }
    // Built whole, never cut: a cut address would name another host.
    const std::string destination = std::string("root@") + remote_ip + "::orvaha_root";
    // -R keeps the script's full path under the peer's orvaha_root module. Only exit status 0
    // counts as success here, while the sed and crm_node calls fail only on -1.
    if (OLIBCProcExecl(kRsync, OLIBC_FORK_EXEC_DEFAULT, "--port=874", "-ltsRcp",
                       v.password_file_arg, kHandlerScript, destination.c_str(), nullptr) != 0) {
        ORVA_LOG_ERR("Failed to sync the updated handle ais file to remote");
        return -1;
    }
    if (v.send_update_prepare) {
        const std::string node_arg = std::string("--node=") + remote_name;
        if (OLIBCExec("/bin/crm_node", node_arg.c_str(), "--mesg=UPDT_PRE", nullptr) == -1) {
            ORVA_LOG_ERR("Failed to send ais to remote");
            return -1;
        }
    }
    return 0;
}

}  // namespace

namespace orva_hooks {

// %63s skips leading blanks and reads one word, leaving room for the terminator in the 64 bytes.
// Empty output gives EOF rather than 1, so the result is false.
bool ReadHaStatus(FILE *answer, char (&status)[64]) { return fscanf(answer, "%63s", status) == 1; }

bool ReadRemoteName(FILE *answer, char (&name)[1024]) {
    return fscanf(answer, "%1023s", name) == 1 && name[0] != '\0';
}

bool ReadRemoteAddress(FILE *answer, char (&address)[1024]) {
    // The address is taken as the tool prints it, line end included when there is one.
    return OLIBCProcFgets(address, sizeof(address), answer) != nullptr && address[0] != '\0';
}

// json_tokener_parse gives null for text that is not JSON. The checks short-circuit, so
// {"success":1} and {"success":"true"} give false and only {"success":true} gives true. The Json
// owner frees the parsed tree on every return.
bool ResponseConfirms(const char *text) {
    Json json(json_tokener_parse(text));
    json_object *success = nullptr;
    return json && json_object_is_type(json.get(), json_type_object) &&
           json_object_object_get_ex(json.get(), "success", &success) &&
           json_object_is_type(success, json_type_boolean) && json_object_get_boolean(success);
}

// {"data":{"enable_spectre_meltdown_mitigation":false}} returns true with *enabled false. A
// missing data object or a non-boolean value returns false and leaves *enabled as it was;
// SyncMitigationSetting therefore tracks success separately in have_setting.
bool ParseKptiSetting(const char *text, bool *enabled) {
    Json json(json_tokener_parse(text));
    json_object *data = nullptr;
    json_object *value = nullptr;
    if (!json || !json_object_is_type(json.get(), json_type_object) ||
        !json_object_object_get_ex(json.get(), "data", &data) ||
        !json_object_is_type(data, json_type_object) ||
        !json_object_object_get_ex(data, "enable_spectre_meltdown_mitigation", &value) ||
        !json_object_is_type(value, json_type_boolean)) {
        return false;
    }
    *enabled = json_object_get_boolean(value);
    return true;
}

}  // namespace orva_hooks

// Returns 0 when the virtualization cluster is not running or this is the passive node of a
// running pair; otherwise CCCPrepareResultToCode turns the preparation's result into the hook
// result.
extern "C" int PrepareVirtualizationClusterUpgrade(void) {
    if (CCCIsRunning() == 0) {
        return 0;
    }
    if (HAIsRunning() == 1 && HAIsActiveRole() == 0) {
        ORVA_LOG_ERR("Passvie node for OHA, skip virtualization analyze");
        return 0;
    }
    return CCCPrepareResultToCode(CCCUpgradePrepare());
}

extern "C" int InstallPeerPatchCheckHandler(void) {
    return EditPeerHandler({true, "/var/packages/RudeRidedezuroda/target/sbin/orvaha",
                            orva_hooks::kPatchCheckHandlerEdit,
                            "--password-file=/var/packages/RudeRidedezuroda/etc/confsync/rsync.pw",
                            false});
}

extern "C" int NotifyPeerUpdatePrepare(void) {
    return EditPeerHandler({false, "/usr/orva/orvaha/sbin/orvaha",
                            orva_hooks::kUpdatePrepareHandlerEdit,
                            "--password-file=/usr/orva/orvaha/etc/confsync/rsync.pw", true});
}

extern "C" int KeepRemoteDiskInfo(void) {
    // A failed copy is only logged; the hook still returns 0, so this hard row never stops the
    // update.
    if (HAIsRunning() == 1 && OLIBCExec(kCp, kRemoteDiskInfo, kRemoteDiskInfoKept, nullptr) != 0) {
        ORVA_LOG_ERR("Failed to copy /tmp/ha/info_hd.remote");
    }
    return 0;
}

// The buffer must hold FORMAT_BOUNDED_SIZE bytes. It returns -1 on an encoding error or on
// truncation: a result of exactly FORMAT_BOUNDED_SIZE characters gives n equal to the size,
// because the terminator did not fit. Otherwise it returns the number of characters written.
extern "C" int FormatBounded(char *buffer, const char *format, ...) {
    va_list ap;
    va_start(ap, format);
    const int n = vsnprintf(buffer, FORMAT_BOUNDED_SIZE, format, ap);
    va_end(ap);
    return n < 0 || n >= FORMAT_BOUNDED_SIZE ? -1 : n;
}

// *out must be null on entry. It returns the length plus one for the terminator, so 0 means only
// failure; an empty stream returns 1 with *out set to "". On success the caller owns *out and
// frees it with free.
extern "C" size_t ReadStreamToEnd(FILE *stream, char **out) {
    constexpr size_t kBlock = 1024;
    if (stream == nullptr || out == nullptr || *out != nullptr) {
        ORVA_LOG_ERR("Bad parameters");
        return 0;
    }
    char *buf = static_cast<char *>(calloc(kBlock, 1));
    if (buf == nullptr) {
        ORVA_LOG_ERR("Can't calloc: %m");
        return 0;
    }
    size_t len = 0;
    size_t cap = kBlock;
    for (;;) {
        const size_t n = fread(buf + len, 1, cap - len, stream);
        len += n;
        // A full buffer grows by one block and the loop reads again, so a final short read always
        // leaves len below cap. Example: exactly 1024 bytes fill the first block, the buffer grows
        // to 2048, the next fread returns 0 and the terminator goes at index 1024.
        if (len == cap) {
            char *grown = static_cast<char *>(realloc(buf, cap + kBlock));
            if (grown == nullptr) {
                ORVA_LOG_ERR("Can't realloc: %m");
                free(buf);
                return 0;
            }
            buf = grown;
            cap += kBlock;
            continue;
        }
        // A short read means either end of stream or an error; ferror tells the two apart.
        if (ferror(stream)) {
            ORVA_LOG_ERR("Can't read from pipe: %m");
            free(buf);
            return 0;
        }
        break;  // end of stream
    }
    buf[len] = '\0';
    char *shrunk = static_cast<char *>(realloc(buf, len + 1));
    if (shrunk == nullptr) {
        ORVA_LOG_ERR("Can't realloc: %m");
        free(buf);
        return 0;
    }
    *out = shrunk;
    return len + 1;
}

// Returns 1 only when the peer's web-API answer confirms success, and 0 on every failure. The
// request and the response file carry this process's pid, which pairs the answer with the request.
extern "C" int SetRemoteMitigation(bool enable) {
    const bool package = OLIBCFileExist(kHaPackageInfo) == 1;
    const char *tool = package ? "/usr/local/bin/orvaha" : "/usr/orva/orvaha/sbin/orvaha";
    const char *sender = package ? "/usr/local/bin/crm_node" : "/usr/bin/crm_node";

    char remote_name[1024] = {};
    {
        Pipe p(OLIBCPopen(tool, "r", "--remote-name", nullptr));
        if (!p || OLIBCProcFgets(remote_name, sizeof(remote_name), p.get()) == nullptr ||
            remote_name[0] == '\0' || strcmp(remote_name, "\n") == 0) {
            ORVA_LOG_ERR("Failed to get remote host name");
            p.reset();
            ORVA_LOG_ERR("Failed to get remote hostname");
            return 0;
        }
        remote_name[strlen(remote_name) - 1] = '\0';  // the line end
    }
    // %8d right-aligns the pid in eight characters: pid 4321 gives "API_REQ     4321--exec ...",
    // and the response is expected in /tmp/ha/ha.webapi.return.4321.
    const int pid = static_cast<int>(getpid());
    char request[FORMAT_BOUNDED_SIZE];
    if (FormatBounded(request,
                      "API_REQ %8d--exec api=ORVA.Core.Hardware.SpectreMeltdown method=set "
                      "version=1 enable_spectre_meltdown_mitigation=%s",
                      pid, enable ? "true" : "false") == -1) {
        ORVA_LOG_ERR("Buffer too small");
        return 0;
    }
    if (OLIBCExec(sender, "--node", remote_name, "--mesg", request) == -1) {
        ORVA_LOG_ERR("Command failure");
        return 0;
    }
    char response_path[FORMAT_BOUNDED_SIZE];
    if (FormatBounded(response_path, "/tmp/ha/ha.webapi.return.%d", pid) == -1) {
        ORVA_LOG_ERR("Buffer too small");
        return 0;
    }
    bool found = false;
    for (int i = 0; i < kResponseTests; ++i) {
        if (access(response_path, F_OK) == 0) {
            found = true;
            break;
        }
        if (i + 1 < kResponseTests) {
            usleep(kResponseWaitUs);
        }
    }
    if (!found) {
        ORVA_LOG_ERR("No response: %s", response_path);
        return 0;
    }
    // The file is opened as soon as it exists; its content is read in one pass with
    // ReadStreamToEnd.
    orva::UniqueFile f(fopen(response_path, "re"));
    if (!f) {
        ORVA_LOG_ERR("Can't open remote response file: %s", response_path);
        return 0;
    }
    char *raw = nullptr;
    if (ReadStreamToEnd(f.Get(), &raw) == 0) {
        ORVA_LOG_ERR("Can't read remote response: %s", response_path);
        return 0;
    }
    // MallocPtr frees the text read by ReadStreamToEnd on both returns below.
    orva::MallocPtr<char> text(raw);
    if (orva_hooks::ResponseConfirms(text.get())) {
        return 1;
    }
    ORVA_LOG_ERR("WebAPI failure: %s", response_path);
    return 0;
}

// Acts only on the active node of a pair that has a passive server and supports the setting. It
// reads the local value through the web API and pushes it to the peer. -1 when either step fails,
// which stops the update because this row is hard; progress is logged through the error log as
// well.
extern "C" int SyncMitigationSetting(void) {
    if (HAIsRunning() != 1 || HAIsActiveRole() != 1) {
        return 0;
    }
    ORVA_LOG_ERR("Start synchronizing KPTI setting");
    if (HAHasPassiveServer() == 0) {
        ORVA_LOG_ERR("Cluster without passive server, skip synchronizing KPTI setting");
        return 0;
    }
    if (OLIBCFileCheckKeyValue(ORVA_DEFAULTS_CONF, "support_spectre_meltdown_mitigation", "yes",
                               0) == 0) {
        ORVA_LOG_ERR("Do not support KPTI");
        return 0;
    }
    ORVA_LOG_ERR("Retrieving KPTI setting");
    bool enabled = false;
    bool have_setting = false;
    {
        // The block ends here, so this web-API pipe is closed and its child waited for before the
        // peer is asked to change its setting.
        Pipe p(OLIBCPopen(kWebApi, "r", "--exec", "api=ORVA.Core.Hardware.SpectreMeltdown",
                          "method=get", "version=1", nullptr));
        if (!p) {
            ORVA_LOG_ERR("Failed to get KPTI setting");
        } else {
            char *raw = nullptr;
            if (ReadStreamToEnd(p.get(), &raw) == 0) {
                ORVA_LOG_ERR("Failed to read process output");
            } else {
                orva::MallocPtr<char> text(raw);
                if (orva_hooks::ParseKptiSetting(text.get(), &enabled)) {
                    have_setting = true;
                } else {
                    ORVA_LOG_ERR("Failed to check KPTI resposne");
                }
            }
        }
    }
    if (!have_setting) {
        ORVA_LOG_ERR("Failed to get local KPTI setting");
        return -1;
    }
    ORVA_LOG_ERR("KPTI setting: %s", enabled ? "enabled" : "disabled");
    ORVA_LOG_ERR("Setting remote KPTI");
    if (SetRemoteMitigation(enabled) == 0) {
        ORVA_LOG_ERR("Failed to set remote KPTI");
        return -1;
    }
    ORVA_LOG_ERR("Succeeded in synchronizing KPTI setting");
    return 0;
}

namespace {

// Copies of the vault's library that packages carry; they cannot open a re-keyed vault.
constexpr const char *kPackageLibraryCopies[] = {
    "/var/packages/Docker/target/lib/liborvapki.so",
    "/var/packages/Docker/target/lib/liborvapki.so.6",
    "/var/packages/Virtualization/target/lib/liborvapki.so",
    "/var/packages/Virtualization/target/lib/liborvapki.so.6",
    "/var/packages/PostHub-Server/target/lib/liborvapki.so",
    "/var/packages/PostHub-Server/target/lib/liborvapki.so.6",
    "/var/packages/RapidLinkServer/target/lib/liborvapki.so",
    "/var/packages/RapidLinkServer/target/lib/liborvapki.so.6",
};

// The re-keying proper, between a successful VaultOpen and its VaultClose.
int RekeyOpenVault() {
    // An already current vault needs no re-keying, and the library copies are then left in place.
    if (VaultIsCurrent()) {
        ORVA_LOG_ERR("new vault, skip update");
        return 0;
    }
    // The vault content sits in sodium_malloc memory; the owner below hands it to sodium_free on
    // every return, the failed load and flush included.
    unsigned char *content = static_cast<unsigned char *>(sodium_malloc(VAULT_CONTENT_SIZE));
    if (content == nullptr) {
        ORVA_LOG_ERR("UpdateOrvaPKIVaultKey fail (load)");
        return -1;
    }
    std::unique_ptr<unsigned char, orva::Releaser<sodium_free>> owner(content);
    if (!VaultLoadLegacy(content, VAULT_CONTENT_SIZE)) {
        ORVA_LOG_ERR("UpdateOrvaPKIVaultKey fail (load)");
        return -1;
    }
    if (!VaultFlush(content, VAULT_CONTENT_SIZE)) {
        ORVA_LOG_ERR("UpdateOrvaPKIVaultKey fail (flush)");
        return -1;
    }
    // These copies are removed only after a successful flush; a failed load or flush returns
    // earlier and keeps them.
    for (const char *path : kPackageLibraryCopies) {
        (void)unlink(path);  // missing or not removable: nothing to do about it here
    }
    return 0;
}

}  // namespace

extern "C" int UpdateOrvaPKIVaultKey(void) {
    // sodium_init must succeed before RekeyOpenVault uses sodium_malloc. It returns -1 only on
    // failure, and 1 when already initialized.
    if (sodium_init() == -1) {
        return -1;
    }
    if (!VaultOpen()) {
        // The failed mount has already given the boot lock back; closing as well would
        // release it a second time.
        ORVA_LOG_ERR("UpdateOrvaPKIVaultKey fail (open)");
        return -1;
    }
    const int result = RekeyOpenVault();
    // A failed close is only logged; the hook returns the re-keying's result. Its row is soft, so
    // a -1 here is logged without stopping the update.
    if (!VaultClose()) {
        ORVA_LOG_ERR("UpdateOrvaPKIVaultKey fail (close)");
    }
    return result;
}
