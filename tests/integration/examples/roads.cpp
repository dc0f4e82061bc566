// The two example programs of examples/ run their roads for real: the file manager's against an
// SFTP server on loopback, the GVFS backend's against the Dropbox fake over HTTPS. They are the
// programs built in build/examples, or those in $VELMVFS_EXAMPLES_DIR (scripts/consumers builds
// them there against an installed prefix).
#include <stdlib.h>

#include <string>

#include "fixtures/harness.h"
#include "fixtures/ssh_server.h"
#include "integration/dropbox/dropbox_fake.h"
#include "velmvfs/velmvfs_server_util.h"
#include "vfs/paths.h"

using velmtest::Sh;
using velmtest::ShellQuote;

namespace {

std::string Example(const char* name) {
    const char* dir = getenv("VELMVFS_EXAMPLES_DIR");
    return std::string(dir && *dir ? dir : VELMTEST_BINARY_DIR "/examples") + "/" + name;
}

}  // namespace

TEST(Examples, FileManagerRoad) {
    VELMTEST_ASSERT_ISOLATED();
    const velmtest::TestUser& user = velmtest::kUser1;
    velmtest::SshServer server;
    ASSERT_TRUE(server.Start());
    const std::string home = velmtest::HomeDir(user);
    velmtest::WriteUserFile(user, home + "/road.txt", "on the road\n");
    std::string out;
    const int rc =
        Sh("printf '%s\\n' " + ShellQuote(user.password) + " | " + ShellQuote(Example("example_file_manager")) + " " +
               std::to_string(user.uid) + " sftp 127.0.0.1 " + std::to_string(server.port()) + " " + user.name + " " +
               ShellQuote(home) + " 2>&1",
           &out);
    EXPECT_EQ(rc, 0) << out;
    for (const char* line : {"added profile", "mounted", "listed road.txt", "unmounted", "deleted"})
        EXPECT_NE(out.find(line), std::string::npos) << line << "\n" << out;
}

class ExamplesBackend : public dbtest::FakeTest {};

TEST_F(ExamplesBackend, GvfsBackendRoad) {
    const char* kID = "dropbox://velm@example.test";
    ASSERT_TRUE(velmtest::RootLiveRecord(kID, dbtest::LiveRecordFields("tok-road")));
    // Larger than one read of the example, so that the buffer is handed out in pieces.
    std::string content(150000, '\0');
    unsigned long long sum = 0;
    for (size_t i = 0; i < content.size(); ++i) {
        content[i] = static_cast<char>('a' + (i * 7) % 26);
        sum = (sum * 31 + static_cast<unsigned char>(content[i])) % 1000000007u;
    }
    dbtest::PutFolder("tok-road", "/Docs");
    dbtest::PutFile("tok-road", "/Docs/road.bin", content);
    dbtest::PutFile("tok-road", "/Docs/other.txt", "x");

    std::string out;
    const int rc =
        Sh(ShellQuote(Example("example_gvfs_backend")) + " " + ShellQuote(kID) + " /Docs road.bin 2>&1", &out);
    EXPECT_EQ(rc, 0) << out;
    EXPECT_NE(out.find("listed road.bin"), std::string::npos) << out;
    EXPECT_NE(out.find("listed other.txt"), std::string::npos) << out;
    EXPECT_NE(out.find("read /Docs/road.bin: 150000 bytes, checksum " + std::to_string(sum)), std::string::npos) << out;

    // With the service gone the road is skipped with a message, not failed.
    dbtest::StopFake();
    const int skipped =
        Sh(ShellQuote(Example("example_gvfs_backend")) + " " + ShellQuote(kID) + " /Docs road.bin 2>&1", &out);
    EXPECT_EQ(skipped, 77) << out;
    EXPECT_NE(out.find("cannot be reached"), std::string::npos) << out;
    EXPECT_TRUE(velmtest::RootLiveRecord(kID, dbtest::LiveRecordFields("")));
}
