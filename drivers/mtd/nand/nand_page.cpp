// Page methods of the generic NAND layer: moving one page and its OOB
// bytes between the chip's data register and memory, raw, with software
// ECC, with a hardware ECC engine or with ECC bytes interleaved with the
// data.  Read methods return the most bitflips corrected in one step and
// count every step in the device's ECC statistics.
#include <drelm/mtd/nand.h>

#include <drelm/errno.h>
#include <drelm/export.h>
#include <drelm/kernel.h>
#include <drelm/string.h>

namespace {

// Corrects one step; a negative result counts as a failure.
unsigned int account_step(mtd_info* mtd, int stat, unsigned int max_bitflips)
{
    // A failed step leaves the running maximum alone, so a page with an uncorrectable step still
    // returns a non-negative count. Callers learn of the failure only by comparing
    // ecc_stats.failed before and after the read.
    if (stat < 0) {
        mtd->ecc_stats.failed++;
        return max_bitflips;
    }
    mtd->ecc_stats.corrected += (u32)stat;
    // The maximum tracks the worst single step while the statistics take the sum: steps returning
    // 1, 4 and 2 add 7 to corrected but yield 4.
    return max_t(unsigned int, max_bitflips, (unsigned int)stat);
}

// Gathers stored ECC bytes, scattered through the OOB area, into one run so that step i starts at
// i * eccbytes. The output starts at ecccode[0] whatever first is, and oob_poi must already hold
// the page's OOB bytes.
void collect_stored_ecc(nand_chip_info* chip, int first, int count)
{
    const u32* eccpos = chip->ecc.layout->eccpos;
    for (int i = 0; i < count; i++)
        chip->buffers->ecccode[i] = chip->oob_poi[eccpos[first + i]];
}

// Moves the page's interleaved data, pads and ECC bytes; Read chooses
// the direction.
template <bool Read, typename Buf>
void move_syndrome_page(mtd_info* mtd, nand_chip_info* chip, Buf buf)
{
    const int eccsize = chip->ecc.size, eccbytes = chip->ecc.bytes;
    u8* oob = chip->oob_poi;
    // The parameter is generic because the data pointer is const when writing and the OOB pointer
    // is not. The if constexpr drops the unused branch, so a const buffer is never passed to
    // read_buf.
    auto move = [&](auto p, int len) {
        if constexpr (Read)
            chip->read_buf(mtd, p, len);
        else
            chip->write_buf(mtd, p, len);
    };
    for (int steps = chip->ecc.steps; steps > 0; steps--) {
        move(buf, eccsize);
        buf += eccsize;
        if (chip->ecc.prepad) {
            move(oob, chip->ecc.prepad);
            oob += chip->ecc.prepad;
        }
        move(oob, eccbytes);
        oob += eccbytes;
        if (chip->ecc.postpad) {
            move(oob, chip->ecc.postpad);
            oob += chip->ecc.postpad;
        }
    }
    // Free OOB bytes follow the last step. With 64 OOB bytes and 4 steps of 2 + 10 + 2 bytes, 56
    // have moved and 8 remain. The steps must not need more than oobsize, as a negative size would
    // also pass the test below.
    int size = (int)mtd->oobsize - (int)(oob - chip->oob_poi);
    if (size)
        move(oob, size);
}

}  // namespace

