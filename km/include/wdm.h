// Kernel (WDM) declarations: IRQL, events, spin locks, pool, IRPs, device and driver objects, PnP, power,
// error log, bug-check callbacks, ETW, registry and file I/O.
#pragma once
#include "ntdef.h"
#include "ntstatus.h"

// ---------------------------------------------------------------- IRQL
#define PASSIVE_LEVEL 0
// Levels are plain ordered numbers, so code compares them with less-than and greater-than.
// PASSIVE_LEVEL and this name are both 0.
#define LOW_LEVEL 0
#define APC_LEVEL 1
// By WDM rule a thread at or above this level may not block or touch pageable memory. The
// DPC-raising and spin-lock calls declared below move the caller here.
#define DISPATCH_LEVEL 2
#define CMCI_LEVEL 5
#define CLOCK_LEVEL 13
#define IPI_LEVEL 14
// Shares the value 14 with IPI_LEVEL, just as PROFILE_LEVEL and HIGH_LEVEL share 15. A switch that
// lists both names of a pair does not compile.
#define POWER_LEVEL 14
#define PROFILE_LEVEL 15
#define HIGH_LEVEL 15

// KernelMode is 0, so a zero-filled mode field means a kernel-mode requester. Code that builds
// requests for user callers has to set UserMode explicitly.
typedef enum _MODE { KernelMode, UserMode, MaximumMode } MODE;

// These names are declared ahead of their bodies because the structures and callback types further
// down point at each other.
typedef struct _DEVICE_OBJECT DEVICE_OBJECT, *PDEVICE_OBJECT;
typedef struct _DRIVER_OBJECT DRIVER_OBJECT, *PDRIVER_OBJECT;
typedef struct _IRP IRP, *PIRP;
typedef struct _FILE_OBJECT FILE_OBJECT, *PFILE_OBJECT;
typedef struct _MDL MDL, *PMDL;
// The thread and process types stay incomplete in this header. Code including it can pass the
// pointers around and compare them but cannot read through them.
typedef struct _KTHREAD* PKTHREAD;
typedef struct _ETHREAD* PETHREAD;
typedef struct _EPROCESS* PEPROCESS;
typedef struct _KPROCESS* PKPROCESS;
typedef PVOID PSECURITY_DESCRIPTOR;
typedef ULONG SECURITY_INFORMATION;

// ---------------------------------------------------------------- dispatcher objects
// Opaque slots of their Windows size: they may sit at odd addresses inside packed contexts, so km keeps the
// synchronisation state they stand for out of line, keyed by address.
typedef struct _KEVENT {
  // Three 64-bit words give the 24 bytes that structures embedding an event rely on. The words
  // carry no named fields, so state has to be reached through the Ke event calls. A byte copy of
  // an event to another address is not the same event.
  ULONG64 Opaque[3];
} KEVENT, *PKEVENT, *PRKEVENT;
static_assert(sizeof(KEVENT) == 24, "KEVENT x64 size");

typedef struct _KSEMAPHORE {
  ULONG64 Opaque[4];
} KSEMAPHORE, *PKSEMAPHORE, *PRKSEMAPHORE;

// KMUTEX is a second name for this structure, so both pointer types are interchangeable to the
// compiler.
typedef struct _KMUTANT {
  ULONG64 Opaque[7];
} KMUTANT, *PKMUTANT, KMUTEX, *PKMUTEX, *PRKMUTEX;

// Fast and guarded mutexes are one type here. The compiler therefore cannot notice one being
// passed to a function meant for the other.
typedef struct _FAST_MUTEX {
  ULONG64 Opaque[7];
} FAST_MUTEX, *PFAST_MUTEX, KGUARDED_MUTEX, *PKGUARDED_MUTEX;

typedef struct _KTIMER {
  ULONG64 Opaque[8];
} KTIMER, *PKTIMER, *PRKTIMER;

typedef ULONG_PTR KSPIN_LOCK;
typedef KSPIN_LOCK* PKSPIN_LOCK;

// The release call receives just this handle and not the lock, so the handle must carry what is
// needed to find the lock and restore the old IRQL. It has to stay alive and in place from acquire
// to release.
typedef struct _KLOCK_QUEUE_HANDLE {
  ULONG64 LockQueue[2];
  KIRQL OldIrql;
} KLOCK_QUEUE_HANDLE, *PKLOCK_QUEUE_HANDLE;

// Declared before its body because the callback type takes a pointer to the structure while the
// structure stores a pointer to the callback.
typedef struct _KDPC KDPC, *PKDPC, *PRKDPC;
typedef VOID KDEFERRED_ROUTINE(struct _KDPC* Dpc, PVOID DeferredContext, PVOID SystemArgument1,
                               PVOID SystemArgument2);
typedef KDEFERRED_ROUTINE* PKDEFERRED_ROUTINE;
// Unlike the dispatcher objects above, this one exposes its fields. The first four fill 8 bytes
// and seven 8-byte members follow, which gives the 64 bytes checked below. Reordering or widening
// a field breaks that layout.
struct _KDPC {
  UCHAR Type;
  UCHAR Importance;
  USHORT Number;
  ULONG Reserved0;
  SINGLE_LIST_ENTRY DpcListEntry;
  KAFFINITY ProcessorHistory;
  PKDEFERRED_ROUTINE DeferredRoutine;
  // Supplied when the DPC is initialised and the same for each run. The two system arguments next
  // to it are supplied at queue time by KeInsertQueueDpc, so they can differ between runs.
  PVOID DeferredContext;
  PVOID SystemArgument1;
  PVOID SystemArgument2;
  PVOID DpcData;
};
static_assert(sizeof(KDPC) == 64, "KDPC x64 size");

// A notification event stays signalled until it is cleared and releases all its waiters. A
// synchronization event releases one waiter and resets itself. Swapping the types can lose
// wake-ups or let extra waiters through.
typedef enum _EVENT_TYPE { NotificationEvent, SynchronizationEvent } EVENT_TYPE;
typedef enum _TIMER_TYPE { NotificationTimer, SynchronizationTimer } TIMER_TYPE;
typedef enum _KWAIT_REASON {
  Executive,
  FreePage,
  PageIn,
  PoolAllocation,
  DelayExecution,
  Suspended,
  UserRequest,
  WrExecutive,
  // Set by hand because the reasons between WrExecutive, which is 7, and this limit are not
  // listed. New entries need explicit numbers to keep their Windows values.
  MaximumWaitReason = 41
} KWAIT_REASON;
// WaitAll is 0 and WaitAny is 1, so passing FALSE or a zeroed value asks for every object to be
// signalled and not for the first one.
typedef enum _WAIT_TYPE { WaitAll, WaitAny, WaitNotification, WaitDequeue } WAIT_TYPE;
typedef LONG KPRIORITY;
#define IO_NO_INCREMENT 0
#define IO_SERIAL_INCREMENT 2
#define IO_KEYBOARD_INCREMENT 6
#define IO_SOUND_INCREMENT 8
#define EVENT_INCREMENT 1
#define SEMAPHORE_INCREMENT 1
#define LOW_REALTIME_PRIORITY 16
#define HIGH_PRIORITY 31
// By WDM contract, a multiple wait on more objects than this needs a caller-supplied wait block
// array. Up to three objects it may be NULL.
#define THREAD_WAIT_OBJECTS 3

typedef struct _KWAIT_BLOCK {
  ULONG64 Opaque[6];
} KWAIT_BLOCK, *PKWAIT_BLOCK;

// ---------------------------------------------------------------- pool
typedef enum _POOL_TYPE {
  // This value, NonPagedPoolExecute and NonPagedPoolBase are all 0, so a test cannot tell which
  // name the caller used. The numbers combine as bits: 1 is paged, 4 cache aligned, 32 session and
  // 512 no-execute. NonPagedPoolNxCacheAligned is 512 + 4 = 516.
  NonPagedPool = 0,
  NonPagedPoolExecute = 0,
  PagedPool = 1,
  NonPagedPoolMustSucceed = 2,
  DontUseThisType = 3,
  NonPagedPoolCacheAligned = 4,
  PagedPoolCacheAligned = 5,
  NonPagedPoolCacheAlignedMustS = 6,
  MaxPoolType = 7,
  NonPagedPoolBase = 0,
  NonPagedPoolSession = 32,
  PagedPoolSession = 33,
  NonPagedPoolNx = 512,
  NonPagedPoolNxCacheAligned = 516,
  NonPagedPoolSessionNx = 544
} POOL_TYPE;

// A separate numbering from POOL_TYPE, and the two must not be mixed. PagedPool is 1, but 1 as a
// flag means POOL_FLAG_USE_QUOTA, while paged pool as a flag is 0x100. Both are integers once
// converted, so the compiler may accept the mistake.
typedef ULONG64 POOL_FLAGS;
#define POOL_FLAG_REQUIRED_START 0x0000000000000001ULL
#define POOL_FLAG_USE_QUOTA 0x0000000000000001ULL
// ExAllocatePool2 zeroes memory by default, so this flag is an opt-out. Code that sets it must
// write each byte before reading or copying it out.
#define POOL_FLAG_UNINITIALIZED 0x0000000000000002ULL
#define POOL_FLAG_SESSION 0x0000000000000004ULL
#define POOL_FLAG_CACHE_ALIGNED 0x0000000000000008ULL
#define POOL_FLAG_RAISE_ON_FAILURE 0x0000000000000020ULL
#define POOL_FLAG_NON_PAGED 0x0000000000000040ULL
#define POOL_FLAG_NON_PAGED_EXECUTE 0x0000000000000080ULL
#define POOL_FLAG_PAGED 0x0000000000000100ULL

EXTERN_C_START
PVOID ExAllocatePoolWithTag(POOL_TYPE PoolType, SIZE_T NumberOfBytes, ULONG Tag);
PVOID ExAllocatePool(POOL_TYPE PoolType, SIZE_T NumberOfBytes);
// Takes POOL_FLAG values, unlike its neighbours, which take POOL_TYPE. A request must name one
// pool, such as POOL_FLAG_NON_PAGED. It returns NULL on failure unless POOL_FLAG_RAISE_ON_FAILURE
// is set.
PVOID ExAllocatePool2(POOL_FLAGS Flags, SIZE_T NumberOfBytes, ULONG Tag);
PVOID ExAllocatePoolZero(POOL_TYPE PoolType, SIZE_T NumberOfBytes, ULONG Tag);
PVOID ExAllocatePoolUninitialized(POOL_TYPE PoolType, SIZE_T NumberOfBytes, ULONG Tag);
// The tag should be the one given at allocation, because Windows can treat a mismatch as a fatal
// error. ExFreePool is the form that takes no tag.
VOID ExFreePoolWithTag(PVOID P, ULONG Tag);
VOID ExFreePool(PVOID P);
EXTERN_C_END

// ---------------------------------------------------------------- lists (alignment-safe: heads may sit in packed records)
inline PLIST_ENTRY KmListLoad(PLIST_ENTRY* p) {
  // The pointer is copied out as bytes into an aligned local, so the source address never has to
  // satisfy pointer alignment. Replacing this with a plain dereference would be undefined
  // behaviour for a misaligned head.
  PLIST_ENTRY v;
  memcpy(&v, p, sizeof v);
  return v;
}
// The access is bytewise but the stored value is the full, unchanged address. Comparing loaded
// links with the address of a head or entry therefore still works.
inline VOID KmListStore(PLIST_ENTRY* p, PLIST_ENTRY v) { memcpy(p, &v, sizeof v); }

