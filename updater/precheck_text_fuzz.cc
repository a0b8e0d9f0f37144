// The strings file belongs to the user interface: whatever a text holds, using it with an
// argument stays inside the text, the argument and the output buffer.
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <string>
#include <vector>

#include "updater/precheck_internal.h"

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
    return 0;
}
