// FAT's internal rules that need no volume: DOS date and time words both
// ways (the limits of the format, leap years, time zones), the short-name
// checksum, and the error reactions of errors=continue and remount-ro.
#include <drelm/fs.h>
#include <drelm/ktest.h>
#include <drelm/string.h>
#include <drelm/time.h>

#include "../../../fs/fat/fat.h"

namespace {

struct unix2fat_case {
    long secs;
    u16 time, date;
    u8 cs;
};

// 2010-06-15 12:34:56 and :57 (the odd second goes into the hundredths),
// 1979 clamped to 1980-01-01 00:00:00, and the last representable moment.
constexpr unix2fat_case unix2fat_cases[] = {
    {1276605296, (12 << 11) | (34 << 5) | 28, (30 << 9) | (6 << 5) | 15, 0},
    {1276605297, (12 << 11) | (34 << 5) | 28, (30 << 9) | (6 << 5) | 15, 100},
    {300000000, 0, 0x0021, 0},
    {315532800, 0, 0x0021, 0},
    {0x7fffffff, (3 << 11) | (14 << 5) | 3, (58 << 9) | (1 << 5) | 19, 100},
};

fat_sb_info* utc_volume()
{
    static fat_sb_info sbi;
    memset(&sbi, 0, sizeof sbi);
    sbi.options.tz_fixed = 1;
    return &sbi;
}

}  // namespace

KTEST(fat, unix_seconds_become_dos_words)
{
    fat_sb_info* sbi = utc_volume();
    for (const unix2fat_case& c : unix2fat_cases) {
        timespec ts = {c.secs, 0};
        __le16 time, date;
        u8 cs = 0xAA;
        fat_time_unix2fat(sbi, &ts, &time, &date, &cs);
        KEXPECT_EQ(le16_to_cpu(time), c.time);
        KEXPECT_EQ(le16_to_cpu(date), c.date);
        KEXPECT_EQ(cs, c.cs);
    }
    // A time offset moves the words, not the seconds given.
    sbi->options.time_offset = 60;
    timespec ts = {1276605296, 0};
    __le16 time, date;
    fat_time_unix2fat(sbi, &ts, &time, &date, nullptr);
    KEXPECT_EQ(le16_to_cpu(time), (13 << 11) | (34 << 5) | 28);
}

KTEST(fat, dos_words_become_unix_seconds)
{
    fat_sb_info* sbi = utc_volume();
    struct {
        u16 time, date;
        u8 cs;
        long secs, nsec;
    } const cases[] = {
        {(12 << 11) | (34 << 5) | 28, (30 << 9) | (6 << 5) | 15, 0, 1276605296, 0},
        {(12 << 11) | (34 << 5) | 28, (30 << 9) | (6 << 5) | 15, 155, 1276605297, 550000000},
        {0, 0x0021, 0, 315532800, 0},
        // A month or day of 0 counts as 1; months 13-15 add no month days
        // (only 1980's leap day, being past February).
        {0, 0, 0, 315532800, 0},
        {0, (0 << 9) | (13 << 5) | 1, 0, 315532800 + 86400, 0},
        // 2100 is no leap year, 2096 is (seconds past 2038 wrap in 32 bits).
        {0, (120 << 9) | (3 << 5) | 1, 0, (long)(u32)4107542400u, 0},
        {0, (116 << 9) | (3 << 5) | 1, 0, (long)(u32)3981398400u, 0},
    };
    for (const auto& c : cases) {
        timespec ts;
        fat_time_fat2unix(sbi, &ts, cpu_to_le16(c.time), cpu_to_le16(c.date), c.cs);
        KEXPECT_EQ(ts.tv_sec, c.secs);
        KEXPECT_EQ(ts.tv_nsec, c.nsec);
    }
}

KTEST(fat, short_name_checksum)
{
    // The 8-bit rotate-and-add over the 11 stored bytes.
    KEXPECT_EQ(fat_checksum(reinterpret_cast<const u8*>("README  TXT")), 0x73);
    KEXPECT_EQ(fat_checksum(reinterpret_cast<const u8*>("A_B~1   TXT")), 0x9d);
}

KTEST_STAGE(KTEST_LATE, fat, errors_option_reactions)
{
    static super_block sb;
    static fat_sb_info sbi;
    memset(&sb, 0, sizeof sb);
    memset(&sbi, 0, sizeof sbi);
    sb.s_fs_info = &sbi;
    strcpy(sb.s_id, "ktfat0");

    sbi.options.errors = FAT_ERRORS_CONT;
    __fat_fs_error(&sb, 1, "first %s", "continue");
    KEXPECT_FALSE(sb.s_flags & MS_RDONLY);

    sbi.options.errors = FAT_ERRORS_RO;
    // A suppressed report still makes the volume read-only.
    __fat_fs_error(&sb, 0, "never printed");
    KEXPECT_TRUE(sb.s_flags & MS_RDONLY);
    __fat_fs_error(&sb, 1, "second %d", 2);
    KEXPECT_TRUE(sb.s_flags & MS_RDONLY);
    fat_msg(&sb, KERN_ERR, "bogus number of reserved sectors");
}
