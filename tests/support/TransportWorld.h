// The world of the transport's scenario tests: a started device whose host transport has posted
// nothing yet, so that the driver's own reads are the only ones on the event pipe. Every event
// of the driver's provider is recorded; helpers read the sinks, the registry and the clock.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <kmhost/Kernel.h>
#include <kmhost/Registry.h>
#include <kmhost/Scheduler.h>
#include <kmhost/Sinks.h>

#include "AvqStatus.h"
#include "DiagRecord.h"
#include "EventReport.h"
#include "FilterExtension.h"
#include "HciTransport.h"
#include "sim/UsbDevice.h"
#include "sim/World.h"

namespace avqtest {

// One event of the driver's provider, decoded: the first text field and the UINT32 after it.
struct BtFdEvent {
    std::string text;
    uint32_t value = 0;
    std::vector<kmhost::Bytes> fields; // the user-data fields, provider traits dropped
};

struct ExchangeSetup {
    bool platformReset = true;  // the port offers the platform device-reset interface
    bool eventLog = false;      // the device's event-log switch
    ULONGLONG keywords = ~0ULL; // of the ETW session on the driver's provider
};

class OwnExchange : public ::testing::Test {
  public:
    static constexpr int64_t kMs = 10000; // 100 ns units per millisecond

  protected:
    using Setup = ExchangeSetup;

    void SetUp() override { ASSERT_NO_FATAL_FAILURE(Begin()); }

    // Starts over: one kernel per process, so the old world goes first.
    void Begin(Setup setup = {})
    {
        world.reset();
        world = std::make_unique<sim::World>();
        kmhost::EnableProvider(BtFdEventsProviderGuid, 0xFF, setup.keywords);
        ASSERT_TRUE(world->LoadDriver());
        ASSERT_TRUE(world->AddDevice());
        world->Usb().SetPlatformResetOffered(setup.platformReset);
        ASSERT_TRUE(world->Start());
        ctx = GetFilterExtension(world->Device());
        ASSERT_NE(ctx, nullptr);
        ctx->EventLogEnabled = setup.eventLog ? 1 : 0;
    }

    void TearDown() override
    {
        if (HasFailure() && world) {
            std::fprintf(stderr, "%s", world->Log().Format().c_str());
        }
        world.reset();
    }

    // Events of the driver's provider with this id.
    static std::vector<BtFdEvent> EtwOf(USHORT id)
    {
        std::vector<BtFdEvent> out;
        for (const auto& e : kmhost::Sink().Etw()) {
            if (!IsEqualGUID(e.provider, BtFdEventsProviderGuid) || e.descriptor.Id != id) {
                continue;
            }
            BtFdEvent d;
            d.fields.assign(e.fields.begin() + (e.fields.empty() ? 0 : 1), e.fields.end());
            if (!d.fields.empty() && !d.fields[0].empty()) {
                d.text.assign(d.fields[0].begin(), d.fields[0].end() - 1);
            }
            if (d.fields.size() > 1 && d.fields[1].size() >= 4) {
                std::memcpy(&d.value, d.fields[1].data(), 4);
            }
            out.push_back(std::move(d));
        }
        return out;
    }
    static size_t EtwCount(USHORT id) { return EtwOf(id).size(); }

    static std::vector<kmhost::EventLogEntry> EventLogOf(NTSTATUS code)
    {
        std::vector<kmhost::EventLogEntry> out;
        for (const auto& e : kmhost::Sink().EventLog()) {
            if (e.errorCode == code) {
                out.push_back(e);
            }
        }
        return out;
    }

    static std::string ParamsKey()
    {
        return "\\Registry\\Machine\\System\\CurrentControlSet\\Services\\avqdrv\\Parameters";
    }
    static std::optional<uint32_t> ParamDword(const char* name)
    {
        auto v = kmhost::Registry().GetValue(ParamsKey(), name);
        if (!v.has_value()) {
            return std::nullopt;
        }
        return v->AsDword();
    }
    static uint32_t PackedTime(int day, int hour, int minute, int second)
    {
        return uint32_t(day) << 24 | uint32_t(hour) << 16 | uint32_t(minute) << 8 |
               uint32_t(second);
    }

