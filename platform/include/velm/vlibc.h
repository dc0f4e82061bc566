// The NAS platform system library (stand-in): error number, processes, users and groups,
// string lists and hashes, file helpers, credential cipher and small system queries.
// Plain C-style signatures with C++ linkage. Results follow the platform's habits: where a
// function is said to return 0/-1, 0 is success; where it "reports", non-zero means yes.
#pragma once
#include <stdbool.h>
#include <stddef.h>
#include <sys/types.h>

// ---------------------------------------------------------------------------------------
// Error number: one record per process (number, source, line), shared by all threads, so a
// number set by a transfer thread is seen by the thread that classifies the transfer.
// Each field is kept atomically; the source must be a text with static storage (a literal).
// ---------------------------------------------------------------------------------------
void VLIBCErrSetEx(int number, const char* szFile, int line);
int VLIBCErrGet(void);
const char* VLIBCErrorGetFile(void);  // never null ("" before the first set)
int VLIBCErrorGetLine(void);

// ---------------------------------------------------------------------------------------
// Processes
// ---------------------------------------------------------------------------------------
// As fork(): 0 in the child, the child's pid in the parent, negative on failure.
pid_t VLIBCProcFork(void);
// Runs szProgram (an absolute path; no shell, no PATH search) with up to four arguments;
// the first null argument ends the list. Waits for it (EINTR-safe). Returns the program's
// exit status (0..255; a non-zero status also sets the error number), or -1 when it could
// not be started, could not be waited for, or was ended by a signal.
int VLIBCExec(const char* szProgram, const char* szArg1 = nullptr, const char* szArg2 = nullptr,
              const char* szArg3 = nullptr, const char* szArg4 = nullptr);
// Runs szProgram with argv as for execv (argv[0] is the program's name, null-terminated).
// wait != 0: waits and returns 0 when the program exited with status 0, else its exit
// status or -1 as VLIBCExec (error number set). wait == 0: returns 0 once it started.
int VLIBCExecv(const char* szProgram, const char* const argv[], int wait);
// 1 while the process exists (also when it belongs to another user), else 0.
int VLIBCProcAlive(pid_t pid);

typedef struct _tag_VLIBC_PROC_ {
    pid_t pid;
    pid_t ppid;
    char szName[64];  // command name as in /proc/<pid>/stat (at most 15 characters)
    uid_t uid;        // real user ID
    uid_t euid;       // effective user ID
    gid_t gid;        // real group ID
    gid_t egid;       // effective group ID
} VLIBC_PROC, *PVLIBC_PROC;
// The process record of pid; null (error number set) when there is no such process.
PVLIBC_PROC VLIBCProcGetByPid(pid_t pid);
void VLIBCProcFree(PVLIBC_PROC pProc);
// The pid written (in decimal) in a pid file when that process is alive; -1 otherwise.
pid_t VLIBCReadPidFile(const char* szPath);

// ---------------------------------------------------------------------------------------
// String lists: items are copies owned by the list; the list grows past its capacity.
// ---------------------------------------------------------------------------------------
typedef struct _tag_VLIBC_SZLIST_ {
    int nAlloc;       // slots allocated
    int nItem;        // items in the list
    char** ppszItem;  // the items, nItem of them
} VLIBC_SZLIST, *PVLIBC_SZLIST;
PVLIBC_SZLIST VLIBCSzListAlloc(int capacity);  // null on failure
void VLIBCSzListFree(PVLIBC_SZLIST pList);
// The index-th text; null when index is out of range.
const char* VLIBCSzListGet(const VLIBC_SZLIST* pList, int index);
// Appends a copy of szText; its index, or -1 on failure.
int VLIBCSzListPush(PVLIBC_SZLIST pList, const char* szText);
// Index of the first item equal to szText without regard to ASCII case; -1 when none.
int VLIBCSzListCaseFind(const VLIBC_SZLIST* pList, const char* szText);
// Index of the first item equal to szText; -1 when none.
int VLIBCSzListFind(const VLIBC_SZLIST* pList, const char* szText);
void VLIBCSzListRemoveAll(PVLIBC_SZLIST pList);

// ---------------------------------------------------------------------------------------
// String hashes: text keys (case-sensitive) to text values, copies owned by the hash.
// ---------------------------------------------------------------------------------------
struct VLIBCSzHashImpl;
typedef struct _tag_VLIBC_SZHASH_ {
    int nItem;               // keys in the hash
    VLIBCSzHashImpl* pImpl;  // private
} VLIBC_SZHASH, *PVLIBC_SZHASH;
PVLIBC_SZHASH VLIBCSzHashAlloc(int capacity);  // null on failure
void VLIBCSzHashFree(PVLIBC_SZHASH pHash);
// The value of szKey; null when the key is missing.
const char* VLIBCSzHashGet(const VLIBC_SZHASH* pHash, const char* szKey);
// Sets (replaces) the value of szKey; 0 on success, -1 on failure.
int VLIBCSzHashSet(PVLIBC_SZHASH pHash, const char* szKey, const char* szValue);
// Empties the hash.
void VLIBCHashRemoveAll(PVLIBC_SZHASH pHash);
// The keys in ascending byte order, into pKeys (appended); the count or -1.
int VLIBCSzHashKeys(const VLIBC_SZHASH* pHash, PVLIBC_SZLIST pKeys);

