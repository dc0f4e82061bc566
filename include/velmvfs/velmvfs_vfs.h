// One remote location to mount or unmount for one user.
#pragma once
#include <string>
#include <json/json.h>
#include "velmvfs/velmvfs_export.h"

namespace VELMVFS {

class VFSPrivate;

// A thin public face over its private record. Made on the stack for one mount or unmount:
// filled with Init, then Mount or UnMount, then GetPath reads back the mount path.
class VELMVFS_API VFS {
public:
    VFS();
    ~VFS();
    VFS(const VFS&) = delete;
    VFS& operator=(const VFS&) = delete;

    // Copies of the fields (empty, false or null without a private record).
    std::string GetUser();
    std::string GetPass();
    std::string GetURI();
    std::string GetPath();
    std::string GetCodePage();
    std::string GetFullPath();
    bool GetForce();
    Json::Value GetData();
    // uri + "/" + path when path is not empty, else uri.
    std::string GetFullURI();

    // A null text, or a missing private record, leaves the field unchanged.
    void SetUser(const char* user);
    void SetPass(const char* pass);
    void SetURI(const char* uri);
    void SetFullPath(const char* fullPath);
    void SetForce(bool force);
    // Stores path; a code page other than exactly "UTF-8" converts it from UTF-8 (kept as it is
    // when the conversion fails). A null or empty code page leaves the stored code page alone.
    void SetPath(const char* path, const char* codepage);
    void SetData(const Json::Value& data);

    // Whether the acting user may use remote locations (every user may).
    bool CheckPermission();
    // False with 4 when refused, or with 18 when the private record could not be made.
    bool Init();
    bool Init(const char* user, const char* pass, const char* uri, const char* path, const char* codepage,
              const Json::Value& data, bool force);

    // Mount and unmount the location through GIO in a child that runs as the acting user.
    bool Mount();
    bool UnMount();

private:
    friend class VFSPrivate;
    VFSPrivate* _pPrivate;
};

}  // namespace VELMVFS
