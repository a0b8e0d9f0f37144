// The simulator's report: what an exit status of the default run means, and a Result as text
// and as JSON.
#include <json-c/json.h>
#include <stdio.h>

#include <sstream>

#include "lib/cksum/cksum.h"
#include "sandbox/simulate/appliance_paths.h"
#include "sandbox/simulate/boot_states.h"
#include "sandbox/simulate/crash_table.h"
#include "sandbox/simulate/simulate.h"

namespace simulate {

// Turns an exit status into text by scanning the table for a row whose code equals the status and
// whose stage is 0 or equals the given stage letter. For example, 21 with stage 'A' names the
// outdated tool archive, while 21 with stage '?' matches neither stage-bound row and gets the
// fallback text.
std::string ExitMeaning(int status, char stage) {
    // One entry of the table: an exit code, the stage letter it is bound to, and the text that
    // explains it.
    struct Row {
        int code;
        char stage;  // 0: any stage
        const char *text;
    };
    // Rows are tried from the top and the first match wins, so a row bound to a stage must come
    // before the any-stage row with the same code: with status 16, a stage of 'P' stops at the
    // boot-image row and any other stage falls through to the partition-size row.
    static const Row kRows[] = {
        {0, 0, "success"},
        {1, 0, "the working directory cannot be opened"},
        {2, 0, "returning to the starting directory failed at the end"},
        {3, 0, "the patch directory cannot be entered"},
        {5, 0, "installation environment: the system partition cannot be mounted at /tmpRoot"},
        {6, 0, "the installed system's version cannot be read"},
        {8, 0, "the installed system's model identifier cannot be read"},
        {7, 0, "the patch's VERSION cannot be read"},
        {9, 0, "the patch's VERSION has no model identifier"},
        {10, 0, "the patch's build is not newer than the installed build"},
        {12, 0, "the model identifiers of patch and system differ"},
        {13, 0, "a major version below 2 on either side"},
        {15, 'P', "the current boot images cannot be backed up"},
        {16, 'P', "the new boot images cannot be installed (the previous ones were restored)"},
        {16, 0,
         "the system partition or the data volume is too small, or the volumes cannot be listed"},
        {19, 0,
         "the boot-loader script cannot be started, or the patch lacks zImage, rd.gz or "
         "grub_cksum.orva"},
        {20, 0, "the installed system is too old for a direct upgrade"},
        {21, 'A',
         "an outdated tool archive cannot be removed: the boot partition cannot be opened"},
        {21, 'P',
         "the boot partition cannot be opened, the images failed verification (five times, then "
         "rolled back), or the factory partition or BIOS update failed"},
        {26, 0, "the system archive cannot be staged or its checksum list written (rolled back)"},
        {56, 0, "the virtualization cluster refuses the update"},
        {57, 0, "the virtualization cluster cannot be asked"},
        {58, 0, "the virtualization cluster refuses the update"},
        {61, 0, "dual-head model: the system-migration copy failed (rolled back)"},
        {127, 0, "the program cannot start"},
        {255, 0, "the command line was rejected"},
    };
    // The scan is linear, and a status that no row accepts for this stage drops out of the loop to
    // the fallback below.
    for (const Row &row : kRows) {
        if (row.code == status && (row.stage == 0 || row.stage == stage)) return row.text;
    }
    return "not a status of the default run";
}

namespace {

// Formats a time in seconds with three decimals, so 1.5 becomes "1.500". Every time in the text
// report goes through this, including stage bounds and the total.
std::string Seconds(double s) {
    char buf[32];
    snprintf(buf, sizeof buf, "%.3f", s);
    return buf;
}

// Renders the CRC with std::to_string, so the value appears in decimal: 255 gives "255".
std::string Hex(uint32_t crc) { return std::to_string(crc); }

// Writes a "-- title" header and then the body. A newline is added only when the body is non-empty
// and lacks a final one, so the next header always starts its own line. An empty body leaves the
// header alone on its line.
void Section(std::ostringstream &o, const std::string &title, const std::string &body) {
    o << "-- " << title << "\n" << body;
    if (!body.empty() && body.back() != '\n') o << "\n";
}

// Lists one indented line per file, giving name, size and CRC, and writes "(empty)" when the
// partition holds no file. It then gives the state of the checksum list and each problem found,
// prefixed "BAD".
std::string FilesText(const PartitionState &p) {
    std::string t;
    for (const auto &f : p.files) {
        t += "  " + f.name + "  " + std::to_string(f.size) + " bytes  crc " + Hex(f.crc) + "\n";
    }
    if (t.empty()) t = "  (empty)\n";
    t += "  checksum.orva: ";
    // A missing list reads "absent" whatever the verifies flag holds; the flag is consulted only
    // when the list exists.
    t += !p.has_list ? "absent" : p.verifies ? "verifies" : "does not verify";
    t += "\n";
    for (const auto &pr : p.problems) t += "    BAD " + pr + "\n";
    return t;
}

// Leaves out every file whose change is "unchanged", so a partition whose files all stayed the
// same, or that holds no file, reads "(no change)".
std::string ChangesText(const std::vector<Change> &changes) {
    std::string t;
    for (const auto &c : changes) {
        if (c.change != "unchanged") t += "  " + c.change + ": " + c.name + "\n";
    }
    return t.empty() ? "  (no change)\n" : t;
}

// "rd.gz: checksum.orva lists CRC 1 (12 bytes), the file has CRC 2 (12 bytes)".
std::string MismatchText(const VerifyMismatch &m) {
    // An empty file CRC is taken to mean the file is missing. In that case its size is not printed
    // either; the listed CRC and size are always shown, and the reason closes the line in
    // brackets.
    return m.name + ": " + CKSUM_LIST_NAME + " lists CRC " + m.listed_crc + " (" + m.listed_size +
           " bytes), the file " +
           (m.file_crc.empty() ? "is missing"
                               : "has CRC " + m.file_crc + " (" + m.file_size + " bytes)") +
           " [" + m.why + "]";
}

// Builds the JSON string from the data and the length, so the text is taken whole rather than up
// to a first NUL byte.
json_object *Str(const std::string &s) {
    return json_object_new_string_len(s.data(), static_cast<int>(s.size()));
}

// An absent value yields nullptr, and json-c writes that as a JSON null, so a missing file reads
// null rather than an empty string.
json_object *OptStr(const std::optional<std::string> &s) { return s ? Str(*s) : nullptr; }

json_object *Double(double d) { return json_object_new_double(d); }

// Writes each file as name and size, and adds the CRC only when asked. Partition listings ask for
// it; the staged files on the volume do not.
json_object *FilesJson(const std::vector<FileState> &files, bool with_crc) {
    json_object *a = json_object_new_array();
    for (const auto &f : files) {
        json_object *o = json_object_new_object();
        json_object_object_add(o, "name", Str(f.name));
        // The size is widened to int64 because json-c has no unsigned constructor.
        json_object_object_add(o, "size", json_object_new_int64(static_cast<int64_t>(f.size)));
        if (with_crc) json_object_object_add(o, "crc", json_object_new_int64(f.crc));
        json_object_array_add(a, o);
    }
    return a;
}

// Holds the same facts as FilesText in structured form. The "problems" key is always an array, and
// it is empty when the list is absent or verifies.
json_object *PartitionJson(const PartitionState &p) {
    json_object *o = json_object_new_object();
    json_object_object_add(o, "files", FilesJson(p.files, true));
    json_object_object_add(o, "list", json_object_new_boolean(p.has_list));
    json_object_object_add(o, "verifies", json_object_new_boolean(p.verifies));
    json_object *pr = json_object_new_array();
    for (const auto &x : p.problems) json_object_array_add(pr, Str(x));
    json_object_object_add(o, "problems", pr);
    return o;
}

// Unlike the text report, every file is kept here, "unchanged" ones included, so a reader can see
// the complete set of names that were compared.
json_object *ChangesJson(const std::vector<Change> &changes) {
    json_object *a = json_object_new_array();
    for (const auto &c : changes) {
        json_object *o = json_object_new_object();
        json_object_object_add(o, "name", Str(c.name));
        json_object_object_add(o, "change", Str(c.change));
        json_object_array_add(a, o);
    }
    return a;
}

}  // namespace

// Builds the human-readable report as a fixed sequence of sections. The sequence is: a heading,
// pre-flight check, progress, logs, verifications, output streams, partitions before and after
// with their changes, staged files, recover copy, and stages. Options only set the syslog priority
// filter here.
std::string ReportText(const Result &r, const Options &options) {
    std::ostringstream o;
    const RunOutcome &run = r.run;
    std::string cmd;
    // Joins the command words with single spaces; the ternary keeps a space from appearing before
    // the first word.
    for (const auto &c : run.command) cmd += (cmd.empty() ? "" : " ") + c;
    o << "== " << cmd << "  (patch " << r.patch_dir << ", system partition " << r.system_device
      << ")\n";
    if (!r.machine_text.empty()) o << "machine: " << r.machine_text << "\n";
    o << "exit status: " << run.exit_status << " (" << r.meaning << ")\n";
    o << "installed system: " << r.installed_system << "\n";
    // The machine being "vm" takes precedence over the appliance_root flag. Only a namespace run
    // can describe an appliance root or the host's own root.
    o << "root: "
      << (r.machine == "vm" ? "the virtual machine's RAM disk (the appliance's files, busybox, the "
                              "programs the update starts and their shared objects)"
          : r.appliance_root ? "an appliance's (static busybox, the stand-ins, no shared object)"
                             : "this machine's")
      << "\n";
    // Preflight results come from the Result alone; none of it is drawn from the run itself.
    std::string preflight = std::string("  checksum.orva: ") +
                            (r.preflight_verifies ? "verifies\n" : "DOES NOT VERIFY\n");
    for (const auto &p : r.preflight_problems) preflight += "    BAD " + p + "\n";
    // An empty list prints "none" on the heading's line. Otherwise the heading ends its line and
    // the entries follow, indented, beneath it.
    preflight += "  refusals:" + std::string(r.preflight_refusals.empty() ? " none\n" : "\n");
    for (const auto &p : r.preflight_refusals) preflight += "    " + p + "\n";
    preflight += "  warnings:" + std::string(r.preflight_warnings.empty() ? " none\n" : "\n");
    for (const auto &p : r.preflight_warnings) preflight += "    " + p + "\n";
    Section(o, "pre-flight check: what orva-patch info finds", preflight);
    std::string progress;
    for (const auto &p : run.progress) {
        progress += "  " + Seconds(p.seconds) + " s  \"" + p.text + "\"\n";
    }
    Section(o, "progress records", progress.empty() ? "  (none)\n" : progress);
    // A run that left no update log shows "(absent)" in place of an empty section, so no log is
    // told apart from an empty one.
    Section(o, "update log", run.update_log.value_or("(absent)\n"));
    // The message and reason sections appear only when the run left those files, and each is
    // titled by the file's path.
    if (run.message) Section(o, kMessageFile, *run.message);
    if (run.reason) Section(o, kReasonFile, *run.reason);
    std::string log;
    for (const auto &e : run.syslog) {
        // Syslog priorities run from 0 (most severe) upward, so an entry is kept when its number
        // is at most the option. With a limit of 4, priorities 0 to 4 are shown and 6 is dropped.
        if (e.priority > options.syslog_priority) continue;
        log += "<" + std::to_string(e.priority) + "> " + e.tag + ": " + e.text;
        // Entries that already end in a newline keep it, and the others get one, so each entry
        // fills exactly one line.
        if (log.back() != '\n') log += "\n";
    }
    Section(o, "system log (priority up to " + std::to_string(options.syslog_priority) + ")",
            log.empty() ? "(none)\n" : log);
    // This section is written only when the syslog reported failed boot-partition verifications,
    // and its title carries how many there were. The per-file mismatches that follow come from
    // checking the patch's own list.
    if (!r.failed_verifications.empty()) {
        std::string v;
        for (const auto &t : r.failed_verifications) v += "  " + t + "\n";
        for (const VerifyMismatch &m : r.verify_mismatches) v += "  " + MismatchText(m) + "\n";
        if (r.verify_mismatches.empty()) v += "  (every file of the patch matches its list)\n";
        Section(o, std::to_string(r.failed_verifications.size()) +
                       " failed verifications of the boot partition", v);
    }
    if (!run.out.empty()) Section(o, "standard output", run.out);
    std::string err;
    for (const auto &l : r.stderr_lines) {
        // A line labelled by Finish as what a normal run prints carries its label in brackets
        // ahead of the text. Any other line is only indented.
        err += (l.expected.empty() ? "  " : "  [expected: " + l.expected + "] ") + l.text + "\n";
    }
    Section(o, "standard error", err.empty() ? "(none)\n" : err);
    std::string children;
    for (const ChildStderr &c : run.children) {
        std::string line;
        for (const auto &a : c.argv) line += (line.empty() ? "" : " ") + a;
        children += "  " + line + "  (exit " + std::to_string(c.exit_status) + ")\n";
        // Each started program's standard error is split into lines and indented one level deeper
        // than its command line.
        std::istringstream text(c.text);
        for (std::string l; std::getline(text, l);) children += "    " + l + "\n";
    }
    // Three cases are kept apart here. Without watching, nothing was collected; with watching but
    // no output, the section says "(none)"; otherwise the collected lines are shown.
    Section(o, "standard error of the programs it started",
            !run.children_watched ? "(not kept: the run was traced)\n"
            : children.empty()    ? "(none)\n"
                                  : children);
    // Before and after snapshots are shown whole and then compared, for the boot partition first
    // and then the factory partition.
    Section(o, "boot partition " + std::string(kBoot) + " before", FilesText(r.before.boot));
    Section(o, "boot partition " + std::string(kBoot) + " after", FilesText(r.after.boot));
    Section(o, "boot partition changes", ChangesText(r.boot_changes));
    Section(o, "factory partition " + std::string(kFactory) + " before", FilesText(r.before.factory));
    Section(o, "factory partition " + std::string(kFactory) + " after", FilesText(r.after.factory));
    Section(o, "factory partition changes", ChangesText(r.factory_changes));
    std::string staged;
    // Staged files are listed without a CRC, and their size is the one read from the volume.
    for (const auto &f : r.staged) staged += "  " + f.name + "  " + std::to_string(f.size) + " bytes\n";
    Section(o, "staged on " + std::string(kVolume), staged.empty() ? "  (nothing)\n" : staged);
    // The title joins the system device and the recover directory with a colon. When the copy was
    // not found, the section reads "(absent)" instead of a listing.
    Section(o, "recover patch " + r.system_device + ":" + kRecoverDir,
            r.recover_present ? FilesText(r.recover) : "  (absent)\n");
    std::string stages;
    // Each stage line gives its letter, its start and end, and the span. For example, P from 1.2
    // to 3.45 prints "  P  1.200 - 3.450 s  (2.250 s)".
    for (const auto &s : r.stages) {
        stages += std::string("  ") + s.letter + "  " + Seconds(s.start) + " - " + Seconds(s.end) +
                  " s  (" + Seconds(s.end - s.start) + " s)\n";
    }
    // The total is the run's own measured duration, independent of the stage table, so it appears
    // even when no progress record was seen.
    stages += "  total " + Seconds(run.seconds) + " s\n";
    Section(o, "stages", stages);
    return o.str();
}

// Builds the machine-readable report, which carries the text report's facts and some raw values
// besides: signal, timeout, record values and child program names. Each of cuts, crash and boot
// adds its keys only when non-null. Absent optional facts are written as JSON null rather than
// left out, except where noted below.
std::string ReportJson(const Result &r, const Options &options, const PowerCutReport *cuts,
                       const CrashStateReport *crash, const BootStateReport *boot) {
    const RunOutcome &run = r.run;
    // Each json_object_object_add and json_object_array_add hands its child to the parent, so the
    // single json_object_put on the root at the end releases the whole tree.
    json_object *root = json_object_new_object();
    json_object_object_add(root, "patch_dir", Str(r.patch_dir));
    json_object *cmd = json_object_new_array();
    for (const auto &c : run.command) json_object_array_add(cmd, Str(c));
    json_object_object_add(root, "command", cmd);
    json_object_object_add(root, "system_device", Str(r.system_device));
    json_object_object_add(root, "appliance_root", json_object_new_boolean(r.appliance_root));
    json_object *needs = json_object_new_array();
    for (const auto &n : r.program_needs) json_object_array_add(needs, Str(n));
    json_object_object_add(root, "program_needs", needs);
    json_object_object_add(root, "machine", Str(r.machine));
    json_object *preflight = json_object_new_object();
    json_object_object_add(preflight, "verifies", json_object_new_boolean(r.preflight_verifies));
    json_object *problems = json_object_new_array();
    for (const auto &p : r.preflight_problems) json_object_array_add(problems, Str(p));
    json_object_object_add(preflight, "problems", problems);
    json_object *refusals = json_object_new_array();
    for (const auto &p : r.preflight_refusals) json_object_array_add(refusals, Str(p));
    json_object_object_add(preflight, "refusals", refusals);
    json_object *warnings = json_object_new_array();
    for (const auto &p : r.preflight_warnings) json_object_array_add(warnings, Str(p));
    json_object_object_add(preflight, "warnings", warnings);
    json_object_object_add(root, "preflight", preflight);
    json_object_object_add(root, "installed_system", Str(r.installed_system));
    json_object_object_add(root, "exit_status", json_object_new_int(run.exit_status));
    json_object_object_add(root, "exit_meaning", Str(r.meaning));
    json_object_object_add(root, "timed_out", json_object_new_boolean(run.timed_out));
    json_object_object_add(root, "signal", json_object_new_int(run.signal));
    json_object_object_add(root, "seconds", Double(run.seconds));
    json_object *progress = json_object_new_array();
    for (const auto &p : run.progress) {
        json_object *o = json_object_new_object();
        json_object_object_add(o, "time", Double(p.seconds));
        json_object_object_add(o, "record", Str(p.text));
        // The stage letter becomes a one-character string, so JSON readers get "P" and not a
        // character code.
        json_object_object_add(o, "stage", Str(std::string(1, p.stage)));
        json_object_object_add(o, "value", json_object_new_int(p.value));
        json_object_array_add(progress, o);
    }
    json_object_object_add(root, "progress", progress);
    json_object_object_add(root, "update_log", OptStr(run.update_log));
    json_object_object_add(root, "message_file", OptStr(run.message));
    json_object_object_add(root, "precheck_reason", OptStr(run.reason));
    json_object *syslog = json_object_new_array();
    for (const auto &e : run.syslog) {
        // The same priority filter as the text report applies here, so both reports list the same
        // syslog entries.
        if (e.priority > options.syslog_priority) continue;
        json_object *o = json_object_new_object();
        json_object_object_add(o, "priority", json_object_new_int(e.priority));
        json_object_object_add(o, "tag", Str(e.tag));
        json_object_object_add(o, "text", Str(e.text));
        json_object_array_add(syslog, o);
    }
    json_object_object_add(root, "syslog", syslog);
    json_object *verifications = json_object_new_array();
    for (const auto &t : r.failed_verifications) json_object_array_add(verifications, Str(t));
    json_object_object_add(root, "failed_verifications", verifications);
    json_object *mismatches = json_object_new_array();
    for (const VerifyMismatch &m : r.verify_mismatches) {
        json_object *o = json_object_new_object();
        json_object_object_add(o, "name", Str(m.name));
        json_object_object_add(o, "listed_crc", Str(m.listed_crc));
        json_object_object_add(o, "listed_size", Str(m.listed_size));
        // A missing file gives null for both its CRC and its size, mirroring the "is missing"
        // wording of the text form.
        json_object_object_add(o, "file_crc", m.file_crc.empty() ? nullptr : Str(m.file_crc));
        json_object_object_add(o, "file_size", m.file_size.empty() ? nullptr : Str(m.file_size));
        json_object_object_add(o, "why", Str(m.why));
        json_object_array_add(mismatches, o);
    }
    json_object_object_add(root, "failed_verification_files", mismatches);
    json_object_object_add(root, "stdout", Str(run.out));
    json_object *err = json_object_new_array();
    for (const auto &l : r.stderr_lines) {
        json_object *o = json_object_new_object();
        json_object_object_add(o, "line", Str(l.text));
        // A line without a label gets null here, where the text form leaves the label out.
        json_object_object_add(o, "expected", l.expected.empty() ? nullptr : Str(l.expected));
        json_object_array_add(err, o);
    }
    json_object_object_add(root, "stderr", err);
    // Without watching, children_stderr is null, not an empty array. A reader can then tell "not
    // kept" from "none", as the text report does.
    json_object *children = nullptr;
    if (run.children_watched) {
        children = json_object_new_array();
        for (const ChildStderr &c : run.children) {
            json_object *o = json_object_new_object();
            json_object_object_add(o, "program", Str(c.program));
            json_object *argv = json_object_new_array();
            for (const auto &a : c.argv) json_object_array_add(argv, Str(a));
            json_object_object_add(o, "argv", argv);
            json_object_object_add(o, "exit_status", json_object_new_int(c.exit_status));
            json_object_object_add(o, "stderr", Str(c.text));
            json_object_array_add(children, o);
        }
    }
    json_object_object_add(root, "children_stderr", children);
    // Groups one partition's device name, its before and after states, and its changes under a
    // single key.
    auto partition = [&](const char *device, const PartitionState &b, const PartitionState &a,
                         const std::vector<Change> &changes) {
        json_object *o = json_object_new_object();
        json_object_object_add(o, "device", Str(device));
        json_object_object_add(o, "before", PartitionJson(b));
        json_object_object_add(o, "after", PartitionJson(a));
        json_object_object_add(o, "changes", ChangesJson(changes));
        return o;
    };
    json_object_object_add(root, "boot", partition(kBoot, r.before.boot, r.after.boot, r.boot_changes));
    json_object_object_add(root, "factory",
                           partition(kFactory, r.before.factory, r.after.factory, r.factory_changes));
    // Staged files are written without CRCs, matching the text listing.
    json_object_object_add(root, "staged", FilesJson(r.staged, false));
    // A recover copy that was not found gives null instead of a partition object.
    json_object_object_add(root, "recover_patch",
                           r.recover_present ? PartitionJson(r.recover) : nullptr);
    json_object *stages = json_object_new_array();
    for (const auto &s : r.stages) {
        json_object *o = json_object_new_object();
        json_object_object_add(o, "stage", Str(std::string(1, s.letter)));
        json_object_object_add(o, "start", Double(s.start));
        json_object_object_add(o, "end", Double(s.end));
        json_object_array_add(stages, o);
    }
    json_object_object_add(root, "stages", stages);
    if (cuts != nullptr) {
        // The pass verdict depends on options.strict, so the same cut data can pass in one mode
        // and fail in the other.
        json_object_object_add(root, "power_cuts_coverage", Str(cuts->coverage));
        json_object_object_add(root, "power_cuts_seconds", Double(cuts->seconds));
        json_object_object_add(root, "power_cuts_rename_window",
                               json_object_new_int64(static_cast<int64_t>(cuts->WindowPoints())));
        json_object_object_add(root, "power_cuts_pass",
                               json_object_new_boolean(cuts->Passes(options.strict)));
        json_object *points = json_object_new_array();
        for (const PowerCutPoint &p : cuts->points) {
            json_object *o = json_object_new_object();
            json_object_object_add(o, "point", Str(PointName(p)));
            json_object_object_add(o, "when", Str(p.when));
            json_object_object_add(o, "program", Str(p.call.program));
            // Both system_call and path are keyed on whether a system call was recorded. When it
            // was not, path is null too, even if a path is set.
            json_object_object_add(o, "system_call",
                                   p.syscall.empty() ? nullptr : Str(p.syscall));
            json_object_object_add(o, "path", p.syscall.empty() ? nullptr : Str(p.path));
            json_object_object_add(o, "call", json_object_new_int(p.call.occurrence));
            json_object_object_add(o, "calls", json_object_new_int(p.call.of));
            json_object *argv = json_object_new_array();
            for (const auto &a : ReportedArgv(p.call)) json_object_array_add(argv, Str(a));
            json_object_object_add(o, "command", argv);
            json_object_object_add(o, "struck", json_object_new_boolean(p.struck));
            json_object_object_add(o, "stage", Str(p.stage));
            json_object *views = json_object_new_array();
            for (const PartitionView &v : p.views) {
                json_object *w = json_object_new_object();
                json_object_object_add(w, "device", Str(v.device));
                json_object_object_add(w, "holds", Str(v.holds));
                json_object *torn = json_object_new_array();
                for (const auto &n : v.torn) json_object_array_add(torn, Str(n));
                json_object_object_add(w, "torn", torn);
                json_object *extra = json_object_new_array();
                for (const auto &n : v.extra) json_object_array_add(extra, Str(n));
                json_object_object_add(w, "temporaries", extra);
                json_object *fresh = json_object_new_array();
                for (const auto &n : v.fresh) json_object_array_add(fresh, Str(n));
                json_object_object_add(w, "new_files", fresh);
                json_object_object_add(w, "list", json_object_new_boolean(v.has_list));
                json_object_object_add(w, "verifies", json_object_new_boolean(v.verifies));
                json_object_object_add(w, "sound", json_object_new_boolean(v.sound));
                json_object_array_add(views, w);
            }
            json_object_object_add(o, "partitions", views);
            json_object_object_add(o, "staged", p.staged.empty() ? nullptr : Str(p.staged));
            json_object_object_add(o, "recover_copy",
                                   p.recover.empty() ? nullptr : Str(p.recover));
            // A re-run exit status is reported only for points that were struck; other points get
            // null.
            json_object_object_add(o, "rerun_exit_status",
                                   p.struck ? json_object_new_int(p.rerun_status) : nullptr);
            json_object_object_add(o, "recoverable", json_object_new_boolean(p.recoverable));
            json_object_object_add(o, "rename_window", json_object_new_boolean(p.window));
            json_object_object_add(o, "class", Str(PointClass(p)));
            json_object_object_add(o, "case", Str(CaseName(p)));
            json_object_object_add(o, "seconds", Double(p.seconds));
            json_object_array_add(points, o);
        }
        json_object_object_add(root, "power_cuts", points);
    }
    if (crash != nullptr) {
        json_object *c = json_object_new_object();
        json_object_object_add(c, "subsets_per_epoch", json_object_new_int64(static_cast<int64_t>(crash->subsets)));
        json_object_object_add(c, "seed", json_object_new_int64(static_cast<int64_t>(crash->seed)));
        json_object_object_add(c, "states", json_object_new_int64(static_cast<int64_t>(crash->states)));
        json_object_object_add(c, "seconds", Double(crash->seconds));
        json_object_object_add(c, "sound", json_object_new_boolean(crash->Sound()));
        json_object *rows = json_object_new_array();
        for (const CrashTableRow &row : crash->rows) {
            json_object *o = json_object_new_object();
            json_object_object_add(o, "device", Str(row.device));
            json_object_object_add(o, "class", Str(row.kind));
            json_object_object_add(o, "checked", json_object_new_boolean(row.checked));
            json_object_object_add(o, "promise", row.promise.empty() ? nullptr : Str(row.promise));
            // Only a promise equal to exactly "boot set" selects the boot-set counters. Any other
            // text, the empty promise included, selects the file counters.
            const bool boot_set = row.promise == "boot set";
            // The counters are filtered as follows. An unchecked row keeps only total. A checked
            // boot-set row drops whole and before_promise. Any other checked row drops old, new
            // and mixed. So a checked boot-set row emits total, old, new, mixed, torn, unreadable
            // and needs_repair.
            const std::pair<const char *, size_t> counts[] = {
                {"total", row.total},   {"old", row.old_set},          {"new", row.new_set},
                {"mixed", row.mixed},   {"whole", row.whole},          {"before_promise", row.before_promise},
                {"torn", row.torn},     {"unreadable", row.unreadable}, {"needs_repair", row.needs_repair}};
            for (const auto &[name, n] : counts) {
                // The name is copied into a std::string so that the comparisons below compare
                // text, not the addresses of the literals.
                const std::string key = name;
                if (!row.checked && key != "total") continue;
                if (boot_set && (key == "whole" || key == "before_promise")) continue;
                if (!boot_set && (key == "old" || key == "new" || key == "mixed")) continue;
                json_object_object_add(o, name, json_object_new_int64(static_cast<int64_t>(n)));
            }
            json_object_array_add(rows, o);
        }
        json_object_object_add(c, "table", rows);
        json_object *states = json_object_new_array();
        for (const CrashStateVerdict &v : crash->verdicts) {
            json_object *o = json_object_new_object();
            json_object_object_add(o, "device", Str(v.device));
            json_object_object_add(o, "class", Str(v.kind));
            // An empty promise is written as "boot set" for a verdict. A table row with an empty
            // promise gets null instead.
            json_object_object_add(o, "promise", Str(v.promise.empty() ? "boot set" : v.promise));
            json_object_object_add(o, "state", Str(v.state));
            json_object_object_add(o, "read", Str(v.read));
            json_object_object_add(o, "repaired", v.repaired.empty() ? nullptr : Str(v.repaired));
            json_object_object_add(o, "needs_repair", json_object_new_boolean(v.needs_repair));
            json_object_object_add(o, "in_commit", json_object_new_boolean(v.in_commit));
            json_object_object_add(o, "failure", v.failure.empty() ? nullptr : Str(v.failure));
            // The repairs key is left out entirely when there were none, rather than written as an
            // empty array.
            if (!v.repairs.empty()) {
                json_object *repairs = json_object_new_array();
                for (const std::string &k : v.repairs) json_object_array_add(repairs, Str(k));
                json_object_object_add(o, "repairs", repairs);
            }
            // guest_read_differs is present only when a guest read took place. It is null when
            // that read found nothing different.
            if (v.guest_read) {
                json_object_object_add(o, "guest_read_differs", v.guest.empty() ? nullptr : Str(v.guest));
            }
            json_object_array_add(states, o);
        }
        json_object_object_add(c, "checked_states", states);
        json_object *guest = json_object_new_object();
        json_object_object_add(guest, "states", json_object_new_int64(static_cast<int64_t>(crash->guest_states)));
        json_object_object_add(guest, "machines", json_object_new_int64(static_cast<int64_t>(crash->guest_machines)));
        json_object_object_add(guest, "differ", json_object_new_int64(static_cast<int64_t>(crash->guest_differ)));
        json_object_object_add(c, "guest_read", guest);
        json_object *promises = json_object_new_array();
        for (const std::string &p : crash->promises) json_object_array_add(promises, Str(p));
        json_object_object_add(c, "promises", promises);
        json_object_object_add(root, "crash_states", c);
    }
    if (boot != nullptr) json_object_object_add(root, "boot_check", BootStateJson(*boot));
    // Pretty printing with no escaping of '/' keeps device paths such as /dev/md0 readable. The
    // returned text belongs to the root object, so it is copied into a std::string before the root
    // is released.
    std::string text = json_object_to_json_string_ext(root, JSON_C_TO_STRING_PRETTY |
                                                                JSON_C_TO_STRING_NOSLASHESCAPE);
    json_object_put(root);
    return text + "\n";
}

}  // namespace simulate
