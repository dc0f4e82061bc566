/*
 * The C interface that the GVFS cloud backends call: the metadata cache of a mount, the
 * open-file handle with its read buffer, the file-record helper, the operations that work the
 * same on every cloud (rename, move, delete, create folder), the account checks of the four
 * providers, the process-wide curl set-up and the access time of the mount's root.
 *
 * Every call on a cloud builds its own cloud object from the acting user's live-connection
 * record and deletes it before returning. Its int* error out-parameter receives a GIO error
 * code (GIOErrorEnum) only when the cloud operation itself failed; argument checks and a
 * cloud object that cannot be built leave it unchanged, and so does success.
 *
 * The per-provider listing, look-up and read calls are declared in velmvfs_gvfs_<cloud>.h.
 *
 * What holds for every call of this header and of velmvfs_gvfs_<cloud>.h, unless its own
 * comment says otherwise:
 *
 * Ownership. Texts and records passed in stay the caller's; the bridge copies what it keeps
 * (the cache stores its own copy of a record). What the bridge hands out is borrowed unless a
 * call says it is the caller's: a record from VELMCloud_Cache_Entry_Get lives until its entry
 * is erased, a record given to a listing callback until the callback returns (g_object_ref it
 * to keep it). The caller owns a cache from the constructors (VELMCloud_Cache_Destroy), a
 * handle from VELMCloud_Cloud_Handle_New (VELMCloud_Cloud_Handle_Free) and the account user ID
 * of VELMCloud_Cloud_Box_CheckAccount (free()).
 *
 * NULL. Any pointer may be NULL; a call with a NULL argument that it needs does nothing and
 * returns 0 (NULL from Buf_Get, -1 from the Download calls, VELMCLOUD_FILEHANDLE_BUF_SIZE from
 * Buf_GetBufSize), leaving *error as it was. The error out-parameter may always be NULL.
 * Arguments that "must not be NULL" (context, reserved) are checked the same way: NULL makes
 * the call fail.
 *
 * Results and error codes. 1 is success and 0 failure; the Download calls return the bytes
 * placed, 0 at the end of the file and -1 on failure. *error receives a GIO error code
 * (GIOErrorEnum: 1 G_IO_ERROR_NOT_FOUND, 2 G_IO_ERROR_EXISTS, 3 G_IO_ERROR_IS_DIRECTORY,
 * 4 G_IO_ERROR_NOT_DIRECTORY, 14 G_IO_ERROR_PERMISSION_DENIED, 24 G_IO_ERROR_TIMED_OUT,
 * 26 G_IO_ERROR_BUSY, 0 G_IO_ERROR_FAILED, ...) only when the provider refused the request or
 * could not be reached; the library's own reason is in the syslog line it writes.
 *
 * Threads. Call VELMCloud_Cloud_InitCurlGlobal once before the first cloud call and
 * VELMCloud_Cloud_CleanupCurlGlobal after the last one, with no other thread in the library.
 * Between them the calls may run on any number of threads at once: every cloud call uses its
 * own cloud object, every cache call takes the cache's mutex and the RootAtime calls take the
 * record's own. A file handle is used by one thread at a time, and neither it nor a cache is
 * freed while another thread still uses it.
 * The process runs as the mount's user (see the README: one process serves one user).
 */
#pragma once
#include <stdint.h>
#include <sys/time.h>

#include <gio/gio.h>

#include "velmvfs/velmvfs_export.h"

#ifdef __cplusplus
#include <string>
namespace VELMCloud {
class Cloud;
}
#define VELMCLOUD_GVFS_API VELMVFS_C_API
#else
#define VELMCLOUD_GVFS_API __attribute__((visibility("default")))
#endif

/* ------------------------------------------------------------------------------------------
 * Metadata cache: file records by full path, the children and display names of each listed
 * folder, and the paths recently found absent, behind one recursive mutex. The key order is
 * bytewise (VELMCloud_Cache_Init) or case-less UTF-8 (VELMCloud_Cache_CassLess_Init); the
 * order is process-wide, so a process uses one constructor for all its caches.
 * A child's key is "/" + name under the folder "/", folder + "/" + name otherwise; paths are
 * neither checked nor normalised. Every call with a NULL cache (or NULL text) returns 0.
 * ------------------------------------------------------------------------------------------ */
typedef struct _VELMCloud_Cache VELMCloud_Cache;

/* Bytewise key order; 1 and *out = a new cache, or 0 (*out = NULL when memory ran out). */
VELMCLOUD_GVFS_API int VELMCloud_Cache_Init(VELMCloud_Cache** out);
/* The same with the case-less key order. */
VELMCLOUD_GVFS_API int VELMCloud_Cache_CassLess_Init(VELMCloud_Cache** out);
/* Takes / releases the cache's recursive mutex (nests with the calls below on one thread). */
VELMCLOUD_GVFS_API void VELMCloud_Cache_Lock(VELMCloud_Cache** cache);
VELMCLOUD_GVFS_API void VELMCloud_Cache_Unlock(VELMCloud_Cache** cache);
/* Frees the cache and every record it holds; takes no lock; *cache is left as it is. */
VELMCLOUD_GVFS_API void VELMCloud_Cache_Destroy(VELMCloud_Cache** cache);

