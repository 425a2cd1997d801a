#pragma once

#include "OrvWinTypes.h"
