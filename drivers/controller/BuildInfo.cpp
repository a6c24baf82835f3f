// Build-type test.
#include <ntddk.h>
#include <cstring>

#include "Controller.h"

// Strings that describe this build; a release build has one beginning with "REL".
static const char* const BuildTypeStrings[3] = {"DBG", "CHK", "LAB"};

_Use_decl_annotations_ BOOLEAN IsReleaseBuild(VOID)
{
    for (const char* text : BuildTypeStrings) {
        if (strncmp(text, "REL", 3) == 0) {
            return TRUE;
        }
    }
    return FALSE;
}
