// Diagnostic decoders and the telemetry payload filter, on plain buffers: each input is an
// exact-size heap buffer so that a read past it is a sanitizer finding.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include <ntddk.h>
#include <kmhost/Sinks.h>

#include "DiagDecoders.h"

namespace {

using Bytes = std::vector<UCHAR>;

// A heap copy of exactly the given bytes.
std::unique_ptr<UCHAR[]> Exact(const Bytes& b)
{
    auto p = std::make_unique<UCHAR[]>(b.size() == 0 ? 1 : b.size());
    std::copy(b.begin(), b.end(), p.get());
    return p;
}

Bytes Header(Bytes body)
{
    Bytes p = {0x87, 0x80, 0x03};
    p.insert(p.end(), body.begin(), body.end());
    return p;
}

struct Rendered {
    LONG result;
    Bytes out; // the first `result` bytes
    bool untouchedAfter;
};

Rendered Render(const Bytes& payload, UCHAR kind, LONG length = -1)
{
    auto in = Exact(payload);
    std::vector<UCHAR> dest(TELEMETRY_RENDER_BUFFER_SIZE + 16, 0xCC);
    LONG n = FilterTelemetryPayload(in.get(), length < 0 ? LONG(payload.size()) : length,
                                    dest.data(), 0, kind);
    Rendered r{n, {}, true};
    if (n > 0)
        r.out.assign(dest.begin(), dest.begin() + n);
    for (size_t i = TELEMETRY_RENDER_BUFFER_SIZE; i < dest.size(); i++)
        r.untouchedAfter = r.untouchedAfter && dest[i] == 0xCC;
    return r;
}

TEST(FilterTelemetryPayload, RendersEachKindAsTheRecordTableSays)
{
    Bytes big(250, 0);
    for (size_t i = 0; i < big.size(); i++)
        big[i] = UCHAR(i);
    struct Case {
        const char* what;
        Bytes payload;
        UCHAR kind;
        LONG result;
        Bytes out;
    } cases[] = {
        {"system exception drops tag 0x41",
         Header({0x41, 0x01, 0xAA, 0x42, 0x02, 0xBB, 0xCC}),
         0,
         4,
         {0x42, 0x02, 0xBB, 0xCC}},
        {"performance drops 0x6F..0x72",
         Header({0x6F, 0x01, 0x00, 0x10, 0x01, 0x05}),
         5,
         3,
         {0x10, 0x01, 0x05}},
        {"element claiming more than remains", Header({0x42, 0x05, 0xBB}), 0, 0, {}},
        {"empty element is malformed", Header({0x42, 0x00, 0x43, 0x01, 0x01}), 0, 0, {}},
        // One byte left after a whole element: a tag without its length byte.
        {"one byte left", Header({0x42, 0x01, 0xBB, 0x43}), 0, 0, {}},
        {"one byte left, performance", Header({0x10, 0x01, 0x05, 0x11}), 5, 0, {}},
        {"non-fatal counters are not rendered", Header({0x01, 0x01, 0x06}), 6, 0, {}},
        {"debug exception is not rendered", Header({0x01, 0x01, 0x02}), 2, 0, {}},
        {"kind 10 is not rendered", Header({0x01, 0x01, 0x0A}), 10, 0, {}},
        {"connection copied whole", Header({0x01, 0x01, 0x03}), 3, 3, {0x01, 0x01, 0x03}},
        {"header only", Header({}), 1, 0, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Rendered r = Render(c.payload, c.kind);
        EXPECT_EQ(r.result, c.result);
        EXPECT_EQ(r.out, c.out);
        EXPECT_TRUE(r.untouchedAfter);
    }

    // A long fatal exception: the first 192 bytes after the header.
    Rendered r = Render(big, 1);
    ASSERT_EQ(r.result, 192);
    EXPECT_EQ(r.out, Bytes(big.begin() + 3, big.begin() + 3 + 192));
}

TEST(FilterTelemetryPayload, ShortOrMissingPayloadRendersNothing)
{
    // A length below the 3 header bytes once gave a negative copy length.
    for (LONG length : {0, 1, 2, -5}) {
        SCOPED_TRACE(length);
        Bytes payload = {0x87, 0x80};
        Rendered r = Render(payload, 1, length);
        EXPECT_EQ(r.result, 0);
        EXPECT_TRUE(r.untouchedAfter);
    }
    UCHAR dest[TELEMETRY_RENDER_BUFFER_SIZE];
    EXPECT_EQ(FilterTelemetryPayload(nullptr, 10, dest, 0, 1), 0);
}

TEST(FilterTelemetryPayload, NeverWritesPastTheDestination)
{
    // Longer than any vendor event carries: many elements of 200 bytes each, every one cut to
    // 192, would overrun 260 bytes uncapped.
    Bytes payload = {0x87, 0x80, 0x03};
    for (int i = 0; i < 5; i++) {
        payload.push_back(0x42);
        payload.push_back(200);
        payload.insert(payload.end(), 200, UCHAR(i));
    }
    Rendered r = Render(payload, 0);
    EXPECT_EQ(r.result, TELEMETRY_RENDER_BUFFER_SIZE);
    EXPECT_TRUE(r.untouchedAfter);
}

Bytes FseqReply(USHORT opcode, UCHAR plen, UCHAR type)
{
    Bytes e = {0x0E, plen, 0x01, UCHAR(opcode), UCHAR(opcode >> 8), 0x00};
    e.resize(size_t(plen) + 2, 0);
    if (e.size() > 6)
        e[6] = type;
    return e;
}

TEST(ParseFseqErrorInfo, DecodesBothReplyForms)
{
    struct Case {
        USHORT opcode;
        UCHAR plen;
        UCHAR type;
        NTSTATUS status;
        ULONG typeOut;
    } cases[] = {
        {0xFCA4, 17, 0, STATUS_SUCCESS, 0},      {0xFCA4, 17, 2, STATUS_UNSUCCESSFUL, 2},
        {0xFCB3, 77, 1, STATUS_SUCCESS, 1},      {0xFCB3, 77, 0, STATUS_SUCCESS, 0},
        {0xFCB3, 17, 1, STATUS_UNSUCCESSFUL, 0}, {0xFCA4, 77, 1, STATUS_UNSUCCESSFUL, 0},
        {0xFC05, 17, 1, STATUS_UNSUCCESSFUL, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.opcode << " plen " << int(c.plen));
        Bytes e = FseqReply(c.opcode, c.plen, c.type);
        auto in = Exact(e);
        ULONG type = 0xEEEE;
        EXPECT_EQ(ParseFseqErrorInfo(in.get(), &type), c.status);
        EXPECT_EQ(type, c.typeOut);
    }
    // Too short to carry an opcode: the type is left alone.
    Bytes shortReply = {0x0E, 0x03, 0x01, 0xA4, 0xFC};
    auto in = Exact(shortReply);
    ULONG type = 0xEEEE;
    EXPECT_EQ(ParseFseqErrorInfo(in.get(), &type), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(type, 0xEEEEu);
    EXPECT_EQ(ParseFseqErrorInfo(nullptr, &type), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(ParseFseqErrorInfo(in.get(), nullptr), STATUS_UNSUCCESSFUL);
}

TEST(TraceExceptionInfo, OnlyTheRecordsOwnLengthIsDecoded)
{
    Bytes record(73, 0);
    record[0] = 1;
    record[1] = 0x03; // bit 0 and bit 1 of the status word
    auto in = Exact(record);
    const auto* info = reinterpret_cast<const EXCEPTION_INFO*>(in.get());
    EXPECT_EQ(TraceExceptionInfo(info, 77), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(TraceExceptionInfo(nullptr, 73), STATUS_UNSUCCESSFUL);
    size_t before = kmhost::Sink().Traces().size();
    EXPECT_EQ(TraceExceptionInfo(info, 73), STATUS_SUCCESS);
    // Every field, then the type-1 bit fields.
    EXPECT_GT(kmhost::Sink().Traces().size() - before, 15u);
}

TEST(TraceHexDumpDefault, CapsTheDumpAndTruncatesTheText)
{
    Bytes data(2000, 0xAB);
    auto in = Exact(data);
    size_t before = kmhost::Sink().Traces().size();
    TraceHexDumpDefault("LBL", in.get(), ULONG(data.size()));
    const auto& traces = kmhost::Sink().Traces();
    ASSERT_EQ(traces.size(), before + 1);
    const std::string& text = traces.back().text;
    EXPECT_NE(text.find("LBL"), std::string::npos);
    EXPECT_NE(text.find("(1025)"), std::string::npos);
    // 341 whole bytes, then the digits of the 342nd.
    size_t groups = 0;
    for (size_t at = text.find("AB "); at != std::string::npos; at = text.find("AB ", at + 3))
        ++groups;
    EXPECT_EQ(groups, 341u);
    EXPECT_EQ(text.substr(text.size() - 3), " AB");
}

} // namespace