// An empty list is a head whose two links point at itself. This must run before other list calls.
// A zero-filled head is not empty to IsListEmpty, since NULL differs from the head, and an insert
// would then write through NULL.
FORCEINLINE VOID InitializeListHead(PLIST_ENTRY ListHead) {
  KmListStore(&ListHead->Flink, ListHead);
  KmListStore(&ListHead->Blink, ListHead);
}
// The cast removes const just to fit the parameter type of KmListLoad. Nothing is written to the
// head.
FORCEINLINE BOOLEAN IsListEmpty(const LIST_ENTRY* ListHead) {
  return KmListLoad(const_cast<PLIST_ENTRY*>(&ListHead->Flink)) == ListHead;
}
// Unlinks an entry without needing its head. The result is TRUE when both neighbours are the same
// node, which means the list is now empty. With head, A, B, removing A sees B and head and gives
// FALSE; removing B then sees head twice and gives TRUE. The entry keeps its stale links, so
// removing it a second time damages the list.
FORCEINLINE BOOLEAN RemoveEntryList(PLIST_ENTRY Entry) {
  PLIST_ENTRY next = KmListLoad(&Entry->Flink);
  PLIST_ENTRY prev = KmListLoad(&Entry->Blink);
  KmListStore(&prev->Flink, next);
  KmListStore(&next->Blink, prev);
  return (BOOLEAN)(next == prev);
}
// Does not test for an empty list. On an initialised empty head, Flink is the head, so the head
// itself comes back and the caller would treat it as a record. Check IsListEmpty first.
FORCEINLINE PLIST_ENTRY RemoveHeadList(PLIST_ENTRY ListHead) {
  PLIST_ENTRY entry = KmListLoad(&ListHead->Flink);
  RemoveEntryList(entry);
  return entry;
}
// Takes from the other end through Blink and has the same precondition as RemoveHeadList: an empty
// list returns its own head.
FORCEINLINE PLIST_ENTRY RemoveTailList(PLIST_ENTRY ListHead) {
  PLIST_ENTRY entry = KmListLoad(&ListHead->Blink);
  RemoveEntryList(entry);
  return entry;
}
// Adding here and taking with RemoveHeadList gives first-in, first-out order. The old last node is
// read before the head changes. On an empty list that node is the head, so the store to
// last->Flink sets the head's own Flink and no special case is needed. The entry must not already
// be on a list.
FORCEINLINE VOID InsertTailList(PLIST_ENTRY ListHead, PLIST_ENTRY Entry) {
  PLIST_ENTRY last = KmListLoad(&ListHead->Blink);
  KmListStore(&Entry->Flink, ListHead);
  KmListStore(&Entry->Blink, last);
  KmListStore(&last->Flink, Entry);
  KmListStore(&ListHead->Blink, Entry);
}
// Mirror of InsertTailList. Combined with RemoveHeadList it gives last-in, first-out order. On an
// empty list the first node is the head, so both of the head's links end up at the new entry.
FORCEINLINE VOID InsertHeadList(PLIST_ENTRY ListHead, PLIST_ENTRY Entry) {
  PLIST_ENTRY first = KmListLoad(&ListHead->Flink);
  KmListStore(&Entry->Flink, first);
  KmListStore(&Entry->Blink, ListHead);
  KmListStore(&first->Blink, Entry);
  KmListStore(&ListHead->Flink, Entry);
}
// The singly linked helpers use ordinary member access, not KmListLoad and KmListStore, so head
// and entry need normal pointer alignment here. The entry's link is set first, otherwise the old
// chain would be lost.
FORCEINLINE VOID PushEntryList(PSINGLE_LIST_ENTRY ListHead, PSINGLE_LIST_ENTRY Entry) {
  Entry->Next = ListHead->Next;
  ListHead->Next = Entry;
}
// Returns NULL when the list is empty, unlike RemoveHeadList, which returns the head. The popped
// entry keeps its old Next value, so do not follow it afterwards.
FORCEINLINE PSINGLE_LIST_ENTRY PopEntryList(PSINGLE_LIST_ENTRY ListHead) {
  PSINGLE_LIST_ENTRY first = ListHead->Next;
  if (first != NULL) ListHead->Next = first->Next;
  return first;
}

// ---------------------------------------------------------------- interlocked
// Only one logical thread runs at a time, so these are plain read-modify-writes; memcpy keeps them valid at the
// unaligned addresses packed contexts produce.
template <typename T>
inline T KmLoad(const volatile T* p) {
  // The cast below drops volatile because memcpy takes plain pointers. T must be a type that can
  // be copied as raw bytes, such as an integer or a pointer.
  T v;
  memcpy(&v, const_cast<const T*>(p), sizeof v);
  return v;
}
// T is deduced from both arguments, so the value must have exactly the pointed-to type. Storing a
// plain int literal through a ULONG pointer fails to compile until the literal is cast.
template <typename T>
inline void KmStore(volatile T* p, T v) {
  memcpy(const_cast<T*>(p), &v, sizeof v);
}
// Generates one function per use. The expression may refer to old and Value, and the function
// returns the value from before the change. The cast to T matters for SHORT and CHAR, whose
// arithmetic is done in int. For example, InterlockedOr on 1 with 4 stores 5 and returns 1.
#define KM_INTERLOCKED_RMW(T, Name, expr) \
  inline T Name(volatile T* Target, T Value) { \
    T old = KmLoad(Target);                  \
    KmStore(Target, (T)(expr));              \
    return old;                              \
  }
KM_INTERLOCKED_RMW(LONG, InterlockedExchange, Value)
KM_INTERLOCKED_RMW(LONG, InterlockedExchangeAddKm, old + Value)
KM_INTERLOCKED_RMW(LONG, InterlockedOr, old | Value)
KM_INTERLOCKED_RMW(LONG, InterlockedAnd, old & Value)
KM_INTERLOCKED_RMW(LONG, InterlockedXor, old ^ Value)
KM_INTERLOCKED_RMW(LONG64, InterlockedExchange64, Value)
KM_INTERLOCKED_RMW(LONG64, InterlockedExchangeAdd64Km, old + Value)
KM_INTERLOCKED_RMW(LONG64, InterlockedOr64, old | Value)
KM_INTERLOCKED_RMW(LONG64, InterlockedAnd64, old & Value)
KM_INTERLOCKED_RMW(SHORT, InterlockedExchange16, Value)
KM_INTERLOCKED_RMW(CHAR, InterlockedExchange8, Value)
KM_INTERLOCKED_RMW(CHAR, InterlockedOr8, old | Value)
KM_INTERLOCKED_RMW(CHAR, InterlockedAnd8, old & Value)
#undef KM_INTERLOCKED_RMW
inline LONG InterlockedExchangeAdd(volatile LONG* Addend, LONG Value) { return InterlockedExchangeAddKm(Addend, Value); }
// Returns the value before the addition. The increment, decrement and add functions below correct
// for this by applying the same step to the result again.
inline LONG64 InterlockedExchangeAdd64(volatile LONG64* Addend, LONG64 Value) {
  return InterlockedExchangeAdd64Km(Addend, Value);
}
// Returns the new value: a counter at 4 is stored as 5, the exchange returns 4, and adding 1 gives
// 5.
inline LONG InterlockedIncrement(volatile LONG* Addend) { return InterlockedExchangeAdd(Addend, 1) + 1; }
// Also returns the new value, which is what reference counting depends on. Releasing the last
// reference takes 1 to 0 and returns 0, so exactly that caller does the cleanup.
inline LONG InterlockedDecrement(volatile LONG* Addend) { return InterlockedExchangeAdd(Addend, -1) - 1; }
inline LONG InterlockedAdd(volatile LONG* Addend, LONG Value) { return InterlockedExchangeAdd(Addend, Value) + Value; }
inline LONG64 InterlockedIncrement64(volatile LONG64* Addend) { return InterlockedExchangeAdd64(Addend, 1) + 1; }
inline LONG64 InterlockedDecrement64(volatile LONG64* Addend) { return InterlockedExchangeAdd64(Addend, -1) - 1; }
inline LONG64 InterlockedAdd64(volatile LONG64* Addend, LONG64 Value) {
  return InterlockedExchangeAdd64(Addend, Value) + Value;
}
// The addition happens in int and is then narrowed, so 32767 becomes 32768 and wraps to -32768.
// Like the 32-bit version, this returns the new value.
inline SHORT InterlockedIncrement16(volatile SHORT* Addend) {
  SHORT v = (SHORT)(KmLoad(Addend) + 1);
  KmStore(Addend, v);
  return v;
}
inline SHORT InterlockedDecrement16(volatile SHORT* Addend) {
  SHORT v = (SHORT)(KmLoad(Addend) - 1);
  KmStore(Addend, v);
  return v;
}
// The previous value comes back whether or not the store happened, so success means that the
// result equals Comparand. With 5 stored, exchanging to 9 against 5 stores 9 and returns 5;
// against 7 it stores nothing and still returns 5.
template <typename T>
inline T KmCompareExchange(volatile T* Destination, T Exchange, T Comparand) {
  T old = KmLoad(Destination);
  if (old == Comparand) KmStore(Destination, Exchange);
  return old;
}
// Exchange comes before Comparand. Both have the same type, so swapping them compiles silently and
// changes the meaning. These typed wrappers also let arguments convert to LONG, which direct use
// of the template would reject.
inline LONG InterlockedCompareExchange(volatile LONG* Destination, LONG Exchange, LONG Comparand) {
  return KmCompareExchange(Destination, Exchange, Comparand);
}
inline LONG64 InterlockedCompareExchange64(volatile LONG64* Destination, LONG64 Exchange, LONG64 Comparand) {
  return KmCompareExchange(Destination, Exchange, Comparand);
}
inline SHORT InterlockedCompareExchange16(volatile SHORT* Destination, SHORT Exchange, SHORT Comparand) {
  return KmCompareExchange(Destination, Exchange, Comparand);
}
// The volatile applies to the stored pointer and not to what it points at, which makes T the
// pointer type itself. Exchanging a pointer for NULL lets one caller take ownership of it.
inline PVOID InterlockedCompareExchangePointer(PVOID volatile* Destination, PVOID Exchange, PVOID Comparand) {
  return KmCompareExchange(Destination, Exchange, Comparand);
}
inline PVOID InterlockedExchangePointer(PVOID volatile* Target, PVOID Value) {
  PVOID old = KmLoad(Target);
  KmStore(Target, Value);
  return old;
}
// Returns the bit's previous state. Setting bit 3 in 0 stores 8 and returns 0; repeating it leaves
// 8 and returns 1. The shift uses an unsigned 1 so that bit 31 is valid. Bit must be 0 to 31,
// since this works on the single LONG at Base.
inline BOOLEAN InterlockedBitTestAndSet(volatile LONG* Base, LONG Bit) {
  LONG old = InterlockedOr(Base, (LONG)(1u << Bit));
  return (BOOLEAN)((old >> Bit) & 1);
}
// Clears the bit by masking with every other bit set, then reports what it was. From 8, resetting
// bit 3 stores 0 and returns 1.
inline BOOLEAN InterlockedBitTestAndReset(volatile LONG* Base, LONG Bit) {
  LONG old = InterlockedAnd(Base, (LONG) ~(1u << Bit));
  return (BOOLEAN)((old >> Bit) & 1);
}
// On Windows these variants differ from the base names in memory ordering alone. Here they resolve
// to the same functions, so their suffix gives no weaker or stronger guarantee.
#define InterlockedIncrementNoFence InterlockedIncrement
#define InterlockedDecrementNoFence InterlockedDecrement
#define InterlockedCompareExchangeAcquire InterlockedCompareExchange
#define InterlockedCompareExchangeRelease InterlockedCompareExchange
// Maps to the template and not to a LONG function, so it accepts a pointer to any plain type and
// returns that type.
#define ReadNoFence(p) KmLoad(p)
#define WriteNoFence(p, v) KmStore(p, v)
// A full hardware fence. The two barriers without a fence, below, stop just the compiler from
// moving memory accesses across them and emit no instruction.
#define KeMemoryBarrier() __sync_synchronize()
#define MemoryBarrier() __sync_synchronize()
#define _ReadWriteBarrier() __asm__ __volatile__("" ::: "memory")
#define KeMemoryBarrierWithoutFence() _ReadWriteBarrier()

// ---------------------------------------------------------------- time, IRQL, events, waits
typedef struct _TIME_FIELDS {
  // Eight 16-bit fields in fixed order make up the 16 bytes asserted below. Month and Day count
  // from 1, so a zero-filled structure is not a valid date.
  CSHORT Year;
  CSHORT Month;
  CSHORT Day;
  CSHORT Hour;
  CSHORT Minute;
  CSHORT Second;
  CSHORT Milliseconds;
  CSHORT Weekday;
} TIME_FIELDS, *PTIME_FIELDS;
static_assert(sizeof(TIME_FIELDS) == 16, "TIME_FIELDS size");

typedef struct _OSVERSIONINFOW {
  ULONG dwOSVersionInfoSize;
  ULONG dwMajorVersion;
  ULONG dwMinorVersion;
  ULONG dwBuildNumber;
  ULONG dwPlatformId;
  WCHAR szCSDVersion[128];
} OSVERSIONINFOW, *POSVERSIONINFOW, *LPOSVERSIONINFOW, RTL_OSVERSIONINFOW, *PRTL_OSVERSIONINFOW;
// Five ULONGs take 20 bytes and 128 two-byte characters take 256, which gives 276. The check fails
// if WCHAR is four bytes wide, as wchar_t is by default on Linux, where the total would be 532.
static_assert(sizeof(RTL_OSVERSIONINFOW) == 276, "RTL_OSVERSIONINFOW size");

// The first six members repeat OSVERSIONINFOW exactly, so a pointer to this can be passed where
// the shorter structure is expected. The caller sets dwOSVersionInfoSize first, 276 or 284, to say
// which one it supplied.
typedef struct _OSVERSIONINFOEXW {
  ULONG dwOSVersionInfoSize;
  ULONG dwMajorVersion;
  ULONG dwMinorVersion;
  ULONG dwBuildNumber;
  ULONG dwPlatformId;
  WCHAR szCSDVersion[128];
  USHORT wServicePackMajor;
  USHORT wServicePackMinor;
  USHORT wSuiteMask;
  UCHAR wProductType;
  UCHAR wReserved;
} OSVERSIONINFOEXW, *POSVERSIONINFOEXW, RTL_OSVERSIONINFOEXW, *PRTL_OSVERSIONINFOEXW;
static_assert(sizeof(RTL_OSVERSIONINFOEXW) == 284, "RTL_OSVERSIONINFOEXW size");

// The version numbers rise from release to release, so conditional code can compare them with
// greater-or-equal.
#define NTDDI_WIN10 0x0A000000
#define NTDDI_WIN10_RS1 0x0A000002
#define NTDDI_WIN10_RS2 0x0A000003
#define NTDDI_WIN10_RS3 0x0A000004
#define NTDDI_WIN10_RS4 0x0A000005
#define NTDDI_WIN10_RS5 0x0A000006
#define NTDDI_WIN10_19H1 0x0A000007
#define NTDDI_WIN10_VB 0x0A000008
#define NTDDI_WIN10_MN 0x0A000009
#define NTDDI_WIN10_FE 0x0A00000A
#define NTDDI_WIN10_CO 0x0A00000B
#define NTDDI_WIN10_NI 0x0A00000C
// Selects which parts of version-dependent code are compiled: a test for any level up to
// NTDDI_WIN10_NI passes. Keep it equal to WDK_NTDDI_VERSION, since code may test either one.
#define NTDDI_VERSION NTDDI_WIN10_NI
#define WDK_NTDDI_VERSION NTDDI_WIN10_NI

