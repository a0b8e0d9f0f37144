// The two web-API answers the hooks read: the peer's response file and the local setting.
#include <stddef.h>
#include <stdint.h>

#include <string>

#include "updater/hooks/updater_hook_internal.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const std::string text(reinterpret_cast<const char *>(data), size);
    (void)orva_hooks::ResponseConfirms(text.c_str());
    bool enabled = false;
    (void)orva_hooks::ParseKptiSetting(text.c_str(), &enabled);
    return 0;
}
