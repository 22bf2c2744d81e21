#include "machine.h"

#include "busywait.h"
#include "image_file.h"

#include <algorithm>
#include <cstdarg>
#include <map>
#include <stdexcept>
#include <thread>

namespace qsim {

namespace {

// Byte lanes of a narrow access to a 32-bit register word.
uint32_t lane_read(uint32_t word, uint32_t offset, unsigned size) {
    const unsigned shift = (offset & 3) * 8;
    return size >= 4 ? word : (word >> shift) & ((1u << (size * 8)) - 1);
}
uint32_t lane_merge(uint32_t word, uint32_t offset, unsigned size, uint32_t value) {
    if (size >= 4) return value;
    const unsigned shift = (offset & 3) * 8;
    const uint32_t mask = ((1u << (size * 8)) - 1) << shift;
    return (word & ~mask) | ((value << shift) & mask);
}

// The core register block: the read-ahead buffer control, storage words and
// the two relocation-vector words.
class CoreBlock final : public Device {
public:
    explicit CoreBlock(Machine& m) : m_(m) {}
    const char* name() const override { return "core"; }

    uint32_t read(uint32_t offset, unsigned size) override {
        return lane_read(word(offset & ~3u), offset, size);
    }

    void write(uint32_t offset, uint32_t value, unsigned size) override {
        const uint32_t at = offset & ~3u;
        uint32_t v = lane_merge(word(at), offset, size, value);
        CoreState& core = m_.core();
        for (int t = 0; t < 2; ++t) {
            if (at == CoreState::kRelocWord[t]) {
                core.reloc[t] = v;
                core.reloc_set[t] = true;
                m_.relocation_written(t);
                return;
            }
        }
        if (at == 0) v &= ~0x100u;  // bit 8 invalidates the read-ahead buffer and clears itself
        words_[at] = v;
    }

private:
    uint32_t word(uint32_t at) const {
        const CoreState& core = m_.core();
        for (int t = 0; t < 2; ++t)
            if (at == CoreState::kRelocWord[t]) return core.reloc[t];
        auto it = words_.find(at);
        return it == words_.end() ? 0 : it->second;
    }

