// Loading the kernel image into DRAM the way the boot firmware does.
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace qsim {

class Machine;

struct LoadedImage {
    uint32_t entry = 0;
    bool elf = false;
};

// An ELF32 little-endian MIPS executable is loaded by its PT_LOAD segments at
// physical = virtual - 0x80000000 and entered at e_entry; its symbols go to the
// machine's table.  Anything else is a raw image loaded at 0x80001000 and
// entered at 0x80001400.  Throws std::runtime_error for an unusable image.
LoadedImage load_image(Machine& m, std::span<const uint8_t> image, bool force_raw = false);
LoadedImage load_image_file(Machine& m, const std::string& path, bool force_raw = false);

inline constexpr uint32_t kRawLoad = 0x80001000, kRawEntry = 0x80001400;

}  // namespace qsim
