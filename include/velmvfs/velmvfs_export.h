// Symbol visibility of the public interface: the library is built with hidden visibility,
// and only what carries VELMVFS_API is exported.
#pragma once
#define VELMVFS_API __attribute__((visibility("default")))
#define VELMVFS_C_API extern "C" __attribute__((visibility("default")))
// A member of an exported class that is no part of the library's interface.
#define VELMVFS_LOCAL __attribute__((visibility("hidden")))
