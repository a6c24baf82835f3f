// The host side the firmware tests steer: drive roots, the SystemRoot string,
// pool accounting of the loader's tags and allocation failures.
#pragma once

#include <kmhost/Kernel.h>
#include <kmhost/Platform.h>
#include <kmhost/Registry.h>

#include "FwLoader.h"

#include <string>

namespace fwtest {

class FwHost {
  public:
    static constexpr const char* kCurrentVersion =
        "\\Registry\\Machine\\SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion";

    FwHost() { SetSystemRoot(nullptr); }
    ~FwHost()
    {
        StopFailingAllocations();
        SetSystemRoot(nullptr);
    }

    void MapDrive(char letter, const std::string& dir) { kmhost::SetDriveRoot(letter, dir); }

    // nullptr removes the value.
    void SetSystemRoot(const char* value)
    {
        if (value == nullptr)
            kmhost::Reg().DeleteValue(kCurrentVersion, "SystemRoot");
        else
            kmhost::Reg().SetString(kCurrentVersion, "SystemRoot", value);
    }

    // Allocation n (1 = the next one) fails.
    void FailAllocationAfter(int n) { kmhost::Kernel().FailAllocationsAfter(n + 1); }
    void StopFailingAllocations() { kmhost::Kernel().StopFailingAllocations(); }

    size_t Outstanding(ULONG tag) const { return kmhost::Kernel().PoolBytesOutstanding(tag); }
    size_t LoaderPoolOutstanding() const
    {
        return Outstanding(FW_TAG_CONTEXT) + Outstanding(FW_TAG_KEY) + Outstanding(FW_TAG_IMAGE) +
               Outstanding(FW_TAG_INDEX);
    }
};

} // namespace fwtest
