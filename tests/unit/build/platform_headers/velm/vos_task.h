// The platform task manager: a user's tasks, each with its properties.
#pragma once
#include <string>
#include <json/json.h>

namespace VOS {

class Task {
public:
    Json::Value getProperty(const std::string& key) const;

private:
    Task();
};

class TaskMgr {
public:
    explicit TaskMgr(const std::string& name);
    Json::Value getAllTaskId() const;
    Task* getTask(const std::string& id) const;

private:
    TaskMgr();
    char _opaque[64];
};

}  // namespace VOS
