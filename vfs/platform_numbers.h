// The platform's error numbers that this library sets and tests (VLIBCErrSetEx, VLIBCErrGet),
// and the flag values it passes to platform calls. The platform's header gives these numbers no
// names; they are named here so that no platform header has to carry the library's names.
#pragma once

// No error.
#define PLAT_ERR_NONE 0x0000
#define PLAT_ERR_OUT_OF_MEMORY 0x0200
#define PLAT_ERR_PERMISSION 0x0300
// Also stands for an item that is not there.
#define PLAT_ERR_IO 0x0600
#define PLAT_ERR_FILE_EXISTS 0x0800
#define PLAT_ERR_CREATE 0x0900
// Also stands for a host that cannot be reached in time.
#define PLAT_ERR_ACCESS 0x1100
#define PLAT_ERR_BUFFER_TOO_SMALL 0x1D00
#define PLAT_ERR_QUOTA 0x2400
#define PLAT_ERR_NO_SPACE 0x2900
#define PLAT_ERR_SHORT_WRITE 0x3B00
#define PLAT_ERR_SERVER_BUSY 0x6400
#define PLAT_ERR_REMOTE 0x6C00
#define PLAT_ERR_SYSTEM 0x8000
#define PLAT_ERR_REQUEST_FAILED 0x8100
#define PLAT_ERR_ENTITY_TOO_LARGE 0x8200
#define PLAT_ERR_CONFLICT 0xA300
#define PLAT_ERR_FILE_TOO_LARGE 0xA400
#define PLAT_ERR_CANCELLED 0xA600
#define PLAT_ERR_INVALID_NAME 0xBE00
#define PLAT_ERR_NAME_TOO_LONG 0xC300
#define PLAT_ERR_REQUEST_REFUSED 0xD100
#define PLAT_ERR_UNSUPPORTED_COMMAND 0xD900

// VLIBCFileEnumDir flag: regular files only.
#define PLAT_ENUM_DIR_REGULAR 0x80
