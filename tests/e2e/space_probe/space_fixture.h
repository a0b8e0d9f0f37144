// Shared by the end-to-end tests of the volume and space-check routines: an appliance with the
// space probe installed, the probe's "name=value" answers, and the program's system-log texts.
#pragma once

#include <gtest/gtest.h>
#include <syslog.h>

#include <algorithm>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "sandbox/sandbox.h"

namespace space_test {

constexpr char kProbe[] = "/usr/sbin/space-probe";

// The probe's answer: its "name=value" lines in order.
struct Answer {
    sandbox::RunResult run;
    std::vector<std::pair<std::string, std::string>> lines;

    std::string Get(const std::string &name) const {
        for (const auto &[k, v] : lines) {
            if (k == name) return v;
        }
        return "<none>";
    }
    std::vector<std::string> All(const std::string &name) const {
        std::vector<std::string> out;
        for (const auto &[k, v] : lines) {
            if (k == name) out.push_back(v);
        }
        return out;
    }
};

class SpaceBox : public ::testing::Test {
  protected:
    void Start(sandbox::Options options = {}) {
        box_ = std::make_unique<sandbox::Appliance>(std::move(options));
        box_->CopyIn(ORVA_SPACE_PROBE, kProbe);
    }
    Answer Probe(std::vector<std::string> args) {
        args.insert(args.begin(), kProbe);
        Answer a;
        a.run = box_->Run(args, std::chrono::seconds(30));
        EXPECT_EQ(a.run.exit_status, 0) << a.run.err;
        std::istringstream in(a.run.out);
        for (std::string line; std::getline(in, line);) {
            size_t eq = line.find('=');
            if (eq != std::string::npos)
                a.lines.emplace_back(line.substr(0, eq), line.substr(eq + 1));
        }
        return a;
    }
    // Texts logged at priority, with the leading "file:line " taken off.
    std::vector<std::string> Messages(int priority = LOG_ERR) const {
        std::vector<std::string> texts;
        for (const auto &e : box_->Syslog()) {
            if (e.priority != priority) continue;
            std::string text = e.text;
            const size_t space = text.find(' ');
            if (space != std::string::npos && text.find(".cc:") < space)
                text = text.substr(space + 1);
            texts.push_back(text);
        }
        return texts;
    }
    bool Logged(const std::string &text, int priority = LOG_ERR) const {
        auto m = Messages(priority);
        return std::find(m.begin(), m.end(), text) != m.end();
    }
    // Whether some message at priority begins with prefix.
    bool LoggedPrefix(const std::string &prefix, int priority = LOG_ERR) const {
        for (const std::string &m : Messages(priority)) {
            if (m.rfind(prefix, 0) == 0) return true;
        }
        return false;
    }
    std::string AllMessages() const {
        std::string all;
        for (const auto &e : box_->Syslog())
            all += std::to_string(e.priority) + " " + e.text + "\n";
        return all;
    }

    std::unique_ptr<sandbox::Appliance> box_;
};

}  // namespace space_test
