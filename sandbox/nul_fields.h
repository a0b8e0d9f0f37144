// Records of NUL-ended fields, the form in which the sandbox's programs (stand-in tools, the cut
// tracer, the virtual appliance's agent) hand lists to each other: a field may hold any byte but
// NUL. A last field without its NUL is read as if it had one.
#pragma once

#include <string>
#include <vector>

namespace sandbox {

inline std::vector<std::string> NulFields(const std::string &text) {
    std::vector<std::string> fields;
    size_t start = 0;
    while (start < text.size()) {
        size_t nul = text.find('\0', start);
        if (nul == std::string::npos) nul = text.size();
        fields.push_back(text.substr(start, nul - start));
        start = nul + 1;
    }
    return fields;
}

}  // namespace sandbox
