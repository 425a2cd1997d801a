// A module that only carries resources (its type library); the function keeps the linker happy.
#include "OrvWinModule.h"

extern "C" ORV_EXPORT HMODULE OrvTestTlbModuleSelf() { return ORV_THIS_MODULE(); }
