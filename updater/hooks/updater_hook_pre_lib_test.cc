// The pre-update library's pieces that need no appliance: formatting, stream reading, the web-API
// answers, the handler edits and the vault's argument checks.
#include "updater/hooks/updater_hook_pre_lib.h"

#include <cpuid.h>
#include <gtest/gtest.h>
#include <malloc.h>
#include <sodium.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "updater/hooks/handler_edits.h"
#include "updater/hooks/updater_hook_internal.h"

namespace {

// The buffer holds 512 bytes, so 511 characters plus the NUL fit and give 511, while one more
// character would need 513 bytes and gives -1; the path is 25 characters of prefix plus "42",
// hence 27.
TEST(FormatBounded, FitsBelow512Bytes) {
    char buf[FORMAT_BOUNDED_SIZE];
    EXPECT_EQ(FormatBounded(buf, "/tmp/ha/ha.webapi.return.%d", 42), 27);
    EXPECT_STREQ(buf, "/tmp/ha/ha.webapi.return.42");
    const std::string s511(511, 'x');
    EXPECT_EQ(FormatBounded(buf, "%s", s511.c_str()), 511);
    EXPECT_EQ(FormatBounded(buf, "%s!", s511.c_str()), -1);
    // "API_REQ " is eight characters, %8d pads 7 to eight more and "--" adds two, giving 18.
    EXPECT_EQ(FormatBounded(buf, "API_REQ %8d--", 7), 18);
    EXPECT_STREQ(buf, "API_REQ        7--");
}

// The count includes the NUL, so an empty stream yields 1 and stays distinct from the 0 that
// signals failure; the sizes sit on both sides of 1024 and well beyond it.
TEST(ReadStreamToEnd, ReturnsLengthWithNulInAnExactBuffer) {
    for (size_t size :
         {size_t{0}, size_t{1}, size_t{1023}, size_t{1024}, size_t{1025}, size_t{5000}}) {
        SCOPED_TRACE(size);
        FILE *f = tmpfile();
        ASSERT_NE(f, nullptr);
        std::string data(size, '\0');
        // A repeating alphabet leaves no embedded NUL, so a std::string built from out covers
        // every byte up to the terminator.
        for (size_t i = 0; i < size; ++i) data[i] = static_cast<char>('a' + i % 26);
        ASSERT_EQ(fwrite(data.data(), 1, size, f), size);
        // The writes left the position at the end; without rewinding, the read would see an empty
        // stream and return 1.
        rewind(f);
        char *out = nullptr;
        EXPECT_EQ(ReadStreamToEnd(f, &out), size + 1);
        ASSERT_NE(out, nullptr);
        EXPECT_EQ(std::string(out), data);
        EXPECT_EQ(out[size], '\0');
        // A usable size of at least size + 1 but under 32 bytes more shows the buffer was trimmed
        // to the data, with room for allocator rounding.
        EXPECT_GE(malloc_usable_size(out), size + 1);
        EXPECT_LT(malloc_usable_size(out), size + 1 + 32);  // shrunk to the data
        free(out);
        fclose(f);
    }
}

// A null stream, a null out, or an out that already points somewhere each give 0, and in the last
// case the caller's pointer is left untouched.
TEST(ReadStreamToEnd, RefusesBadParameters) {
    FILE *f = tmpfile();
    ASSERT_NE(f, nullptr);
    char *out = nullptr;
    EXPECT_EQ(ReadStreamToEnd(nullptr, &out), 0u);
    EXPECT_EQ(ReadStreamToEnd(f, nullptr), 0u);
    char something[] = "kept";
    out = something;
    EXPECT_EQ(ReadStreamToEnd(f, &out), 0u);
    EXPECT_EQ(out, something);
    fclose(f);
}

// A stream opened only for writing makes the first read fail, so the function must return 0 and
// store no buffer.
TEST(ReadStreamToEnd, ReadErrorFails) {
    FILE *f = fopen("/dev/null", "w");  // not open for reading
    ASSERT_NE(f, nullptr);
    char *out = nullptr;
    EXPECT_EQ(ReadStreamToEnd(f, &out), 0u);
    EXPECT_EQ(out, nullptr);
    fclose(f);
}

// Only an object whose top-level success member is the boolean true confirms; a number, a string,
// an object inside an array, a bare true, empty text or truncated JSON do not.
TEST(WebApiAnswers, OnlyABooleanTrueSuccessConfirms) {
    struct Row {
        const char *text;
        bool confirms;
    };
    const Row rows[] = {
        {R"({"success":true})", true},
        {R"({"data":{},"success":true})", true},
        {R"({"success":false})", false},
        {R"({"success":1})", false},
        {R"({"success":"true"})", false},
        {R"({"error":{"code":105}})", false},
        {R"([{"success":true}])", false},
        {"true", false},
        {"", false},
        {"{\"success\":tr", false},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.text);
        EXPECT_EQ(orva_hooks::ResponseConfirms(row.text), row.confirms);
    }
}