// strtok_r: splits pszText at any of szDelim; pass null as pszText to go on (*ppszSave
// keeps the place). Null when no piece is left.
char* VLIBCStrTok(char* pszText, const char* szDelim, char** ppszSave);

// ---------------------------------------------------------------------------------------
// Files
// ---------------------------------------------------------------------------------------
// Reads the section [szSection] of an INI-style file ("key=value" lines; '#' and ';' start
// comments; keys and values trimmed; later keys replace earlier ones) into pHash (added to
// what it holds). The number of keys read, or -1 (error number set) when the file cannot be
// read, is not a regular file, or has no such section. Localised keys ("Name[de]") are kept
// under their full name.
int VLIBCFileGetSection(const char* szPath, const char* szSection, PVLIBC_SZHASH pHash);
// Non-zero when szPath is an existing folder (symlinks followed).
int VLIBCFileCheckDir(const char* szPath);
// Non-zero when szPath exists (any type; a dangling symlink counts).
int VLIBCFileExist(const char* szPath);
// Appends to pList the names of szDir's entries that end in szSuffix (null or "": all),
// "." and ".." excluded, sorted in byte order. Flags: VLIBC_ENUM_DIR_REGULAR keeps only
// regular files (symlinks not followed), VLIBC_ENUM_DIR_FOLDER only folders. The count of
// names appended, or -1 (error number set).
#define VLIBC_ENUM_DIR_REGULAR 0x80
#define VLIBC_ENUM_DIR_FOLDER 0x40
int VLIBCFileEnumDir(const char* szDir, const char* szSuffix, PVLIBC_SZLIST pList, int flags);
// Creates szPath (mode 0644, not through a symlink) when missing and sets its times to now;
// 0 on success, -1 on failure.
int VLIBCFileTouch(const char* szPath);
// Opens (creates 0644 when missing) the regular file szPath without following symlinks and
// takes an flock: mode 1 exclusive, 0 shared. Tries until it is taken or `seconds` seconds
// have passed (0: one try). On success *pFd holds the descriptor and the result is 1;
// otherwise 0 (error number set, *pFd unchanged).
int VLIBCFileLockTimeByFile(const char* szPath, int mode, int seconds, int* pFd);
// Releases and closes a descriptor from VLIBCFileLockTimeByFile; 0 on success, -1 on failure.
int VLIBCFileUnlockByFile(int fd);
// Writes all len bytes (repeating on short writes and EINTR); the count written, fewer or
// -1 with errno set on failure.
ssize_t VELMWriteFileFd(int fd, const void* pData, size_t len);

// ---------------------------------------------------------------------------------------
// Users and groups (through NSS)
// ---------------------------------------------------------------------------------------
typedef struct _tag_VELM_USER_ {
    char* szName;
    uid_t uid;
    gid_t gid;
    char* szHome;
    char* szShell;
} VELM_USER, *PVELM_USER;
// 0 and *ppUser on success (free with VELMUserFree); -1 (error number set) on failure.
int VELMUserGet(const char* szName, PVELM_USER* ppUser);
int VELMUserGetByUID(uid_t uid, PVELM_USER* ppUser);
void VELMUserFree(PVELM_USER pUser);
// 0 and *pGid on success; non-zero on failure (*pGid unchanged).
int VELMGroupGetGID(const char* szName, gid_t* pGid);
// Non-zero when szName is the administrators group (VELM_PLATFORM_ADMIN_GROUP).
int VELMGroupIsAdminGroup(const char* szName);
// 1 when the user is a member of the administrators group, else 0 (also for an unknown
// user, with the error number set: a failed look-up never reads as membership).
// withPrimary != 0 also counts the user's primary group.
int VLIBGroupIsAdminGroupMemByUid(uid_t uid, int withPrimary);
// The user's group IDs as decimal texts (primary group first, as getgrouplist); null when
// the user is unknown. Flags: reserved, pass 0. Free with VLIBCSzListFree.
PVLIBC_SZLIST VLIBGroupInfoListGet(const char* szUser, int flags);

// Account types of the enumerations (bit values; 11 = all).
#define VLIB_AUTH_LOCAL 1
#define VLIB_AUTH_DOMAIN 2
#define VLIB_AUTH_LDAP 8
#define VLIB_AUTH_ALL 11

