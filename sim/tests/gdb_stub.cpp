// The gdb remote stub, driven over a socket the way gdb-multiarch drives it.
#include "cpu_support.h"
#include "gdbstub.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

namespace qsim::test {
namespace {

using namespace a;

// A remote-protocol client: sends packets, returns replies.
class Client {
public:
    // A failed connect is recorded in ok_ and not thrown, because the client runs on the test's
    // second thread, where an escaping exception would end the process.
    explicit Client(int port) {
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(static_cast<uint16_t>(port));
        ok_ = connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    }
    ~Client() { close(fd_); }
    bool ok() const { return ok_; }

    std::string ask(const std::string& body) {
        send_packet(body);
        return reply();
    }
    // Frames the body as $body#xx, where xx is the sum of its bytes modulo 256: "g" is 0x67, so
    // "$g#67" goes out. The tail needs four bytes for the #, two digits and the terminating NUL.
    void send_packet(const std::string& body) {
        unsigned sum = 0;
        for (char c : body) sum += static_cast<uint8_t>(c);
        char tail[4];
        std::snprintf(tail, sizeof tail, "#%02x", sum & 0xFF);
        raw("$" + body + tail);
    }
    void raw(const std::string& bytes) { (void)!write(fd_, bytes.data(), bytes.size()); }
    // A closed connection ends each loop as well, so the caller then gets an empty or short string
    // instead of hanging.
    std::string reply() {
        std::string in;
        char c;
        // Skip acks up to the packet start, then read to the checksum.
        while (read(fd_, &c, 1) == 1 && c != '$') {
        }
        while (read(fd_, &c, 1) == 1 && c != '#') in += c;
        char sum[2];
        (void)!read(fd_, sum, 2);
        if (acks_) raw("+");
        return in;
    }
    // Called only after the reply to QStartNoAckMode has been read, since that reply is itself
    // still acknowledged.
    void no_acks() { acks_ = false; }

private:
    int fd_ = -1;
    bool ok_ = false;
    bool acks_ = true;
};

// Registers and memory travel as bytes in the target's order, lowest first: 0x55 becomes
// "55000000".
std::string le(uint32_t v) {
    char buf[9];
    std::snprintf(buf, sizeof buf, "%02x%02x%02x%02x", v & 0xFF, (v >> 8) & 0xFF, (v >> 16) & 0xFF, v >> 24);
    return buf;
}

// Addresses in requests are plain numbers, highest digit first and without leading zeros, unlike
// the values from le().
std::string hexaddr(uint32_t v) {
    char buf[9];
    std::snprintf(buf, sizeof buf, "%x", v);
    return buf;
}

TEST_F(MachineTest, GdbSession) {
    opt.budget = 2'000'000'000;
    boot();
    // The store runs once; b(-2) then goes back to the addiu of t4, so the program circles without
    // touching kData again.
    const std::vector<uint32_t> code = cat({{addiu(t0, zero, 1), addiu(t1, zero, 2), nop(), addiu(t2, zero, 3)},
                                            li(t3, kData),
                                            {sw(t1, 0, t3), addiu(t4, t4, 1), b(-2), nop()}});
    put(kCode, code);
    GdbStub stub(*m, 0);
    std::vector<std::pair<std::string, std::string>> log;  // request, reply
    std::thread gdb([&] {
        Client c(stub.port());
        if (!c.ok()) return;
        // The place of a request in this sequence is its index in the log, which the checks below
        // rely on; adding one shifts all that follow.
        auto ask = [&](const std::string& q) {
            log.emplace_back(q, c.ask(q));
            return log.back().second;
        };
        ask("qSupported:multiprocess+;swbreak+;hwbreak+");
        ask("QStartNoAckMode");
        c.no_acks();
        ask("?");
        ask("qfThreadInfo");
        ask("qXfer:features:read:target.xml:0,ffb");
        ask("g");
        ask("m" + hexaddr(kCode) + ",8");
        ask("Z0," + hexaddr(kCode + 12) + ",4");
        ask("c");
        // Register numbers are hexadecimal: 0x25 is 37, the pc.
        ask("p25");
        ask("z0," + hexaddr(kCode + 12) + ",4");
        ask("s");
        ask("p25");
        ask("P8=" + le(0x55));
        ask("p8");
        ask("M" + hexaddr(kData + 8) + ",4:efbeadde");
        ask("m" + hexaddr(kData + 8) + ",4");
        ask("Z2," + hexaddr(kData) + ",4");
        ask("vCont;c");
        ask("z2," + hexaddr(kData) + ",4");
        // Protocol threads count from 1, so 2 is the emulator's thread 1, which can be selected
        // although it is in reset and not listed.
        ask("Hg2");
        ask("qThreadExtraInfo,2");
        ask("m0,4");
        // The looping program gives no stop reply by itself, so ask() would block here; the bare
        // 0x03 byte interrupts it, and only then is the reply read.
        c.send_packet("c");
        c.raw("\x03");
        log.emplace_back("c + ^C", c.reply());
        c.send_packet("k");
    });
    // Serves on this thread until the kill. The log needs no lock, because it is read only after
    // the join.
    stub.serve();
    gdb.join();
    // Guards the indexing below, as a client that could not connect leaves the log empty.
    ASSERT_EQ(log.size(), 24u);
    auto reply = [&](size_t i) { return log[i].second; };
    EXPECT_NE(reply(0).find("qXfer:features:read+"), std::string::npos);
    EXPECT_EQ(reply(1), "OK");
    EXPECT_EQ(reply(2), "T05thread:01;");
    EXPECT_EQ(reply(3), "m1") << "thread 1 is still in reset";
    EXPECT_NE(reply(4).find("org.gnu.gdb.mips.cpu"), std::string::npos);
    EXPECT_NE(reply(4).find("org.gnu.gdb.mips.fpu"), std::string::npos);
    // Each of the 72 registers takes eight hex digits, so register n starts at character n * 8.
    ASSERT_EQ(reply(5).size(), 72u * 8);
    EXPECT_EQ(reply(5).substr(37 * 8, 8), le(kCode)) << "pc is register 37";
    EXPECT_EQ(reply(5).substr(32 * 8, 8), le(0x10400000)) << "status is register 32";
    EXPECT_EQ(reply(6), le(code[0]) + le(code[1]));
    EXPECT_EQ(reply(7), "OK");
    EXPECT_EQ(reply(8), "T05thread:01;");
    EXPECT_EQ(reply(9), le(kCode + 12));
    EXPECT_EQ(reply(11), "T05thread:01;");
    EXPECT_EQ(reply(12), le(kCode + 16));
    EXPECT_EQ(reply(14), le(0x55));
    EXPECT_EQ(reply(15), "OK");
    EXPECT_EQ(reply(16), "efbeadde");
    EXPECT_EQ(reply(18), "T05watch:" + hexaddr(kData) + ";thread:01;");
    EXPECT_EQ(reply(20), "OK");
    EXPECT_FALSE(reply(21).empty());
    EXPECT_EQ(reply(22), "E01") << "address 0 is not mapped";
    EXPECT_EQ(reply(23), "T02thread:01;");
    EXPECT_EQ(m->ending(), Ending::Quit) << "gdb's kill is the user quitting";
    EXPECT_EQ(c0().r[t2], 3u);
    EXPECT_EQ(peek(kData), 2u);
}

TEST_F(MachineTest, GdbDetachLetsTheRunFinish) {
    boot();
    // The branch targets itself, so once gdb has detached the run ends as a halt.
    put(kCode, {addiu(t0, t0, 1), b(-1), nop()});
    GdbStub stub(*m, 0);
    std::thread gdb([&] {
        Client c(stub.port());
        c.ask("?");
        c.ask("D");
    });
    stub.serve();
    gdb.join();
    EXPECT_EQ(m->ending(), Ending::Halt);
}

}  // namespace
}  // namespace qsim::test