typedef struct _KBUGCHECK_REASON_CALLBACK_RECORD KBUGCHECK_REASON_CALLBACK_RECORD,
    *PKBUGCHECK_REASON_CALLBACK_RECORD;
typedef enum _KBUGCHECK_CALLBACK_REASON {
  KbCallbackInvalid,
  KbCallbackReserved1,
  KbCallbackSecondaryDumpData,
  KbCallbackDumpIo,
  KbCallbackAddPages,
  KbCallbackSecondaryMultiPartDumpData,
  KbCallbackRemovePages,
  KbCallbackTriageDumpData
} KBUGCHECK_CALLBACK_REASON;
// The data pointer has a different type for each reason, so a callback must check Reason before
// casting. For KbCallbackSecondaryDumpData it points to KBUGCHECK_SECONDARY_DUMP_DATA.
typedef VOID KBUGCHECK_REASON_CALLBACK_ROUTINE(KBUGCHECK_CALLBACK_REASON Reason,
                                               struct _KBUGCHECK_REASON_CALLBACK_RECORD* Record,
                                               PVOID ReasonSpecificData, ULONG ReasonSpecificDataLength);
typedef KBUGCHECK_REASON_CALLBACK_ROUTINE* PKBUGCHECK_REASON_CALLBACK_ROUTINE;
// The caller owns this storage, and Entry lets it be linked into a list. It must therefore stay
// allocated and in place until it has been deregistered. Freeing it earlier would leave a dangling
// link.
struct _KBUGCHECK_REASON_CALLBACK_RECORD {
  LIST_ENTRY Entry;
  PKBUGCHECK_REASON_CALLBACK_ROUTINE CallbackRoutine;
  PUCHAR Component;
  ULONG_PTR Checksum;
  KBUGCHECK_CALLBACK_REASON Reason;
  UCHAR State;
};
static_assert(sizeof(KBUGCHECK_REASON_CALLBACK_RECORD) == 48, "bug-check record x64 size");

// InBuffer and the two sizes after it come from the system. The callback fills Guid, OutBuffer and
// OutBufferLength, and may not exceed MaximumAllowed. Guid starts at offset 16 and the structure
// ends with 4 bytes of padding, which makes 48.
typedef struct _KBUGCHECK_SECONDARY_DUMP_DATA {
  PVOID InBuffer;
  ULONG InBufferLength;
  ULONG MaximumAllowed;
  GUID Guid;
  PVOID OutBuffer;
  ULONG OutBufferLength;
} KBUGCHECK_SECONDARY_DUMP_DATA, *PKBUGCHECK_SECONDARY_DUMP_DATA;
static_assert(sizeof(KBUGCHECK_SECONDARY_DUMP_DATA) == 48, "secondary dump data x64 size");

// Clears State alone and leaves the other fields as they were. Use it before registration and as a
// statement of its own, because the assignment is not wrapped in parentheses.
#define KeInitializeCallbackRecord(CallbackRecord) (CallbackRecord)->State = 0

EXTERN_C_START
KIRQL KeGetCurrentIrql(VOID);
// Reached through the KeRaiseIrql macro below. The previous level is written through OldIrql, and
// the caller hands that same value back to KeLowerIrql. Nested raises must be undone in reverse
// order.
VOID KfRaiseIrqlKm(KIRQL NewIrql, PKIRQL OldIrql);
VOID KeLowerIrql(KIRQL NewIrql);
KIRQL KeRaiseIrqlToDpcLevel(VOID);
VOID KeInitializeEvent(PRKEVENT Event, EVENT_TYPE Type, BOOLEAN State);
LONG KeSetEvent(PRKEVENT Event, KPRIORITY Increment, BOOLEAN Wait);
VOID KeClearEvent(PRKEVENT Event);
LONG KeResetEvent(PRKEVENT Event);
LONG KeReadStateEvent(PRKEVENT Event);
// A NULL timeout waits without limit and a pointer to zero polls. An expired wait returns
// STATUS_TIMEOUT, which NT_SUCCESS counts as success, so callers that pass a timeout must compare
// against it explicitly.
NTSTATUS KeWaitForSingleObject(PVOID Object, KWAIT_REASON WaitReason, KPROCESSOR_MODE WaitMode, BOOLEAN Alertable,
                               PLARGE_INTEGER Timeout);
// With WaitAny, the result identifies the satisfied object as STATUS_WAIT_0 plus its index in the
// array. The order of the array is therefore part of the caller's logic.
NTSTATUS KeWaitForMultipleObjects(ULONG Count, PVOID Object[], WAIT_TYPE WaitType, KWAIT_REASON WaitReason,
                                  KPROCESSOR_MODE WaitMode, BOOLEAN Alertable, PLARGE_INTEGER Timeout,
                                  PKWAIT_BLOCK WaitBlockArray);
// A negative interval is relative. WDM_TIMEOUT_MS(5) gives -50000, which is 50,000 units of 100
// ns, or 5 ms. A positive number means an absolute system time.
NTSTATUS KeDelayExecutionThread(KPROCESSOR_MODE WaitMode, BOOLEAN Alertable, PLARGE_INTEGER Interval);
VOID KeInitializeSemaphore(PRKSEMAPHORE Semaphore, LONG Count, LONG Limit);
LONG KeReleaseSemaphore(PRKSEMAPHORE Semaphore, KPRIORITY Increment, LONG Adjustment, BOOLEAN Wait);
VOID KeInitializeMutex(PRKMUTEX Mutex, ULONG Level);
LONG KeReleaseMutex(PRKMUTEX Mutex, BOOLEAN Wait);
VOID ExInitializeFastMutex(PFAST_MUTEX FastMutex);
VOID ExAcquireFastMutex(PFAST_MUTEX FastMutex);
VOID ExReleaseFastMutex(PFAST_MUTEX FastMutex);
VOID KeInitializeSpinLock(PKSPIN_LOCK SpinLock);
// Returns the IRQL from before the raise, and KeAcquireSpinLock stores it in the caller's
// variable. KeReleaseSpinLock needs that value, so keep it in a local and not in a shared field
// that another holder could overwrite.
KIRQL KeAcquireSpinLockRaiseToDpc(PKSPIN_LOCK SpinLock);
VOID KeReleaseSpinLock(PKSPIN_LOCK SpinLock, KIRQL NewIrql);
// Neither raises nor returns an IRQL, so the caller must already be at DISPATCH_LEVEL. Release
// with the matching FromDpcLevel call, as there is no saved level to restore.
VOID KeAcquireSpinLockAtDpcLevel(PKSPIN_LOCK SpinLock);
VOID KeReleaseSpinLockFromDpcLevel(PKSPIN_LOCK SpinLock);
VOID KeAcquireInStackQueuedSpinLock(PKSPIN_LOCK SpinLock, PKLOCK_QUEUE_HANDLE LockHandle);
VOID KeReleaseInStackQueuedSpinLock(PKLOCK_QUEUE_HANDLE LockHandle);
// The suffixed name is the real function and the plain KeQuerySystemTime below is a macro for it.
// KeQueryTickCount is arranged the same way.
VOID KeQuerySystemTimeKm(PLARGE_INTEGER CurrentTime);
VOID KeQuerySystemTimePrecise(PLARGE_INTEGER CurrentTime);
ULONGLONG KeQueryInterruptTime(VOID);
ULONGLONG KeQueryInterruptTimePrecise(PULONG64 QpcTimeStamp);
// Counts clock ticks, not time units. Multiply by KeQueryTimeIncrement to get an interval in units
// of 100 ns.
VOID KeQueryTickCountKm(PLARGE_INTEGER CurrentCount);
ULONG KeQueryTimeIncrement(VOID);
LARGE_INTEGER KeQueryPerformanceCounter(PLARGE_INTEGER PerformanceFrequency);
VOID KeStallExecutionProcessor(ULONG MicroSeconds);
ULONG KeGetCurrentProcessorNumber(VOID);
ULONG KeQueryActiveProcessorCount(PKAFFINITY ActiveProcessors);
PKTHREAD KeGetCurrentThread(VOID);
PETHREAD PsGetCurrentThread(VOID);
HANDLE PsGetCurrentThreadId(VOID);
HANDLE PsGetCurrentProcessId(VOID);
BOOLEAN PsIsSystemThread(PETHREAD Thread);
VOID KeInitializeDpc(PRKDPC Dpc, PKDEFERRED_ROUTINE DeferredRoutine, PVOID DeferredContext);
// Returns FALSE if the DPC is already queued, in which case the new arguments are not recorded. A
// caller that takes a reference for the DPC has to drop it again on FALSE.
BOOLEAN KeInsertQueueDpc(PRKDPC Dpc, PVOID SystemArgument1, PVOID SystemArgument2);
BOOLEAN KeRemoveQueueDpc(PRKDPC Dpc);
VOID KeFlushQueuedDpcs(VOID);
VOID KeInitializeTimer(PKTIMER Timer);
VOID KeInitializeTimerEx(PKTIMER Timer, TIMER_TYPE Type);
BOOLEAN KeSetTimer(PKTIMER Timer, LARGE_INTEGER DueTime, PKDPC Dpc);
BOOLEAN KeSetTimerEx(PKTIMER Timer, LARGE_INTEGER DueTime, LONG Period, PKDPC Dpc);
// TRUE means that the timer was still pending. It says nothing about a DPC that has already been
// queued, so flush or remove that DPC before freeing its context.
BOOLEAN KeCancelTimer(PKTIMER Timer);
BOOLEAN KeReadStateTimer(PKTIMER Timer);
// Marked as not returning, so the compiler may discard whatever follows a call. An implementation
// that returned would cause undefined behaviour.
DECLSPEC_NORETURN VOID KeBugCheckEx(ULONG BugCheckCode, ULONG_PTR P1, ULONG_PTR P2, ULONG_PTR P3, ULONG_PTR P4);
DECLSPEC_NORETURN VOID KeBugCheck(ULONG BugCheckCode);
BOOLEAN KeRegisterBugCheckReasonCallback(PKBUGCHECK_REASON_CALLBACK_RECORD CallbackRecord,
                                         PKBUGCHECK_REASON_CALLBACK_ROUTINE CallbackRoutine,
                                         KBUGCHECK_CALLBACK_REASON Reason, PUCHAR Component);
BOOLEAN KeDeregisterBugCheckReasonCallback(PKBUGCHECK_REASON_CALLBACK_RECORD CallbackRecord);
BOOLEAN KeAreAllApcsDisabled(VOID);
VOID KeEnterCriticalRegion(VOID);
VOID KeLeaveCriticalRegion(VOID);
VOID ExSystemTimeToLocalTime(PLARGE_INTEGER SystemTime, PLARGE_INTEGER LocalTime);
VOID ExLocalTimeToSystemTime(PLARGE_INTEGER LocalTime, PLARGE_INTEGER SystemTime);
ULONG ExSetTimerResolution(ULONG DesiredTime, BOOLEAN SetResolution);
EXTERN_C_END

#define KeRaiseIrql(a, b) KfRaiseIrqlKm((a), (b))
#define KeAcquireSpinLock(SpinLock, OldIrql) (*(OldIrql) = KeAcquireSpinLockRaiseToDpc(SpinLock))
#define KeQuerySystemTime(t) KeQuerySystemTimeKm(t)
#define KeQueryTickCount(t) KeQueryTickCountKm(t)
#define KeInitializeThreadedDpc KeInitializeDpc
#define ExInterlockedInsertTailList(h, e, l) KmExInterlockedInsertTailList(h, e, l)
#define ExInterlockedRemoveHeadList(h, l) KmExInterlockedRemoveHeadList(h, l)
EXTERN_C PLIST_ENTRY KmExInterlockedInsertTailList(PLIST_ENTRY ListHead, PLIST_ENTRY ListEntry, PKSPIN_LOCK Lock);
// By Windows contract this returns NULL for an empty list, unlike the plain RemoveHeadList. The
// protection holds just as long as all users of the list pass the same lock.
EXTERN_C PLIST_ENTRY KmExInterlockedRemoveHeadList(PLIST_ENTRY ListHead, PKSPIN_LOCK Lock);

// Relative times are negative multiples of 100 ns.
#define WDM_TIMEOUT_MS(ms) (-10000LL * (LONGLONG)(ms))

// ---------------------------------------------------------------- debug output and assertions
EXTERN_C_START
ULONG DbgPrint(PCSTR Format, ...);
// The KdPrintEx macro pastes its argument straight after this name, so calls need doubled
// parentheses: KdPrintEx((77, 3, "x")) becomes DbgPrintEx (77, 3, "x").
ULONG DbgPrintEx(ULONG ComponentId, ULONG Level, PCSTR Format, ...);
VOID DbgBreakPoint(VOID);
// Called by the ASSERT family when an expression is false. If it returns, the macro yields FALSE
// and the code after the assertion runs on. The expression is evaluated in every build that uses
// this header, and the message variants drop their text.
VOID KmAssertFailed(PCSTR Expression, PCSTR File, ULONG Line);
EXTERN_C_END
#define DPFLTR_IHVDRIVER_ID 77
#define DPFLTR_ERROR_LEVEL 0
#define DPFLTR_WARNING_LEVEL 1
#define DPFLTR_TRACE_LEVEL 2
#define DPFLTR_INFO_LEVEL 3
#define KdPrint(x) DbgPrint x
#define KdPrintEx(x) DbgPrintEx x
#define KdBreakPoint() DbgBreakPoint()
#define ASSERT(exp) ((!(exp)) ? (KmAssertFailed(#exp, __FILE__, __LINE__), FALSE) : TRUE)
#define ASSERTMSG(msg, exp) ASSERT(exp)
#define NT_ASSERT(exp) ASSERT(exp)
#define NT_ASSERTMSG(msg, exp) ASSERT(exp)
#define NT_VERIFY(exp) ASSERT(exp)

