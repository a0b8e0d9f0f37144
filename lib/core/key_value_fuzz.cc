// Fuzzes the key-value readers and the rewrite with arbitrary file contents: no crash, no
// read past a buffer, and a set key always reads back.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "lib/core/key_value.h"
#include "lib/core/kv_file.h"

namespace {

// Created by the first input and reused by every later one. RemoveDir is registered once, at that
// first call, to run at exit.
std::string g_dir;

// rmdir removes only an empty directory. It succeeds here because every run unlinks f.conf before
// returning.
void RemoveDir() { rmdir(g_dir.c_str()); }

void WriteFile(const std::string &path, const uint8_t *data, size_t size) {
    FILE *f = fopen(path.c_str(), "wb");
    if (f == nullptr) abort();
    if (size > 0 && fwrite(data, 1, size, f) != size) abort();
    fclose(f);
}

// Splits on '\n' and keeps each newline, so "a\nb" yields "a\n" and "b". Because the loop runs
// while start <= size, the empty piece after a final newline is checked too, and empty input is
// checked as one empty line. Each line is copied before the public test runs, because that
// function overwrites the line's "=".
void CheckLineRules(const uint8_t *data, size_t size, const char *key) {
    // The scan's allocation-free key test must agree with the public one on every line.
    std::string text(reinterpret_cast<const char *>(data), size);
    size_t start = 0;
    while (start <= text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(start, end - start + (end < text.size() ? 1 : 0));
        const bool fast = orva::kv::LineDefinesKey(line.c_str(), key);
        std::string copy = line;
        if (fast != (OLIBCFileLineKeyMatch(copy.data(), key) == 1)) abort();
        start = end + 1;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (g_dir.empty()) {
        char tmpl[] = "/tmp/kvfuzzXXXXXX";
        if (mkdtemp(tmpl) == nullptr) abort();
        g_dir = tmpl;
        atexit(RemoveDir);
    }
    const std::string path = g_dir + "/f.conf";
    // These cover an ordinary key, a one-letter key, a key that looks like a comment, an empty key
    // and a key that looks like a section header.
    static const char *const kKeys[] = {"key", "a", "#a", "", "[s]"};
    for (const char *key : kKeys) CheckLineRules(data, size, key);

    WriteFile(path, data, size);
    char buf[16];
    for (const char *key : kKeys) {
        // A null buffer with size 0 only measures. When that length fits in buf, the copying call
        // must return the same value. Any success must equal strlen + 1, so no NUL byte may end up
        // inside a copied value.
        const int need = OLIBCFileGetKeyValue(path.c_str(), key, nullptr, 0, 0);
        const int got = OLIBCFileGetKeyValue(path.c_str(), key, buf, sizeof buf, 0);
        if (need > 0 && need <= static_cast<int>(sizeof buf) && got != need) abort();
        if (got > 0 && strlen(buf) + 1 != static_cast<size_t>(got)) abort();
        (void)OLIBCFileGetKeyValue(path.c_str(), key, buf, sizeof buf, OLIBC_KV_LAST_MATCH);
        (void)OLIBCFileCheckKeyValue(path.c_str(), key, "yes", 0);
    }
    SzList *list = OLIBCSzListAlloc(0);
    (void)OLIBCFileEnumSection(path.c_str(), &list);
    OLIBCSzListReset(list);
    (void)OLIBCFileReadLines(path.c_str(), &list);
    OLIBCSzListFree(list);
    SzHash *hash = OLIBCSzHashAlloc(0);
    (void)OLIBCFileGetKeys(path.c_str(), nullptr, &hash, "=:");
    (void)OLIBCFileGetPair(path.c_str(), &hash);
    OLIBCSzHashFree(hash);

    // Whatever the file held, the key set reads back, first and last match alike.
    if (OLIBCFileSetKeyValue(path.c_str(), "key", "v", nullptr) != 1) abort();
    if (OLIBCFileGetKeyValue(path.c_str(), "key", buf, sizeof buf, 0) != 2 || strcmp(buf, "v") != 0)
        abort();
    if (OLIBCFileGetKeyValue(path.c_str(), "key", buf, sizeof buf, OLIBC_KV_LAST_MATCH) != 2 ||
        strcmp(buf, "v") != 0)
        abort();
    // Each input then starts without the file, and the directory is empty again by exit.
    unlink(path.c_str());
    return 0;
}
