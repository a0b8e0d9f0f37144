// The service configuration store on the appliance sandbox, with real JSON files in its
// directories. Each action runs inside the sandbox as a run of its own (RunInside) and prints
// its result.
#include <gtest/gtest.h>
#include <json-c/json.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <memory>
#include <stdexcept>
#include <string>

#include "lib/core/sz_list.h"
#include "lib/service/service.h"
#include "sandbox/sandbox.h"

namespace {

// "enum": the result and the service names; "reset-upgrade-reason": for every package service,
// the custom list without "kor-upgrade" written back (as the update driver does), printing each
// service handled. Returns the exit status of the run.
int Perform(const char *action) {
    // The list starts with room for 1024 names. OLIBCServiceEnum fills it through its address, and
    // both return paths below free whatever list the pointer then holds.
    SzList *names = OLIBCSzListAlloc(1024);
    // Enumeration runs for every action. So "reset-upgrade-reason" also moves invalid base files
    // into the error directory before it looks at any service.
    int rc = OLIBCServiceEnum(&names);
    if (strcmp(action, "enum") == 0) {
        printf("%d", rc);
        for (int i = 0; i < names->count; ++i) printf(" %s", OLIBCSzListGet(names, i));
        printf("\n");
    } else if (strcmp(action, "reset-upgrade-reason") == 0) {
        for (int i = 0; i < names->count; ++i) {
            const char *name = OLIBCSzListGet(names, i);
            // Only a result of exactly 1 counts. The second test relies on this: "other" has
            // is_package "Yes", so it is skipped and its runtime file stays as written.
            if (OLIBCServiceIsPackage(name) != 1) continue;
            SzList *custom = OLIBCSzListAlloc(1024);
            // The custom list is read from the merged configuration. A failed read leaves that
            // service unprinted and unwritten.
            if (OLIBCServiceCfgConfigInfoGet(name, OLIBC_SVC_INFO_CUSTOM, &custom) == 0) {
                int at = OLIBCSzListFind(custom, "kor-upgrade");
                // A service whose list lacks "kor-upgrade" is neither written nor printed, so the
                // output names only services whose file changed.
                if (at >= 0) {
                    (void)OLIBCSzListRemove(custom, at);
                    printf("%s %d\n", name,
                           OLIBCServiceCfgConfigInfoSet(name, OLIBC_SVC_INFO_CUSTOM, custom));
                }
            }
            OLIBCSzListFree(custom);
        }
    } else {
        // An unknown action still frees the list. It exits 2, which Act reports through its
        // exit-status check.
        OLIBCSzListFree(names);
        return 2;
    }
    OLIBCSzListFree(names);
    return 0;
}

const std::string kBase = "/usr/orva/etc/orvaservice.d/";
const std::string kRuntime = "/run/orvaservice/service/";

// Builds a base file that passes validation, with auto_start and an upstart job list. A non-empty
// extra must begin with a comma because it is spliced in after init_job_map.
std::string Base(const std::string &extra) {
    return "{\"auto_start\":\"yes\",\"init_job_map\":{\"upstart\":[\"j\"]}" + extra + "}";
}

class ServiceSandbox : public ::testing::Test {
  protected:
    // A failure here ends the test before its body runs, so every test body can rely on box_ being
    // set.
    void SetUp() override {
        try {
            box_ = std::make_unique<sandbox::Appliance>();
        } catch (const std::exception &e) {
            FAIL() << "the appliance sandbox is unavailable: " << e.what();
        }
    }

    // Each call is a separate run inside the sandbox with a 30-second limit. The run's stderr is
    // shown when its exit status is not 0, and its stdout is returned for exact comparison.
    std::string Act(const char *action) {
        sandbox::RunResult r =
            box_->RunInside([action] { return Perform(action); }, std::chrono::seconds(30));
        EXPECT_EQ(r.exit_status, 0) << r.err;
        return r.out;
    }

    std::unique_ptr<sandbox::Appliance> box_;
};

TEST_F(ServiceSandbox, EnumerationQuarantinesInvalidBaseFiles) {
    box_->WriteFile(kBase + "a.cfg", Base(""));
    box_->WriteFile(kBase + "b.cfg", "{\"init_job_map\":{\"upstart\":[\"j\"]}}");
    box_->WriteFile(kBase + "c.txt", "x");
    // Only a is listed. b.cfg lacks auto_start, so it is moved under error/. c.txt has no .cfg
    // suffix, so it is neither listed nor moved.
    EXPECT_EQ(Act("enum"), "0 a\n");
    EXPECT_FALSE(box_->Exists(kBase + "b.cfg"));
    EXPECT_TRUE(box_->Exists(kBase + "error/b.cfg"));
    EXPECT_TRUE(box_->Exists(kBase + "c.txt"));
}

TEST_F(ServiceSandbox, UpgradeReasonRemovedFromPackageServices) {
    box_->WriteFile(kBase + "pkg.cfg", Base(",\"is_package\":\"yes\""));
    box_->WriteFile(kBase + "other.cfg", Base(",\"is_package\":\"Yes\""));
    box_->WriteFile(kRuntime + "pkg.cfg", "{\"custom\":[\"kor-upgrade\",\"user\"]}");
    box_->WriteFile(kRuntime + "other.cfg", "{\"custom\":[\"kor-upgrade\"]}");
    // Only pkg is printed, followed by the 0 returned by the set call.
    EXPECT_EQ(Act("reset-upgrade-reason"), "pkg 0\n");
    // The file is reparsed and printed plain because the library writes it pretty-printed. The
    // plain form gives one exact string to compare.
    json_object *written = json_tokener_parse(box_->ReadFile(kRuntime + "pkg.cfg").c_str());
    ASSERT_NE(written, nullptr);
    EXPECT_STREQ(json_object_to_json_string_ext(written, JSON_C_TO_STRING_PLAIN),
                 "{\"custom\":[\"user\"]}");
    json_object_put(written);
    // other.cfg is compared byte for byte to show it was never rewritten.
    EXPECT_EQ(box_->ReadFile(kRuntime + "other.cfg"), "{\"custom\":[\"kor-upgrade\"]}");
}

}  // namespace