    Machine& m_;
    std::map<uint32_t, uint32_t> words_;
};

// The boot ROM window.  Only the firmware entry holds something (a `jr ra`,
// for anyone who disassembles it); the machine answers calls to it natively.
class BootRom final : public Device {
public:
    explicit BootRom(uint32_t entry_offset) : entry_(entry_offset) {}
    const char* name() const override { return "boot-rom"; }
    uint32_t read(uint32_t offset, unsigned size) override {
        return lane_read((offset & ~3u) == entry_ ? 0x03E00008u : 0, offset, size);
    }
    void write(uint32_t, uint32_t, unsigned) override {}

private:
    uint32_t entry_;
};

}  // namespace

volatile std::sig_atomic_t Machine::host_signal = 0;

Machine::Machine(const BoardConfig& cfg, const MachineOptions& opt)
    : cfg_(cfg),
      opt_(opt),
      ram_(std::min<uint32_t>(cfg.dram0_mb, 512)),
      halt_cycles_(cfg.cpu_hz / 100) {
    if (opt_.quantum == 0) opt_.quantum = 1;
    const uint32_t fw_pa = cfg_.fw_entry & 0x1FFFFFFFu;
    if (cfg_.fw_entry < 0x80000000u || cfg_.fw_entry >= 0xC0000000u || fw_pa < kRomBase ||
        fw_pa - kRomBase >= kRomSize)
        throw std::invalid_argument("the firmware entry must be a kseg0/kseg1 address in the boot ROM (physical 0x1FC00000-0x1FFFFFFF)");
    core_block_ = std::make_unique<CoreBlock>(*this);
    rom_ = std::make_unique<BootRom>((fw_pa - kRomBase) & ~3u);
    bus_.map(CoreState::kBlockBase, CoreState::kBlockSize, *core_block_);
    bus_.map(kRomBase, kRomSize, *rom_);
    for (int t = 0; t < 2; ++t) {
        cpus_[t] = std::make_unique<Cpu>(*this, t);
        cpus_[t]->fast_forward = opt_.fast_forward;
    }
    if (opt_.jit) ram_.enable_jit();
    if (!opt_.trace_path.empty()) {
        trace_ = std::fopen(opt_.trace_path.c_str(), "w");
        if (!trace_) throw std::runtime_error("cannot create the trace file " + opt_.trace_path);
    }
    if (!opt_.trace_summary_path.empty()) summary_ = std::make_unique<TraceSummary>(symbols_);
    if (!opt_.probes.empty()) {
        if (opt_.probe_log.empty() || opt_.probe_log == "-") {
            probe_log_ = stderr;
        } else {
            probe_log_ = std::fopen(opt_.probe_log.c_str(), "w");
            if (!probe_log_) throw std::runtime_error("cannot create the probe log " + opt_.probe_log);
        }
    }
    update_checked();
}

Machine::~Machine() {
    if (trace_) std::fclose(trace_);
    if (probe_log_ && probe_log_ != stderr) std::fclose(probe_log_);
}

void Machine::attach(std::unique_ptr<Soc> soc) {
    soc_ = std::move(soc);
    soc_->map_on(bus_);
    irq_ = &soc_->interrupts();
    firmware_ = &soc_->firmware();
    devices_ = soc_->devices();
}

// ---- Clock and run control -------------------------------------------------

Cycle Machine::now() const {
    // Within a round the second thread runs over cycles the first has already
    // covered; devices still see time that never goes back.
    Cycle t = current_ ? current_->cycle : now_;
    if (t < last_now_) t = last_now_;
    last_now_ = t;
    return t;
}

void Machine::stop(Ending why, int status, const std::string& detail) {
    if (ending_ != Ending::Running || end_as_held()) return;
    if (why == Ending::Panic && debugger_attached_) {
        held_ = {why, status, detail};
        debug_stop_ = {RunStop::Kind::Panic, current_ ? current_->id : 0, 0, 0};
        debug_stopped_ = true;
        force_exit();
        return;
    }
    ending_ = why;
    ending_status_ = status;
    ending_detail_ = detail;
    force_exit();
}

// A medium's file refused a write (a full disk): the run stops there, as
// one the user ended, and the image keeps what it held at that moment.
void Machine::image_failed(const ImageFailed& e) { stop(Ending::Error, 0, e.what()); }

bool Machine::end_as_held() {
    if (held_.why == Ending::Running) return false;
    ending_ = held_.why;
    ending_status_ = held_.status;
    ending_detail_ = held_.detail;
    held_.why = Ending::Running;
    force_exit();
    return true;
}

void Machine::force_exit() {
    slice_end_ = 0;
    for (auto& c : cpus_) c->limit = 0;
}

uint64_t Machine::instructions() const {
    uint64_t n = 0;
    for (const auto& c : cpus_)
        if (c->cycle > c->start_cycle) n += c->cycle - c->start_cycle - c->idle_cycles;
    return n;
}

uint64_t Machine::global_cycle() const {
    Cycle t = now_;
    for (const auto& c : cpus_)
        if (c->running) t = std::max(t, c->cycle);
    return t;
}

// ---- Physical memory for other bus masters ---------------------------------

bool Machine::read(uint32_t pa, void* buf, uint32_t len) {
    if (len == 0) return true;
    if (ram_.span(pa) < len) return false;
    std::memcpy(buf, ram_.host(pa), len);
    return true;
}

bool Machine::write(uint32_t pa, const void* buf, uint32_t len) {
    if (len == 0) return true;
    if (ram_.span(pa) < len) return false;
    uint8_t* h = ram_.host(pa);
    for (uint32_t at = 0; at < len;) {
        const uint32_t page = ram_.page_index(h + at);
        const uint32_t off = static_cast<uint32_t>((h + at - ram_.host(0)) & (kPageSize - 1));
        const uint32_t n = std::min(len - at, kPageSize - off);
        if (ram_.flags(page)) {
            for (uint32_t w = off & ~3u; w < off + n; w += 4) store_hook(nullptr, page, w);
        }
        at += n;
    }
    std::memcpy(h, buf, len);
    return true;
}

void Machine::store_hook(const Cpu* writer, uint32_t page, uint32_t offset) {
    uint8_t& f = ram_.flags(page);
    if (f & Ram::kCode) ram_.invalidate_word(page, offset);
    if (f & Ram::kLinked) {
        bool still_linked = false;
        for (auto& c : cpus_) {
            if (!c->llbit || c->llpage != page) continue;
            if (c.get() != writer && ((c->lloffset ^ offset) & ~3u) == 0)
                c->llbit = false;
            else
                still_linked = true;
        }
        if (!still_linked) f &= ~Ram::kLinked;
    }
}

// ---- Devices ---------------------------------------------------------------

bool Machine::interrupt_line(int block) const { return irq_ && irq_->output(block); }

namespace {

// After a device access the thread must stop early if the device now wants
// attention sooner, or if the access raised one of its interrupt lines.
void after_access(Cpu& c, Cycle ev, Cycle& slice_end) {
    if (ev < slice_end) slice_end = std::max(ev, c.cycle);
    if (c.limit > slice_end) c.limit = slice_end;
    if (c.irq_pending()) c.limit = c.cycle;
}

}  // namespace

uint32_t Machine::read_device(Cpu& c, const PhysBus::Window& w, uint32_t pa, unsigned size) {
    Cpu* saved = current_;
    current_ = &c;
    devices_touched();
    uint32_t v = 0;
    try {
        v = w.dev->read(pa - w.base, size);
    } catch (const ImageFailed& e) {
        image_failed(e);
    }
    current_ = saved;
    return v;
}

bool Machine::device_read(Cpu& c, uint32_t pa, unsigned size, uint32_t& v) {
    const PhysBus::Window* w = bus_.find(pa);
    if (!w) return false;
    v = read_device(c, *w, pa, size);
    // The same read from the same instruction giving the same value again:
    // a polling loop.  With interrupts off nothing but time can end it.
    const bool polling = c.poll_pc == c.pc && c.poll_pa == pa && c.poll_value == v;
    if (c.poll_pc != c.pc) c.poll_refused = 1;
    c.poll_pc = c.pc;
    c.poll_pa = pa;
    c.poll_value = v;
    const bool irqs_off = (c.status & 1) == 0 || (c.status & 6);
    const bool waits = polling && irqs_off && w->dev->poll_waits(pa - w->base);
    if (waits) {
        const Cycle change = w->dev->read_changes_at(pa - w->base);
        if (change != kNever && change > c.cycle) {
            c.idle_cycles += change - c.cycle;
            c.cycle = change;
        }
    }
    if (!ended()) after_access(c, w->dev->next_event(), slice_end_);
    // With interrupts on the loop must run, as any interrupt may end it; so
    // must it on a block whose polls do not wait.
    if (polling && !waits && !ended()) pass_polls(c, *w, pa, size, v);
    return true;
}

// A loop polling a device word with interrupts on (or off, on a block whose
// polls do not wait), whose passes all do the same (poll_pass): the passes
// whose reads would come before the word can change and before the thread's
// limit (the next event, interrupt or round of the other thread) are
// counted at once, as if they ran, and the last of them reads the word
// again, as it would have.
void Machine::pass_polls(Cpu& c, const PhysBus::Window& w, uint32_t pa, unsigned size, uint32_t& v) {
    if (!c.fast_forward || checked_ || mem_watch() || c.poll_refused == c.pc) return;
    const Cycle change = w.dev->read_changes_at(pa - w.base);
    if (change == kNever || last_now_ >= change) return;
    const Cycle until = std::min<Cycle>(c.limit, change - 1);
    if (until <= c.cycle) return;
    const unsigned pass = poll_pass(c, pa, size, v);
    if (!pass) {
        c.poll_refused = c.pc;
        return;
    }
    const uint64_t passes = (until - c.cycle) / pass;
    if (!passes) return;
    c.cycle += passes * pass;
    c.passed_over += passes * pass;
    v = read_device(c, w, pa, size);
    c.poll_value = v;
    if (!ended()) after_access(c, w.dev->next_event(), slice_end_);
}

bool Machine::device_write(Cpu& c, uint32_t pa, unsigned size, uint32_t v) {
    const PhysBus::Window* w = bus_.find(pa);
    if (!w) return false;
    Cpu* saved = current_;
    current_ = &c;
    devices_touched();
    try {
        w->dev->write(pa - w->base, v, size);
    } catch (const ImageFailed& e) {
        image_failed(e);
    }
    current_ = saved;
    // A write may start something in any block (a timer, a transmission that
    // a script is waiting for), so every device is asked again.
    if (!ended()) after_access(c, next_event(), slice_end_);
    return true;
}

void Machine::unassigned(Cpu& c, uint32_t pa, const char* what) {
    char buf[160];
    std::snprintf(buf, sizeof buf, "%s of unassigned physical address %08x, thread %d pc %08x", what, pa, c.id,
                  c.pc);
    if (cfg_.strict) {
        fatal(c, pa, buf);
        return;
    }
    const uint32_t page = pa >> kPageShift;
    if (unassigned_logged_.size() < 32 &&
        std::find(unassigned_logged_.begin(), unassigned_logged_.end(), page) == unassigned_logged_.end()) {
        unassigned_logged_.push_back(page);
        std::fprintf(stderr, "qsim: %s ignored (reads 0)\n", buf);
    }
}

void Machine::fatal(Cpu& c, uint32_t addr, const std::string& what) {
    if (trace_) trace_line(c, "fatal: %s", what.c_str());
    stop(Ending::Fault, static_cast<int>(addr), what);
}

Cycle Machine::advance_devices(Cycle t) {
    current_ = nullptr;
    // A thread may have run a cycle or two past the round's end (a branch and
    // its slot count together); devices never see time go back.
    const Cycle at = std::max(t, last_now_);
    last_now_ = at;
    if (devices_ev_known_ && devices_ev_ > at) return devices_ev_;  // none is due, none has changed
    // The round asks for the next event right after: when no device was due
    // (most rounds), the pass that looked has found it already.  An advance
    // may move another device's event (an interrupt line, a DMA), so after
    // one they are all asked again.
    Cycle ev = kNever;
    bool advanced = false;
    for (Device* d : devices_) {
        const Cycle next = d->next_event();
        if (next <= at) {
            try {
                d->advance(at);
            } catch (const ImageFailed& e) {
                image_failed(e);
            }
            advanced = true;
        }
        ev = std::min(ev, next);
    }
    if (advanced) {
        ev = kNever;
        for (const Device* d : devices_) ev = std::min(ev, d->next_event());
    }
    devices_ev_ = ev;
    devices_ev_known_ = true;
    return ev;
}

Cycle Machine::thread_events(Cycle ev) const {
    // A waiting thread's Compare match matters only if it can wake it;
    // otherwise an idle machine would hop from one match to the next for ever.
    for (const auto& c : cpus_)
        if (c->running && (!c->waiting || (c->status & 0x8000u))) ev = std::min(ev, c->compare_at);
    return ev;
}

Cycle Machine::next_event() const {
    Cycle ev = kNever;
    for (const Device* d : devices_) ev = std::min(ev, d->next_event());
    return thread_events(ev);
}

void Machine::firmware_call(Cpu& c) {
    if (!firmware_) {
        fatal(c, c.pc, "call to the firmware entry, but the machine has no firmware");
        return;
    }
    if (trace_) trace_line(c, "firmware call a0 %08x a1 %08x ra %08x", c.r[4], c.r[5], c.r[31]);
    Cpu* saved = current_;
    current_ = &c;
    devices_touched();
    uint32_t v = 0;
    try {
        v = firmware_->call(c.r[4], c.r[5]);
    } catch (const ImageFailed& e) {
        image_failed(e);
    }
    current_ = saved;
    c.r[2] = v;
    c.pc = c.r[31];
    ++c.cycle;
    thread_state_changed(c);
}

// ---- Threads ---------------------------------------------------------------

void Machine::thread_state_changed(Cpu& c) { c.limit = c.cycle; }

void Machine::release_thread1(uint64_t at) {
    Cpu& t1 = *cpus_[1];
    t1.cycle = std::max(t1.cycle, at);
    t1.start_cycle = t1.cycle;
    t1.idle_cycles = 0;
    t1.reset(core_.reset_base(1));
    t1.set_compare(t1.compare);
    t1.running = true;
    if (trace_) trace_line(t1, "released from reset at %08x", t1.pc);
}

void Machine::hold_thread1() {
    Cpu& t1 = *cpus_[1];
    if (t1.running && trace_) trace_line(t1, "held in reset");
    t1.running = false;
    t1.waiting = false;
    t1.limit = 0;
}

void Machine::write_c22(Cpu& c, unsigned sel, uint32_t v) {
    switch (sel) {
    case 0: core_.c22[0] = v; break;
    case 1: {
        const bool was = core_.routing();
        core_.c22[1] = v;
        if (!was && core_.routing()) {
            // The private software-interrupt bits of each thread become the
            // latches that now route to it.
            for (int k = 0; k < 2; ++k) {
                core_.sw[k] = cpus_[k]->cause & (0x100u << k);
                for (auto& t : cpus_) t->cause &= ~cr::SW;
            }
        }
        break;
    }
    case 2: {
        const uint32_t old = core_.c22[2];
        core_.c22[2] = v;
        if (!(old & 1) && (v & 1))
            release_thread1(c.cycle);
        else if ((old & 1) && !(v & 1) && c.id != 1)
            hold_thread1();
        break;
    }
    case 5: core_.c22[5] = v; break;
    default: break;  // 3, 4, 7 read as zero; 6 is the fixed block address
    }
    thread_state_changed(c);
}

void Machine::relocation_written(int t) {
    const uint32_t v = core_.reloc[t];
    if (v != CoreState::kRelocCached && v != CoreState::kRelocUncached)
        std::fprintf(stderr,
                     "qsim: thread %d relocation word %08x is not a known encoding: reset base %08x, "
                     "exception base 80000000\n",
                     t, v, v & 0xFFF00000u);
}

void Machine::log_cp0(Cpu& c, unsigned reg, unsigned sel, bool write) {
    const unsigned n = (reg * 8 + sel) & 0xFF;
    if (core_.cp0_logged[n / 32] & (1u << (n % 32))) return;
    core_.cp0_logged[n / 32] |= 1u << (n % 32);
    std::fprintf(stderr, "qsim: thread %d %s CP0 register %u.%u, which is not modelled (pc %08x)\n", c.id,
                 write ? "writes" : "reads", reg, sel, c.pc);
}

void Machine::note_spin(Cpu& c) {
    if (c.spin_pc != c.pc) {
        c.spin_pc = c.pc;
        c.spin_cycles = 0;
    }
    c.spin_cycles += 2;
    if (c.spin_cycles < halt_cycles_) return;
    char what[64];
    std::snprintf(what, sizeof what, "thread 0 spins at %08x", c.pc);
    const bool off = soc_ && soc_->last_console_line() == "Power down.";
    stop(off ? Ending::PowerOff : Ending::Halt, 0, what);
}

// ---- The run loop ----------------------------------------------------------

void Machine::run_thread(Cpu& c) {
    current_ = &c;
    while (!ended() && !debug_stopped_ && c.running && c.cycle < slice_end_) {
        c.update_timer();
        if (c.waiting) {
            if (!c.wake_pending()) {
                c.idle_cycles += slice_end_ - c.cycle;
                c.cycle = slice_end_;
                break;
            }
            c.waiting = false;
        }
        if (c.deferred_watch()) {
            c.cause &= ~cr::WP;
            c.exception(Exc::Watch);
        } else if (c.irq_pending()) {
            c.take_interrupt();
        }
        if (ended()) break;
        c.limit = std::min(slice_end_, c.compare_at);
        c.run();
    }
    current_ = nullptr;
}

void Machine::pace(Cycle target) {
    // Emulated and host time are tied together at the first idle moment; the
    // machine then never gets ahead of the host while it has nothing to do.
    const auto host = std::chrono::steady_clock::now();
    if (!pacing_) {
        pacing_ = true;
        pace_cycle0_ = now_;
        pace_host0_ = host;
    }
    const double ahead = static_cast<double>(target - pace_cycle0_) / static_cast<double>(cfg_.cpu_hz) -
                         std::chrono::duration<double>(host - pace_host0_).count();
    if (ahead > 0) std::this_thread::sleep_for(std::chrono::duration<double>(std::min(ahead, 0.05)));
}

RunStop Machine::run() {
    if (end_as_held()) return {RunStop::Kind::Ended, 0, 0, 0};
    debug_stopped_ = false;
    // A thread resumed at a breakpoint runs that instruction first.
    for (auto& c : cpus_) c->skip_break_once = has_breakpoint(c->pc);
    update_checked();
    devices_touched();  // the debugger, or whoever ran between runs, may have called one
    unsigned rounds = 0;
    while (!ended()) {
        if (poll_fn_ && (++rounds & 63) == 0) {
            poll_fn_(poll_arg_);
            devices_touched();
        }
        if (host_signal) {
            stop(Ending::Error, 0, "interrupted by a signal");
            break;
        }
        if (interrupt_requested_) {
            interrupt_requested_ = false;
            return {RunStop::Kind::Interrupt, 0, 0, 0};
        }
        const Cycle device_ev = advance_devices(now_);
        if (ended()) break;
        if (debug_stopped_) return debug_stop_;

        bool active = false;
        for (auto& c : cpus_) {
            if (!c->running) continue;
            c->update_timer();
            if (c->waiting && c->wake_pending()) c->waiting = false;
            if (!c->waiting) active = true;
        }
        Cycle ev = thread_events(device_ev);
        if (ev <= now_) ev = now_ + 1;
        if (!active) {
            // Every running thread waits: jump to the next thing that can happen.
            if (ev == kNever) {
                stop(Ending::Halt, 0, "every thread waits and nothing can wake them");
                break;
            }
            if (opt_.pace_idle) pace(ev);
            for (auto& c : cpus_) {
                if (c->running && c->cycle < ev) {
                    c->idle_cycles += ev - c->cycle;
                    c->cycle = ev;
                }
            }
            now_ = ev;
            continue;
        }

        slice_end_ = std::min<Cycle>(now_ + opt_.quantum, ev);
        if (opt_.budget) {
            const uint64_t done = instructions();
            if (done >= opt_.budget) {
                stop(Ending::Budget, 0, std::to_string(done) + " instructions");
                break;
            }
            slice_end_ = std::min<Cycle>(slice_end_, now_ + (opt_.budget - done));
        }
        const Cycle round_end = slice_end_;
        for (auto& c : cpus_) {
            if (c->running) run_thread(*c);
            if (debug_stopped_) return debug_stop_;
        }
        if (ended()) break;
        now_ = std::max(now_ + 1, std::min(round_end, slice_end_));
    }
    return {RunStop::Kind::Ended, 0, 0, 0};
}

RunStop Machine::step(int t) {
    if (end_as_held()) return {RunStop::Kind::Ended, t, 0, 0};
    Cpu& c = *cpus_[t];
    if (!c.running || ended()) return {ended() ? RunStop::Kind::Ended : RunStop::Kind::Step, t, 0, 0};
    debug_stopped_ = false;
    devices_touched();
    step_thread_ = t;
    update_checked();
    current_ = &c;
    c.waiting = false;
    c.update_timer();
    c.skip_break_once = true;
    slice_end_ = c.cycle + 1;
    c.limit = slice_end_;
    c.run();
    current_ = nullptr;
    step_thread_ = -1;
    update_checked();
    if (ended()) return {RunStop::Kind::Ended, t, 0, 0};
    if (debug_stopped_) return debug_stop_;
    return {RunStop::Kind::Step, t, 0, 0};
}

// ---- Debugging -------------------------------------------------------------

void Machine::update_checked() {
    bool fetch_watch = false;
    if (hw_watch_)
        for (auto& c : cpus_) fetch_watch |= (c->watchlo & 4u) != 0;
    checked_ = (tracing_ && (trace_ || summary_)) || !opt_.probes.empty() || !breakpoints_.empty() || step_thread_ >= 0 || fetch_watch;
}

void Machine::set_tracing(bool on) {
    if (tracing_ == on) return;
    tracing_ = on;
    if (summary_) summary_->pause();
    update_checked();
    // The running thread goes back to the run loop, which picks the loop anew.
    if (current_) current_->limit = current_->cycle;
}

void Machine::write_trace_summary() const {
    if (!summary_) return;
    // Checked with the options too; an emulator started since may hold it.
    try {
        refuse_held_image("--trace-summary", opt_.trace_summary_path);
    } catch (const ImageBusy& e) {
        std::fprintf(stderr, "qsim: %s; no summary written\n", e.what());
        return;
    }
    std::FILE* out = std::fopen(opt_.trace_summary_path.c_str(), "w");
    if (!out) {
        std::fprintf(stderr, "qsim: cannot create the trace summary %s\n", opt_.trace_summary_path.c_str());
        return;
    }
    summary_->write(out);
    std::fclose(out);
}

void Machine::add_breakpoint(uint32_t va) {
    if (!has_breakpoint(va)) breakpoints_.push_back(va);
    update_checked();
}

void Machine::remove_breakpoint(uint32_t va) {
    std::erase(breakpoints_, va);
    update_checked();
}

bool Machine::has_breakpoint(uint32_t va) const {
    return std::find(breakpoints_.begin(), breakpoints_.end(), va) != breakpoints_.end();
}

void Machine::remove_all_debug() {
    breakpoints_.clear();
    watchpoints_.clear();
    update_checked();
}

void Machine::add_watchpoint(uint32_t va, uint32_t len, int kind) {
    const bool had = mem_watch();
    watchpoints_.push_back({va, len ? len : 1, kind});
    if (!had)
        for (auto& c : cpus_) c->flush_translations();
}

void Machine::remove_watchpoint(uint32_t va, uint32_t len, int kind) {
    std::erase_if(watchpoints_, [&](const Watchpoint& w) {
        return w.va == va && w.len == (len ? len : 1) && w.kind == kind;
    });
}

bool Machine::check_watchpoints(Cpu& c, uint32_t va, unsigned size, bool write) {
    for (const Watchpoint& w : watchpoints_) {
        if (va + size <= w.va || va >= w.va + w.len) continue;
        if ((w.kind == 2 && !write) || (w.kind == 3 && write)) continue;
        debug_stop_ = {RunStop::Kind::Watchpoint, c.id, std::max(va, w.va), w.kind};
        debug_stopped_ = true;
        slice_end_ = 0;
        c.limit = 0;
        return true;
    }
    return false;
}

void Machine::watch_registers_changed() {
    bool any = false;
    for (auto& c : cpus_) any |= (c->watchlo & 7u) != 0;
    if (any && !hw_watch_)
        for (auto& c : cpus_) c->flush_translations();
    hw_watch_ = any;
    update_checked();
    if (current_) current_->limit = current_->cycle;
}

void Machine::breakpoint_hit(Cpu& c) {
    debug_stop_ = {RunStop::Kind::Breakpoint, c.id, 0, 0};
    debug_stopped_ = true;
    slice_end_ = 0;
    c.limit = 0;
}

void Machine::log_probes(const Cpu& c, uint32_t pc) {
    for (const Probe& p : opt_.probes)
        if (p.pc == pc) log_probe_hit(probe_log_, c, p);
}

void Machine::trace_line(const Cpu& c, const char* fmt, ...) {
    if (!trace()) return;
    std::fprintf(trace_, "%12llu t%d ", static_cast<unsigned long long>(c.cycle), c.id);
    va_list ap;
    va_start(ap, fmt);
    std::vfprintf(trace_, fmt, ap);
    va_end(ap);
    std::fputc('\n', trace_);
}

}  // namespace qsim
