// The strings file belongs to the user interface: whatever a text holds, using it with an
// argument stays inside the text, the argument and the output buffer. Where the C library's
// printf is defined for the text with one string argument (only "%%" and either at most one
// "%s" or any number of "%1$s"), the result is the one printf gives.
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include <string>
#include <vector>

#include "updater/precheck_internal.h"

namespace {

// True when printf with the one argument is defined for text and uses nothing but "%%", "%s"
// and "%1$s": the cases the formatter must agree with it on.
bool PrintfDefinedForOneString(const std::string &text) {
    int plain = 0;
    int numbered = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') continue;
        const std::string rest = text.substr(i + 1, 3);
        if (rest.compare(0, 1, "%") == 0) {
            i += 1;
        } else if (rest.compare(0, 1, "s") == 0) {
            ++plain;
            i += 1;
        } else if (rest == "1$s") {
            ++numbered;
            i += 3;
        } else {
            return false;
        }
    }
    return numbered == 0 ? plain <= 1 : plain == 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    // First byte: the output size; then the text, a NUL, and the argument.
    if (size < 1) return 0;
    const size_t out_size = data[0];
    const std::string rest(reinterpret_cast<const char *>(data + 1), size - 1);
    const size_t nul = rest.find('\0');
    const std::string text = rest.substr(0, nul);
    const std::string arg = nul == std::string::npos ? "" : rest.substr(nul + 1).c_str();
    // An exact-size heap buffer lets the address sanitizer see any overrun.
    std::vector<char> out(out_size);
    UPDTPrecheckTextFormat(out_size ? out.data() : nullptr, out_size, text.c_str(), arg.c_str());
    if (out_size > 0 && strnlen(out.data(), out_size) >= out_size) __builtin_trap();
    if (out_size > 0 && PrintfDefinedForOneString(text)) {
        std::vector<char> expected(out_size);
        (void)snprintf(expected.data(), out_size, text.c_str(), arg.c_str());
        if (strcmp(out.data(), expected.data()) != 0) __builtin_trap();
    }
    return 0;
}
