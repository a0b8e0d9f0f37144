// The program's system-log messages as the end-to-end tests compare them.
#pragma once

#include <syslog.h>

#include <algorithm>
#include <string>
#include <vector>

#include "sandbox/sandbox.h"

namespace e2e {

// Texts of the messages at priority 3 (error), without the leading "<file>:<line> " and
// without a final line end.
inline std::vector<std::string> ErrorTexts(const sandbox::Appliance &box) {
    std::vector<std::string> texts;
    for (const auto &e : box.Syslog()) {
        if (e.priority != LOG_ERR) continue;
        std::string text = e.text;
        if (!text.empty() && text.back() == '\n') text.pop_back();
        size_t space = text.find(' ');
        if (space != std::string::npos && text.find(':') < space) text = text.substr(space + 1);
        texts.push_back(text);
    }
    return texts;
}

// Whether the program logged text as an error message (compared as ErrorTexts gives it).
inline bool Logged(const sandbox::Appliance &box, const std::string &text) {
    const std::vector<std::string> errors = ErrorTexts(box);
    return std::find(errors.begin(), errors.end(), text) != errors.end();
}

}  // namespace e2e
