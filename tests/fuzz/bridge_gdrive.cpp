// The bridge's item parser of this provider with any JSON answer: each item of the text (an
// array, or the one object) into a file record. The parser is file-local: its source is
// compiled into this program.
#include <cstddef>
#include <cstdint>

#include "gvfs/gvfs_gdrive.cpp"  // NOLINT(bugprone-suspicious-include): reaches the file-local parser
#include "tests/fuzz/bridge_items.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    return FuzzBridgeItems(data, size, [](VELMCloud_Cache* cache, const Json::Value& item, GFileInfo** record) {
        return FillGoogleFileInfo(cache, "/My Drive", item, record);
    });
}
