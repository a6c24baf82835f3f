/*
 * Works out when transfers sharing one USB bus finish, in the scheduler's virtual time. Submit
 * splits a transfer into transactions, queues them by endpoint address and calls Pump, which lays
 * out what still fits in the current frame and moves cursor_ past it. Place spawns the caller's
 * callback at the computed end of the last transaction. If work is left, Pump has itself woken at
 * the next frame. Positions inside a frame are in bit times, everything else in 100 ns ticks.
 */
#include "sim/UsbBus.h"

#include <algorithm>
#include <cmath>

#include <kmhost/Scheduler.h>

namespace sim {

const char* ToString(UsbSpeed speed)
{
    return speed == UsbSpeed::High ? "high" : "full";
}

BusTiming BusTiming::Of(UsbSpeed speed)
{
    BusTiming t;
    if (speed == UsbSpeed::Full)
        return t;
    t.speed = UsbSpeed::High;
    t.bitNs = 1000.0 / 480.0;
    t.frameTicks = 1250; // 125 us microframe
    t.frameBits = 60000;
    t.syncBits = 32;
    t.eopBits = 8;
    t.sofEopBits = 40;
    t.ipdMin = 88;
    t.ipdNominal = 100;
    t.ipdMax = 192;
    t.turnMin = 8;
    t.turnNominal = 100;
    t.turnMax = 192;
    t.eofGuardBits = 560;
    return t;
}

double BusTiming::TokenBits(double stuffing) const
{
    // PID, address (7), endpoint (4), CRC5.
    return syncBits + 24 * (1 + stuffing) + eopBits;
}

double BusTiming::DataBits(size_t bytes, double stuffing) const
{
    // PID, payload, CRC16.
    return syncBits + (8 + 8 * double(bytes) + 16) * (1 + stuffing) + eopBits;
}

double BusTiming::HandshakeBits(double stuffing) const
{
    return syncBits + 8 * (1 + stuffing) + eopBits;
}

double BusTiming::SofBits(double stuffing) const
{
    // PID, frame number (11), CRC5.
    return syncBits + 24 * (1 + stuffing) + sofEopBits;
}

int64_t BusTiming::Ticks(double bits) const
{
    // Rounds up so that a transfer does not complete before its last bit. The small subtraction
    // absorbs floating-point error: 12 full-speed bits are 1000 ns and must give 10 ticks, not 11;
    // 13 bits give 11.
    return int64_t(std::ceil(bits * bitNs / 100.0 - 1e-9));
}

double TransactionBits(const BusTiming& t, TransactionKind kind, size_t bytes, Gaps g,
                       double stuffing)
{
    double token = t.TokenBits(stuffing);
    double ack = t.HandshakeBits(stuffing);
    // ipd separates two packets of the host, turn a change of sender. Without stuffing, a nominal
    // full-speed OUT of 64 bytes takes 35 + 4 + 547 + 6.5 + 19 + 4 = 615.5 bits, about 51 us.
    switch (kind) {
    case TransactionKind::Setup:
        return token + g.ipd + t.DataBits(8, stuffing) + g.turn + ack + g.ipd;
    case TransactionKind::Out:
        return token + g.ipd + t.DataBits(bytes, stuffing) + g.turn + ack + g.ipd;
    case TransactionKind::In:
        return token + g.turn + t.DataBits(bytes, stuffing) + g.turn + ack + g.ipd;
    case TransactionKind::NakPoll:
        return token + g.turn + ack + g.ipd;
    }
    return 0;
}

std::vector<std::pair<TransactionKind, size_t>> TransactionsOf(const TransferShape& s)
{
    std::vector<std::pair<TransactionKind, size_t>> out;
    TransactionKind dir = s.in ? TransactionKind::In : TransactionKind::Out;
    // With 0 the loop below would not advance and the modulo would divide by zero.
    size_t mp = std::max<size_t>(s.maxPacket, 1);
    auto packets = [&](size_t bytes, bool zlpWhenFull) {
        size_t left = bytes;
        do {
            size_t n = std::min(left, mp);
            out.emplace_back(dir, n);
            left -= n;
        } while (left > 0);
        // With maxPacket 64 and a 256-byte buffer, 128 bytes go as 64, 64, 0, while 130 bytes go
        // as 64, 64, 2, where the short packet already marks the end.
        if (zlpWhenFull && bytes > 0 && bytes % mp == 0)
            out.emplace_back(dir, 0);
    };
    if (s.cls == EndpointClass::Control) {
        // An 18-byte control read with maxPacket 8 becomes Setup 8, In 8, In 8, In 2, Out 0.
        out.emplace_back(TransactionKind::Setup, 8);
        if (s.controlData && s.bytes > 0)
            packets(s.bytes, false);
        // The status stage runs the other way: IN after a write or no data, OUT after a read.
        bool readData = s.controlData && s.bytes > 0 && s.in;
        out.emplace_back(readData ? TransactionKind::Out : TransactionKind::In, 0);
        return out;
    }
    packets(s.bytes, s.in && s.bytes < s.requested);
    return out;
}

UsbBus::UsbBus(UsbSpeed speed, BusModel model, uint64_t seed)
    : timing_(BusTiming::Of(speed)), model_(model), rng_(seed ^ 0x5553422042555321ULL)
{
}

Gaps UsbBus::Draw()
{
    if (!model_.jitter)
        return {timing_.ipdNominal, timing_.turnNominal};
    std::uniform_real_distribution<double> ipd(timing_.ipdMin, timing_.ipdMax);
    std::uniform_real_distribution<double> turn(timing_.turnMin, timing_.turnMax);
    double a = ipd(rng_);
    return {a, turn(rng_)};
}

int64_t UsbBus::PeriodFrames(uint8_t interval) const
{
    if (timing_.speed == UsbSpeed::Full)
        return std::max<int64_t>(interval, 1);
    // High speed: 2^(bInterval-1) microframes.
    int e = std::clamp<int>(interval, 1, 16) - 1;
    return int64_t(1) << e;
}

// Creates a queue with no transfer, so that Pump can ask polled_ about it. It wakes nothing
// itself: idle polls take bus time only in frames where Pump runs anyway.
void UsbBus::AddInterruptEndpoint(uint8_t address, uint8_t interval, uint16_t maxPacket)
{
    Queue& q = queues_[address];
    q.address = address;
    q.interval = interval;
    q.maxPacket = maxPacket;
    q.periodic = true;
}

void UsbBus::Submit(uint8_t address, uint8_t interval, int pipeTag, const TransferShape& shape,
                    std::function<void()> done)
{
    Queue& q = queues_[address];
    q.address = address;
    q.interval = interval;
    q.maxPacket = shape.maxPacket;
    q.periodic = shape.cls == EndpointClass::Interrupt;
    q.transfers.push_back(
        Transfer{pipeTag, kmhost::Sched().Now(), TransactionsOf(shape), 0, std::move(done)});
    Pump();
}

int64_t UsbBus::IdleTransferTicks(const TransferShape& shape) const
{
    double bits = timing_.SofBits() + timing_.ipdNominal;
    for (auto [kind, n] : TransactionsOf(shape))
        bits += TransactionBits(timing_, kind, n, {timing_.ipdNominal, timing_.turnNominal});
    return timing_.Ticks(bits);
}

void UsbBus::NoteBusy(double beginBits, double endBits, int pipe)
{
    int64_t base = frame_ * timing_.frameTicks;
    int64_t b = base + int64_t(std::floor(beginBits * timing_.bitNs / 100.0));
    int64_t e = base + timing_.Ticks(endBits);
    // Starts round down and ends round up, so back-to-back transactions of one pipe touch or
    // overlap and merge into one span.
    if (!busy_.empty() && busy_.back().pipe == pipe && b <= busy_.back().end) {
        busy_.back().end = std::max(busy_.back().end, e);
        return;
    }
    busy_.push_back({b, e, pipe});
}

// One transaction of the queue's first transfer, when it fits before `limit`.
bool UsbBus::Place(Queue& q, double limit)
{
    Transfer& t = q.transfers.front();
    auto [kind, n] = t.txns[t.next];
    // Drawn on every attempt, so with jitter a transaction that did not fit gets new gaps next
    // time.
    Gaps g = Draw();
    double bits = TransactionBits(timing_, kind, n, g);
    if (cursor_ + bits > limit)
        return false;
    NoteBusy(cursor_, cursor_ + bits, t.pipe);
    cursor_ += bits;
    if (++t.next < t.txns.size())
        return true;
    int64_t end = frame_ * timing_.frameTicks + timing_.Ticks(cursor_);
    queued_.push_back({t.submitted, end, t.pipe});
    // The callback must be moved out before pop_front destroys the transfer.
    kmhost::Sched().SpawnAt(end, "usb-completion", DISPATCH_LEVEL, std::move(t.done));
    q.transfers.pop_front();
    return true;
}

void UsbBus::ScheduleFrame(int64_t frame)
{
    if (scheduledFrame_ >= 0 && scheduledFrame_ <= frame)
        return;
    scheduledFrame_ = frame;
    kmhost::Sched().SpawnAt(frame * timing_.frameTicks, "usb-frame", DISPATCH_LEVEL, [this, frame] {
        // Cleared before Pump runs; otherwise its request for the next frame would be dropped, as
        // this wake would still look pending.
        if (scheduledFrame_ == frame)
            scheduledFrame_ = -1;
        Pump();
    });
}

// Lays out what fits of the queued work in the current frame, from now on.
void UsbBus::Pump()
{
    int64_t now = kmhost::Sched().Now();
    int64_t frame = now / timing_.frameTicks;
    // At full speed, tick 25000 is 5000 ticks into frame 2, which is bit 6000.
    double nowBits = double(now - frame * timing_.frameTicks) * 100.0 / timing_.bitNs;
    if (frame != frame_) {
        frame_ = frame;
        cursor_ = timing_.SofBits() + timing_.ipdNominal;
        // Woken after the frame began: its periodic part has passed unseen.
        periodicDone_ = nowBits > cursor_;
    }
    // Time already gone cannot be used, and placed work stays: a transfer submitted at bit 1000
    // with the cursor at 6000 starts at 6000.
    cursor_ = std::max(cursor_, nowBits);
    double limit = timing_.frameBits - timing_.eofGuardBits;

    if (!periodicDone_) {
        periodicDone_ = true;
        for (auto& [address, q] : queues_) {
            if (!q.periodic || frame % PeriodFrames(q.interval) != 0)
                continue;
            if (!q.transfers.empty()) {
                // One transaction per poll: three packets at full-speed interval 1 need three
                // frames. One that does not fit waits for the endpoint's next due frame.
                Place(q, limit);
            } else if (polled_ && polled_(address)) {
                // A NAKed poll uses up frame time but is not reported to NoteBusy.
                double bits = TransactionBits(timing_, TransactionKind::NakPoll, 0, Draw());
                if (cursor_ + bits <= limit)
                    cursor_ += bits;
            }
        }
    }

    // Control and bulk: one transaction per endpoint in turn.
    for (bool progress = true; progress;) {
        progress = false;
        std::vector<Queue*> order;
        for (auto& [address, q] : queues_) {
            if (!q.periodic && !q.transfers.empty())
                order.push_back(&q);
        }
        // Starts after the endpoint served last: with 0x00, 0x02 and 0x82 waiting and roundRobin_
        // at 0x03, the order is 0x82, 0x00, 0x02.
        std::stable_partition(order.begin(), order.end(),
                              [this](Queue* q) { return q->address >= roundRobin_; });
        for (Queue* q : order) {
            if (q->transfers.empty())
                continue;
            // A refusal does not end the pass, since a shorter transaction on another endpoint may
            // still fit.
            if (Place(*q, limit)) {
                progress = true;
                roundRobin_ = uint8_t(q->address + 1);
            }
        }
    }

    for (auto& [address, q] : queues_) {
        if (!q.transfers.empty()) {
            ScheduleFrame(frame + 1);
            break;
        }
    }
}

} // namespace sim
