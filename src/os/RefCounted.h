// Intrusive reference counting: the interface every counted object implements, and the smart
// pointer that holds one counted reference.
#pragma once

#include <cstdint>
#include <utility>

namespace kvtl {

// A reference-counted object. It starts with a count of 0; the holder that takes the first
// reference (usually a RefCountedPtr) makes it 1, and the Release that brings the count back to
// 0 destroys the object. Counting is atomic, so references may be taken and dropped on any
// thread; everything else about the object is its own business.
class IRefCounted {
public:
    // Destroys the object at once, whatever its count. Callers normally let Release do it.
    virtual void Destroy() = 0;
    // Takes a reference; returns the new count.
    virtual int32_t AddRef() = 0;
    // Drops a reference; returns the new count. At 0 the object destroys itself, and must not be
    // touched afterwards.
    virtual int32_t Release() = 0;
    // The current count.
    virtual int32_t GetRefCount() const = 0;

protected:
    virtual ~IRefCounted() = default;
};

// Holds one counted reference to a T (any IRefCounted), or nothing.
template <class T> class RefCountedPtr {
public:
    RefCountedPtr() = default;
    // Takes a new reference to `object` (which may be null).
    RefCountedPtr(T* object) : object_(object) {
        if (object_ != nullptr) {
            object_->AddRef();
        }
    }
    RefCountedPtr(const RefCountedPtr& other) : RefCountedPtr(other.object_) {}
    RefCountedPtr(RefCountedPtr&& other) noexcept
        : object_(std::exchange(other.object_, nullptr)) {}
    template <class U> RefCountedPtr(const RefCountedPtr<U>& other) : RefCountedPtr(other.Get()) {}
    ~RefCountedPtr() {
        if (object_ != nullptr) {
            object_->Release();
        }
    }

    RefCountedPtr& operator=(const RefCountedPtr& other) {
        RefCountedPtr copy(other);
        Swap(copy);
        return *this;
    }
    RefCountedPtr& operator=(RefCountedPtr&& other) noexcept {
        RefCountedPtr moved(std::move(other));
        Swap(moved);
        return *this;
    }

    // Drops the held reference (if any) and takes one to `object`.
    void Reset(T* object = nullptr) { RefCountedPtr(object).Swap(*this); }
    void Swap(RefCountedPtr& other) noexcept { std::swap(object_, other.object_); }

    T* Get() const { return object_; }
    T* operator->() const { return object_; }
    T& operator*() const { return *object_; }
    explicit operator bool() const { return object_ != nullptr; }

private:
    T* object_ = nullptr;
};

} // namespace kvtl
