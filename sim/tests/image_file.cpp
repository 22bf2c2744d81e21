// Image files under their locks: one emulator writing an image, or any
// number only reading it, never both; every medium's image takes them.
#include "image_file.h"
#include "nand/image.h"
#include "nor/image.h"
#include "sata/image.h"

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <optional>

namespace qsim::test {
namespace {

std::string temp_path(const std::string& what) {
    return testing::TempDir() + "image_file_" + testing::UnitTest::GetInstance()->current_test_info()->name() +
           "_" + what;
}

// Runs `open` expecting the refusal that names the image.
void expect_busy(const std::function<void()>& open, const std::string& path, const std::string& what) {
    try {
        open();
        ADD_FAILURE() << what << ": opened";
    } catch (const ImageBusy& e) {
        const std::string m = e.what();
        EXPECT_NE(m.find(path), std::string::npos) << m;
        EXPECT_NE(m.find("in use by another emulator or by another medium of this one"), std::string::npos) << m;
        EXPECT_EQ(m.find('\n'), std::string::npos) << "one line: " << m;
    }
}

TEST(ImageFile, OneWriterOrManyReaders) {
    const std::string path = temp_path("img");
    std::ofstream(path) << "data";
    const struct {
        int first, second;
        bool refused;
    } cases[] = {
        {O_RDWR, O_RDWR, true},
        {O_RDWR, O_RDONLY, true},
        {O_RDONLY, O_RDWR, true},
        {O_RDONLY, O_RDONLY, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.first) + " then " + std::to_string(c.second));
        std::optional<ImageFile> first(std::in_place, path, c.first);
        ASSERT_TRUE(first->is_open());
        first->lock("disk image", path);
        ImageFile second(path, c.second);
        ASSERT_TRUE(second.is_open());
        if (c.refused)
            expect_busy([&] { second.lock("disk image", path); }, path, "second");
        else
            second.lock("disk image", path);
        // Closing the holder lets the other in.
        first.reset();
        ImageFile third(path, O_RDWR);
        if (c.refused)
            third.lock("disk image", path);
        else
            expect_busy([&] { third.lock("disk image", path); }, path, "writer beside a reader");
    }
    ImageFile moved(path, O_RDWR);
    moved.lock("disk image", path);
    ImageFile holder = std::move(moved);
    expect_busy([&] { ImageFile(path, O_RDONLY).lock("disk image", path); }, path, "after a move");
}

// Each medium's image, opened to write in place or as a snapshot: a second
// opening beside a writer is refused, snapshots share.  A blank NAND image
// is not made over one in use, and the holder's data stays.
TEST(ImageFile, EveryMediumLocksItsImage) {
    using Opened = std::shared_ptr<void>;
    const struct Medium {
        const char* name;
        std::function<void(const std::string&)> make;
        std::function<Opened(const std::string&, bool)> open;
    } media[] = {
        {"NAND image",
         [](const std::string& p) { nand::FlashImage::create(p, nand::chip_by_key("nand512w3a")); },
         [](const std::string& p, bool snapshot) -> Opened {
             return nand::FlashImage::open(
                 p, snapshot ? nand::FlashImage::Mode::Snapshot : nand::FlashImage::Mode::ReadWrite);
         }},
        {"disk image", [](const std::string& p) { std::ofstream(p) << std::string(4096, 'd'); },
         [](const std::string& p, bool snapshot) -> Opened { return sata::DiskImage::open(p, snapshot); }},
        {"NOR image", [](const std::string& p) { std::ofstream(p) << std::string(4096, 'n'); },
         [](const std::string& p, bool snapshot) -> Opened { return nor::Image::open(p, 1 << 16, snapshot); }},
    };
    for (const Medium& m : media) {
        SCOPED_TRACE(m.name);
        const std::string path = temp_path(std::string(m.name).substr(0, 3));
        m.make(path);
        {
            Opened writer = m.open(path, false);
            expect_busy([&] { m.open(path, false); }, path, "a second writer");
            expect_busy([&] { m.open(path, true); }, path, "a snapshot beside a writer");
        }
        {
            Opened a = m.open(path, true), b = m.open(path, true);
            expect_busy([&] { m.open(path, false); }, path, "a writer beside snapshots");
        }
        Opened again = m.open(path, false);
    }

    // A CD-ROM's image, or a write-protected stick's, is only read: shared
    // with other readers, refused beside a writer.
    {
        const std::string path = temp_path("cdrom");
        std::ofstream(path) << std::string(4096, 'c');
        auto cdrom = [&] { return sata::DiskImage::open(path, false, true); };
        {
            auto a = cdrom(), b = cdrom();
            auto snapshot = sata::DiskImage::open(path, true);
            expect_busy([&] { sata::DiskImage::open(path, false); }, path, "a writer beside a CD-ROM");
        }
        auto writer = sata::DiskImage::open(path, false);
        expect_busy(cdrom, path, "a CD-ROM beside a writer");
    }

    // A NAND image's description is held with the image, by a writer, a
    // snapshot and the maker of a new image alike, and let go with it.
    {
        const std::string path = temp_path("nand-chip");
        const std::string chip = nand::FlashImage::description_path(path);
        auto take_chip = [&] { ImageFile(chip, O_RDWR).lock("NAND image description", chip); };
        auto made = nand::FlashImage::create(path, nand::chip_by_key("nand512w3a"));
        expect_busy(take_chip, chip, "the description of a new image");
        made.reset();
        take_chip();
        for (auto mode : {nand::FlashImage::Mode::ReadWrite, nand::FlashImage::Mode::Snapshot}) {
            SCOPED_TRACE(mode == nand::FlashImage::Mode::ReadWrite ? "writer" : "snapshot");
            auto img = nand::FlashImage::open(path, mode);
            expect_busy(take_chip, chip, "the description");
        }
        take_chip();
    }

    const std::string path = temp_path("nand-create");
    auto img = nand::FlashImage::create(path, nand::chip_by_key("nand512w3a"));
    const std::vector<uint8_t> zeros(512, 0);
    img->program(3, 0, zeros);
    expect_busy([&] { nand::FlashImage::create(path, nand::chip_by_key("k9f1g08")); }, path, "create");
    img.reset();
    img = nand::FlashImage::open(path, nand::FlashImage::Mode::ReadOnly);
    EXPECT_EQ(img->info().name, nand::chip_by_key("nand512w3a").name) << "the description was left alone";
    EXPECT_FALSE(img->is_erased(3, 0, 512)) << "the page the holder wrote was left alone";
}


// A tmpfs of a given size of the test's own, where the test may mount one
// (as root, as CI runs); the test is skipped elsewhere.  On tmpfs a page of
// a file is allocated by a store through a mapping and by a load from a
// hole alike, so it shows both ways in which a mapped image used to grow.
class SmallDisk : public ::testing::Test {
protected:
    std::string dir;

