// orva-patch: lists, verifies, describes and generates update patch directories on the host.
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <iostream>
#include <string>
#include <vector>

#include "tools/orva-patch/patch_tool.h"

namespace {

constexpr char kUsage[] =
    "usage: orva-patch list DIR\n"
    "       orva-patch verify DIR\n"
    "       orva-patch info DIR [--json]\n"
    "       orva-patch gen DIR [--version MAJOR.MINOR.BUILD] [--model M] [--archive-mib N]\n"
    "                          [--updater PATH]\n"
    "       orva-patch --help | --version\n";

int Usage() {
    std::cerr << kUsage;
    return patch_tool::kUsage;
}

// The updater a generated patch carries when --updater is not given: $ORVA_UPDATER, else the
// one installed or built beside this program.
std::string DefaultUpdater() {
    const char *env = getenv("ORVA_UPDATER");
    if (env != nullptr && *env != '\0') return env;
    char self[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) return "";
    self[n] = '\0';
    std::string dir(self);
    dir.erase(dir.rfind('/'));
    for (const char *rel : {"/updater", "/../sbin/updater", "/../../updater/updater"}) {
        std::string candidate = dir + rel;
        if (access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    return "";
}

}  // namespace

int main(int argc, char **argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    if (args.size() == 1 && (args[0] == "--help" || args[0] == "-h")) {
        std::cout << kUsage;
        return 0;
    }
    if (args.size() == 1 && args[0] == "--version") {
        std::cout << "orva-patch " << ORVA_VERSION << "\n";
        return 0;
    }
    if (args.size() < 2) return Usage();
    const std::string &cmd = args[0];
    const std::string &dir = args[1];
    if (cmd == "list" && args.size() == 2) return patch_tool::List(dir, std::cout, std::cerr);
    if (cmd == "verify" && args.size() == 2) return patch_tool::Verify(dir, std::cout, std::cerr);
    if (cmd == "info" && (args.size() == 2 || (args.size() == 3 && args[2] == "--json"))) {
        return patch_tool::ShowInfo(dir, args.size() == 3, std::cout, std::cerr);
    }
    if (cmd == "gen") {
        patch_tool::GenOptions options;
        for (size_t i = 2; i < args.size(); ++i) {
            if (i + 1 >= args.size()) return Usage();
            const std::string &opt = args[i];
            const std::string &value = args[++i];
            if (opt == "--version") {
                if (!patch_tool::ParseVersion(value, &options)) return Usage();
            } else if (opt == "--model") {
                if (value.empty()) return Usage();
                options.model = value;
            } else if (opt == "--archive-mib") {
                char *end = nullptr;
                unsigned long mib = strtoul(value.c_str(), &end, 10);
                if (end == value.c_str() || *end != '\0' || mib > 4096) return Usage();
                options.archive_mib = static_cast<unsigned>(mib);
            } else if (opt == "--updater") {
                options.updater = value;
            } else {
                return Usage();
            }
        }
        if (options.updater.empty()) options.updater = DefaultUpdater();
        return patch_tool::Gen(dir, options, std::cout, std::cerr);
    }
    return Usage();
}
