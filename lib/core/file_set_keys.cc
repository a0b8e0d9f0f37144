// Setting every key of a string hash in a key-value file, atomically.
#include <stdio.h>
#include <string.h>

#include <new>
#include <set>
#include <string>

#include "lib/core/error.h"
#include "lib/core/key_value.h"
#include "lib/core/kv_file.h"
#include "lib/core/text.h"

namespace {

// The trimmed key a line defines, or false for comments and lines without one.
bool KeyOfLine(const char *line, std::string *key) {
    if (orva::kv::IsComment(line)) return false;
    std::string copy(line);
    char *cursor = copy.data();
    char *token = OLIBCStrSepNonEmpty(&cursor, "=");
    if (token == nullptr) return false;
    const int n = OLIBCStrTrimSpace(token, nullptr);
    if (n < 0) return false;
    key->assign(token, static_cast<size_t>(n));
    return true;
}

class SetMany final : public orva::kv::Rewrite {
  public:
    SetMany(const SzHash *hash, const char *format) : hash_(hash), format_(format) {}

    bool Create(FILE *out) override { return Tail(out, false); }

    bool Line(FILE *out, char *line, size_t len) override {
        std::string key;
        const char *value = nullptr;
        if (KeyOfLine(line, &key)) value = OLIBCSzHashGetValue(hash_, key.c_str());
        if (value == nullptr) {
            open_line_ = len > 0 && line[len - 1] != '\n';
            return fwrite(line, 1, len, out) == len;
        }
        if (!written_.insert(key).second) return true;  // a later duplicate is dropped
        const std::string spelled = orva::kv::SpelledKey(line, key.c_str());
        const int n = fprintf(out, format_, spelled.c_str(), value);
        open_line_ = n > 0 && !FormatEndsLine();
        return n >= 0;
    }

    // A dropped last line may have been the one without a newline, so what was written
    // decides, not the file read.
    bool Tail(FILE *out, bool) override {
        bool needs_newline = open_line_;
        for (int i = 0; i < hash_->slots; ++i) {
            const char *key = hash_->slot[i].key;
            if (key == nullptr || written_.count(key) != 0) continue;
            if (needs_newline) {
                if (fputc('\n', out) == EOF) return false;
                needs_newline = false;
            }
            if (fprintf(out, format_, key, hash_->slot[i].value) < 0) return false;
        }
        return true;
    }

  private:
    bool FormatEndsLine() const {
        const size_t n = strlen(format_);
        return n > 0 && format_[n - 1] == '\n';
    }

    const SzHash *hash_;
    const char *format_;
    std::set<std::string> written_;
    bool open_line_ = false;
};

}  // namespace

extern "C" int OLIBCFileSetKeys(const char *path, const SzHash *hash, const void *reserved,
                                const char *format) {
    if (path == nullptr || hash == nullptr) {
        OLIBC_ERR_SET(OERR_PARAM);
        return -1;
    }
    (void)reserved;
    try {
        SetMany rewrite(hash, format != nullptr ? format : OLIBC_KV_FORMAT);
        return orva::kv::RewriteFile(path, rewrite);
    } catch (const std::bad_alloc &) {
        // Unwinding has removed any temporary file; the target is as it was.
        OLIBC_ERR_SET(OERR_NOMEM);
        return -1;
    }
}
