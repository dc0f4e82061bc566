/*
 * The Google Drive calls of the C interface that the GVFS Google Drive backend uses. The
 * mount's root shows two pseudo-folders: "My Drive" (the drive's top folder) and "Starred"
 * (every starred item, wherever it lies). Records carry the Drive item ID in "id::file" and,
 * in "standard::description", the JSON text {"downloadUrl", "alternateLink", "exportLinks",
 * "mimeType"} that reads (here and in the Google Drive client) take their URL from.
 * Google-apps documents are named with a type suffix (".gdoc", ...); a second item of the same
 * display name in one listing is named with " - " and its creation time before the extension.
 * The account check, renames, deletes and new folders are in velmvfs_gvfs.h.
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

/* The kind of a mount path (leading slashes skipped; byte-exact, case-sensitive). */
typedef enum {
    GOOGLE_PATH_INVALID = 0,        /* NULL, or a first component other than the two below */
    GOOGLE_PATH_ROOT = 1,           /* "" or only slashes */
    GOOGLE_PATH_MY_DRIVE = 2,       /* "My Drive" or "My Drive/" */
    GOOGLE_PATH_STARRED = 3,        /* "Starred" or "Starred/" */
    GOOGLE_PATH_IN_MY_DRIVE = 4,    /* "My Drive/" and at least one further byte */
    GOOGLE_PATH_STARRED_ITEM = 5,   /* "Starred/<name>" or "Starred/<name>/" */
    GOOGLE_PATH_IN_STARRED_ITEM = 6 /* "Starred/<name>/" and at least one further byte */
} VELMCloud_GooglePathType;

/* 1 when the path, after its leading slashes, is exactly "Starred" or "My Drive". */
VELMCLOUD_GVFS_API int VELMCloud_Cloud_Google_Is_First_Folder(const char* path);
VELMCLOUD_GVFS_API VELMCloud_GooglePathType VELMCloud_Cloud_Google_Get_File_Type(const char* path);

/* Called once per listed record; the record belongs to the bridge (take a reference to keep
 * it). It runs with the cache lock held. */
typedef void (*VELMCloud_Google_InfoCallback)(GFileInfo* record, void* user);

/* Lists a folder of the mount (kinds 2 to 6): "My Drive" lists the top folder, "Starred" every
 * starred item; a deeper folder's ID comes from the cached record or, failing that, from a
 * look-up on the server (name: the folder's name, may be NULL). The folder's cached children
 * are replaced and each record goes to callback (may be NULL). 1, or 0 (*error set on a
 * failure of the service, 4 when the cached path is no folder). */
VELMCLOUD_GVFS_API int VELMCloud_Cloud_Google_List(const char* serverID, VELMCloud_Cache* cache, const char* path,
                                                   const char* name, VELMCloud_Google_InfoCallback callback, void* user,
                                                   int* error);

/* Moves the item fileID from the folder sourceParentID to targetParentID (one request).
 * context must not be NULL. 1 or 0. The cache is not changed. */
VELMCLOUD_GVFS_API int VELMCloud_Cloud_Google_Move(const char* serverID, void* context, const char* sourceParentID,
                                                   const char* fileID, const char* targetParentID, int* error);

/* Takes the star off the item (an item not found counts as done). 1 or 0. */
VELMCLOUD_GVFS_API int VELMCloud_Cloud_Google_DeleteStarred(const char* serverID, void* context, const char* fileID,
                                                            int* error);

/* Sets the item's modification time (epoch seconds). 1 or 0. The cache is not changed. */
VELMCLOUD_GVFS_API int VELMCloud_Cloud_Google_Chmod_MTime(const char* serverID, void* context, const char* fileID,
                                                          int32_t mtime, int* error);

/* Reads up to want bytes of the handle's file from its read offset into *dst; the URL comes
 * from the record's description (the download URL, else the document's web link) by the first
 * read and is kept. reserved1 and reserved2 must not be NULL. Bytes placed, 0 at the end of
 * the file, -1 on failure. */
VELMCLOUD_GVFS_API int64_t VELMCloud_Cloud_Google_Download(VELMCloud_FileHandle* handle, void* reserved1,
                                                           void* reserved2, char** dst, uint64_t want, int* error);

#ifdef __cplusplus
}
#endif
