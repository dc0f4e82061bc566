/*
 * The OneDrive calls of the C interface that the GVFS OneDrive backend uses: the drive's root
 * record, folder listings into file records and the metadata cache, a move that replaces a
 * file of the same name in the target folder, and the read of a byte range of a file into the
 * backend's buffer. Records carry the item ID in "id::file" (the root folder is the empty ID)
 * and {"link": <web address>} in "standard::description". The account check, renames, deletes
 * and new folders are in velmvfs_gvfs.h.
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

/* Called once per record; the record belongs to the bridge (take a reference to keep it). It
 * runs with the cache lock held. */
typedef void (*VELMCloud_OneDrive_InfoCallback)(GFileInfo* record, void* user);

/* Fetches the drive's root record, caches it under "/" (its name is empty) and hands it to
 * callback (may be NULL). 1, or 0 (*error set when the service refused). */
VELMCLOUD_GVFS_API int VELMCloud_Cloud_OneDrive_GetRoot(const char* serverID, VELMCloud_Cache* cache,
                                                        VELMCloud_OneDrive_InfoCallback callback, void* user,
                                                        int* error);

/* Lists the folder at path ("/" is the root); its ID comes from the cached record or, failing
 * that, from a look-up on the server (name: the folder's name, may be NULL). A stale ID (not
 * found) is looked up again and the listing repeated once. The folder's cached children are
 * replaced and each record goes to callback (may be NULL). 1, or 0 (*error set on a failure of
 * the service, 4 when the cached path is no folder). */
VELMCLOUD_GVFS_API int VELMCloud_Cloud_OneDrive_List(const char* serverID, VELMCloud_Cache* cache, const char* path,
                                                     const char* name, VELMCloud_OneDrive_InfoCallback callback,
                                                     void* user, int* error);

/* Moves the item fileID into the folder targetParentID; targetPath is the item's path after
 * the move. An existing file of that name is deleted and the move made again; an existing
 * folder fails with 3 (G_IO_ERROR_IS_DIRECTORY). context must not be NULL. 1 or 0. */
VELMCLOUD_GVFS_API int VELMCloud_Cloud_OneDrive_Move(const char* serverID, void* context, const char* fileID,
                                                     const char* targetParentID, const char* targetPath, int* error);

/* Reads up to want bytes of the handle's file from its read offset into *dst (the URL is
 * formed from the record's "id::file" by the first read and kept). reserved1 and reserved2
 * must not be NULL. Bytes placed, 0 at the end of the file, -1 on failure. */
VELMCLOUD_GVFS_API int64_t VELMCloud_Cloud_OneDrive_Download(VELMCloud_FileHandle* handle, void* reserved1,
                                                             void* reserved2, char** dst, uint64_t want, int* error);

#ifdef __cplusplus
}
#endif