/* 1 and *out = the cached record (borrowed: valid until the entry is erased), or 0. */
VELMCLOUD_GVFS_API int VELMCloud_Cache_Entry_Get(VELMCloud_Cache* cache, const char* path, GFileInfo** out);
/* Stores a copy of record under folder/<record's name> (an existing entry keeps its object and
 * takes the new attributes) and clears an absent mark of that key. 0 when the record has no name. */
VELMCLOUD_GVFS_API int VELMCloud_Cache_Entry_Add(VELMCloud_Cache* cache, const char* folder, GFileInfo* record);
/* Erases the entry and, for a folder, its listing and cached children; mark non-zero records
 * the path as absent, mark 0 clears an absent mark. */
VELMCLOUD_GVFS_API int VELMCloud_Cache_Entry_Remove(VELMCloud_Cache* cache, const char* path, int mark);
/* Sets "time::modified" of a cached record; 0 when not cached or seconds is 0. */
VELMCLOUD_GVFS_API int VELMCloud_Cache_Entry_SetMTime(VELMCloud_Cache* cache, const char* path, int32_t seconds);
/* 1 when the path was marked absent within the last second; an older mark is dropped. */
VELMCLOUD_GVFS_API int VELMCloud_Cache_Entry_None_Get(VELMCloud_Cache* cache, const char* path);
/* Drops expired entries, absent marks, listings and display-name lists. */
VELMCLOUD_GVFS_API int VELMCloud_Cache_Entry_Clean(VELMCloud_Cache* cache);
/* Records the record's name as a child of folder and, with displayNameFlag, its display name
 * (a display name listed twice is held twice). 0 when name or display name is missing. */
VELMCLOUD_GVFS_API int VELMCloud_Cache_List_Add(VELMCloud_Cache* cache, const char* folder, int displayNameFlag,
                                                GFileInfo* record);
/* Erases the cached children of folder (recursively) and its listing and display-name records. */
VELMCLOUD_GVFS_API int VELMCloud_Cache_List_Remove(VELMCloud_Cache* cache, const char* folder);
/* 1 when displayName is recorded for folder, else 0. */
VELMCLOUD_GVFS_API int VELMCloud_Cache_List_Ori_Get(VELMCloud_Cache* cache, const char* folder,
                                                    const char* displayName);

/* ------------------------------------------------------------------------------------------
 * Open-file handle with its 16 MiB read buffer.
 * Reader's cycle: Buf_Fill; when it returns 0, fetch the next range with the provider's
 * Download call into Buf_Get (up to Buf_GetBufSize bytes; the handle's read offset advances),
 * Buf_Reset with the count received and Buf_Fill again; a Download result of 0 is the end.
 * One handle is read by one thread at a time.
 * ------------------------------------------------------------------------------------------ */
#define VELMCLOUD_FILEHANDLE_BUF_SIZE 16777216

#ifdef __cplusplus
struct _VELMCloud_FileHandle {
    VELMCloud::Cloud* cloud = nullptr;                // owned; every read of the handle uses it (NULL: reads fail)
    std::string path;                                 // the file's path in the mount
    std::string downloadUrl;                          // chosen once by the first read and kept
    GFileInfo* record = nullptr;                      // owned copy of the file's record
    int64_t readOffset = 0;                           // next byte of the remote file to fetch
    char* buffer = nullptr;                           // the read buffer (VELMCLOUD_FILEHANDLE_BUF_SIZE bytes)
    int64_t bufPos = 0;                               // next byte of the buffer to hand out
    int64_t bufFill = 0;                              // valid bytes in the buffer
    int64_t bufSize = VELMCLOUD_FILEHANDLE_BUF_SIZE;  // what Buf_GetBufSize reports
    GMutex bufMutex;                                  // guards the buffer pointer (allocation, copy, free)
    int32_t reserved = -1;
};
#endif
typedef struct _VELMCloud_FileHandle VELMCloud_FileHandle;

/* A handle for the file at path (both may be NULL) of the connection serverID; a path gives it
 * a buffer. NULL when memory runs out. */
VELMCLOUD_GVFS_API VELMCloud_FileHandle* VELMCloud_Cloud_Handle_New(const char* serverID, const char* path,
                                                                    GFileInfo* record);