// ---------------------------------------------------------------- Rtl
typedef ULONG RTL_QUERY_REGISTRY_ROUTINE_UNUSED;
EXTERN_C_START
NTSTATUS RtlGetVersion(PRTL_OSVERSIONINFOW lpVersionInformation);
BOOLEAN RtlIsNtDdiVersionAvailable(ULONG Version);
VOID RtlTimeToTimeFields(PLARGE_INTEGER Time, PTIME_FIELDS TimeFields);
BOOLEAN RtlTimeFieldsToTime(PTIME_FIELDS TimeFields, PLARGE_INTEGER Time);
// The state lives in the caller's Seed, which each call updates. The same starting seed repeats
// the sequence.
ULONG RtlRandomEx(PULONG Seed);
ULONG RtlRandom(PULONG Seed);
// The result points at the source text and copies nothing, so the source must outlive it. Lengths
// are in bytes: "abc" gives Length 6 and MaximumLength 8. Never pass such a string to
// RtlFreeUnicodeString.
VOID RtlInitUnicodeString(PUNICODE_STRING DestinationString, PCWSTR SourceString);
NTSTATUS RtlInitUnicodeStringEx(PUNICODE_STRING DestinationString, PCWSTR SourceString);
VOID RtlInitAnsiString(PANSI_STRING DestinationString, PCSZ SourceString);
VOID RtlInitString(PSTRING DestinationString, PCSZ SourceString);
// Copies no more than the destination's MaximumLength and returns nothing, so truncation goes
// unreported. The append functions below return a status instead.
VOID RtlCopyUnicodeString(PUNICODE_STRING DestinationString, PCUNICODE_STRING SourceString);
NTSTATUS RtlAppendUnicodeToString(PUNICODE_STRING Destination, PCWSTR Source);
NTSTATUS RtlAppendUnicodeStringToString(PUNICODE_STRING Destination, PCUNICODE_STRING Source);
LONG RtlCompareUnicodeString(PCUNICODE_STRING String1, PCUNICODE_STRING String2, BOOLEAN CaseInSensitive);
BOOLEAN RtlEqualUnicodeString(PCUNICODE_STRING String1, PCUNICODE_STRING String2, BOOLEAN CaseInSensitive);
BOOLEAN RtlPrefixUnicodeString(PCUNICODE_STRING String1, PCUNICODE_STRING String2, BOOLEAN CaseInSensitive);
// With AllocateDestinationString set, the function allocates the buffer and the caller releases it
// with RtlFreeAnsiString. Otherwise the caller supplies Buffer and MaximumLength beforehand.
NTSTATUS RtlUnicodeStringToAnsiString(PANSI_STRING DestinationString, PCUNICODE_STRING SourceString,
                                      BOOLEAN AllocateDestinationString);
NTSTATUS RtlAnsiStringToUnicodeString(PUNICODE_STRING DestinationString, PCANSI_STRING SourceString,
                                      BOOLEAN AllocateDestinationString);
VOID RtlFreeUnicodeString(PUNICODE_STRING UnicodeString);
VOID RtlFreeAnsiString(PANSI_STRING AnsiString);
NTSTATUS RtlIntegerToUnicodeString(ULONG Value, ULONG Base, PUNICODE_STRING String);
NTSTATUS RtlUnicodeStringToInteger(PCUNICODE_STRING String, ULONG Base, PULONG Value);
NTSTATUS RtlStringFromGUID(REFGUID Guid, PUNICODE_STRING GuidString);
NTSTATUS RtlGUIDFromString(PCUNICODE_STRING GuidString, GUID* Guid);
// Returns how many leading bytes match, not an ordering. Equal blocks give Length, so the equality
// test is result == Length; treating 0 as equal, as with memcmp, inverts it.
SIZE_T RtlCompareMemory(const VOID* Source1, const VOID* Source2, SIZE_T Length);
WCHAR RtlUpcaseUnicodeChar(WCHAR SourceCharacter);
CHAR RtlUpperChar(CHAR Character);
// Swaps unconditionally and does not check the host's byte order: 0x12345678 becomes 0x78563412.
ULONG RtlUlongByteSwap(ULONG Source);
USHORT RtlUshortByteSwap(USHORT Source);
ULONGLONG RtlUlonglongByteSwap(ULONGLONG Source);
PVOID MmGetSystemRoutineAddress(PUNICODE_STRING SystemRoutineName);
EXTERN_C_END

// ---------------------------------------------------------------- I/O status, MDL
typedef struct _IO_STATUS_BLOCK {
  // Status is 4 bytes and Pointer is 8, so Information sits at offset 8 in either case. Storing
  // Status leaves the upper half of Pointer unchanged, so do not read the union back through
  // Pointer afterwards.
  union {
    NTSTATUS Status;
    PVOID Pointer;
  };
  // Its meaning depends on the request: often the number of bytes transferred, sometimes a
  // pointer. Set it even on failure, because requesters may use it as a copy length.
  ULONG_PTR Information;
} IO_STATUS_BLOCK, *PIO_STATUS_BLOCK;
static_assert(sizeof(IO_STATUS_BLOCK) == 16, "IO_STATUS_BLOCK x64 size");

typedef VOID IO_APC_ROUTINE(PVOID ApcContext, PIO_STATUS_BLOCK IoStatusBlock, ULONG Reserved);
typedef IO_APC_ROUTINE* PIO_APC_ROUTINE;

// Describes a buffer as a page-aligned StartVa, an offset into the first page and a byte count.
// With 4096-byte pages, a buffer at 0x1234 has StartVa 0x1000 and ByteOffset 0x234, and
// MmGetMdlVirtualAddress adds them again.
struct _MDL {
  struct _MDL* Next;
  CSHORT Size;
  CSHORT MdlFlags;
  PEPROCESS Process;
  // The MmGetSystemAddressForMdlSafe macro does not look at this field or at MdlFlags. It calls
  // the mapping function on each use and passes FALSE for BugCheckOnFailure, so callers must
  // handle a NULL result.
  PVOID MappedSystemVa;
  PVOID StartVa;
  ULONG ByteCount;
  ULONG ByteOffset;
};
#define MDL_MAPPED_TO_SYSTEM_VA 0x0001
#define MDL_PAGES_LOCKED 0x0002
#define MDL_SOURCE_IS_NONPAGED_POOL 0x0004
typedef enum _MEMORY_CACHING_TYPE { MmNonCached, MmCached, MmWriteCombined } MEMORY_CACHING_TYPE;
typedef enum _MM_PAGE_PRIORITY { LowPagePriority, NormalPagePriority = 16, HighPagePriority = 32 } MM_PAGE_PRIORITY;
// The two mapping flags use the top bits so that they can be combined with a page priority in one
// ULONG. NormalPagePriority with this flag is 0x40000010.
#define MdlMappingNoExecute 0x40000000
#define MdlMappingNoWrite 0x80000000
typedef enum _LOCK_OPERATION { IoReadAccess, IoWriteAccess, IoModifyAccess } LOCK_OPERATION;

EXTERN_C_START
PMDL IoAllocateMdl(PVOID VirtualAddress, ULONG Length, BOOLEAN SecondaryBuffer, BOOLEAN ChargeQuota, PIRP Irp);
VOID IoFreeMdl(PMDL Mdl);
VOID MmBuildMdlForNonPagedPool(PMDL MemoryDescriptorList);
// Has no return value: on Windows a bad address raises an exception, so callers need a handler
// around it. After success, MmUnlockPages must come before IoFreeMdl.
VOID MmProbeAndLockPages(PMDL MemoryDescriptorList, KPROCESSOR_MODE AccessMode, LOCK_OPERATION Operation);
VOID MmUnlockPages(PMDL MemoryDescriptorList);
PVOID MmMapLockedPagesSpecifyCache(PMDL MemoryDescriptorList, KPROCESSOR_MODE AccessMode,
                                   MEMORY_CACHING_TYPE CacheType, PVOID RequestedAddress, ULONG BugCheckOnFailure,
                                   ULONG Priority);
VOID MmUnmapLockedPages(PVOID BaseAddress, PMDL MemoryDescriptorList);
EXTERN_C_END
#define MmGetMdlByteCount(Mdl) ((Mdl)->ByteCount)
#define MmGetMdlByteOffset(Mdl) ((Mdl)->ByteOffset)
#define MmGetMdlVirtualAddress(Mdl) ((PVOID)((PCHAR)((Mdl)->StartVa) + (Mdl)->ByteOffset))
#define MmGetSystemAddressForMdlSafe(MDL, PRIORITY) \
  MmMapLockedPagesSpecifyCache((MDL), KernelMode, MmCached, NULL, FALSE, (PRIORITY))
#define MmGetSystemAddressForMdl(MDL) MmGetSystemAddressForMdlSafe(MDL, NormalPagePriority)

// ---------------------------------------------------------------- device types, I/O-control codes
#define FILE_DEVICE_BEEP 0x00000001
#define FILE_DEVICE_BUS_EXTENDER 0x0000002a
#define FILE_DEVICE_UNKNOWN 0x00000022
#define FILE_DEVICE_ACPI 0x00000032
#define FILE_DEVICE_BLUETOOTH 0x00000041
#define FILE_DEVICE_USB FILE_DEVICE_UNKNOWN
#define FILE_DEVICE_SECURE_OPEN 0x00000100
#define FILE_AUTOGENERATED_DEVICE_NAME 0x00000080
#define FILE_CHARACTERISTIC_PNP_DEVICE 0x00000800

#define CTL_CODE(DeviceType, Function, Method, Access) \
  (((ULONG)(DeviceType) << 16) | ((ULONG)(Access) << 14) | ((ULONG)(Function) << 2) | (ULONG)(Method))
#define DEVICE_TYPE_FROM_CTL_CODE(ctrlCode) (((ULONG)(ctrlCode & 0xffff0000)) >> 16)
#define METHOD_FROM_CTL_CODE(ctrlCode) ((ULONG)(ctrlCode & 3))
#define METHOD_BUFFERED 0
#define METHOD_IN_DIRECT 1
#define METHOD_OUT_DIRECT 2
#define METHOD_NEITHER 3
#define METHOD_DIRECT_TO_HARDWARE METHOD_IN_DIRECT
#define METHOD_DIRECT_FROM_HARDWARE METHOD_OUT_DIRECT
#define FILE_ANY_ACCESS 0
#define FILE_SPECIAL_ACCESS (FILE_ANY_ACCESS)
#define FILE_READ_ACCESS (0x0001)
#define FILE_WRITE_ACCESS (0x0002)

// ---------------------------------------------------------------- access rights, file I/O
#define DELETE (0x00010000L)
#define READ_CONTROL (0x00020000L)
#define WRITE_DAC (0x00040000L)
#define WRITE_OWNER (0x00080000L)
#define SYNCHRONIZE (0x00100000L)
#define STANDARD_RIGHTS_REQUIRED (0x000F0000L)
#define STANDARD_RIGHTS_READ (READ_CONTROL)
#define STANDARD_RIGHTS_WRITE (READ_CONTROL)
#define STANDARD_RIGHTS_EXECUTE (READ_CONTROL)
#define STANDARD_RIGHTS_ALL (0x001F0000L)
#define GENERIC_READ (0x80000000L)
#define GENERIC_WRITE (0x40000000L)
#define GENERIC_EXECUTE (0x20000000L)
#define GENERIC_ALL (0x10000000L)
#define MAXIMUM_ALLOWED (0x02000000L)
#define FILE_READ_DATA (0x0001)
#define FILE_LIST_DIRECTORY (0x0001)
#define FILE_WRITE_DATA (0x0002)
#define FILE_APPEND_DATA (0x0004)
#define FILE_READ_EA (0x0008)
#define FILE_WRITE_EA (0x0010)
#define FILE_EXECUTE (0x0020)
#define FILE_READ_ATTRIBUTES (0x0080)
#define FILE_WRITE_ATTRIBUTES (0x0100)
#define FILE_ALL_ACCESS (STANDARD_RIGHTS_REQUIRED | SYNCHRONIZE | 0x1FF)
#define FILE_GENERIC_READ (STANDARD_RIGHTS_READ | FILE_READ_DATA | FILE_READ_ATTRIBUTES | FILE_READ_EA | SYNCHRONIZE)
#define FILE_GENERIC_WRITE \
  (STANDARD_RIGHTS_WRITE | FILE_WRITE_DATA | FILE_WRITE_ATTRIBUTES | FILE_WRITE_EA | FILE_APPEND_DATA | SYNCHRONIZE)
