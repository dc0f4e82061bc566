// The platform task manager (stand-in): background tasks of a user, one JSON record per task.
// Records live in VELM_PLATFORM_TASK_DIR/<manager name>/<task id>.json, a root-owned tree;
// a record that is not a root-owned regular file (or is group/world-writable) is ignored.
// A record: {"user": <user name>, "data": {"is_vfs": bool, "vfs_uri": {...}, "pid": int,
// "proc_name": text}, ... any further properties}.
#pragma once
#include <string>
#include <json/json.h>

namespace VOS {

class Task {
public:
    Task(std::string id, Json::Value record);
    const std::string& getId() const { return _id; }
    // The record's member key, or null when missing.
    Json::Value getProperty(const std::string& key) const;

private:
    std::string _id;
    Json::Value _record;
};

class TaskMgr {
public:
    // The task manager of a user (name = user name; a name with '/', ".", ".." or "" has no tasks).
    explicit TaskMgr(const std::string& name);
    // The task IDs, sorted, as a JSON array of strings (empty when there are none).
    Json::Value getAllTaskId() const;
    // The task, or null (caller deletes it). A task whose "data"."pid" is a live process
    // that does not belong to the manager's user (real user ID) is not handed out, so a
    // record can never steer a signal to another user's process.
    Task* getTask(const std::string& id) const;

    // Adds or replaces a task record (root only; "user" is set to the manager's name);
    // false on a bad ID (empty, '/', ".", "..") or a write failure.
    bool addTask(const std::string& id, const Json::Value& record);
    // Removes a task record; false when it was not there.
    bool removeTask(const std::string& id);

private:
    std::string _name;
    bool _valid;
};

}  // namespace VOS
