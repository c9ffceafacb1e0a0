// The few Win32 declarations glitchpost uses, for builds that are not Windows.
//
// Code above this layer is written once, against the Win32 API; on Linux this
// header and its implementation take the place of the system's. The contracts
// are Win32's, call by call, as win32_stand_in/contract/ checks against both:
// the same result codes; out-parameters left untouched when a call fails,
// except the key of RegOpenKeyExA, which every failed open sets to NULL; the
// size query, then the data query of RegQueryValueExA, whose ERROR_MORE_DATA
// reports the size needed (the buffer's content is then undefined). The
// registry is a directory tree (see registry.cpp); the environment is the
// process's own (getenv).
//
// Two things are this system's own, not Win32's. File names are the native
// characters of boost::filesystem::path: wide on Windows, bytes here, so
// WCHAR is char and a path's c_str() goes to the ...W calls on both. And the
// error numbers that GetLastError reports are this system's (errno values),
// which boost::system::system_category names here as it names Windows' there.
#ifndef GLITCHPOST_WIN32_STAND_IN_WINDOWS_H_
#define GLITCHPOST_WIN32_STAND_IN_WINDOWS_H_

#include <cstdint>

typedef std::uint8_t BYTE;
typedef std::uint16_t WORD;
typedef std::uint32_t DWORD;
typedef std::int32_t LONG;
typedef int BOOL;
typedef unsigned int UINT;
typedef char CHAR;
typedef char WCHAR;
typedef BYTE* LPBYTE;
typedef DWORD* LPDWORD;
typedef const char* LPCSTR;
typedef char* LPSTR;
typedef const WCHAR* LPCWSTR;
typedef WCHAR* LPWSTR;
typedef void* LPVOID;
typedef std::uintptr_t DWORD_PTR;
typedef DWORD REGSAM;
struct FILETIME {
  DWORD dwLowDateTime;
  DWORD dwHighDateTime;
};
typedef FILETIME* LPFILETIME;
struct BY_HANDLE_FILE_INFORMATION {
  DWORD dwFileAttributes;
  FILETIME ftCreationTime;
  FILETIME ftLastAccessTime;
  FILETIME ftLastWriteTime;
  DWORD dwVolumeSerialNumber;
  DWORD nFileSizeHigh;
  DWORD nFileSizeLow;
  DWORD nNumberOfLinks;
  DWORD nFileIndexHigh;
  DWORD nFileIndexLow;
};
typedef BY_HANDLE_FILE_INFORMATION* LPBY_HANDLE_FILE_INFORMATION;
typedef LONG LSTATUS;
// A file handle is a descriptor.
typedef void* HANDLE;
typedef HANDLE* PHANDLE;

#define INVALID_HANDLE_VALUE (reinterpret_cast<HANDLE>(static_cast<std::intptr_t>(-1)))

typedef struct HKEY__* HKEY;
typedef HKEY* PHKEY;

#define HKEY_LOCAL_MACHINE (reinterpret_cast<HKEY>(static_cast<std::uintptr_t>(0x80000002u)))

#define ERROR_SUCCESS 0L
#define ERROR_FILE_NOT_FOUND 2L
#define ERROR_ACCESS_DENIED 5L
#define ERROR_INVALID_HANDLE 6L
#define ERROR_NOT_ENOUGH_MEMORY 8L
#define ERROR_INVALID_PARAMETER 87L
// The last errors compared by name. An entry another process holds open:
// POSIX has no share modes, so only CreateFileW reports it, for an open that
// a lease blocks; ETXTBSY, its nearest POSIX relative, stands for it. A
// request the system does not support (what Boost.Filesystem's Windows
// removal reports for an entry held open): EOPNOTSUPP.
#define ERROR_SHARING_VIOLATION 26L
#define ERROR_NOT_SUPPORTED 95L
#define ERROR_MORE_DATA 234L

#define KEY_QUERY_VALUE 0x0001u
#define KEY_WOW64_64KEY 0x0100u
#define KEY_WOW64_32KEY 0x0200u

// The tree keeps no types: every value reports REG_BINARY. The other types
// are named for code that states what Windows would report.
#define REG_SZ 1u
#define REG_BINARY 3u
#define REG_DWORD 4u