#define FILE_SHARE_READ 0x00000001
#define FILE_SHARE_WRITE 0x00000002
#define FILE_SHARE_DELETE 0x00000004
#define FILE_SHARE_VALID_FLAGS 0x00000007
#define FILE_ATTRIBUTE_READONLY 0x00000001
#define FILE_ATTRIBUTE_DIRECTORY 0x00000010
#define FILE_ATTRIBUTE_NORMAL 0x00000080
#define FILE_SUPERSEDE 0x00000000
#define FILE_OPEN 0x00000001
#define FILE_CREATE 0x00000002
#define FILE_OPEN_IF 0x00000003
#define FILE_OVERWRITE 0x00000004
#define FILE_OVERWRITE_IF 0x00000005
#define FILE_DIRECTORY_FILE 0x00000001
#define FILE_WRITE_THROUGH 0x00000002
#define FILE_SEQUENTIAL_ONLY 0x00000004
#define FILE_SYNCHRONOUS_IO_ALERT 0x00000010
#define FILE_SYNCHRONOUS_IO_NONALERT 0x00000020
#define FILE_NON_DIRECTORY_FILE 0x00000040
#define FILE_RANDOM_ACCESS 0x00000800
#define FILE_OPENED 0x00000001
#define FILE_CREATED 0x00000002
#define FILE_DOES_NOT_EXIST 0x00000005

typedef enum _FILE_INFORMATION_CLASS {
  // Numbering starts at 1 and runs implicitly from here, so FileStandardInformation is 5 and
  // FilePositionInformation is 14. Inserting an entry in the middle shifts all later classes and
  // breaks the match with Windows.
  FileDirectoryInformation = 1,
  FileFullDirectoryInformation,
  FileBothDirectoryInformation,
  FileBasicInformation,
  FileStandardInformation,
  FileInternalInformation,
  FileEaInformation,
  FileAccessInformation,
  FileNameInformation,
  FileRenameInformation,
  FileLinkInformation,
  FileNamesInformation,
  FileDispositionInformation,
  FilePositionInformation,
  FileFullEaInformation,
  FileModeInformation,
  FileAlignmentInformation,
  FileAllInformation,
  FileAllocationInformation,
  FileEndOfFileInformation,
  FileMaximumInformation = 80
} FILE_INFORMATION_CLASS, *PFILE_INFORMATION_CLASS;

typedef struct _FILE_STANDARD_INFORMATION {
  LARGE_INTEGER AllocationSize;
  // The logical length of the file. AllocationSize, by contrast, is the space reserved for it and
  // is usually rounded up, so size read buffers from this field.
  LARGE_INTEGER EndOfFile;
  ULONG NumberOfLinks;
  BOOLEAN DeletePending;
  BOOLEAN Directory;
} FILE_STANDARD_INFORMATION, *PFILE_STANDARD_INFORMATION;
static_assert(sizeof(FILE_STANDARD_INFORMATION) == 24, "FILE_STANDARD_INFORMATION size");

typedef struct _FILE_POSITION_INFORMATION {
  LARGE_INTEGER CurrentByteOffset;
} FILE_POSITION_INFORMATION, *PFILE_POSITION_INFORMATION;

typedef struct _FILE_BASIC_INFORMATION {
  LARGE_INTEGER CreationTime;
  LARGE_INTEGER LastAccessTime;
  LARGE_INTEGER LastWriteTime;
  LARGE_INTEGER ChangeTime;
  ULONG FileAttributes;
} FILE_BASIC_INFORMATION, *PFILE_BASIC_INFORMATION;

// ---------------------------------------------------------------- registry (Zw)
#define REG_NONE 0
#define REG_SZ 1
#define REG_EXPAND_SZ 2
#define REG_BINARY 3
#define REG_DWORD 4
#define REG_DWORD_LITTLE_ENDIAN 4
#define REG_DWORD_BIG_ENDIAN 5
#define REG_LINK 6
#define REG_MULTI_SZ 7
#define REG_QWORD 11
#define REG_QWORD_LITTLE_ENDIAN 11
#define KEY_QUERY_VALUE (0x0001)
#define KEY_SET_VALUE (0x0002)
#define KEY_CREATE_SUB_KEY (0x0004)
#define KEY_ENUMERATE_SUB_KEYS (0x0008)
#define KEY_NOTIFY (0x0010)
#define KEY_CREATE_LINK (0x0020)
// Works out to 0x20019: READ_CONTROL plus query, enumerate and notify. Masking off SYNCHRONIZE
// changes nothing here, but it does in KEY_ALL_ACCESS.
#define KEY_READ ((STANDARD_RIGHTS_READ | KEY_QUERY_VALUE | KEY_ENUMERATE_SUB_KEYS | KEY_NOTIFY) & (~SYNCHRONIZE))
#define KEY_WRITE ((STANDARD_RIGHTS_WRITE | KEY_SET_VALUE | KEY_CREATE_SUB_KEY) & (~SYNCHRONIZE))
#define KEY_EXECUTE ((KEY_READ) & (~SYNCHRONIZE))
// STANDARD_RIGHTS_ALL includes SYNCHRONIZE, and the mask removes it again: 0x1F0000 with 0x3F
// becomes 0x1F003F and then 0xF003F.
#define KEY_ALL_ACCESS                                                                                      \
  ((STANDARD_RIGHTS_ALL | KEY_QUERY_VALUE | KEY_SET_VALUE | KEY_CREATE_SUB_KEY | KEY_ENUMERATE_SUB_KEYS | \
    KEY_NOTIFY | KEY_CREATE_LINK) &                                                                         \
   (~SYNCHRONIZE))
#define REG_OPTION_NON_VOLATILE (0x00000000L)
#define REG_OPTION_VOLATILE (0x00000001L)
// This value and the next are results written through the Disposition argument of ZwCreateKey.
// They are not options to pass in.
#define REG_CREATED_NEW_KEY (0x00000001L)
#define REG_OPENED_EXISTING_KEY (0x00000002L)

typedef enum _KEY_VALUE_INFORMATION_CLASS {
  KeyValueBasicInformation,
  KeyValueFullInformation,
  KeyValuePartialInformation,
  KeyValueFullInformationAlign64,
  KeyValuePartialInformationAlign64,
  MaxKeyValueInfoClass
} KEY_VALUE_INFORMATION_CLASS;
// A 12-byte header followed by variable data, with Data[1] marking where it starts. A buffer needs
// 12 bytes plus the data, so a REG_DWORD takes 16. Data is not 8-byte aligned relative to the
// start, so copy a REG_QWORD out with memcpy.
typedef struct _KEY_VALUE_PARTIAL_INFORMATION {
  ULONG TitleIndex;
  ULONG Type;
  // Counts bytes, not characters. Stored strings are not guaranteed to end in a null character, so
  // bound string handling by this length.
  ULONG DataLength;
  UCHAR Data[1];
} KEY_VALUE_PARTIAL_INFORMATION, *PKEY_VALUE_PARTIAL_INFORMATION;
typedef struct _KEY_VALUE_BASIC_INFORMATION {
  ULONG TitleIndex;
  ULONG Type;
  // Also a byte count. The name that follows has no terminator, so a name of four characters gives
  // 8.
  ULONG NameLength;
  WCHAR Name[1];
} KEY_VALUE_BASIC_INFORMATION, *PKEY_VALUE_BASIC_INFORMATION;

EXTERN_C_START
NTSTATUS ZwOpenKey(PHANDLE KeyHandle, ACCESS_MASK DesiredAccess, POBJECT_ATTRIBUTES ObjectAttributes);
NTSTATUS ZwCreateKey(PHANDLE KeyHandle, ACCESS_MASK DesiredAccess, POBJECT_ATTRIBUTES ObjectAttributes,
                     ULONG TitleIndex, PUNICODE_STRING Class, ULONG CreateOptions, PULONG Disposition);
// Usually called twice: first with a small or empty buffer to learn ResultLength, then with one of
// that size. The value can grow in between, so the second call may also report that the buffer is
// too small.
NTSTATUS ZwQueryValueKey(HANDLE KeyHandle, PUNICODE_STRING ValueName,
                         KEY_VALUE_INFORMATION_CLASS KeyValueInformationClass, PVOID KeyValueInformation,
                         ULONG Length, PULONG ResultLength);
NTSTATUS ZwSetValueKey(HANDLE KeyHandle, PUNICODE_STRING ValueName, ULONG TitleIndex, ULONG Type, PVOID Data,
                       ULONG DataSize);
NTSTATUS ZwDeleteValueKey(HANDLE KeyHandle, PUNICODE_STRING ValueName);
NTSTATUS ZwDeleteKey(HANDLE KeyHandle);
NTSTATUS ZwFlushKey(HANDLE KeyHandle);
// Closes both registry and file handles. Each successful open or create needs one matching call,
// including on error paths.
NTSTATUS ZwClose(HANDLE Handle);
// Has no creation disposition, so it opens existing files only. Creating or replacing a file needs
// ZwCreateFile.
NTSTATUS ZwOpenFile(PHANDLE FileHandle, ACCESS_MASK DesiredAccess, POBJECT_ATTRIBUTES ObjectAttributes,
                    PIO_STATUS_BLOCK IoStatusBlock, ULONG ShareAccess, ULONG OpenOptions);
NTSTATUS ZwCreateFile(PHANDLE FileHandle, ACCESS_MASK DesiredAccess, POBJECT_ATTRIBUTES ObjectAttributes,
                      PIO_STATUS_BLOCK IoStatusBlock, PLARGE_INTEGER AllocationSize, ULONG FileAttributes,
                      ULONG ShareAccess, ULONG CreateDisposition, ULONG CreateOptions, PVOID EaBuffer,
                      ULONG EaLength);
NTSTATUS ZwQueryInformationFile(HANDLE FileHandle, PIO_STATUS_BLOCK IoStatusBlock, PVOID FileInformation,
                                ULONG Length, FILE_INFORMATION_CLASS FileInformationClass);
NTSTATUS ZwReadFile(HANDLE FileHandle, HANDLE Event, PIO_APC_ROUTINE ApcRoutine, PVOID ApcContext,
                    PIO_STATUS_BLOCK IoStatusBlock, PVOID Buffer, ULONG Length, PLARGE_INTEGER ByteOffset,
                    PULONG Key);
NTSTATUS ZwWriteFile(HANDLE FileHandle, HANDLE Event, PIO_APC_ROUTINE ApcRoutine, PVOID ApcContext,
                     PIO_STATUS_BLOCK IoStatusBlock, PVOID Buffer, ULONG Length, PLARGE_INTEGER ByteOffset,
                     PULONG Key);
EXTERN_C_END

// ---------------------------------------------------------------- firmware environment
#define VARIABLE_ATTRIBUTE_NON_VOLATILE 0x00000001
#define VARIABLE_ATTRIBUTE_BOOTSERVICE_ACCESS 0x00000002
#define VARIABLE_ATTRIBUTE_RUNTIME_ACCESS 0x00000004
EXTERN_C NTSTATUS ExGetFirmwareEnvironmentVariable(PUNICODE_STRING VariableName, LPGUID VendorGuid, PVOID Value,
                                                   PULONG ValueLength, PULONG Attributes);

// ---------------------------------------------------------------- power
typedef enum _SYSTEM_POWER_STATE {
  // Zero means no state was given. The sleeping values are one above the usual S number: working
  // (S0) is 1, Sleeping3 (S3) is 4 and shutdown (S5) is 6.
  PowerSystemUnspecified = 0,
  PowerSystemWorking = 1,
  PowerSystemSleeping1 = 2,
  PowerSystemSleeping2 = 3,
  PowerSystemSleeping3 = 4,
  PowerSystemHibernate = 5,
  PowerSystemShutdown = 6,
  PowerSystemMaximum = 7
} SYSTEM_POWER_STATE, *PSYSTEM_POWER_STATE;
typedef enum _DEVICE_POWER_STATE {
  PowerDeviceUnspecified = 0,
  // Full power is 1, not 0, so a zeroed field reads as unspecified. Larger numbers mean less
  // power, which lets code compare states: D3 (4) is greater than D0 (1).
  PowerDeviceD0,
  PowerDeviceD1,
  PowerDeviceD2,
  PowerDeviceD3,
  PowerDeviceMaximum
} DEVICE_POWER_STATE, *PDEVICE_POWER_STATE;
typedef enum _POWER_ACTION {
  PowerActionNone = 0,
  PowerActionReserved,
  PowerActionSleep,
  PowerActionHibernate,
  PowerActionShutdown,
  PowerActionShutdownReset,
  PowerActionShutdownOff,
  PowerActionWarmEject,
  PowerActionDisplayOff
} POWER_ACTION, *PPOWER_ACTION;
typedef enum _POWER_STATE_TYPE { SystemPowerState = 0, DevicePowerState } POWER_STATE_TYPE;
// The union does not record which member is valid, so POWER_STATE_TYPE must travel with it. The
// raw value 4 is PowerSystemSleeping3 as a system state but PowerDeviceD3 as a device state.
typedef union _POWER_STATE {
  SYSTEM_POWER_STATE SystemState;
  DEVICE_POWER_STATE DeviceState;
} POWER_STATE, *PPOWER_STATE;

// ---------------------------------------------------------------- interfaces
typedef VOID (*PINTERFACE_REFERENCE)(PVOID Context);
typedef VOID (*PINTERFACE_DEREFERENCE)(PVOID Context);
// The common beginning of queried interfaces. Larger interfaces repeat these five members in the
// same order, so a pointer to one can be handled as PINTERFACE. Size then gives the length of the
// larger structure.
typedef struct _INTERFACE {
  USHORT Size;
  USHORT Version;
  PVOID Context;
  // Reference and dereference calls take Context and must balance. The provider has to stay
  // available until the last dereference.
  PINTERFACE_REFERENCE InterfaceReference;
  PINTERFACE_DEREFERENCE InterfaceDereference;
} INTERFACE, *PINTERFACE;
static_assert(sizeof(INTERFACE) == 32, "INTERFACE x64 size");

