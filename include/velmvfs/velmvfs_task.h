// Per-user task queues: limit how many tasks of one kind run at once for one user.
#pragma once
#include <string>
#include "velmvfs/velmvfs_export.h"

namespace VELMVFS {

class TaskMgrPrivate;

// Called for another task's queue line: 0 the line does not count (and a clean-up drops it),
// -1 stops IsRunnable (which returns -1), anything else counts the line.
typedef int (*TASK_CHECK_CB)(const char* name, const char* taskId, int pid, void* data);

class VELMVFS_API TaskMgr {
public:
    explicit TaskMgr(unsigned int max);
    ~TaskMgr();
    TaskMgr(const TaskMgr&) = delete;
    TaskMgr& operator=(const TaskMgr&) = delete;

    // Stores max, or 3 when max is 0.
    void SetMaxTask(unsigned int max);
    // "/var/tmp/user/<uid>/velmvfs/task/<name>/<name>"; false for an unusable name.
    bool GetTaskPath(const char* name, std::string& path);
    // Appends the task's line to the queue.
    bool Add(const char* name, const char* taskId, int pid);
    // The task's place (1 to the maximum) when it may run, 0 when it must wait or on
    // failure, -1 when the callback aborted.
    long long IsRunnable(const char* name, const char* taskId, int pid, TASK_CHECK_CB cb, void* data);
    // Whether a new task may be queued (every failure answers true).
    bool IsAddable(const char* name, int pid);
    // Drops finished and rejected tasks, and the caller's own line; with fork the work runs
    // in a child and the call returns at once.
    bool Clean(const char* name, const char* taskId, int pid, TASK_CHECK_CB cb, void* data, bool fork);

private:
    TaskMgrPrivate* _pPrivate;
};

}  // namespace VELMVFS
