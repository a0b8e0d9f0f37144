// orva-patch: starts, lists, verifies, describes and generates update patch directories on the
// host.
#include <errno.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <iostream>
#include <string>
#include <vector>

#include "tools/orva-patch/patch_sign.h"
#include "tools/orva-patch/patch_tool.h"

namespace {

// Printed to stdout for --help, and to stderr after every command-line problem.
constexpr char kUsage[] =
    "usage: orva-patch init DIR [--version MAJOR.MINOR.BUILD] [--model M]\n"
    "       orva-patch list DIR\n"
    "       orva-patch verify DIR [--pubkey NAME.pub]\n"
    "       orva-patch info DIR [--json] [--strict]\n"
    "                           [--system-version FILE --orvainfo FILE | --matrix FILE]\n"
    "       orva-patch gen DIR [--version MAJOR.MINOR.BUILD] [--model M] [--archive-mib N]\n"
    "                          [--updater PATH] [--bootable]\n"
    "       orva-patch keygen NAME\n"
    "       orva-patch sign DIR --key NAME.key\n"
    "       orva-patch --help | --version\n";

// What was wrong with the command line, then the usage; exit status 2.
int Usage(const std::string &problem) {
    std::cerr << "orva-patch: " << problem << "\n" << kUsage;
    // main returns this status directly, so each command-line error exits with patch_tool::kUsage.
    return patch_tool::kUsage;
}

std::string Quoted(const std::string &s) { return "'" + s + "'"; }

// The updater a generated patch carries when --updater is not given: $ORVA_UPDATER, else the
// static build installed or built beside this program (the program a patch carries), else the
// normal build there.
std::string DefaultUpdater() {
    const char *env = getenv("ORVA_UPDATER");
    // An empty ORVA_UPDATER counts as unset, and the search beside the program goes on.
    if (env != nullptr && *env != '\0') return env;
    char self[PATH_MAX];
    // readlink writes no terminator, so one byte is kept free for the one added next; a failed or
    // empty result means there is no default.
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) return "";
    self[n] = '\0';
    std::string dir(self);
    // Drops the program's own name, so /opt/x/bin/orva-patch leaves /opt/x/bin for the relative
    // candidates below.
    dir.erase(dir.rfind('/'));
    // The candidates are tried in this order, and the first executable one wins; if none is
    // executable the result is "", which Gen then receives as the updater.
    for (const char *rel : {"/../lib/orva-updater/updater", "/../../updater/portable/updater",
                            "/updater", "/../sbin/updater", "/../../updater/updater"}) {
        std::string candidate = dir + rel;
        if (access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    return "";
}

}  // namespace

int main(int argc, char **argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    // --help and --version count only as the sole argument; in any other position, a leading one
    // is rejected below as an unknown option.
    if (args.size() == 1 && (args[0] == "--help" || args[0] == "-h")) {
        std::cout << kUsage;
        return 0;
    }
    if (args.size() == 1 && args[0] == "--version") {
        std::cout << "orva-patch " << ORVA_VERSION << "\n";
        return 0;
    }
    if (args.empty()) return Usage("no command");
    const std::string &cmd = args[0];
    // Any argument starting with a dash in the command position is rejected before the command
    // names are checked.
    if (cmd.rfind("-", 0) == 0) return Usage("unknown option " + Quoted(cmd));
    if (cmd != "init" && cmd != "list" && cmd != "verify" && cmd != "info" && cmd != "gen" &&
        cmd != "keygen" && cmd != "sign")
        return Usage("unknown command " + Quoted(cmd));

    // Options (each command takes its own) and the one directory, in any order.
    patch_tool::InfoOptions info;
    std::string key, pubkey;
    patch_tool::GenOptions options;
    std::string dir;
    bool have_dir = false;
    // Only init and gen accept --version and --model; for any other command, --version after the
    // command is an unknown option.
    const bool versioned = cmd == "init" || cmd == "gen";
    for (size_t i = 1; i < args.size(); ++i) {
        const std::string &arg = args[i];
        // Empty strings, a lone "-" and anything without a leading dash fill the single directory
        // slot, which is the key NAME for keygen; a second such argument is an error.
        if (arg.empty() || arg[0] != '-' || arg == "-") {
            if (have_dir) return Usage("unexpected argument " + Quoted(arg));
            dir = arg;
            have_dir = true;
            continue;
        }
        if (arg == "--") {
            // "--" must come just before the last argument, so a directory starting with a dash
            // can be named: for "gen -- -d" the size is 3 and i is 1.
            if (i + 2 != args.size() || have_dir)
                return Usage("'--' takes exactly one directory after it");
            dir = args[++i];
            have_dir = true;
            continue;
        }
        if (cmd == "info" && arg == "--json") {
            info.json = true;
            continue;
        }
        if (cmd == "info" && arg == "--strict") {
            info.strict = true;
            continue;
        }
        if (cmd == "gen" && arg == "--bootable") {
            options.bootable = true;
            continue;
        }
        // Flags without a value were handled above; every remaining option must take a value for
        // this command.
        const bool takes_value =
            (versioned && (arg == "--version" || arg == "--model")) ||
            (cmd == "info" &&
             (arg == "--system-version" || arg == "--orvainfo" || arg == "--matrix")) ||
            (cmd == "sign" && arg == "--key") || (cmd == "verify" && arg == "--pubkey") ||
            (cmd == "gen" && (arg == "--archive-mib" || arg == "--updater"));
        if (!takes_value) return Usage("unknown option " + Quoted(arg) + " for " + cmd);
        if (i + 1 >= args.size()) return Usage("option " + Quoted(arg) + " needs a value");
        const std::string &value = args[++i];
        auto bad = [&](const char *want) {
            return Usage("bad value " + Quoted(value) + " for " + arg + " (" + want + ")");
        };
        if (arg == "--version") {
            if (!patch_tool::ParseVersion(value, &options)) return bad("MAJOR.MINOR.BUILD");
        } else if (arg == "--key" || arg == "--pubkey") {
            if (value.empty()) return bad("a file");
            (arg == "--key" ? key : pubkey) = value;
        } else if (arg == "--system-version" || arg == "--orvainfo") {
            if (value.empty()) return bad("a file");
            (arg == "--orvainfo" ? info.orvainfo : info.system_version) = value;
        } else if (arg == "--matrix") {
            if (value.empty()) return bad("a file");
            info.matrix = value;
        } else if (arg == "--model") {
            if (value.empty() || value.size() > 128) return bad("1 to 128 characters");
            options.model = value;
        } else if (arg == "--archive-mib") {
            char *end = nullptr;
            errno = 0;
            // strtoul would wrap a negative number and read an empty string as 0, so a leading
            // '-', an empty value, trailing text and overflow are all rejected; 0 itself is
            // allowed.
            unsigned long mib = strtoul(value.c_str(), &end, 10);
            if (value.empty() || value[0] == '-' || *end != '\0' || errno != 0 || mib > 4096)
                return bad("0 to 4096");
            options.archive_mib = static_cast<unsigned>(mib);
        } else {  // --updater
            if (value.empty()) return bad("a path");
            options.updater = value;
        }
    }
    // keygen uses the same slot for its NAME, so only the wording of the message differs.
    if (!have_dir) return Usage(cmd + (cmd == "keygen" ? " needs a NAME" : " needs a directory"));
    if (cmd == "sign" && key.empty()) return Usage("sign needs --key NAME.key");
    // Either both files are given or neither is.
    if (info.system_version.empty() != info.orvainfo.empty())
        return Usage("--system-version and --orvainfo go together");
    if (!info.matrix.empty() && !info.system_version.empty())
        return Usage("--matrix does not go with --system-version and --orvainfo");

    if (cmd == "init") return patch_tool::Init(dir, options, std::cout, std::cerr);
    if (cmd == "list") return patch_tool::List(dir, std::cout, std::cerr);
    if (cmd == "keygen") return patch_tool::Keygen(dir, std::cout, std::cerr);
    if (cmd == "sign") return patch_tool::Sign(dir, key, std::cout, std::cerr);
    if (cmd == "verify") {
        // With a public key: the checksum list as the program checks it, then the signature.
        int list = patch_tool::Verify(dir, std::cout, std::cerr);
        // Without --pubkey, only the checksum list is checked; a kUsage result from Verify ends
        // the command before the signature is checked.
        if (pubkey.empty() || list == patch_tool::kUsage) return list;
        int signature = patch_tool::VerifySignature(dir, pubkey, std::cout, std::cerr);
        // A failed checksum list decides the status; otherwise the signature check does.
        return list != 0 ? list : signature;
    }
    if (cmd == "info") return patch_tool::ShowInfo(dir, info, std::cout, std::cerr);
    // Only gen reaches this point; the default is looked up only when --updater was not given.
    if (options.updater.empty()) options.updater = DefaultUpdater();
    return patch_tool::Gen(dir, options, std::cout, std::cerr);
}
