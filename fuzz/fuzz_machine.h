// The machine every fuzz target drives: booted once per process (not per input) with the driver
// and two volumes, the agent's handle on the control device, and the checks run after each input.
// A verifier violation aborts the process (the default handler), which libFuzzer reports as a
// crash with the violation printed above it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "agent/inprocess/machine_transport.h"
#include "machine/machine.h"

namespace fuzz {

// Reports a failed check of a fuzz target and aborts, which libFuzzer reports as a crash.
[[noreturn]] void Fail(const char* what);

// Reads the fuzz input front to back; past its end every read yields zeros.
class InputReader {
public:
    InputReader(const uint8_t* data, size_t size) : data_(data), size_(size) {}
    bool Empty() const { return offset_ >= size_; }
    uint8_t Byte() { return offset_ < size_ ? data_[offset_++] : 0; }
    uint16_t U16() { return (uint16_t)(Byte() | Byte() << 8); }
    uint32_t U32() { return (uint32_t)U16() | (uint32_t)U16() << 16; }
    uint64_t U64() { return (uint64_t)U32() | (uint64_t)U32() << 32; }
    // Up to `count` bytes (fewer at the end of the input).
    std::vector<uint8_t> Bytes(size_t count);

private:
    const uint8_t* data_;
    size_t size_;
    size_t offset_ = 0;
};

class FuzzMachine {
public:
    // The process's machine, booted on first use; shut down (with its leak checks) at exit.
    static FuzzMachine& Get();

    Machine& Host() { return *machine_; }
    agent::ControlTransport& Control() { return *transport_; }
    size_t VolumeCount() const { return machine_->VolumeCount(); }
    // "\\?\Volume{GUID}" of a volume, as the agent names it.
    std::u16string VolumeName(size_t index);

    // After an input: every volume reset to idle (frees its bitmaps, so pool use cannot grow from
    // input to input) and the trace sinks emptied; then the pool holds what it held after boot
    // plus the volume names learned.
    void ResetAndCheck();
    // Shuts down (leak checks included) and boots again: for targets whose inputs add state that
    // only a reboot removes.
    void Reboot();

private:
    FuzzMachine();
    ~FuzzMachine();
    void Boot();
    void Shutdown();

    std::string stateDir_;
    std::unique_ptr<Machine> machine_;
    std::unique_ptr<agent::MachineControlTransport> transport_;
};

}  // namespace fuzz
