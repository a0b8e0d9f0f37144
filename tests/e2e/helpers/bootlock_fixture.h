// Running the boot-lock probe (bootlock_probe.cc) inside an appliance sandbox, and reading the
// system-log messages of the routines under test with their line numbers masked.
#pragma once

#include <gtest/gtest.h>
#include <syslog.h>

#include <regex>
#include <string>
#include <vector>

#include "sandbox/sandbox.h"

namespace bootlock {

inline constexpr const char *kProbe = "/usr/bin/bootlock-probe";

// An appliance with the probe installed; the constructor's failure (no root, no namespaces,
// no loop devices) is a test failure naming what is missing.
class Sandbox : public ::testing::Test {
  protected:
    void Start(sandbox::Options options = {}) {
        try {
            app_ = std::make_unique<sandbox::Appliance>(std::move(options));
        } catch (const std::exception &e) {
            FAIL() << "the appliance sandbox is unavailable: " << e.what();
        }
        app_->CopyIn(ORVA_BOOTLOCK_PROBE, kProbe);
    }
    sandbox::Appliance &app() { return *app_; }

    // Runs the probe with the commands (separated by ",") and returns its output.
    std::string Probe(const std::vector<std::string> &args) {
        std::vector<std::string> argv = {kProbe};
        argv.insert(argv.end(), args.begin(), args.end());
        const sandbox::RunResult r = app_->Run(argv, std::chrono::seconds(30));
        EXPECT_EQ(r.exit_status, 0) << "probe failed: " << r.err;
        return r.out;
    }
    // Runs a shell command line in the sandbox; it must succeed.
    void Sh(const std::string &cmd) {
        const sandbox::RunResult r = app_->Run({"/bin/sh", "-c", cmd}, std::chrono::seconds(30));
        ASSERT_EQ(r.exit_status, 0) << cmd << ": " << r.err;
    }

    // Priority-3 messages whose text starts with the source file, line numbers shown as N,
    // consumed so that the next call returns only newer ones.
    std::vector<std::string> Errors(const std::string &source) {
        std::vector<std::string> out;
        const std::vector<sandbox::SyslogEntry> all = app_->Syslog();
        static const std::regex line_no("(\\.cc[:(])[0-9]+");
        static const std::regex func_line("\\(([0-9]+)\\)");
        for (size_t i = seen_; i < all.size(); ++i) {
            const sandbox::SyslogEntry &e = all[i];
            if (e.text.rfind(source, 0) != 0) continue;
            std::string text = std::regex_replace(e.text, line_no, "$1N");
            text = std::regex_replace(text, func_line, "(N)");
            out.push_back((e.priority == LOG_ERR ? "" : "prio" + std::to_string(e.priority) + " ") +
                          text);
        }
        seen_ = all.size();
        return out;
    }

  private:
    std::unique_ptr<sandbox::Appliance> app_;
    size_t seen_ = 0;
};

inline sandbox::Partition Part(const std::string &device, const std::string &fs = "ext2",
                               std::map<std::string, std::string> files = {}) {
    sandbox::Partition p;
    p.device = device;
    p.fs = fs;
    p.size_mib = 8;
    p.files = std::move(files);
    return p;
}

}  // namespace bootlock
