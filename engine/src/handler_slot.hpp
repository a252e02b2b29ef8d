// Memory for one asynchronous operation at a time, kept by its owner: an
// operation that a unit starts over and over (its bound's timer) takes it
// here rather than from the heap, whatever the other units' operations
// leave in Asio's small per-thread cache.
#pragma once

#include <cstddef>
#include <memory>
#include <new>

namespace karvel::engine {

class HandlerSlot {
public:
    // The slot when it is free and fits; otherwise the heap (a second
    // operation while the first still holds it, which is rare).
    void *allocate(std::size_t size, std::size_t align) {
        if (!used_ && size <= sizeof storage_ && align <= alignof(std::max_align_t)) {
            used_ = true;
            return storage_;
        }
        return ::operator new (size, std::align_val_t{align});
    }
    void deallocate(void *p, std::size_t size, std::size_t align) {
        if (p == storage_) used_ = false;
        else ::operator delete (p, size, std::align_val_t{align});
    }

private:
    alignas(std::max_align_t) unsigned char storage_[256];
    bool used_ = false;
};

// The slot as a handler's associated allocator. It shares the slot, so
// that an operation outliving the slot's owner still returns it safely.
template <typename T> class SlotAllocator {
public:
    using value_type = T;
    explicit SlotAllocator(std::shared_ptr<HandlerSlot> slot) noexcept : slot_(std::move(slot)) {}
    template <typename U> SlotAllocator(const SlotAllocator<U> &other) noexcept : slot_(other.slot_) {}

    T *allocate(std::size_t n) { return static_cast<T *>(slot_->allocate(n * sizeof(T), alignof(T))); }
    void deallocate(T *p, std::size_t n) noexcept { slot_->deallocate(p, n * sizeof(T), alignof(T)); }

    template <typename U> bool operator==(const SlotAllocator<U> &other) const noexcept { return slot_ == other.slot_; }

private:
    template <typename U> friend class SlotAllocator;
    std::shared_ptr<HandlerSlot> slot_;
};

} // namespace karvel::engine
