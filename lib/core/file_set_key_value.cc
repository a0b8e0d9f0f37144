// Setting one key of a key-value file, atomically.
#include <stdio.h>
#include <string.h>

#include <new>
#include <string>

#include "lib/core/error.h"
#include "lib/core/key_value.h"
#include "lib/core/kv_file.h"

namespace orva::kv {

std::string SpelledKey(const char *line, const char *key) {
    // The key as the line spells it before its first "=" (blanks and quotes kept), so a
    // rewrite changes only the value. A line that defines the key without that form (no
    // "=", or the key after a leading "=") would be broken by it: the plain key is used.
    const char *eq = strchr(line, '=');
    if (eq == nullptr) return key;
    std::string spelled(line, static_cast<size_t>(eq - line));
    std::string probe = spelled;
    if (!LineDefinesKey(probe.c_str(), key) || spelled.find('\n') != std::string::npos) return key;
    return spelled;
}

}  // namespace orva::kv

namespace {

class SetOne final : public orva::kv::Rewrite {
  public:
    SetOne(const char *key, const char *value, const char *format)
        : key_(key), value_(value), format_(format) {}

    bool Create(FILE *out) override { return fprintf(out, format_, key_, value_) >= 0; }

    bool Line(FILE *out, char *line, size_t len) override {
        if (!orva::kv::LineDefinesKey(line, key_)) return fwrite(line, 1, len, out) == len;
        // Later lines of the same key would shadow nothing but confuse readers that take
        // the last one: they are dropped.
        if (replaced_) return true;
        replaced_ = true;
        const std::string spelled = orva::kv::SpelledKey(line, key_);
        return fprintf(out, format_, spelled.c_str(), value_) >= 0;
    }

    bool Tail(FILE *out, bool needs_newline) override {
        if (replaced_) return true;
        if (needs_newline && fputc('\n', out) == EOF) return false;
        return fprintf(out, format_, key_, value_) >= 0;
    }

  private:
    const char *key_;
    const char *value_;
    const char *format_;
    bool replaced_ = false;
};

}  // namespace

extern "C" int OLIBCFileSetKeyValue(const char *path, const char *key, const char *value,
                                    const char *format) {
    if (path == nullptr || key == nullptr || value == nullptr) {
        OLIBC_ERR_SET(OERR_PARAM);
        return -1;
    }
    try {
        SetOne rewrite(key, value, format != nullptr ? format : OLIBC_KV_FORMAT);
        return orva::kv::RewriteFile(path, rewrite);
    } catch (const std::bad_alloc &) {
        // Unwinding has removed any temporary file; the target is as it was.
        OLIBC_ERR_SET(OERR_NOMEM);
        return -1;
    }
}
