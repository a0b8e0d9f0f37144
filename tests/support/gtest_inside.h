// For GoogleTest unit tests of routines with the appliance's fixed paths: run a test body on
// the test's own thread inside a fresh appliance (Appliance::Inside), and reach the appliance's
// files from there by their plain paths.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>

#include "sandbox/sandbox.h"

namespace sandbox {

// Files of the appliance, through this thread's view of it (RunIsolated's body runs inside).
struct InsideFiles {
    static void WriteFile(const std::string &path, const std::string &content, mode_t mode = 0644) {
        MkdirP(path.substr(0, path.rfind('/')));
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out << content;
        out.close();
        ASSERT_TRUE(out) << "cannot write " << path;
        ASSERT_EQ(chmod(path.c_str(), mode), 0) << path;
    }
    static std::string ReadFile(const std::string &path) {
        std::ifstream in(path, std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
    static bool Exists(const std::string &path) {
        struct stat st;
        return lstat(path.c_str(), &st) == 0;
    }
    static mode_t Mode(const std::string &path) {
        struct stat st;
        return stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
    }
    static void MkdirP(const std::string &dir) {
        for (size_t i = 1; i <= dir.size(); ++i) {
            if (i == dir.size() || dir[i] == '/') {
                (void)mkdir(dir.substr(0, i).c_str(), 0755);
            }
        }
    }
};

// Runs body on this thread inside a fresh appliance; the test fails and says why when there
// is none.
inline void RunIsolated(const std::function<void(Appliance &)> &body, Options options = {}) {
    std::unique_ptr<Appliance> box;
    try {
        box = std::make_unique<Appliance>(std::move(options));
    } catch (const std::exception &e) {
        FAIL() << "the appliance sandbox is unavailable: " << e.what();
    }
    Appliance::Inside inside(*box);
    body(*box);
}

}  // namespace sandbox