typedef enum _DEVICE_RESET_TYPE { FunctionLevelDeviceReset, PlatformLevelDeviceReset } DEVICE_RESET_TYPE;
typedef NTSTATUS DEVICE_RESET_HANDLER(PVOID InterfaceContext, DEVICE_RESET_TYPE ResetType, ULONG Flags,
                                      PVOID ResetParameters);
typedef DEVICE_RESET_HANDLER* PDEVICE_RESET_HANDLER;
#define DEVICE_RESET_INTERFACE_VERSION_1 1
#define DEVICE_RESET_INTERFACE_VERSION DEVICE_RESET_INTERFACE_VERSION_1
#define DEVICE_RESET_KEEP_STACK 0x00000004
// The first 32 bytes match INTERFACE. DeviceReset takes 8 more, SupportedResetTypes 4 plus 4 of
// padding, and the reserved pointers 32, giving 80. The assertion ties that size to version 1.
typedef struct _DEVICE_RESET_INTERFACE_STANDARD {
  USHORT Size;
  USHORT Version;
  PVOID Context;
  PINTERFACE_REFERENCE InterfaceReference;
  PINTERFACE_DEREFERENCE InterfaceDereference;
  PDEVICE_RESET_HANDLER DeviceReset;
  ULONG SupportedResetTypes;
  PVOID Reserved[4];
} DEVICE_RESET_INTERFACE_STANDARD, *PDEVICE_RESET_INTERFACE_STANDARD;
static_assert(sizeof(DEVICE_RESET_INTERFACE_STANDARD) == 80, "device-reset interface (version 1) x64 size");
DEFINE_GUID(GUID_DEVICE_RESET_INTERFACE_STANDARD, 0x649fdf26, 0x3bc0, 0x4813, 0xad, 0x24, 0x7e, 0x0c, 0x1e, 0xda,
            0x3f, 0xa3);

// ---------------------------------------------------------------- IRP
#define IRP_MJ_CREATE 0x00
#define IRP_MJ_CREATE_NAMED_PIPE 0x01
#define IRP_MJ_CLOSE 0x02
#define IRP_MJ_READ 0x03
#define IRP_MJ_WRITE 0x04
#define IRP_MJ_QUERY_INFORMATION 0x05
#define IRP_MJ_SET_INFORMATION 0x06
#define IRP_MJ_QUERY_EA 0x07
#define IRP_MJ_SET_EA 0x08
#define IRP_MJ_FLUSH_BUFFERS 0x09
#define IRP_MJ_QUERY_VOLUME_INFORMATION 0x0a
#define IRP_MJ_SET_VOLUME_INFORMATION 0x0b
#define IRP_MJ_DIRECTORY_CONTROL 0x0c
#define IRP_MJ_FILE_SYSTEM_CONTROL 0x0d
#define IRP_MJ_DEVICE_CONTROL 0x0e
#define IRP_MJ_INTERNAL_DEVICE_CONTROL 0x0f
#define IRP_MJ_SHUTDOWN 0x10
#define IRP_MJ_LOCK_CONTROL 0x11
#define IRP_MJ_CLEANUP 0x12
#define IRP_MJ_CREATE_MAILSLOT 0x13
#define IRP_MJ_QUERY_SECURITY 0x14
#define IRP_MJ_SET_SECURITY 0x15
#define IRP_MJ_POWER 0x16
#define IRP_MJ_SYSTEM_CONTROL 0x17
#define IRP_MJ_DEVICE_CHANGE 0x18
#define IRP_MJ_QUERY_QUOTA 0x19
#define IRP_MJ_SET_QUOTA 0x1a
#define IRP_MJ_PNP 0x1b
// This is the highest valid major code and not a count. The dispatch table in DRIVER_OBJECT
// therefore has one more entry, 28 in total, and 0x1b is a valid index.
#define IRP_MJ_MAXIMUM_FUNCTION 0x1b
// An alias for 0x0f, so the major code alone cannot separate SCSI requests from other internal
// device controls.
#define IRP_MJ_SCSI IRP_MJ_INTERNAL_DEVICE_CONTROL

#define IRP_MN_START_DEVICE 0x00
#define IRP_MN_QUERY_REMOVE_DEVICE 0x01
#define IRP_MN_REMOVE_DEVICE 0x02
#define IRP_MN_CANCEL_REMOVE_DEVICE 0x03
#define IRP_MN_STOP_DEVICE 0x04
#define IRP_MN_QUERY_STOP_DEVICE 0x05
#define IRP_MN_CANCEL_STOP_DEVICE 0x06
#define IRP_MN_QUERY_DEVICE_RELATIONS 0x07
#define IRP_MN_QUERY_INTERFACE 0x08
#define IRP_MN_QUERY_CAPABILITIES 0x09
#define IRP_MN_QUERY_RESOURCES 0x0A
#define IRP_MN_QUERY_RESOURCE_REQUIREMENTS 0x0B
#define IRP_MN_QUERY_DEVICE_TEXT 0x0C
#define IRP_MN_FILTER_RESOURCE_REQUIREMENTS 0x0D
#define IRP_MN_READ_CONFIG 0x0F
#define IRP_MN_WRITE_CONFIG 0x10
#define IRP_MN_EJECT 0x11
#define IRP_MN_SET_LOCK 0x12
#define IRP_MN_QUERY_ID 0x13
#define IRP_MN_QUERY_PNP_DEVICE_STATE 0x14
#define IRP_MN_QUERY_BUS_INFORMATION 0x15
#define IRP_MN_DEVICE_USAGE_NOTIFICATION 0x16
#define IRP_MN_SURPRISE_REMOVAL 0x17
// Minor codes have a meaning only together with the major code. Zero is START_DEVICE for PnP,
// WAIT_WAKE for power and QUERY_ALL_DATA for system control, so test MajorFunction first.
#define IRP_MN_WAIT_WAKE 0x00
#define IRP_MN_POWER_SEQUENCE 0x01
#define IRP_MN_SET_POWER 0x02
#define IRP_MN_QUERY_POWER 0x03
#define IRP_MN_QUERY_ALL_DATA 0x00
#define IRP_MN_QUERY_SINGLE_INSTANCE 0x01
#define IRP_MN_EXECUTE_METHOD 0x09

// Bits for the Control byte of a stack location. IoMarkIrpPending sets this one, and
// IoSetCompletionRoutine sets the three invoke bits.
#define SL_PENDING_RETURNED 0x01
#define SL_ERROR_RETURNED 0x02
#define SL_INVOKE_ON_CANCEL 0x20
#define SL_INVOKE_ON_SUCCESS 0x40
#define SL_INVOKE_ON_ERROR 0x80

// These bits belong in the Flags field of the IRP itself and not in the Flags byte of a stack
// location.
#define IRP_BUFFERED_IO 0x00000010
#define IRP_DEALLOCATE_BUFFER 0x00000020
#define IRP_INPUT_OPERATION 0x00000040
#define IRP_SYNCHRONOUS_API 0x00000004

// This and the types below are function types, not pointers. A driver can declare a routine with
// the type name and have the compiler check its signature, while the P names are the pointers
// stored in structures.
typedef NTSTATUS IO_COMPLETION_ROUTINE(PDEVICE_OBJECT DeviceObject, PIRP Irp, PVOID Context);
typedef IO_COMPLETION_ROUTINE* PIO_COMPLETION_ROUTINE;
typedef VOID DRIVER_CANCEL(struct _DEVICE_OBJECT* DeviceObject, struct _IRP* Irp);
typedef DRIVER_CANCEL* PDRIVER_CANCEL;
typedef NTSTATUS DRIVER_DISPATCH(struct _DEVICE_OBJECT* DeviceObject, struct _IRP* Irp);
typedef DRIVER_DISPATCH* PDRIVER_DISPATCH;
// Identical to DRIVER_DISPATCH for the compiler, as is the PAGED form. The names document the
// permitted IRQL, and nothing here enforces it.
typedef DRIVER_DISPATCH DRIVER_DISPATCH_RAISED;
typedef DRIVER_DISPATCH DRIVER_DISPATCH_PAGED;
typedef NTSTATUS DRIVER_INITIALIZE(struct _DRIVER_OBJECT* DriverObject, PUNICODE_STRING RegistryPath);
typedef DRIVER_INITIALIZE* PDRIVER_INITIALIZE;
typedef VOID DRIVER_UNLOAD(struct _DRIVER_OBJECT* DriverObject);
typedef DRIVER_UNLOAD* PDRIVER_UNLOAD;
typedef NTSTATUS DRIVER_ADD_DEVICE(struct _DRIVER_OBJECT* DriverObject, struct _DEVICE_OBJECT* PhysicalDeviceObject);
typedef DRIVER_ADD_DEVICE* PDRIVER_ADD_DEVICE;
typedef VOID DRIVER_STARTIO(struct _DEVICE_OBJECT* DeviceObject, struct _IRP* Irp);
typedef DRIVER_STARTIO* PDRIVER_STARTIO;

typedef enum _DEVICE_RELATION_TYPE {
  BusRelations,
  EjectionRelations,
  PowerRelations,
  RemovalRelations,
  TargetDeviceRelation,
  SingleBusRelations,
  TransportRelations
} DEVICE_RELATION_TYPE, *PDEVICE_RELATION_TYPE;
typedef enum _BUS_QUERY_ID_TYPE {
  BusQueryDeviceID = 0,
  BusQueryHardwareIDs = 1,
  BusQueryCompatibleIDs = 2,
  BusQueryInstanceID = 3,
  BusQueryDeviceSerialNumber = 4,
  BusQueryContainerID = 5
} BUS_QUERY_ID_TYPE, *PBUS_QUERY_ID_TYPE;
typedef enum _DEVICE_TEXT_TYPE { DeviceTextDescription = 0, DeviceTextLocationInformation = 1 } DEVICE_TEXT_TYPE;

// Holds one driver's view of a request. An IRP has an array of these, one for each driver that
// handles it.
typedef struct _IO_STACK_LOCATION {
  UCHAR MajorFunction;
  UCHAR MinorFunction;
  UCHAR Flags;
  UCHAR Control;
  // MajorFunction, and for some requests MinorFunction, decides which member is live. The members
  // overlap, so reading the wrong one returns another request's data instead of failing.
  union {
    struct {
      ULONG Length;
      ULONG Key;
      ULONG Flags;
      LARGE_INTEGER ByteOffset;
    } Read;
    // Has the same layout as Read, so shared transfer code sees the length at offset 0 and the
    // byte offset at 16 for both.
    struct {
      ULONG Length;
      ULONG Key;
      ULONG Flags;
      LARGE_INTEGER ByteOffset;
    } Write;
    struct {
      ULONG OutputBufferLength;
      ULONG InputBufferLength;
      // Built by CTL_CODE as device type, access, function and method. Device type 0x22, function
      // 0x800, buffered, any access gives 0x220000 + 0x2000 = 0x222000. The low two bits are the
      // method, which decides where the buffers are found.
      ULONG IoControlCode;
      // For METHOD_NEITHER this is the requester's own pointer, unchecked and valid in that
      // requester's address space. Probe it before use.
      PVOID Type3InputBuffer;
    } DeviceIoControl;
    struct {
      const GUID* InterfaceType;
      USHORT Size;
      USHORT Version;
      PINTERFACE Interface;
      PVOID InterfaceSpecificData;
    } QueryInterface;
    struct {
      DEVICE_RELATION_TYPE Type;
    } QueryDeviceRelations;
    struct {
      BUS_QUERY_ID_TYPE IdType;
    } QueryId;
    struct {
      DEVICE_TEXT_TYPE DeviceTextType;
      LCID LocaleId;
    } QueryDeviceText;
    struct {
      ULONG SystemContext;
      POWER_STATE_TYPE Type;
      // Read it through SystemState or DeviceState according to Type, which sits just before it.
      POWER_STATE State;
      POWER_ACTION ShutdownType;
    } Power;
    struct {
      ULONG_PTR ProviderId;
      PVOID DataPath;
      ULONG BufferSize;
      PVOID Buffer;
    } WMI;
    struct {
      // Lies over the two length fields of DeviceIoControl and leaves IoControlCode at offset 8
      // intact. An internal control request can therefore carry a code together with a structure
      // pointer here.
      PVOID Argument1;
      PVOID Argument2;
      PVOID Argument3;
      PVOID Argument4;
    } Others;
  } Parameters;
  PDEVICE_OBJECT DeviceObject;
  PFILE_OBJECT FileObject;
  // This and Context must stay the last two members. IoCopyCurrentIrpStackLocationToNext copies
  // everything before this field and relies on neither being included.
  PIO_COMPLETION_ROUTINE CompletionRoutine;
  PVOID Context;
} IO_STACK_LOCATION, *PIO_STACK_LOCATION;
// The four leading bytes are padded to 8, the largest parameter members are 32 bytes, and four
// pointers follow: 8 + 32 + 32 = 72. A parameter structure over 32 bytes would change this and the
// spacing of the stack array.
static_assert(sizeof(IO_STACK_LOCATION) == 72, "IO_STACK_LOCATION x64 size");

