/*
 * Builds the bytes of HCI commands and command events, and renders packets as short text for a
 * timeline. The builders and Describe rely on the same offsets: Command Complete has credits at
 * byte 2, the opcode at 3 and the status at 5, while Command Status has the status at 2, credits
 * at 3 and the opcode at 4.
 */
#include "sim/Hci.h"

#include <cstdio>
#include <map>

namespace sim::hci {

Bytes CommandComplete(uint16_t opcode, uint8_t status, ByteSpan params, uint8_t credits)
{
    // The length counts what follows it: credits, two opcode bytes and the status make 4, so 8
    // return parameters give 12. At most 251 parameters fit the one-byte length.
    Bytes e{kEvtCommandComplete, uint8_t(4 + params.size()), credits};
    PutLe16(e, opcode);
    e.push_back(status);
    e.insert(e.end(), params.begin(), params.end());
    return e;
}

Bytes CommandStatus(uint16_t opcode, uint8_t status, uint8_t credits)
{
    Bytes e{kEvtCommandStatus, 4, status, credits};
    PutLe16(e, opcode);
    return e;
}

Bytes Command(uint16_t opcode, ByteSpan params)
{
    // The opcode goes out low byte first: HCI_Reset without parameters is 03 0C 00.
    Bytes c;
    PutLe16(c, opcode);
    c.push_back(uint8_t(params.size()));
    c.insert(c.end(), params.begin(), params.end());
    return c;
}

std::string OpcodeName(uint16_t opcode)
{
    static const std::map<uint16_t, const char*> kNames = {
        {kSetEventMask, "HCI_Set_Event_Mask"},
        {kReset, "HCI_Reset"},
        {kReadLocalVersion, "HCI_Read_Local_Version_Information"},
        {kReadLocalCommands, "HCI_Read_Local_Supported_Commands"},
        {kReadLocalFeatures, "HCI_Read_Local_Supported_Features"},
        {kReadLocalExtFeatures, "HCI_Read_Local_Extended_Features"},
        {kReadBufferSize, "HCI_Read_Buffer_Size"},
        {kReadBdAddr, "HCI_Read_BD_ADDR"},
        {kLeSetEventMask, "HCI_LE_Set_Event_Mask"},
        {kLeReadBufferSize, "HCI_LE_Read_Buffer_Size"},
        {kLeReadLocalFeatures, "HCI_LE_Read_Local_Supported_Features"},
        {kVendorReadVersion, "Vendor_Read_Version"},
    };
    auto it = kNames.find(opcode);
    if (it != kNames.end())
        return it->second;
    char buf[32];
    std::snprintf(buf, sizeof buf, "opcode 0x%04X", opcode);
    return buf;
}

std::string Describe(HciType type, ByteSpan p)
{
    char buf[160];
    switch (type) {
    case HciType::Command:
        std::snprintf(buf, sizeof buf, "CMD %s plen %u", OpcodeName(OpcodeOf(p)).c_str(),
                      p.size() > 2 ? p[2] : 0u);
        return buf;
    case HciType::Event:
        // Both decoded forms read up to byte 5, hence the minimum of 6. A shorter event gets the
        // generic line, which checks the size before each byte it prints.
        if (p.size() >= 6 && p[0] == kEvtCommandComplete) {
            std::snprintf(buf, sizeof buf, "EVT Command Complete %s status 0x%02X credits %u",
                          OpcodeName(GetLe16(p, 3)).c_str(), p[5], p[2]);
        } else if (p.size() >= 6 && p[0] == kEvtCommandStatus) {
            std::snprintf(buf, sizeof buf, "EVT Command Status %s status 0x%02X",
                          OpcodeName(GetLe16(p, 4)).c_str(), p[2]);
        } else {
            std::snprintf(buf, sizeof buf, "EVT 0x%02X plen %u", p.empty() ? 0u : p[0],
                          p.size() > 1 ? p[1] : 0u);
        }
        return buf;
    case HciType::Acl:
        // The top four bits of the first field are flags, so 0x2001 prints as handle 0x001.
        std::snprintf(buf, sizeof buf, "ACL handle 0x%03X len %zu", GetLe16(p, 0) & 0x0FFF,
                      p.size());
        return buf;
    case HciType::Sco:
        std::snprintf(buf, sizeof buf, "SCO len %zu", p.size());
        return buf;
    }
    return "?";
}

} // namespace sim::hci
