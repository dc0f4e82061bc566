/*
 * The Dropbox calls of the C interface that the GVFS Dropbox backend uses: list a folder into
 * file records and the metadata cache, fetch the record of one item into the cache, and read a
 * byte range of a file into the backend's buffer. Dropbox names items by path, so the mount
 * paths go to the client unchanged and the file ID of a record ("id::file") is the item's
 * display path. The account check, renames, moves, deletes and new folders are in
 * velmvfs_gvfs.h.
 *
 * Ownership, NULL arguments, results, error codes and threads: as the head of velmvfs_gvfs.h
 * says for every bridge call.
 */
#pragma once
#include <stdint.h>

#include <gio/gio.h>

#include "velmvfs/velmvfs_gvfs.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Called once per listed record; the record belongs to the bridge (take a reference to keep
 * it). It runs with the cache lock held. */
typedef void (*VELMCloud_Dropbox_InfoCallback)(GFileInfo* record, void* user);

/* Lists folder (the mount path; "/" is the root): the folder's cached children are replaced by
 * the listed items (hidden names left out), and each record goes to callback (may be NULL).
 * 1, or 0 (*error = a GIO error code when Dropbox refused or the cached path is no folder). */
VELMCLOUD_GVFS_API int VELMCloud_Cloud_Dropbox_List(const char* serverID, VELMCloud_Cache* cache, const char* folder,
                                                    VELMCloud_Dropbox_InfoCallback callback, void* user, int* error);

/* Fetches the record of the item at path and caches it under parent + "/" + its name (a
 * hidden item is not cached). 1, or 0 (*error set when Dropbox refused). */
VELMCLOUD_GVFS_API int VELMCloud_Cloud_Dropbox_Get(const char* serverID, VELMCloud_Cache* cache, const char* parent,
                                                   const char* path, int* error);

/* Reads up to want bytes of the handle's file from its read offset into *dst. urlPrefix must
 * end with the connection's server ID (the item's path follows it); the URL is formed by the
 * first read and kept in the handle. reserved must not be NULL. Bytes placed, 0 at the end of
 * the file, -1 on failure (*error set when the transfer failed). */
VELMCLOUD_GVFS_API int64_t VELMCloud_Cloud_Dropbox_Download(VELMCloud_FileHandle* handle, const char* urlPrefix,
                                                            void* reserved, char** dst, uint64_t want, int* error);

#ifdef __cplusplus
}
#endif