struct _IRP {
  CSHORT Type;
  USHORT Size;
  USHORT AllocationProcessorNumber;
  USHORT Reserved;
  PMDL MdlAddress;
  ULONG Flags;
  // For buffered requests SystemBuffer holds both input and output, so writing output destroys
  // input that has not been read yet. The other two members serve associated IRPs and share the
  // same bytes.
  union {
    struct _IRP* MasterIrp;
    LONG IrpCount;
    PVOID SystemBuffer;
  } AssociatedIrp;
  LIST_ENTRY ThreadListEntry;
  IO_STATUS_BLOCK IoStatus;
  KPROCESSOR_MODE RequestorMode;
  BOOLEAN PendingReturned;
  CHAR StackCount;
  // Tracks the same position as Tail.Overlay.CurrentStackLocation, one as a number and one as a
  // pointer. The helpers below move both by one together. Changing just one makes them disagree
  // about who owns which location.
  CHAR CurrentLocation;
  BOOLEAN Cancel;
  KIRQL CancelIrql;
  CCHAR ApcEnvironment;
  UCHAR AllocationFlags;
  PIO_STATUS_BLOCK UserIosb;
  PKEVENT UserEvent;
  union {
    struct {
      PIO_APC_ROUTINE UserApcRoutine;
      PVOID UserApcContext;
    } AsynchronousParameters;
    LARGE_INTEGER AllocationSize;
  } Overlay;
  // Change it through IoSetCancelRoutine, whose return value shows whether the cancel path has
  // already taken the routine.
  PDRIVER_CANCEL volatile CancelRoutine;
  PVOID UserBuffer;
  union {
    struct {
      // The queue entry and DriverContext share storage: a two-pointer list entry covers
      // DriverContext[0] and [1]. A driver that owns the IRP can use one or the other, not both.
      union {
        LIST_ENTRY DeviceQueueEntry;
        struct {
          PVOID DriverContext[4];
        };
      };
      PETHREAD Thread;
      PCHAR AuxiliaryBuffer;
      struct {
        // Available for a driver's own queue while it owns the IRP. Unlink it before passing the
        // request on or completing it, since another owner may then reuse the field.
        LIST_ENTRY ListEntry;
        union {
          struct _IO_STACK_LOCATION* CurrentStackLocation;
          ULONG PacketType;
        };
      };
      PFILE_OBJECT OriginalFileObject;
    } Overlay;
    // Overlaps the Overlay members, including DriverContext and Thread, so writing this destroys
    // them.
    KDPC Apc;
    PVOID CompletionKey;
  } Tail;
};

typedef struct _DEVOBJ_EXTENSION {
  CSHORT Type;
  USHORT Size;
  PDEVICE_OBJECT DeviceObject;
} DEVOBJ_EXTENSION, *PDEVOBJ_EXTENSION;

struct _DEVICE_OBJECT {
  CSHORT Type;
  USHORT Size;
  LONG ReferenceCount;
  struct _DRIVER_OBJECT* DriverObject;
  // Links the devices created by one driver, starting at DriverObject->DeviceObject.
  // AttachedDevice is a different chain: it points to the next device up in the same device stack.
  struct _DEVICE_OBJECT* NextDevice;
  struct _DEVICE_OBJECT* AttachedDevice;
  struct _IRP* CurrentIrp;
  PVOID Timer;
  ULONG Flags;
  ULONG Characteristics;
  PVOID Vpb;
  // The driver's private state for this device, sized by the DeviceExtensionSize argument of
  // IoCreateDevice. It goes away with the device object, so no callback may still use it after
  // deletion.
  PVOID DeviceExtension;
  DEVICE_TYPE DeviceType;
  // The number of stack locations an IRP sent to this device needs. Attaching above a device gives
  // its value plus one, so above a device with 2 the new one has 3. Use the target's value in
  // IoAllocateIrp.
  CCHAR StackSize;
  ULONG AlignmentRequirement;
  KEVENT DeviceLock;
  USHORT SectorSize;
  USHORT Spare1;
  PDEVOBJ_EXTENSION DeviceObjectExtension;
  PVOID Reserved;
};
#define DO_VERIFY_VOLUME 0x00000002
// With DO_DIRECT_IO, selects how read and write buffers arrive: through SystemBuffer here, through
// MdlAddress there. With neither set, UserBuffer holds the raw pointer. Device-control requests
// follow the method in their code instead.
#define DO_BUFFERED_IO 0x00000004
#define DO_EXCLUSIVE 0x00000008
#define DO_DIRECT_IO 0x00000010
#define DO_MAP_IO_BUFFER 0x00000020
// A driver clears this at the end of its AddDevice routine, once the device is ready. While it is
// set, Windows refuses to attach to or open the device.
#define DO_DEVICE_INITIALIZING 0x00000080
#define DO_POWER_PAGABLE 0x00002000
#define DO_POWER_INRUSH 0x00004000

typedef struct _DRIVER_EXTENSION {
  struct _DRIVER_OBJECT* DriverObject;
  PDRIVER_ADD_DEVICE AddDevice;
  ULONG Count;
  UNICODE_STRING ServiceKeyName;
} DRIVER_EXTENSION, *PDRIVER_EXTENSION;

struct _DRIVER_OBJECT {
  CSHORT Type;
  CSHORT Size;
  PDEVICE_OBJECT DeviceObject;
  ULONG Flags;
  PVOID DriverStart;
  ULONG DriverSize;
  PVOID DriverSection;
  PDRIVER_EXTENSION DriverExtension;
  UNICODE_STRING DriverName;
  PUNICODE_STRING HardwareDatabase;
  PVOID FastIoDispatch;
  PDRIVER_INITIALIZE DriverInit;
  PDRIVER_STARTIO DriverStartIo;
  PDRIVER_UNLOAD DriverUnload;
  // Indexed directly by MajorFunction, from 0 to 0x1b. Filter drivers fill every slot, commonly
  // with a pass-through routine, so that request types they do not know still reach the driver
  // below.
  PDRIVER_DISPATCH MajorFunction[IRP_MJ_MAXIMUM_FUNCTION + 1];
};

struct _FILE_OBJECT {
  CSHORT Type;
  CSHORT Size;
  PDEVICE_OBJECT DeviceObject;
  PVOID Vpb;
  // This and FsContext2 belong to the driver that handles the open. They are the usual place for
  // per-handle state.
  PVOID FsContext;
  PVOID FsContext2;
  PVOID SectionObjectPointer;
  PVOID PrivateCacheMap;
  NTSTATUS FinalStatus;
  struct _FILE_OBJECT* RelatedFileObject;
  BOOLEAN LockOperation;
  BOOLEAN DeletePending;
  BOOLEAN ReadAccess;
  BOOLEAN WriteAccess;
  BOOLEAN DeleteAccess;
  BOOLEAN SharedRead;
  BOOLEAN SharedWrite;
  BOOLEAN SharedDelete;
  ULONG Flags;
  UNICODE_STRING FileName;
  LARGE_INTEGER CurrentByteOffset;
};

// Stack locations follow the IRP; the current one moves down by one per IoCallDriver.
#define IoGetCurrentIrpStackLocation(Irp) ((Irp)->Tail.Overlay.CurrentStackLocation)
// The next driver's location is at the lower address. There must be one left, otherwise this
// points before the array and into the IRP.
#define IoGetNextIrpStackLocation(Irp) ((Irp)->Tail.Overlay.CurrentStackLocation - 1)
// Each location adds 72 bytes, so three of them add 216 to the size of the IRP. The result is cast
// to USHORT, the type of the Size field and of IoInitializeIrp's PacketSize.
#define IoSizeOfIrp(StackSize) ((USHORT)(sizeof(IRP) + ((StackSize) * (sizeof(IO_STACK_LOCATION)))))
// Steps back so that the decrement in the following IoCallDriver lands on the same location again:
// 2 becomes 3, then 2. The lower driver sees the caller's parameters unchanged. Do not set a
// completion routine after this, because the next location is now the one the driver above filled
// in.
FORCEINLINE VOID IoSkipCurrentIrpStackLocation(PIRP Irp) {
  Irp->CurrentLocation++;
  Irp->Tail.Overlay.CurrentStackLocation++;
}
// Makes the next location current without calling a driver. A driver that allocated an IRP can use
// this to get a location of its own, provided the IRP was allocated with one extra.
FORCEINLINE VOID IoSetNextIrpStackLocation(PIRP Irp) {
  Irp->CurrentLocation--;
  Irp->Tail.Overlay.CurrentStackLocation--;
}
// Use it when the driver needs its own completion routine or wants to alter the parameters below.
// Call it before IoSetCompletionRoutine, because the final store clears the invoke bits in
// Control.
FORCEINLINE VOID IoCopyCurrentIrpStackLocationToNext(PIRP Irp) {
  PIO_STACK_LOCATION current = IoGetCurrentIrpStackLocation(Irp);
  PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(Irp);
  // Copies the first 56 bytes: the codes, parameters, device and file object. Including the last
  // two members would make the upper driver's completion routine run once more at the wrong level.
  memcpy(next, current, FIELD_OFFSET(IO_STACK_LOCATION, CompletionRoutine));
  // Control was part of the copied bytes and holds the pending and invoke bits of the current
  // level. Leaving them would call a completion routine that was never set for this location.
  next->Control = 0;
}
// The routine is stored in the next driver's location, not the caller's, so the parameters for
// that driver must already be in place. If all three flags are FALSE, Control stays 0 and the
// routine is not selected for any outcome.
FORCEINLINE VOID IoSetCompletionRoutine(PIRP Irp, PIO_COMPLETION_ROUTINE CompletionRoutine, PVOID Context,
                                        BOOLEAN InvokeOnSuccess, BOOLEAN InvokeOnError, BOOLEAN InvokeOnCancel) {
  PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(Irp);
  next->CompletionRoutine = CompletionRoutine;
  next->Context = Context;
  next->Control = 0;
  // Plain assignment is enough since Control has just been cleared. The two below must use OR to
  // keep earlier bits; all three together give 0x40 | 0x80 | 0x20 = 0xE0.
  if (InvokeOnSuccess) next->Control = SL_INVOKE_ON_SUCCESS;
  if (InvokeOnError) next->Control |= SL_INVOKE_ON_ERROR;
  if (InvokeOnCancel) next->Control |= SL_INVOKE_ON_CANCEL;
}
// Uses OR because this Control byte may already hold the invoke bits that the driver above set for
// its completion routine. A dispatch routine that calls this must return STATUS_PENDING.
FORCEINLINE VOID IoMarkIrpPending(PIRP Irp) { IoGetCurrentIrpStackLocation(Irp)->Control |= SL_PENDING_RETURNED; }
// Returns the previous routine. When a driver clears it with NULL and gets NULL back, cancellation
// already owns the IRP and the driver must not complete it. This is a plain read and write, so it
// relies on the same one-thread-at-a-time rule as the interlocked helpers.
FORCEINLINE PDRIVER_CANCEL IoSetCancelRoutine(PIRP Irp, PDRIVER_CANCEL CancelRoutine) {
  PDRIVER_CANCEL old = Irp->CancelRoutine;
  Irp->CancelRoutine = CancelRoutine;
  return old;
}
#define IoRequestDpc(a, b, c) ((void)0)

// ---------------------------------------------------------------- error log
#define ERROR_LOG_MAXIMUM_SIZE 240
// A fixed part of 40 bytes followed by dump data and then strings. With the limit of 240, those
// two share at most 200 bytes.
typedef struct _IO_ERROR_LOG_PACKET {
  UCHAR MajorFunctionCode;
  UCHAR RetryCount;
  // The size in bytes, kept a multiple of 4 because DumpData is an array of ULONG. StringOffset is
  // counted from the start of the packet, so strings placed after 8 bytes of dump data begin at
  // 48.
  USHORT DumpDataSize;
  USHORT NumberOfStrings;
  USHORT StringOffset;
  USHORT EventCategory;
  NTSTATUS ErrorCode;
  ULONG UniqueErrorValue;
  NTSTATUS FinalStatus;
  ULONG SequenceNumber;
  ULONG IoControlCode;
  LARGE_INTEGER DeviceOffset;
  ULONG DumpData[1];
} IO_ERROR_LOG_PACKET, *PIO_ERROR_LOG_PACKET;
// The small fields take 10 bytes and 2 of padding, five 4-byte values reach 32, and DeviceOffset
// ends at 40. The total is 48 and not 44, because the structure is aligned to 8.
static_assert(offsetof(IO_ERROR_LOG_PACKET, DumpData) == 40, "error-log packet layout");
static_assert(sizeof(IO_ERROR_LOG_PACKET) == 48, "error-log packet x64 size");

// ---------------------------------------------------------------- PnP notifications
typedef enum _IO_NOTIFICATION_EVENT_CATEGORY {
  EventCategoryReserved,
  EventCategoryHardwareProfileChange,
  EventCategoryDeviceInterfaceChange,
  EventCategoryTargetDeviceChange,
  EventCategoryKernelSoftRestart
} IO_NOTIFICATION_EVENT_CATEGORY;
// Also reports interfaces that already exist at registration. The callback can then run before the
// registration call has returned, so its context must be ready first.
#define PNPNOTIFY_DEVICE_INTERFACE_INCLUDE_EXISTING_INTERFACES 0x00000001
typedef NTSTATUS DRIVER_NOTIFICATION_CALLBACK_ROUTINE(PVOID NotificationStructure, PVOID Context);
typedef DRIVER_NOTIFICATION_CALLBACK_ROUTINE* PDRIVER_NOTIFICATION_CALLBACK_ROUTINE;
// The shared start of notification structures. A callback receives an untyped pointer, reads Event
// through this header and then casts to the full type. DEVICE_INTERFACE_CHANGE_NOTIFICATION begins
// with the same three members.
typedef struct _PLUGPLAY_NOTIFICATION_HEADER {
  USHORT Version;
  USHORT Size;
  GUID Event;
} PLUGPLAY_NOTIFICATION_HEADER, *PPLUGPLAY_NOTIFICATION_HEADER;
typedef struct _DEVICE_INTERFACE_CHANGE_NOTIFICATION {
  USHORT Version;
  USHORT Size;
  GUID Event;
  GUID InterfaceClassGuid;
  // Belongs to the caller of the callback. Copy the text if it is needed after the callback
  // returns.
  PUNICODE_STRING SymbolicLinkName;
} DEVICE_INTERFACE_CHANGE_NOTIFICATION, *PDEVICE_INTERFACE_CHANGE_NOTIFICATION;
#define DEVICEFAMILYDEVICEFORM_UNKNOWN 0
#define DEVICE_INTERFACE_INCLUDE_NONACTIVE 0x00000001

