// Per-instruction checks for the debugger and the trace, and the register
// dump printed when a run ends badly.
#include "disasm.h"
#include "machine.h"

namespace qsim {

// Works through debug_translate, which has no side effects, so peeking raises no exception. It
// returns false both when va has no translation and when the physical address has no host memory,
// and w is then left untouched.
bool Cpu::debug_peek(uint32_t va, uint32_t& w) const {
    uint32_t pa;
    if (!debug_translate(va, false, pa)) return false;
    // Clearing the low two bits picks the containing word, so an address ending in 6 reads the
    // word ending in 4.
    const uint8_t* h = m.ram().host(pa & ~3u);
    if (!h) return false;
    std::memcpy(&w, h, 4);
    return true;
}

void Cpu::trace_insn(uint32_t at) {
    // Stays 0 if the peek fails, so the line still prints, with a zero word and "?" for the
    // disassembly.
    uint32_t w = 0;
    const bool ok = debug_peek(at, w);
    std::fprintf(m.trace(), "%12llu t%d %08x: %08x  %s%s\n", static_cast<unsigned long long>(cycle), id, at, w,
                 ok ? disassemble(w, at).c_str() : "?", in_delay ? "  (delay slot)" : "");
}

int Cpu::debug_check() {
    if (m.trace()) trace_insn(pc);
    if (TraceSummary* s = m.trace_summary()) s->sample(id, pc, user, cycle);
    // The flag is consumed on every check, whether or not a breakpoint is here, so it exempts one
    // instruction only. When a loop comes back to the same pc, it stops again.
    const bool skip = skip_break_once;
    skip_break_once = false;
    if (!skip && m.has_breakpoint(pc)) {
        m.breakpoint_hit(*this);
        return kCheckStop;
    }
    m.probe_check(*this, pc);
    // Both bits must be set before watch_hit is called. A hit returns its own code, distinct from
    // a stop, so the caller can tell the two apart.
    if ((watchlo & 4u) && (m.config().config1 & 8u) && watch_hit(pc, Access::Fetch)) return kCheckJumped;
    return kCheckGo;
}

void Machine::dump(std::FILE* out) const {
    auto sym = [this](uint32_t a) {
        const std::string s = symbols_.describe(a);
        return s.empty() ? std::string() : " <" + s + ">";
    };
    for (const auto& cp : cpus_) {
        const Cpu& c = *cp;
        if (c.id == 1 && !c.running && c.cycle == 0) {
            std::fprintf(out, "thread 1: held in reset\n");
            continue;
        }
        std::fprintf(out, "thread %d: %s, cycle %llu, %s mode\n", c.id,
                     !c.running ? "held in reset" : c.waiting ? "waiting" : "running",
                     static_cast<unsigned long long>(c.cycle), c.user ? "user" : "kernel");
        // Left uninitialised because it is read only when the peek succeeds; otherwise just the pc
        // is printed.
        uint32_t w;
        if (c.debug_peek(c.pc, w))
            std::fprintf(out, "  pc %08x%s: %08x  %s\n", c.pc, sym(c.pc).c_str(), w, disassemble(w, c.pc).c_str());
        else
            std::fprintf(out, "  pc %08x%s\n", c.pc, sym(c.pc).c_str());
        for (int i = 0; i < 32; i += 4) {
            std::fprintf(out, " ");
            for (int k = i; k < i + 4; ++k) std::fprintf(out, " %4s %08x", kRegNames[k], c.r[k]);
            std::fprintf(out, "\n");
        }
        std::fprintf(out, "    hi %08x   lo %08x\n", c.hi, c.lo);
        // Cause goes through read_cause() because the IP bits are computed on reading and the
        // stored field alone may not show them.
        std::fprintf(out, "  status %08x  cause %08x  epc %08x%s\n", c.status, c.read_cause(), c.epc,
                     sym(c.epc).c_str());
        std::fprintf(out, "  badvaddr %08x  entryhi %08x  context %08x  count %08x  compare %08x\n", c.badvaddr,
                     c.entryhi, c.context, c.count(), c.compare);
        std::fprintf(out, "  ra %08x%s\n", c.r[31], sym(c.r[31]).c_str());
    }
}

}  // namespace qsim
