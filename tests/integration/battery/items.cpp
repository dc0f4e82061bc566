// Item operations that every client must get right the same way: a copy, move or rename onto
// the item itself (or a case variant of its name where the service folds case) never loses
// the item, and a create whose answer is lost is never made twice.
#include <functional>

#include "tests/integration/battery/backends.h"

namespace {

using battery::BatteryTest;
using battery::PublicCloud;
using battery::Server;

bool Has(const std::vector<std::string>& tree, const std::string& line) {
    return std::find(tree.begin(), tree.end(), line) != tree.end();
}

// The only file of the tree under folder, whatever the case of its name.
std::vector<std::string> FilesUnder(const std::vector<std::string>& tree, const std::string& folder) {
    std::vector<std::string> out;
    for (const std::string& line : tree) {
        if (line.compare(0, folder.size() + 1, folder + "/") == 0 && line.back() != '/') {
            out.push_back(line);
        }
    }
    return out;
}

// A copy onto its own name or (where names fold case) a case variant of it: either the
// service gives one file with the source's bytes or the client refuses with "exists"; the
// source is never deleted by the overwrite rule.
TEST_P(BatteryTest, CopyOntoItselfKeepsTheSource) {
    std::vector<std::string> targets = {"/docs/a.txt"};
    if (b->FoldsCase()) {
        targets.push_back("/docs/A.txt");
    }
    for (const std::string& target : targets) {
        SCOPED_TRACE(target);
        ASSERT_TRUE(Server()->Reset());
        b->Reset();
        b->AddFile("/docs/a.txt", "only copy");
        auto c = b->Client();
        if (!b->Copy(*c, "/docs/a.txt", target)) {
            EXPECT_EQ(c->GetErrorCode(), VELMVFS::VFS_ERR_EXISTS) << VJson::toString(c->GetError());
        }
        const auto tree = Tree();
        EXPECT_TRUE(Has(tree, Line("/docs/a.txt", "only copy"))) << ::testing::PrintToString(tree);
        for (const std::string& line : FilesUnder(tree, "/docs")) {
            EXPECT_EQ(line.substr(line.find('=')), Line("", "only copy")) << line;
        }
    }
}

// A rename to a case variant of the name, and a move into the folder the item is already
// in: the item is there afterwards with its bytes (under either name), and a refusal is a
// plain failure with nothing deleted.
TEST_P(BatteryTest, CaseOnlyRenameAndMoveInPlaceKeepTheItem) {
    struct Step {
        const char* what;
        std::function<bool(battery::Backend&, PublicCloud&)> run;
    };
    const Step steps[] = {
        {"rename to A.txt",
         [](battery::Backend& be, PublicCloud& c) {
             return be.Rename(c, "/docs/a.txt", "A.txt");
         }},
        {"rename to a.txt",
         [](battery::Backend& be, PublicCloud& c) {
             return be.Rename(c, "/docs/a.txt", "a.txt");
         }},
        {"move into /docs",
         [](battery::Backend& be, PublicCloud& c) {
             return be.Move(c, "/docs/a.txt", "/docs");
         }},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        ASSERT_TRUE(Server()->Reset());
        b->Reset();
        b->AddFile("/docs/a.txt", "keep me");
        b->AddFile("/docs/other.txt", "other");
        auto c = b->Client();
        const bool ok = step.run(*b, *c);
        const auto files = FilesUnder(Tree(), "/docs");
        ASSERT_EQ(files.size(), 2u) << ok << " " << ::testing::PrintToString(files);
        EXPECT_TRUE(Has(files, Line("/docs/other.txt", "other")));
        const bool asA = Has(files, Line("/docs/A.txt", "keep me"));
        const bool asa = Has(files, Line("/docs/a.txt", "keep me"));
        EXPECT_TRUE(asA || asa) << ::testing::PrintToString(files);
        if (ok && std::string(step.what) == "rename to A.txt") {
            EXPECT_TRUE(asA) << "a rename reported done keeps the old name";
        }
    }
}

// A case-only rename or move that the service refuses as a taken name (the name it finds is
// the item's own): a plain failure, and the item is still there with its bytes.
TEST_P(BatteryTest, RefusedCaseOnlyRenameOrMoveDeletesNothing) {
    if (b->NameConflict("/docs/a.txt").isNull()) {
        GTEST_SKIP() << "names never conflict at this service";
    }
    for (const bool rename : {true, false}) {
        SCOPED_TRACE(rename ? "rename" : "move");
        ASSERT_TRUE(Server()->Reset());
        b->Reset();
        b->AddFile("/docs/a.txt", "keep me");
        Json::Value rule = b->NameConflict("/docs/a.txt");
        const Json::Value route = b->Route("rename", "/docs/a.txt");
        rule["method"] = route["method"];
        rule["path"] = route["path"];
        rule["times"] = -1;
        Script(rule);
        auto c = b->Client();
        const bool ok = rename ? b->Rename(*c, "/docs/a.txt", "A.txt") : b->MoveTo(*c, "/docs/a.txt", "/docs/A.txt");
        EXPECT_FALSE(ok);
        EXPECT_EQ(c->GetErrorCode(), VELMVFS::VFS_ERR_EXISTS) << VJson::toString(c->GetError());
        EXPECT_EQ(Tree(), std::vector<std::string>({"/docs/", Line("/docs/a.txt", "keep me")}));
    }
}

// A copy whose destination name is taken, where the client replaces a file there: only the
// file at the destination gives way, a folder there never does, and a conflict answer for a
// name that holds nothing deletes nothing.
TEST_P(BatteryTest, CopyOverATakenNameReplacesOnlyAFileThere) {
    if (b->NameConflict("/docs/a.txt").isNull()) {
        GTEST_SKIP() << "names never conflict at this service";
    }
    const struct {
        const char* what;
        std::string target;
        bool conflictOnFreeName;
        bool ok;
        std::vector<std::string> after;
    } cases[] = {
        {"onto another file",
         "/docs/b.txt",
         false,
         true,
         {"/docs/", Line("/docs/a.txt", "new"), Line("/docs/b.txt", "new"), "/docs/sub/",
          Line("/docs/sub/x.txt", "x")}},
        {"onto a folder",
         "/docs/sub",
         false,
         false,
         {"/docs/", Line("/docs/a.txt", "new"), Line("/docs/b.txt", "old"), "/docs/sub/",
          Line("/docs/sub/x.txt", "x")}},
        {"conflict answer for a free name",
         "/docs/c.txt",
         true,
         false,
         {"/docs/", Line("/docs/a.txt", "new"), Line("/docs/b.txt", "old"), "/docs/sub/",
          Line("/docs/sub/x.txt", "x")}},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.what);
        ASSERT_TRUE(Server()->Reset());
        b->Reset();
        b->AddFile("/docs/a.txt", "new");
        b->AddFile("/docs/b.txt", "old");
        b->AddFile("/docs/sub/x.txt", "x");
        if (k.conflictOnFreeName) {
            // The answer names the file b.txt, which is not at the destination.
            Json::Value rule = b->NameConflict("/docs/b.txt");
            const Json::Value route = b->Route("copy", "/docs/a.txt");
            rule["method"] = route["method"];
            rule["path"] = route["path"];
            rule["times"] = -1;
            Script(rule);
        }
        auto c = b->Client();
        const bool ok = b->Copy(*c, "/docs/a.txt", k.target);
        EXPECT_EQ(ok, k.ok) << VJson::toString(c->GetError());
        if (!ok) {
            EXPECT_NE(c->GetErrorCode(), VELMVFS::VFS_ERR_NONE);
        }
        EXPECT_EQ(Tree(), k.after);
    }
}