/* Frees the handle; with a cache, first drops the cache entry of the handle's path. */
VELMCLOUD_GVFS_API void VELMCloud_Cloud_Handle_Free(VELMCloud_FileHandle* handle, VELMCloud_Cache* cache);
VELMCLOUD_GVFS_API int VELMCloud_FileHandle_Buf_Init(VELMCloud_FileHandle* handle);
VELMCLOUD_GVFS_API char* VELMCloud_FileHandle_Buf_Get(VELMCloud_FileHandle* handle);
/* Copies up to want bytes from the read position to *dst; the position grows by want. 0: refill. */
VELMCLOUD_GVFS_API uint64_t VELMCloud_FileHandle_Buf_Fill(VELMCloud_FileHandle* handle, char** dst, uint64_t want);
/* The caller placed fill bytes at the start of the buffer: fill = fill, position = 0. */
VELMCLOUD_GVFS_API void VELMCloud_FileHandle_Buf_Reset(VELMCloud_FileHandle* handle, uint64_t fill);
VELMCLOUD_GVFS_API int64_t VELMCloud_FileHandle_Buf_GetBufSize(VELMCloud_FileHandle* handle);
VELMCLOUD_GVFS_API void VELMCloud_FileHandle_Buf_SetBufSize(VELMCloud_FileHandle* handle, int64_t size);
VELMCLOUD_GVFS_API void VELMCloud_FileHandle_Buf_Free(VELMCloud_FileHandle* handle);

/* ------------------------------------------------------------------------------------------
 * Names, curl set-up, generic operations, account checks, root access time.
 * ------------------------------------------------------------------------------------------ */
/* 1 when the name is to be hidden from listings (also 0 for a NULL argument). */
VELMCLOUD_GVFS_API int VELMCloud_IsHiddenFolder(const char* path, const char* name);

VELMCLOUD_GVFS_API void VELMCloud_Cloud_InitCurlGlobal(void);
VELMCLOUD_GVFS_API void VELMCloud_Cloud_CleanupCurlGlobal(void);

/* The texts are handed to the provider client unchanged (item IDs, paths or names, as the
 * provider uses them). context must not be NULL and is not otherwise read. 1 or 0. */
VELMCLOUD_GVFS_API int VELMCloud_Cloud_Rename(const char* serverID, void* context, const char* first,
                                              const char* second, int* error);
VELMCLOUD_GVFS_API int VELMCloud_Cloud_Move(const char* serverID, void* context, const char* first, const char* second,
                                            int* error);
VELMCLOUD_GVFS_API int VELMCloud_Cloud_Delete(const char* serverID, void* context, const char* item, int* error);
VELMCLOUD_GVFS_API int VELMCloud_Cloud_CreateFolder(const char* serverID, void* context, const char* parent,
                                                    const char* name, int* error);

/* Account checks of a mount: credentials is the mount password (JSON text with the plain
 * "access_token", "refresh_token", "expire_time" and "account_info"). 1 when the account
 * answers or the connection has no live record yet; else 0 (error set when the provider
 * refused or could not be reached). The Box check hands out the account's user ID (free it
 * with free()) whenever it returns 1. */
VELMCLOUD_GVFS_API int VELMCloud_Cloud_Dropbox_CheckAccount(const char* serverID, const char* credentials, int* error);
VELMCLOUD_GVFS_API int VELMCloud_Cloud_Google_CheckAccount(const char* serverID, const char* credentials, int* error);
VELMCLOUD_GVFS_API int VELMCloud_Cloud_OneDrive_CheckAccount(const char* serverID, const char* credentials, int* error);
VELMCLOUD_GVFS_API int VELMCloud_Cloud_Box_CheckAccount(const char* serverID, const char* credentials,
                                                        char** accountUserID, int* error);

/* Access time of the mount's root, allocated by the backend. */
typedef struct _RootAtime {
    int32_t atime;
    GRecMutex mutex;
} RootAtime;

VELMCLOUD_GVFS_API void InitRootAtime(RootAtime* root);
VELMCLOUD_GVFS_API void UpdateRootAtime(RootAtime* root);
VELMCLOUD_GVFS_API int32_t GetRootAtime(RootAtime* root);
VELMCLOUD_GVFS_API void DestroyRootAtime(RootAtime* root);

#ifdef __cplusplus
/* Typed (C++) names. */

/* The cloud object of the acting user's live connection serverID (the caller deletes it), or
 * NULL ("Can't get server conf, %s" logged). */
VELMVFS_API VELMCloud::Cloud* CreateCloud(const char* serverID);

/* Fills *record: "id::file" (fileID), type, name, display name, size, the four times with
 * microseconds, the six access flags (all TRUE) and "standard::description"; NULL texts are
 * left out. */
VELMVFS_API void SetGFileInfo(GFileInfo** record, const char* fileID, bool folder, const char* displayName,
                              const char* name, int64_t size, const struct timeval& mtime, const struct timeval& atime,
                              const struct timeval& ctime, const struct timeval& crtime, const char* description);

#endif
