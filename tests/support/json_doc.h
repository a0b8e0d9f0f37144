// For tests that read the JSON reports of the tools (orva-sandbox simulate --json, orva-patch
// info --json, ...): an owner of a parsed document, and readers that take a missing member
// as an empty value, so that a test states what it expects in one line and a report without
// the member fails that expectation instead of crashing the test.
//
//   json_support::JsonDoc doc(json_object_from_file(path.c_str()));
//   ASSERT_NE(doc, nullptr);
//   EXPECT_EQ(json_support::Str(json_support::Get(doc.get(), "system_device")), "/dev/sda1");
#pragma once

#include <json-c/json.h>
#include <stdint.h>

#include <memory>
#include <string>

#include "lib/core/owned.h"

namespace json_support {

// A parsed document (json_tokener_parse, json_object_from_file), released with the owner.
using JsonDoc = std::unique_ptr<json_object, orva::Releaser<json_object_put>>;

// The member `key` of the object `o`; nullptr when it is missing (or `o` is nullptr).
inline json_object *Get(json_object *o, const char *key) {
    json_object *v = nullptr;
    json_object_object_get_ex(o, key, &v);
    return v;
}

// The value as a string ("" for nullptr).
inline std::string Str(json_object *o) { return o == nullptr ? "" : json_object_get_string(o); }

// The value as an integer (-1 for nullptr).
inline int64_t Int(json_object *o) { return o == nullptr ? -1 : json_object_get_int64(o); }

}  // namespace json_support
