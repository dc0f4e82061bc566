// The bridge's item parser of this provider with any JSON answer: each item of the text (an
// array, or the one object) into a file record. The parser is file-local: its source is
// compiled into this program.
#include <cstddef>
#include <cstdint>

#include "gvfs/gvfs_box.cpp"  // NOLINT(bugprone-suspicious-include): reaches the file-local parser
#include "tests/fuzz/bridge_items.h"

namespace {
VELMCloud_Cache* gCache = nullptr;
}

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    VELMCloud_Cache_CassLess_Init(&gCache);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    return FuzzBridgeItems(gCache, data, size, [](const Json::Value& item, GFileInfo** record) {
        bool suffix = false;
        return FillBoxFileInfo(item, "1234", record, &suffix);
    });
}
