// Internals of the mount engine (vfs/mount.cpp) that the tests and the profile side reach:
// the GIO dialogue callbacks, the result mapping and the location URI that GIO is given.
#pragma once
#include <gio/gio.h>

#include <string>

namespace VELMVFS {

class VFS;
struct VFSMountOperaion;

// Identity of the remote host as the backend reported it (host, tab, key fingerprint);
// written by the dialogue in the mount child.
extern std::string _strIdentity;

// GIO callbacks; data is the VFSMountOperaion of the running operation.
void AskPasswordCB(GMountOperation* op, const char* message, const char* defaultUser, const char* defaultDomain,
                   GAskPasswordFlags flags, gpointer data);
void AskQuestionCB(GMountOperation* op, const char* message, const char** choices, gpointer data);
void MountDoneCB(GObject* source, GAsyncResult* result, gpointer data);
void UnmountDoneCB(GObject* source, GAsyncResult* result, gpointer data);

// What the finish callbacks record for the outcome of a mount or an unmount (null error:
// success). Split out of the callbacks so that every GIO error can be checked.
void RecordMountResult(VFSMountOperaion* op, const GError* error);
void RecordUnmountResult(VFSMountOperaion* op, const GError* error);

// The parts of a location URI as the callers compose it: decoded text, user before the
// last '@' of the authority, IPv6 host in brackets.
struct LocationParts {
    std::string scheme;  // as written
    std::string user;    // empty when none
    std::string host;    // without brackets
    std::string port;    // decimal text, empty when none
    std::string path;    // what follows the authority, decoded, may be empty
};
bool SplitLocationURI(const std::string& uri, LocationParts& parts);

// The location as the escaped URI text that GIO is given: the location's user (or the one
// in its URI), host and port, and with withPath the location's path. False when the URI
// cannot be read. withUser false leaves out the user.
bool BuildGioURI(VFS& vfs, bool withUser, bool withPath, std::string& out);

// The proxy settings are root's alone: the mounting process (root) looks up the proxy answer
// for the location's URL before it forks, and the dialogue of the child (the user) answers
// the backend's proxy questions for that host from it. ForgetProxyAnswer wipes it.
void FetchProxyAnswer(const std::string& url);
void ForgetProxyAnswer();

}  // namespace VELMVFS
