/*
 * Drives VlbFirmware calls through a control block in fake RAM and checks what comes back in the
 * return value, the status field at offset 8, the buffers, the console sink and the run control. A
 * test fills the block with header(), adds call-specific fields from offset 40 up with put64(),
 * and then enters through call(). Because header() does not touch those later fields, they keep
 * their old contents until a test writes them.
 */
#include "../src/devices/firmware.h"
#include "dev_fakes.h"

#include <gtest/gtest.h>

namespace qsim::devtest {
namespace {

using dev::VlbFirmware;

// An I/O control block in fake RAM, written the way the kernel fills it:
// 64-bit fields with kseg0 pointers sign-extended.
class FirmwareTest : public ::testing::Test {
protected:
    // The areas lie 0x1000 apart, so the longest block used here, 80 bytes, cannot run into the
    // name or the buffer.
    static constexpr uint32_t kIocb = 0x1000;   // physical
    static constexpr uint32_t kName = 0x2000;
    static constexpr uint32_t kBuf = 0x3000;
    static constexpr uint32_t kBufSize = 64;

    BoardConfig cfg;
    FakeMemory mem;
    FakeRun run;
    CaptureSink console;
    VlbFirmware fw{cfg, mem, run, console};

    // The cast to int32_t makes the widening sign-extend: 0x1000 becomes 0x80001000, then
    // 0xFFFFFFFF80001000.
    static int64_t kseg0(uint32_t pa) { return static_cast<int32_t>(pa + 0x80000000u); }

    // Stores little-endian, byte i taking bits 8i to 8i+7. The index into RAM is unchecked, so pa
    // + 7 must lie inside it.
    void put64(uint32_t pa, int64_t v) {
        for (int i = 0; i < 8; ++i) mem.ram[pa + i] = static_cast<uint8_t>(static_cast<uint64_t>(v) >> (8 * i));
    }
    int64_t get64(uint32_t pa) const {
        uint64_t v = 0;
        for (int i = 7; i >= 0; --i) v = v << 8 | mem.ram[pa + i];
        return static_cast<int64_t>(v);
    }
    void put_bytes(uint32_t pa, std::string_view s) {
        std::copy(s.begin(), s.end(), mem.ram.begin() + pa);
    }
    std::string bytes(uint32_t pa, size_t n) const {
        return std::string(mem.ram.begin() + pa, mem.ram.begin() + pa + static_cast<ptrdiff_t>(n));
    }

    // The stale 0x5555 lets a test tell a status the call wrote from one it left alone.
    void header(int64_t code, int64_t device, int64_t flags, int64_t block_size) {
        put64(kIocb + 0, code);
        put64(kIocb + 8, 0x5555);  // stale status
        put64(kIocb + 16, device);
        put64(kIocb + 24, flags);
        put64(kIocb + 32, block_size);
    }
    uint32_t call() { return fw.call(cfg.fw_handle, static_cast<uint32_t>(kseg0(kIocb))); }
    int64_t status() const { return get64(kIocb + 8); }

