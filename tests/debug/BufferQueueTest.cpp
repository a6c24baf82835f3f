// BufferQueue: the ring of packet references that a debug-interface reader without a pending read
// is served from.
#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include <kmhost/Kernel.h>
#include <kmhost/Scheduler.h>
#include <ntddk.h>
#include <wdf.h>

#include "DbgDevIfc.h"

namespace {

// Drives a BufferQueue through create, push, pop, flush and destroy on a simulated kernel thread,
// and judges who holds each reference by watching packets die. Every packet stores an int tag, and
// CountDestroy appends that tag to the vector gDestroyed points at once the last reference is
// gone. The tests can therefore read which packets were released and in what order. SetUp has to
// set the pointer before a packet is made, because the callback has no other way to reach the
// fixture.
std::vector<int>* gDestroyed;

VOID CountDestroy(WDFOBJECT Object)
{
    size_t size = 0;
    auto* tag = static_cast<int*>(WdfMemoryGetBuffer((WDFMEMORY)Object, &size));
    gDestroyed->push_back(*tag);
}

class BufferQueueTest : public ::testing::Test {
  protected:
    void SetUp() override
    {
        kmhost::ResetKernel(3);
        gDestroyed = &destroyed_;
    }
    void TearDown() override { gDestroyed = nullptr; }

    // done is set only after fn returns, so a body that blocks for good fails here instead of
    // passing unnoticed. A failed ASSERT inside fn leaves fn alone and still counts as done.
    void Run(std::function<void()> fn)
    {
        bool done = false;
        kmhost::Sched().Spawn("test", PASSIVE_LEVEL, [&] {
            fn();
            done = true;
        });
        kmhost::Sched().RunUntilIdle();
        ASSERT_TRUE(done);
    }

    // A packet as the queue's pushers hand it over: a memory object with one reference for the
    // queue, the creator's own reference dropped by deleting it.
    WDFMEMORY Packet(int tag)
    {
        WDF_OBJECT_ATTRIBUTES attributes;
        WDF_OBJECT_ATTRIBUTES_INIT(&attributes);
        attributes.EvtDestroyCallback = CountDestroy;
        WDFMEMORY memory = nullptr;
        PVOID buffer = nullptr;
        EXPECT_EQ(
            WdfMemoryCreate(&attributes, NonPagedPoolNx, 'tseT', sizeof(int), &memory, &buffer),
            STATUS_SUCCESS);
        *static_cast<int*>(buffer) = tag;
        // The reference must come before the delete. The count then goes from 1 to 2 and back to
        // 1, and the memory lives on; the other way round the delete would destroy it at once.
        WdfObjectReference(memory);
        WdfObjectDelete(memory);
        return memory;
    }

    int TagOf(WDFOBJECT o) { return *static_cast<int*>(WdfMemoryGetBuffer((WDFMEMORY)o, nullptr)); }

