// Image files under their locks: one emulator writing an image, or any
// number only reading it, never both; every medium's image takes them.
#include "image_file.h"
#include "nand/image.h"
#include "nor/image.h"
#include "sata/image.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace qsim::test
