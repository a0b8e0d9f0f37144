// Reading a crash state of an ext2 image on the host, as the appliance would after the cut:
// e2fsck's verdict without repairing, the files as an unrepaired read finds them (debugfs), and
// the same files on a repaired copy (as a boot that checks its filesystems would see them).
#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace sandbox::vm {

// Path -> content, nullopt for a file that is not there (or cannot be read).
using FileContents = std::map<std::string, std::optional<std::string>>;

struct Ext2State {
    int fsck_status = 0;      // e2fsck -fn: 0 clean, else what it would repair (4: errors left)
    std::vector<std::string> repairs;  // what e2fsck -fn would mend, by kind (FsckRepairKinds)
    FileContents unrepaired;  // read with debugfs from the state as it is
    FileContents repaired;    // read after e2fsck -fy on a copy
};

// Reads names ("/zImage") from the image; repairs a copy at work + "/repaired.img".
// Throws std::runtime_error when e2fsck or debugfs cannot run.
Ext2State ReadExt2State(const std::string &image, const std::vector<std::string> &names,
                        const std::string &work);
// The kinds of problem in the output of "e2fsck -n": each question it answers "no" to, with its
// description (the text before the question on its line, else the line before), numbers outside
// quotes made "N", the text after a ':' left out; each kind once, in order.
// "Unattached inode 15" / "Connect to /lost+found? no" gives "Unattached inode N".
std::vector<std::string> FsckRepairKinds(const std::string &output);
FileContents ReadExt2Files(const std::string &image, const std::vector<std::string> &names,
                           const std::string &work);
// The entries of a directory of the image ("/", "/.orva/patch"), "." and ".." left out, as an
// unrepaired read lists them; throws when debugfs cannot run (an image it cannot open lists
// nothing).
struct Ext2Entry {
    std::string name;
    bool regular = false;
    bool directory = false;
};
std::vector<Ext2Entry> Ext2List(const std::string &image, const std::string &dir);
// The names of the regular files in the image's root directory (Ext2List).
std::set<std::string> Ext2RootFiles(const std::string &image);

// A set of files against its old and new versions: old or new as a whole, mixed (each file old
// or new, not all the same), or torn (a file neither). A file the new set no longer has may stay
// beside it at its old content until it is removed.
enum class SetState { kOld, kNew, kMixed, kTorn };
const char *SetStateName(SetState s);  // "old", "new", "mixed", "torn"
SetState ClassifySet(const FileContents &state, const FileContents &old_set,
                     const FileContents &new_set, std::string *torn_names);

}  // namespace sandbox::vm
