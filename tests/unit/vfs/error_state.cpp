// The process-wide error record: code, source and line move together, the JSON detail
// only through VFSSetJson.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "fixtures/harness.h"
#include "velmvfs/velmvfs_error.h"

using namespace VELMVFS;

namespace {

struct Expect {
    __tag_vfs_err_ code;
    const char* file;  // nullptr: no file recorded
    int line;
    Json::Value json;
};

Json::Value Detail(const char* host) {
    Json::Value v(Json::objectValue);
    v["host"] = host;
    v["fingerprint"] = "ab:cd";
    return v;
}

void Check(const Expect& e) {
    EXPECT_EQ(e.code, GetError());
    if (e.file) {
        EXPECT_STREQ(e.file, GetErrorFile());
    } else {
        EXPECT_EQ(nullptr, GetErrorFile());
    }
    EXPECT_EQ(e.line, GetErrorLine());
    Json::Value json;
    VFSGetJson(json);
    EXPECT_EQ(e.json, json) << json.toStyledString();
}

}  // namespace

TEST(ErrorState, Sequences) {
    struct Case {
        const char* name;
        std::function<void()> steps;
        Expect expect;
    } cases[] = {
        {"initial state", [] {}, {VFS_ERR_NONE, nullptr, 0, Json::Value(Json::objectValue)}},
        {"reset keeps the detail",
         [] {
             VFSSetErrEx(VFS_ERR_HOST_UNVERIFIED, "mount", 10);
             VFSSetJson(Detail("a"));
             ResetError();
         },
         {VFS_ERR_NONE, nullptr, 0, Detail("a")}},
        {"code 0 keeps the detail",
         [] {
             VFSSetJson(Detail("b"));
             VFSSetErrEx(VFS_ERR_NONE, "gvfsd-fuse", 20);
         },
         {VFS_ERR_NONE, "gvfsd-fuse", 20, Detail("b")}},
        {"second recording wins",
         [] {
             VFSSetErrEx(VFS_ERR_AUTH_FAILED, "mount", 30);
             VFSSetErrEx(VFS_ERR_BUSY, "lock", 31);
         },
         {VFS_ERR_BUSY, "lock", 31, Json::Value(Json::objectValue)}},
        {"later detail replaces, null detail is a value too",
         [] {
             VFSSetJson(Detail("c"));
             VFSSetJson(Json::Value());
         },
         {VFS_ERR_NONE, nullptr, 0, Json::Value()}},
        {"a child's recording stays in the child",
         [] {
             VFSSetErrEx(VFS_ERR_CERT_UNTRUSTED, "ssl_verify", 40);
             VFSSetJson(Detail("parent"));
             int rc = velmtest::RunInChild([] {
                 VFSSetErrEx(VFS_ERR_FAILED, "proc", 41);
                 VFSSetJson(Detail("child"));
                 return GetError() == VFS_ERR_FAILED ? 0 : 1;
             });
             EXPECT_EQ(0, rc);
         },
         {VFS_ERR_CERT_UNTRUSTED, "ssl_verify", 40, Detail("parent")}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each sequence starts from the state at load time, in its own process.
        EXPECT_EQ(0, velmtest::RunInChild([&c] {
                      c.steps();
                      Check(c.expect);
                      return 0;
                  }));
    }
    // None of it touched this process.
    Check({VFS_ERR_NONE, nullptr, 0, Json::Value(Json::objectValue)});
}
