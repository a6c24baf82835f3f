// The framework object model: type, parent, children, typed zero-filled contexts, cleanup and
// destroy callbacks, references. Deleting a parent deletes its children first.
#include <algorithm>
#include <cstdlib>

#include "Internal.h"

namespace km {
namespace {

std::unordered_set<const Object*>& Live()
{
    static auto* live = new std::unordered_set<const Object*>;
    return *live;
}

// Every context block starts with its owner, so WdfObjectContextGetObject can find it.
struct alignas(16) ContextHeader {
    Object* owner;
    PCWDF_OBJECT_CONTEXT_TYPE_INFO info;
};

const char* const kTypeNames[] = {"object",     "WDFDRIVER",   "WDFDEVICE",    "WDFQUEUE",
                                  "WDFREQUEST", "WDFIOTARGET", "WDFUSBDEVICE", "WDFUSBINTERFACE",
                                  "WDFUSBPIPE", "WDFMEMORY",   "WDFTIMER",     "WDFWORKITEM",
                                  "WDFDPC",     "WDFSPINLOCK", "WDFWAITLOCK",  "WDFCOLLECTION",
                                  "WDFKEY",     "WDFSTRING",   "WDFFILEOBJECT"};

} // namespace

const char* TypeName(ObjType t)
{
    return kTypeNames[static_cast<int>(t)];
}

Object::Object(ObjType type) : type_(type)
{
    Live().insert(this);
}

Object::~Object()
{
    Live().erase(this);
}

WDF_EXECUTION_LEVEL Object::ExecutionLevel() const
{
    for (const Object* o = this; o != nullptr; o = o->parent_)
        if (o->level_ != WdfExecutionLevelInheritFromParent &&
            o->level_ != WdfExecutionLevelInvalid)
            return o->level_;
    return WdfExecutionLevelDispatch;
}

NTSTATUS Object::Init(PWDF_OBJECT_ATTRIBUTES attributes, Object* defaultParent)
{
    Object* parent = defaultParent;
    if (attributes != nullptr) {
        if (attributes->Size != sizeof(WDF_OBJECT_ATTRIBUTES))
            Violation("INVALID_ATTRIBUTES",
                      std::string(TypeName(type_)) + ": WDF_OBJECT_ATTRIBUTES not initialised");
        cleanup_ = attributes->EvtCleanupCallback;
        destroy_ = attributes->EvtDestroyCallback;
        level_ = attributes->ExecutionLevel;
        if (attributes->ParentObject != nullptr)
            parent = FromHandle(attributes->ParentObject, "object parent");
        if (attributes->ContextTypeInfo != nullptr) {
            void* ctx = nullptr;
            NTSTATUS status = AddContext(attributes, &ctx);
            if (!NT_SUCCESS(status))
                return status;
        }
    }
    if (parent != nullptr && parent != this) {
        if (parent->freed_)
            Violation("INVALID_HANDLE",
                      std::string(TypeName(type_)) + " created under a deleted parent");
        // The framework refuses a child of an object whose deletion has begun; the new object
        // never existed, so its cleanup does not run.
        if (parent->deleted_) {
            cleanup_ = nullptr;
            destroy_ = nullptr;
            return STATUS_DELETE_PENDING;
        }
        parent_ = parent;
        parent->children_.push_back(this);
    }
    return STATUS_SUCCESS;
}

NTSTATUS Object::AddContext(PWDF_OBJECT_ATTRIBUTES attributes, void** context)
{
    PCWDF_OBJECT_CONTEXT_TYPE_INFO info = attributes->ContextTypeInfo;
    if (info == nullptr)
        return STATUS_INVALID_PARAMETER;
    if (info->UniqueType != nullptr)
        info = info->UniqueType;
    for (auto& c : contexts_)
        if (c.info == info) {
            km::Out(context, c.context);
            return STATUS_OBJECT_NAME_EXISTS;
        }
    size_t size = info->ContextSize;
    if (attributes->ContextSizeOverride > size)
        size = attributes->ContextSizeOverride;
    void* block = aligned_alloc(16, (sizeof(ContextHeader) + size + 15) & ~size_t(15));
    if (block == nullptr)
        return STATUS_INSUFFICIENT_RESOURCES;
    memset(block, 0, sizeof(ContextHeader) + size);
    auto* header = static_cast<ContextHeader*>(block);
    header->owner = this;
    header->info = info;
    void* ctx = header + 1;
    contexts_.push_back({info, block, ctx, size});
    if (attributes->EvtCleanupCallback != nullptr && cleanup_ == nullptr)
        cleanup_ = attributes->EvtCleanupCallback;
    if (attributes->EvtDestroyCallback != nullptr && destroy_ == nullptr)
        destroy_ = attributes->EvtDestroyCallback;
    km::Out(context, ctx);
    return STATUS_SUCCESS;
}

uint64_t Object::ContextDigest() const
{
    uint64_t h = 1469598103934665603ull;
    for (auto& c : contexts_)
        for (size_t i = 0; i < c.size; ++i)
            h = (h ^ static_cast<const unsigned char*>(c.context)[i]) * 1099511628211ull;
    return h;
}

void* Object::Context(PCWDF_OBJECT_CONTEXT_TYPE_INFO info) const
{
    if (info != nullptr && info->UniqueType != nullptr)
        info = info->UniqueType;
    for (auto& c : contexts_)
        if (c.info == info)
            return c.context;
    return nullptr;
}

void Object::Reference()
{
    ++refs_;
}

void Object::Dereference()
{
    if (refs_ <= 0)
        Violation("OBJECT_REFERENCE_UNDERFLOW",
                  std::string(TypeName(type_)) + " dereferenced below zero");
    if (--refs_ == 0)
        Release();
}

void Object::Delete()
{
    if (deleted_)
        return;
    Reference();
    WaitBeforeDelete();
    const bool gone = deleted_;
    Dereference(); // the creation reference still holds it unless it went meanwhile
    if (gone)
        return;
    deleted_ = true;
    // Children go first, newest first.
    while (!children_.empty()) {
        Object* child = children_.back();
        child->Delete();
        if (!children_.empty() && children_.back() == child)
            children_.pop_back();
    }
    OnDelete();
    if (cleanup_ != nullptr) {
        auto cb = cleanup_;
        cleanup_ = nullptr;
        cb(Handle());
    }
    if (parent_ != nullptr) {
        auto& siblings = parent_->children_;
        siblings.erase(std::remove(siblings.begin(), siblings.end(), this), siblings.end());
    }
    Dereference();
}

void Object::DriverDelete()
{
    // The framework ignores it: the rundown in progress deletes the object.
    if (deleted_ && InOwnRundown())
        return;
    if (deleted_)
        Violation("INVALID_HANDLE", std::string("WdfObjectDelete of a deleted ") + TypeName(type_));
    if (!DriverMayDelete())
        Violation("DELETE_OBJECT_IN_USE",
                  std::string("WdfObjectDelete of a framework-owned ") + TypeName(type_));
    std::string why;
    if (InUse(&why))
        Violation("DELETE_OBJECT_IN_USE",
                  std::string("WdfObjectDelete of a ") + TypeName(type_) + " " + why);
    Delete();
}

void Object::Release()
{
    if (freed_)
        return;
    freed_ = true;
    if (destroy_ != nullptr) {
        auto cb = destroy_;
        destroy_ = nullptr;
        cb(Handle());
    }
    OnRelease();
    for (auto& c : contexts_)
        free(c.block);
    contexts_.clear();
    delete this;
}

void Object::Discard()
{
    for (auto& c : contexts_)
        free(c.block);
    contexts_.clear();
    delete this;
}

void DiscardAllObjects()
{
    for (Object* o : LiveObjects())
        o->Discard();
}

Object* FromHandle(WDFOBJECT handle, const char* api)
{
    auto* o = static_cast<Object*>(handle);
    if (handle == nullptr)
        Violation("INVALID_HANDLE", std::string(api) + ": NULL handle");
    if (Live().count(o) == 0)
        Violation("INVALID_HANDLE", std::string(api) + ": handle names no live object");
    return o;
}

bool IsLive(const Object* o)
{
    return o != nullptr && Live().count(o) != 0;
}

std::vector<Object*> LiveObjects()
{
    std::vector<Object*> out;
    for (const Object* o : Live())
        out.push_back(const_cast<Object*>(o));
    return out;
}

Object* RootOf(Object* o)
{
    while (o->Parent() != nullptr)
        o = o->Parent();
    return o;
}

std::string Narrow(PCUNICODE_STRING s)
{
    if (s == nullptr || s->Buffer == nullptr)
        return "";
    return kmhost::Utf8(s->Buffer, s->Length / sizeof(WCHAR));
}
std::string Narrow(const WCHAR* s)
{
    return s ? kmhost::Utf8(s) : std::string();
}

} // namespace km

