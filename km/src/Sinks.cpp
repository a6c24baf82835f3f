// Where the driver's outputs land: the sink object itself (event log, ETW events, trace messages).
#include <cstdio>
#include <string>

#include "Internal.h"
#include "kmhost/Sinks.h"

namespace kmhost {

void Sinks::AddTrace(TraceMessage m)
{
    if (echo_) {
        fprintf(stderr, "[%lld.%07lld %s] %s %u/0x%X: %s\n",
                static_cast<long long>(m.time / 10'000'000),
                static_cast<long long>(m.time % 10'000'000), m.thread.c_str(), m.log.c_str(),
                m.level, m.flags, m.text.c_str());
    }
    traces_.push_back(std::move(m));
}

void Sinks::Clear()
{
    eventLog_.clear();
    etw_.clear();
    traces_.clear();
}

Sinks& Sink()
{
    static Sinks* sinks = [] {
        auto* s = new Sinks;
        km::AddResetHook([s] { s->Clear(); });
        return s;
    }();
    return *sinks;
}

} // namespace kmhost