// Success needs data to be an object holding the setting as a boolean; every failing row also
// leaves enabled false.
TEST(WebApiAnswers, LocalSettingIsTheBooleanUnderData) {
    struct Row {
        const char *text;
        bool ok;
        bool enabled;
    };
    const Row rows[] = {
        {R"({"data":{"enable_spectre_meltdown_mitigation":true},"success":true})", true, true},
        {R"({"data":{"enable_spectre_meltdown_mitigation":false}})", true, false},
        {R"({"data":{"enable_spectre_meltdown_mitigation":"true"}})", false, false},
        {R"({"data":{"enable_spectre_meltdown_mitigation":1}})", false, false},
        {R"({"data":[true]})", false, false},
        {R"({"enable_spectre_meltdown_mitigation":true})", false, false},
        {"not json", false, false},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.text);
        bool enabled = false;
        EXPECT_EQ(orva_hooks::ParseKptiSetting(row.text, &enabled), row.ok);
        EXPECT_EQ(enabled, row.enabled);
    }
}

// Each program must start with a sed address on an existing case label followed by the i command,
// and end by closing a brace group run in the background and the branch's ;;. The pinned lengths
// make any change to either program show up here.
TEST(HandlerEdits, ProgramsHaveTheirFixedLengthsAndAnchors) {
    const std::string patch_check = orva_hooks::kPatchCheckHandlerEdit;
    const std::string update_prepare = orva_hooks::kUpdatePrepareHandlerEdit;
    EXPECT_EQ(patch_check.size(), 1342u);
    EXPECT_EQ(update_prepare.size(), 561u);
    EXPECT_EQ(
        patch_check.rfind("/\"P_CHKREQ\")/ i \"P_CHKREQ\")\\nlog \"[check patch_new]\"\\n{\\n", 0),
        0u);
    EXPECT_EQ(
        update_prepare.rfind("/\"STRUCT  \")/ i \"UPDT_PRE\")\\nlog \"[UPDT_PRE]\"\\n{\\n", 0), 0u);
    EXPECT_NE(patch_check.find("\\nfi \\nresponse="), std::string::npos);
    EXPECT_NE(update_prepare.find("if ([ -f /upd@te.pat ] || [ -f /upd@te_passv.pat ]) && "),
              std::string::npos);
    EXPECT_NE(update_prepare.find("grep \"\\\\<$($HA_PREFIX/sbin/orvaha --local-name)\\\\>\""),
              std::string::npos);
    for (const std::string &p : {patch_check, update_prepare}) {
        EXPECT_EQ(p.substr(p.size() - 6), "}&\\n;;") << p;
        // Line breaks appear only as backslash-n escapes, so each program stays a single line when
        // passed to sed.
        EXPECT_EQ(p.find('\n'), std::string::npos);
    }
}

