// The platform system library: the calls this library makes and what it reads of their records.
#pragma once
#include <stdbool.h>
#include <stddef.h>
#include <sys/types.h>

// Error number of the process.
void VLIBCErrSetEx(int number, const char* szFile, int line);
// Reads the number that VLIBCErrSetEx records. The error handler tests set a number of their own
// first, so that one left alone can be told from one newly set.
int VLIBCErrGet(void);
const char* VLIBCErrorGetFile(void);
int VLIBCErrorGetLine(void);

// Processes.
pid_t VLIBCProcFork(void);
// Arguments left out are null. The nullptr defaults also mean that this header compiles as C++
// only.
int VLIBCExec(const char* szProgram, const char* szArg1 = nullptr, const char* szArg2 = nullptr,
              const char* szArg3 = nullptr, const char* szArg4 = nullptr);
int VLIBCExecv(const char* szProgram, const char* const argv[], int wait);
int VLIBCProcAlive(pid_t pid);
typedef struct _tag_VLIBC_PROC_ {
    // The array has to hold the terminator too, so a terminated name has at most 63 bytes.
    char szName[64];  // command name
    uid_t uid;        // user ID
} VLIBC_PROC, *PVLIBC_PROC;
PVLIBC_PROC VLIBCProcGetByPid(pid_t pid);
void VLIBCProcFree(PVLIBC_PROC pProc);
pid_t VLIBCReadPidFile(const char* szPath);

// String lists and hashes, with their companions.
typedef struct _tag_VLIBC_SZLIST_ {
    int nItem;  // the item count
} VLIBC_SZLIST, *PVLIBC_SZLIST;
PVLIBC_SZLIST VLIBCSzListAlloc(int capacity);
void VLIBCSzListFree(PVLIBC_SZLIST pList);
// Strings are reached by index through this call, since the record itself shows no more than its
// count.
const char* VLIBCSzListGet(const VLIBC_SZLIST* pList, int index);
int VLIBCSzListPush(PVLIBC_SZLIST pList, const char* szText);
int VLIBCSzListCaseFind(const VLIBC_SZLIST* pList, const char* szText);
void VLIBCSzListRemoveAll(PVLIBC_SZLIST pList);
// Declared without its members: callers can hold a pointer to a hash but can neither read into it
// nor create one by value, so each access goes through the functions.
typedef struct _tag_VLIBC_SZHASH_ VLIBC_SZHASH, *PVLIBC_SZHASH;
PVLIBC_SZHASH VLIBCSzHashAlloc(int capacity);
void VLIBCSzHashFree(PVLIBC_SZHASH pHash);
const char* VLIBCSzHashGet(const VLIBC_SZHASH* pHash, const char* szKey);
void VLIBCHashRemoveAll(PVLIBC_SZHASH pHash);
// The text is taken without const, so a string literal cannot be passed. ppszSave is a pointer of
// the caller's own, one for each text being split.
char* VLIBCStrTok(char* pszText, const char* szDelim, char** ppszSave);

// Files.
int VLIBCFileGetSection(const char* szPath, const char* szSection, PVLIBC_SZHASH pHash);
int VLIBCFileCheckDir(const char* szPath);
int VLIBCFileExist(const char* szPath);
int VLIBCFileEnumDir(const char* szDir, const char* szSuffix, PVLIBC_SZLIST pList, int flags);
int VLIBCFileTouch(const char* szPath);
int VLIBCFileLockTimeByFile(const char* szPath, int mode, int seconds, int* pFd);
int VLIBCFileUnlockByFile(int fd);
// The result is signed, which leaves room for negative values. Comparing it directly with a size_t
// length would turn a negative result into a huge unsigned number, so test the sign first.
ssize_t VELMWriteFileFd(int fd, const void* pData, size_t len);

// Users and groups, with their companions.
typedef struct _tag_VELM_USER_ {
    char* szName;
    uid_t uid;
    char* szHome;
} VELM_USER, *PVELM_USER;
// The record comes back through ppUser and the int carries the result, so the caller needs a
// pointer variable of its own, which it can later hand to VELMUserFree.
int VELMUserGet(const char* szName, PVELM_USER* ppUser);
int VELMUserGetByUID(uid_t uid, PVELM_USER* ppUser);
void VELMUserFree(PVELM_USER pUser);
int VELMGroupGetGID(const char* szName, gid_t* pGid);
int VELMGroupIsAdminGroup(const char* szName);
int VLIBGroupIsAdminGroupMemByUid(uid_t uid, int withPrimary);
PVLIBC_SZLIST VLIBGroupInfoListGet(const char* szUser, int flags);
typedef struct _tag_VLIB_USER_INFO_ {
    // No free function is declared for this record, unlike VELM_USER. A callback that needs the
    // name later should copy the text, not keep the pointer.
    const char* szName;
    uid_t uid;
} VLIB_USER_INFO;
typedef struct _tag_VLIB_GROUP_INFO_ {
    const char* szName;
    gid_t gid;
} VLIB_GROUP_INFO;
// pCtx carries no type: the callback must cast it back to the very type that was handed to the
// enumeration call.
typedef int (*VLIB_USER_ENUM_CB)(const VLIB_USER_INFO* pInfo, int index, void* pCtx);
typedef int (*VLIB_GROUP_ENUM_CB)(const VLIB_GROUP_INFO* pInfo, int index, void* pCtx);
int VLIBUserInfoEnum(unsigned int type, const char* szDomain, int start, int limit, VLIB_USER_ENUM_CB cb, void* pCtx);
int VLIBUserInfoEnumByPrefix(unsigned int type, const char* szDomain, int start, int limit, const char* szPrefix,
                             int caseless, VLIB_USER_ENUM_CB cb, void* pCtx);
int VLIBUserInfoEnumBySubstr(unsigned int type, const char* szDomain, int start, int limit, const char* szSubstr,
                             int caseless, VLIB_USER_ENUM_CB cb, void* pCtx);
int VLIBGroupInfoEnumByPrefix(unsigned int type, const char* szDomain, int start, int limit, const char* szPrefix,
                              int caseless, VLIB_GROUP_ENUM_CB cb, void* pCtx);
int VLIBGroupInfoEnumBySubstr(unsigned int type, const char* szDomain, int start, int limit, const char* szSubstr,
                              int caseless, VLIB_GROUP_ENUM_CB cb, void* pCtx);
int VLIBUserAdminListGet(unsigned int type, PVLIBC_SZLIST* ppList);
int VELMLDAPIsBinded(void);

// Credential cipher.
int VLIBCCryptSzEncrypt(const char* szText, char* szOut, unsigned int size);
int VLIBCCryptSzDecrypt(const char* szText, char* szOut, unsigned int size);

// System.
int VLIBUnitinfoUserAgentGet(const char* szToken, char* szBuf, int size);
bool VELMEAIsHiddenFile(const char* szName);
int VLIBCUnicodeUTF8StrCaseCmp(const char* szA, const char* szB);
bool VELMCVOSIsPrivilegedMode(void);
int VLIBServicectlStart(const char* szService, int flags);