    void mount_tmpfs(const char* size) {
        std::string t = testing::TempDir() + "image_file_tmpfsXXXXXX";
        ASSERT_NE(mkdtemp(t.data()), nullptr);
        if (::mount("tmpfs", t.c_str(), "tmpfs", 0, (std::string("size=") + size).c_str()) != 0) {
            rmdir(t.c_str());
            GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(errno);
        }
        dir = t;
    }
    void TearDown() override {
        if (dir.empty()) return;
        umount2(dir.c_str(), MNT_DETACH);
        rmdir(dir.c_str());
    }
    static void make_sparse(const std::string& path, off_t bytes) {
        std::ofstream{path}.close();
        ASSERT_EQ(truncate(path.c_str(), bytes), 0) << path;
    }
    static uint64_t allocated(const std::string& path) {
        struct stat st {};
        EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
        return static_cast<uint64_t>(st.st_blocks) * 512;
    }
};

// Expects `write` to be refused with the one line that names the image and
// the full disk.
void expect_full(const std::function<void()>& write, const std::string& what, const std::string& path) {
    try {
        write();
        ADD_FAILURE() << what << ": written";
    } catch (const ImageFailed& e) {
        EXPECT_EQ(std::string(e.what()), what + " " + path + " could not grow: No space left on device");
    }
}

// A full disk refuses a write with a line naming the image, where the
// emulator and nandimg used to die of SIGBUS; nothing is written after the
// refused write (as after a power cut there), and what was written before
// it stays.
TEST_F(SmallDisk, AFullDiskRefusesAWriteWithALine) {
    mount_tmpfs("256k");
    if (dir.empty()) return;
    const std::vector<uint8_t> data(512, 0x5A);

    const std::string nand = dir + "/nand.img";
    auto img = nand::FlashImage::create(nand, nand::chip_by_key("k9f1g08"));
    const uint64_t pages_per_block = img->geometry().pages_per_block;
    uint64_t page = 0;
    expect_full([&] {
        for (; page < img->geometry().pages(); page += pages_per_block) img->program(page, 0, data);
    }, "NAND image", nand);
    ASSERT_GT(page, 0u) << "some pages fit";
    const uint64_t stopped_at = allocated(nand);
    expect_full([&] { img->program(1, 0, data); }, "NAND image", nand);
    expect_full([&] { img->erase(0); }, "NAND image", nand);
    EXPECT_EQ(allocated(nand), stopped_at) << "nothing written after the refused write";
    std::vector<uint8_t> back(512);
    img->read(page - pages_per_block, 0, back);
    EXPECT_EQ(back, data);
    img.reset();
    unlink(nand.c_str());

    const std::string disk = dir + "/disk.img";
    make_sparse(disk, 16 << 20);
    auto d = sata::DiskImage::open(disk, false);
    uint64_t at = 0;
    expect_full([&] {
        for (; at < d->bytes(); at += 4096) d->write(at, data.data(), data.size(), true);
    }, "disk image", disk);
    ASSERT_GT(at, 0u) << "some sectors fit";
    expect_full([&] { d->write(512, data.data(), data.size(), true); }, "disk image", disk);
    std::vector<uint8_t> sector(512);
    d->read(at - 4096, sector.data(), sector.size());
    EXPECT_EQ(sector, data);
    d.reset();
    unlink(disk.c_str());

    // The NOR bank is taken whole when it is opened, where a full disk can
    // still be told plainly; the file keeps its length, so that the bytes
    // past its end are still erased ones at the next start.
    const std::string nor = dir + "/nor.img";
    std::ofstream(nor) << "n";
    try {
        nor::Image::open(nor, 1 << 20, false);
        ADD_FAILURE() << "a NOR bank larger than the disk opened";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), "no room for the bank of the NOR image " + nor + ": No space left on device");
    }
    struct stat st {};
    ASSERT_EQ(stat(nor.c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 1);
}