// Applies a program with the system's sed to a handler script like the cluster's and checks
// that the result still parses and that the new branch comes first.
TEST(HandlerEdits, EditedScriptParsesWithTheNewBranchFirst) {
    char tmpl[] = "/tmp/handler_edit.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::string dir = tmpl;
    const std::string script = dir + "/handle_ais.sh";
    struct Row {
        const char *program;
        const char *label;
    };
    const Row rows[] = {{orva_hooks::kPatchCheckHandlerEdit, "\"P_CHKREQ\")"},
                        {orva_hooks::kUpdatePrepareHandlerEdit, "\"UPDT_PRE\")"}};
    for (const Row &row : rows) {
        SCOPED_TRACE(row.label);
        FILE *f = fopen(script.c_str(), "w");
        ASSERT_NE(f, nullptr);
        // A minimal handler: a case on the first eight bytes of the file named by $1, carrying the
        // two labels the programs anchor on, with log defined as a no-op for the inserted branches
        // to call.
        fputs(
            "#!/bin/sh\nlog() { :; }\ncase \"$(cut -b 1-8 \"$1\")\" in\n"
            "\"P_CHKREQ\")\n\tlog old\n\t;;\n\"STRUCT  \")\n\tlog struct\n\t;;\nesac\n",
            f);
        fclose(f);
        // sed -i rewrites the script in place; the program is passed as one single-quoted
        // argument.
        const std::string sed = "/bin/sed -i '" + std::string(row.program) + "' '" + script + "'";
        ASSERT_EQ(system(sed.c_str()), 0);
        // sh -n only parses, so an unbalanced brace, quote or case branch in the inserted text
        // fails here without anything being run.
        EXPECT_EQ(system(("/bin/sh -n '" + script + "'").c_str()), 0);
        f = fopen(script.c_str(), "r");
        ASSERT_NE(f, nullptr);
        std::string text;
        for (int c; (c = fgetc(f)) != EOF;) text.push_back(static_cast<char>(c));
        fclose(f);
        // The first occurrence of the label must be a line of its own and come before STRUCT. For
        // P_CHKREQ this is the inserted branch, which shadows the old one because a case takes its
        // first matching pattern; for UPDT_PRE it shows the insertion went above STRUCT.
        const size_t first = text.find(row.label);
        ASSERT_NE(first, std::string::npos) << text;
        EXPECT_EQ(text.substr(first).rfind(std::string(row.label) + "\n", 0), 0u) << text;
        EXPECT_LT(first, text.find("\"STRUCT  \")")) << text;
    }
    (void)system(("rm -rf '" + dir + "'").c_str());
}

// The lengths 15 and 65 fall just outside the accepted 16 to 64. Wrong content sizes are refused
// before any key is derived or file opened, so this needs no appliance. Only the processor digest,
// which reads no files, is also checked for acceptance.
TEST(VaultArguments, DigestLengthsAndContentSizesAreChecked) {
    ASSERT_NE(sodium_init(), -1);
    unsigned char out[65] = {};
    EXPECT_FALSE(VaultProcessorDigest(out, 15));
    EXPECT_FALSE(VaultProcessorDigest(out, 65));
    EXPECT_FALSE(VaultSerialDigest(out, 15));
    EXPECT_FALSE(VaultNetworkDigest(out, 65));
    EXPECT_TRUE(VaultProcessorDigest(out, 16));
    EXPECT_TRUE(VaultProcessorDigest(out, 64));
    unsigned char content[VAULT_CONTENT_SIZE + 1] = {};
    EXPECT_FALSE(VaultLoadLegacy(content, VAULT_CONTENT_SIZE - 1));
    EXPECT_FALSE(VaultLoadLegacy(content, VAULT_CONTENT_SIZE + 1));
    EXPECT_FALSE(VaultFlush(content, VAULT_CONTENT_SIZE - 1));
    EXPECT_FALSE(VaultFlush(content, 0));
}

// The expected value is rebuilt independently: leaf 1's EAX bytes as they lie in memory, then the
// brand string from the three extended leaves up to its first NUL, hashed to 16 bytes without a
// key.
TEST(VaultIdentity, ProcessorDigestIsSignatureAndBrandString) {
    ASSERT_NE(sodium_init(), -1);
    unsigned eax, ebx, ecx, edx;
    ASSERT_TRUE(__get_cpuid(1, &eax, &ebx, &ecx, &edx));
    std::string input(reinterpret_cast<const char *>(&eax), 4);
    // The 49th byte keeps a terminator after the brand even when the brand fills all 48 bytes.
    char brand[49] = {};
    for (unsigned i = 0; i < 3; ++i) {
        unsigned r[4];
        ASSERT_TRUE(__get_cpuid(0x80000002 + i, &r[0], &r[1], &r[2], &r[3]));
        memcpy(brand + 16 * i, r, 16);
    }
    input += brand;  // up to its first NUL
    unsigned char expected[16];
    crypto_generichash(expected, sizeof(expected),
                       reinterpret_cast<const unsigned char *>(input.data()), input.size(), nullptr,
                       0);
    unsigned char got[16];
    ASSERT_TRUE(VaultProcessorDigest(got, sizeof(got)));
    EXPECT_EQ(memcmp(got, expected, sizeof(got)), 0);
}

}  // namespace
