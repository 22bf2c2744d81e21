// The SoC as the board configuration describes it: every register block,
// the consoles behind the UARTs and the firmware.
#include "../board.h"
#include "../ending.h"
#include "chip.h"
#include "emac.h"
#include "../net/backend.h"
#include "console.h"
#include "firmware.h"
#include "hif.h"
#include "intc.h"
#include "ktr.h"
#include "nand.h"
#include "rawnand.h"
#include "pci_host.h"
#include "i2c_bridge.h"
#include "pci_serial.h"
#include "pci_testdev.h"
#include "sata.h"
#include "nor.h"
#include "script.h"
#include "soc.h"
#include "storage.h"
#include "uart.h"
#include "../usb/block.h"
#include "../usb/bt_amp.h"
#include "../usb/bluetooth.h"
#include "../usb/wifi.h"

#include <unistd.h>

#include <cstdio>
#include <exception>
#include <optional>
#include <stdexcept>

namespace qsim {

namespace {

using namespace dev;

// An explicit setting wins. Otherwise this is the smallest power of two that covers the first DRAM
// bank, capped at 2048: 256 stays 256, 300 becomes 512, and 0 gives 1.
uint32_t pci_window_mb(const BoardConfig& cfg) {
    if (cfg.pci_window_mb) return cfg.pci_window_mb;
    uint32_t mb = 1;
    while (mb < cfg.dram0_mb && mb < 2048) mb <<= 1;
    return mb;
}

// The DOCSIS boards wire the external PCI slots differently.
bool docsis_board(const BoardConfig& cfg) {
    // Only the first seven characters are compared, so names with a suffix match as well. A
    // configuration without the variable counts as the other kind of board.
    auto it = cfg.env.find("VLB_BOARDNAME");
    return it != cfg.env.end() && it->second.compare(0, 7, "QNL9362") == 0;
}

// Owns the devices and the host-side files behind them, joined by plain references and pointers.
// The constructor wires up what the configuration asks for, map_on() and devices() hand the result
// to the caller, and flush() writes everything back at the end. Optional parts are null when not
// configured, so the methods test them before use.
class SocModel final : public Soc {
public:
    SocModel(const BoardConfig& cfg, Clock& clock, RunControl& run, PhysicalMemory& mem);
    // A run that ends by an exception has not written its media back; one
    // whose write-back failed already said so, and says it only once.
    ~SocModel() override {
        if (flushed_) return;
        // An exception leaving a destructor would terminate the process, so a failed write-back is
        // only reported here.
        try {
            flush();
        } catch (const std::exception& e) {
            std::fprintf(stderr, "qsim: %s\n", ending_line(Ending::Error, 0, e.what()).c_str());
        }
    }

