// Getting a run going and reporting its end: the command line, image
// loading, and the ending lines and exit codes.
#include "cpu_support.h"
#include "ending.h"
#include "image_file.h"
#include "loader.h"
#include "nand/image.h"
#include "options.h"
#include "sata/image.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <set>

namespace qsim::test {
namespace {

using namespace a;

// ---- Command line ----------------------------------------------------------

TEST(CommandLine, DefaultsAreTheDefaultBoard) {
    // Comparing with a default-constructed BoardConfig instead of literals lets a board default
    // change without touching this test. What it pins is that parsing an image name alone leaves
    // these fields as they were.
    const CommandLine cl = parse_command_line({"k.elf"});
    const BoardConfig def;
    EXPECT_EQ(cl.image, "k.elf");
    EXPECT_EQ(cl.board.dram0_mb, def.dram0_mb);
    EXPECT_EQ(cl.board.env, def.env);
    EXPECT_EQ(cl.board.memory_straps, def.memory_straps);
    EXPECT_TRUE(cl.board.strict);
    // Of two opposite switches the later one on the command line wins.
    EXPECT_TRUE(parse_command_line({"--no-strict", "--strict", "k.elf"}).board.strict);
    EXPECT_EQ(cl.machine.quantum, MachineOptions().quantum);
}

TEST(CommandLine, EveryBoardField) {
    // One command line mixes the accepted spellings: a value as the next argument or after '=',
    // numbers in decimal or 0x hex, and flags without a value. The image name stands before --raw
    // and --stats, so it need not come last.
    const CommandLine cl = parse_command_line({
        "--dram0-mb", "256", "--chip-id=0x36280020", "--straps", "0x4003", "--seal", "0", "--config1", "0xBEA95488",
        "--r2", "--no-strict", "--uart0-out", "o0", "--uart0-in", "i0", "--uart1-out", "o1", "--uart2-out", "o2",
        "--fwcon-out", "fw", "--stop-at-panic", "--stop-at-fw-panic", "--budget", "1000", "--quantum", "1",
        "--gdb", "1234", "--trace", "t.txt", "--env", "BOOT_FLAGS=console=ttyS1", "--no-env", "ETH0_HWADDR",
        "--cpu-hz", "100000000", "--prid", "0x2a040", "--fw-handle", "7", "--memory-straps", "0x00402000",
        "image.bin", "--raw", "--stats",
    });
    const BoardConfig& b = cl.board;
    EXPECT_EQ(b.dram0_mb, 256u);
    // No --env here names DRAM0_SIZE: the parser derives it from --dram0-mb, as the decimal text
    // the firmware environment holds.
    EXPECT_EQ(b.env.at("DRAM0_SIZE"), "256");
    EXPECT_EQ(b.chip_id, 0x36280020u);
    EXPECT_EQ(b.product_straps, 0x4003u);
    EXPECT_EQ(b.memory_straps, 0x00402000u);
    EXPECT_EQ(b.fw_seal, 0u);
    EXPECT_EQ(b.config1, 0xBEA95488u);
    EXPECT_TRUE(b.r2_user);
    EXPECT_FALSE(b.strict);
    EXPECT_EQ(b.uart0_out, "o0");
    EXPECT_EQ(b.uart0_in, "i0");
    EXPECT_EQ(b.uart1_out, "o1");
    EXPECT_EQ(b.uart2_out, "o2");
    EXPECT_EQ(b.fwcon_out, "fw");
    EXPECT_TRUE(b.stop_at_panic);
    EXPECT_TRUE(b.stop_at_fw_panic);
    // Only the first '=' separates name from value, so BOOT_FLAGS keeps the second one as part of
    // its text.
    EXPECT_EQ(b.env.at("BOOT_FLAGS"), "console=ttyS1");
    // A removed variable is checked with count, since at() would throw for a missing key.
    EXPECT_EQ(b.env.count("ETH0_HWADDR"), 0u);
    EXPECT_EQ(b.cpu_hz, 100000000u);
    EXPECT_EQ(b.prid, 0x2a040u);
    EXPECT_EQ(b.fw_handle, 7u);
    EXPECT_EQ(cl.machine.budget, 1000u);
    EXPECT_EQ(cl.machine.quantum, 1u);
    EXPECT_EQ(cl.machine.trace_path, "t.txt");
    EXPECT_EQ(cl.gdb_port, 1234);
    EXPECT_EQ(cl.image, "image.bin");
    EXPECT_TRUE(cl.raw);
    EXPECT_TRUE(cl.stats);
    // This option is shorthand: it ends up as an ordinary fault string in the SATA fault list,
    // here "cut,after=40". A count of 0 is refused by the parser.
    EXPECT_EQ(parse_command_line({"--cut-after-writes", "40", "k.elf"}).board.sata.faults,
              std::vector<std::string>{"cut,after=40"});
    EXPECT_THROW(parse_command_line({"--cut-after-writes", "0", "k.elf"}), std::invalid_argument);
}

TEST(CommandLine, NandOptions) {
    // A "csN:" prefix picks the entry an image or chip belongs to, and a name without one goes to
    // entry 0. Repeated --nand-fault options add up in the order given, whichever way their value
    // is attached.
    const CommandLine cl = parse_command_line({"--nand", "flash.img", "--nand-chip", "cs1:nand512w3a", "--nand",
                                               "cs2:other.img", "--snapshot", "--nand-fault", "cut,after=3",
                                               "--nand-fault=bad,block=9", "--nand-latency", "read=25us", "k.elf"});
    const NandOptions& n = cl.board.nand;
    EXPECT_EQ(n.cs[0].image, "flash.img");
    EXPECT_EQ(n.cs[1].chip, "nand512w3a");
    EXPECT_EQ(n.cs[2].image, "other.img");
    // Entries that no option names stay empty in both fields, which is how an unused one is told
    // from a used one.
    EXPECT_TRUE(n.cs[3].image.empty() && n.cs[3].chip.empty());
    EXPECT_TRUE(n.snapshot);
    EXPECT_EQ(n.faults, (std::vector<std::string>{"cut,after=3", "bad,block=9"}));
    EXPECT_EQ(n.latency, "read=25us");
    // Three separate mistakes: an index beyond the accepted ones, a prefix with no file name after
    // it, and a value given to a plain flag. The failure text reads args[0] and args[1], so a new
    // row needs at least two strings.
    for (const auto& args : std::vector<std::vector<std::string>>{
             {"--nand", "cs8:x.img", "k.elf"}, {"--nand", "cs1:", "k.elf"}, {"--snapshot=1", "k.elf"}})
        EXPECT_THROW(parse_command_line(args), std::invalid_argument) << args[0] << " " << args[1];
}

TEST(CommandLine, BluetoothRadioOptions) {
    // The loss value carries its own setting: "20,seed=7" splits into loss 20 and loss_seed 7.
    const CommandLine cl = parse_command_line({"--usb-bt", "--bt", "socket,path=/tmp/air", "--bt-peer",
                                               "addr=00:1A:3F:00:00:02,pin=1234", "--bt-loss", "20,seed=7", "k.elf"});
    EXPECT_EQ(cl.board.bt.backend, "socket,path=/tmp/air");
    EXPECT_EQ(cl.board.bt.peers, (std::vector<std::string>{"addr=00:1A:3F:00:00:02,pin=1234"}));
    EXPECT_EQ(cl.board.bt.loss, 20u);
    EXPECT_EQ(cl.board.bt.loss_seed, 7u);
    // Pacing is switched on by the socket back-end itself; no network option appears on this
    // command line.
    EXPECT_TRUE(cl.board.net.pace) << "another emulator is at the other end";
    EXPECT_EQ(parse_command_line({"--usb-amp", "--bt", "socket,path=/tmp/air", "k.elf"}).board.bt.backend,
              "socket,path=/tmp/air") << "an AMP controller alone is on the air too";
    // Each row breaks one rule, either between options (a radio or a peer without a suitable
    // controller) or inside a value. The failure text reads args[1] and args[2], so a new row
    // needs at least three strings.
    for (const auto& args : std::vector<std::vector<std::string>>{
             {"--bt", "socket,path=/tmp/air", "k.elf"},               // no controller
             {"--usb-amp", "--bt-peer", "addr=00:1A:3F:00:00:02", "k.elf"},  // peers talk BR/EDR
             {"--usb-bt", "--bt", "user", "k.elf"},                   // not a radio back-end
             {"--usb-bt", "--bt", "socket", "k.elf"},                 // no path
             {"--usb-bt", "--bt-peer", "name=x", "k.elf"},            // no address
             {"--usb-bt", "--bt-peer", "addr=00:1A:3F:00:00:02,io=joystick", "k.elf"},
             {"--usb-bt", "--bt-peer", "addr=00:1A:3F:00:00:02,psm=2", "k.elf"},  // even PSM
             {"--usb-bt", "--bt-loss", "101", "k.elf"},
             {"--usb-bt", "--bt-loss", "5,salt=1", "k.elf"}})
        EXPECT_THROW(parse_command_line(args), std::invalid_argument) << args[1] << " " << args[2];
}

// One memory-size command line and what should follow from it. The arguments leave out the image,
// which the loop appends.
struct DramCase {
    std::vector<std::string> args;
    const char* env;  // DRAM0_SIZE afterwards, nullptr = absent
    // Expected memory_straps value, whether derived from the size or given outright.
    uint32_t straps;
};

TEST(CommandLine, DramSizeFollowsIntoTheFirmwareUnlessGiven) {
    // The expected straps follow a pattern: a fixed 0x2000 plus a field starting at bit 21 that
    // holds 1 for 128 MB, 2 for 256 and 3 for 512, so 256 MB gives 2 << 21 | 0x2000 = 0x00402000.
    // Sizes outside it leave that field 0 and give 0x6000. An explicit --env, --no-env or
    // --memory-straps beats the derived value, and --no-env does so even when it comes before
    // --dram0-mb.
    const DramCase cases[] = {
        {{"--dram0-mb", "256"}, "256", 0x00402000},
        {{"--dram0-mb", "512"}, "512", 0x00602000},
        {{"--dram0-mb", "128", "--env", "DRAM0_SIZE=64"}, "64", 0x00202000},
        {{"--no-env", "DRAM0_SIZE", "--dram0-mb", "256"}, nullptr, 0x00402000},
        {{"--dram0-mb", "256", "--memory-straps", "0"}, "256", 0},
        // Sizes the straps cannot encode leave them saying nothing.
        {{"--dram0-mb", "16"}, "16", 0x00006000},
        {{"--dram0-mb", "768"}, "768", 0x00006000},
    };
    for (const DramCase& k : cases) {
        // The table is const, so the image is added to a copy.
        std::vector<std::string> args = k.args;
        args.push_back("x.elf");
        const CommandLine cl = parse_command_line(args);
        if (k.env)
            EXPECT_EQ(cl.board.env.at("DRAM0_SIZE"), k.env) << k.args[1];
        else
            EXPECT_EQ(cl.board.env.count("DRAM0_SIZE"), 0u);
        EXPECT_EQ(cl.board.memory_straps, k.straps) << k.args[1];
    }
}

TEST(CommandLine, MistakesAreReported) {
    // Each row holds a single mistake, and all of them must surface as std::invalid_argument, the
    // one type callers need to catch for a bad command line.
    const std::vector<std::vector<std::string>> bad = {
        {},                                  // no image
        {"a.elf", "b.elf"},                  // two images
        {"--frobnicate", "a.elf"},           // unknown option
        {"a.elf", "--budget"},               // missing value
        {"--budget", "12x", "a.elf"},        // not a number
        {"--quantum", "0", "a.elf"},         // out of range
        {"--env", "NOVALUE", "a.elf"},       // no '='
        {"--r2=1", "a.elf"},                 // a flag with a value
        {"--gdb", "70000", "a.elf"},         // not a port
    };
    for (const auto& args : bad) EXPECT_THROW(parse_command_line(args), std::invalid_argument);
    // Asking for help must not throw although no image is given, while the empty command line
    // above does.
    EXPECT_TRUE(parse_command_line({"--help"}).help);
}

// An output named over an image file is refused before anything is opened:
// an image another emulator holds (its NAND description too), or one of
// this run's own media under any name, since the output would cut it short.
// Outputs to other files, or to an image nobody holds, are taken.
TEST(CommandLine, OutputsOverImagesAreRefused) {
    // The process id keeps test processes running side by side out of each other's directory.
    // mkdir has to succeed, so a directory left under the same name stops the test here instead of
    // mixing old files in.
    const std::string dir = testing::TempDir() + "qsim_outputs_" + std::to_string(::getpid());
    ASSERT_EQ(::mkdir(dir.c_str(), 0755), 0);
    const std::string nand = dir + "/n.img", disk = dir + "/d.img", log = dir + "/uart.log";
    // Two more names for the disk file. Resolving paths leads from the symbolic link to d.img, but
    // a hard link has no target to follow, so only comparing the files themselves can match it.
    const std::string disk_link = dir + "/link.img", disk_hard = dir + "/hard.img";
    std::ofstream(disk) << std::string(4096, 'd');
    std::ofstream(log) << "old log";
    // The target is relative, and the system resolves it from the link's own directory, so the
    // bare name is enough.
    ASSERT_EQ(::symlink("d.img", disk_link.c_str()), 0);
    ASSERT_EQ(::link(disk.c_str(), disk_hard.c_str()), 0);
    // Creating the image also leaves its description beside it, with ".chip" added to the name.
    // The checks below treat that second file as part of the image.
    nand::FlashImage::create(nand, nand::chip_by_key("nand512w3a"));

    // Every option that names a file the emulator writes, after any option
    // it needs, and the prefix its file takes.
    const struct Output {
        std::vector<std::string> needs;
        std::string opt, prefix;
    } outputs[] = {
        {{}, "--uart0-out", ""},     {{}, "--uart1-out", ""}, {{}, "--uart2-out", ""},
        {{}, "--fwcon-out", ""},     {{"--pci-serial"}, "--pci-serial-out", ""},
        {{}, "--pcap", ""},          {{}, "--pcap", "mac1:"}, {{"--usb-wifi"}, "--pcap", "wifi:"},
        {{}, "--trace", ""},         {{}, "--trace-summary", ""},
    };
    // Builds media options, then whatever the output option depends on, then the output itself and
    // the image. media is taken by value because it is extended in place; the caller's table must
    // stay unchanged for the next output.
    auto command = [](std::vector<std::string> media, const Output& out, const std::string& file) {
        media.insert(media.end(), out.needs.begin(), out.needs.end());
        media.insert(media.end(), {out.opt, out.prefix + file, "k.elf"});
        return media;
    };
    // Passes only when the parser throws ImageBusy. A normal return reaches ADD_FAILURE, and any
    // other exception escapes and fails the test. The scoped trace adds the whole command line to
    // a failure, as the calls all come from shared loops.
    auto refused = [](const std::vector<std::string>& args, const Output& out, const std::string& file) {
        std::string all;
        for (const std::string& a : args) all += a + " ";
        SCOPED_TRACE(all);
        try {
            parse_command_line(args);
            ADD_FAILURE() << "taken";
        } catch (const ImageBusy& e) {
            const std::string m = e.what();
            // The message has to start with the option and the file without its prefix: for
            // "--pcap mac1:/d/n.img" it begins "--pcap /d/n.img ".
            EXPECT_TRUE(m.starts_with(out.opt + " " + file + " ")) << m;
            EXPECT_NE(m.find("is an image in use by another emulator or by a medium of this one"), std::string::npos)
                << m;
        }
    };
    {
        // Another emulator's media: a NAND image written in place, a disk
        // only read.
        auto board = nand::FlashImage::open(nand, nand::FlashImage::Mode::ReadWrite);
        // Both handles must live until the loops below have finished, since an image counts as in
        // use only while it is held. Leaving the block destroys them, and the later checks that
        // accept nand and disk as outputs rely on that.
        auto reader = sata::DiskImage::open(disk, true);
        // Ten outputs against three names make 30 command lines, among them the NAND description
        // and the disk reached through its symbolic link.
        for (const Output& out : outputs)
            for (const std::string& file : {nand, nand + ".chip", disk_link})
                refused(command({}, out, file), out, file);
    }
    // This run's own media, which open after some of its outputs.
    const struct {
        // The options that attach the medium, with any "cs1:" prefix or ",ro=on" suffix the parser
        // must strip before it can compare files.
        std::vector<std::string> media;
        // The output file that collides with the medium. Several rows reach the disk by one name
        // and write it by another, such as medium hard.img against output d.img.
        std::string output;
    } own[] = {
        {{"--nand", nand}, nand + ".chip"},
        {{"--nand", "cs1:" + nand}, nand},
        {{"--raw-nand", nand + ",onfi=1"}, nand + ".chip"},
        {{"--sata0", disk}, disk_link},
        {{"--sata1-cdrom", disk_hard}, disk},
        {{"--nor", "cs2:" + disk}, disk_hard},
        {{"--usb-storage", disk_link + ",ro=on"}, disk_hard},
    };
    // Nothing holds these images at this point, so each refusal comes from comparing options
    // within one command line. The seven rows and ten outputs make 70 combinations.
    for (const auto& c : own)
        for (const Output& out : outputs) refused(command(c.media, out, c.output), out, c.output);
    // An ordinary file, nothing's, and images that no medium holds or names.
    for (const std::string& file : {log, std::string("/dev/null"), nand, disk})
        for (const Output& out : outputs) EXPECT_NO_THROW(parse_command_line(command({}, out, file))) << out.opt << file;
    // A medium and an unrelated output together are fine: naming an image does not block outputs
    // elsewhere.
    EXPECT_NO_THROW(parse_command_line({"--sata0", disk, "--uart1-out", log, "k.elf"}));
    // The log was accepted as an output many times above, and its old text must still be there.
    // This shows that parsing only checks output names and does not open or truncate the files.
    std::ifstream in(log);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "old log");
    // The ".chip" file has to go as well, because rmdir removes only an empty directory.
    for (const std::string& f : {nand, nand + ".chip", disk, disk_link, disk_hard, log}) ::unlink(f.c_str());
    ::rmdir(dir.c_str());
}

// The option at the start of a help entry or beside another in it,
// followed by its value, its settings in brackets or a blank.
bool documented(const std::string& help, const std::string& opt) {
    // The text on both sides is part of the match. "  --trace-summary" does not count for --trace,
    // since a '-' follows the name, and a mention in running text after a single blank does not
    // count either.
    for (const char* before : {"  ", ", "})
        for (const char* after : {" ", "[", "="})
            if (help.find(before + opt + after) != std::string::npos) return true;
    return false;
}

TEST(CommandLine, HelpDocumentsEveryOptionAndExitCode) {
    const std::string h = help_text();
    // This list is kept by hand, so an option added to the parser is checked against the help only
    // once it is listed here.
    for (const char* opt :
         {"--dram0-mb", "--chip-id", "--straps", "--memory-straps", "--env", "--no-env", "--seal", "--fw-handle",
          "--fw-entry", "--prid", "--config0", "--config1", "--cpu-hz", "--r2", "--no-strict", "--strict",
          "--uart0-out", "--uart0-in", "--uart1-out", "--uart2-out", "--fwcon-out", "--script", "--stop-at-panic",
          "--stop-at-fw-panic", "--budget", "--quantum", "--no-jit", "--no-fast-forward", "--gdb", "--trace", "--trace-summary",
          "--trace-from", "--trace-to", "--mark", "--raw", "--stats", "--nand", "--nand-chip", "--snapshot",
          "--nand-fault", "--nand-latency", "--raw-nand", "--raw-nand-fault", "--nor", "--nor-chip", "--nor-fault",
          "--nor-latency", "--sata0", "--sata1", "--sata0-cdrom", "--sata1-cdrom", "--sata-drive", "--sata-fault",
          "--cut-after-writes", "--usb-storage", "--usb-keyboard", "--usb-bt", "--usb-amp", "--usb-hub",
          "--usb-wifi", "--usb-iso-test", "--usb-fault", "--usb-ioc", "--bt", "--bt-peer", "--bt-loss", "--net",
          "--pcap", "--net-fault", "--pci-test-device", "--pci-serial", "--pci-serial-out", "--pci-serial-in",
          "--pci-window-mb", "--i2c-chip", "--help"})
        EXPECT_TRUE(documented(h, opt)) << opt;
    // The endings come from the table itself, so a new entry needs help text without any change
    // here.
    for (const EndingInfo& e : kEndings) EXPECT_NE(h.find(std::string("qsim: ") + e.text), std::string::npos) << e.text;
}

// ---- Endings ---------------------------------------------------------------

TEST(Endings, EachHasItsOwnExitCodeAndFirstWord) {
    // Runners tell endings apart by the exit code or the first word of the line.
    std::set<int> codes;
    // Sets drop duplicates, so two endings sharing a code or a first word would leave a set
    // smaller than the table.
    std::set<std::string> words;
    for (const EndingInfo& e : kEndings) {
        codes.insert(e.exit_code);
        // The word is cut at the first blank; a line without one is taken whole, as find then
        // returns npos. The hyphen in "firmware-panic" therefore matters: with a blank its first
        // word would be the "firmware" of "firmware exit 1".
        const std::string line = ending_line(e.ending, 1, "some detail");
        words.insert(line.substr(0, line.find(' ')));
    }
    EXPECT_EQ(codes.size(), std::size(kEndings));
    EXPECT_EQ(words.size(), std::size(kEndings));
    // As the codes are all different, restart is the one ending in the table that exits with 0.
    EXPECT_EQ(ending_info(Ending::Restart).exit_code, 0);
    // What reaches the line depends on the ending. Restart and budget drop their detail, firmware
    // exit shows the status, and a fault shows the status as a hex address with the detail in
    // brackets.
    EXPECT_EQ(ending_line(Ending::Restart, 0, "software reset"), "restart");
    EXPECT_EQ(ending_line(Ending::FirmwareExit, 1, "cold, status 1"), "firmware exit 1");
    EXPECT_EQ(ending_line(Ending::Panic, 0, "Kernel panic - not syncing: x"), "panic");
    EXPECT_EQ(ending_line(Ending::FirmwarePanic, 0, ""), "firmware-panic");
    EXPECT_EQ(ending_line(Ending::Halt, 0, ""), "halt");
    EXPECT_EQ(ending_line(Ending::PowerOff, 0, ""), "power-off");
    EXPECT_EQ(ending_line(Ending::Budget, 0, "5 instructions"), "budget");
    EXPECT_EQ(ending_line(Ending::Fault, 0x10400000, "load word"), "fault at 0x10400000 (load word)");
    EXPECT_EQ(ending_line(Ending::Error, 0, "bad image"), "error (bad image)");
}

TEST(Endings, InitsFailureIsNamedOnThePanicLine) {
    // The exit code is a Linux wait status: bits 8 to 15 hold the exit status and the low bits the
    // signal. So 0x2a00 reads as status 42 (0x2a) and 0x9 as signal 9, while 0 names no failure
    // and leaves the plain line.
    const std::string dying = "Kernel panic - not syncing: Attempted to kill init! exitcode=0x";
    EXPECT_EQ(ending_line(Ending::Panic, 0, dying + "00000000"), "panic");
    EXPECT_EQ(ending_line(Ending::Panic, 0, dying + "00000100"), "panic (init exited with status 1)");
    EXPECT_EQ(ending_line(Ending::Panic, 0, dying + "00002a00"), "panic (init exited with status 42)");
    EXPECT_EQ(ending_line(Ending::Panic, 0, dying + "00000009"), "panic (init was killed by signal 9)");
    // Any other panic text yields an empty string, which callers can take as "not init".
    EXPECT_EQ(init_failure("Kernel panic - not syncing: Fatal exception"), "");
    // The code for a failed init lies outside the table, so it has to be kept apart from the
    // table's codes separately.
    for (const EndingInfo& e : kEndings) EXPECT_NE(e.exit_code, kInitFailedExitCode);
}

TEST_F(MachineTest, ReportPutsTheEndingLineLast) {
    boot();
    put(kCode, {lw(t2, 0, t0)});
    // The address is in the uncached window, which maps straight to physical memory by dropping
    // the top three bits: 0xB0000000 becomes 0x10000000, the address the ending line names.
    c0().r[t0] = 0xB0000000;
    run_out();
    // The stream gets one byte less than the zeroed buffer, so the text is terminated even when it
    // fills the stream.
    char buf[8192] = {};
    std::FILE* f = fmemopen(buf, sizeof buf - 1, "w");
    const int code = report_ending(*m, f, true);
    // Closing flushes the stream; the buffer may be incomplete before that and must not be read
    // earlier.
    std::fclose(f);
    const std::string text = buf;
    EXPECT_EQ(code, ending_info(Ending::Fault).exit_code);
    EXPECT_NE(text.find("thread 0: "), std::string::npos) << "a dump comes first";
    const std::string last = "qsim: fault at 0x10000000 (load word of unassigned physical address 10000000, "
                             "thread 0 pc 80001000)\n";
    // This has to be an ASSERT: with a shorter text the subtraction below would wrap around and
    // substr would throw.
    ASSERT_GE(text.size(), last.size());
    EXPECT_EQ(text.substr(text.size() - last.size()), last);
}

// ---- Image loading ---------------------------------------------------------

// A minimal ELF32 little-endian MIPS executable with two PT_LOAD segments
// (the second with BSS) and a symbol table.
std::vector<uint8_t> make_elf() {
    // Layout: file header at 0, two program headers at 0x34, three section headers at 0x100,
    // segment bytes at 0x200 and 0x210, symbols at 0x300 and names at 0x380. The buffer starts
    // zeroed, so fields not written, including the null section and null symbol, are already
    // right.
    std::vector<uint8_t> f(0x400, 0);
    // The helpers copy in the host's byte order, so the result matches the little-endian mark in
    // the header on a little-endian host.
    auto w16 = [&](size_t at, uint16_t v) { std::memcpy(&f[at], &v, 2); };
    auto w32 = [&](size_t at, uint32_t v) { std::memcpy(&f[at], &v, 4); };
    // The literal is split because a hex escape takes every hex digit that follows: "\x7FELF"
    // would swallow the E. The last three bytes mean 32-bit, little-endian and version 1.
    const char ident[] = "\x7F" "ELF\x01\x01\x01";
    std::memcpy(f.data(), ident, 7);
    w16(16, 2);           // ET_EXEC
    w16(18, 8);           // EM_MIPS
    w32(20, 1);
    w32(24, 0x80001010);  // entry
    w32(28, 0x34);        // phoff
    w32(32, 0x100);       // shoff
    w16(40, 52);
    w16(42, 32);
    w16(44, 2);
    w16(46, 40);
    w16(48, 3);           // null, symtab, strtab
    // Segment 1: 16 bytes of text at 0x80001000.
    w32(0x34, 1); w32(0x38, 0x200); w32(0x3C, 0x80001000); w32(0x44, 16); w32(0x48, 16);
    // Segment 2: 8 bytes at 0x80002000, 0x20 in memory.
    w32(0x54, 1); w32(0x58, 0x210); w32(0x5C, 0x80002000); w32(0x64, 8); w32(0x68, 0x20);
    // Four distinct words, 0x11111111 to 0x44444444, so a word loaded to the wrong place shows up
    // in the value read back.
    for (int i = 0; i < 4; ++i) w32(0x200 + 4 * i, 0x11111111u * (i + 1));
    w32(0x210, 0xAAAAAAAA);
    w32(0x214, 0xBBBBBBBB);
    // Section 1: symtab at 0x300 (2 entries), link 2.
    w32(0x100 + 40 + 4, 2); w32(0x100 + 40 + 16, 0x300); w32(0x100 + 40 + 20, 32); w32(0x100 + 40 + 24, 2);
    // Section 2: strtab at 0x380.
    w32(0x100 + 80 + 4, 3); w32(0x100 + 80 + 16, 0x380); w32(0x100 + 80 + 20, 16);
    // Offset 0 is the empty name and offset 1 starts "kernel_entry": 1 + 12 + 1 = 14 bytes.
    std::memcpy(&f[0x380], "\0kernel_entry\0", 14);
    // Symbol 1 follows the 16-byte null symbol. It is named by string offset 1 and covers 8 bytes
    // from the entry point, 0x80001010 to 0x80001017.
    w32(0x310, 1); w32(0x314, 0x80001010); w32(0x318, 8); f[0x31C] = 0x12; w16(0x31E, 1);  // FUNC
    return f;
}

TEST_F(MachineTest, ElfLoadsBySegments) {
    boot();
    // The segment has 8 bytes in the file and 0x20 in memory, so the loader must clear from
    // 0x80002008 on. Nonzero words are put there first, as memory that was already zero would
    // prove nothing.
    put(0x80002000, {0, 0, 0x12345678, 0x12345678});  // BSS must come back zero
    const LoadedImage img = load_image(*m, make_elf());
    EXPECT_TRUE(img.elf);
    EXPECT_EQ(img.entry, 0x80001010u);
    EXPECT_EQ(peek(0x80001000), 0x11111111u);
    EXPECT_EQ(peek(0x8000100C), 0x44444444u);
    EXPECT_EQ(peek(0x80002004), 0xBBBBBBBBu);
    EXPECT_EQ(peek(0x80002008), 0u);
    EXPECT_EQ(m->symbols().describe(0x80001014), "kernel_entry+0x4");
}

// The symbols are read when first asked for, from the tables as the image
// held them at its load: the image's bytes (a mapping since ended, a file
// written over) may be gone by then.  Tables past the image's end are
// refused at the load, as before.
TEST_F(MachineTest, SymbolsAreTheImagesAtItsLoad) {
    boot();
    std::vector<uint8_t> elf = make_elf();
    load_image(*m, elf);
    // The overwrite must come after the load and before the first symbols() call. A loader that
    // kept pointing into this vector would now read 0xFF bytes.
    std::fill(elf.begin(), elf.end(), 0xFF);
    EXPECT_EQ(m->symbols().describe(0x80001010), "kernel_entry");
    // The symbol ends at 0x80001018, so an address past its size gets no name rather than an
    // offset from it.
    EXPECT_EQ(m->symbols().describe(0x80001020), "");
    elf = make_elf();
    // The names need 0x380 + 16 = 0x390 bytes. Both segments end by 0x218 and stay whole, so the
    // refusal is due to the table alone.
    elf.resize(0x388);  // the string table cut short
    EXPECT_THROW(load_image(*m, elf), std::runtime_error);
}

TEST_F(MachineTest, RawImageLoadsAtTheLinkAddress) {
    boot();
    // Without the ELF magic the bytes are copied as they are. The entry is a fixed address 0x400
    // past the load address, even though this image is only 8 bytes long.
    const std::vector<uint8_t> raw = {1, 2, 3, 4, 5, 6, 7, 8};
    const LoadedImage img = load_image(*m, raw);
    EXPECT_FALSE(img.elf);
    EXPECT_EQ(img.entry, 0x80001400u);
    EXPECT_EQ(peek(0x80001000), 0x04030201u);
}

TEST_F(MachineTest, BadImagesAreRefused) {
    boot();
    // A fresh image for each case keeps earlier damage from causing the refusal.
    std::vector<uint8_t> elf = make_elf();
    elf[18] = 3;  // not MIPS
    EXPECT_THROW(load_image(*m, elf), std::runtime_error);
    elf = make_elf();
    elf[5] = 2;  // big-endian
    EXPECT_THROW(load_image(*m, elf), std::runtime_error);
    elf = make_elf();
    // The section headers end at 0x100 + 3 * 40 = 0x178, so both header tables survive the cut
    // while the bytes they point to are gone.
    elf.resize(0x180);  // segments cut off
    EXPECT_THROW(load_image(*m, elf), std::runtime_error);
    elf = make_elf();
    // Offset 0x3C is the first segment's virtual address, which becomes 0x00001000.
    std::memcpy(&elf[0x3C], "\x00\x10\x00\x00", 4);  // user address: not where firmware loads
    EXPECT_THROW(load_image(*m, elf), std::runtime_error);
    EXPECT_THROW(load_image(*m, std::vector<uint8_t>{}), std::runtime_error);
}

}  // namespace
}  // namespace qsim::test
