/*
 * A GVFS cloud backend's road through the installed bridge headers (C99): list a folder of a
 * mounted Dropbox connection into the metadata cache, open a file of it, read it through the
 * handle's buffer and free everything. Run as the connection's user (or as root for root's own
 * connections), with the live connection record in place, as the backend is:
 *     example_gvfs_backend <server ID> <folder> <file name>
 * Prints each listed name, then the size and a checksum of the file. Exits 77 with a message
 * when the cloud cannot be reached (no network, no service), 1 on any other failure.
 */
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <gio/gio.h>

#include "velmvfs/velmvfs_gvfs.h"
#include "velmvfs/velmvfs_gvfs_dropbox.h"

static void Listed(GFileInfo* record, void* user) {
    (void)user;
    printf("listed %s\n", g_file_info_get_name(record));
}

static int Unreachable(int error) {
    return error == G_IO_ERROR_CONNECTION_REFUSED || error == G_IO_ERROR_HOST_NOT_FOUND ||
           error == G_IO_ERROR_HOST_UNREACHABLE || error == G_IO_ERROR_NETWORK_UNREACHABLE ||
           error == G_IO_ERROR_TIMED_OUT;
}

int main(int argc, char** argv) {
    if (argc != 4) {
        fprintf(stderr, "usage: %s <server ID> <folder> <file name>\n", argv[0]);
        return 2;
    }
    const char* serverID = argv[1];
    const char* folder = argv[2];
    char path[4096];
    snprintf(path, sizeof(path), "%s%s%s", folder, strcmp(folder, "/") == 0 ? "" : "/", argv[3]);

    VELMCloud_Cloud_InitCurlGlobal();
    VELMCloud_Cache* cache = NULL;
    int status = 1;
    if (!VELMCloud_Cache_Init(&cache)) {
        fprintf(stderr, "backend: no memory for the cache\n");
        VELMCloud_Cloud_CleanupCurlGlobal();
        return 1;
    }

    /* 1. List the folder: the records go into the cache and to the callback. */
    int error = -1;
    if (!VELMCloud_Cloud_Dropbox_List(serverID, cache, folder, Listed, NULL, &error)) {
        if (Unreachable(error)) {
            printf("backend: the cloud of %s cannot be reached (GIO error %d): skipped\n", serverID, error);
            status = 77;
        } else {
            fprintf(stderr, "backend: listing %s failed (GIO error %d)\n", folder, error);
        }
        goto out;
    }

    /* 2. Open: a handle for the file, from its cached record (borrowed; the handle copies it). */
    GFileInfo* record = NULL;
    if (!VELMCloud_Cache_Entry_Get(cache, path, &record)) {
        fprintf(stderr, "backend: %s was not listed\n", path);
        goto out;
    }
    VELMCloud_FileHandle* handle = VELMCloud_Cloud_Handle_New(serverID, path, record);
    if (!handle || !VELMCloud_FileHandle_Buf_Get(handle)) {
        fprintf(stderr, "backend: no memory for the handle\n");
        VELMCloud_Cloud_Handle_Free(handle, NULL);
        goto out;
    }

    /* 3. Read through the buffer: hand out what it holds, refill it from the cloud when empty. */
    char piece[65536];
    uint64_t total = 0, sum = 0;
    int reserved = 0;
    for (;;) {
        char* dst = piece;
        const uint64_t n = VELMCloud_FileHandle_Buf_Fill(handle, &dst, sizeof(piece));
        if (n > 0) {
            for (uint64_t i = 0; i < n; ++i)
                sum = (sum * 31 + (unsigned char)piece[i]) % 1000000007u;
            total += n;
            continue;
        }
        char* buffer = VELMCloud_FileHandle_Buf_Get(handle);
        const int64_t got = VELMCloud_Cloud_Dropbox_Download(
            handle, serverID, &reserved, &buffer, (uint64_t)VELMCloud_FileHandle_Buf_GetBufSize(handle), &error);
        if (got < 0) {
            fprintf(stderr, "backend: reading %s failed (GIO error %d)\n", path, error);
            break;
        }
        if (got == 0) {
            printf("read %s: %llu bytes, checksum %llu\n", path, (unsigned long long)total, (unsigned long long)sum);
            status = 0;
            break;
        }
        VELMCloud_FileHandle_Buf_Reset(handle, (uint64_t)got);
    }

    /* 4. Free: the handle (and the file's cache entry with it), then the cache. */
    VELMCloud_Cloud_Handle_Free(handle, cache);
out:
    VELMCloud_Cache_Destroy(&cache);
    VELMCloud_Cloud_CleanupCurlGlobal();
    return status;
}
