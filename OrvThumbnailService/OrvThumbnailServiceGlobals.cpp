// The component's process-wide objects and the order in which they come to be, before any COM
// call can arrive: the COM module object, then the foundation library's globals (the product
// identity, the logger, the XML entity table).
//
// Static initialisation order is unspecified across the translation units of a shared library,
// and the foundation library is linked in as a static library with a load-order object of its
// own. So the order holds by construction:
// - both objects of this unit carry an initialisation priority, which puts them before every
//   object of ordinary priority in the module (the object-map entries and the foundation
//   library's own load-order object among them), and in this order;
// - the product identity is constant-initialised: it holds before any code runs;
// - the logger and the entity table are never-destroyed, function-local singletons: building them
//   here first makes the foundation library's own load-order object find them built. Building the
//   logger reads no registry value and starts no thread.
// The object-map entries arrive later and are started as they arrive (OrvAtlBase.h).
#include "OrvThumbnailServiceModule.h"
#include "VekLogging.h"
#include "VekXml.h"

// 1. The module object.
COrvThumbnailServiceModule _AtlModule __attribute__((init_priority(1001)));

namespace {

struct COrvLoadOrder {
  COrvLoadOrder() noexcept {
    // 2. The product identity needs nothing: VekApplicationName and VekApplicationVersion are
    //    constants. 3. The logger.
    CVekLogging::Instance();
    // 4. The XML entity table.
    try {
      XmlEntityTable::Standard();
    } catch (...) {
      // Out of memory at load: its first user builds it, or reports the failure itself.
    }
  }
};

const COrvLoadOrder g_loadOrder __attribute__((init_priority(1002)));

}  // namespace
