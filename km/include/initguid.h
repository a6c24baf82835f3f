// GUIDs are defined once per program by DEFINE_GUID itself; this header exists for drivers that include it.
#pragma once
#include "ntdef.h"
#ifndef INITGUID
#define INITGUID
#endif
