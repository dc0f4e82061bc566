// Code-page conversion of texts.
#include <iconv.h>
#include <string.h>

#include <string>

#include "velmvfs/velmvfs_utils.h"
#include "vfs/log.h"

namespace VELMVFS {
namespace Utils {

bool ConvString(std::string& out, const char* text, const char* from, const char* to) {
    if (text == nullptr || from == nullptr || to == nullptr) return false;
    if (strncmp(to, from, strlen(from)) == 0) {
        out = text;
        return true;
    }
    iconv_t cd = iconv_open(to, from);
    if (cd == reinterpret_cast<iconv_t>(-1)) {  // NOLINT(performance-no-int-to-ptr): iconv_open's failure value
        out = text;
        VFS_LOGE("Failed exec iconv open from:%s to:%s", from, to);
        return false;
    }
    char buf[4097];
    memset(buf, 0, sizeof(buf));
    char* inPtr = const_cast<char*>(text);
    size_t inLeft = strlen(text);
    char* outPtr = buf;
    size_t outLeft = sizeof(buf) - 1;
    // A stateful code page (ISO-2022-JP) ends with the sequence that shifts back to its initial
    // state, which only the flush call writes.
    bool ok = iconv(cd, &inPtr, &inLeft, &outPtr, &outLeft) != static_cast<size_t>(-1) &&
              iconv(cd, nullptr, nullptr, &outPtr, &outLeft) != static_cast<size_t>(-1);
    if (ok) {
        out = buf;
    } else {
        out = text;
        VFS_LOGE("Failed to convert %s from %s to %s", text, from, to);
    }
    iconv_close(cd);
    return ok;
}

}  // namespace Utils
}  // namespace VELMVFS
