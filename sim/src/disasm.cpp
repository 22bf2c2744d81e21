/*
 * Turns one 32-bit instruction word into text by matching it against a table of bit patterns. The
 * first row that fits supplies the mnemonic and a short operand string, which is then walked
 * letter by letter, each letter pulling its field out of the word and appending it. The program
 * counter is used only to turn branch and jump offsets into absolute addresses. No state is kept
 * between calls, and a word that fits no row still yields printable text.
 */
#include "disasm.h"

#include <cstdio>

namespace qsim {

// Indexed by the 5-bit register number, so an index masked with 31 is always in range. The extern
// declaration in the header gives this const array external linkage; without it the array would be
// private to this source.
const char* const kRegNames[32] = {
    "zero", "at", "v0", "v1", "a0", "a1", "a2", "a3", "t0", "t1", "t2", "t3", "t4", "t5", "t6", "t7",
    "s0",   "s1", "s2", "s3", "s4", "s5", "s6", "s7", "t8", "t9", "k0", "k1", "gp", "sp", "fp", "ra",
};

namespace {

// Operand letters: d s t = register fields, a = shift amount, i = signed
// immediate, u = unsigned immediate, o = offset(base), p = branch target,
// j = jump target, c = CP0 register and select, f/F = FP register in rd/rt,
// k = code, C = cache/pref operation, E/I = ext/ins position and size,
// h = hardware register.
struct Form {
    // A word fits when its bits under mask equal match. Bits outside mask are ignored, and a bit
    // set in match but not in mask would make the row impossible to reach.
    uint32_t mask, match;
    const char* name;
    // Letters stand in printing order, not in the order of the fields in the word: sllv prints
    // "d,t,s", with the shift count register last.
    const char* ops;
};

// Order matters because the search stops at the first fit, so a special case must stand before the
// general form it belongs to. For example 0x24020005 has rs = 0 and prints "li v0,5"; with the
// addiu row first it would print "addiu v0,zero,5". In the same way nop precedes sll, move
// precedes addu and or, and b precedes beq and bgez.
constexpr Form kForms[] = {
    {0xFFFFFFFF, 0x00000000, "nop", ""},
    {0xFFFFFFFF, 0x00000040, "ssnop", ""},
    {0xFFFFFFFF, 0x000000C0, "ehb", ""},
    {0xFFE0003F, 0x00000000, "sll", "d,t,a"},
    {0xFFE0003F, 0x00200002, "rotr", "d,t,a"},
    {0xFFE0003F, 0x00000002, "srl", "d,t,a"},
    {0xFFE0003F, 0x00000003, "sra", "d,t,a"},
    {0xFC0007FF, 0x00000004, "sllv", "d,t,s"},
    {0xFC0007FF, 0x00000046, "rotrv", "d,t,s"},
    {0xFC0007FF, 0x00000006, "srlv", "d,t,s"},
    {0xFC0007FF, 0x00000007, "srav", "d,t,s"},
    {0xFC1FF83F, 0x00000008, "jr", "s"},
    {0xFC1FF83F, 0x0000F809, "jalr", "s"},
    {0xFC1F003F, 0x00000009, "jalr", "d,s"},
    {0xFC0007FF, 0x0000000A, "movz", "d,s,t"},
    {0xFC0007FF, 0x0000000B, "movn", "d,s,t"},
    {0xFC00003F, 0x0000000C, "syscall", "k"},
    {0xFC00003F, 0x0000000D, "break", "k"},
    {0xFFFFF83F, 0x0000000F, "sync", ""},
    {0xFFFF07FF, 0x00000010, "mfhi", "d"},
    {0xFC1FFFFF, 0x00000011, "mthi", "s"},
    {0xFFFF07FF, 0x00000012, "mflo", "d"},
    {0xFC1FFFFF, 0x00000013, "mtlo", "s"},
    {0xFC00FFFF, 0x00000018, "mult", "s,t"},
    {0xFC00FFFF, 0x00000019, "multu", "s,t"},
    {0xFC00FFFF, 0x0000001A, "div", "s,t"},
    {0xFC00FFFF, 0x0000001B, "divu", "s,t"},
    {0xFC1F07FF, 0x00000021, "move", "d,s"},
    {0xFC1F07FF, 0x00000025, "move", "d,s"},
    {0xFC0007FF, 0x00000020, "add", "d,s,t"},
    {0xFC0007FF, 0x00000021, "addu", "d,s,t"},
    {0xFC0007FF, 0x00000022, "sub", "d,s,t"},
    {0xFC0007FF, 0x00000023, "subu", "d,s,t"},
    {0xFC0007FF, 0x00000024, "and", "d,s,t"},
    {0xFC0007FF, 0x00000025, "or", "d,s,t"},
    {0xFC0007FF, 0x00000026, "xor", "d,s,t"},
    {0xFC0007FF, 0x00000027, "nor", "d,s,t"},
    {0xFC0007FF, 0x0000002A, "slt", "d,s,t"},
    {0xFC0007FF, 0x0000002B, "sltu", "d,s,t"},
    {0xFC00003F, 0x00000030, "tge", "s,t"},
    {0xFC00003F, 0x00000031, "tgeu", "s,t"},
    {0xFC00003F, 0x00000032, "tlt", "s,t"},
    {0xFC00003F, 0x00000033, "tltu", "s,t"},
    {0xFC00003F, 0x00000034, "teq", "s,t"},
    {0xFC00003F, 0x00000036, "tne", "s,t"},
    {0xFC1F0000, 0x04000000, "bltz", "s,p"},
    {0xFFFF0000, 0x04010000, "b", "p"},
    {0xFC1F0000, 0x04010000, "bgez", "s,p"},
    {0xFC1F0000, 0x04020000, "bltzl", "s,p"},
    {0xFC1F0000, 0x04030000, "bgezl", "s,p"},
    {0xFC1F0000, 0x04080000, "tgei", "s,i"},
    {0xFC1F0000, 0x04090000, "tgeiu", "s,i"},
    {0xFC1F0000, 0x040A0000, "tlti", "s,i"},
    {0xFC1F0000, 0x040B0000, "tltiu", "s,i"},
    {0xFC1F0000, 0x040C0000, "teqi", "s,i"},
    {0xFC1F0000, 0x040E0000, "tnei", "s,i"},
    {0xFC1F0000, 0x04100000, "bltzal", "s,p"},
    {0xFFFF0000, 0x04110000, "bal", "p"},
    {0xFC1F0000, 0x04110000, "bgezal", "s,p"},
    {0xFC1F0000, 0x04120000, "bltzall", "s,p"},
    {0xFC1F0000, 0x04130000, "bgezall", "s,p"},
    {0xFC000000, 0x08000000, "j", "j"},
    {0xFC000000, 0x0C000000, "jal", "j"},
    {0xFFFF0000, 0x10000000, "b", "p"},
    {0xFC000000, 0x10000000, "beq", "s,t,p"},
    {0xFC000000, 0x14000000, "bne", "s,t,p"},
    {0xFC1F0000, 0x18000000, "blez", "s,p"},
    {0xFC1F0000, 0x1C000000, "bgtz", "s,p"},
    {0xFC000000, 0x20000000, "addi", "t,s,i"},
    {0xFFE00000, 0x24000000, "li", "t,i"},
    {0xFC000000, 0x24000000, "addiu", "t,s,i"},
    {0xFC000000, 0x28000000, "slti", "t,s,i"},
    {0xFC000000, 0x2C000000, "sltiu", "t,s,i"},
    {0xFC000000, 0x30000000, "andi", "t,s,u"},
    {0xFFE00000, 0x34000000, "li", "t,u"},
    {0xFC000000, 0x34000000, "ori", "t,s,u"},
    {0xFC000000, 0x38000000, "xori", "t,s,u"},
    {0xFFE00000, 0x3C000000, "lui", "t,u"},
    {0xFFE007F8, 0x40000000, "mfc0", "t,c"},
    {0xFFE007F8, 0x40800000, "mtc0", "t,c"},
    {0xFFFFFFFF, 0x42000001, "tlbr", ""},
    {0xFFFFFFFF, 0x42000002, "tlbwi", ""},
    {0xFFFFFFFF, 0x42000006, "tlbwr", ""},
    {0xFFFFFFFF, 0x42000008, "tlbp", ""},
    {0xFFFFFFFF, 0x42000018, "eret", ""},
    {0xFE00003F, 0x42000020, "wait", ""},
    {0xFFE007FF, 0x44000000, "mfc1", "t,f"},
    {0xFFE007FF, 0x44400000, "cfc1", "t,f"},
    {0xFFE007FF, 0x44800000, "mtc1", "t,f"},
    {0xFFE007FF, 0x44C00000, "ctc1", "t,f"},
    {0xFC000000, 0x50000000, "beql", "s,t,p"},
    {0xFC000000, 0x54000000, "bnel", "s,t,p"},
    {0xFC1F0000, 0x58000000, "blezl", "s,p"},
    {0xFC1F0000, 0x5C000000, "bgtzl", "s,p"},
    {0xFC00FFFF, 0x70000000, "madd", "s,t"},
    {0xFC00FFFF, 0x70000001, "maddu", "s,t"},
    {0xFC0007FF, 0x70000002, "mul", "d,s,t"},
    {0xFC00FFFF, 0x70000004, "msub", "s,t"},
    {0xFC00FFFF, 0x70000005, "msubu", "s,t"},
    {0xFC0007FF, 0x70000020, "clz", "d,s"},
    {0xFC0007FF, 0x70000021, "clo", "d,s"},
    {0xFC00003F, 0x7000003F, "sdbbp", "k"},
    {0xFC00003F, 0x7C000000, "ext", "t,s,E"},
    {0xFC00003F, 0x7C000004, "ins", "t,s,I"},
    {0xFFE007FF, 0x7C0000A0, "wsbh", "d,t"},
    {0xFFE007FF, 0x7C000420, "seb", "d,t"},
    {0xFFE007FF, 0x7C000620, "seh", "d,t"},
    {0xFFE007FF, 0x7C00003B, "rdhwr", "t,h"},
    {0xFC000000, 0x80000000, "lb", "t,o"},
    {0xFC000000, 0x84000000, "lh", "t,o"},
    {0xFC000000, 0x88000000, "lwl", "t,o"},
    {0xFC000000, 0x8C000000, "lw", "t,o"},
    {0xFC000000, 0x90000000, "lbu", "t,o"},
    {0xFC000000, 0x94000000, "lhu", "t,o"},
    {0xFC000000, 0x98000000, "lwr", "t,o"},
    {0xFC000000, 0xA0000000, "sb", "t,o"},
    {0xFC000000, 0xA4000000, "sh", "t,o"},
    {0xFC000000, 0xA8000000, "swl", "t,o"},
    {0xFC000000, 0xAC000000, "sw", "t,o"},
    {0xFC000000, 0xB8000000, "swr", "t,o"},
    {0xFC000000, 0xBC000000, "cache", "C,o"},
    {0xFC000000, 0xC0000000, "ll", "t,o"},
    {0xFC000000, 0xC4000000, "lwc1", "F,o"},
    {0xFC000000, 0xCC000000, "pref", "C,o"},
    {0xFC000000, 0xD4000000, "ldc1", "F,o"},
    {0xFC000000, 0xE0000000, "sc", "t,o"},
    {0xFC000000, 0xE4000000, "swc1", "F,o"},
    {0xFC000000, 0xF4000000, "sdc1", "F,o"},
};

}  // namespace

std::string disassemble(uint32_t w, uint32_t pc) {
    const Form* form = nullptr;
    for (const Form& f : kForms) {
        if ((w & f.mask) == f.match) {
            form = &f;
            break;
        }
    }
    // Shared scratch space for one formatted piece at a time; each piece is copied into the result
    // before the next overwrites it.
    char buf[96];
    // An unmatched word is shown as data, so a dump that runs into constants or unlisted
    // instructions carries on.
    if (!form) {
        std::snprintf(buf, sizeof buf, ".word 0x%08x", w);
        return buf;
    }
    std::string out = form->name;
    // Forms without operands, such as nop and eret, get no trailing space.
    if (*form->ops) out += ' ';
    // All four fields are extracted whatever the form; the operand letters decide which of them
    // mean anything. For 0x8FBF001C, rs is 29 and rt is 31, which gives "lw ra,28(sp)".
    const unsigned rs = (w >> 21) & 31, rt = (w >> 16) & 31, rd = (w >> 11) & 31, sa = (w >> 6) & 31;
    // The cast through int16_t sign-extends the low half: 0xFFE0 becomes -32.
    const int32_t simm = static_cast<int16_t>(w & 0xFFFF);
    for (const char* p = form->ops; *p; ++p) {
        switch (*p) {
        case 'd': out += kRegNames[rd]; break;
        case 's': out += kRegNames[rs]; break;
        case 't': out += kRegNames[rt]; break;
        case 'a': out += std::to_string(sa); break;
        case 'i': out += std::to_string(simm); break;
        // Printed as the raw 16 bits without sign extension. For lui this is the field itself, not
        // the value shifted into the upper half.
        case 'u':
            std::snprintf(buf, sizeof buf, "0x%x", w & 0xFFFF);
            out += buf;
            break;
        case 'o':
            std::snprintf(buf, sizeof buf, "%d(%s)", simm, kRegNames[rs]);
            out += buf;
            break;
        // The offset counts words from the instruction after the branch. It is made unsigned
        // before the shift so that negative offsets wrap modulo 2^32: at 0x80001000 an offset of
        // -1 gives 0x80001000, a branch to itself.
        case 'p':
            std::snprintf(buf, sizeof buf, "0x%08x", pc + 4 + (static_cast<uint32_t>(simm) << 2));
            out += buf;
            break;
        // The 26-bit index replaces the low 28 bits of pc + 4, and the top four bits are kept.
        // Index 0x100 at 0x80001000 gives 0x80000400. Using pc instead of pc + 4 would name the
        // wrong region for a jump in the last word of a 256 MB region.
        case 'j':
            std::snprintf(buf, sizeof buf, "0x%08x", ((pc + 4) & 0xF0000000u) | ((w & 0x03FFFFFFu) << 2));
            out += buf;
            break;
        // The CP0 register is given by number, since the general register names do not apply to
        // it; the select is the low three bits.
        case 'c':
            std::snprintf(buf, sizeof buf, "$%u,%u", rd, w & 7);
            out += buf;
            break;
        // The register moves to and from the FPU hold the FP register in rd, while the FP loads
        // and stores hold it in rt, hence two letters.
        case 'f': out += "$f" + std::to_string(rd); break;
        case 'F': out += "$f" + std::to_string(rt); break;
        // The 20-bit code lies between the opcode and the function field, in bits 6 to 25.
        case 'k':
            std::snprintf(buf, sizeof buf, "0x%x", (w >> 6) & 0xFFFFF);
            out += buf;
            break;
        // Here the rt field holds an operation number, not a register.
        case 'C':
            std::snprintf(buf, sizeof buf, "0x%x", rt);
            out += buf;
            break;
        // ext stores its size less one in rd: sa = 8 and rd = 7 print "8,8".
        case 'E': out += std::to_string(sa) + "," + std::to_string(rd + 1); break;
        // ins stores the top bit position in rd, so the size is rd - sa + 1: sa = 8 and rd = 15
        // print "8,8". When rd is below sa the size prints as 0, because the unsigned subtraction
        // would wrap.
        case 'I': out += std::to_string(sa) + "," + std::to_string(rd >= sa ? rd - sa + 1 : 0); break;
        case 'h': out += "$" + std::to_string(rd); break;
        // Copies the commas between operands; a letter without a case of its own would also appear
        // as it stands.
        default: out += *p; break;
        }
    }
    return out;
}

}  // namespace qsim