    // getenv with the name followed by junk, so only its length delimits it.
    uint32_t getenv(std::string_view name, int64_t size) {
        // The 0xAA fill makes the first byte past the copied value recognisable, and shows a
        // buffer that was never written.
        std::fill(mem.ram.begin() + kBuf, mem.ram.begin() + kBuf + kBufSize, 0xAA);
        put_bytes(kName, std::string(name) + "JUNK");
        header(VlbFirmware::GetEnv, 0, 0, 40);
        put64(kIocb + 40, 0);
        put64(kIocb + 48, kseg0(kName));
        put64(kIocb + 56, static_cast<int64_t>(name.size()));
        put64(kIocb + 64, kseg0(kBuf));
        put64(kIocb + 72, size);
        return call();
    }
};

TEST_F(FirmwareTest, GetenvCopiesTheValueWithItsTerminator) {
    EXPECT_EQ(getenv("DRAM0_SIZE", kBufSize), 0u);
    EXPECT_EQ(status(), 0);
    // The explicit length 5 is needed because the expected string contains a zero byte: three
    // digits, the terminator, one untouched byte.
    EXPECT_EQ(bytes(kBuf, 5), std::string("512\0\xAA", 5));
}

TEST_F(FirmwareTest, GetenvTruncatesToTheBuffer) {
    // A size of 8 leaves room for seven characters and the terminator, and a size of 1 for the
    // terminator alone. Truncation still returns 0.
    EXPECT_EQ(getenv("BOOT_FLAGS", 8), 0u);
    EXPECT_EQ(bytes(kBuf, 9), std::string("console\0\xAA", 9));
    EXPECT_EQ(getenv("BOOT_FLAGS", 1), 0u);
    EXPECT_EQ(bytes(kBuf, 2), std::string("\0\xAA", 2));
}

TEST_F(FirmwareTest, GetenvMissLeavesTheBufferAlone) {
    for (std::string_view name : {"DRAM1_SIZE", "DRAM0_SIZ", "dram0_size", ""}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(getenv(name, kBufSize), 0xFFFFFFFFu);
        EXPECT_EQ(status(), -1);
        EXPECT_EQ(bytes(kBuf, 4), "\xAA\xAA\xAA\xAA");
    }
}

TEST_F(FirmwareTest, GetenvServesTheBoardEnvironment) {
    cfg.env = {{"FLASH_TYPE", "nand"}};
    // The fixture's fw was built before env changed, so a second instance is constructed from the
    // updated cfg.
    VlbFirmware custom{cfg, mem, run, console};
    put_bytes(kName, "FLASH_TYPE");
    header(VlbFirmware::GetEnv, 0, 0, 40);
    put64(kIocb + 48, kseg0(kName));
    put64(kIocb + 56, 10);
    put64(kIocb + 64, kseg0(kBuf));
    put64(kIocb + 72, kBufSize);
    EXPECT_EQ(custom.call(cfg.fw_handle, static_cast<uint32_t>(kseg0(kIocb))), 0u);
    EXPECT_EQ(bytes(kBuf, 5), std::string("nand\0", 5));
}

TEST_F(FirmwareTest, GetStdHandleAnswersInStatusAndDevice) {
    header(VlbFirmware::GetStdHandle, 0, 0, 0);
    EXPECT_EQ(call(), VlbFirmware::kConsoleHandle);
    EXPECT_EQ(status(), VlbFirmware::kConsoleHandle);
    EXPECT_EQ(get64(kIocb + 16), VlbFirmware::kConsoleHandle);
}

TEST_F(FirmwareTest, WriteGoesToTheFirmwareConsole) {
    const std::string msg = "PANIC: This kernel requires QNL3620 rev >= B0\r\n";
    put_bytes(kBuf, msg);
    header(VlbFirmware::Write, VlbFirmware::kConsoleHandle, 0, 40);
    put64(kIocb + 40, 0);
    put64(kIocb + 48, kseg0(kBuf));
    put64(kIocb + 56, static_cast<int64_t>(msg.size()));
    // Zeroed first, so the length found here afterwards must have come from the call.
    put64(kIocb + 64, 0);
    EXPECT_EQ(call(), msg.size());
    EXPECT_EQ(console.text, msg);
    EXPECT_EQ(get64(kIocb + 64), static_cast<int64_t>(msg.size()));
    EXPECT_EQ(status(), static_cast<int64_t>(msg.size()));
    EXPECT_EQ(run.calls, 0);
}

TEST_F(FirmwareTest, WriteToAnotherDeviceFails) {
    put_bytes(kBuf, "x");
    header(VlbFirmware::Write, 7, 0, 40);
    put64(kIocb + 48, kseg0(kBuf));
    put64(kIocb + 56, 1);
    EXPECT_EQ(call(), 0xFFFFFFFFu);
    EXPECT_TRUE(console.text.empty());
}

TEST_F(FirmwareTest, ExitEndsTheRunWithItsStatus) {
    // The exit status travels at offset 40, while flags select the wording: 0 gives "cold" and 1
    // gives "warm".
    header(VlbFirmware::Exit, 0, 0, 8);
    put64(kIocb + 40, 1);
    call();
    EXPECT_EQ(run.why, Ending::FirmwareExit);
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.detail.find("cold"), std::string::npos);

    // FakeRun keeps only its first stop, so reusing run would still show status 1 and "cold".
    FakeRun warm_run;
    VlbFirmware warm{cfg, mem, warm_run, console};
    header(VlbFirmware::Exit, 0, 1, 8);
    put64(kIocb + 40, 3);
    warm.call(cfg.fw_handle, static_cast<uint32_t>(kseg0(kIocb)));
    EXPECT_EQ(warm_run.status, 3);
    EXPECT_NE(warm_run.detail.find("warm"), std::string::npos);
}

TEST_F(FirmwareTest, EveryOtherCodeFails) {
    for (int64_t code : {0, 2, 3, 4, 5, 6, 11, 12, 13, 15, 16, 17, 23, 24, -1}) {
        SCOPED_TRACE(code);
        // Rewriting the header on each pass restores 0x5555, so a status of -1 cannot be left over
        // from the previous code.
        header(code, VlbFirmware::kConsoleHandle, 0, 0);
        EXPECT_EQ(call(), 0xFFFFFFFFu);
        EXPECT_EQ(status(), -1);
    }
    EXPECT_EQ(run.calls, 0);
}

TEST_F(FirmwareTest, BadHandleOrBlockFails) {
    header(VlbFirmware::GetStdHandle, 0, 0, 0);
    EXPECT_EQ(fw.call(cfg.fw_handle + 1, static_cast<uint32_t>(kseg0(kIocb))), 0xFFFFFFFFu);
    EXPECT_EQ(status(), 0x5555) << "a call with a foreign handle is not served";
    // 0x1000 is the block's real physical address, refused because it is not given as a kseg0
    // pointer. 0x8FF00000 has the kseg0 form but maps to physical 0x0FF00000, beyond the 1 MiB of
    // FakeMemory.
    EXPECT_EQ(fw.call(cfg.fw_handle, 0x00001000), 0xFFFFFFFFu) << "not a kernel address";
    EXPECT_EQ(fw.call(cfg.fw_handle, 0x8FF00000), 0xFFFFFFFFu) << "not RAM";

    // A getenv whose value buffer lies outside RAM fails instead of writing.
    put_bytes(kName, "DRAM0_SIZE");
    header(VlbFirmware::GetEnv, 0, 0, 40);
    put64(kIocb + 48, kseg0(kName));
    put64(kIocb + 56, 10);
    put64(kIocb + 64, kseg0(0x0FF00000));
    put64(kIocb + 72, 16);
    EXPECT_EQ(call(), 0xFFFFFFFFu);
}

}  // namespace
}  // namespace qsim::devtest
