/*
 * Answers firmware calls from the guest kernel. call() checks the handle, reads the function code
 * from the request block in guest memory, runs the function and writes its status back into the
 * block. Requests and results go through field() and set_field(), which use load() and store() to
 * turn guest addresses into physical ones. Failures come back as -1.
 */
#include "firmware.h"

#include <algorithm>
#include <array>
#include <vector>

namespace qsim::dev {

namespace {

constexpr uint32_t kStatus = 8;
constexpr uint32_t kDevice = 16;
constexpr uint32_t kFlags = 24;
// Buffer block.
constexpr uint32_t kBufAddr = 48;
constexpr uint32_t kBufLen = 56;
constexpr uint32_t kBufDone = 64;
// Environment block.
constexpr uint32_t kEnvName = 48;
constexpr uint32_t kEnvNameLen = 56;
constexpr uint32_t kEnvValue = 64;
constexpr uint32_t kEnvValueSize = 72;
// Value block.
constexpr uint32_t kValue = 40;

// Longer names are not in any environment; the limit keeps a corrupt
// length from making the host allocate gigabytes.
constexpr int64_t kMaxName = 4096;

}  // namespace

VlbFirmware::VlbFirmware(const BoardConfig& cfg, PhysicalMemory& mem, RunControl& run,
                         SerialSink& console)
    : handle_(cfg.fw_handle), env_(cfg.env), mem_(mem), run_(run), console_(console) {}

// The kernel hands the firmware kseg0 (or kseg1) addresses only.
bool VlbFirmware::load(uint32_t va, void* buf, uint32_t len) {
    // Both segments map the same low 512 MB, so 0x80001000 and 0xA0001000 both reach physical
    // 0x1000. Other addresses would need the TLB and are refused.
    if (va < 0x80000000u || va >= 0xC0000000u) return false;
    return mem_.read(va & 0x1FFFFFFFu, buf, len);
}

bool VlbFirmware::store(uint32_t va, const void* buf, uint32_t len) {
    if (va < 0x80000000u || va >= 0xC0000000u) return false;
    return mem_.write(va & 0x1FFFFFFFu, buf, len);
}

// Each field is 8 bytes, least significant first, so the loop starts from the top byte. On failure
// the value is left as it was.
bool VlbFirmware::field(uint32_t iocb, uint32_t offset, int64_t& value) {
    std::array<uint8_t, 8> b{};
    if (!load(iocb + offset, b.data(), 8)) return false;
    uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = v << 8 | b[static_cast<size_t>(i)];
    value = static_cast<int64_t>(v);
    return true;
}

bool VlbFirmware::set_field(uint32_t iocb, uint32_t offset, int64_t value) {
    std::array<uint8_t, 8> b{};
    auto v = static_cast<uint64_t>(value);
    for (auto& byte : b) {
        byte = static_cast<uint8_t>(v);
        v >>= 8;
    }
    return store(iocb + offset, b.data(), 8);
}

uint32_t VlbFirmware::call(uint32_t a0, uint32_t a1) {
    int64_t code = 0;
    // With a wrong handle or an unreadable block, nothing is written to guest memory.
    if (a0 != handle_ || !field(a1, 0, code)) return static_cast<uint32_t>(-1);
    int64_t status = -1;
    switch (code) {
    case GetEnv:
        status = getenv(a1);
        break;
    case GetStdHandle:
        status = kConsoleHandle;
        set_field(a1, kDevice, kConsoleHandle);
        break;
    case Write:
        status = write(a1);
        break;
    case Exit:
        status = exit(a1);
        break;
    default:
        break;
    }
    set_field(a1, kStatus, status);
    return static_cast<uint32_t>(status);
}

int64_t VlbFirmware::getenv(uint32_t iocb) {
    int64_t name_va = 0, name_len = 0, value_va = 0, size = 0;
    if (!field(iocb, kEnvName, name_va) || !field(iocb, kEnvNameLen, name_len) ||
        !field(iocb, kEnvValue, value_va) || !field(iocb, kEnvValueSize, size))
        return -1;
    if (name_len < 0 || name_len > kMaxName || size < 0) return -1;
    std::string name(static_cast<size_t>(name_len), '\0');
    if (!load(static_cast<uint32_t>(name_va), name.data(), static_cast<uint32_t>(name_len))) return -1;
    const auto it = env_.find(name);
    if (it == env_.end()) return -1;
    // A zero size succeeds without storing anything, and the size - 1 below relies on this test.
    if (size == 0) return 0;
    // One byte is kept for the terminator: "115200" with size 4 is stored as "115" and a zero.
    // Truncation still counts as success.
    const size_t n = std::min(it->second.size(), static_cast<size_t>(size - 1));
    std::vector<uint8_t> value(it->second.begin(), it->second.begin() + static_cast<ptrdiff_t>(n));
    value.push_back(0);
    if (!store(static_cast<uint32_t>(value_va), value.data(), static_cast<uint32_t>(value.size())))
        return -1;
    return 0;
}

int64_t VlbFirmware::write(uint32_t iocb) {
    int64_t device = 0, buf_va = 0, len = 0;
    if (!field(iocb, kDevice, device) || !field(iocb, kBufAddr, buf_va) || !field(iocb, kBufLen, len))
        return -1;
    if (static_cast<uint32_t>(device) != kConsoleHandle || len < 0 || len > 0x7FFFFFFF) return -1;
    std::array<uint8_t, 256> chunk;
    for (int64_t done = 0; done < len;) {
        // A fixed buffer keeps a large guest length from costing host memory: 600 bytes go out as
        // 256, 256 and 88. If a later piece cannot be read, the earlier ones are already on the
        // console.
        const auto n = static_cast<uint32_t>(std::min<int64_t>(len - done, chunk.size()));
        if (!load(static_cast<uint32_t>(buf_va + done), chunk.data(), n)) return -1;
        for (uint32_t i = 0; i < n; ++i) console_.put(chunk[i]);
        done += n;
    }
    if (!set_field(iocb, kBufDone, len)) return -1;
    return len;
}

int64_t VlbFirmware::exit(uint32_t iocb) {
    int64_t flags = 0, value = 0;
    if (!field(iocb, kFlags, flags) || !field(iocb, kValue, value)) return -1;
    const int status = static_cast<int>(value);
    // Bit 0 of the flags affects only the message; the run stops either way, with the guest's
    // value cut to an int as status.
    run_.stop(Ending::FirmwareExit, status,
              std::string(flags & 1 ? "warm" : "cold") + ", status " + std::to_string(status));
    return 0;
}

}  // namespace qsim::dev
