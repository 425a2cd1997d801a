// The test executable's module object: its object map holds the test classes of this folder.
#include "atltest_classes.h"

CAtlTestExeModule _AtlModule;
