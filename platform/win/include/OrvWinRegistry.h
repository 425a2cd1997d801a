// The registry: HKEY_LOCAL_MACHINE and HKEY_CURRENT_USER persisted as text hives in the registry
// folder, HKEY_CLASSES_ROOT as the merged view of both hives' Software\Classes, change waits that
// see writes of this process and of others.
#pragma once

#include <string>

#include "OrvWinError.h"

// ---- predefined keys (sign-extended, as the other platform's 32-bit values are)
#define HKEY_CLASSES_ROOT ((HKEY)(ULONG_PTR)((LONG)0x80000000))
// On LP64 the cast through LONG makes 0x80000001 negative, so widening it to ULONG_PTR gives
// 0xFFFFFFFF80000001. Compare handles with the macro: one built from the unsigned 32-bit number
// would be 0x0000000080000001 and would not match.
#define HKEY_CURRENT_USER ((HKEY)(ULONG_PTR)((LONG)0x80000001))
#define HKEY_LOCAL_MACHINE ((HKEY)(ULONG_PTR)((LONG)0x80000002))
#define HKEY_USERS ((HKEY)(ULONG_PTR)((LONG)0x80000003))
#define HKEY_CURRENT_CONFIG ((HKEY)(ULONG_PTR)((LONG)0x80000005))

// ---- value types
#define REG_NONE 0u
#define REG_SZ 1u
#define REG_EXPAND_SZ 2u
#define REG_BINARY 3u
#define REG_DWORD 4u
// An alias of REG_DWORD with the same number, so a switch that has a case for both does not
// compile. REG_QWORD and REG_QWORD_LITTLE_ENDIAN form the same kind of pair.
#define REG_DWORD_LITTLE_ENDIAN 4u
// The same four bytes of data as REG_DWORD but most significant byte first: 1 is 00 00 00 01, so
// on a little-endian host the bytes must be swapped before use as a number.
#define REG_DWORD_BIG_ENDIAN 5u
#define REG_LINK 6u
#define REG_MULTI_SZ 7u
#define REG_QWORD 11u
#define REG_QWORD_LITTLE_ENDIAN 11u

// ---- access rights (the standard and generic ones are shared with the other kernel objects)
#ifndef DELETE
#define DELETE 0x00010000u
#endif
#ifndef READ_CONTROL
#define READ_CONTROL 0x00020000u
#endif
#ifndef WRITE_DAC
#define WRITE_DAC 0x00040000u
#endif
#ifndef WRITE_OWNER
#define WRITE_OWNER 0x00080000u
#endif
#ifndef SYNCHRONIZE
// OrvWinSync.h has the same guarded definition, so the two headers can be included in either
// order. The values must stay equal, or the header included first would decide which one applies.
#define SYNCHRONIZE 0x00100000u
#endif
#ifndef STANDARD_RIGHTS_READ
#define STANDARD_RIGHTS_READ READ_CONTROL
#endif
#ifndef STANDARD_RIGHTS_WRITE
#define STANDARD_RIGHTS_WRITE READ_CONTROL
#endif
#ifndef STANDARD_RIGHTS_ALL
// STANDARD_RIGHTS_REQUIRED (0x000F0000) together with SYNCHRONIZE (0x00100000).
#define STANDARD_RIGHTS_ALL 0x001F0000u
#endif
#ifndef STANDARD_RIGHTS_REQUIRED
#define STANDARD_RIGHTS_REQUIRED 0x000F0000u
#endif
#ifndef MAXIMUM_ALLOWED
#define MAXIMUM_ALLOWED 0x02000000u
#endif
#ifndef GENERIC_READ
#define GENERIC_READ 0x80000000u
#endif
#ifndef GENERIC_WRITE
#define GENERIC_WRITE 0x40000000u
#endif
#ifndef GENERIC_EXECUTE
#define GENERIC_EXECUTE 0x20000000u
#endif
#ifndef GENERIC_ALL
#define GENERIC_ALL 0x10000000u
#endif

#define KEY_QUERY_VALUE 0x0001u
#define KEY_SET_VALUE 0x0002u
#define KEY_CREATE_SUB_KEY 0x0004u
#define KEY_ENUMERATE_SUB_KEYS 0x0008u
#define KEY_NOTIFY 0x0010u
#define KEY_CREATE_LINK 0x0020u
#define KEY_WOW64_64KEY 0x0100u
#define KEY_WOW64_32KEY 0x0200u
// The mask of both view bits, 0x0100 | 0x0200, for isolating or clearing the view choice in a
// REGSAM.
#define KEY_WOW64_RES 0x0300u
// READ_CONTROL with query, enumerate and notify: 0x20000 + 0x01 + 0x08 + 0x10 = 0x20019.
// KEY_EXECUTE is the same number, so the two cannot be told apart in an access mask.
#define KEY_READ 0x00020019u
#define KEY_EXECUTE 0x00020019u
// READ_CONTROL with set-value and create-subkey: 0x20000 + 0x02 + 0x04. It has no query bit, so
// code that reads back what it writes needs KEY_READ | KEY_WRITE, which is 0x2001F.
#define KEY_WRITE 0x00020006u
// STANDARD_RIGHTS_REQUIRED plus the six specific rights 0x01 to 0x20 (0x3F together). SYNCHRONIZE
// and the KEY_WOW64 bits are not part of it.
#define KEY_ALL_ACCESS 0x000F003Fu

