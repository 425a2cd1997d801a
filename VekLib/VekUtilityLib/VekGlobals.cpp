// The library's process-wide objects and the order in which they come to be: the product
// identity, then the logger, then the XML entity table.
//
// Static initialisation order is unspecified across the translation units of a shared library,
// so the order holds by construction rather than by the order of definitions:
// - the identity is constant-initialised: it holds before any code runs, in any unit;
// - the logger and the entity table (VekXml.cpp) are function-local singletons that are never
//   destroyed, so whoever uses one first, at load or during unload, finds it built and still
//   alive; the logger reads the identity only when it first initialises;
// - the load-order object below builds both at load, in that order, before any COM call can
//   arrive. Building the logger reads no registry value and starts no thread.
#include <new>

#include "VekLogging.h"
#include "VekXml.h"

// 1. The product identity.
extern const wchar_t* const VekApplicationName = L"Ostrell Orv Platform";
extern const wchar_t* const VekApplicationVersion = L"2.7.72";

// 2. The logger.
CVekLogging& CVekLogging::Instance() noexcept {
  // In static storage and never destroyed: something may still log while the module unloads.
  alignas(CVekLogging) static unsigned char storage[sizeof(CVekLogging)];
  static CVekLogging* const instance = ::new (static_cast<void*>(storage)) CVekLogging();
  return *instance;
}

namespace {

struct CVekLoadOrder {
  CVekLoadOrder() noexcept {
    CVekLogging::Instance();
    // 3. The XML entity table.
    try {
      XmlEntityTable::Standard();
    } catch (...) {
      // Out of memory at load: its first user builds it, or reports the failure itself.
    }
  }
};

const CVekLoadOrder g_loadOrder;

}  // namespace