    void map_on(Bus& bus) override;
    InterruptOutputs& interrupts() override { return intc_; }
    FirmwareHandler& firmware() override { return firmware_; }
    std::vector<Device*> devices() override;
    std::string last_console_line() const override { return console0_.last_line(); }
    void add_console_tap(SerialSink& tap) override { console0_.add_tap(tap); }
    void flush() override;
    // Null when no console input was configured.
    HostInput* host_input() override { return input_.get(); }

private:
    // Declared in dependency order: the consoles outlive the devices that
    // write to them, and the terminal is put back last.
    std::optional<RawTerminal> terminal_;
    // These come before the monitors and UARTs because the initialisers pass them on: console0_
    // takes *out0_, and uart1_ and uart2_ take the raw pointers.
    std::unique_ptr<HostOutput> out0_, out1_, out2_, fwout_;
    ConsoleMonitor console0_;
    ConsoleMonitor fwconsole_;
    // Must precede the UARTs, USB block, bridges and MACs, which are constructed with a reference
    // to it.
    Level2Intc intc_;
    Uart16550 uart0_, uart1_, uart2_;
    KtrTimer ktr_;
    ChipControl chip_;
    ExternalBus ebi_;
    // Must precede nand_, whose constructor takes it.
    HostInterface host_if_;
    NandController nand_;
    std::unique_ptr<RawNand> raw_nand_;
    StorageBlock boot_setup_{"boot-setup", 4};
    // Bit 4 of +0x28 says the boot loader set the USB controller up.
    StorageBlock usb_;
    usb::UsbBlock usbhc_;
    ExternalPciBridge pci23_;
    SataPciBridge sata_bridge_;
    SataFunction sata_;
    std::vector<std::unique_ptr<PciTestFunction>> pci_test_;
    std::unique_ptr<PciI2cBridge> i2c_bridge_;
    std::unique_ptr<HostOutput> pci_serial_out_;
    std::unique_ptr<PciSerialCard> pci_serial_;
    VlbFirmware firmware_;
    EthernetMac emac0_, emac1_;
    // One direction of a cable between the two MACs. A frame is delivered to the peer inside the
    // sender's own transmit call, with no queue or delay in between; peer has to be set before the
    // wire is attached, as it is not tested here.
    struct Wire final : EthernetPort {
        EthernetMac* peer = nullptr;
        void transmit(std::span<const uint8_t> frame) override { peer->receive(frame); }
    } wire0_, wire1_;
    // Owned here, while the MACs are only given plain pointers to them by the constructor.
    std::unique_ptr<net::PcapWriter> pcap_[2];
    std::unique_ptr<net::Backend> backend_[2];
    std::unique_ptr<net::PcapWriter> wifi_pcap_;
    std::unique_ptr<net::Backend> wifi_backend_;
    std::unique_ptr<net::Backend> bt_backend_;
    std::unique_ptr<ScriptFeeder> script_;
    std::unique_ptr<HostInput> input_;
    // Set when flush() starts, not when it succeeds.
    bool flushed_ = false;
};

// Members are initialised in the order of their declaration, whatever the order written here, so a
// new member that takes another by reference must be declared after it. The body then adds the
// optional parts, checks the script against them and opens the console input last. An exception
// from here means the destructor does not run, and so flush() is not called for a board that was
// never complete.
SocModel::SocModel(const BoardConfig& cfg, Clock& clock, RunControl& run, PhysicalMemory& mem)
    : out0_(HostOutput::open(cfg.uart0_out, stdout,
                             cfg.interactive ? HostOutput::Flush::PerByte : HostOutput::Flush::PerLine)),
      out1_(HostOutput::open(cfg.uart1_out, nullptr, HostOutput::Flush::PerLine)),
      out2_(HostOutput::open(cfg.uart2_out, nullptr, HostOutput::Flush::PerLine)),
      fwout_(HostOutput::open(cfg.fwcon_out, stderr, HostOutput::Flush::PerLine)),
      console0_(*out0_, run),
      fwconsole_(*fwout_, run),
      uart0_("uart0", map::kIrqUart0, clock, intc_, &console0_),
      uart1_("uart1", map::kIrqUart1, clock, intc_, out1_.get()),
      uart2_("uart2", map::kIrqUart2, clock, intc_, out2_.get()),
      ktr_(clock),
      chip_(cfg, run),
      ebi_(cfg.nor, clock),
      nand_(cfg.nand, clock, run, host_if_),
      usb_("usb-ctrl", map::kUsbControlSize, {{0x28, cfg.usb.boot_ioc ? 0x00000030u : 0u}}),
      usbhc_(cfg.usb, clock, intc_, mem),
      pci23_(pci_window_mb(cfg), docsis_board(cfg), clock, intc_, mem),
      sata_bridge_(clock, intc_, mem),
      sata_(cfg.sata, run),
      firmware_(cfg, mem, run, fwconsole_),
      emac0_("emac0", map::kEmac0, map::kIrqEmac0, false, clock, intc_, mem),
      emac1_("emac1", map::kEmac1, map::kIrqEmac1, true, clock, intc_, mem) {
    EthernetMac* macs[2] = {&emac0_, &emac1_};
    for (int i = 0; i < 2; ++i) {
        const NetOptions::Mac& m = cfg.net.mac[static_cast<size_t>(i)];
        if (!m.pcap.empty()) {
            pcap_[i] = std::make_unique<net::PcapWriter>(m.pcap, clock);
            macs[i]->set_recorder(pcap_[i].get());
        }
        if (!m.backend.empty()) {
            // The link goes both ways: the backend is built with the MAC it serves, and the MAC is
            // then given the backend.
            backend_[i] = net::make_backend(m.backend, *macs[i], clock);
            macs[i]->attach(backend_[i].get());
        }
        for (const std::string& f : m.faults) macs[i]->inject(f);
    }
    if (!cfg.net.wifi.backend.empty() || !cfg.net.wifi.pcap.empty()) {
        usb::WifiAdapter* w = usbhc_.wifi();
        // wifi() is null without an adapter. Options for one that does not exist end the set-up
        // instead of being ignored.
        if (!w) throw std::invalid_argument("--net wifi: and --pcap wifi: need a wireless adapter (--usb-wifi)");
        if (!cfg.net.wifi.pcap.empty()) {
            wifi_pcap_ = std::make_unique<net::PcapWriter>(cfg.net.wifi.pcap, clock);
            w->set_recorder(wifi_pcap_.get());
        }
        if (!cfg.net.wifi.backend.empty()) {
            wifi_backend_ = net::make_backend(cfg.net.wifi.backend, *w, clock);
            w->attach(wifi_backend_.get());
        }
    }
    // Either controller may be absent. With both present they share one backend, built around bt;
    // an AMP controller on its own gets a backend built around itself in the branch further down.
    usb::AmpController* amp = usbhc_.amp();
    if (usb::BtController* bt = usbhc_.bt()) {
        for (const std::string& peer : cfg.bt.peers) bt->add_peer(usb::BtPeerConfig::parse(peer));
        if (cfg.bt.loss) bt->set_loss(cfg.bt.loss, cfg.bt.loss_seed);
        if (!cfg.bt.backend.empty()) {
            bt_backend_ = net::make_backend(cfg.bt.backend, *bt, clock);
            bt->attach(bt_backend_.get());
            // The AMP controller shares the radio's socket: the BR/EDR
            // controller passes on what it hears.
            if (amp) {
                amp->attach(bt_backend_.get());
                bt->share_air(amp);
            }
        }
    } else if (amp && !cfg.bt.backend.empty()) {
        bt_backend_ = net::make_backend(cfg.bt.backend, *amp, clock);
        amp->attach(bt_backend_.get());
    }
    if (cfg.net.wire) {
        // Each wire points at the opposite MAC: what emac0_ sends goes through wire0_ into emac1_,
        // and the reverse through wire1_.
        wire0_.peer = &emac1_;
        wire1_.peer = &emac0_;
        emac0_.attach(&wire0_);
        emac1_.attach(&wire1_);
    }
    for (const PciTestDevice& d : cfg.pci_test_devices) {
        PciTestFunction::Kind kind = PciTestFunction::Kind::Basic;
        PciTestFunction::parse_kind(d.kind, kind);
        PciTestFunction::Identity identity;
        std::string err;
        PciTestFunction::parse_identity(d.identity, identity, err);  // checked with the options
        // Held by pointer so that growing the vector does not move a function the bridge has
        // already been given by reference.
        pci_test_.push_back(std::make_unique<PciTestFunction>(kind, identity));
        pci23_.attach(*pci_test_.back(), d.slot, 0);
        // This kind takes two entries in the same slot, the second under number 2 instead of 0.
        if (kind == PciTestFunction::Kind::Multi) {
            pci_test_.push_back(std::make_unique<PciTestFunction>(PciTestFunction::Kind::Second));
            pci23_.attach(*pci_test_.back(), d.slot, 2);
        }
    }
    if (!cfg.i2c_chips.empty()) {
        i2c_bridge_ = std::make_unique<PciI2cBridge>();
        for (const std::string& desc : cfg.i2c_chips) i2c_bridge_->add_chip(make_i2c_chip(desc, clock.hz()));
        // The slot is fixed at 14, unlike those of the test devices and the serial card, which
        // come from the configuration.
        pci23_.attach(*i2c_bridge_, 14, 0);
    }
    if (cfg.pci_serial.present) {
        PciSerialCard::Kind kind = PciSerialCard::Kind::QuickManage;
        PciSerialCard::parse_kind(cfg.pci_serial.kind, kind);
        // Opened before the card, which is constructed with the raw pointer.
        pci_serial_out_ = HostOutput::open(cfg.pci_serial.out, nullptr, HostOutput::Flush::PerLine);
        pci_serial_ = std::make_unique<PciSerialCard>(kind, clock, pci_serial_out_.get());
        pci23_.attach(*pci_serial_, cfg.pci_serial.slot, 0);
        if (!cfg.pci_serial.in.empty()) pci_serial_->push_input(read_input_file(cfg.pci_serial.in));
    }
    sata_bridge_.attach(sata_);
    if (cfg.raw_nand.present) raw_nand_ = std::make_unique<RawNand>(cfg.raw_nand, clock);
    // The firmware's console runs at 115200 8N1 from the 81 MHz clock.
    uart0_.firmware_setup(44, 0x03);
    // Each text is looked for on one console only: the kernel's on UART 0 and the firmware's on
    // the firmware console.
    if (cfg.stop_at_panic) console0_.watch("Kernel panic - not syncing", false, Ending::Panic);
    if (cfg.stop_at_fw_panic) fwconsole_.watch("PANIC:", true, Ending::FirmwarePanic);

    if (!cfg.script.empty()) {
        // Goes through all actions before the run starts, so a mistake shows at once and not when
        // its step comes up. The chain also guarantees what the handler below relies on: the
        // device name is known, and raw_nand_, bt() and i2c_bridge_ exist if a step uses them.
        for (const ScriptStep& step : cfg.script) {
            if (step.device.empty()) continue;
            if (step.device == "nand") nand_.validate_fault(step.action);
            else if (step.device == "raw-nand") {
                if (!raw_nand_) throw std::invalid_argument("script: \"raw-nand\" needs --raw-nand");
                raw_nand_->validate_fault(step.action);
            }
            else if (step.device == "nor") ebi_.validate_fault(step.action);
            else if (step.device == "sata") sata_.controller().validate_fault(step.action);
            else if (step.device == "emac0" || step.device == "emac1") EthernetMac::validate_fault(step.action, clock.hz());
            else if (step.device == "usb") usbhc_.validate(step.action);
            else if (step.device == "bt") {
                if (!usbhc_.bt()) throw std::invalid_argument("script: \"bt\" needs --usb-bt");
                // The extra true sets this checking call apart from the one made when the step
                // runs, which leaves it out; type_keys() below is used the same way.
                usbhc_.bt()->action(step.action, true);
            }
            else if (step.device == "usbkey") usbhc_.type_keys(step.action, true);
            else if (step.device == "i2c") {
                // Only the bridge is checked here. Whether a chip takes the action is found out
                // when the step runs.
                if (!i2c_bridge_) throw std::invalid_argument("script: \"i2c\" needs --i2c-chip");
            }
            else throw std::invalid_argument("script: no device \"" + step.device + "\" takes actions (nand, raw-nand, nor, sata, emac0, emac1, usb, usbkey, bt and i2c do)");
        }
        // Runs an action when its step is fed. Its last branch sends every name not listed to
        // nand_, which is right only because the loop above let no other name through: a new
        // device needs a branch in both chains. It keeps a reference to run, which must therefore
        // outlive this object.
        auto act = [this, &run](const std::string& device, const std::string& action) {
            try {
                if (device == "nor") ebi_.inject(action);
                else if (device == "raw-nand") raw_nand_->inject(action);
                else if (device == "sata") sata_.controller().inject(action);
                else if (device == "emac0") emac0_.inject(action);
                else if (device == "emac1") emac1_.inject(action);
                else if (device == "usb") usbhc_.inject(action);
                else if (device == "usbkey") usbhc_.type_keys(action);
                else if (device == "bt") usbhc_.bt()->action(action);
                else if (device == "i2c") {
                    if (!i2c_bridge_->action(action)) throw std::invalid_argument("no chip takes \"" + action + "\"");
                }
                else nand_.inject(action);
            } catch (const std::exception& e) {
                // The handler is called from inside the feeder while the machine runs, so a
                // failure becomes a stop request with a message and does not unwind through the
                // device code.
                run.stop(Ending::Error, 0, std::string("script: ") + e.what());
            }
        };
        script_ = std::make_unique<ScriptFeeder>(cfg.script, uart0_, act);
        // Closes the loop: console output reaches the feeder's put(), and a matching step pushes
        // its text back into uart0_.
        console0_.add_tap(*script_);
    }
    // The sources exclude each other, in this order: standard input, then a file, then the
    // interactive terminal. With none of them input_ stays null.
    if (cfg.uart0_in == "-") {
        input_ = std::make_unique<HostInput>(STDIN_FILENO, false, uart0_, clock, run);
    } else if (!cfg.uart0_in.empty()) {
        // Its end is typed as a pipe's is, so a shell reading the console
        // ends there rather than waiting for a terminal nobody reads.
        bool after_cr = false;
        const std::string text = typed_line_ends(read_input_file(cfg.uart0_in), after_cr);
        // The whole file is queued at once. The UART holds it until the driver has opened the
        // receiver and then takes it in at the line rate, so nothing is lost during boot.
        uart0_.push_input(text + input_end(ends_mid_line(text, false)));
        input_ = std::make_unique<HostInput>(uart0_, clock, run);
    } else if (cfg.interactive) {
        // The only place that fills terminal_; the other input sources leave it empty.
        terminal_.emplace(STDIN_FILENO);
        input_ = std::make_unique<HostInput>(STDIN_FILENO, true, uart0_, clock, run);
    }
}

// Gives each register block its physical window. PCI functions have no entry of their own, since
// they are attached to a bridge and the bridge's windows are what is mapped.
void SocModel::map_on(Bus& bus) {
    bus.map(map::kEbiChipSelects, map::kEbiChipSelectsSize, ebi_.registers());
    // NOR banks bring their own base and window size, so the loop follows whatever banks the
    // external bus has.
    for (NorBank* b : ebi_.banks()) bus.map(b->base(), b->window(), *b);
    bus.map(map::kHostInterface, HostInterface::kSize, host_if_);
    bus.map(map::kIntc0, Level2Intc::kBlockSize, intc_.block(0));
    bus.map(map::kIntc1, Level2Intc::kBlockSize, intc_.block(1));
    bus.map(map::kNand, NandController::kSize, nand_);
    // Without the chip its window stays unmapped.
    if (raw_nand_) bus.map(RawNand::kBase, RawNand::kSize, *raw_nand_);
    bus.map(map::kBootSetupWord, 4, boot_setup_);
    bus.map(map::kKtr, KtrTimer::kSize, ktr_);
    bus.map(map::kUart0, Uart16550::kSize, uart0_);
    bus.map(map::kUart1, Uart16550::kSize, uart1_);
    bus.map(map::kUart2, Uart16550::kSize, uart2_);
    bus.map(map::kChip, ChipControl::kSize, chip_);
    bus.map(map::kEmac0, EthernetMac::kSize, emac0_);
    bus.map(map::kEmac1, EthernetMac::kSize, emac1_);
    // This block is 0x100 bytes from 0x10480200 and so ends at 0x10480300, where the first EHCI
    // window begins; making it larger would overlap that.
    bus.map(map::kUsbControl, map::kUsbControlSize, usb_);
    for (int i = 0; i < 2; ++i) {
        bus.map(usb::UsbBlock::kEhciBase[i], usb::EhciController::kSize, usbhc_.ehci(i));
        bus.map(usb::UsbBlock::kOhciBase[i], usb::OhciController::kSize, usbhc_.ohci(i));
    }
    bus.map(ExternalPciBridge::kControl, ExternalPciBridge::kControlSize, pci23_.control());
    bus.map(ExternalPciBridge::kCfgWindow, ExternalPciBridge::kCfgWindowSize, pci23_.config_regs());
    bus.map(ExternalPciBridge::kMemWindow, ExternalPciBridge::kMemWindowSize, pci23_.mem_window());
    bus.map(ExternalPciBridge::kIoWindow, ExternalPciBridge::kIoWindowSize, pci23_.io_window());
    bus.map(SataPciBridge::kControl, SataPciBridge::kControlSize, sata_bridge_.control());
    bus.map(SataPciBridge::kWindow, SataPciBridge::kWindowSize, sata_bridge_.window());
}

std::vector<Device*> SocModel::devices() {
    // Not the same set as in map_on(): the bridges are listed by their control blocks alone,
    // without their windows. The backends, the script and the host input are added below although
    // they have no registers on the bus. The pointers stay owned by this object and are valid only
    // as long as it lives.
    std::vector<Device*> all = {&ebi_.registers(), &host_if_, &intc_.block(0), &intc_.block(1), &nand_,
                                &boot_setup_, &ktr_, &uart0_, &uart1_, &uart2_, &chip_, &usb_,
                                &pci23_.control(), &sata_bridge_.control()};
    for (NorBank* b : ebi_.banks()) all.push_back(b);
    if (raw_nand_) all.push_back(raw_nand_.get());
    for (int i = 0; i < 2; ++i) {
        all.push_back(&usbhc_.ehci(i));
        all.push_back(&usbhc_.ohci(i));
    }
    all.push_back(&usbhc_);
    all.push_back(&emac0_);
    all.push_back(&emac1_);
    for (auto& b : backend_)
        if (b) all.push_back(b.get());
    if (wifi_backend_) all.push_back(wifi_backend_.get());
    if (bt_backend_) all.push_back(bt_backend_.get());
    // Needed for timed steps, which are fed from the feeder's advance().
    if (script_) all.push_back(script_.get());
    if (input_) all.push_back(input_.get());
    return all;
}

// Every medium and output is written back even when one of them fails,
// and the terminal is put back; the first failure is then thrown.
void SocModel::flush() {
    // Set before any work, so that if this call throws, the destructor does not try again and
    // report the same failure twice.
    flushed_ = true;
    std::exception_ptr failed;
    const auto step = [&failed](const auto& write_back) {
        try {
            write_back();
        } catch (...) {
            // Later failures are dropped: if both the NAND and the SATA write-back fail, the
            // caller hears of the NAND.
            if (!failed) failed = std::current_exception();
        }
    };
    step([&] { nand_.flush(); });
    step([&] { if (raw_nand_) raw_nand_->flush(); });
    step([&] { sata_.controller().flush(); });
    step([&] { usbhc_.flush(); });
    step([&] { ebi_.flush(); });
    step([&] {
        for (auto& p : pcap_)
            if (p) p->flush();
        if (wifi_pcap_) wifi_pcap_->flush();
        for (HostOutput* o : {out0_.get(), out1_.get(), out2_.get(), fwout_.get()}) o->flush();
        if (pci_serial_out_) pci_serial_out_->flush();
    });
    // Comes before the rethrow, so the terminal is already back to normal when the caller prints
    // the error.
    RawTerminal::restore();
    if (failed) std::rethrow_exception(failed);
}

}  // namespace

// The only way to get a SocModel from outside, as the class is local to this file. The clock and
// run control are kept by reference in its parts and must outlive the returned object.
std::unique_ptr<Soc> make_soc(const BoardConfig& cfg, Clock& clock, RunControl& run,
                              PhysicalMemory& mem) {
    return std::make_unique<SocModel>(cfg, clock, run, mem);
}

}  // namespace qsim
