// Process-wide error state.
#include "vfs/log.h"

namespace VELMVFS {

namespace {
struct VFSErrorState {
    __tag_vfs_err_ code = VFS_ERR_NONE;
    const char* file = nullptr;
    int line = 0;
    Json::Value json = Json::Value(Json::objectValue);
};
VFSErrorState g_errorState;
}  // namespace

void VFSSetErrEx(__tag_vfs_err_ code, const char* file, int line) {
    g_errorState.code = code;
    g_errorState.file = file;
    g_errorState.line = line;
}

void ResetError() {
    g_errorState.code = VFS_ERR_NONE;
    g_errorState.file = nullptr;
    g_errorState.line = 0;
}

__tag_vfs_err_ GetError() { return g_errorState.code; }
const char* GetErrorFile() { return g_errorState.file; }
int GetErrorLine() { return g_errorState.line; }
void VFSSetJson(Json::Value json) { g_errorState.json = std::move(json); }
void VFSGetJson(Json::Value& json) { json = g_errorState.json; }

}  // namespace VELMVFS