// A record handed to the enumeration callbacks; an ID the enumeration cannot fill is
// (uid_t)-1 / (gid_t)-1.
typedef struct _tag_VLIB_USER_INFO_ {
    const char* szName;
    uid_t uid;
} VLIB_USER_INFO;
typedef struct _tag_VLIB_GROUP_INFO_ {
    const char* szName;
    gid_t gid;
} VLIB_GROUP_INFO;
// Callbacks: (record, index of the record within the page, caller's context); a negative
// result stops the enumeration (which then still returns the total).
typedef int (*VLIB_USER_ENUM_CB)(const VLIB_USER_INFO* pInfo, int index, void* pCtx);
typedef int (*VLIB_GROUP_ENUM_CB)(const VLIB_GROUP_INFO* pInfo, int index, void* pCtx);
// Enumerate the local accounts (NSS) of the type, sorted by name: the ones that match are
// counted; those from position start (0-based) on, at most limit of them (-1: no limit),
// are handed to the callback. Only the local type has accounts here (domain and LDAP have
// none; "all" is the local ones); domain is ignored. Result: the number of matching
// accounts (the total), or -1 on failure. Prefix/Substr match the name, without regard to
// ASCII case when caseless != 0; an empty or null text matches every name.
int VLIBUserInfoEnum(unsigned int type, const char* szDomain, int start, int limit, VLIB_USER_ENUM_CB cb, void* pCtx);
int VLIBUserInfoEnumByPrefix(unsigned int type, const char* szDomain, int start, int limit, const char* szPrefix,
                             int caseless, VLIB_USER_ENUM_CB cb, void* pCtx);
int VLIBUserInfoEnumBySubstr(unsigned int type, const char* szDomain, int start, int limit, const char* szSubstr,
                             int caseless, VLIB_USER_ENUM_CB cb, void* pCtx);
int VLIBGroupInfoEnumByPrefix(unsigned int type, const char* szDomain, int start, int limit, const char* szPrefix,
                              int caseless, VLIB_GROUP_ENUM_CB cb, void* pCtx);
int VLIBGroupInfoEnumBySubstr(unsigned int type, const char* szDomain, int start, int limit, const char* szSubstr,
                              int caseless, VLIB_GROUP_ENUM_CB cb, void* pCtx);
// Appends to *ppList the names of the administrators (members of the administrators group,
// also by primary group) among the accounts of the type; the count, or -1 on failure.
int VLIBUserAdminListGet(unsigned int type, PVLIBC_SZLIST* ppList);
// Non-zero when an LDAP directory is bound; this platform never binds one: 0.
int VELMLDAPIsBinded(void);

// ---------------------------------------------------------------------------------------
// Credential cipher: AES-256-GCM with the key of VELM_PLATFORM_KEY_FILE. Enciphered text:
// "v1:" + base64(12-byte nonce | ciphertext | 16-byte tag), printable, NUL-terminated.
// Both return a non-zero value on success (the length written, 1 for an empty deciphered
// text) and 0 on failure (error number set):
// output area too small, text too long, tampered or truncated text, key unavailable. A
// missing key file is created by root only; other users fail.
// ---------------------------------------------------------------------------------------
int VLIBCCryptSzEncrypt(const char* szText, char* szOut, unsigned int size);
int VLIBCCryptSzDecrypt(const char* szText, char* szOut, unsigned int size);

// ---------------------------------------------------------------------------------------
// System
// ---------------------------------------------------------------------------------------
// "<token>/<version>" into szBuf (NUL-terminated); its length, or -1 when it does not fit
// or an argument is missing.
int VLIBUnitinfoUserAgentGet(const char* szToken, char* szBuf, int size);
// True for a name the NAS keeps hidden: any name starting with '@' (e.g. "@eaDir", "@tmp",
// "@sharebin"), "#recycle", "#snapshot", ".DS_Store", ".AppleDouble", "Thumbs.db",
// "desktop.ini" (exact, case-sensitive except Thumbs.db/desktop.ini, which ignore case).
bool VELMEAIsHiddenFile(const char* szName);
// Case-less UTF-8 comparison: 0 when the two texts are equal after case folding
// (g_utf8_casefold), else negative or positive by the byte order of the folded texts. A text
// that is not valid UTF-8 is folded in ASCII only. This is a comparison of keys, hence a
// strict weak order fit for sorting ("ftp" and "FTP" are equivalent). Null sorts first.
int VLIBCUnicodeUTF8StrCaseCmp(const char* szA, const char* szB);
// False when the system runs in the edition that does not support remote mounts; true here.
bool VELMCVOSIsPrivilegedMode(void);
// Asks the service control to start a service (flags: reserved, pass 0). The request is
// recorded in VELM_PLATFORM_SERVICE_LOG (one "<service>\n" line). 0 on success, -1 on failure.
int VLIBServicectlStart(const char* szService, int flags);
// Reads back the recorded requests, oldest first, into pList; the count or -1.
int VLIBServicectlStartedList(PVLIBC_SZLIST pList);
