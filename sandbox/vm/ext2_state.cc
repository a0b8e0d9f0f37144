// Host-side reading of an ext2 crash state (see ext2_state.h).
#include "sandbox/vm/ext2_state.h"

#include <unistd.h>

#include <algorithm>
#include <stdexcept>

#include "sandbox/host_shell.h"
#include "sandbox/power_cut_image.h"
#include "sandbox/sandbox_internal.h"

namespace sandbox::vm {

// Maps each name to its content, or to nullopt when no dump file appeared or it could not be read;
// the request file and every dump are removed before returning, so `work` holds none of them
// afterwards.
FileContents ReadExt2Files(const std::string &image, const std::vector<std::string> &names,
                           const std::string &work) {
    // One debugfs for all the names (its start costs more than a dump): a request file of
    // "dump NAME FILE" lines; debugfs exits 0 whatever a request found, the dumped file says
    // whether it was there.
    FileContents out;
    std::string requests;
    std::vector<std::string> dumps;
    for (size_t i = 0; i < names.size(); ++i) {
        // The stale dump is unlinked first because debugfs's exit status says nothing about each
        // request: only whether the dump file exists tells present from missing, and a leftover
        // from an earlier call would read as present.
        dumps.push_back(work + "/dumped." + std::to_string(i));
        (void)unlink(dumps.back().c_str());
        requests += "dump \"" + names[i] + "\" " + dumps.back() + "\n";
    }
    const std::string request_file = work + "/dump.requests";
    std::string e = WriteHostFile(request_file, requests, 0600);
    if (!e.empty()) throw std::runtime_error(e);
    ShellRun r = Shell("debugfs -f " + ShellWord(request_file) + " " + ShellWord(image) + " >/dev/null 2>&1");
    if (r.status != 0) throw std::runtime_error("debugfs failed on " + image + ": " + r.out);
    for (size_t i = 0; i < names.size(); ++i) {
        std::string content;
        // A dump that exists but cannot be read counts as missing, the same as a name debugfs did
        // not find.
        if (access(dumps[i].c_str(), F_OK) == 0 && ReadHostFile(dumps[i], &content)) {
            out[names[i]] = content;
        } else {
            out[names[i]] = std::nullopt;
        }
        (void)unlink(dumps[i].c_str());
    }
    (void)unlink(request_file.c_str());
    return out;
}

// Each `ls -p` line looks like "/12/100644/0/0/zImage/5/"; lines with fewer than five slash-ended
// fields, such as a trailing blank line, are skipped.
std::vector<Ext2Entry> Ext2List(const std::string &image, const std::string &dir) {
    ShellRun r = Shell("debugfs -R " + ShellWord("ls -p \"" + dir + "\"") + " " + ShellWord(image) + " 2>/dev/null");
    if (r.status != 0) throw std::runtime_error("debugfs cannot list " + dir + " in " + image);
    std::vector<Ext2Entry> entries;
    size_t start = 0;
    while (start < r.out.size()) {
        size_t end = r.out.find('\n', start);
        if (end == std::string::npos) end = r.out.size();
        const std::string line = r.out.substr(start, end - start);
        start = end + 1;
        // "/ino/mode/uid/gid/name/size/"
        std::vector<std::string> f;
        // Starting at 1 skips the leading '/', so "/12/100644/0/0/zImage/5/" splits into
        // {"12","100644","0","0","zImage","5"}.
        size_t from = 1;
        for (size_t slash; (slash = line.find('/', from)) != std::string::npos; from = slash + 1) {
            f.push_back(line.substr(from, slash - from));
        }
        if (f.size() < 5 || f[4] == "." || f[4] == "..") continue;
        // The mode is octal: "100644" starts with "100" and is regular, "40755" starts with "40"
        // and is a directory, and a symlink's "120777" is neither.
        entries.push_back({f[4], f[1].rfind("100", 0) == 0, f[1].rfind("40", 0) == 0});
    }
    return entries;
}

std::set<std::string> Ext2RootFiles(const std::string &image) {
    std::set<std::string> names;
    for (const Ext2Entry &e : Ext2List(image, "/")) {
        if (e.regular) names.insert(e.name);
    }
    return names;
}

// Keeps the last non-blank line without a question in `previous`, which serves as the description
// for a question that stands alone on the next line.
std::vector<std::string> FsckRepairKinds(const std::string &output) {
    std::vector<std::string> kinds;
    std::string previous;
    size_t start = 0;
    while (start < output.size()) {
        size_t end = output.find('\n', start);
        if (end == std::string::npos) end = output.size();
        const std::string line = output.substr(start, end - start);
        start = end + 1;
        const size_t question = line.rfind("? no");
        if (question == std::string::npos) {
            if (line.find_first_not_of(' ') != std::string::npos) previous = line;
            continue;
        }
        // "Description.  Fix? no" on one line, or the description alone on the line before.
        const size_t gap = line.rfind("  ", question);
        std::string text = gap == std::string::npos ? previous : line.substr(0, gap);
        // Clearing makes one description serve only one question, so a second bare "Fix? no"
        // yields nothing.
        previous.clear();
        std::string kind;
        bool quoted = false;
        for (size_t i = 0; i < text.size(); ++i) {
            const char c = text[i];
            if (c == '\'') {
                quoted = !quoted;
                kind += c;
            } else if (quoted) {
                kind += c;  // a name, kept whole
            } else if (c == ':') {
                break;
            } else if (c >= '0' && c <= '9') {
                // Only the first digit of a run emits 'N', so "(7000, counted=7012)" becomes "(N,
                // counted=N)".
                const bool run = i > 0 && text[i - 1] >= '0' && text[i - 1] <= '9';
                if (!run) kind += 'N';  // a number, whatever its digits
            } else {
                kind += c;
            }
        }
        while (!kind.empty() && (kind.back() == ' ' || kind.back() == '.')) kind.pop_back();
        const size_t first = kind.find_first_not_of(' ');
        if (first == std::string::npos) continue;
        kind.erase(0, first);
        // The linear search keeps the first occurrence of each kind and preserves report order.
        if (std::find(kinds.begin(), kinds.end(), kind) == kinds.end()) kinds.push_back(kind);
    }
    return kinds;
}

Ext2State ReadExt2State(const std::string &image, const std::vector<std::string> &names,
                        const std::string &work) {
    Ext2State s;
    // Its report, then its status on a line of its own (whether or not the report ended its
    // last line).
    ShellRun check = Shell("e2fsck -fn " + ShellWord(image) + " 2>&1; status=$?; echo; echo \"$status\"");
    // Searching from size-2 skips the newline after the status. For "report\n\n1\n" (size 10) it
    // finds the newline at 7, so the status starts at 8 and atoi reads 1.
    const size_t last = check.out.find_last_of('\n', check.out.size() >= 2 ? check.out.size() - 2 : 0);
    const size_t status_at = last == std::string::npos ? 0 : last + 1;
    s.fsck_status = atoi(check.out.c_str() + status_at);
    // In e2fsck's exit codes, 8 and above mean the check itself failed rather than the filesystem
    // having errors.
    if (s.fsck_status >= 8) throw std::runtime_error("e2fsck could not check " + image);
    if (s.fsck_status != 0) s.repairs = FsckRepairKinds(check.out.substr(0, status_at));
    s.unrepaired = ReadExt2Files(image, names, work);
    // Nothing for a repair to change: the repaired read is the same read.
    if (s.fsck_status == 0) {
        s.repaired = s.unrepaired;
        return s;
    }
    // The fixed path is overwritten on each call and unlinked after the repaired read.
    const std::string copy = work + "/repaired.img";
    // `test $? -lt 8` treats e2fsck's exits 1, 2 and 4 (fixed, reboot needed, errors left) as a
    // finished repair; only an operational failure or a failed copy throws.
    ShellRun repair = Shell("cp --sparse=always " + ShellWord(image) + " " + ShellWord(copy) +
                            " && { e2fsck -fy " + ShellWord(copy) + " >/dev/null 2>&1; test $? -lt 8; }");
    if (repair.status != 0) throw std::runtime_error("e2fsck could not repair a copy of " + image);
    s.repaired = ReadExt2Files(copy, names, work);
    (void)unlink(copy.c_str());
    return s;
}

// "?" is returned only for a value outside the four enumerators.
const char *SetStateName(SetState s) {
    switch (s) {
        case SetState::kOld: return "old";
        case SetState::kNew: return "new";
        case SetState::kMixed: return "mixed";
        case SetState::kTorn: return "torn";
    }
    return "?";
}

// Only the names in `state` are judged. A name missing from a set reads as nullopt, so a file
// absent from the state and from the new set counts as new.
SetState ClassifySet(const FileContents &state, const FileContents &old_set,
                     const FileContents &new_set, std::string *torn_names) {
    auto at = [](const FileContents &m, const std::string &k) {
        auto it = m.find(k);
        return it == m.end() ? std::optional<std::string>() : it->second;
    };
    bool all_old = true, all_new = true;
    torn_names->clear();
    for (const auto &[name, content] : state) {
        const std::optional<std::string> o = at(old_set, name), n = at(new_set, name);
        const bool is_old = content == o;
        // A file the new set drops is removed after the set is in place.
        const bool is_new = content == n || (o && !n && is_old);
        all_old = all_old && is_old;
        all_new = all_new && is_new;
        // The names are joined with commas in the map's sorted order, for example
        // "/rd.gz,/zImage".
        if (!is_old && !is_new) torn_names->append((torn_names->empty() ? "" : ",") + name);
    }
    if (!torn_names->empty()) return SetState::kTorn;
    // Old is tested before new, so a state matching both (identical sets or an empty state) is
    // reported as old.
    if (all_old) return SetState::kOld;
    if (all_new) return SetState::kNew;
    return SetState::kMixed;
}

}  // namespace sandbox::vm
