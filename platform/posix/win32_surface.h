// The few Win32 types, constants and calls the program uses, emulated on POSIX.
#pragma once

#include <cstdint>

using BOOL = int;
using BYTE = unsigned char;
using UINT = unsigned int;
using DWORD = std::uint32_t;
using ULONGLONG = std::uint64_t;
using LPSTR = char*;
using LPCSTR = const char*;
using HANDLE = void*;
using HINSTANCE = void*;

#ifndef TRUE
#define TRUE 1
#endif
#ifndef FALSE
#define FALSE 0
#endif

constexpr DWORD MAX_PATH = 260;
constexpr DWORD ERROR_FILE_NOT_FOUND = 2;
constexpr DWORD ERROR_PATH_NOT_FOUND = 3;
constexpr DWORD ERROR_TOO_MANY_OPEN_FILES = 4;
constexpr DWORD ERROR_ACCESS_DENIED = 5;
constexpr DWORD ERROR_NO_MORE_FILES = 18;
constexpr DWORD ERROR_GEN_FAILURE = 31;
#define INVALID_HANDLE_VALUE (reinterpret_cast<HANDLE>(static_cast<std::intptr_t>(-1)))
constexpr DWORD INVALID_FILE_ATTRIBUTES = 0xFFFFFFFFu;
constexpr DWORD FILE_ATTRIBUTE_READONLY = 0x01;
constexpr DWORD FILE_ATTRIBUTE_DIRECTORY = 0x10;
constexpr DWORD FILE_ATTRIBUTE_DEVICE = 0x40;
constexpr DWORD FILE_ATTRIBUTE_NORMAL = 0x80;
constexpr DWORD FILE_ATTRIBUTE_REPARSE_POINT = 0x400;

// Only cFileName is filled: the callers read nothing else.
struct WIN32_FIND_DATAA {
  char cFileName[MAX_PATH];
};

// Reads the directory part once, whole, and hands out the names of its last
// component that match, in byte order. Returns INVALID_HANDLE_VALUE when
// nothing matches or the directory cannot be read; never throws.
HANDLE FindFirstFileA(LPCSTR pattern, WIN32_FIND_DATAA* data);
// Returns FALSE at the end of the listing, where the last error is
// ERROR_NO_MORE_FILES, or on failure; never throws.
BOOL FindNextFileA(HANDLE find, WIN32_FIND_DATAA* data);
// Releases the listing; never throws.
BOOL FindClose(HANDLE find);
// Returns INVALID_FILE_ATTRIBUTES on failure; follows links, and answers for a
// dangling link with the link's own attributes. A link carries
// FILE_ATTRIBUTE_REPARSE_POINT, as on Windows. Never throws.
DWORD GetFileAttributesA(LPCSTR path);

// Why the last GetFileAttributesA or FindNextFileA that failed failed, in
// Win32's numbers: a name that no longer exists is ERROR_FILE_NOT_FOUND.
DWORD GetLastError();
// Sets what GetLastError answers on this thread.
void SetLastError(DWORD error);

// A pseudo handle that is never null.
HINSTANCE GetModuleHandleA(LPCSTR moduleName);
// The process's command line as one string, or null when it could not be read.
LPSTR GetCommandLineA();

// Compares ignoring ASCII letter case: zero when equal.
int _mbsicmp(const unsigned char* a, const unsigned char* b);