    // Makes the local time read Y-M-D h:m:s now, with the system clock `biasMinutes` away.
    static void SetLocalTime(int year, int month, int day, int hour, int minute, int second,
                             LONG biasMinutes)
    {
        TIME_FIELDS f{};
        f.Year = CSHORT(year);
        f.Month = CSHORT(month);
        f.Day = CSHORT(day);
        f.Hour = CSHORT(hour);
        f.Minute = CSHORT(minute);
        f.Second = CSHORT(second);
        LARGE_INTEGER local{};
        ASSERT_TRUE(RtlTimeFieldsToTime(&f, &local));
        LARGE_INTEGER base{};
        base.QuadPart =
            local.QuadPart + LONGLONG(biasMinutes) * 60 * 10000000LL - kmhost::Sched().Now();
        kmhost::Kernel().SetTimeZoneBias(biasMinutes);
        kmhost::Kernel().SetSystemTime(base);
    }
    // Moves the clock on by `seconds` without running the world.
    static void AdvanceClock(int seconds)
    {
        LARGE_INTEGER base{};
        base.QuadPart =
            kmhost::Kernel().SystemTime() - kmhost::Sched().Now() + LONGLONG(seconds) * 10000000LL;
        kmhost::Kernel().SetSystemTime(base);
    }

    // Runs Fn on a passive driver thread and drives the world until it is idle.
    void RunPassive(std::function<void()> fn)
    {
        kmhost::Sched().Spawn("test", PASSIVE_LEVEL, std::move(fn));
        ASSERT_TRUE(world->RunUntilIdle());
    }

    NTSTATUS SendWait(USHORT opcode, UCHAR eventCode, std::vector<UCHAR>* eventOut)
    {
        NTSTATUS status = STATUS_PENDING;
        WDFDEVICE device = world->Device();
        RunPassive([&] {
            HCI_PACKET_BUFFER cmd{};
            HCI_PACKET_BUFFER evt{};
            ULONG64 evtLength = sizeof(evt);
            cmd.Bytes[0] = (UCHAR)opcode;
            cmd.Bytes[1] = (UCHAR)(opcode >> 8);
            status = HciSendCommandWaitEvent(device, &cmd, 3, &evt, &evtLength, eventCode);
            if (eventOut != nullptr) {
                eventOut->assign(evt.Bytes, evt.Bytes + evtLength);
            }
        });
        return status;
    }

    // The transfer of the ladder tests: one HCI_Reset on the control pipe, or a read of
    // the interrupt-IN pipe.
    NTSTATUS Transfer(sim::PipeKind pipe)
    {
        NTSTATUS status = STATUS_PENDING;
        WDFDEVICE device = world->Device();
        WDFUSBPIPE usbPipe = pipe == sim::PipeKind::Control ? nullptr : ctx->InterruptInPipe;
        RunPassive([&] {
            UCHAR buffer[64] = {0x03, 0x0C, 0x00};
            ULONG64 length = pipe == sim::PipeKind::Control ? 3 : sizeof(buffer);
            status = UsbTransferWithRecovery(WdfDeviceGetIoTarget(device), buffer, &length,
                                             pipe == sim::PipeKind::Control ? 1 : 0, usbPipe, 1);
        });
        return status;
    }

    // A transfer failure on `pipe` with the given URB status, for `count` transfers.
    static sim::TransferFault UsbdFault(sim::PipeKind pipe, USBD_STATUS usbd,
                                        NTSTATUS status = STATUS_UNSUCCESSFUL, int count = 1)
    {
        sim::TransferFault fault;
        fault.pipe = pipe;
        fault.count = count;
        fault.status = status;
        fault.usbd = usbd;
        return fault;
    }

    static sim::TransferFault Halted(sim::PipeKind pipe, int count)
    {
        return UsbdFault(pipe, USBD_STATUS_ENDPOINT_HALTED, STATUS_UNSUCCESSFUL, count);
    }

    std::unique_ptr<sim::World> world;
    tFILTER_EXTENSION* ctx = nullptr;
};

} // namespace avqtest