#define VER_PLATFORM_WIN32_NT 2u

#define SEM_NOGPFAULTERRORBOX 0x0002u

#define PROCESSOR_ARCHITECTURE_INTEL 0
#define PROCESSOR_ARCHITECTURE_AMD64 9
#define PROCESSOR_ARCHITECTURE_ARM64 12
#define PROCESSOR_ARCHITECTURE_UNKNOWN 0xFFFF

struct OSVERSIONINFOA {
  DWORD dwOSVersionInfoSize;
  DWORD dwMajorVersion;
  DWORD dwMinorVersion;
  DWORD dwBuildNumber;
  DWORD dwPlatformId;
  CHAR szCSDVersion[128];
};
typedef OSVERSIONINFOA* LPOSVERSIONINFOA;

struct OSVERSIONINFOEXA {
  DWORD dwOSVersionInfoSize;
  DWORD dwMajorVersion;
  DWORD dwMinorVersion;
  DWORD dwBuildNumber;
  DWORD dwPlatformId;
  CHAR szCSDVersion[128];
  WORD wServicePackMajor;
  WORD wServicePackMinor;
  WORD wSuiteMask;
  BYTE wProductType;
  BYTE wReserved;
};

// Win32 puts wProcessorArchitecture inside a union with dwOemId; only the
// architecture is needed here, and the layout is the same.
struct SYSTEM_INFO {
  WORD wProcessorArchitecture;
  WORD wReserved;
  DWORD dwPageSize;
  LPVOID lpMinimumApplicationAddress;
  LPVOID lpMaximumApplicationAddress;
  DWORD_PTR dwActiveProcessorMask;
  DWORD dwNumberOfProcessors;
  DWORD dwProcessorType;
  DWORD dwAllocationGranularity;
  WORD wProcessorLevel;
  WORD wProcessorRevision;
};
typedef SYSTEM_INFO* LPSYSTEM_INFO;

#define CP_ACP 0u
#define MB_PRECOMPOSED 0x00000001u

#define GENERIC_READ 0x80000000u
#define GENERIC_WRITE 0x40000000u
#define FILE_SHARE_READ 0x00000001u
#define FILE_SHARE_WRITE 0x00000002u
#define FILE_SHARE_DELETE 0x00000004u
#define CREATE_NEW 1u
#define OPEN_EXISTING 3u

#define FILE_ATTRIBUTE_READONLY 0x00000001u
#define FILE_ATTRIBUTE_DIRECTORY 0x00000010u
#define FILE_ATTRIBUTE_DEVICE 0x00000040u
#define FILE_ATTRIBUTE_NORMAL 0x00000080u
#define FILE_ATTRIBUTE_REPARSE_POINT 0x00000400u
#define INVALID_FILE_ATTRIBUTES 0xFFFFFFFFu
#define FILE_FLAG_OPEN_REPARSE_POINT 0x00200000u

#define MOVEFILE_REPLACE_EXISTING 0x00000001u

#define FILE_TYPE_UNKNOWN 0x0000u
#define FILE_TYPE_DISK 0x0001u
#define FILE_TYPE_CHAR 0x0002u
#define FILE_TYPE_PIPE 0x0003u

// On failure `*result` is NULL (a null `result` is ERROR_INVALID_PARAMETER
// here; Wine 8.0 crashes on it).
LSTATUS RegOpenKeyExA(HKEY key, LPCSTR sub_key, DWORD options, REGSAM desired, PHKEY result);
LSTATUS RegQueryValueExA(HKEY key, LPCSTR value_name, LPDWORD reserved, LPDWORD type, LPBYTE data,
                         LPDWORD data_size);
LSTATUS RegCloseKey(HKEY key);

BOOL GetVersionExA(LPOSVERSIONINFOA info);
void GetNativeSystemInfo(LPSYSTEM_INFO info);

// Returns the previous error mode. There is no fault dialog to suppress here.
// The one serious error that this system handles by itself, a write to a
// pipe whose reader has gone (SIGPIPE, which Windows does not have), is the
// process's to handle from the first call on: such a write fails with EPIPE.
UINT SetErrorMode(UINT mode);
// Sets `name` to `value` in the process's environment; a null value removes it.
BOOL SetEnvironmentVariableA(LPCSTR name, LPCSTR value);

