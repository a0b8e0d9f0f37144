// The banner line. Its two fixed texts live in the program only in scrambled form (each
// character code lowered by a fixed amount) and are restored one character at a time as
// they are written, so that they do not show up in the binary's strings.
#include "updater/banner.h"

#include <stdint.h>
#include <string.h>

#include <array>

namespace {

template <size_t N>
consteval std::array<uint32_t, N - 1> Scramble(const char (&text)[N], uint32_t shift) {
    std::array<uint32_t, N - 1> codes{};
    for (size_t i = 0; i + 1 < N; ++i) {
        codes[i] = static_cast<unsigned char>(text[i]) - shift;
    }
    return codes;
}

constexpr uint32_t kFirstShift = 1;
constexpr uint32_t kSecondShift = 3;
constexpr auto kFirst = Scramble("Copyright (c) 2001-", kFirstShift);
constexpr auto kSecond = Scramble(" KOR update authors. Rights reserved", kSecondShift);
static_assert(kFirst.size() == 19 && kSecond.size() == 36);

template <size_t N>
void WriteScrambled(FILE *out, const std::array<uint32_t, N> &codes, uint32_t shift) {
    for (uint32_t code : codes) {
        fputc(static_cast<int>(code + shift), out);
    }
}

}  // namespace

extern "C" int UPDTBannerYear(const char *build_date, char year[16]) {
    // The copy may fill all 16 bytes without a terminator; strnlen stops there.
    char date[16];
    size_t end = strnlen(build_date, sizeof date);
    memcpy(date, build_date, end);
    size_t start = end;
    while (start > 0 && date[start - 1] != ' ') {
        --start;
    }
    if (start == 0) {
        return -1;
    }
    memcpy(year, date + start, end - start);
    year[end - start] = '\0';
    return 0;
}

extern "C" void UPDTBannerWrite(FILE *out) {
    char year[16];
    if (UPDTBannerYear(__DATE__, year) != 0) {
        return;
    }
    WriteScrambled(out, kFirst, kFirstShift);
    fputs(year, out);
    WriteScrambled(out, kSecond, kSecondShift);
    fputc('\n', out);
}
