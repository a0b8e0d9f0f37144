// Tests of the service configuration store. The store's directories are fixed, so every test
// runs in the appliance sandbox (sandbox/) with real JSON files at the real paths.
#include "lib/service/service.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <json-c/json.h>
#include <sys/stat.h>

#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "lib/core/error.h"
#include "lib/core/sz_list.h"
#include "sandbox/sandbox.h"
#include "tests/support/gtest_inside.h"

namespace {

using Files = sandbox::InsideFiles;
using sandbox::RunIsolated;

const std::string kBase = "/usr/orva/etc/orvaservice.d/";
// Override layer: its members replace same-named base members. The volume, share, upstart and the
// other table lists except custom are written here.
const std::string kOverride = "/usr/orva/etc/orvaservice.override/";
// Runtime layer, applied last: its members win over both others, and the custom list is written
// here.
const std::string kRuntime = "/run/orvaservice/service/";

// A base file that passes validation; `extra` adds top-level members.
std::string ValidBase(const std::string &auto_start = "yes", const std::string &extra = "") {
    // auto_start is always quoted as a string. For example, ValidBase("no", ",\"pause\":\"yes\"")
    // yields a file with auto_start "no", the svc-job upstart list and a pause member.
    return "{\"service_name\":\"svc\",\"auto_start\":\"" + auto_start +
           "\",\"init_job_map\":{\"upstart\":[\"svc-job\"]}" + extra + "}";
}

// The message texts without their "source:line " prefix; other lines are kept whole.
std::vector<std::string> Messages(sandbox::Appliance &box, const char *source) {
    std::vector<std::string> out;
    const std::string prefix = std::string(source) + ":";
    for (const sandbox::SyslogEntry &entry : box.TakeSyslog()) {
        const std::string &text = entry.text;
        size_t space = text.find(' ');
        // Lines from any other source are kept whole, so a stray message makes the vector
        // comparison fail rather than vanish.
        if (text.compare(0, prefix.size(), prefix) == 0 && space != std::string::npos) {
            out.push_back(text.substr(space + 1));
        } else {
            out.push_back(text);
        }
    }
    return out;
}

// The holder owns one list with room for 512 entries. Library calls take the address of list, so
// the destructor frees whatever list the pointer holds at that point.
struct ListHolder {
    SzList *list = OLIBCSzListAlloc(512);
    ~ListHolder() { OLIBCSzListFree(list); }
    // Copies the entries in list order, so comparisons also check ordering.
    std::vector<std::string> Items() const {
        std::vector<std::string> items;
        for (int i = 0; i < list->count; ++i) {
            items.push_back(OLIBCSzListGet(list, i));
        }
        return items;
    }
};

using Strings = std::vector<std::string>;

TEST(ServiceCfgValidate, ReportsTheFirstFailingRow) {
    struct Case {
        const char *name;
        std::string content;
        int result;
        uint32_t error;
        // Only the first "%s" in each message is replaced by the file's path.
        Strings messages;  // "%s" stands for the file's path
    };
    const std::string upstart = "\"init_job_map\":{\"upstart\":[\"j\"]}";
    // A file that does not parse, including "null", an empty file and 100000 nested brackets, logs
    // one "not a json format file" line. A parsed file that breaks a rule logs that rule first and
    // then the CheckFromat line.
    const std::vector<Case> cases = {
        {"valid", ValidBase(), 0, 0, {}},
        {"without required_resource", "{\"auto_start\":\"no\"," + upstart + "}", 0, 0, {}},
        {"no auto_start",
         "{\"service_name\":\"s\"," + upstart + "}",
         -1,
         OERR_CFG_TYPE,
         {"required key [auto_start] not exist", "[%s] CheckFromat failed"}},
        {"empty volume array",
         "{\"auto_start\":\"yes\",\"required_resource\":{\"volume\":[]}," + upstart + "}",
         -1,
         OERR_CFG_TYPE,
         {"[volume] json array is empty", "[%s] CheckFromat failed"}},
        {"required_resource not an object",
         "{\"auto_start\":\"yes\",\"required_resource\":\"x\"," + upstart + "}",
         -1,
         OERR_CFG_TYPE,
         {"[required_resource] is not a json type object", "[%s] CheckFromat failed"}},
        // json-c hands back a null object for a member whose value is null: present, and
        // not an object.
        {"required_resource null",
         "{\"auto_start\":\"yes\"," + upstart + ",\"required_resource\":null}",
         -1,
         OERR_CFG_TYPE,
         {"[required_resource] is not a json type object", "[%s] CheckFromat failed"}},
        {"init_job_map null",
         "{\"auto_start\":\"yes\",\"init_job_map\":null}",
         -1,
         OERR_CFG_TYPE,
         {"[init_job_map] json type is not correct", "[%s] CheckFromat failed"}},
        {"volume null",
         "{\"auto_start\":\"yes\",\"required_resource\":{\"volume\":null}," + upstart + "}",
         -1,
         OERR_CFG_TYPE,
         {"[volume] json type is not correct", "[%s] CheckFromat failed"}},
        {"no init_job_map",
         "{\"auto_start\":\"yes\"}",
         -1,
         OERR_CFG_TYPE,
         {"required key [init_job_map] not exist", "[%s] CheckFromat failed"}},
        {"no upstart",
         "{\"auto_start\":\"yes\",\"init_job_map\":{\"sysv\":[\"a\"]}}",
         -1,
         OERR_CFG_TYPE,
         {"required key [upstart] not exist", "[%s] CheckFromat failed"}},
        {"upstart a string",
         "{\"auto_start\":\"yes\",\"init_job_map\":{\"upstart\":\"j\"}}",
         -1,
         OERR_CFG_TYPE,
         {"[upstart] json type is not correct", "[%s] CheckFromat failed"}},
        {"auto_start a number",
         "{\"auto_start\":1," + upstart + "}",
         -1,
         OERR_CFG_TYPE,
         {"[auto_start] json type is not correct", "[%s] CheckFromat failed"}},
        {"root an array",
         "[1,2]",
         -1,
         OERR_CFG_TYPE,
         {"[%s] is not a json type object", "[%s] CheckFromat failed"}},
        {"not json", "auto_start=yes\n", -1, OERR_CFG_TYPE, {"[%s] is not a json format file."}},
        {"json null", "null", -1, OERR_CFG_TYPE, {"[%s] is not a json format file."}},
        {"deep nesting",
         std::string(100000, '['),
         -1,
         OERR_CFG_TYPE,
         {"[%s] is not a json format file."}},
        {"non-UTF-8 bytes in a value", "{\"auto_start\":\"y\xff\xfe\"," + upstart + "}", 0, 0, {}},
        {"empty file", "", -1, OERR_CFG_TYPE, {"[%s] is not a json format file."}},
    };
    // The whole table shares one isolated run, so every case overwrites the same t.cfg.
    RunIsolated([&](sandbox::Appliance &box) {
        const std::string path = kBase + "t.cfg";
        for (const Case &c : cases) {
            SCOPED_TRACE(c.name);
            Files::WriteFile(path, c.content);
            (void)box.TakeSyslog();
            // Clearing the error code first shows that a passing case sets no error, instead of
            // inheriting one from the previous row.
            OLIBCErrSet(0, nullptr, 0);
            EXPECT_EQ(OLIBCServiceCfgValidate(path.c_str()), c.result);
            EXPECT_EQ(OLIBCErrGet(), c.error);
            Strings expected;
            // m is a copy, so the table stays intact. For example, "[%s] CheckFromat failed"
            // becomes "[/usr/orva/etc/orvaservice.d/t.cfg] CheckFromat failed".
            for (std::string m : c.messages) {
                size_t at = m.find("%s");
                if (at != std::string::npos) {
                    m.replace(at, 2, path);
                }
                expected.push_back(m);
            }
            EXPECT_EQ(Messages(box, "lib/service/servicecfg_validate.cc"), expected);
        }
    });
}

TEST(ServiceCfgValidate, ArgumentAndFileErrors) {
    RunIsolated([](sandbox::Appliance &box) {
        // A null path is rejected before any file access, logging one line and setting OERR_PARAM.
        EXPECT_EQ(OLIBCServiceCfgValidate(nullptr), -1);
        EXPECT_EQ(OLIBCErrGet(), (uint32_t)OERR_PARAM);
        EXPECT_EQ(Messages(box, "lib/service/servicecfg_validate.cc"), Strings{"Bad Parameters."});
        // A file that is simply absent gives OERR_NO_FILE, a different code from the path below.
        EXPECT_EQ(OLIBCServiceCfgValidate("/usr/orva/etc/orvaservice.d/missing.cfg"), -1);
        EXPECT_EQ(OLIBCErrGet(), (uint32_t)OERR_NO_FILE);
        // A path through a regular file cannot be read either, but exists in no sense.
        Files::WriteFile("/tmp/file", "x");
        // Here a directory part of the path is a regular file. This gives OERR_SYSCALL rather than
        // OERR_NO_FILE.
        EXPECT_EQ(OLIBCServiceCfgValidate("/tmp/file/x.cfg"), -1);
        EXPECT_EQ(OLIBCErrGet(), (uint32_t)OERR_SYSCALL);
    });
}

TEST(ServiceCfgValidate, HugeFileGivesAnAnswer) {
    RunIsolated([](sandbox::Appliance &) {
        // 8 MiB of a valid file's padding: an answer, not a crash.
        std::string big =
            "{\"auto_start\":\"yes\",\"init_job_map\":{\"upstart\":[\"j\"]},\"pad\":\"" +
            std::string(8 << 20, 'a') + "\"}";
        Files::WriteFile(kBase + "big.cfg", big);
        EXPECT_EQ(OLIBCServiceCfgValidate((kBase + "big.cfg").c_str()), 0);
    });
}

TEST(ServiceEnum, ListsValidServicesAndQuarantinesInvalidBaseFiles) {
    RunIsolated([](sandbox::Appliance &) {
        Files::WriteFile(kBase + "a.cfg", ValidBase());
        Files::WriteFile(kBase + "b.cfg", "{\"init_job_map\":{\"upstart\":[\"j\"]}}");
        Files::WriteFile(kBase + "c.txt", "not a service");
        ListHolder names;
        // OLIBCServiceEnum yields service names without directory or .cfg suffix.
        ASSERT_EQ(OLIBCServiceEnum(&names.list), 0);
        EXPECT_EQ(names.Items(), Strings{"a"});
        EXPECT_FALSE(Files::Exists(kBase + "b.cfg"));
        EXPECT_TRUE(Files::Exists(kBase + "error/b.cfg"));
        // The quarantine directory is created with permission bits 0755.
        EXPECT_EQ(Files::Mode(kBase + "error") & 0777, 0755u);
        EXPECT_TRUE(Files::Exists(kBase + "c.txt"));

        ListHolder paths;
        // OLIBCServiceCfgEnum lists full base-layer paths rather than names, and only for files
        // that stayed valid.
        ASSERT_EQ(OLIBCServiceCfgEnum(&paths.list), 0);
        EXPECT_EQ(paths.Items(), Strings{kBase + "a.cfg"});
        // A base file that is not JSON is quarantined too, next to an earlier one.
        Files::WriteFile(kBase + "d.cfg", "\x01\x02garbage");
        ListHolder again;
        ASSERT_EQ(OLIBCServiceEnum(&again.list), 0);
        EXPECT_EQ(again.Items(), Strings{"a"});
        EXPECT_TRUE(Files::Exists(kBase + "error/d.cfg"));
        EXPECT_TRUE(Files::Exists(kBase + "error/b.cfg"));
        // A container member present with the value null is no missing container: the file
        // counts for nothing before enumeration and is quarantined by it.
        Files::WriteFile(kBase + "e.cfg",
                         "{\"auto_start\":\"yes\",\"init_job_map\":{\"upstart\":[\"e\"]},"
                         "\"required_resource\":null}");
        // IsEnabled already treats e as unusable and returns 0. The file still sits in the base
        // directory here, because only enumeration moves it.
        EXPECT_EQ(OLIBCServiceIsEnabled("e"), 0);
        ListHolder third;
        ASSERT_EQ(OLIBCServiceEnum(&third.list), 0);
        EXPECT_EQ(third.Items(), Strings{"a"});
        EXPECT_FALSE(Files::Exists(kBase + "e.cfg"));
        EXPECT_TRUE(Files::Exists(kBase + "error/e.cfg"));
    });
}

TEST(ServiceEnum, MissingDirectoryFails) {
    RunIsolated([](sandbox::Appliance &) {
        ListHolder names;
        // No base file was written, so the base directory is missing and enumeration fails.
        EXPECT_EQ(OLIBCServiceEnum(&names.list), -1);
        // A null list pointer is rejected with OERR_PARAM.
        EXPECT_EQ(OLIBCServiceEnum(nullptr), -1);
        EXPECT_EQ(OLIBCErrGet(), (uint32_t)OERR_PARAM);
    });
}

TEST(ServiceIsEnabled, OverrideAndRuntimeLayersReplaceAutoStart) {
    RunIsolated([](sandbox::Appliance &) {
        Files::WriteFile(kBase + "svc.cfg", ValidBase("yes"));
        EXPECT_EQ(OLIBCServiceIsEnabled("svc"), 1);
        Files::WriteFile(kOverride + "svc.cfg", "{\"auto_start\":\"no\"}");
        // The override's auto_start replaces the base's "yes" without any other member being
        // needed in that layer.
        EXPECT_EQ(OLIBCServiceIsEnabled("svc"), 0);
        int state = 0;
        // RunkeyGet reads the same merged value, so "no" maps to OLIBC_SVC_RUN_STOP.
        ASSERT_EQ(OLIBCServiceCfgRunkeyGet("svc", &state), 0);
        EXPECT_EQ(state, OLIBC_SVC_RUN_STOP);
        Files::WriteFile(kRuntime + "svc.cfg", "{\"auto_start\":\"yes\"}");
        // The runtime layer wins over the override, turning the service back on.
        EXPECT_EQ(OLIBCServiceIsEnabled("svc"), 1);
    });
}

TEST(ServiceRunkey, StatesFromAutoStartAndPause) {
    struct Case {
        const char *auto_start;
        const char *pause;  // null: absent
        int result;
        int state;
        int enabled;
    };
    // auto_start matches whole values case-insensitively: "YES" and "No" are accepted, but
    // "yesyes" is not. "pause" and a pause member of "YES" both give OLIBC_SVC_RUN_PAUSE, which
    // still counts as enabled.
    const Case cases[] = {
        {"yes", nullptr, 0, OLIBC_SVC_RUN_START, 1},
        {"yes", "no", 0, OLIBC_SVC_RUN_START, 1},
        {"YES", "YES", 0, OLIBC_SVC_RUN_PAUSE, 1},
        {"No", nullptr, 0, OLIBC_SVC_RUN_STOP, 0},
        {"pause", nullptr, 0, OLIBC_SVC_RUN_PAUSE, 1},
        {"maybe", nullptr, -1, -7, 0},
        {"yesyes", nullptr, -1, -7, 0},
    };
    RunIsolated([&](sandbox::Appliance &) {
        for (const Case &c : cases) {
            SCOPED_TRACE(std::string(c.auto_start) + "/" + (c.pause ? c.pause : "(none)"));
            std::string extra = c.pause ? std::string(",\"pause\":\"") + c.pause + "\"" : "";
            Files::WriteFile(kBase + "svc.cfg", ValidBase(c.auto_start, extra));
            // The failing rows expect -7 back, showing that a failed read leaves the output
            // untouched.
            int state = -7;
            EXPECT_EQ(OLIBCServiceCfgRunkeyGet("svc", &state), c.result);
            EXPECT_EQ(state, c.state);
            if (c.result < 0) {
                EXPECT_EQ(OLIBCErrGet(), (uint32_t)OERR_CFG_TYPE);
            }
            // Every row also checks IsEnabled, which gives 0 wherever the run key cannot be read.
            EXPECT_EQ(OLIBCServiceIsEnabled("svc"), c.enabled);
        }
    });
}

TEST(ServiceIsPackage, OnlyExactLowerCaseYes) {
    RunIsolated([](sandbox::Appliance &box) {
        Files::WriteFile(kBase + "p.cfg", ValidBase("yes", ",\"is_package\":\"Yes\""));
        // Unlike auto_start, is_package must be exactly the string "yes". So "Yes", the boolean
        // true and a missing service all give 0.
        EXPECT_EQ(OLIBCServiceIsPackage("p"), 0);
        Files::WriteFile(kBase + "p.cfg", ValidBase("yes", ",\"is_package\":\"yes\""));
        EXPECT_EQ(OLIBCServiceIsPackage("p"), 1);
        Files::WriteFile(kBase + "p.cfg", ValidBase("yes", ",\"is_package\":true"));
        EXPECT_EQ(OLIBCServiceIsPackage("p"), 0);
        EXPECT_EQ(OLIBCServiceIsPackage("missing"), 0);
        (void)box.TakeSyslog();
        // A null name also returns 0, so callers can tell it from a non-package only through the
        // error code.
        EXPECT_EQ(OLIBCServiceIsPackage(nullptr), 0);
        EXPECT_EQ(OLIBCErrGet(), (uint32_t)OERR_PARAM);
        EXPECT_EQ(Messages(box, "lib/service/service_query.cc"),
                  Strings{"Invaild Argument (((void *)0) != szServ)=[0]\n"});
    });
}

TEST(ServiceStringValue, FoundAbsentWrongTypeAndTruncated) {
    RunIsolated([](sandbox::Appliance &) {
        Files::WriteFile(kBase + "s.cfg",
                         ValidBase("yes", ",\"display_name\":\"Long Name\",\"n\":5"));
        char buf[5] = "zzzz";
        // The value is copied with truncation: a 5-byte buffer holds "Long" plus the terminator,
        // and the call still returns 1.
        EXPECT_EQ(OLIBCServiceCfgStringValueGet("s", "display_name", buf, sizeof(buf)), 1);
        EXPECT_STREQ(buf, "Long");
        // An absent key returns 0 and is not an error.
        EXPECT_EQ(OLIBCServiceCfgStringValueGet("s", "absent", buf, sizeof(buf)), 0);
        // A member present as null is there, and not a string.
        Files::WriteFile(kBase + "s.cfg", ValidBase("yes", ",\"display_name\":null"));
        // A member whose value is null is present but not a string, so the call fails with
        // OERR_CFG_TYPE.
        EXPECT_EQ(OLIBCServiceCfgStringValueGet("s", "display_name", buf, sizeof(buf)), -1);
        EXPECT_EQ(OLIBCErrGet(), (uint32_t)OERR_CFG_TYPE);
        Files::WriteFile(kBase + "s.cfg",
                         ValidBase("yes", ",\"display_name\":\"Long Name\",\"n\":5"));
        EXPECT_EQ(OLIBCServiceCfgStringValueGet("s", "n", buf, sizeof(buf)), -1);
        EXPECT_EQ(OLIBCErrGet(), (uint32_t)OERR_CFG_TYPE);
        // A buffer size of 0 is rejected as OERR_PARAM before the key's type matters.
        EXPECT_EQ(OLIBCServiceCfgStringValueGet("s", "n", buf, 0), -1);
        EXPECT_EQ(OLIBCErrGet(), (uint32_t)OERR_PARAM);
        // A service with no base file fails with -1.
        EXPECT_EQ(OLIBCServiceCfgStringValueGet("nosuch", "n", buf, sizeof(buf)), -1);
    });
}

TEST(ServiceLayers, BadOverlaysCountAsEmptyOrAreDeleted) {
    RunIsolated([](sandbox::Appliance &box) {
        Files::WriteFile(kBase + "svc.cfg", ValidBase("yes"));
        // Not JSON: counts as empty and stays.
        Files::WriteFile(kOverride + "svc.cfg", "auto_start=no");
        // An override that does not parse counts as an empty layer and is left on disk.
        EXPECT_EQ(OLIBCServiceIsEnabled("svc"), 1);
        EXPECT_TRUE(Files::Exists(kOverride + "svc.cfg"));
        // JSON of the wrong type: deleted.
        Files::WriteFile(kOverride + "svc.cfg", "[\"auto_start\",\"no\"]");
        (void)box.TakeSyslog();
        // An override that parses to a non-object is deleted while the configuration is read, and
        // one line is logged naming the service and the path.
        EXPECT_EQ(OLIBCServiceIsEnabled("svc"), 1);
        EXPECT_FALSE(Files::Exists(kOverride + "svc.cfg"));
        EXPECT_EQ(Messages(box, "lib/service/servicecfg_object.cc"),
                  Strings{"Incorrect object format on service [svc] type [1] config, remove file "
                          "[/usr/orva/etc/orvaservice.override/svc.cfg]"});
        // Nested objects are replaced whole.
        Files::WriteFile(
            kBase + "svc.cfg",
            ValidBase("yes", ",\"required_resource\":{\"volume\":[\"v1\"],\"share\":[\"s\"]}"));
        // The runtime's required_resource replaces the base's object whole. The base's share list
        // is gone, not merged.
        Files::WriteFile(kRuntime + "svc.cfg", "{\"required_resource\":{\"volume\":[\"v2\"]}}");
        // The returned root belongs to the caller and is released with json_object_put below.
        json_object *root_obj = OLIBCServiceCfgRootObjectGet("svc");
        ASSERT_NE(root_obj, nullptr);
        json_object *rr = nullptr;
        ASSERT_TRUE(json_object_object_get_ex(root_obj, "required_resource", &rr));
        EXPECT_STREQ(json_object_to_json_string_ext(rr, JSON_C_TO_STRING_PLAIN),
                     "{\"volume\":[\"v2\"]}");
        json_object_put(root_obj);
    });
}

TEST(ServiceLayers, MissingOrInvalidBaseGivesNoConfiguration) {
    RunIsolated([](sandbox::Appliance &box) {
        // With no base file there is no configuration at all, even before any overlay is
        // considered.
        EXPECT_EQ(OLIBCServiceCfgRootObjectGet("nosuch"), nullptr);
        EXPECT_EQ(Messages(box, "lib/service/servicecfg_object.cc"),
                  Strings{"service config for service [nosuch] is not exist"});
        Files::WriteFile(kBase + "bad.cfg", "{\"auto_start\":\"yes\"}");
        // A base file that fails validation, here by lacking init_job_map, also yields null.
        EXPECT_EQ(OLIBCServiceCfgRootObjectGet("bad"), nullptr);
        Files::WriteFile(kBase + "arr.cfg", "[]");
        (void)box.TakeSyslog();
        EXPECT_EQ(OLIBCServiceCfgRootObjectGet("arr"), nullptr);
        EXPECT_EQ(Messages(box, "lib/service/servicecfg_object.cc"),
                  Strings{"Incorrect object format on service [arr]"});
        EXPECT_EQ(OLIBCServiceCfgRootObjectGet(nullptr), nullptr);
        // Layer 3 is outside the three layers, matching the -1 that OLIBCServiceCfgConfigPathGet
        // gives for it.
        EXPECT_EQ(OLIBCServiceCfgLayerObjectGet("svc", 3), nullptr);
    });
}

TEST(ServiceConfigInfo, CustomListWrittenToTheRuntimeLayerAndRemoved) {
    RunIsolated([](sandbox::Appliance &) {
        Files::WriteFile(kBase + "pkg.cfg",
                         ValidBase("yes", ",\"required_resource\":{\"custom\":[\"base\"]}"));
        ListHolder items;
        ASSERT_GE(OLIBCSzListPush(&items.list, "x"), 0);
        ASSERT_EQ(OLIBCServiceCfgConfigInfoSet("pkg", OLIBC_SVC_INFO_CUSTOM, items.list), 0);
        const std::string file = kRuntime + "pkg.cfg";
        // The expected text comes from json-c's pretty printer, so the runtime file must match it
        // byte for byte.
        json_object *expected = json_tokener_parse("{\"custom\":[\"x\"]}");
        EXPECT_EQ(Files::ReadFile(file),
                  json_object_to_json_string_ext(expected, JSON_C_TO_STRING_PRETTY));
        json_object_put(expected);
        EXPECT_EQ(Files::Mode(file), 0644u);

        ListHolder got;
        ASSERT_EQ(OLIBCServiceCfgConfigInfoGet("pkg", OLIBC_SVC_INFO_CUSTOM, &got.list), 0);
        EXPECT_EQ(got.Items(), Strings{"x"});

        ListHolder empty;
        // An empty list removes the key instead of writing an empty array, leaving "{}" in the
        // runtime file.
        ASSERT_EQ(OLIBCServiceCfgConfigInfoSet("pkg", OLIBC_SVC_INFO_CUSTOM, empty.list), 0);
        json_object *empty_obj = json_object_new_object();
        EXPECT_EQ(Files::ReadFile(file),
                  json_object_to_json_string_ext(empty_obj, JSON_C_TO_STRING_PRETTY));
        json_object_put(empty_obj);
        ListHolder none;
        ASSERT_EQ(OLIBCServiceCfgConfigInfoGet("pkg", OLIBC_SVC_INFO_CUSTOM, &none.list), 0);
        EXPECT_EQ(none.Items(), Strings{});
        // Other members of the runtime layer are kept.
        Files::WriteFile(file, "{\"pause\":\"no\",\"custom\":[\"kor-upgrade\",\"y\"]}");
        // A null list removes the key as well, while other runtime members such as pause are kept.
        ASSERT_EQ(OLIBCServiceCfgConfigInfoSet("pkg", OLIBC_SVC_INFO_CUSTOM, nullptr), 0);
        json_object *left = json_object_from_file(file.c_str());
        EXPECT_STREQ(json_object_to_json_string_ext(left, JSON_C_TO_STRING_PLAIN),
                     "{\"pause\":\"no\"}");
        json_object_put(left);
    });
}

TEST(ServiceConfigInfo, ListsOfTheOverrideLayer) {
    RunIsolated([](sandbox::Appliance &) {
        Files::WriteFile(kBase + "svc.cfg",
                         ValidBase("yes", ",\"required_resource\":{\"volume\":[\"v1\",\"v1\",7]}"));
        ListHolder volumes;
        ASSERT_EQ(OLIBCServiceCfgConfigInfoGet("svc", OLIBC_SVC_INFO_VOLUME, &volumes.list), 0);
        // Reading drops duplicates and non-string items, so ["v1","v1",7] gives just v1.
        EXPECT_EQ(volumes.Items(), Strings{"v1"});
        ListHolder upstart;
        ASSERT_EQ(OLIBCServiceCfgConfigInfoGet("svc", OLIBC_SVC_INFO_UPSTART, &upstart.list), 0);
        // upstart is read from the base's init_job_map because no overlay sets it.
        EXPECT_EQ(upstart.Items(), Strings{"svc-job"});
        // An overlay that sets the container to null leaves it present and not an object.
        Files::WriteFile(kOverride + "svc.cfg", "{\"required_resource\":null}");
        OLIBCErrSet(0, nullptr, 0);
        // The null container from the override is present but not an object, so the read fails
        // rather than returning an empty list.
        EXPECT_EQ(OLIBCServiceCfgConfigInfoGet("svc", OLIBC_SVC_INFO_VOLUME, &volumes.list), -1);
        EXPECT_EQ(OLIBCErrGet(), (uint32_t)OERR_CFG_TYPE);

        ListHolder shares;
        ASSERT_GE(OLIBCSzListPush(&shares.list, "s1"), 0);
        ASSERT_GE(OLIBCSzListPush(&shares.list, "s2"), 0);
        // An override member of the wrong type is replaced by an object.
        Files::WriteFile(kOverride + "svc.cfg", "{\"required_resource\":7}");
        // The override's required_resource 7 is replaced by a fresh object.
        ASSERT_EQ(OLIBCServiceCfgConfigInfoSet("svc", OLIBC_SVC_INFO_SHR, shares.list), 0);
        json_object *written = json_object_from_file((kOverride + "svc.cfg").c_str());
        // Only the override layer is written, so no base members are copied into it.
        EXPECT_STREQ(json_object_to_json_string_ext(written, JSON_C_TO_STRING_PLAIN),
                     "{\"required_resource\":{\"share\":[\"s1\",\"s2\"]}}");
        json_object_put(written);
    });
}

TEST(ServiceConfigInfo, CombinedOrUnknownTypesAreRejected) {
    RunIsolated([](sandbox::Appliance &) {
        Files::WriteFile(kBase + "svc.cfg", ValidBase());
        ListHolder list;
        // None of these values is a row of the info table. Both get and set fail with OERR_PARAM
        // before any layer is read or written.
        for (int type : {0x3, 0, 0x200, -1}) {
            SCOPED_TRACE(type);
            OLIBCErrSet(0, nullptr, 0);
            EXPECT_EQ(OLIBCServiceCfgConfigInfoGet("svc", type, &list.list), -1);
            EXPECT_EQ(OLIBCErrGet(), (uint32_t)OERR_PARAM);
            OLIBCErrSet(0, nullptr, 0);
            EXPECT_EQ(OLIBCServiceCfgConfigInfoSet("svc", type, list.list), -1);
            EXPECT_EQ(OLIBCErrGet(), (uint32_t)OERR_PARAM);
        }
        // The rejected set calls created no runtime or override file.
        EXPECT_FALSE(Files::Exists(kRuntime + "svc.cfg"));
        EXPECT_FALSE(Files::Exists(kOverride + "svc.cfg"));
    });
}

TEST(ServiceCfgFileWrite, ReplacesAtomicallyWithMode0644) {
    RunIsolated([](sandbox::Appliance &box) {
        const std::string path = "/tmp/a/b/svc.cfg";
        json_object *obj = json_tokener_parse("{\"k\":[\"v\"]}");
        // Missing parent directories are created, and /tmp/a/b ends up with mode 0755.
        ASSERT_EQ(OLIBCServiceCfgFileWrite(path.c_str(), obj), 0);
        EXPECT_EQ(Files::ReadFile(path),
                  json_object_to_json_string_ext(obj, JSON_C_TO_STRING_PRETTY));
        EXPECT_EQ(Files::Mode(path), 0644u);
        EXPECT_EQ(Files::Mode("/tmp/a/b"), 0755u);
        // An existing file with mode 0600 is replaced and comes back as 0644.
        Files::WriteFile(path, "old", 0600);
        ASSERT_EQ(OLIBCServiceCfgFileWrite(path.c_str(), obj), 0);
        EXPECT_EQ(Files::Mode(path), 0644u);
        // Nothing but the file is left in the directory.
        DIR *dir = opendir("/tmp/a/b");
        ASSERT_NE(dir, nullptr);
        Strings entries;
        while (struct dirent *e = readdir(dir)) {
            if (e->d_name[0] != '.') {
                entries.push_back(e->d_name);
            }
        }
        closedir(dir);
        EXPECT_EQ(entries, Strings{"svc.cfg"});
        // A directory where the file should be: the rename fails, the directory stays.
        Files::MkdirP("/tmp/d/svc.cfg");
        // The path is a directory, so the final rename fails with OERR_RENAME.
        EXPECT_EQ(OLIBCServiceCfgFileWrite("/tmp/d/svc.cfg", obj), -1);
        EXPECT_EQ(OLIBCErrGet(), (uint32_t)OERR_RENAME);
        (void)box.TakeSyslog();
        // Each null argument logs its own line. The error code checked is the one set by the
        // second call.
        EXPECT_EQ(OLIBCServiceCfgFileWrite(nullptr, obj), -1);
        EXPECT_EQ(OLIBCServiceCfgFileWrite(path.c_str(), nullptr), -1);
        EXPECT_EQ(OLIBCErrGet(), (uint32_t)OERR_PARAM);
        EXPECT_EQ(Messages(box, "lib/service/servicecfg_write.cc"),
                  (Strings{"Invaild Argument (((void *)0) != szPath)=[0]\n",
                           "Invaild Argument (NULL != pObj)=[0]\n"}));
        json_object_put(obj);
    });
}

TEST(ServiceCfgConfigPath, LayersAndArguments) {
    char buf[64];
    // These calls only compose strings, so this test runs without the sandbox. Each path is the
    // layer's directory, then the name, then ".cfg".
    ASSERT_EQ(OLIBCServiceCfgConfigPathGet(OLIBC_SVC_LAYER_BASE, "s", buf, sizeof(buf)), 0);
    EXPECT_STREQ(buf, "/usr/orva/etc/orvaservice.d/s.cfg");
    ASSERT_EQ(OLIBCServiceCfgConfigPathGet(OLIBC_SVC_LAYER_OVERRIDE, "s", buf, sizeof(buf)), 0);
    EXPECT_STREQ(buf, "/usr/orva/etc/orvaservice.override/s.cfg");
    ASSERT_EQ(OLIBCServiceCfgConfigPathGet(OLIBC_SVC_LAYER_RUNTIME, "s", buf, sizeof(buf)), 0);
    EXPECT_STREQ(buf, "/run/orvaservice/service/s.cfg");
    // A 10-byte buffer receives the first 9 characters plus the terminator, and truncation still
    // returns 0.
    ASSERT_EQ(OLIBCServiceCfgConfigPathGet(OLIBC_SVC_LAYER_RUNTIME, "s", buf, 10), 0);
    EXPECT_STREQ(buf, "/run/orva");
    EXPECT_EQ(OLIBCServiceCfgConfigPathGet(3, "s", buf, sizeof(buf)), -1);
    EXPECT_EQ(OLIBCErrGet(), (uint32_t)OERR_PARAM);
    // A size of 0 fails even for a valid layer.
    EXPECT_EQ(OLIBCServiceCfgConfigPathGet(0, "s", buf, 0), -1);
}

TEST(ServiceCfgListGetFromArray, AppendsNewStringsOnly) {
    json_object *obj = json_tokener_parse("{\"a\":[\"x\",\"y\",1,\"x\",null],\"s\":\"x\"}");
    ListHolder list;
    ASSERT_GE(OLIBCSzListPush(&list.list, "y"), 0);
    // "y" is already present and 1 and null are skipped, so only the first "x" is appended. The
    // result 2 is the list's total size, not the number added.
    EXPECT_EQ(OLIBCServiceCfgListGetFromArray(obj, "a", &list.list), 2);
    EXPECT_EQ(list.Items(), (Strings{"y", "x"}));
    // A non-array value or a missing key returns 0 even though the list still holds 2 entries.
    EXPECT_EQ(OLIBCServiceCfgListGetFromArray(obj, "s", &list.list), 0);
    EXPECT_EQ(OLIBCServiceCfgListGetFromArray(obj, "none", &list.list), 0);
    EXPECT_EQ(OLIBCServiceCfgListGetFromArray(nullptr, "a", &list.list), -1);
    EXPECT_EQ(OLIBCErrGet(), (uint32_t)OERR_PARAM);
    json_object_put(obj);
}

}  // namespace
