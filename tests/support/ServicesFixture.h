// Shared fixture of the leaf-service tests: a fresh machine per test, a tiny filter driver for the
// device and driver keys, and a way to run code on a logical thread.
#pragma once
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "kmhost/Kernel.h"
#include "kmhost/Pnp.h"
#include "kmhost/Registry.h"
#include "kmhost/Scheduler.h"
#include "kmhost/Sinks.h"
#include "wdf.h"

namespace services {

// A lower device that completes everything at once.
class NullLower : public kmhost::LowerDevice {
  public:
    NTSTATUS DispatchInternalIoctl(PDEVICE_OBJECT, PIRP irp) override
    {
        irp->IoStatus.Status = STATUS_SUCCESS;
        IoCompleteRequest(irp, IO_NO_INCREMENT);
        return STATUS_SUCCESS;
    }
};

class ServicesTest : public ::testing::Test {
  protected:
    void SetUp() override { kmhost::ResetKernel(11); }

    // Runs fn on a logical thread at the given IRQL and drives the world until it is done; false
    // when the world stopped on a bug check.
    bool RunOnThread(std::function<void()> fn, KIRQL irql = PASSIVE_LEVEL)
    {
        bool done = false;
        kmhost::Sched().Spawn("test", irql, [&] {
            fn();
            done = true;
        });
        kmhost::Sched().RunUntilIdle();
        return done;
    }

    // Loads the filter driver and adds one device with this instance id.
    kmhost::DevNode* AddFilterDevice(const char* instanceId);

    NullLower lower_;
    kmhost::Driver* driver_ = nullptr;
};

// A UNICODE_STRING over a UTF-8 text (the storage lives as long as the object).
class Text {
  public:
    explicit Text(const std::string& s) : w_(kmhost::Utf16(s))
    {
        us_.Buffer = reinterpret_cast<PWCH>(w_.data());
        us_.Length = static_cast<USHORT>(w_.size() * sizeof(WCHAR));
        us_.MaximumLength = static_cast<USHORT>(us_.Length + sizeof(WCHAR));
    }
    PUNICODE_STRING operator&() { return &us_; }
    const WCHAR* c_str() const { return reinterpret_cast<const WCHAR*>(w_.c_str()); }

  private:
    std::u16string w_;
    UNICODE_STRING us_{};
};

} // namespace services
