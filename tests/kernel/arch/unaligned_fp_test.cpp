// The platform's unaligned floating-point loads and stores: the register
// lives where the thread's FP context keeps it, the pair slot n & ~1 (the
// odd register of a pair in its upper half), so that the FP emulator and
// the context switch find the value that was loaded.
#include <asm/qrnlstb.h>
#include <asm/uaccess.h>
#include <drelm/cpp.h>
#include <drelm/ktest.h>
#include <drelm/sched.h>
#include <drelm/string.h>

namespace {

constexpr u32 LWC1 = 0x31, LDC1 = 0x35, SWC1 = 0x39, SDC1 = 0x3d;

u32 insn(u32 op, u32 ft) { return op << 26 | 4u << 21 | ft << 16; }

}  // namespace

KTEST_STAGE(KTEST_LATE, platform, unaligned_fp_uses_the_context_slots)
{
    mm_segment_t old_fs = get_fs();
    set_fs(KERNEL_DS);
    u64 saved[32];
    memcpy(saved, current->thread.fpu.fpr, sizeof(saved));
    u64* fpr = current->thread.fpu.fpr;

    alignas(8) u8 mem[24];
    u8* p = mem + 1;
    static const u8 bytes[8] = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88};
    memcpy(p, bytes, 8);
    u32 code;

    // Word loads: an even register in the low half of its pair's slot, the
    // odd one in the high half; the other half stays.
    for (u32 ft : {2u, 3u, 31u}) {
        fpr[ft & ~1u] = 0xaaaaaaaabbbbbbbbull;
        code = insn(LWC1, ft);
        KEXPECT_EQ(qrnl_unaligned_fp((unsigned long)p, &code), 0);
        u64 want = (ft & 1) ? 0x44332211bbbbbbbbull : 0xaaaaaaaa44332211ull;
        if (!KEXPECT_EQ(fpr[ft & ~1u], want))
            ktest_fail(__ktest, __FILE__, __LINE__, "lwc1 $f%u", ft);
    }

    // A doubleword load fills the pair's slot.
    fpr[4] = 0;
    code = insn(LDC1, 4);
    KEXPECT_EQ(qrnl_unaligned_fp((unsigned long)p, &code), 0);
    KEXPECT_EQ(fpr[4], 0x8877665544332211ull);

    // Stores read the same places.
    fpr[6] = 0x0102030405060708ull;
    memset(mem, 0, sizeof(mem));
    code = insn(SWC1, 7);
    KEXPECT_EQ(qrnl_unaligned_fp((unsigned long)p, &code), 0);
    KEXPECT_EQ(p[0], 0x04);
    KEXPECT_EQ(p[3], 0x01);
    code = insn(SWC1, 6);
    KEXPECT_EQ(qrnl_unaligned_fp((unsigned long)(p + 8), &code), 0);
    KEXPECT_EQ(p[8], 0x08);
    KEXPECT_EQ(p[11], 0x05);
    fpr[8] = 0x1122334455667788ull;
    code = insn(SDC1, 8);
    KEXPECT_EQ(qrnl_unaligned_fp((unsigned long)(p + 12), &code), 0);
    KEXPECT_EQ(p[12], 0x88);
    KEXPECT_EQ(p[19], 0x11);

    memcpy(current->thread.fpu.fpr, saved, sizeof(saved));
    set_fs(old_fs);
}