// A chip that cannot be made on a full disk leaves no file of it behind
// and says so as a write refused there does; one made over an image that
// is there leaves that image as it was.
TEST_F(SmallDisk, AChipThatCannotBeMadeLeavesNothing) {
    mount_tmpfs("64k");
    if (dir.empty()) return;
    const std::string old = dir + "/old.img";
    {
        auto img = nand::FlashImage::create(old, nand::chip_by_key("nand512w3a"));
        img->program(3, 0, std::vector<uint8_t>(512, 0));
    }
    {
        // The rest of the disk, to its last byte.
        std::ofstream filler(dir + "/filler", std::ios::binary);
        const std::vector<char> block(4096, 'f');
        while (filler.write(block.data(), static_cast<std::streamsize>(block.size())) && filler.flush()) {
        }
    }
    for (const char* name : {"/new.img", "/old.img"}) {
        const std::string path = dir + name;
        SCOPED_TRACE(path);
        expect_full([&] { nand::FlashImage::create(path, nand::chip_by_key("k9f1g08")); }, "NAND image", path);
    }
    for (const char* name : {"/new.img", "/new.img.chip", "/new.img.chip.tmp", "/old.img.chip.tmp"})
        EXPECT_NE(::access((dir + name).c_str(), F_OK), 0) << name << " was left behind";
    auto img = nand::FlashImage::open(old, nand::FlashImage::Mode::ReadOnly);
    EXPECT_EQ(img->info().name, nand::chip_by_key("nand512w3a").name) << "the old description stays";
    EXPECT_FALSE(img->is_erased(3, 0, 512)) << "the old image stays";
}

// Reading an image never allocates its holes: a boot that looks at every
// block of a sparse NAND image, or of a disk, leaves it as small as it was,
// and a snapshot reads only what the file holds.
TEST_F(SmallDisk, ReadingLeavesTheHolesOfAnImage) {
    mount_tmpfs("8m");
    if (dir.empty()) return;
    const std::string nand = dir + "/nand.img";
    {
        auto img = nand::FlashImage::create(nand, nand::chip_by_key("k9f1g08"));
        img->program(5, 0, std::vector<uint8_t>(512, 0));
    }
    const uint64_t made = allocated(nand);
    EXPECT_LE(made, 8192u);
    for (auto mode : {nand::FlashImage::Mode::ReadWrite, nand::FlashImage::Mode::Snapshot}) {
        auto img = nand::FlashImage::open(nand, mode);
        const nand::Geometry& g = img->geometry();
        std::vector<uint8_t> page(g.page_stride());
        for (uint64_t p = 0; p < g.pages(); p += g.pages_per_block / 4) img->read(p, 0, page);
        EXPECT_TRUE(img->is_erased(64, 0, g.page_stride()));
        EXPECT_FALSE(img->is_erased(5, 0, 512)) << "a snapshot reads what the file holds";
        img->erase(1);
        EXPECT_EQ(allocated(nand), made);
    }

    const std::string disk = dir + "/disk.img";
    make_sparse(disk, 32 << 20);
    for (bool snapshot : {false, true}) {
        auto d = sata::DiskImage::open(disk, snapshot);
        std::vector<uint8_t> buf(64 * 1024);
        for (uint64_t at = 0; at < d->bytes(); at += buf.size()) d->read(at, buf.data(), buf.size());
        EXPECT_EQ(allocated(disk), 0u) << (snapshot ? "snapshot" : "writer");
    }
}

}  // namespace
}  // namespace qsim::test