extern "C" {

// Issues no command, so the caller must have started the page read with the column at 0. Without
// oob_required, oob_poi keeps its earlier contents.
int nand_read_page_raw(mtd_info* mtd, nand_chip_info* chip, u8* buf, int oob_required, int)
{
    chip->read_buf(mtd, buf, (int)mtd->writesize);
    if (oob_required)
        chip->read_buf(mtd, chip->oob_poi, (int)mtd->oobsize);
    return 0;
}

// Only fills the chip's data register; the program commands before and after belong to the caller.
int nand_write_page_raw(mtd_info* mtd, nand_chip_info* chip, const u8* buf, int oob_required)
{
    chip->write_buf(mtd, buf, (int)mtd->writesize);
    if (oob_required)
        chip->write_buf(mtd, chip->oob_poi, (int)mtd->oobsize);
    return 0;
}

// OOB bytes sit between the data steps here, so they are always transferred and the caller's OOB
// flag is ignored.
int nand_read_page_raw_syndrome(mtd_info* mtd, nand_chip_info* chip, u8* buf, int, int)
{
    move_syndrome_page<true>(mtd, chip, buf);
    return 0;
}

int nand_write_page_raw_syndrome(mtd_info* mtd, nand_chip_info* chip, const u8* buf, int)
{
    move_syndrome_page<false>(mtd, chip, buf);
    return 0;
}

// Reads everything first, then computes and compares in memory. The ecccalc, ecccode and oob_poi
// buffers are shared by all operations on the chip, so two page operations must not overlap.
int nand_read_page_swecc(mtd_info* mtd, nand_chip_info* chip, u8* buf, int oob_required, int page)
{
    const int eccsize = chip->ecc.size, eccbytes = chip->ecc.bytes, eccsteps = chip->ecc.steps;
    u8* ecc_calc = chip->buffers->ecccalc;
    u8* ecc_code = chip->buffers->ecccode;

    // OOB is requested regardless of oob_required, because the stored ECC bytes are taken from
    // oob_poi below.
    chip->ecc.read_page_raw(mtd, chip, buf, 1, page);
    for (int i = 0; i < eccsteps; i++)
        chip->ecc.calculate(mtd, buf + i * eccsize, ecc_calc + i * eccbytes);
    collect_stored_ecc(chip, 0, chip->ecc.total);

    unsigned int max_bitflips = 0;
    for (int i = 0; i < eccsteps; i++) {
        int stat = chip->ecc.correct(mtd, buf + i * eccsize, ecc_code + i * eccbytes, ecc_calc + i * eccbytes);
        max_bitflips = account_step(mtd, stat, max_bitflips);
    }
    (void)oob_required;
    return (int)max_bitflips;
}

// Reads only the ECC steps that cover the requested range, leaving the rest of bufpoi untouched.
// The page must already be open at column 0, and readlen must be at least 1 since the last step is
// found from the last byte.
int nand_read_subpage(mtd_info* mtd, nand_chip_info* chip, u32 data_offs, u32 readlen, u8* bufpoi)
{
    const int eccsize = chip->ecc.size, eccbytes = chip->ecc.bytes;
    const u32* eccpos = chip->ecc.layout->eccpos;
    const int busw = (chip->options & NAND_BUS16) ? 2 : 1;

    // With 512-byte steps and 3 ECC bytes each, offset 600 and length 500 span steps 1 to 2. That
    // reads 1024 bytes from column 512, and the ECC positions start at index 3.
    const int start_step = (int)data_offs / eccsize;
    const int end_step = (int)(data_offs + readlen - 1) / eccsize;
    const int num_steps = end_step - start_step + 1;
    const int datafrag_len = num_steps * eccsize;
    const int eccfrag_len = num_steps * eccbytes;
    const int data_col_addr = start_step * eccsize;
    const int index = start_step * eccbytes;
    u8* p = bufpoi + data_col_addr;

    if (data_col_addr != 0)
        chip->command(mtd, NAND_CMD_RNDOUT, data_col_addr, -1);
    chip->read_buf(mtd, p, datafrag_len);
    for (int i = 0; i < num_steps; i++)
        chip->ecc.calculate(mtd, p + i * eccsize, chip->buffers->ecccalc + i * eccbytes);

    // Read just the ECC bytes of these steps when they lie together.
    bool gaps = false;
    // Compares neighbouring positions; a single jump means one short read cannot fetch them all,
    // so the whole OOB area is read instead.
    for (int i = 0; i < eccfrag_len - 1; i++) {
        if (eccpos[i + index] + 1 != eccpos[i + index + 1]) {
            gaps = true;
            break;
        }
    }
    if (gaps) {
        chip->command(mtd, NAND_CMD_RNDOUT, (int)mtd->writesize, -1);
        chip->read_buf(mtd, chip->oob_poi, (int)mtd->oobsize);
    } else {
        // A 16-bit bus moves two bytes at a time, so the start is rounded down to an even offset:
        // position 41 becomes 40. On an 8-bit bus the mask changes nothing.
        int aligned_pos = (int)eccpos[index] & ~(busw - 1);
        int aligned_len = eccfrag_len;
        // Rounding down put one extra byte in front, and without this the last ECC byte would be
        // cut off.
        if (eccpos[index] & (unsigned)(busw - 1))
            aligned_len++;
        if (eccpos[index + num_steps * eccbytes] & (unsigned)(busw - 1))
            aligned_len++;
        chip->command(mtd, NAND_CMD_RNDOUT, (int)mtd->writesize + aligned_pos, -1);
        chip->read_buf(mtd, chip->oob_poi + aligned_pos, aligned_len);
    }

    // Both branches stored OOB bytes at their natural offsets in oob_poi, so the page-wide eccpos
    // values index it directly.
    for (int i = 0; i < eccfrag_len; i++)
        chip->buffers->ecccode[i] = chip->oob_poi[eccpos[i + index]];

    unsigned int max_bitflips = 0;
    for (int i = 0; i < num_steps; i++) {
        int stat = chip->ecc.correct(mtd, p + i * eccsize, chip->buffers->ecccode + i * eccbytes,
                                     chip->buffers->ecccalc + i * eccbytes);
        max_bitflips = account_step(mtd, stat, max_bitflips);
    }
    return (int)max_bitflips;
}

// The engine computes ECC as data passes over the bus. The stored bytes arrive only after all the
// data, so correction waits for a second loop.
int nand_read_page_hwecc(mtd_info* mtd, nand_chip_info* chip, u8* buf, int, int)
{
    const int eccsize = chip->ecc.size, eccbytes = chip->ecc.bytes, eccsteps = chip->ecc.steps;
    u8* ecc_calc = chip->buffers->ecccalc;
    for (int i = 0; i < eccsteps; i++) {
        // The engine must be armed before each step's transfer and its result collected before the
        // next one, or the steps would run together.
        chip->ecc.hwctl(mtd, NAND_ECC_READ);
        chip->read_buf(mtd, buf + i * eccsize, eccsize);
        chip->ecc.calculate(mtd, buf + i * eccsize, ecc_calc + i * eccbytes);
    }
    chip->read_buf(mtd, chip->oob_poi, (int)mtd->oobsize);
    collect_stored_ecc(chip, 0, chip->ecc.total);

    unsigned int max_bitflips = 0;
    for (int i = 0; i < eccsteps; i++) {
        int stat = chip->ecc.correct(mtd, buf + i * eccsize, chip->buffers->ecccode + i * eccbytes,
                                     ecc_calc + i * eccbytes);
        max_bitflips = account_step(mtd, stat, max_bitflips);
    }
    return (int)max_bitflips;
}

// Fetching OOB first makes the stored ECC available while data streams in, so each step is
// corrected before the next is read.
int nand_read_page_hwecc_oob_first(mtd_info* mtd, nand_chip_info* chip, u8* buf, int, int page)
{
    const int eccsize = chip->ecc.size, eccbytes = chip->ecc.bytes, eccsteps = chip->ecc.steps;
    u8* ecc_calc = chip->buffers->ecccalc;

    chip->command(mtd, NAND_CMD_READOOB, 0, page);
    chip->read_buf(mtd, chip->oob_poi, (int)mtd->oobsize);
    // Moves the chip back from the OOB area to column 0 of the same page; otherwise the loop would
    // read the wrong bytes.
    chip->command(mtd, NAND_CMD_READ0, 0, page);
    collect_stored_ecc(chip, 0, chip->ecc.total);

    unsigned int max_bitflips = 0;
    for (int i = 0; i < eccsteps; i++) {
        chip->ecc.hwctl(mtd, NAND_ECC_READ);
        chip->read_buf(mtd, buf + i * eccsize, eccsize);
        chip->ecc.calculate(mtd, buf + i * eccsize, ecc_calc + i * eccbytes);
        // No calculated ECC is handed over, so the driver's correct hook must manage with the
        // stored bytes and its engine's own state.
        int stat = chip->ecc.correct(mtd, buf + i * eccsize, chip->buffers->ecccode + i * eccbytes, nullptr);
        max_bitflips = account_step(mtd, stat, max_bitflips);
    }
    return (int)max_bitflips;
}

// Consumes the page strictly in chip order: data, prepad, ECC, postpad. The oob pointer must
// advance past every piece, since correct is given the ECC bytes at their place in oob_poi.
int nand_read_page_syndrome(mtd_info* mtd, nand_chip_info* chip, u8* buf, int, int)
{
    const int eccsize = chip->ecc.size, eccbytes = chip->ecc.bytes;
    u8* oob = chip->oob_poi;
    unsigned int max_bitflips = 0;

    for (int steps = chip->ecc.steps; steps > 0; steps--, buf += eccsize) {
        chip->ecc.hwctl(mtd, NAND_ECC_READ);
        chip->read_buf(mtd, buf, eccsize);
        if (chip->ecc.prepad) {
            chip->read_buf(mtd, oob, chip->ecc.prepad);
            oob += chip->ecc.prepad;
        }
        // The engine switches mode before the ECC bytes pass, so that it takes them in as a
        // syndrome rather than as more data.
        chip->ecc.hwctl(mtd, NAND_ECC_READSYN);
        chip->read_buf(mtd, oob, eccbytes);
        int stat = chip->ecc.correct(mtd, buf, oob, nullptr);
        max_bitflips = account_step(mtd, stat, max_bitflips);
        oob += eccbytes;
        if (chip->ecc.postpad) {
            chip->read_buf(mtd, oob, chip->ecc.postpad);
            oob += chip->ecc.postpad;
        }
    }
    int i = (int)mtd->oobsize - (int)(oob - chip->oob_poi);
    if (i)
        chip->read_buf(mtd, oob, i);
    return (int)max_bitflips;
}

int nand_write_page_swecc(mtd_info* mtd, nand_chip_info* chip, const u8* buf, int oob_required)
{
    const int eccsize = chip->ecc.size, eccbytes = chip->ecc.bytes, eccsteps = chip->ecc.steps;
    u8* ecc_calc = chip->buffers->ecccalc;
    for (int i = 0; i < eccsteps; i++)
        chip->ecc.calculate(mtd, buf + i * eccsize, ecc_calc + i * eccbytes);
    // Only the layout's ECC positions are overwritten; other OOB bytes the caller prepared in
    // oob_poi go out unchanged.
    for (int i = 0; i < chip->ecc.total; i++)
        chip->oob_poi[chip->ecc.layout->eccpos[i]] = ecc_calc[i];
    (void)oob_required;
    // OOB is forced on, since otherwise the new ECC would never reach the chip.
    return chip->ecc.write_page_raw(mtd, chip, buf, 1);
}

int nand_write_page_hwecc(mtd_info* mtd, nand_chip_info* chip, const u8* buf, int)
{
    const int eccsize = chip->ecc.size, eccbytes = chip->ecc.bytes, eccsteps = chip->ecc.steps;
    u8* ecc_calc = chip->buffers->ecccalc;
    for (int i = 0; i < eccsteps; i++) {
        chip->ecc.hwctl(mtd, NAND_ECC_WRITE);
        chip->write_buf(mtd, buf + i * eccsize, eccsize);
        chip->ecc.calculate(mtd, buf + i * eccsize, ecc_calc + i * eccbytes);
    }
    for (int i = 0; i < chip->ecc.total; i++)
        chip->oob_poi[chip->ecc.layout->eccpos[i]] = ecc_calc[i];
    // Must come last: oob_poi is complete only once every step's ECC has been collected.
    chip->write_buf(mtd, chip->oob_poi, (int)mtd->oobsize);
    return 0;
}

int nand_write_page_syndrome(mtd_info* mtd, nand_chip_info* chip, const u8* buf, int)
{
    const int eccsize = chip->ecc.size, eccbytes = chip->ecc.bytes;
    u8* oob = chip->oob_poi;
    for (int steps = chip->ecc.steps; steps > 0; steps--, buf += eccsize) {
        chip->ecc.hwctl(mtd, NAND_ECC_WRITE);
        chip->write_buf(mtd, buf, eccsize);
        if (chip->ecc.prepad) {
            chip->write_buf(mtd, oob, chip->ecc.prepad);
            oob += chip->ecc.prepad;
        }
        // The result lands directly in oob_poi, replacing what was there, and is sent at once
        // because the next bytes on the chip are this step's ECC.
        chip->ecc.calculate(mtd, buf, oob);
        chip->write_buf(mtd, oob, eccbytes);
        oob += eccbytes;
        if (chip->ecc.postpad) {
            chip->write_buf(mtd, oob, chip->ecc.postpad);
            oob += chip->ecc.postpad;
        }
    }
    int i = (int)mtd->oobsize - (int)(oob - chip->oob_poi);
    if (i)
        chip->write_buf(mtd, oob, i);
    return 0;
}

int nand_read_oob_std(mtd_info* mtd, nand_chip_info* chip, int page)
{
    chip->command(mtd, NAND_CMD_READOOB, 0, page);
    chip->read_buf(mtd, chip->oob_poi, (int)mtd->oobsize);
    return 0;
}

// Programs OOB alone by starting the write at the column just past the data, then reports a failed
// chip status as -EIO.
int nand_write_oob_std(mtd_info* mtd, nand_chip_info* chip, int page)
{
    chip->command(mtd, NAND_CMD_SEQIN, (int)mtd->writesize, page);
    chip->write_buf(mtd, chip->oob_poi, (int)mtd->oobsize);
    chip->command(mtd, NAND_CMD_PAGEPROG, -1, -1);
    return (chip->wait(mtd, chip) & NAND_STATUS_FAIL) ? -EIO : 0;
}

// Collects the OOB pieces lying between data steps into one contiguous run in oob_poi, skipping
// the data by moving the column.
int nand_read_oob_syndrome(mtd_info* mtd, nand_chip_info* chip, int page)
{
    const int chunk = chip->ecc.bytes + chip->ecc.prepad + chip->ecc.postpad;
    const int eccsize = chip->ecc.size;
    u8* bufpoi = chip->oob_poi;
    int length = (int)mtd->oobsize;

    chip->command(mtd, NAND_CMD_READ0, eccsize, page);
    for (int i = 0; i < chip->ecc.steps; i++) {
        if (i) {
            // With 512-byte steps and 16-byte chunks, the pieces start at columns 512, 1040 and
            // 1568. Larger pages can move the column within the open page, while small ones need a
            // fresh read command.
            int pos = eccsize + i * (eccsize + chunk);
            if (mtd->writesize > 512)
                chip->command(mtd, NAND_CMD_RNDOUT, pos, -1);
            else
                chip->command(mtd, NAND_CMD_READ0, pos, page);
        }
        // Limits the last piece to what remains, so oob_poi is never filled beyond oobsize.
        int toread = min_t(int, length, chunk);
        chip->read_buf(mtd, bufpoi, toread);
        bufpoi += toread;
        length -= toread;
    }
    if (length > 0)
        chip->read_buf(mtd, bufpoi, length);
    return 0;
}

int nand_write_oob_syndrome(mtd_info* mtd, nand_chip_info* chip, int page)
{
    const int chunk = chip->ecc.bytes + chip->ecc.prepad + chip->ecc.postpad;
    const int eccsize = chip->ecc.size, steps = chip->ecc.steps;
    u8* bufpoi = chip->oob_poi;
    int length = (int)mtd->oobsize;

    // Without pads the chunks hold nothing but ECC, so writing starts behind the last one. Four
    // steps of 512 + 16 bytes give column 2112.
    int pos = (!chip->ecc.prepad && !chip->ecc.postpad) ? steps * (eccsize + chunk) : eccsize;
    chip->command(mtd, NAND_CMD_SEQIN, pos, page);
    for (int i = 0; i < steps; i++) {
        // True only in the case without pads, where it ends the loop at once. Later positions stay
        // below this value, for example at most 2096 against 2112.
        if (pos == steps * (eccsize + chunk))
            break;
        if (i) {
            if (mtd->writesize <= 512) {
                // Small pages skip over the data by sending 0xff, which leaves NAND cells
                // unchanged when programmed. A 512-byte step takes 128 writes of 4 bytes, and the
                // minimum handles a shorter tail.
                static constexpr u8 fill[4] = {0xff, 0xff, 0xff, 0xff};
                for (int len = eccsize; len > 0; len -= 4)
                    chip->write_buf(mtd, fill, min_t(int, len, 4));
            } else {
                pos = eccsize + i * (eccsize + chunk);
                chip->command(mtd, NAND_CMD_RNDIN, pos, -1);
            }
        }
        int len = min_t(int, length, chunk);
        chip->write_buf(mtd, bufpoi, len);
        bufpoi += len;
        length -= len;
    }
    if (length > 0)
        chip->write_buf(mtd, bufpoi, length);
    // Nothing reaches the array until this command, so all the pieces above are programmed in one
    // operation with a single status.
    chip->command(mtd, NAND_CMD_PAGEPROG, -1, -1);
    return (chip->wait(mtd, chip) & NAND_STATUS_FAIL) ? -EIO : 0;
}

}  // extern "C"

// Modules outside this layer can install the raw methods as hooks, so changing their signatures
// affects those modules too.
EXPORT_SYMBOL(nand_read_page_raw);
EXPORT_SYMBOL(nand_write_page_raw);
