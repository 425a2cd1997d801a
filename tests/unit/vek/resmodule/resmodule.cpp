// The test module's one function: the module handle as the module itself sees it.
#include "OrvWinModule.h"

extern "C" ORV_EXPORT HMODULE OrvTestVekResModuleSelf() { return ORV_THIS_MODULE(); }
