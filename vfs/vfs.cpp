// The location object: a thin public face over its private record.
#include <new>
#include <string.h>

#include "velmvfs/velmvfs_vfs.h"
#include "velmvfs/velmvfs_utils.h"
#include "vfs/log.h"
#include "vfs/vfs_private.h"

namespace VELMVFS {

VFS::VFS() : _pPrivate(new (std::nothrow) VFSPrivate(this)) {}

VFS::~VFS() {
    delete _pPrivate;
}

std::string VFS::GetUser() {
    return _pPrivate != nullptr ? _pPrivate->user : std::string();
}
std::string VFS::GetPass() {
    return _pPrivate != nullptr ? _pPrivate->pass : std::string();
}
std::string VFS::GetURI() {
    return _pPrivate != nullptr ? _pPrivate->uri : std::string();
}
std::string VFS::GetPath() {
    return _pPrivate != nullptr ? _pPrivate->path : std::string();
}
std::string VFS::GetCodePage() {
    return _pPrivate != nullptr ? _pPrivate->codepage : std::string();
}
std::string VFS::GetFullPath() {
    return _pPrivate != nullptr ? _pPrivate->fullpath : std::string();
}
bool VFS::GetForce() {
    return _pPrivate != nullptr && _pPrivate->force;
}
Json::Value VFS::GetData() {
    return _pPrivate != nullptr ? _pPrivate->data : Json::Value();
}

std::string VFS::GetFullURI() {
    if (_pPrivate == nullptr) return std::string();
    if (_pPrivate->path.empty()) return _pPrivate->uri;
    return _pPrivate->uri + "/" + _pPrivate->path;
}

void VFS::SetUser(const char* user) {
    if (_pPrivate != nullptr && user != nullptr) _pPrivate->user = user;
}
void VFS::SetPass(const char* pass) {
    if (_pPrivate != nullptr && pass != nullptr) _pPrivate->pass = pass;
}
void VFS::SetURI(const char* uri) {
    if (_pPrivate != nullptr && uri != nullptr) _pPrivate->uri = uri;
}
void VFS::SetFullPath(const char* fullPath) {
    if (_pPrivate != nullptr && fullPath != nullptr) _pPrivate->fullpath = fullPath;
}
void VFS::SetForce(bool force) {
    if (_pPrivate != nullptr) _pPrivate->force = force;
}
void VFS::SetData(const Json::Value& data) {
    if (_pPrivate != nullptr) _pPrivate->data = data;
}

void VFS::SetPath(const char* path, const char* codepage) {
    if (_pPrivate == nullptr || path == nullptr) return;
    _pPrivate->path = path;
    if (codepage == nullptr || codepage[0] == '\0') return;
    _pPrivate->codepage = codepage;
    if (strcmp(codepage, "UTF-8") == 0) return;
    // On a failed conversion ConvString hands back the input, so the path stays in UTF-8.
    std::string converted;
    Utils::ConvString(converted, path, "UTF-8", codepage);
    _pPrivate->path = converted;
}

bool VFS::CheckPermission() {
    return true;
}

bool VFS::Init() {
    if (!CheckPermission()) {
        VFS_SET_ERR(VFS_ERR_NOT_PERMITTED);
        return false;
    }
    if (_pPrivate == nullptr) {
        VFS_LOGE("Failed to new VFSPrivate");
        VFS_SET_ERR(VFS_ERR_OUT_OF_MEMORY);
        return false;
    }
    return true;
}

bool VFS::Init(const char* user, const char* pass, const char* uri, const char* path, const char* codepage,
               const Json::Value& data, bool force) {
    if (!Init()) return false;
    SetUser(user);
    SetPass(pass);
    SetURI(uri);
    SetForce(force);
    SetPath(path, codepage);
    SetData(data);
    return true;
}

}  // namespace VELMVFS