typedef enum _DEVICE_REGISTRY_PROPERTY {
  DevicePropertyDeviceDescription = 0,
  DevicePropertyHardwareID = 1,
  DevicePropertyCompatibleIDs = 2,
  DevicePropertyBootConfiguration = 3,
  // The value 4 is not used here, which is why each entry has an explicit number.
  DevicePropertyClassName = 5,
  DevicePropertyClassGuid = 6,
  DevicePropertyDriverKeyName = 7,
  DevicePropertyManufacturer = 8,
  DevicePropertyFriendlyName = 9,
  DevicePropertyLocationInformation = 10,
  DevicePropertyPhysicalDeviceObjectName = 11,
  DevicePropertyBusTypeGuid = 12,
  DevicePropertyLegacyBusType = 13,
  DevicePropertyBusNumber = 14,
  DevicePropertyEnumeratorName = 15,
  DevicePropertyAddress = 16,
  DevicePropertyUINumber = 17,
  DevicePropertyInstallState = 18,
  DevicePropertyRemovalPolicy = 19,
  DevicePropertyResourceRequirements = 20,
  DevicePropertyAllocatedResources = 21,
  DevicePropertyContainerID = 22
} DEVICE_REGISTRY_PROPERTY;

// A property is identified by both members together, so a comparison must check the GUID and the
// pid. Different properties often share one GUID.
typedef struct _DEVPROPKEY {
  GUID fmtid;
  ULONG pid;
} DEVPROPKEY, *PDEVPROPKEY;
typedef const DEVPROPKEY* PCDEVPROPKEY;
typedef ULONG DEVPROPTYPE, *PDEVPROPTYPE;
#ifndef LOCALE_NEUTRAL
#define LOCALE_NEUTRAL 0x0000
#endif
#define PLUGPLAY_PROPERTY_PERSISTENT 0x00000001
#define DEVPROP_TYPE_EMPTY 0x00000000
#define DEVPROP_TYPE_UINT32 0x00000007
#define DEVPROP_TYPE_BOOLEAN 0x00000011
#define DEVPROP_TYPE_STRING 0x00000012
#define DEVPROP_TYPE_BINARY 0x00001003
// The string type 0x12 with the list bit 0x2000. The data is a series of null-terminated strings
// closed by an empty one, and its size includes all terminators.
#define DEVPROP_TYPE_STRING_LIST 0x00002012
#define DEVPROP_TYPE_FILETIME 0x00000010
// Has the same parameters as IoSetDeviceInterfacePropertyData, so it can hold that function's
// address when a driver looks it up at run time with MmGetSystemRoutineAddress.
typedef NTSTATUS (*PIO_SET_DEVICE_INTERFACE_PROPERTY_DATA)(PUNICODE_STRING SymbolicLinkName,
                                                           const DEVPROPKEY* PropertyKey, LCID Lcid, ULONG Flags,
                                                           DEVPROPTYPE Type, ULONG Size, PVOID Data);

// ---------------------------------------------------------------- I/O manager
EXTERN_C_START
PIRP IoAllocateIrp(CCHAR StackSize, BOOLEAN ChargeQuota);
// For IRPs from IoAllocateIrp. Those from IoBuildDeviceIoControlRequest and
// IoBuildSynchronousFsdRequest are released by the I/O manager on completion, so freeing them here
// as well would free them twice.
VOID IoFreeIrp(PIRP Irp);
VOID IoReuseIrp(PIRP Irp, NTSTATUS Iostatus);
// For storage the caller allocated itself. PacketSize should be IoSizeOfIrp(StackSize), so that
// the stack locations fit behind the IRP.
VOID IoInitializeIrp(PIRP Irp, USHORT PacketSize, CCHAR StackSize);
// Reached through the IoCallDriver macro. The IRP may already be completed and freed on return, so
// do not touch it unless the caller's own completion routine kept it.
NTSTATUS IofCallDriver(PDEVICE_OBJECT DeviceObject, PIRP Irp);
// Fill in IoStatus before the call and do not touch the IRP afterwards. Its new owner may have
// freed or reused it.
VOID IofCompleteRequest(PIRP Irp, CCHAR PriorityBoost);
BOOLEAN IoCancelIrp(PIRP Irp);
VOID IoAcquireCancelSpinLock(PKIRQL Irql);
VOID IoReleaseCancelSpinLock(KIRQL Irql);
NTSTATUS IoSetCompletionRoutineEx(PDEVICE_OBJECT DeviceObject, PIRP Irp, PIO_COMPLETION_ROUTINE CompletionRoutine,
                                  PVOID Context, BOOLEAN InvokeOnSuccess, BOOLEAN InvokeOnError,
                                  BOOLEAN InvokeOnCancel);
// The BOOLEAN chooses between the internal and the ordinary device-control major code. The event
// and status block must stay valid until completion. If the call returns STATUS_PENDING, wait on
// the event before leaving the function that holds them.
PIRP IoBuildDeviceIoControlRequest(ULONG IoControlCode, PDEVICE_OBJECT DeviceObject, PVOID InputBuffer,
                                   ULONG InputBufferLength, PVOID OutputBuffer, ULONG OutputBufferLength,
                                   BOOLEAN InternalDeviceIoControl, PKEVENT Event, PIO_STATUS_BLOCK IoStatusBlock);
PIRP IoBuildSynchronousFsdRequest(ULONG MajorFunction, PDEVICE_OBJECT DeviceObject, PVOID Buffer, ULONG Length,
                                  PLARGE_INTEGER StartingOffset, PKEVENT Event, PIO_STATUS_BLOCK IoStatusBlock);
BOOLEAN IoForwardIrpSynchronously(PDEVICE_OBJECT DeviceObject, PIRP Irp);
// The caller receives a reference on the file object, which also keeps the device usable. Release
// it with ObDereferenceObject on the file object, not on the device.
NTSTATUS IoGetDeviceObjectPointer(PUNICODE_STRING ObjectName, ACCESS_MASK DesiredAccess, PFILE_OBJECT* FileObject,
                                  PDEVICE_OBJECT* DeviceObject);
// Returns one allocated block of consecutive strings ending with an empty string. The caller frees
// it with ExFreePool, and a list with no entries is just that empty string.
NTSTATUS IoGetDeviceInterfaces(const GUID* InterfaceClassGuid, PDEVICE_OBJECT PhysicalDeviceObject, ULONG Flags,
                               PWSTR* SymbolicLinkList);
// The name's buffer is allocated for the caller, who frees it with RtlFreeUnicodeString. The
// interface is not visible until IoSetDeviceInterfaceState enables it.
NTSTATUS IoRegisterDeviceInterface(PDEVICE_OBJECT PhysicalDeviceObject, const GUID* InterfaceClassGuid,
                                   PUNICODE_STRING ReferenceString, PUNICODE_STRING SymbolicLinkName);
NTSTATUS IoSetDeviceInterfaceState(PUNICODE_STRING SymbolicLinkName, BOOLEAN Enable);
NTSTATUS IoSetDeviceInterfacePropertyData(PUNICODE_STRING SymbolicLinkName, const DEVPROPKEY* PropertyKey,
                                          LCID Lcid, ULONG Flags, DEVPROPTYPE Type, ULONG Size, PVOID Data);
// Takes a reference on the returned device, to be dropped with ObDereferenceObject.
// IoGetAttachedDevice returns the same device without one.
PDEVICE_OBJECT IoGetAttachedDeviceReference(PDEVICE_OBJECT DeviceObject);
PDEVICE_OBJECT IoGetAttachedDevice(PDEVICE_OBJECT DeviceObject);
// Returns the device actually attached to, which can be above TargetDevice if others attached
// earlier. Keep the result: requests are forwarded to it and IoDetachDevice takes it. NULL means
// that the attach failed.
PDEVICE_OBJECT IoAttachDeviceToDeviceStack(PDEVICE_OBJECT SourceDevice, PDEVICE_OBJECT TargetDevice);
VOID IoDetachDevice(PDEVICE_OBJECT TargetDevice);
NTSTATUS IoCreateDevice(PDRIVER_OBJECT DriverObject, ULONG DeviceExtensionSize, PUNICODE_STRING DeviceName,
                        DEVICE_TYPE DeviceType, ULONG DeviceCharacteristics, BOOLEAN Exclusive,
                        PDEVICE_OBJECT* DeviceObject);
// Call it after IoDetachDevice, while the extension still holds the lower device pointer. The
// extension must not be used afterwards.
VOID IoDeleteDevice(PDEVICE_OBJECT DeviceObject);
NTSTATUS IoGetDeviceProperty(PDEVICE_OBJECT DeviceObject, DEVICE_REGISTRY_PROPERTY DeviceProperty,
                             ULONG BufferLength, PVOID PropertyBuffer, PULONG ResultLength);
// Can return NULL, and logging should then be skipped. EntrySize is one byte wide, so a larger
// computed size is silently cut. Pass the entry on to exactly one of the write and free functions
// below.
PVOID IoAllocateErrorLogEntry(PVOID IoObject, UCHAR EntrySize);
VOID IoWriteErrorLogEntry(PVOID ElEntry);
VOID IoFreeErrorLogEntry(PVOID ElEntry);
NTSTATUS IoRegisterPlugPlayNotification(IO_NOTIFICATION_EVENT_CATEGORY EventCategory, ULONG EventCategoryFlags,
                                        PVOID EventCategoryData, PDRIVER_OBJECT DriverObject,
                                        PDRIVER_NOTIFICATION_CALLBACK_ROUTINE CallbackRoutine, PVOID Context,
                                        PVOID* NotificationEntry);
// Needed once for each successful registration, before the driver unloads. Otherwise a later
// notification would call into code that is gone.
NTSTATUS IoUnregisterPlugPlayNotification(PVOID NotificationEntry);
NTSTATUS IoUnregisterPlugPlayNotificationEx(PVOID NotificationEntry);
NTSTATUS IoOpenDeviceRegistryKey(PDEVICE_OBJECT DeviceObject, ULONG DevInstKeyType, ACCESS_MASK DesiredAccess,
                                 PHANDLE DevInstRegKey);
LONG_PTR ObfDereferenceObject(PVOID Object);
LONG_PTR ObfReferenceObject(PVOID Object);
PDEVICE_OBJECT IoGetLowerDeviceObject(PDEVICE_OBJECT DeviceObject);
EXTERN_C_END
#define IoCallDriver(a, b) IofCallDriver(a, b)
#define IoCompleteRequest(a, b) IofCompleteRequest(a, b)
#define ObDereferenceObject(a) ObfDereferenceObject(a)
#define ObReferenceObject(a) ObfReferenceObject(a)
#define PLUGPLAY_REGKEY_DEVICE 1
#define PLUGPLAY_REGKEY_DRIVER 2
#define PLUGPLAY_REGKEY_CURRENT_HWPROFILE 4

// ---------------------------------------------------------------- WMI client calls
typedef VOID WMI_NOTIFICATION_CALLBACK(PVOID Wnode, PVOID Context);
typedef WMI_NOTIFICATION_CALLBACK* PWMI_NOTIFICATION_CALLBACK;
#define WMIGUID_QUERY 0x0001
#define WMIGUID_SET 0x0002
#define WMIGUID_NOTIFICATION 0x0004
#define WMIGUID_READ_DESCRIPTION 0x0008
#define WMIGUID_EXECUTE 0x0010
// The low part 0x1f is the five rights above combined: 1 + 2 + 4 + 8 + 0x10. With READ_CONTROL and
// SYNCHRONIZE the total is 0x12001F.
#define WMIGUID_ALL_ACCESS (STANDARD_RIGHTS_READ | SYNCHRONIZE | 0x1f)
EXTERN_C_START
NTSTATUS IoWMIOpenBlock(LPCGUID Guid, ULONG DesiredAccess, PVOID* DataBlockObject);
// The size argument is the buffer's capacity on entry and the amount used or needed on return, so
// reset it before each retry. IoWMIQuerySingleInstance uses its size in the same way.
NTSTATUS IoWMIQueryAllData(PVOID DataBlockObject, PULONG InOutBufferSize, PVOID OutBuffer);
NTSTATUS IoWMIQuerySingleInstance(PVOID DataBlockObject, PUNICODE_STRING InstanceName, PULONG InOutBufferSize,
                                  PVOID OutBuffer);
// Input and output share one buffer, so it must be large enough for the bigger of the two, and the
// results overwrite the arguments.
NTSTATUS IoWMIExecuteMethod(PVOID DataBlockObject, PUNICODE_STRING InstanceName, ULONG MethodId,
                            ULONG InBufferSize, PULONG OutBufferSize, PUCHAR InOutBuffer);
NTSTATUS IoWMISetNotificationCallback(PVOID Object, PWMI_NOTIFICATION_CALLBACK Callback, PVOID Context);
EXTERN_C_END

#include "evntprov.h"
#include "wdmguid.h"
