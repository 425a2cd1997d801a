// Visibility and linkage macros shared by every stand-in module.
#pragma once

#define ORV_EXPORT __attribute__((visibility("default")))
// Functions of libplatwin.so (the Win32 subset, registry, event log, COM runtime).
#define ORV_WIN_API ORV_EXPORT
// Test hooks: plain functions with default visibility.
#define ORV_TEST_API ORV_EXPORT

#ifdef __cplusplus
#define ORV_EXTERN_C extern "C"
#define ORV_EXTERN_C_BEGIN extern "C" {
#define ORV_EXTERN_C_END }
#else
#define ORV_EXTERN_C
#define ORV_EXTERN_C_BEGIN
#define ORV_EXTERN_C_END
#endif

// Calling-convention words of the other platform: nothing on x86_64 Linux.
#define WINAPI
#define APIENTRY
#define CALLBACK
#define STDMETHODCALLTYPE
#define STDAPICALLTYPE
#define __stdcall
#define __cdecl
