// Test helpers for the wide-string functions: a destination buffer with guard characters behind its
// capacity, to see that nothing is written past it, and printing of wide texts in failure messages.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/kernel.h"

constexpr WCHAR kGuardCharacter = 0xBEEF;

// `capacity` characters followed by guard characters that must stay untouched; all start as guards.
struct GuardedBuffer {
    explicit GuardedBuffer(size_t capacity) : Capacity(capacity), Storage(capacity + 4, kGuardCharacter) {}
    PWSTR Data() { return Storage.data(); }
    // The text up to its terminator (or the whole storage when none was written).
    std::u16string Text() const {
        std::u16string all(Storage.begin(), Storage.end());
        return all.substr(0, all.find(u'\0'));
    }
    bool GuardIntact() const {
        for (size_t i = Capacity; i < Storage.size(); ++i) {
            if (Storage[i] != kGuardCharacter) return false;
        }
        return true;
    }
    size_t Capacity;
    std::vector<WCHAR> Storage;
};

inline std::string Printable(const char16_t* text) {
    return text != nullptr ? ::testing::PrintToString(std::u16string(text)) : "NULL";
}
