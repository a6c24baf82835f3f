// A peer driver in the machine that shares the controller and carries out product resets: it
// watches the product-reset device interface, queries the interface from the filter device with
// an interface-query IRP through the stack, exchanges capabilities, completes the exchange, and
// answers reset requests (takes or rejects them, then sends its verdict) as scripted.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "sim/Timeline.h"

// Kit headers after the standard ones: they define names the standard headers use.
#include <ntddk.h>
#include <wdf.h>

#include "ProductReset.h"

namespace sim {

struct PeerCapability {
    uint32_t id = 0;
    uint8_t value = 0;
};

class PeerDriver {
  public:
    // `resetProduct` takes the controller off the bus and back, as the peer's reset does.
    PeerDriver(Timeline& log, std::function<void()> resetProduct);
    ~PeerDriver();
    PeerDriver(const PeerDriver&) = delete;
    PeerDriver& operator=(const PeerDriver&) = delete;

    static std::vector<PeerCapability> DefaultCapabilities();

    // Each starts on a logical thread of its own (call from the host or from the world).
    // Watches the interface (those present included) and attaches to every one that arrives.
    void Arrive(std::vector<PeerCapability> offer = DefaultCapabilities());
    // Releases the interface and stops watching.
    void Leave();
    // A new exchange with these entries on the attached link, completed when 10 is agreed.
    void Exchange(std::vector<PeerCapability> offer);
    void Pause();
    void Restart();

    // Verdict on later reset requests: 0 resets the product; otherwise the refusal's reason
    // (capability 10 at 2) or status (at 1). The verdict follows a request after `delayMs`.
    void SetRefusal(uint32_t code) { refusal_ = code; }
    void SetVerdictDelay(uint32_t delayMs) { verdictDelayMs_ = delayMs; }
    // Non-zero: the reset request itself is rejected with this result.
    void SetRejection(uint32_t code) { rejection_ = code; }

    // What happened.
    bool Present() const { return present_; }
    bool Attached() const { return attached_; }
    int Queries() const { return queries_; }
    NTSTATUS LastQueryStatus() const { return lastQuery_; }
    int Exchanges() const { return exchanges_; }
    const std::vector<PeerCapability>& LastAnswers() const { return answers_; }
    uint32_t LastResult() const { return lastResult_; }
    int ResetRequests() const { return resetRequests_; }
    int Responses() const { return responses_; }
    int ProductResets() const { return productResets_; }

  private:
    static NTSTATUS OnInterfaceChange(PVOID notification, PVOID context);
    static ULONG OnCommand(PVOID context, PULONG command, ULONG inputLength, PVOID input,
                           ULONG outputLength, PVOID output);
    void Attach(const std::string& link);
    void Detach(const char* why);
    void RunExchange(const std::vector<PeerCapability>& offer);
    void Control(ULONG type);
    ULONG Call(ULONG type, ULONG inputLength, PVOID input, ULONG outputLength, PVOID output);
    void Verdict(uint8_t version);
    void Log(const std::string& text);

    Timeline& log_;
    std::function<void()> resetProduct_;
    std::vector<PeerCapability> offer_;
    PVOID notification_ = nullptr;
    PRODUCT_RESET_INTERFACE record_{};
    std::string link_;
    bool present_ = false;
    bool attached_ = false;
    uint8_t agreed10_ = 0;
    uint32_t refusal_ = 0;
    uint32_t rejection_ = 0;
    uint32_t verdictDelayMs_ = 100;
    int queries_ = 0;
    NTSTATUS lastQuery_ = STATUS_PENDING;
    int exchanges_ = 0;
    std::vector<PeerCapability> answers_;
    uint32_t lastResult_ = 0;
    int resetRequests_ = 0;
    int responses_ = 0;
    int productResets_ = 0;
    uint64_t generation_ = 0; // a leave ends what the peer had started
};

// Queries the product-reset interface from the top of a device's stack, as a peer driver does
// (IRP_MN_QUERY_INTERFACE, waited for). PASSIVE_LEVEL, on a logical thread.
NTSTATUS QueryProductResetInterface(PDEVICE_OBJECT device, PRODUCT_RESET_INTERFACE* record);

} // namespace sim
