// Helpers of the volume unit tests: a temporary directory holding test files.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <stdexcept>
#include <string>

namespace volume_test {

class TempDir {
  public:
    TempDir() {
        char tmpl[] = "/tmp/volume_test.XXXXXX";
        if (mkdtemp(tmpl) == nullptr) throw std::runtime_error("mkdtemp failed");
        path_ = tmpl;
    }
    ~TempDir() { (void)system(("rm -rf '" + path_ + "'").c_str()); }
    std::string Write(const std::string &name, const std::string &content) const {
        std::string p = path_ + "/" + name;
        std::ofstream(p) << content;
        return p;
    }
    const std::string &path() const { return path_; }

  private:
    std::string path_;
};

}  // namespace volume_test
