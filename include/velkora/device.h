// The device layer: everything a kernel source includes. See device/*.h for each part.
#pragma once

#include "device/target.h"
#include "device/numeric.h"
#include "device/simt.h"
#include "device/wmma.h"
#include "device/math.h"
#include "device/launch.h"
