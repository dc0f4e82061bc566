// The task manager: one JSON record per task under a root-owned folder per manager name.
#include <pwd.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>
#include <string>
#include <new>
#include <utility>
#include "internal.h"
#include "velm/json.h"
#include "velm/platform_settings.h"
#include "velm/vos_task.h"

namespace VOS {

namespace {

const char kSuffix[] = ".json";

std::string Folder(const std::string& name) {
    return std::string(VELM_PLATFORM_TASK_DIR) + "/" + name;
}

bool ValidId(const std::string& id) {
    return velmplatform::IsSafeComponent(id) && id.size() <= 200 && id[0] != '.';
}

// The real user ID of the manager's user; false when the name is unknown.
bool UidOf(const std::string& name, uid_t& uid) {
    PVELM_USER u = nullptr;
    if (VELMUserGet(name.c_str(), &u) != 0) return false;
    uid = u->uid;
    VELMUserFree(u);
    return true;
}

// The folder holds records only when it is a root-owned folder nobody else can write.
bool TrustedFolder(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == 0 &&
           (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

}  // namespace

Task::Task(std::string id, Json::Value record) : _id(std::move(id)), _record(std::move(record)) {}

Json::Value Task::getProperty(const std::string& key) const {
    if (!_record.isObject() || !_record.isMember(key)) return Json::Value();
    return _record[key];
}

TaskMgr::TaskMgr(const std::string& name) : _name(name), _valid(velmplatform::IsSafeComponent(name)) {}

Json::Value TaskMgr::getAllTaskId() const {
    Json::Value ids(Json::arrayValue);
    if (!_valid) return ids;
    std::string folder = Folder(_name);
    if (!TrustedFolder(VELM_PLATFORM_TASK_DIR) || !TrustedFolder(folder)) return ids;
    PVLIBC_SZLIST names = VLIBCSzListAlloc(64);
    if (names == nullptr) return ids;
    if (VLIBCFileEnumDir(folder.c_str(), kSuffix, names, VLIBC_ENUM_DIR_REGULAR) >= 0) {
        for (int i = 0; i < names->nItem; ++i) {
            std::string n = names->ppszItem[i];
            std::string id = n.substr(0, n.size() - (sizeof(kSuffix) - 1));
            if (ValidId(id)) ids.append(id);
        }
    }
    VLIBCSzListFree(names);
    return ids;
}

Task* TaskMgr::getTask(const std::string& id) const {
    if (!_valid || !ValidId(id)) return nullptr;
    std::string folder = Folder(_name);
    if (!TrustedFolder(VELM_PLATFORM_TASK_DIR) || !TrustedFolder(folder)) return nullptr;
    std::string text;
    if (!velmplatform::ReadFileSafe(folder + "/" + id + kSuffix, text, 1 << 20, true)) return nullptr;
    Json::Value record;
    if (!VJson::fromString(record, text) || !record.isObject()) return nullptr;
    // A task may only name a process of its own user.
    const Json::Value& data = record["data"];
    if (data.isObject() && data.isMember("pid") && data["pid"].isIntegral()) {
        long long pid = data["pid"].asInt64();
        if (pid > 0 && pid <= 0x7fffffffLL && VLIBCProcAlive(static_cast<pid_t>(pid))) {
            uid_t uid = 0;
            PVLIBC_PROC proc = VLIBCProcGetByPid(static_cast<pid_t>(pid));
            bool own = proc != nullptr && UidOf(_name, uid) && proc->uid == uid;
            VLIBCProcFree(proc);
            if (!own) {
                syslog(LOG_WARNING, "%s:%d task %s of %s names pid %lld of another user", VELMPLATFORM_SOURCE, __LINE__,
                       id.c_str(), _name.c_str(), pid);
                return nullptr;
            }
        }
    }
    return new (std::nothrow) Task(id, record);
}

bool TaskMgr::addTask(const std::string& id, const Json::Value& record) {
    if (!_valid || !ValidId(id) || !record.isObject() || geteuid() != 0) return false;
    std::string folder = Folder(_name);
    if (!velmplatform::MakeDirs(folder, 0755) || !TrustedFolder(VELM_PLATFORM_TASK_DIR) || !TrustedFolder(folder))
        return false;
    Json::Value copy = record;
    copy["user"] = _name;
    return velmplatform::WriteFileAtomic(folder + "/" + id + kSuffix, VJson::toString(copy), 0644, 0, 0);
}

bool TaskMgr::removeTask(const std::string& id) {
    if (!_valid || !ValidId(id)) return false;
    return unlink((Folder(_name) + "/" + id + kSuffix).c_str()) == 0;
}

}  // namespace VOS
