// Helpers shared by the COM runtime's translation units (private to libplatwin.so).
#pragma once

#include <atomic>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>

#include "OrvCom.h"
#include "OrvHandleTable.h"

namespace orv::com {

// ---- apartments
// True when the calling thread's COM-initialisation count is above 0.
bool ThreadInitialised();

// ---- error information
// Replaces the thread's error information with a new object holding `description` and `source`
// (used by the runtime's own failures that a person reads, such as a module that does not load).
void SetSimpleErrorInfo(const std::wstring& description, const wchar_t* source);

// ---- registry
// The default value of HKCR\<subkey> (REG_SZ or REG_EXPAND_SZ, unexpanded): ERROR_SUCCESS or the
// registry's error.
LONG ReadClassesRootDefault(const std::wstring& subkey, std::wstring& out);

// ---- modules
enum class ModuleExport { RegisterServer, UnregisterServer };

// Loads a module once per real path (dlopen, then DllMain once). On failure `detail` receives a
// text for a person (dlerror's or the reason). `clsidForCounters` (may be null) is charged with
// the load when this call performed it.
struct LoadedModule;
HRESULT LoadModule(const wchar_t* winPath, LoadedModule** module, std::wstring* detail, const CLSID* clsidForCounters);
// The module's DllRegisterServer or DllUnregisterServer, or null.
HRESULT (*FindRegistrationExport(LoadedModule* module, ModuleExport which))();

// ---- global memory
// One block of global memory. The stream on a block reaches it directly through this object, so a
// handle freed behind the stream's back never leaves the stream with freed bytes.
class GlobalBlock final : public KernelObject {
 public:
  explicit GlobalBlock(UINT flags) : flags_(flags) {}
  ~GlobalBlock() override { std::free(data_); }
  HandleKind Kind() const override { return HandleKind::GlobalMemory; }

  std::mutex mutex;  // guards everything below; a leaf lock

  uint8_t* Data() { return data_; }
  size_t Size() const { return size_; }
  UINT Flags() const { return flags_; }
  UINT& LockCount() { return locks_; }
  // Sets the logical size; capacity grows geometrically when `geometric`, else to exactly `n`.
  // New bytes are zero. False when memory runs out (nothing changes then).
  bool Resize(size_t n, bool geometric);

 private:
  uint8_t* data_ = nullptr;
  size_t size_ = 0;
  size_t capacity_ = 0;
  UINT flags_;
  UINT locks_ = 0;
};

std::shared_ptr<GlobalBlock> LookupGlobalBlock(HGLOBAL h);

// ---- private interfaces through which the runtime recognises its own streams
// Answered by the streams on global memory: hands out the block's handle.
struct IOrvHGlobalStreamPrivate : public IUnknown {
  virtual HGLOBAL OrvGetHGlobal() = 0;
};
// Answered by the marshalling streams: takes the interface held (AddRef'd) out of the stream.
struct IOrvMarshalStreamPrivate : public IUnknown {
  virtual IUnknown* OrvTakeInterface() = 0;
};

// Reference counting shared by the runtime's objects.
class RefCount {
 public:
  ULONG AddRef() { return refs_.fetch_add(1, std::memory_order_relaxed) + 1; }
  ULONG Release() { return refs_.fetch_sub(1, std::memory_order_acq_rel) - 1; }

 private:
  std::atomic<ULONG> refs_{1};
};

}  // namespace orv::com

ORV_DEFINE_IID(orv::com::IOrvHGlobalStreamPrivate, "6A1E2B40-3C5D-4E6F-8071-92A3B4C5D6E7");
ORV_DEFINE_IID(orv::com::IOrvMarshalStreamPrivate, "6A1E2B41-3C5D-4E6F-8071-92A3B4C5D6E7");
