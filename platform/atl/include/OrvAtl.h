// The COM object framework: everything a module's classes and its module object use.
#pragma once

#include "OrvAtlPtr.h"
#include "OrvAtlStr.h"
#include "OrvAtlCom.h"
#include "OrvAtlRegistrar.h"
#include "OrvAtlBase.h"
#include "OrvAtlEnum.h"
#include "OrvAtlCP.h"
