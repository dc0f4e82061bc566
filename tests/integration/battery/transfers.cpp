// Uploads that every client must get right the same way: an upload counts as done only when
// the service holds the bytes sent, also when the answer to its last request is lost and an
// older file of the same size is at the path.
#include "tests/integration/battery/backends.h"

namespace {

using battery::BatteryTest;
using battery::Server;

TEST_P(BatteryTest, LostLastChunkOverAnOlderFileOfTheSameSize) {
    const size_t size = b->ChunkedSize();
    if (size == 0) {
        GTEST_SKIP() << "no chunked upload in this battery for " << b->Name();
    }
    const std::string older = battery::Bytes(size, 7);
    const std::string newer = battery::Bytes(size, 8);
    for (const bool carriedOut : {false, true}) {
        SCOPED_TRACE(carriedOut ? "stored, answer lost" : "lost before it was stored");
        ASSERT_TRUE(Server()->Reset());
        b->Reset();
        b->LoseFinalUploadRequest(carriedOut, "/up.bin", older);
        // One read of the item fails as well: a read that fails is never taken for proof.
        Json::Value read = b->ItemReadRoute("/up.bin");
        read["status"] = 503;
        read["json"] = battery::J(R"({"error": {"code": "serviceNotAvailable", "message": "try again"}})");
        Script(read);
        auto c = b->Client();
        const bool ok = b->Upload(*c, "/up.bin", newer);
        const auto tree = Tree();
        // Done means the new bytes are stored; a failure (where the service's rules leave the
        // path to the other writer) keeps the older file as it was.
        EXPECT_EQ(tree, std::vector<std::string>({Line("/up.bin", ok ? newer : older)}))
            << (ok ? "reported done" : VJson::toString(c->GetError()));
        if (carriedOut) {
            EXPECT_TRUE(ok) << "stored bytes with their hash are proof: " << VJson::toString(c->GetError());
        }
    }
}

}  // namespace

BATTERY_BACKENDS(BatteryTest);