// ---- key options and dispositions
#define REG_OPTION_RESERVED 0x00000000u
// Zero, so it is the absence of REG_OPTION_VOLATILE and not a bit: masking with it gives 0 for any
// options value. Test the volatile bit instead.
#define REG_OPTION_NON_VOLATILE 0x00000000u
#define REG_OPTION_VOLATILE 0x00000001u
#define REG_OPTION_CREATE_LINK 0x00000002u
#define REG_OPTION_BACKUP_RESTORE 0x00000004u
#define REG_OPTION_OPEN_LINK 0x00000008u
// The dispositions are results, the kind RegCreateKeyExW has lpdwDisposition for. They share the
// numbers 1 and 2 with REG_OPTION_VOLATILE and REG_OPTION_CREATE_LINK but are not options.
#define REG_CREATED_NEW_KEY 0x00000001u
#define REG_OPENED_EXISTING_KEY 0x00000002u

// ---- change-notification filters
#define REG_NOTIFY_CHANGE_NAME 0x00000001u
#define REG_NOTIFY_CHANGE_ATTRIBUTES 0x00000002u
#define REG_NOTIFY_CHANGE_LAST_SET 0x00000004u
#define REG_NOTIFY_CHANGE_SECURITY 0x00000008u
#define REG_NOTIFY_THREAD_AGNOSTIC 0x10000000u
// Works out to 0x1000000F; a filter with a bit outside this mask holds something other than the
// five flags above.
#define REG_LEGAL_CHANGE_FILTER                                                                   \
  (REG_NOTIFY_CHANGE_NAME | REG_NOTIFY_CHANGE_ATTRIBUTES | REG_NOTIFY_CHANGE_LAST_SET |            \
   REG_NOTIFY_CHANGE_SECURITY | REG_NOTIFY_THREAD_AGNOSTIC)

// ---- RegGetValueW flags
#define RRF_RT_REG_NONE 0x00000001u
#define RRF_RT_REG_SZ 0x00000002u
#define RRF_RT_REG_EXPAND_SZ 0x00000004u
#define RRF_RT_REG_BINARY 0x00000008u
#define RRF_RT_REG_DWORD 0x00000010u
// Up to REG_DWORD the filter bit is 1 << type (type 4 gives 0x10), but not from here on:
// REG_MULTI_SZ is type 7 with bit 0x20, and REG_QWORD is type 11 with bit 0x40. Map types to bits
// case by case, not with a shift.
#define RRF_RT_REG_MULTI_SZ 0x00000020u
#define RRF_RT_REG_QWORD 0x00000040u
// Admits raw binary as well as the numeric type: 0x08 | 0x10 = 0x18. RRF_RT_QWORD does the same
// with 0x48.
#define RRF_RT_DWORD (RRF_RT_REG_BINARY | RRF_RT_REG_DWORD)
#define RRF_RT_QWORD (RRF_RT_REG_BINARY | RRF_RT_REG_QWORD)
// Covers the low 16 bits, so dwFlags & RRF_RT_ANY separates the type filter from RRF_NOEXPAND and
// RRF_ZEROONFAILURE, which lie above it.
#define RRF_RT_ANY 0x0000FFFFu
#define RRF_NOEXPAND 0x10000000u
#define RRF_ZEROONFAILURE 0x20000000u


// Limits: key names 255 characters, value names 16,383 characters.
#define ORV_REG_MAX_KEY_NAME 255u
#define ORV_REG_MAX_VALUE_NAME 16383u

ORV_EXTERN_C_BEGIN
ORV_WIN_API LSTATUS RegOpenKeyExW(HKEY hKey, LPCWSTR lpSubKey, DWORD ulOptions, REGSAM samDesired, PHKEY phkResult);
ORV_WIN_API LSTATUS RegOpenKeyW(HKEY hKey, LPCWSTR lpSubKey, PHKEY phkResult);
ORV_WIN_API LSTATUS RegCreateKeyExW(HKEY hKey, LPCWSTR lpSubKey, DWORD Reserved, LPWSTR lpClass, DWORD dwOptions,
                                    REGSAM samDesired, const SECURITY_ATTRIBUTES* lpSecurityAttributes,
                                    PHKEY phkResult, LPDWORD lpdwDisposition);
