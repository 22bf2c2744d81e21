// Host ends of the board's Ethernet segments: user-mode networking through
// libslirp, a Unix datagram socket that joins emulator instances into one
// segment, and a pcap recorder of every frame on a segment.
#pragma once

#include "../devices/emac.h"

#include <cstdio>
#include <memory>
#include <string>

namespace qsim::net {

// A back-end is a device of its own so that the machine polls its host
// descriptors while the board runs or idles.
class Backend : public Device, public dev::EthernetPort {
public:
    uint32_t read(uint32_t, unsigned) override { return 0; }
    void write(uint32_t, uint32_t, unsigned) override {}
    // Wants host time and emulated time kept together while idle (a host
    // program or another emulator is at the other end).
    virtual bool needs_pacing() const { return true; }
};

// "user[,hostfwd=tcp::HOSTPORT-:GUESTPORT]...", "socket,path=SOCK".
// Throws std::invalid_argument for a bad description and std::runtime_error
// when the host side cannot be set up.
std::unique_ptr<Backend> make_backend(const std::string& spec, dev::FrameSink& mac, const Clock& clock);
// Checks a description without opening anything.
void check_backend(const std::string& spec);

// Records every frame in a pcap file; a file that fails (a pipe whose
// reader went away, a full disk) is named once on standard error and
// written no more, and the run goes on.
class PcapWriter final : public dev::FrameRecorder {
public:
    PcapWriter(const std::string& path, const Clock& clock);
    ~PcapWriter() override;
    PcapWriter(const PcapWriter&) = delete;
    PcapWriter& operator=(const PcapWriter&) = delete;
    void record(Cycle at, std::span<const uint8_t> frame) override;
    void flush();

private:
    void check();

    std::FILE* f_;
    std::string path_;
    const Clock& clock_;
};

}  // namespace qsim::net