// The answer to a create is lost on the way back (the service made the item): the client
// finds the item instead of making a second one, and reports success.
TEST_P(BatteryTest, LostAnswerToACreateMakesOneItem) {
    b->AddFile("/src.txt", "copy source");
    b->Sync();
    const struct {
        const char* op;
        std::string made;
        std::function<bool(battery::Backend&, PublicCloud&)> run;
    } cases[] = {
        {"create_folder", "/made/",
         [](battery::Backend& be, PublicCloud& c) {
             return be.CreateFolder(c, "", "made");
         }},
        {"copy", Line("/copied.txt", "copy source"),
         [](battery::Backend& be, PublicCloud& c) {
             return be.Copy(c, "/src.txt", "/copied.txt");
         }},
        {"upload", Line("/small.txt", "small file"),
         [](battery::Backend& be, PublicCloud& c) {
             return be.Upload(c, "/small.txt", "small file");
         }},
    };
    size_t expected = 1;
    for (const auto& k : cases) {
        SCOPED_TRACE(k.op);
        Json::Value rule = b->Route(k.op, std::string(k.op) == "upload" ? "/small.txt" : "/src.txt");
        rule["drop_answer"] = true;
        Script(rule);
        auto c = b->Client();
        EXPECT_TRUE(k.run(*b, *c)) << VJson::toString(c->GetError());
        const auto tree = Tree();
        EXPECT_EQ(std::count(tree.begin(), tree.end(), k.made), 1) << ::testing::PrintToString(tree);
        EXPECT_EQ(tree.size(), ++expected) << ::testing::PrintToString(tree);
    }
}

