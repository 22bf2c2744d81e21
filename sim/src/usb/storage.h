// A USB mass-storage stick: bulk-only transport (CBW "USBC", data, CSW
// "USBS") carrying the SCSI block commands a disk driver sends, on a raw
// image of 512-byte sectors.  Bulk IN is endpoint 0x81 and bulk OUT 0x02.
// As a Control/Bulk device the command comes as a class request on the
// control pipe and only failed data stages show (by a stall); with the
// interrupt status stage (CBI) two status bytes follow on endpoint 0x83.
// Such devices answer INQUIRY as ANSI version 0, with one LUN; the
// floppy command set (UFI) reports the ASC and ASCQ as the status.
// Writes go straight to the image (the stick reports no write cache), so a
// command the stick acknowledged survives an unplug.
#pragma once

#include "../sata/image.h"
#include "device.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace qsim::usb {

class MassStorage final : public UsbFunction {
public:
    enum class Transport { Bulk, CB, CBI };
    MassStorage(std::unique_ptr<sata::DiskImage> image, Speed speed, Transport transport = Transport::Bulk,
                bool ufi = false);

    const char* kind() const override { return "usb-storage"; }
    // Another vendor, product and release than the stick's own (3f1a:0201,
    // 0100), to stand in for devices the host treats specially.
    void set_ids(uint16_t vendor, uint16_t product, uint16_t bcd_device);
    // CBI: the interrupt status endpoint's largest packet (2 by default);
    // with 1 the two status bytes take two packets.  Throws
    // std::invalid_argument for another transport or size.
    void set_status_packet(uint8_t bytes);
    Speed speed() const override { return speed_; }

    // Faults of the stick itself (see fault_help()).  Throws
    // std::invalid_argument for a fault it does not know.
    void inject(const std::string& what, uint64_t n);
    static bool is_fault(const std::string& what);
    void flush() { image_->sync(); }
    sata::DiskImage& image() { return *image_; }

    // For tests: what the last REQUEST SENSE would report.
    uint8_t sense_key() const { return sense_[0]; }
    uint8_t asc() const { return sense_[1]; }

protected:
    const Descriptors& descriptors() const override { return desc_; }
    bool class_request(const Setup&, std::span<const uint8_t> data, std::vector<uint8_t>& reply) override;
    InResult data_in(uint8_t ep, std::span<uint8_t> buf) override;
    Handshake data_out(uint8_t ep, std::span<const uint8_t> data) override;
    void on_bus_reset() override { reset_transport(); }
    void configured() override { reset_transport(); }

private:
    enum class Phase { Command, DataIn, DataOut, Status };
    void reset_transport();
    void command(std::span<const uint8_t> cbw);
    void execute();
    void set_sense(uint8_t key, uint8_t asc, uint8_t ascq = 0) { sense_ = {key, asc, ascq}; }
    bool lba_range(uint64_t lba, uint32_t count);
    void end_data(uint8_t status);
    void make_csw();
    uint16_t max_packet() const { return speed_ == Speed::High ? 512 : 64; }

    void cb_command(std::span<const uint8_t> cdb);
    bool cbw_transport() const { return transport_ == Transport::Bulk; }

    std::unique_ptr<sata::DiskImage> image_;
    Speed speed_;
    Transport transport_;
    bool ufi_;
    std::vector<uint8_t> intr_status_;  // CBI: the status bytes not yet fetched
    uint8_t status_packet_ = 2;
    Descriptors desc_;
    uint64_t sectors_;

    Phase phase_ = Phase::Command;
    uint32_t tag_ = 0;
    uint32_t host_len_ = 0;   // dCBWDataTransferLength
    bool host_in_ = false;
    std::array<uint8_t, 16> cdb_{};
    uint32_t done_ = 0;       // data bytes moved in the data phase
    uint8_t status_ = 0;      // CSW status
    std::vector<uint8_t> reply_;  // data of a non-media IN command
    // A READ or WRITE in progress.
    bool media_ = false;
    uint64_t lba_ = 0;
    uint32_t bytes_ = 0;      // bytes the command moves
    std::vector<uint8_t> partial_;  // OUT bytes short of a sector
    std::vector<uint8_t> csw_;
    std::array<uint8_t, 3> sense_{};
    bool prevent_ = false;
    bool stopped_ = false;

    // Faults.
    std::vector<uint64_t> bad_lbas_;
    uint64_t commands_ = 0;
    uint64_t phase_error_at_ = 0, bad_sig_at_ = 0, bad_tag_at_ = 0, stall_data_at_ = 0;
    uint64_t bad_residue_at_ = 0, zlp_csw_at_ = 0, babble_at_ = 0;
    uint64_t short_status_at_ = 0;  // CBI: one status byte instead of two
    bool zlp_sent_ = false;
    bool max_lun_stall_ = false;
    bool sense_limit_ = false;
};

}  // namespace qsim::usb
