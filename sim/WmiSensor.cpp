/*
 * Builds the WMI answers for the platform's configured blocks and keeps one sensor value for the
 * whole process behind them. MakeWmiBlock copies a block's configuration into callbacks, so a
 * query encodes the instances at the time it is asked, and method 3 of a block with state reads
 * the shared value then. ResetWmiSensor loads that value from the platform configuration and
 * SetWmiSensorState replaces it. An event carries no value of its own, so the state has to be set
 * before the event is raised, or a client that reads it back from its callback gets the old one.
 */
#include "sim/WmiSensor.h"

#include <cstring>
#include <memory>

// Kit headers after the standard ones.
#include <ntddk.h>
#include <wmistr.h>

namespace sim {

namespace {

struct SensorState {
    uint32_t value = 0;
};

SensorState& State()
{
    static SensorState s;
    return s;
}

size_t Align8(size_t n)
{
    // Rounds up to the next multiple of 8: 13 becomes 20 and the mask cuts it to 16, while 16
    // stays 16.
    return (n + 7) & ~size_t(7);
}

} // namespace

Bytes EncodeWnodeAllData(const GUID& guid, const std::vector<Bytes>& instances,
                         const std::string& namePrefix)
{
    // Header with an offset and length per instance, the data 8-byte aligned, then the offsets
    // of the instance names and the names (a byte count, then UTF-16).
    size_t header = offsetof(WNODE_ALL_DATA, OffsetInstanceDataAndLength) +
                    instances.size() * sizeof(OFFSETINSTANCEDATAANDLENGTH);
    // Two instances give 60 + 2 * 8 = 76 header bytes, so the data starts at 80.
    size_t at = Align8(header);
    Bytes out(at, 0);
    std::vector<std::pair<ULONG, ULONG>> places;
    for (const Bytes& d : instances) {
        // The offset is the size before the append, and the length leaves out the padding added
        // after the data.
        places.push_back({ULONG(out.size()), ULONG(d.size())});
        out.insert(out.end(), d.begin(), d.end());
        out.resize(Align8(out.size()), 0);
    }
    size_t nameOffsets = out.size();
    out.resize(nameOffsets + instances.size() * sizeof(ULONG), 0);
    std::vector<ULONG> names;
    for (size_t i = 0; i < instances.size(); ++i) {
        out.resize(Align8(out.size()), 0);
        names.push_back(ULONG(out.size()));
        std::string name = namePrefix + std::to_string(i);
        // Bytes, not characters, with no terminator: an 18-character name is stored with the count
        // 36.
        uint16_t bytes = uint16_t(name.size() * 2);
        out.push_back(uint8_t(bytes));
        out.push_back(uint8_t(bytes >> 8));
        for (char c : name) {
            out.push_back(uint8_t(c));
            out.push_back(0);
        }
    }
    out.resize(Align8(out.size()), 0);
    for (size_t i = 0; i < names.size(); ++i)
        std::memcpy(out.data() + nameOffsets + i * sizeof(ULONG), &names[i], sizeof(ULONG));
    // The header is filled in last, because the appends above may move the vector's storage and
    // leave an earlier pointer dangling.
    auto* w = reinterpret_cast<PWNODE_ALL_DATA>(out.data());
    w->WnodeHeader.BufferSize = ULONG(out.size());
    w->WnodeHeader.Guid = guid;
    w->WnodeHeader.Flags = WNODE_FLAG_ALL_DATA;
    w->DataBlockOffset = ULONG(at);
    w->InstanceCount = ULONG(instances.size());
    w->OffsetInstanceNameOffsets = ULONG(nameOffsets);
    for (size_t i = 0; i < places.size(); ++i) {
        w->OffsetInstanceDataAndLength[i].OffsetInstanceData = places[i].first;
        w->OffsetInstanceDataAndLength[i].LengthInstanceData = places[i].second;
    }
    return out;
}

kmhost::WmiBlock MakeWmiBlock(const WmiBlockConfig& b)
{
    GUID g;
    std::memcpy(&g, b.guid.data(), sizeof g);
    kmhost::WmiBlock block;
    std::vector<Bytes> instances = b.instances;
    block.queryAll = [g, instances](kmhost::Bytes& wnode) {
        wnode = EncodeWnodeAllData(g, instances, "ACPI\\PNP0C14\\SAR_");
        return STATUS_SUCCESS;
    };
    // A negative value keeps the block's default probe status.
    if (b.probeStatus >= 0)
        block.probeStatus = NTSTATUS(uint32_t(b.probeStatus));
    std::map<uint32_t, Bytes> methods = b.methods;
    bool live = b.hasState;
    uint32_t fail = b.failStatus;
    block.execute = [methods, live, fail](ULONG id, const kmhost::Bytes&, kmhost::Bytes& out) {
        // The configured failure comes before any method lookup, so it hides the live state and
        // the method table alike.
        if (fail != 0)
            return NTSTATUS(fail);
        if (live && id == 3) {
            uint32_t v = State().value;
            // Little-endian, so 0x00020001 goes out as 01 00 02 00.
            out = {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)};
            return STATUS_SUCCESS;
        }
        auto it = methods.find(id);
        if (it == methods.end())
            return STATUS_WMI_ITEMID_NOT_FOUND;
        out = it->second;
        return STATUS_SUCCESS;
    };
    return block;
}

void ResetWmiSensor(const PlatformConfig& config)
{
    // With no stateful block the value stays 0; with several, the last one wins.
    State().value = 0;
    for (const WmiBlockConfig& b : config.wmi) {
        if (b.hasState)
            State().value = b.state;
    }
}

void SetWmiSensorState(uint32_t value)
{
    State().value = value;
}

uint32_t WmiSensorState()
{
    return State().value;
}

int RaiseWmiSensorEvent(const PlatformConfig& config)
{
    // Counts notified blocks, not the clients listening to them.
    int raised = 0;
    for (const WmiBlockConfig& b : config.wmi) {
        if (!b.events)
            continue;
        GUID g;
        std::memcpy(&g, b.guid.data(), sizeof g);
        Bytes node(sizeof(WNODE_EVENT_ITEM), 0);
        auto* w = reinterpret_cast<PWNODE_HEADER>(node.data());
        w->BufferSize = ULONG(node.size());
        w->Guid = g;
        w->Flags = WNODE_FLAG_EVENT_ITEM;
        kmhost::FireWmiEvent(g, node);
        ++raised;
    }
    return raised;
}

int WmiSensorListeners(const PlatformConfig& config)
{
    int n = 0;
    for (const WmiBlockConfig& b : config.wmi) {
        if (!b.events)
            continue;
        GUID g;
        std::memcpy(&g, b.guid.data(), sizeof g);
        n += kmhost::WmiListeners(g);
    }
    return n;
}

} // namespace sim
