/*
 * Turns the argument list into a CommandLine, with the board's configuration inside it, and builds
 * the --help text. The arguments are read once, left to right; small helpers split off prefixes
 * such as csN: or macN: and return the slot to fill. Whatever depends on several options, such as
 * straps, DRAM0_SIZE and conflicts, waits until all of them are read, so it does not hang on their
 * order. Refused input is reported by throwing. Last comes a check that no output file is also one
 * of the images.
 */
#include "options.h"

#include "devices/nand.h"
#include "devices/i2c_bridge.h"
#include "devices/pci_serial.h"
#include "devices/pci_testdev.h"
#include "devices/nor.h"
#include "devices/rawnand.h"
#include "devices/sata.h"
#include "usb/block.h"
#include "usb/bt_peer.h"
#include "devices/emac.h"
#include "net/backend.h"
#include "nor/kinds.h"
#include "ending.h"
#include "image_file.h"
#include "nand/image.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <stdexcept>

namespace qsim {

namespace {

// Base 0 lets the prefix choose the notation: 0x10 is 16, and 010 is octal 8. Trailing text, as in
// 12k, is refused along with values above max. opt serves the message alone.
uint64_t number(const std::string& opt, const std::string& v, uint64_t max) {
    // strtoull sets errno on overflow but leaves it alone on success, so an error left over from
    // an earlier call would refuse a good number without this reset.
    errno = 0;
    char* end = nullptr;
    const unsigned long long n = std::strtoull(v.c_str(), &end, 0);
    // A leading minus has to be caught by hand: strtoull accepts -1 and returns the largest 64-bit
    // value, which would pass where max is ~0. An empty string needs its own test too, because it
    // converts to 0 with end at the terminator, just like a complete number.
    if (v.empty() || v[0] == '-' || *end != '\0' || errno != 0 || n > max)
        throw std::invalid_argument(opt + " needs a number up to " + std::to_string(max) + ", not \"" + v + "\"");
    return n;
}

// "[csN:]VALUE": the chip select a NAND option is for (0 by default).
NandOptions::Slot& nand_slot(BoardConfig& b, const std::string& opt, const std::string& v, std::string& rest) {
    size_t cs = 0;
    rest = v;
    // The prefix must be exactly cs, one digit and a colon; anything else is part of the value.
    // cs2:a.img gives chip select 2 and a.img, while cs10:a.img stays whole and goes to chip
    // select 0. A file whose own name begins like a prefix needs another in front, as in
    // cs0:cs1:a.img.
    if (v.size() > 3 && v.compare(0, 2, "cs") == 0 && v[2] >= '0' && v[2] <= '9' && v[3] == ':') {
        cs = static_cast<size_t>(v[2] - '0');
        rest = v.substr(4);
    }
    // The digit may name a slot that the array lacks, so it is checked before it is used as an
    // index.
    if (cs >= b.nand.cs.size()) throw std::invalid_argument(opt + ": chip selects are cs0 to cs7");
    if (rest.empty()) throw std::invalid_argument(opt + " needs a value");
    // The reference points into b, and rest holds the value without its prefix. Callers use the
    // two together, storing rest in the image or chip field of the slot.
    return b.nand.cs[cs];
}

// "[csN:]VALUE": the chip select a NOR option is for (1 by default).
NorOptions::Slot& nor_slot(BoardConfig& b, const std::string& opt, const std::string& v, std::string& rest) {
    size_t cs = 1;
    rest = v;
    if (v.size() > 3 && v.compare(0, 2, "cs") == 0 && v[2] >= '0' && v[2] <= '9' && v[3] == ':') {
        cs = static_cast<size_t>(v[2] - '0');
        rest = v.substr(4);
    }
    // The array is indexed by the chip select itself, so its first element is passed over:
    // cs0:bank.img splits like any other prefix and is then refused here.
    if (cs < 1 || cs >= b.nor.cs.size()) throw std::invalid_argument(opt + ": NOR banks sit on chip selects cs1 to cs5");
    if (rest.empty()) throw std::invalid_argument(opt + " needs a value");
    return b.nor.cs[cs];
}

// One help line per kind in table order, which puts the board's default first. The none line is
// added by hand because it is not a ChipKind.
std::string nor_kind_list() {
    std::string s;
    for (const nor::ChipKind& k : nor::chip_kinds()) {
        char line[160];
        // snprintf cuts the line at 159 characters, and the newline would be the first thing lost,
        // so a much longer description needs a larger buffer.
        std::snprintf(line, sizeof line, "    %-14s %s\n", k.key.c_str(), k.about.c_str());
        s += line;
    }
    return s + "    none           no bank on this chip select\n";
}

// "[macN:]VALUE": the MAC an Ethernet option is for (0 by default).
NetOptions::Mac& net_mac(BoardConfig& b, const std::string& opt, const std::string& v, std::string& rest) {
    size_t n = 0;
    rest = v;
    // Any single character between mac and the colon counts as an attempt at a MAC number. So
    // mac2:user gets the message about mac0 and mac1 instead of being taken as a back-end of that
    // name on MAC 0.
    if (v.size() > 4 && v.compare(0, 3, "mac") == 0 && v[4] == ':') {
        if (v[3] != '0' && v[3] != '1') throw std::invalid_argument(opt + ": the MACs are mac0 and mac1");
        n = static_cast<size_t>(v[3] - '0');
        rest = v.substr(5);
    }
    // Catches an empty value as well as a bare prefix such as mac1: with nothing behind it.
    if (rest.empty()) throw std::invalid_argument(opt + " needs a value");
    return b.net.mac[n];
}

// The limit passed to number() is what makes the cast lossless.
uint32_t word(const std::string& opt, const std::string& v) {
    return static_cast<uint32_t>(number(opt, v, 0xFFFFFFFFu));
}

// The memory-strap encoding of a DRAM0 size, if it has one:
// factor {4,2,1,0,2,1,0,0}[(v >> 13) & 7] times {32,64,128,256}[(v >> 21) & 3] MB.
bool straps_for(uint32_t mb, uint32_t& straps) {
    // Codes 3, 6 and 7 have the factor 0 and can match no size above 0, which is why the search
    // below leaves them out.
    static constexpr uint32_t kFactor[8] = {4, 2, 1, 0, 2, 1, 0, 0};
    static constexpr uint32_t kSize[4] = {32, 64, 128, 256};
    // Two devices per channel first: that is how the default 256 and 512 MB
    // boards are strapped (0x00402000, 0x00602000).
    for (uint32_t f : {1u, 2u, 0u, 4u, 5u}) {
        // The first match wins, so the order of f chooses between encodings of the same size. 256
        // could be 1 * 256 with f = 2, but f = 1 comes first and gives 2 * 128, or (2 << 21) | (1
        // << 13) = 0x00402000. 1024 is found with f = 0 and s = 3 as 0x00600000, and 32 with f = 2
        // and s = 0 as 0x00004000.
        for (uint32_t s = 0; s < 4; ++s) {
            if (kFactor[f] * kSize[s] == mb) {
                straps = (s << 21) | (f << 13);
                return true;
            }
        }
    }
    // straps has not been written at this point, so a caller may read it only after a true result.
    return false;
}

// "[SLOT:]KIND" of the PCI serial card; empty: the default kind in slot 14.
void pci_serial_card(PciSerialOptions& o, const std::string& opt, const std::string& v) {
    // A bare --pci-serial arrives with an empty v: the card is there, and slot and kind keep their
    // defaults.
    o.present = true;
    std::string kind = v;
    const size_t colon = v.find(':');
    if (colon != std::string::npos) {
        o.slot = static_cast<int>(number(opt, v.substr(0, colon), 31));
        // This may leave kind empty: the value 5: moves the card to slot 5 and keeps the default
        // kind.
        kind = v.substr(colon + 1);
    }
    // k is filled by parse_kind and then dropped. The call is made to refuse an unknown kind while
    // the option can still be named; the configuration keeps the text.
    dev::PciSerialCard::Kind k;
    if (!kind.empty() && !dev::PciSerialCard::parse_kind(kind, k))
        throw std::invalid_argument(opt + ": no serial card kind \"" + kind + "\"; see --help");
    if (!kind.empty()) o.kind = kind;
}

// "[SLOT:]KIND[,SETTING...]" of a PCI test function; empty: a basic one in slot 13.
PciTestDevice pci_test_device(const std::string& opt, const std::string& v) {
    PciTestDevice d;
    // The comma is found first and the colon is then looked for only in front of it, so a colon
    // inside a setting is not taken for the end of a slot number. 5:KIND,a=b splits into slot 5,
    // KIND and a=b.
    const size_t comma = v.find(',');
    const std::string head = v.substr(0, comma);
    if (comma != std::string::npos) {
        d.identity = v.substr(comma + 1);
        // id is a throwaway result, as the parse is wanted for its error text. The device carries
        // the settings on as a string in d.identity.
        dev::PciTestFunction::Identity id;
        std::string err;
        if (!dev::PciTestFunction::parse_identity(d.identity, id, err)) throw std::invalid_argument(opt + ": " + err);
    }
    std::string kind = head;
    const size_t colon = head.find(':');
    if (colon != std::string::npos) {
        d.slot = static_cast<int>(number(opt, head.substr(0, colon), 31));
        kind = head.substr(colon + 1);
    }
    dev::PciTestFunction::Kind k;
    if (!kind.empty() && !dev::PciTestFunction::parse_kind(kind, k))
        throw std::invalid_argument(opt + ": no test function kind \"" + kind + "\"; see --help");
    // An empty kind comes from the bare option, from a slot alone such as 5:, or from a value that
    // begins with a comma. In each case the default kind stays.
    if (!kind.empty()) d.kind = kind;
    return d;
}

// help_text pastes the result between two pieces of its text, so every line has to carry its own
// indent and end in a newline.
std::string chip_list() {
    std::string s;
    for (const nand::ChipKind& k : nand::chip_kinds()) {
        char line[160];
        std::snprintf(line, sizeof line, "    %-14s %s\n", k.key, k.about);
        s += line;
    }
    return s;
}

// The image files the board's media open, a NAND image's description too.
std::vector<std::string> media_files(const BoardConfig& b) {
    std::vector<std::string> files;
    // A NAND image consists of two files, and an output written over either would spoil it, so
    // both are listed.
    auto nand = [&files](const std::string& image) {
        files.push_back(image);
        files.push_back(nand::FlashImage::description_path(image));
    };
    for (const NandOptions::Slot& s : b.nand.cs)
        if (!s.image.empty()) nand(s.image);
    // A raw NAND image given as - is not treated as a file name, and an empty one names no file.
    if (b.raw_nand.present && !b.raw_nand.image.empty() && b.raw_nand.image != "-") nand(b.raw_nand.image);
    for (const NorOptions::Slot& s : b.nor.cs)
        if (!s.image.empty()) files.push_back(s.image);
    for (const SataOptions::Slot& s : b.sata.port)
        if (!s.image.empty()) files.push_back(s.image);
    // The arguments of a storage device begin with its file: disk.img,x=y yields disk.img. Without
    // a comma, find returns npos and substr takes the whole string.
    for (const UsbOptions::Dev& d : b.usb.devices)
        if (d.kind == "storage") files.push_back(d.args.substr(0, d.args.find(',')));
    return files;
}

// Every file the emulator writes its outputs to, with its option.
std::vector<std::pair<std::string, std::string>> output_files(const CommandLine& cl) {
    const BoardConfig& b = cl.board;
    // Paths that will not be used are blanked, so they cannot cause a refusal: the serial card's
    // output without a card, and the probe log without probes. A new option that writes a file has
    // to be entered here as well as in parse_command_line, or its file goes unchecked.
    const std::pair<std::string, std::string> named[] = {
        {"--uart0-out", b.uart0_out},
        {"--uart1-out", b.uart1_out},
        {"--uart2-out", b.uart2_out},
        {"--fwcon-out", b.fwcon_out},
        {"--pci-serial-out", b.pci_serial.present ? b.pci_serial.out : ""},
        {"--pcap", b.net.mac[0].pcap},
        {"--pcap", b.net.mac[1].pcap},
        {"--pcap", b.net.wifi.pcap},
        {"--trace", cl.machine.trace_path},
        {"--trace-summary", cl.machine.trace_summary_path},
        {"--probe-log", cl.machine.probes.empty() ? "" : cl.machine.probe_log},
    };
    std::vector<std::pair<std::string, std::string>> files;
    // Outputs that were not given and those set to - name no file to compare.
    for (const auto& [opt, path] : named)
        if (!path.empty() && path != "-") files.emplace_back(opt, path);
    return files;
}

// An output opened over an image cuts it short: under the board of another
// emulator that holds it, or before a medium of this one opens it (some
// outputs are opened first).  Files are compared as the same file, under
// whatever names they are given.
void refuse_outputs_on_images(const CommandLine& cl) {
    // Device and inode number together identify a file whatever path leads to it. stat follows
    // symbolic links, so a link to an image is recognised, and so is a hard link. An image that
    // cannot be found has no identity to compare and is left out.
    std::vector<struct stat> media;
    for (const std::string& f : media_files(cl.board)) {
        struct stat st {};
        if (::stat(f.c_str(), &st) == 0) media.push_back(st);
    }
    for (const auto& [opt, path] : output_files(cl)) {
        struct stat st {};
        // An output that does not exist yet has no contents to lose, so neither check applies to
        // it.
        if (::stat(path.c_str(), &st) != 0) continue;
        for (const struct stat& m : media)
            if (m.st_dev == st.st_dev && m.st_ino == st.st_ino) throw ImageBusy(output_on_image(opt, path));
        // This board's own media have been ruled out by now; what remains is a file held by
        // another emulator. Testing in this order gives a clash within one command line its own
        // message.
        refuse_held_image(opt, path);
    }
}

}  // namespace

// cl is filled locally and returned at the end, so a throw leaves the caller with no half-filled
// configuration. Options are read first, then the dependent settings are derived and checked, and
// the file check closes the function.
CommandLine parse_command_line(const std::vector<std::string>& args) {
    CommandLine cl;
    BoardConfig& b = cl.board;
    // These remember what the user set by hand. The steps after the loop derive DRAM0_SIZE and the
    // straps only where the matching flag is still false, so an explicit --straps wins whether it
    // stands before or after the option that would have changed it.
    bool dram_env_set = false, memory_straps_set = false, dram_set = false, straps_set = false;
    for (size_t i = 0; i < args.size(); ++i) {
        std::string opt = args[i], val;
        bool has_val = false;
        // The split is at the first =, so the value may contain more of them: --env=A=b=c gives
        // --env and A=b=c. An argument without the two dashes is the image name, with -h as the
        // one exception, so a stray -x counts as an image too.
        if (opt.rfind("--", 0) == 0) {
            const size_t eq = opt.find('=');
            if (eq != std::string::npos) {
                val = opt.substr(eq + 1);
                opt.resize(eq);
                has_val = true;
            }
        } else if (opt != "-h") {
            // A value set apart from an option that takes it only after = also ends up here: in
            // --usb-keyboard foo, foo becomes the image, or clashes with the one already given.
            if (!cl.image.empty()) throw std::invalid_argument("more than one image: " + cl.image + " and " + opt);
            cl.image = opt;
            continue;
        }
        // Returns the text after = or else consumes the next argument, moving i past it. has_val
        // is then set, so another call for the same option returns the same text and takes nothing
        // more. The --net and --pcap branches rely on this: they call value() in a condition, and
        // again in the later branch if the condition fails. The next argument is taken as it
        // stands, even when it begins with two dashes.
        auto value = [&]() -> const std::string& {
            if (!has_val) {
                if (i + 1 >= args.size()) throw std::invalid_argument(opt + " needs a value");
                val = args[++i];
                has_val = true;
            }
            return val;
        };
        // Refuses --raw=1 instead of reading it as --raw. Options whose value is optional use
        // neither helper: they look at has_val directly, so their value has to be joined on with
        // =.
        auto flag = [&] {
            if (has_val) throw std::invalid_argument(opt + " takes no value");
        };
        if (opt == "--help" || opt == "-h") { flag(); cl.help = true; }
        else if (opt == "--dram0-mb") {
            b.dram0_mb = static_cast<uint32_t>(number(opt, value(), 4096));
            if (b.dram0_mb == 0) throw std::invalid_argument("--dram0-mb must be at least 1");
            // Nothing is derived from the size yet, because a later --env or --memory-straps may
            // still claim its own part.
            dram_set = true;
        }
        else if (opt == "--chip-id") b.chip_id = word(opt, value());
        else if (opt == "--straps") { b.product_straps = word(opt, value()); straps_set = true; }
        else if (opt == "--memory-straps") { b.memory_straps = word(opt, value()); memory_straps_set = true; }
        else if (opt == "--env") {
            const std::string& v = value();
            // The first = ends the name, so BOOT_FLAGS=console=ttyS0,115200 sets BOOT_FLAGS to
            // console=ttyS0,115200. NAME= sets an empty value, while =x has no name and is
            // refused.
            const size_t eq = v.find('=');
            if (eq == std::string::npos || eq == 0) throw std::invalid_argument("--env needs NAME=VALUE, not \"" + v + "\"");
            b.env[v.substr(0, eq)] = v.substr(eq + 1);
            // Or-ing keeps the flag once it is set, so a later --env for another variable does not
            // clear it.
            dram_env_set |= v.substr(0, eq) == "DRAM0_SIZE";
        }
        else if (opt == "--no-env") {
            const std::string& v = value();
            b.env.erase(v);
            // Removing DRAM0_SIZE counts as setting it. Otherwise --dram0-mb would put the
            // variable back after the loop.
            dram_env_set |= v == "DRAM0_SIZE";
        }
        else if (opt == "--seal") b.fw_seal = word(opt, value());
        else if (opt == "--fw-handle") b.fw_handle = word(opt, value());
        else if (opt == "--fw-entry") b.fw_entry = word(opt, value());
        else if (opt == "--prid") b.prid = word(opt, value());
        else if (opt == "--config0") b.config0 = word(opt, value());
        else if (opt == "--config1") b.config1 = word(opt, value());
        else if (opt == "--cpu-hz") {
            b.cpu_hz = number(opt, value(), 10'000'000'000ull);
            if (b.cpu_hz < 1000) throw std::invalid_argument("--cpu-hz must be at least 1000");
        }
        else if (opt == "--r2") { flag(); b.r2_user = true; }
        else if (opt == "--no-strict") { flag(); b.strict = false; }
        else if (opt == "--strict") { flag(); b.strict = true; }
        else if (opt == "--uart0-out") b.uart0_out = value();
        else if (opt == "--uart0-in") b.uart0_in = value();
        else if (opt == "--uart1-out") b.uart1_out = value();
        else if (opt == "--uart2-out") b.uart2_out = value();
        else if (opt == "--fwcon-out") b.fwcon_out = value();
        else if (opt == "--script") cl.script_path = value();
        else if (opt == "--nand") { std::string r; nand_slot(b, opt, value(), r).image = r; }
        else if (opt == "--nand-chip") { std::string r; nand_slot(b, opt, value(), r).chip = r; }
        else if (opt == "--nand-fault") b.nand.faults.push_back(value());
        else if (opt == "--nand-latency") b.nand.latency = value();
        else if (opt == "--raw-nand") {
            // The file name ends at the first comma, and the rest is kept as unparsed text in
            // settings. A value that begins with a comma describes a chip without an image file,
            // and present is set for that case as well.
            const std::string v = value();
            const size_t comma = v.find(',');
            b.raw_nand.present = true;
            b.raw_nand.image = v.substr(0, comma);
            b.raw_nand.settings = comma == std::string::npos ? "" : v.substr(comma + 1);
        }
        else if (opt == "--raw-nand-fault") b.raw_nand.faults.push_back(value());
        else if (opt == "--nor") { std::string r; nor_slot(b, opt, value(), r).image = r; }
        else if (opt == "--nor-chip") { std::string r; nor_slot(b, opt, value(), r).chip = r; }
        else if (opt == "--nor-fault") b.nor.faults.push_back(value());
        else if (opt == "--nor-latency") b.nor.latency = value();
        else if (opt == "--no-sync") { flag(); cl.sync_media = false; }
        else if (opt == "--snapshot") { flag(); b.nand.snapshot = b.raw_nand.snapshot = b.nor.snapshot = b.sata.snapshot = b.usb.snapshot = true; }
        else if (opt == "--usb-storage") b.usb.devices.push_back({"storage", value()});
        else if (opt == "--usb-keyboard") b.usb.devices.push_back({"keyboard", has_val ? val : ""});
        else if (opt == "--usb-bt") b.usb.devices.push_back({"bt", has_val ? val : ""});
        else if (opt == "--usb-amp") b.usb.devices.push_back({"amp", has_val ? val : ""});
        else if (opt == "--bt") {
            const std::string& v = value();
            // none takes back an earlier --bt. Any other value has to begin with socket, and it is
            // checked before it is stored.
            if (v == "none") b.bt.backend.clear();
            else if (v.rfind("socket", 0) != 0) throw std::invalid_argument("--bt takes socket,path=SOCK or none");
            else {
                net::check_backend(v);
                b.bt.backend = v;
            }
        }
        else if (opt == "--bt-peer") {
            usb::BtPeerConfig::parse(value());  // refuses a bad description now
            // The value() call above has filled val, so the text kept here is the one that was
            // just parsed.
            b.bt.peers.push_back(val);
        }
        else if (opt == "--bt-loss") {
            const std::string& v = value();
            const size_t comma = v.find(',');
            b.bt.loss = static_cast<unsigned>(number(opt, v.substr(0, comma), 100));
            if (comma != std::string::npos) {
                // In 5,seed=7 the comma is at index 1: the five characters from index 2 are
                // compared with seed=, and the number starts at comma + 6 = 7. Without a comma the
                // seed keeps its default.
                if (v.compare(comma + 1, 5, "seed=") != 0) throw std::invalid_argument("--bt-loss takes PERCENT[,seed=N]");
                b.bt.loss_seed = number(opt, v.substr(comma + 6), ~uint64_t{0});
            }
        }
        else if (opt == "--usb-hub") b.usb.devices.push_back({"hub", has_val ? val : ""});
        else if (opt == "--usb-wifi") b.usb.devices.push_back({"wifi", has_val ? val : ""});
        else if (opt == "--usb-iso-test") b.usb.devices.push_back({"iso-test", has_val ? val : ""});
        else if (opt == "--usb-fault") b.usb.faults.push_back(value());
        else if (opt == "--usb-ioc") {
            const std::string& v = value();
            if (v != "0" && v != "1") throw std::invalid_argument("--usb-ioc is 0 or 1");
            b.usb.boot_ioc = v == "1";
        }
        else if (opt == "--sata0" || opt == "--sata1" || opt == "--sata0-cdrom" || opt == "--sata1-cdrom") {
            // Four options share this branch. Character 6 is the port digit in --sata0 and
            // --sata0-cdrom alike, and a name of more than 7 characters is the CD-ROM form, so
            // renaming one of them would upset both tests.
            SataOptions::Slot& s = b.sata.port[opt[6] == '1' ? 1 : 0];
            // A second drive on a port is refused, whichever of the two forms named the first.
            // This differs from --nor, where a later value for the same slot replaces the earlier
            // one.
            if (!s.image.empty()) throw std::invalid_argument("SATA port " + std::string(1, opt[6]) + " already has a drive");
            s.image = value();
            s.cdrom = opt.size() > 7;
        }
        else if (opt == "--sata-drive") {
            const std::string& v = value();
            if (v.size() < 3 || (v[0] != '0' && v[0] != '1') || v[1] != ':')
                throw std::invalid_argument("--sata-drive needs PORT:key=value,... with PORT 0 or 1");
            // Repeated options add up: 0:model=A followed by 0:hpa=100 leaves model=A,hpa=100.
            // Whether the port has a disk at all is checked after the loop, since --sata0 may
            // still follow.
            std::string& set = b.sata.port[v[0] == '1' ? 1 : 0].settings;
            set += (set.empty() ? "" : ",") + v.substr(2);
        }
        else if (opt == "--sata-fault") b.sata.faults.push_back(value());
        else if (opt == "--cut-after-writes") {
            // A shorthand for a SATA fault: 100 appends cut,after=100 to the list that
            // --sata-fault fills, in command-line order.
            const uint64_t n = number(opt, value(), ~uint64_t{0});
            if (n == 0) throw std::invalid_argument("--cut-after-writes must be at least 1");
            b.sata.faults.push_back("cut,after=" + std::to_string(n));
        }
        else if (opt == "--net" && value().rfind("wifi:", 0) == 0) {
            // The condition has already called value(), so val is filled, and 5 is the length of
            // wifi:. This branch has to stand before the plain --net one, because net_mac does not
            // know the wifi: prefix and would take the whole text as a back-end for MAC 0.
            const std::string r = val.substr(5);
            if (r == "none") b.net.wifi.backend.clear();
            else if (r == "wire" || r.empty()) throw std::invalid_argument("--net wifi: takes user, socket or fuzz");
            else {
                net::check_backend(r);
                b.net.wifi.backend = r;
            }
        }
        else if (opt == "--pcap" && value().rfind("wifi:", 0) == 0) {
            // Here too the order counts: the plain --pcap branch would record MAC 0 into a file
            // named wifi:x.pcap.
            b.net.wifi.pcap = val.substr(5);
            if (b.net.wifi.pcap.empty()) throw std::invalid_argument("--pcap wifi: needs a file");
        }
        else if (opt == "--net") {
            std::string r;
            // A macN: prefix makes no difference to wire, which sets one flag for the whole board.
            // none clears the back-end of the named MAC and leaves that flag alone.
            NetOptions::Mac& m = net_mac(b, opt, value(), r);
            if (r == "wire") b.net.wire = true;
            else if (r == "none") m.backend.clear();
            else {
                net::check_backend(r);
                m.backend = r;
            }
        }
        else if (opt == "--pcap") { std::string r; net_mac(b, opt, value(), r).pcap = r; }
        else if (opt == "--net-fault") {
            std::string r;
            NetOptions::Mac& m = net_mac(b, opt, value(), r);
            // The list is checked at the option and stored as text afterwards, so an entry in
            // m.faults has been through validate_fault.
            dev::EthernetMac::validate_fault(r, b.cpu_hz);
            m.faults.push_back(r);
        }
        else if (opt == "--pci-test-device") b.pci_test_devices.push_back(pci_test_device(opt, has_val ? val : ""));
        else if (opt == "--i2c-chip") {
            std::string desc = value();
            dev::make_i2c_chip(desc, b.cpu_hz);  // refuses a bad description now
            b.i2c_chips.push_back(desc);
        }
        else if (opt == "--pci-serial") pci_serial_card(b.pci_serial, opt, has_val ? val : "");
        else if (opt == "--pci-serial-out") b.pci_serial.out = value();
        else if (opt == "--pci-serial-in") b.pci_serial.in = value();
        else if (opt == "--pci-window-mb") {
            b.pci_window_mb = static_cast<uint32_t>(number(opt, value(), 2048));
            // A power of two shares no bit with the number below it: 64 & 63 is 0, but 96 & 95 is
            // 64. Zero would pass that test and is refused separately.
            if (b.pci_window_mb == 0 || (b.pci_window_mb & (b.pci_window_mb - 1)))
                throw std::invalid_argument("--pci-window-mb must be a power of two from 1 to 2048");
        }
        else if (opt == "--stop-at-panic") { flag(); b.stop_at_panic = true; }
        else if (opt == "--stop-at-fw-panic") { flag(); b.stop_at_fw_panic = true; }
        else if (opt == "--budget") cl.machine.budget = number(opt, value(), ~uint64_t{0});
        else if (opt == "--quantum") {
            cl.machine.quantum = static_cast<uint32_t>(number(opt, value(), 1'000'000));
            if (cl.machine.quantum == 0) throw std::invalid_argument("--quantum must be at least 1");
        }
        else if (opt == "--no-jit") { flag(); cl.machine.jit = false; }
        else if (opt == "--no-fast-forward") { flag(); cl.machine.fast_forward = false; }
        else if (opt == "--gdb") cl.gdb_port = static_cast<int>(number(opt, value(), 65535));
        else if (opt == "--trace") cl.machine.trace_path = value();
        else if (opt == "--trace-summary") cl.machine.trace_summary_path = value();
        else if (opt == "--trace-from") {
            cl.trace_from = value();
            // Every line begins with the empty string, so an empty prefix would match any line at
            // all.
            if (cl.trace_from.empty()) throw std::invalid_argument("--trace-from needs a non-empty prefix");
        } else if (opt == "--trace-to") {
            cl.trace_to = value();
            if (cl.trace_to.empty()) throw std::invalid_argument("--trace-to needs a non-empty prefix");
        }
        else if (opt == "--probe") cl.machine.probes.push_back(parse_probe(value()));
        else if (opt == "--probe-log") cl.machine.probe_log = value();
        else if (opt == "--raw") { flag(); cl.raw = true; }
        else if (opt == "--stats") { flag(); cl.stats = true; }
        else if (opt == "--mark") {
            cl.marks.push_back(value());
            if (cl.marks.back().empty()) throw std::invalid_argument("--mark needs a non-empty prefix");
        }
        else throw std::invalid_argument("unknown option " + opt + "; see --help");
    }
    // Leaves ahead of the checks that need a complete command line, so --help works without an
    // image. The loop has still read all arguments, so a bad option throws even when --help is
    // given.
    if (cl.help) return cl;
    if (cl.image.empty()) throw std::invalid_argument("no image given; see --help");
    // A PCI test function needs PCI on: straps 4 keep the second MAC off.
    if ((!b.pci_test_devices.empty() || !b.i2c_chips.empty() || b.pci_serial.present) && !straps_set)
        b.product_straps = (b.product_straps & ~0xFu) | 4u;
    // These clashes can be judged only now that all slots are final. The card's default slot is
    // 14, which is also where the I2C bus sits, so --pci-serial together with --i2c-chip needs
    // another slot, as in --pci-serial=12: with the default kind.
    if (b.pci_serial.present) {
        for (const PciTestDevice& d : b.pci_test_devices)
            if (d.slot == b.pci_serial.slot)
                throw std::invalid_argument("--pci-serial: slot " + std::to_string(d.slot) + " holds a test function");
        if (!b.i2c_chips.empty() && b.pci_serial.slot == 14)
            throw std::invalid_argument("--pci-serial: slot 14 holds the test I2C bus; name another slot");
    }
    // Anything on the second MAC needs it strapped in (which also brings PCI).
    const NetOptions::Mac& m1 = b.net.mac[1];
    // This follows the PCI step on purpose of the result: with both in play the low bits end up as
    // 0. The default 0x00004001 first becomes 0x00004004 for a PCI function and then 0x00004000
    // here. A capture or a fault on mac1 is enough, even without a back-end.
    if ((b.net.wire || !m1.backend.empty() || !m1.pcap.empty() || !m1.faults.empty()) && !straps_set)
        b.product_straps &= ~0xFu;
    // Only back-ends clash with the wire. Captures, faults and the access points' own back-end can
    // be combined with it.
    if (b.net.wire && (!b.net.mac[0].backend.empty() || !m1.backend.empty()))
        throw std::invalid_argument("--net wire joins the two MACs; they take no other back-end");
    // Pacing is switched on when something outside the emulator can talk to the board: a socket
    // back-end, a forwarded host port or, below, the Bluetooth socket. The braces make copies of
    // the three structures, which will do for reading; the result goes to b.net.pace itself.
    for (const NetOptions::Mac& m : {b.net.mac[0], b.net.mac[1], b.net.wifi})
        b.net.pace |= m.backend.rfind("socket", 0) == 0 || m.backend.find("hostfwd=") != std::string::npos;
    b.net.pace |= !b.bt.backend.empty();
    // Looked up after the loop because --usb-bt may come later on the command line than the --bt
    // options that depend on it.
    const bool have_bt = std::any_of(b.usb.devices.begin(), b.usb.devices.end(),
                                     [](const UsbOptions::Dev& d) { return d.kind == "bt"; });
    const bool have_amp = std::any_of(b.usb.devices.begin(), b.usb.devices.end(),
                                      [](const UsbOptions::Dev& d) { return d.kind == "amp"; });
    // A loss of 0 asks for nothing, so --bt-loss 0 passes without a controller.
    if ((!b.bt.peers.empty() || b.bt.loss) && !have_bt)
        throw std::invalid_argument("--bt-peer and --bt-loss need a Bluetooth controller (--usb-bt)");
    // An AMP controller is enough here, unlike for peers and loss, because the --bt socket also
    // carries the links and data of AMP controllers.
    if (!b.bt.backend.empty() && !have_bt && !have_amp)
        throw std::invalid_argument("--bt needs a Bluetooth or AMP controller (--usb-bt, --usb-amp)");
    // A SATA drive needs the SATA strap (bit 14 clear means SATA is there).
    const bool sata_drive = !b.sata.port[0].image.empty() || !b.sata.port[1].image.empty();
    // The default 0x00004001 becomes 0x00000001. Bit 14 lies outside the low four bits that the
    // PCI and second-MAC steps change, so the three adjustments combine without undoing each
    // other.
    if (sata_drive && !straps_set) b.product_straps &= ~(1u << 14);
    for (const SataOptions::Slot& s : b.sata.port)
        if (!s.settings.empty() && (s.image.empty() || s.cdrom))
            throw std::invalid_argument("--sata-drive describes a disk given with --sata0 or --sata1");
    // Without --dram0-mb the configured defaults stay untouched. With 1024, DRAM0_SIZE becomes
    // 1024 and the straps 0x00600000. 384 is no product of a factor and a size, so it gets 3 << 13
    // = 0x00006000, whose factor is 0.
    if (dram_set) {
        if (!dram_env_set) b.env["DRAM0_SIZE"] = std::to_string(b.dram0_mb);
        uint32_t straps;
        // A size the straps cannot encode leaves them saying nothing (an
        // unused width), so the kernel has to find the size another way.
        if (!memory_straps_set) b.memory_straps = straps_for(b.dram0_mb, straps) ? straps : (3u << 13);
    }
    // Comes last because it needs the final list of images and outputs. It also has to run before
    // any output is opened, since the opening itself is what cuts an image short.
    refuse_outputs_on_images(cl);
    return cl;
}

// The text is a chain of string pieces with the lists of kinds and faults spliced in from the code
// that owns them, so those follow their tables. A spliced list must end in a newline, because the
// next piece starts with a new option. Defaults shown in parentheses are plain text: whoever
// changes a default has to change it here too.
std::string help_text() {
    // A raw string keeps line breaks and backslashes as typed, and it ends at the first closing
    // parenthesis that is directly followed by a double quote. Help text added here must not
    // contain that pair.
    std::string h = R"(usage: qsim [options] IMAGE

Runs a kernel image on the emulated set-top-box board: a two-thread MIPS32
release 1 core (little-endian) with the SoC's register blocks and the boot
firmware.  IMAGE is an ELF32 executable (loaded by its segments at
physical = virtual - 0x80000000, entered at its entry point) or a raw binary
(loaded at 0x80001000, entered at 0x80001400).

Board (defaults are the documented default board):
  --dram0-mb N          DRAM0 size in MB (512); above 256 MB the rest sits at
                        physical 0x20000000 (at most 512 MB are mapped).  Also
                        sets DRAM0_SIZE and the memory straps unless given
                        (straps that cannot encode the size say nothing).
  --chip-id X           chip identification word (0x36200010)
  --straps X            product-option straps (0x00004001)
  --memory-straps X     memory straps (0x00602000 for 512 MB)
  --cpu-hz N            core clock in Hz (270000000); Count runs at half of it
  --prid X              PRId of both threads (0x0002A044)
  --config0 X           Config0 (0x80000083); K0 is 3 at kernel entry
  --config1 X           Config1 (0xBEA95480; 0xBEA95488 adds one watch pair)
  --r2                  execute the release 2 user instructions ext, ins, seb,
                        seh, wsbh, rotr, rotrv in user mode (rdhwr always traps)
  --no-strict           accesses to unassigned physical addresses read 0 and
                        are ignored (logged once) instead of ending the run;
                        --strict restores the default

Firmware:
  --env NAME=VALUE      set a firmware environment variable (repeatable)
  --no-env NAME         remove one (defaults: ETH0_HWADDR=02:00:00:00:00:01,
                        DRAM0_SIZE=512, VLB_BOARDNAME=QSIM3620,
                        BOOT_FLAGS=console=ttyS0,115200)
  --seal X              firmware seal passed in a3 (0x564C4231)
  --fw-handle X         firmware handle passed in a0 (0x00000001)
  --fw-entry X          firmware call entry passed in a2 (0xBFC01000); must lie
                        in the boot ROM window

Consoles:
  --uart0-out FILE      UART 0 output (default: standard output)
  --uart0-in FILE       UART 0 input from a file ("-": standard input, not as a
                        terminal), whose end is typed as Ctrl-D; the terminal
                        is not read then.  Without it an interactive terminal
                        types into UART 0 in raw mode (Ctrl-A x quits), and
                        idle time then passes no faster than host time.
  --uart1-out FILE      UART 1 output ("-" = nowhere, the default)
  --uart2-out FILE      UART 2 output ("-" = nowhere, the default)
  --fwcon-out FILE      firmware console (default: standard error)
  --script FILE         scripted UART 0 input, one step per line:
                          at 1500ms "text"       feed at an emulated time (s, ms, us)
                          when "login: " "text"  feed once the text has appeared
                        texts take C escapes (\n \r \t \e \\ \" \xHH \NNN);
                        lines starting with # are comments; in place of a
                        text, a device and its action: at 2s usb unplug,port=1

Flash:
  --nand [csN:]FILE     NAND image on chip select N (0): FILE holds the pages
                        (data, then OOB, each byte stored complemented, holes
                        erased) and FILE.chip describes the chip; nandimg makes
                        both.  Written in place unless --snapshot.  Without it
                        chip select 0 carries a blank chip in memory.
  --nand-chip [csN:]KIND[,acc=X][,config=X]
                        a blank chip of this kind in memory, with other straps:
)" + chip_list() + R"(  --nand-fault FAULT    inject a fault (repeatable; also "nand FAULT" as a
                        script action):
)" + dev::NandController::fault_help() + R"(  --nand-latency LIST   command times, e.g. read=25us,program=200us,erase=2ms
                        (also spare, id, reset; all 0 by default)
)" + dev::RawNand::settings_help() + R"(  --raw-nand-fault FAULT
                        inject a fault into the raw NAND chip (repeatable;
                        also "raw-nand FAULT" as a script action):
)" + dev::RawNand::fault_help() + R"(  --nor [csN:]FILE      NOR bank on external-bus chip select N (1): FILE holds
                        the bank's bytes, byte 0 first (a shorter file is
                        extended with erased bytes).  Written in place unless
                        --snapshot.  Chip select 1 carries a blank bank of
                        the first kind below unless told otherwise.
  --nor-chip [csN:]KIND[,bus=8|16][,interleave=2][,sets=N][,window=SIZE]
                        [,base=X][,blocks=N][,boot=top|bottom][,id=X]
                        [,mfr=X][,timeouts=0][,pri=M.N][,parts=N][,burst=N]
                        [,protfields=N][,regions=N][,x8=1]
                        the chips of the bank: kind, bus width (16), two
                        chips side by side, N chip sets one after the other,
                        a window larger than the bank (it repeats), N equal
                        blocks, eight boot blocks at one end, another
                        device id or manufacturer, typical times of 0 in the
                        query; for command set 0001 the extended table's
                        version, N hardware partitions, N burst-read bytes,
                        N protection fields and N partition regions, and
                        with x8=1 chips that also run 8 bits wide:
)" + nor_kind_list() + R"(  --nor-fault FAULT     inject a NOR fault (repeatable; also "nor FAULT" as a
                        script action):
)" + dev::NorBank::fault_help() + R"(  --nor-latency LIST    operation times, e.g. program=16us,erase=16ms (also
                        buffer, chip-erase, suspend; the kind's typical times
                        by default)
  --snapshot            keep every change to the NAND, NOR, SATA and USB
                        images in memory; the files stay as they were.  An
                        image written in place is locked against other
                        emulators; one only read is shared with them
  --no-sync             write the images back only to the host's page cache
                        at the run's end (and after a power cut), without
                        waiting for the host's disk: for scratch images
                        (QSIM_NO_SYNC=1 in the environment does the same;
                        make test sets it)

SATA (the controller behind the internal SATA bridge; its ports are empty by
default):
  --sata0 FILE, --sata1 FILE
                        a disk on port 0 or 1: FILE is a raw image of 512-byte
                        sectors (a partitioned disk as fdisk or sfdisk makes
                        it), written in place unless --snapshot.  The disk has
                        a volatile write cache that FLUSH CACHE and FUA writes
                        empty; only a power cut loses what it holds.  Either
                        option also clears the SATA strap (bit 14) unless
                        --straps is given.
  --sata0-cdrom FILE, --sata1-cdrom FILE
                        an ATAPI CD-ROM drive reading the ISO image FILE
  --sata-drive PORT:KEY=VALUE[,...]
                        the disk's identity and geometry: model=TEXT,
                        serial=TEXT, firmware=TEXT, hpa=N (only N sectors
                        visible until the host protected area is unlocked),
                        lba48=0 (a 28-bit disk), fua=1 (WRITE DMA FUA EXT
                        announced)
  --sata-fault FAULT    inject a fault (repeatable; also "sata FAULT" as a
                        script action):
)" + dev::SataController::fault_help() + R"(  --cut-after-writes N  the same as --sata-fault cut,after=N

USB (two root ports, each with an EHCI controller and its OHCI companion at
0x10480300/0x10480400 and 0x10480500/0x10480600; empty by default):
)" + usb::UsbBlock::device_help() + R"(  --usb-fault FAULT     inject a fault (repeatable; also "usb FAULT" as a
                        script action):
)" + usb::UsbBlock::fault_help() + R"(  --usb-ioc 0|1         whether the boot loader set the USB control block's
                        IOC and power-polarity bits (1)

Bluetooth radio (what the --usb-bt controller has in range):
  --bt socket,path=SOCK every controller of every emulator given the same
                        Unix datagram socket path is in range of the others
                        (inquiry, paging both ways, pairing, ACL data; the
                        --usb-amp controllers' physical links and data)
  --bt-peer addr=BD_ADDR[,name=NAME][,class=N][,io=display|yesno|keyboard|none]
            [,pin=PIN][,confirm=yes|no][,psm=N][,page-after=MS][,hidden]
            [,unconnectable][,le[,le-pairing=yes|no][,passkey=N]]
            [,ertm][,hid-keyboard][,fuzz=SEED[,fuzz-count=N]]
                        an emulated device in range (repeatable): it answers
                        inquiries with NAME ("qsim peer"), class N
                        (0x240404) and an extended inquiry response, accepts
                        pages and synchronous links, answers name and
                        feature requests, pairs with simple pairing and IO
                        capability io (none) or, given pin=, only with that
                        PIN; confirm=no refuses a numeric comparison.  An
                        L2CAP service on PSM N (0x1001) echoes what it gets
                        and answers echo and information requests.
                        page-after=MS: it pages the board MS milliseconds
                        after the board starts page scanning.
                        le: an LE-only device instead (for an le=on
                        controller): it advertises NAME, accepts LE
                        connections and pairs as the responder of LE
                        legacy pairing with its IO capability (just works,
                        or the passkey N (0) it shows or types), hands out
                        a long-term key and proves it when the board
                        encrypts with it later; le-pairing=no answers
                        pairing requests with "pairing not supported".
                        ertm: the service also runs enhanced retransmission
                        and streaming.  hid-keyboard: a HID keyboard (class
                        0x002540) on PSMs 0x11 and 0x13 that the script
                        types on (bt type BD_ADDR "TEXT").  fuzz=SEED:
                        once connected it mixes fuzz-count (300) hostile
                        L2CAP, A2MP and HID frames into its answers
  --bt-loss PERCENT[,seed=N]
                        ACL frames lost on the air, each way, drawn from
                        seed N (1)

Ethernet (EMAC0 at 0x10080000 with its internal PHY, EMAC1 at 0x10090000 with
an external one; both PHYs answer at address 1 with the cable plugged in):
  --net [macN:]BACKEND  what MAC N (0) is cabled to; nothing by default:
                          user[,hostfwd=tcp|udp:[HOSTADDR]:PORT-[GUESTADDR]:PORT]...
                              user-mode networking (libslirp): gateway 10.0.2.2
                              answering ARP and ping, DHCP from 10.0.2.15, DNS
                              at 10.0.2.3; forwarded host ports reach the board
                              (127.0.0.1 and 10.0.2.15 by default);
                              ,dhcp-mtu=N and ,dhcp-hostname=NAME make the DHCP
                              replies carry that interface MTU and host name
                          socket,path=SOCK
                              one segment with every emulator given the same
                              Unix datagram socket path
                          fuzz[,seed=N][,count=N][,gap=US]
                              a hostile peer at 10.0.2.2: after the board's
                              first frame, COUNT (1000) mutated ARP, ICMP,
                              IGMP, UDP and fragment frames to 10.0.2.15, one
                              every GAP (200) microseconds, then a UDP
                              datagram "fuzz done COUNT" to port 9999
                          wire  EMAC0 and EMAC1 of this board on one cable
                          none  no back-end
                        Anything on mac1 also clears the low strap bits (the
                        second MAC and PCI on) unless --straps is given.
                        wifi:BACKEND cables the access points of the USB
                        wireless adapter (--usb-wifi) to BACKEND instead
  --pcap [macN:|wifi:]FILE
                        record every frame of MAC N's (or the access
                        points') segment in pcap format
  --net-fault [macN:]LIST
                        comma-separated Ethernet faults (repeatable; also
                        "emac0 LIST" / "emac1 LIST" as a script action):
)" + dev::EthernetMac::fault_help() + R"(
External PCI bus (empty by default):
  --pci-test-device[=[SLOT:]KIND[,SETTING...]]
                        a test function in SLOT (13) of bus 0 (repeatable);
                        also switches the PCI strap on unless --straps is given:
)" + std::string(dev::PciTestFunction::kind_help()) + R"(  --pci-serial[=[SLOT:]KIND]
                        a one-port serial card in SLOT (14) of bus 0; also
                        switches the PCI strap on unless --straps is given:
)" + std::string(dev::PciSerialCard::kind_help()) + R"(  --pci-serial-out FILE the card's line output ("-" = nowhere, the default)
  --pci-serial-in FILE  bytes the card's line receives, from a file
  --pci-window-mb N     size of the bridge's window to SDRAM for bus masters
                        (DRAM0 rounded up to a power of two)
  --i2c-chip KIND[,addr=A][,id=N]
                        a chip on the test I2C bus, a PCI function in slot 14
                        (repeatable, up to 8; switches the PCI strap on like
                        --pci-test-device): "mpu3050" gyroscope (address 0x68,
                        identity N, 0x69 by default) with its data-ready line,
                        or "ir" infra-red receiver (address 0x18) answering
                        the keys the script sends with "i2c key=0x0d11"

Ending the run:
  --stop-at-panic       end at "Kernel panic - not syncing" on UART 0
  --stop-at-fw-panic    end at "PANIC:" on the firmware console
  --budget N            end after N instructions (both threads together)

Emulator:
  --quantum N           cycles each hardware thread runs before the other (1000;
                        1 interleaves instruction by instruction)
  --no-jit              run every instruction through the interpreter's handlers
                        (by default, straight-line runs of register and memory
                        instructions are translated to host code on x86-64)
  --no-fast-forward     run every pass of a busy-wait (the calibrated delay
                        loop, a device register polled with interrupts on, a
                        jump to itself over a nop outside thread 0's kernel);
                        by default the passes are counted at once, with the
                        same registers, cycles and instructions as if they ran
  --gdb PORT            wait for gdb-multiarch on TCP PORT ("target remote :PORT");
                        thread 0 is gdb thread 1, thread 1 joins as gdb thread
                        2 once the kernel starts it.  With --stop-at-panic a
                        panic stops for gdb while it is attached, and ends
                        the run when gdb continues, detaches or kills
  --trace FILE          write every instruction and exception to FILE
  --trace-summary FILE  at the end, write to FILE the cycles spent in each
                        function of the image (user mode as one line),
                        largest first; with or without --trace
  --trace-from PREFIX   trace only from the end of a UART 0 line that begins
                        with PREFIX ...
  --trace-to PREFIX     ... to the end of the next line that begins with
                        PREFIX; the window opens again at the next --trace-from
                        line (either option alone: from the start, or to the end)
  --probe ADDR[:ITEM,...]
                        each time a thread reaches ADDR, log its cycle and the
                        ITEMs without stopping (the threads interleave as in a
                        run without it): a register (a0, s8, r31 ...), REG+OFF
                        or REG-OFF for the word there, and ITEM=VALUE to log
                        only the hits where it holds; repeatable
  --probe-log FILE      where probe hits go (standard error)
  --raw                 load IMAGE as a raw binary even if it looks like ELF
  --stats               print the emulated cycles and instructions at the end
  --mark PREFIX         after each UART 0 line that begins with PREFIX, print
                        "qsim: mark cycle=C instructions=N: LINE" on standard
                        error with the counts at the line's first byte
                        (repeatable)
  --help                this text

The last line on standard error names the ending; the exit code tells it too:
)";
    // Exit codes and texts come from kEndings, so a new ending appears in the help by itself. An
    // ending whose last line carries a number, address or message also needs a case in the
    // conditional below, which adds that variable part.
    for (const EndingInfo& e : kEndings) {
        char line[128];
        std::snprintf(line, sizeof line, "  %d  qsim: %s%s\n", e.exit_code, e.text,
                      e.ending == Ending::FirmwareExit ? " N"
                      : e.ending == Ending::Fault      ? " at 0xADDR (what)"
                      : e.ending == Ending::Error      ? " (message)"
                                                       : "");
        h += line;
        // The meaning, wrapped under the line.
        std::string out = "      ";
        // col is the length of the line being built, beginning with the indent of six spaces.
        size_t col = out.size();
        for (const char* p = e.meaning; *p;) {
            const char* end = p;
            while (*end && *end != ' ') ++end;
            const size_t n = static_cast<size_t>(end - p);
            // With col at 75 a word of three letters still fits, reaching 78, and one of four
            // moves to the next line. col > 6 means that the line holds more than its indent;
            // without that test, a word too long for any line would first push out an empty one.
            if (col + n > 78 && col > 6) {
                while (out.back() == ' ') out.pop_back();
                h += out + "\n";
                out = "      ";
                col = out.size();
            }
            out.append(p, n);
            col += n;
            p = end;
            // One space is copied per turn. With two in a row, the next turn finds a word of
            // length 0 and copies the second, so double spaces within a line are kept; those at a
            // wrapped line's end are removed above.
            if (*p == ' ') {
                out += ' ';
                ++col;
                ++p;
            }
        }
        // The loop puts out a line only when another word overflows it, so the last line is still
        // waiting in out.
        h += out + "\n";
    }
    // This entry is not produced by the loop over kEndings: its text is wrapped by hand, with the
    // same indent of six spaces, and only the exit code is taken from a constant.
    h += "  " + std::to_string(kInitFailedExitCode) +
         "  qsim: panic (init exited with status N)\n"
         "      the panic that follows init's exit, when init failed (a status other\n"
         "      than 0, or \"init was killed by signal N\"): make run then fails\n";
    // Closes the text with a remark on endings in general, so it has to stay behind the list of
    // exit codes.
    h += "A fault or budget end prints a register dump of both threads first, with\n"
         "addresses named from the image's symbols.\n";
    return h;
}

}  // namespace qsim
