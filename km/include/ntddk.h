// The driver kit's main kernel header: everything of wdm.h plus the ntddk-only declarations.
#pragma once
#include "wdm.h"

#define KeQueryTickCount(t) KeQueryTickCountKm(t)
