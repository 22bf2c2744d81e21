// Physical placement of the SoC's register blocks.
#pragma once

#include <cstdint>

namespace qsim::dev::map {

inline constexpr uint32_t kEbiChipSelects = 0x10000800;  // 6 pairs of base/size and configuration
inline constexpr uint32_t kEbiChipSelectsSize = 0x30;
inline constexpr uint32_t kHostInterface = 0x10001000;
inline constexpr uint32_t kHostInterfaceSize = 0x14;
inline constexpr uint32_t kIntc0 = 0x10001400;
inline constexpr uint32_t kIntc1 = 0x10001600;
inline constexpr uint32_t kNand = 0x10002800;            // NAND controller and flash cache
inline constexpr uint32_t kBootSetupWord = 0x10400780;    // set once at boot; no modelled effect
inline constexpr uint32_t kKtr = 0x104007C0;
inline constexpr uint32_t kUart0 = 0x10400B00;
inline constexpr uint32_t kUart1 = 0x10400B40;
inline constexpr uint32_t kUart2 = 0x10400B80;
inline constexpr uint32_t kChip = 0x10404000;
inline constexpr uint32_t kUsbControl = 0x10480200;      // up to the EHCI window at 0x10480300
inline constexpr uint32_t kUsbControlSize = 0x100;

inline constexpr uint32_t kEmac0 = 0x10080000;
inline constexpr uint32_t kEmac1 = 0x10090000;

inline constexpr int kIrqUart0 = 22;
inline constexpr int kIrqEmac0 = 16;
inline constexpr int kIrqEmac1 = 65;
inline constexpr int kIrqUart1 = 66;
inline constexpr int kIrqUart2 = 67;

}  // namespace qsim::dev::map
