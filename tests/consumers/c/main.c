/* A GVFS backend's view of the library: C99, the bridge headers only. */
#include <stdio.h>

#include "velmvfs/velmvfs_gvfs.h"
#include "velmvfs/velmvfs_gvfs_box.h"
#include "velmvfs/velmvfs_gvfs_dropbox.h"
#include "velmvfs/velmvfs_gvfs_gdrive.h"
#include "velmvfs/velmvfs_gvfs_onedrive.h"

int main(void) {
    VELMCloud_Cache* cache = NULL;
    GFileInfo* record;
    GFileInfo* found = NULL;
    RootAtime root;
    int ok;

    if (!VELMCloud_Cache_CassLess_Init(&cache) || cache == NULL) {
        fprintf(stderr, "no cache\n");
        return 1;
    }
    record = g_file_info_new();
    g_file_info_set_name(record, "Report.txt");
    g_file_info_set_display_name(record, "Report.txt");
    ok = VELMCloud_Cache_Entry_Add(cache, "/Work", record) &&
         VELMCloud_Cache_Entry_Get(cache, "/work/REPORT.TXT", &found) && found != NULL &&
         VELMCloud_Cache_List_Add(cache, "/Work", 1, record) &&
         VELMCloud_Cache_List_Ori_Get(cache, "/Work", "Report.txt");
    g_object_unref(record);
    VELMCloud_Cache_Destroy(&cache);

    InitRootAtime(&root);
    UpdateRootAtime(&root);
    ok = ok && GetRootAtime(&root) > 0;
    DestroyRootAtime(&root);
    if (!ok) {
        fprintf(stderr, "bridge calls failed\n");
        return 1;
    }
    printf("c consumer: ok\n");
    return 0;
}
