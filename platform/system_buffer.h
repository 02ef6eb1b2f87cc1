// The system buffer of a METHOD_BUFFERED device control, as the I/O manager builds it: one buffer
// of max(input, output) bytes that holds the input; every byte the caller did not supply is poisoned
// (VERIFIER_POISON_BYTE), never zero. Like the verifier's special pool, the buffer is aligned to 16
// bytes and ends as close as that allows to an inaccessible guard page (exactly at it with the
// verifier's VerifierSetSystemBufferAtGuardPage): a driver that reads or
// writes past the end touches the guard page (or the poisoned slack before it), and the buffer's
// release reports SYSTEM_BUFFER_OVERRUN with the control code, the lengths and where it went, so the
// fault shows in a test without a sanitizer.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/nt_types.h"

class IoSystemBuffer {
public:
    IoSystemBuffer(ULONG ioControlCode, const void* input, ULONG inputLength, ULONG outputLength);
    ~IoSystemBuffer();  // checks for accesses past the end, then releases the memory
    IoSystemBuffer(const IoSystemBuffer&) = delete;
    IoSystemBuffer& operator=(const IoSystemBuffer&) = delete;

    // The buffer (NULL when both lengths are zero).
    PVOID Data() const { return data_; }

    // Leaves the memory mapped for good, unchecked: the kernel halted with the request still out, and
    // a device may yet touch the buffer.
    void Abandon();

private:
    ULONG ioControlCode_;
    ULONG inputLength_;
    ULONG outputLength_;
    size_t length_ = 0;
    UCHAR* data_ = nullptr;
    void* mapping_ = nullptr;
    size_t mappingBytes_ = 0;
    int guardIndex_ = -1;  // its entry in the table of watched guard pages, -1 when none was free
};
