// The run loops: the threaded handlers chained through the decoded pages,
// and the checked loop for the trace and the debugger, which runs the
// reference operations one instruction at a time.
#include "jit.h"
#include "machine.h"
#include "ops.h"
#include "threaded.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace qsim {

namespace threaded {

namespace {

void op_jump(Cpu* c, const Insn* ip, const Insn* next, int64_t left, uint32_t slot);

// Every operation the decoder can produce has a threaded form.
struct HandlerMap {
    std::vector<HandlerFor> sorted;

    HandlerMap() {
        for (auto table : {int_handlers(), mem_handlers(), sys_handlers()})
            sorted.insert(sorted.end(), table.begin(), table.end());
        std::sort(sorted.begin(), sorted.end(), [](const HandlerFor& a, const HandlerFor& b) {
            return std::less<>()(reinterpret_cast<void*>(a.op), reinterpret_cast<void*>(b.op));
        });
#define QSIM_CHECK_OP(name) find(ops::name);
        QSIM_OPS(QSIM_CHECK_OP)
#undef QSIM_CHECK_OP
    }

    const HandlerFor& find(OpFn op) const {
        auto at = std::lower_bound(sorted.begin(), sorted.end(), op, [](const HandlerFor& h, OpFn o) {
            return std::less<>()(reinterpret_cast<void*>(h.op), reinterpret_cast<void*>(o));
        });
        if (at == sorted.end() || at->op != op) {
            std::fprintf(stderr, "qsim: an operation has no threaded handler\n");
            std::abort();
        }
        return *at;
    }
};

const HandlerMap& handler_map() {
    static const HandlerMap map;
    return map;
}

// The first slot to run at pc in another page, if the fetch cache knows the
// page; otherwise the run loop fetches it (and raises what the fetch raises).
inline const Insn* enter_far(Cpu* c, uint32_t pc) {
    const FetchEntry& e = c->tt->fe[(pc >> kPageShift) & (kTcSize - 1)];
    if (e.tag != ((pc >> kPageShift) | c->epoch_tag) || (pc & 3)) [[unlikely]]
        return nullptr;
    c->cur_page = e.page;
    c->page_va = pc & ~(kPageSize - 1);
    return &e.page->insns[(pc >> 2) & (kPageInsns - 1)];
}

void stop_at(Cpu* c, uint32_t pc, int64_t left) {
    c->pc = pc;
    c->cycle = c->limit - static_cast<uint64_t>(left);
}

void op_jump(Cpu* c, const Insn*, const Insn*, int64_t left, uint32_t) {
    const uint32_t pc = c->jump_target;
    if (const Insn* to = enter_far(c, pc)) QSIM_TAIL to->fn(c, to, to + 1, left, 0);
    stop_at(c, pc, left);
}

}  // namespace

extern const Insn kJump{op_jump, 0, 0, 0, 0, 0};

void leave(Cpu* c, const Insn* next, int64_t left) {
    c->cycle = c->limit - static_cast<uint64_t>(left);
    c->pc = next == &kJump ? c->jump_target : pc_of(c, next);
}

}  // namespace threaded

using namespace threaded;

uint16_t handler_number(OpFn op) {
    const HandlerMap& map = handler_map();
    return static_cast<uint16_t>(&map.find(op) - map.sorted.data());
}

Handler handler_at(uint16_t number) { return handler_map().sorted[number].fn; }

Insn thread_insn(const Decoded& d, uint32_t idx) {
    const HandlerFor& h = handler_map().find(d.op);
    Insn i = d.fields;
    i.fn = h.fn;
    if (h.relative) {
        const int32_t to = static_cast<int32_t>(idx) + 1 + (static_cast<int32_t>(i.imm) >> 2);
        i.rd = to >= 0 && to < static_cast<int32_t>(kPageInsns);
    }
    return i;
}

// The first execution of a word decodes it in place, then runs it.
void op_decode(Cpu* c, const Insn* ip, const Insn* next, int64_t left, uint32_t slot) {
    CodePage* page = c->cur_page;
    const uint32_t idx = static_cast<uint32_t>(ip - page->insns);
    uint32_t w;
    std::memcpy(&w, page->host + idx * 4, 4);
    Insn& at = page->insns[idx];
    const Decoded d = decode(w);
    at = thread_insn(d, idx);
    Ram& ram = c->m.ram();
    ram.word_decoded(*page);
    if (ram.jit()) jit::warm_up(*page, idx, d.op);
    QSIM_TAIL at.fn(c, &at, next, left, slot);
}

void op_page_end(Cpu* c, const Insn* ip, const Insn*, int64_t left, uint32_t) {
    const uint32_t pc = pc_of(c, ip);
    if (const Insn* to = enter_far(c, pc)) QSIM_TAIL to->fn(c, to, to + 1, left, 0);
    stop_at(c, pc, left);
}

void Cpu::run() {
    if (m.checked())
        run_checked();
    else
        run_threaded();
}

void Cpu::run_threaded() {
    while (cycle < limit) {
        CodePage* page = fetch_page();
        if (!page) continue;  // exception, firmware call or stop: pc is already set
        cur_page = page;
        page_va = pc & ~(kPageSize - 1);
        const Insn* ip = &page->insns[(pc >> 2) & (kPageInsns - 1)];
        ip->fn(this, ip, ip + 1, static_cast<int64_t>(limit - cycle), 0);
    }
}

void Cpu::run_checked() {
    while (cycle < limit) {
        CodePage* page = fetch_page();
        if (!page) continue;
        cur_page = page;
        const int check = debug_check();
        if (check == kCheckStop) return;
        if (check == kCheckJumped) continue;
        uint32_t w;
        std::memcpy(&w, page->host + (pc & (kPageSize - 1)), 4);
        const Decoded d = decode(w);
        ++cycle;
        if (!d.op(*this, d.fields)) pc += 4;
    }
}

}  // namespace qsim
