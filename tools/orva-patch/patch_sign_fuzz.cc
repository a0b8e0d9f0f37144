// libFuzzer target: the signature and public key readers on any bytes (both files come from
// outside: a patch directory and the pipeline's key store).
#include <stddef.h>
#include <stdint.h>

#include <string>
#include <string_view>

#include "tools/orva-patch/patch_sign.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::string_view text(reinterpret_cast<const char *>(data), size);
    std::string why;
    if (auto sig = patch_tool::ParseSignature(text, &why)) {
        // What was read is consistent: the signed text is a prefix of the file, the names
        // strictly ascending.
        if (text.substr(0, sig->signed_text.size()) != sig->signed_text) __builtin_trap();
        for (size_t i = 1; i < sig->files.size(); ++i)
            if (!(sig->files[i - 1].name < sig->files[i].name)) __builtin_trap();
    } else if (why.empty()) {
        __builtin_trap();
    }
    why.clear();
    if (!patch_tool::ParsePublicKey(text, &why) && why.empty()) __builtin_trap();
    return 0;
}
