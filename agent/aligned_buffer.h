// Memory for data that is written past the page cache (O_DIRECT): aligned to a page, and not
// zeroed when it grows, since every byte of it is written before it is read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <new>

namespace agent {

class AlignedBuffer {
public:
    static constexpr size_t kAlignment = 4096;

    uint8_t* Data() const { return data_.get(); }
    size_t Capacity() const { return capacity_; }
    // Room for `bytes` at least; what the buffer held is lost when it grows.
    uint8_t* Reserve(size_t bytes) {
        if (bytes > capacity_) {
            const size_t rounded = (bytes + kAlignment - 1) / kAlignment * kAlignment;
            void* memory = std::aligned_alloc(kAlignment, rounded);
            if (memory == nullptr) throw std::bad_alloc();
            data_.reset(static_cast<uint8_t*>(memory));
            capacity_ = rounded;
        }
        return data_.get();
    }

private:
    struct Free {
        void operator()(uint8_t* memory) const { std::free(memory); }
    };
    std::unique_ptr<uint8_t, Free> data_;
    size_t capacity_ = 0;
};

}  // namespace agent
