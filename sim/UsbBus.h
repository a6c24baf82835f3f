// The USB 2.0 bus below one device: frames (full speed, 1 ms) or microframes (high speed,
// 125 us), each starting with its SOF; periodic (interrupt) transactions at the start of the
// frames their bInterval polls, then control and bulk round robin in what is left, up to the
// end-of-frame guard. A transaction costs its packets' wire time: sync, PID, fields, data, CRC,
// bit stuffing at the random-data average, EOP, inter-packet gaps and bus turnarounds, and the
// handshake. One bus for all pipes: transfers on different pipes share its time.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <random>
#include <vector>

namespace sim {

enum class UsbSpeed { Full, High };
const char* ToString(UsbSpeed speed);

// Wire constants of one speed, in bit times unless named otherwise.
struct BusTiming {
    UsbSpeed speed = UsbSpeed::Full;
    double bitNs = 1000.0 / 12.0; // 12 Mbit/s
    int64_t frameTicks = 10000;   // 100 ns units: 1 ms
    double frameBits = 12000;
    double syncBits = 8;
    double eopBits = 3;    // SE0 for two bits, then J
    double sofEopBits = 3; // high speed ends its SOF with a longer EOP
    // Gap a transmitter leaves between two packets of its own (host: token then data, or the
    // handshake then the next token).
    double ipdMin = 2, ipdNominal = 4, ipdMax = 6.5;
    // Bus turnaround: end of one side's packet to the start of the other side's answer.
    double turnMin = 2, turnNominal = 6.5, turnMax = 7.5;
    // No transaction may run into the last bits of a frame (EOF1).
    double eofGuardBits = 32;
    // Stuffed bits per stuffable bit: one after every six ones, so one in 126 on random data;
    // one in six at worst.
    static constexpr double kAverageStuffing = 1.0 / 126.0;
    static constexpr double kWorstStuffing = 1.0 / 6.0;

    static BusTiming Of(UsbSpeed speed);

    // Packets on the wire, with a stuffing rate applied to the stuffable bits (PID to CRC).
    double TokenBits(double stuffing = kAverageStuffing) const;
    double DataBits(size_t bytes, double stuffing = kAverageStuffing) const;
    double HandshakeBits(double stuffing = kAverageStuffing) const;
    double SofBits(double stuffing = kAverageStuffing) const;
    int64_t Ticks(double bits) const; // bits to 100 ns units, rounded up
};

enum class TransactionKind {
    Setup,   // SETUP token, 8-byte DATA0, ACK
    Out,     // OUT token, DATAx, ACK
    In,      // IN token, DATAx from the device, ACK from the host
    NakPoll, // IN token answered with NAK: a poll that found nothing
};

// The gaps a transaction is built with (nominal, or drawn within their bounds).
struct Gaps {
    double ipd;
    double turn;
};

// Wire time of one transaction carrying `bytes`, in bit times: its packets, the gaps inside it
// and the host's gap before the next transaction.
double TransactionBits(const BusTiming& t, TransactionKind kind, size_t bytes, Gaps gaps,
                       double stuffing = BusTiming::kAverageStuffing);

// Options of the bus model.
struct BusModel {
    bool jitter = true; // gaps drawn within their bounds from the world's seed
    static BusModel FullSpeed() { return {}; }
    static BusModel Nominal() { return {false}; }
};

enum class EndpointClass { Control, Interrupt, Bulk };

// What a transfer is made of, for a pipe with `maxPacket`.
struct TransferShape {
    EndpointClass cls = EndpointClass::Bulk;
    bool in = false;
    uint16_t maxPacket = 64;
    size_t bytes = 0;
    size_t requested = 0;     // IN: the buffer; a full last packet below it needs a ZLP
    bool controlData = false; // control only: a data stage of `bytes`
};
std::vector<std::pair<TransactionKind, size_t>> TransactionsOf(const TransferShape& shape);

class UsbBus {
  public:
    struct Span {
        int64_t begin;
        int64_t end;
        int pipe; // the caller's tag of the endpoint
    };

    UsbBus(UsbSpeed speed, BusModel model, uint64_t seed);

    const BusTiming& Timing() const { return timing_; }
    UsbSpeed Speed() const { return timing_.speed; }

    // Queues a transfer on endpoint `address` (interrupt endpoints polled every `interval`
    // frames, bInterval as the descriptor has it); `done` runs as its own logical thread when
    // the last transaction has ended on the wire.
    void Submit(uint8_t address, uint8_t interval, int pipeTag, const TransferShape& shape,
                std::function<void()> done);
    // Interrupt endpoints with a read posted but no data: polled (and NAKed) in their frames.
    void SetPollCheck(std::function<bool(uint8_t address)> polled) { polled_ = std::move(polled); }
    void AddInterruptEndpoint(uint8_t address, uint8_t interval, uint16_t maxPacket);

    // Time the bus carried data (NAKed polls and SOFs left out), merged per pipe tag.
    const std::vector<Span>& Busy() const { return busy_; }
    // Each transfer from its submission to its completion: waits for a frame or a poll included.
    const std::vector<Span>& Queued() const { return queued_; }

    // The wire time a transfer takes on an idle bus from the start of a frame.
    int64_t IdleTransferTicks(const TransferShape& shape) const;

  private:
    struct Transfer {
        int pipe;
        int64_t submitted;
        std::vector<std::pair<TransactionKind, size_t>> txns;
        size_t next = 0;
        std::function<void()> done;
    };
    struct Queue {
        uint8_t address = 0;
        uint8_t interval = 1;
        uint16_t maxPacket = 0;
        bool periodic = false;
        std::deque<Transfer> transfers;
    };

    void Pump();
    void ScheduleFrame(int64_t frame);
    bool Place(Queue& q, double limit);
    int64_t PeriodFrames(uint8_t interval) const;
    Gaps Draw();
    void NoteBusy(double beginBits, double endBits, int pipe);

    BusTiming timing_;
    BusModel model_;
    std::mt19937_64 rng_;
    std::map<uint8_t, Queue> queues_;
    std::function<bool(uint8_t)> polled_;
    int64_t frame_ = -1; // the frame the cursor is in
    double cursor_ = 0;  // bits into that frame committed so far
    bool periodicDone_ = false;
    int64_t scheduledFrame_ = -1; // a pump waits at the start of this frame
    uint8_t roundRobin_ = 0;      // next async endpoint to serve
    std::vector<Span> busy_;
    std::vector<Span> queued_;
};

} // namespace sim