// The answer to a rename or a move is lost on the way back (the service carried it out): the
// client reports success, and the item is at its new place once, with its bytes.
TEST_P(BatteryTest, LostAnswerToARenameOrMoveIsDone) {
    const struct {
        const char* what;
        const char* now;
        std::function<bool(battery::Backend&, PublicCloud&)> run;
    } cases[] = {
        {"rename", "/docs/b.txt",
         [](battery::Backend& be, PublicCloud& c) {
             return be.Rename(c, "/docs/a.txt", "b.txt");
         }},
        {"move", "/other/a.txt",
         [](battery::Backend& be, PublicCloud& c) {
             return be.Move(c, "/docs/a.txt", "/other");
         }},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.what);
        ASSERT_TRUE(Server()->Reset());
        b->Reset();
        b->AddFile("/docs/a.txt", "moved bytes");
        b->AddFolder("/other");
        b->Sync();
        Json::Value rule = b->Route("rename", "/docs/a.txt");
        rule["drop_answer"] = true;
        Script(rule);
        auto c = b->Client();
        EXPECT_TRUE(k.run(*b, *c)) << VJson::toString(c->GetError());
        const auto tree = Tree();
        std::vector<std::string> want = {"/docs/", "/other/", Line(k.now, "moved bytes")};
        std::sort(want.begin(), want.end());
        EXPECT_EQ(tree, want);
    }
}

// The answer to a delete is lost on the way back (the service deleted the item): the resent
// delete finds nothing to delete, and that is success, not "not found".
TEST_P(BatteryTest, LostAnswerToADeleteIsDone) {
    b->AddFile("/docs/gone.txt", "delete me");
    b->AddFile("/docs/stays.txt", "keep me");
    b->Sync();
    Json::Value rule = b->Route("delete", "/docs/gone.txt");
    rule["drop_answer"] = true;
    Script(rule);
    auto c = b->Client();
    EXPECT_TRUE(b->Delete(*c, "/docs/gone.txt")) << VJson::toString(c->GetError());
    EXPECT_EQ(Tree(), std::vector<std::string>({"/docs/", Line("/docs/stays.txt", "keep me")}));
}

// A folder of more entries than one page: the listing has all of them, and the last one is
// found by its path. Where the service keeps two folders of one name, the one that holds the
// item is on another page of the matches than the first.
TEST_P(BatteryTest, PagingPastOnePage) {
    b->AddFolder("/many");
    const int page = b->SmallPages();
    b->AddManyFiles("/many", "f", page + 1);
    auto c = b->Client();
    Json::Value items(Json::arrayValue);
    ASSERT_TRUE(b->List(*c, "/many", items)) << VJson::toString(c->GetError());
    EXPECT_EQ(items.size(), static_cast<Json::ArrayIndex>(page + 1));
    char last[32];
    snprintf(last, sizeof(last), "/many/f%05d", page);
    Json::Value item;
    EXPECT_TRUE(b->LookUp(*c, last, item)) << last << " " << VJson::toString(c->GetError());

    if (b->AddTwinFolders("/twin", "inner.txt")) {
        EXPECT_TRUE(b->LookUp(*c, "/twin/inner.txt", item)) << VJson::toString(c->GetError());
        EXPECT_EQ(item["id"].asString(), "twin-file");
    }
}

}  // namespace

BATTERY_BACKENDS(BatteryTest);