    std::vector<int> destroyed_;
};

TEST_F(BufferQueueTest, FullQueueDropsTheOldestAndKeepsOrderAcrossTheWrap)
{
    Run([&] {
        BufferQueue* q = nullptr;
        ASSERT_EQ(BufferQueueCreate(&q, 10), STATUS_SUCCESS);
        // Pushes 11 and 12 find all ten slots taken. They still succeed, at the cost of packets 1
        // and 2.
        for (int i = 1; i <= 12; ++i)
            ASSERT_EQ(BufferQueuePush(q, Packet(i), ULONG64(i)), STATUS_SUCCESS);
        EXPECT_EQ(q->Count, 10u);
        EXPECT_EQ(destroyed_, (std::vector<int>{1, 2})) << "the first two were released";
        // Pops and pushes that wrap Head and Tail keep push order.
        for (int expected = 3; expected <= 30; ++expected) {
            WDFOBJECT o = nullptr;
            ULONG64 length = 0;
            ASSERT_EQ(BufferQueuePop(q, &o, &length), STATUS_SUCCESS);
            EXPECT_EQ(TagOf(o), expected);
            EXPECT_EQ(length, ULONG64(expected));
            WdfObjectDereference(o);
            // Popping 3 pushes 13, and so on until popping 20 pushes 30. The last ten pops, 21 to
            // 30, then drain the ring.
            if (expected + 10 <= 30) {
                ASSERT_EQ(BufferQueuePush(q, Packet(expected + 10), ULONG64(expected + 10)),
                          STATUS_SUCCESS);
            }
        }
        EXPECT_TRUE(BufferQueueIsEmpty(q));
        WDFOBJECT o = nullptr;
        ULONG64 length = 7;
        EXPECT_EQ(BufferQueuePop(q, &o, &length), STATUS_SOURCE_ELEMENT_EMPTY);
        EXPECT_EQ(length, 7u) << "an empty pop changes nothing";
        EXPECT_EQ(q->Count, 0u);
        BufferQueueDestroy(q);
    });
    // Two packets fell to the overflow and 28 were dereferenced after their pop; destroying the
    // empty queue adds none.
    EXPECT_EQ(destroyed_.size(), 30u);
}

TEST_F(BufferQueueTest, FlushReleasesOldestFirstAndTheQueueStaysUsable)
{
    Run([&] {
        BufferQueue* q = nullptr;
        ASSERT_EQ(BufferQueueCreate(&q, 4), STATUS_SUCCESS);
        for (int i = 1; i <= 6; ++i)
            BufferQueuePush(q, Packet(i), 1);
        // Forgets packets 1 and 2, which the overflow released, so that the next check sees the
        // flush alone.
        destroyed_.clear();
        BufferQueueFlush(q);
        EXPECT_EQ(destroyed_, (std::vector<int>{3, 4, 5, 6}));
        EXPECT_EQ(q->Count, 0u);
        EXPECT_EQ(q->Head, 0u);
        EXPECT_EQ(q->Tail, 0u);
        BufferQueuePush(q, Packet(9), 1);
        EXPECT_FALSE(BufferQueueIsEmpty(q));
        BufferQueueDestroy(q); // releases the last one
        EXPECT_EQ(destroyed_.back(), 9);
    });
}

TEST_F(BufferQueueTest, BadArgumentsAndFailedAllocations)
{
    Run([&] {
        BufferQueue* q = reinterpret_cast<BufferQueue*>(1);
        EXPECT_EQ(BufferQueueCreate(&q, 0), STATUS_INVALID_PARAMETER);
        EXPECT_EQ(BufferQueueCreate(nullptr, 10), STATUS_INVALID_PARAMETER);
        EXPECT_TRUE(BufferQueueIsEmpty(nullptr));
        WDFMEMORY refused = Packet(1);
        EXPECT_EQ(BufferQueuePush(nullptr, refused, 1), STATUS_INVALID_PARAMETER);
        // The caller still owns the packet after a refused push, and this drop destroys it.
        WdfObjectDereference(refused);
        ASSERT_EQ(BufferQueueCreate(&q, 2), STATUS_SUCCESS);
        EXPECT_EQ(BufferQueuePush(q, nullptr, 1), STATUS_INVALID_PARAMETER);
        EXPECT_EQ(BufferQueuePop(q, nullptr, nullptr), STATUS_INVALID_PARAMETER);
        BufferQueueDestroy(q);
        BufferQueueDestroy(nullptr);
        BufferQueueFlush(nullptr);
        // The header or the ring cannot be had: nothing stays allocated.
        for (int failAt = 1; failAt <= 2; ++failAt) {
            kmhost::Kernel().FailAllocationsAfter(failAt);
            // The non-null start value shows that a failed create writes nullptr itself.
            BufferQueue* r = reinterpret_cast<BufferQueue*>(1);
            EXPECT_EQ(BufferQueueCreate(&r, 8), STATUS_INSUFFICIENT_RESOURCES);
            EXPECT_EQ(r, nullptr);
            kmhost::Kernel().StopFailingAllocations();
        }
    });
    EXPECT_TRUE(kmhost::Kernel().PoolLeaks().empty());
    EXPECT_EQ(destroyed_.size(), 1u) << "the refused push left the reference to the caller";
}

} // namespace