using km::FromHandle;

extern "C" {

PVOID WdfObjectGetTypedContextWorker(WDFOBJECT Handle, PCWDF_OBJECT_CONTEXT_TYPE_INFO TypeInfo)
{
    return FromHandle(Handle, "WdfObjectGetTypedContext")->Context(TypeInfo);
}

NTSTATUS WdfObjectAllocateContext(WDFOBJECT Handle, PWDF_OBJECT_ATTRIBUTES ContextAttributes,
                                  PVOID* Context)
{
    km::YieldPoint();
    if (km::InjectFailure())
        return STATUS_INSUFFICIENT_RESOURCES;
    return FromHandle(Handle, "WdfObjectAllocateContext")->AddContext(ContextAttributes, Context);
}

WDFOBJECT WdfObjectContextGetObject(PVOID ContextPointer)
{
    auto* header = reinterpret_cast<km::Object**>(static_cast<char*>(ContextPointer) - 16);
    return (*header)->Handle();
}

VOID WdfObjectReferenceActual(WDFOBJECT Handle, PVOID Tag, LONG Line, PCCH File)
{
    FromHandle(Handle, "WdfObjectReference")->Reference();
}

VOID WdfObjectDereferenceActual(WDFOBJECT Handle, PVOID Tag, LONG Line, PCCH File)
{
    FromHandle(Handle, "WdfObjectDereference")->Dereference();
}

NTSTATUS WdfObjectCreate(PWDF_OBJECT_ATTRIBUTES Attributes, WDFOBJECT* Object)
{
    km::YieldPoint();
    NTSTATUS status;
    auto* o = km::CreateObject<km::Object>(Attributes, km::CurrentDriverObject(), &status,
                                           km::ObjType::Generic);
    km::Out(Object, o ? o->Handle() : nullptr);
    return status;
}

VOID WdfObjectDelete(WDFOBJECT Object)
{
    km::YieldPoint();
    FromHandle(Object, "WdfObjectDelete")->DriverDelete();
}

} // extern "C"