// Converts ANSI text to file-name characters: here a copy of the bytes in
// which each backslash becomes a slash, as Wine maps a Windows path. A text
// that begins with one backslash (not two) names a path on the current
// drive: the directory GLITCHPOST_DRIVE_ROOT names (none: "/") comes before
// it, so the result can be longer than the text. A length of -1 takes the
// text up to and with its NUL. Returns the number of characters written, or
// the number needed when `wide_size` is 0; 0 on failure.
int MultiByteToWideChar(UINT code_page, DWORD flags, LPCSTR text, int text_size, LPWSTR wide,
                        int wide_size);

// Opens without blocking, also a FIFO (Windows has none in its file system).
// GENERIC_WRITE with CREATE_NEW, which fails on any entry at the name, a
// dangling link included (FILE_FLAG_OPEN_REPARSE_POINT changes nothing
// there); GENERIC_READ with OPEN_EXISTING, which follows links as Windows
// does without that flag; GENERIC_WRITE with OPEN_EXISTING and
// FILE_FLAG_OPEN_REPARSE_POINT, which opens a link as itself (a handle that
// no write reaches anything through). A directory does not open
// (ERROR_ACCESS_DENIED: Windows needs FILE_FLAG_BACKUP_SEMANTICS for one).
// Share modes are not enforced; another process's lease on the file is
// ERROR_SHARING_VIOLATION.
HANDLE CreateFileW(LPCWSTR name, DWORD access, DWORD share_mode, LPVOID security, DWORD disposition,
                   DWORD flags, HANDLE template_file);
BOOL CloseHandle(HANDLE handle);
// Of the name itself, never of what a link names: a link is a reparse point,
// and also a directory when it names one, as on Windows. A regular file
// without any write permission is read-only; anything but a directory or a
// regular file is a device.
DWORD GetFileAttributesW(LPCWSTR name);
// With MOVEFILE_REPLACE_EXISTING, replaces the name `new_name` as rename
// does: a file or a link to a file goes as a name, its data and target stay.
// Refuses, as Windows does, to replace a directory or a link to one, and a
// read-only file (no write permission at all): ERROR_ACCESS_DENIED (EACCES).
// With no flags, moves what stands at `existing_name` (a directory with all
// it holds, a link as itself) to `new_name` only if nothing stands there, at
// once: ERROR_ALREADY_EXISTS (EEXIST) otherwise. Other flags are refused
// (EINVAL).
BOOL MoveFileExW(LPCWSTR existing_name, LPCWSTR new_name, DWORD flags);
// What the handle's file is: the attributes as GetFileAttributesW gives them
// (a link opened as itself is a reparse point), the number of names, the size
// and the last-write time. The creation time is the status change time here.
BOOL GetFileInformationByHandle(HANDLE handle, LPBY_HANDLE_FILE_INFORMATION information);
// Ends the file at the handle's position, which is 0 after the open. A file
// whose size does not change keeps its times.
BOOL SetEndOfFile(HANDLE handle);
// Sets the times that are not null (100 ns units since 1601-01-01 UTC, as
// Windows counts); a null one stays as it is. A time within a second of the
// clock's is set as now, which any writer of the file may set, as on Windows
// (both times then, when the writer is not the file's owner); any other time
// needs the owner here.
BOOL SetFileTime(HANDLE handle, const FILETIME* creation, const FILETIME* last_access,
                 const FILETIME* last_write);
// The current time as SetFileTime takes it.
void GetSystemTimeAsFileTime(LPFILETIME now);
// FILE_TYPE_DISK for a regular file, FILE_TYPE_CHAR for a character device,
// FILE_TYPE_PIPE for a FIFO or socket, else FILE_TYPE_UNKNOWN.
DWORD GetFileType(HANDLE handle);
// The error of the last failed call of this thread (an errno value).
DWORD GetLastError();

#endif  // GLITCHPOST_WIN32_STAND_IN_WINDOWS_H_
