// The boot firmware's call interface.  The kernel calls the entry with its
// handle and an I/O control block; every field of the block is a 64-bit
// little-endian value, pointers and integers sign-extended:
//
//   +0 function code   +8 status (written here; negative = error)
//   +16 device handle  +24 flags   +32 parameter block size   +40 parameters
//
// Answered: exit (1), getstdhandle (9), write (14) and getenv (22).  Every
// other code fails with status -1.
#pragma once

#include "../board.h"
#include "uart.h"

#include <cstdint>
#include <map>
#include <string>

namespace qsim::dev {

class VlbFirmware final : public FirmwareHandler {
public:
    enum Code : int64_t { Exit = 1, GetStdHandle = 9, Write = 14, GetEnv = 22 };
    static constexpr uint32_t kConsoleHandle = 1;

    // console receives what the kernel writes to the firmware console.
    VlbFirmware(const BoardConfig& cfg, PhysicalMemory& mem, RunControl& run, SerialSink& console);

    uint32_t call(uint32_t a0, uint32_t a1) override;

private:
    bool load(uint32_t va, void* buf, uint32_t len);
    bool store(uint32_t va, const void* buf, uint32_t len);
    bool field(uint32_t iocb, uint32_t offset, int64_t& value);
    bool set_field(uint32_t iocb, uint32_t offset, int64_t value);
    int64_t getenv(uint32_t iocb);
    int64_t write(uint32_t iocb);
    int64_t exit(uint32_t iocb);

    uint32_t handle_;
    std::map<std::string, std::string> env_;
    PhysicalMemory& mem_;
    RunControl& run_;
    SerialSink& console_;
};

}  // namespace qsim::dev