ORV_WIN_API LSTATUS RegCreateKeyW(HKEY hKey, LPCWSTR lpSubKey, PHKEY phkResult);
ORV_WIN_API LSTATUS RegCloseKey(HKEY hKey);
ORV_WIN_API LSTATUS RegQueryValueExW(HKEY hKey, LPCWSTR lpValueName, LPDWORD lpReserved, LPDWORD lpType,
                                     LPBYTE lpData, LPDWORD lpcbData);
ORV_WIN_API LSTATUS RegGetValueW(HKEY hkey, LPCWSTR lpSubKey, LPCWSTR lpValue, DWORD dwFlags, LPDWORD pdwType,
                                 PVOID pvData, LPDWORD pcbData);
ORV_WIN_API LSTATUS RegSetValueExW(HKEY hKey, LPCWSTR lpValueName, DWORD Reserved, DWORD dwType, const BYTE* lpData,
                                   DWORD cbData);
ORV_WIN_API LSTATUS RegSetKeyValueW(HKEY hKey, LPCWSTR lpSubKey, LPCWSTR lpValueName, DWORD dwType, LPCVOID lpData,
                                    DWORD cbData);
ORV_WIN_API LSTATUS RegDeleteValueW(HKEY hKey, LPCWSTR lpValueName);
ORV_WIN_API LSTATUS RegDeleteKeyW(HKEY hKey, LPCWSTR lpSubKey);
ORV_WIN_API LSTATUS RegDeleteKeyExW(HKEY hKey, LPCWSTR lpSubKey, REGSAM samDesired, DWORD Reserved);
ORV_WIN_API LSTATUS RegDeleteTreeW(HKEY hKey, LPCWSTR lpSubKey);
ORV_WIN_API LSTATUS RegEnumKeyExW(HKEY hKey, DWORD dwIndex, LPWSTR lpName, LPDWORD lpcchName, LPDWORD lpReserved,
                                  LPWSTR lpClass, LPDWORD lpcchClass, PFILETIME lpftLastWriteTime);
ORV_WIN_API LSTATUS RegEnumValueW(HKEY hKey, DWORD dwIndex, LPWSTR lpValueName, LPDWORD lpcchValueName,
                                  LPDWORD lpReserved, LPDWORD lpType, LPBYTE lpData, LPDWORD lpcbData);
ORV_WIN_API LSTATUS RegQueryInfoKeyW(HKEY hKey, LPWSTR lpClass, LPDWORD lpcchClass, LPDWORD lpReserved,
                                     LPDWORD lpcSubKeys, LPDWORD lpcbMaxSubKeyLen, LPDWORD lpcbMaxClassLen,
                                     LPDWORD lpcValues, LPDWORD lpcbMaxValueNameLen, LPDWORD lpcbMaxValueLen,
                                     LPDWORD lpcbSecurityDescriptor, PFILETIME lpftLastWriteTime);
// Under the Win32 contract one call reports one change. A watcher therefore calls again after each
// signal and rereads the key after that, since a write between a reread and the new call would go
// unnoticed.
ORV_WIN_API LSTATUS RegNotifyChangeKeyValue(HKEY hKey, BOOL bWatchSubtree, DWORD dwNotifyFilter, HANDLE hEvent,
                                            BOOL fAsynchronous);
ORV_EXTERN_C_END

#define RegOpenKeyEx RegOpenKeyExW
#define RegOpenKey RegOpenKeyW
#define RegCreateKeyEx RegCreateKeyExW
#define RegCreateKey RegCreateKeyW
#define RegQueryValueEx RegQueryValueExW
#define RegGetValue RegGetValueW
#define RegSetValueEx RegSetValueExW
#define RegSetKeyValue RegSetKeyValueW
#define RegDeleteValue RegDeleteValueW
#define RegDeleteKey RegDeleteKeyW
#define RegDeleteKeyEx RegDeleteKeyExW
#define RegDeleteTree RegDeleteTreeW
#define RegEnumKeyEx RegEnumKeyExW
#define RegEnumValue RegEnumValueW
#define RegQueryInfoKey RegQueryInfoKeyW

// ---- for the platform's tools (orvreg)

// The subtree of an open key in the hive text format, with full key paths that begin with
// `rootedPath` (e.g. L"HKEY_CURRENT_USER\\Software\\X"), as UTF-8. One consistent view per hive.
ORV_WIN_API LSTATUS OrvRegExportKey(HKEY hKey, const std::wstring& rootedPath, std::string& utf8);
