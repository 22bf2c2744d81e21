// Power cuts during a write load: for every chosen cut point the load runs
// on a saved image until the flash loses power after that many programs
// and erases, and the next attach must succeed and find every LEB in a
// state the operations allow: complete ones exactly, the interrupted one
// old or new (atomic changes) or partly written (plain writes).
#define MODULE_PARAM_PREFIX "ktubi."

#include "ubi_fixture.h"

#include <drelm/err.h>
#include <drelm/errno.h>
#include <drelm/kernel.h>
#include <drelm/moduleparam.h>
#include <drelm/slab.h>
#include <drelm/string.h>
#include <drelm/vmalloc.h>

namespace {

constexpr int LEB = 15360;
constexpr int NR_LEBS = 12;

// Cut points are taken every cut_stride operations; 0 chooses a stride
// that gives about three dozen.
int cut_stride;
module_param(cut_stride, int, 0);

// What a LEB may hold: data of a seed over the first `len` bytes, 0xFF
// after; seed 0 is an erased LEB.
struct content {
    u32 seed;
    int len;
};

u8 byte_of(u32 seed, int i) { return (u8)((seed * 2654435761u + i * 40503u) >> 13); }

void fill(char* buf, content c)
{
    for (int i = 0; i < LEB; i++)
        buf[i] = c.seed && i < c.len ? (char)byte_of(c.seed, i) : (char)0xFF;
}

bool matches(const char* buf, content c)
{
    for (int i = 0; i < LEB; i++)
        if ((u8)buf[i] != (c.seed && i < c.len ? byte_of(c.seed, i) : 0xFF))
            return false;
    return true;
}

// The states a LEB may be found in after a cut.
struct leb_model {
    content cand[4];
    int n;
    void set(content c)
    {
        cand[0] = c;
        n = 1;
    }
    void add(content c)
    {
        if (n < 4)
            cand[n++] = c;
    }
};

enum op_kind { WRITE_FIRST_HALF, WRITE_SECOND_HALF, WRITE_FULL, CHANGE, UNMAP };

struct op {
    op_kind kind;
    int lnum;
    u32 seed;
};

// The load: fresh writes in two steps, full writes, atomic changes of one
// LEB over and over, unmaps and rewrites of unmapped LEBs.
const op load[] = {
    {WRITE_FULL, 0, 11},       {WRITE_FIRST_HALF, 1, 12}, {WRITE_SECOND_HALF, 1, 12}, {CHANGE, 2, 13},
    {WRITE_FULL, 3, 14},       {CHANGE, 2, 15},           {UNMAP, 0, 0},              {WRITE_FULL, 4, 16},
    {CHANGE, 2, 17},           {WRITE_FULL, 0, 18},       {WRITE_FIRST_HALF, 5, 19},  {UNMAP, 3, 0},
    {CHANGE, 6, 20},           {WRITE_SECOND_HALF, 5, 19}, {CHANGE, 2, 21},           {WRITE_FULL, 7, 22},
    {UNMAP, 4, 0},             {CHANGE, 4, 23},           {WRITE_FULL, 8, 24},        {CHANGE, 0, 25},
    {WRITE_FULL, 9, 26},       {UNMAP, 7, 0},             {CHANGE, 10, 27},           {WRITE_FULL, 11, 28},
};

// Runs the load against the model until an operation fails; returns the
// index of the failed operation or the count when all succeeded.
int run_load(ubi_volume_desc* d, leb_model* model, char* buf, leb_model* in_flight)
{
    for (int i = 0; i < (int)ARRAY_SIZE(load); i++) {
        const op& o = load[i];
        leb_model& m = model[o.lnum];
        leb_model before = m;
        content after = {o.seed, LEB};
        int err;

        switch (o.kind) {
        case WRITE_FIRST_HALF:
            fill(buf, after);
            after.len = LEB / 2;
            err = ubi_leb_write(d, o.lnum, buf, 0, LEB / 2);
            break;
        case WRITE_SECOND_HALF:
            fill(buf, after);
            err = ubi_leb_write(d, o.lnum, buf + LEB / 2, LEB / 2, LEB / 2);
            break;
        case WRITE_FULL:
            fill(buf, after);
            err = ubi_leb_write(d, o.lnum, buf, 0, LEB);
            break;
        case CHANGE:
            fill(buf, after);
            err = ubi_leb_change(d, o.lnum, buf, LEB);
            break;
        case UNMAP:
        default:
            after = {0, 0};
            err = ubi_leb_unmap(d, o.lnum);
            break;
        }

        if (err) {
            // Either state, or anything a partial write leaves.
            *in_flight = before;
            in_flight->add(after);
            return i;
        }

        if (o.kind == UNMAP) {
            // The PEB may not be erased yet: the old data can come back.
            m.add(after);
        } else if (o.kind == WRITE_SECOND_HALF) {
            m.set(after);
        } else {
            m.set(after);
        }
    }
    return ARRAY_SIZE(load);
}

// Whether a LEB read after the cut is one of its states, or for the
// operation that was cut, a partly written version of it.
bool acceptable(const char* buf, const leb_model& m, const op* cut_op, int lnum)
{
    for (int i = 0; i < m.n; i++)
        if (matches(buf, m.cand[i]))
            return true;
    if (!cut_op || cut_op->lnum != lnum || cut_op->kind == UNMAP)
        return false;
    if (cut_op->kind == CHANGE) {
        bool was_erased = false;
        for (int i = 0; i < m.n; i++)
            was_erased |= m.cand[i].seed == 0;
        if (!was_erased)
            return false;
    }
    // A cut write: the written range holds new bytes or 0xFF, the rest
    // what was there. An atomic change of an unmapped LEB has no old copy
    // to fall back to, and the scan judges copies only against each other.
    int from = cut_op->kind == WRITE_SECOND_HALF ? LEB / 2 : 0;
    int to = cut_op->kind == WRITE_FIRST_HALF ? LEB / 2 : LEB;
    for (int i = from; i < to; i++)
        if ((u8)buf[i] != 0xFF && (u8)buf[i] != byte_of(cut_op->seed, i))
            return false;
    for (int i = to; i < LEB; i++)
        if ((u8)buf[i] != 0xFF)
            return false;
    if (from > 0) {
        for (int i = 0; i < from; i++)
            if ((u8)buf[i] != byte_of(cut_op->seed, i))
                return false;
    }
    return true;
}

}  // namespace

KTEST_STAGE(KTEST_LATE, ubi_powercut, attach_survives_every_cut)
{
    fix_guard g;
    KASSERT_EQ(g.err, 0);
    KASSERT_TRUE(fix_attach(&g.f) >= 0);
    KASSERT_EQ(fix_add_volume(&g.f, 0, "load", NR_LEBS), 0);
    KASSERT_EQ(ubi_wl_flush(fix_ubi(&g.f), -1, -1), 0);
    KASSERT_EQ(fix_detach(&g.f), 0);
    ramflash_snapshot snap(g.f.rf);
    KASSERT_TRUE(snap.ok());

    char* buf = static_cast<char*>(vmalloc(LEB));
    char* back = static_cast<char*>(vmalloc(LEB));
    leb_model model[NR_LEBS], in_flight;

    // A run without a cut counts the programs and erases of the load.
    for (auto& m : model)
        m.set({0, 0});
    KASSERT_TRUE(fix_attach(&g.f) >= 0);
    ubi_volume_desc* d = ubi_open_volume(g.f.ubi_num, 0, UBI_READWRITE);
    KASSERT_TRUE(!IS_ERR(d));
    u32 ops0 = g.f.rf->writes + g.f.rf->erases;
    KASSERT_EQ(run_load(d, model, buf, &in_flight), (int)ARRAY_SIZE(load));
    KASSERT_EQ(ubi_wl_flush(fix_ubi(&g.f), -1, -1), 0);
    long total = g.f.rf->writes + g.f.rf->erases - ops0;
    ubi_close_volume(d);
    KASSERT_EQ(fix_detach(&g.f), 0);

    long stride = cut_stride > 0 ? cut_stride : total / 36 + 1;
    int points = 0, refused = 0;
    for (long cut = 0; cut <= total; cut += stride, points++) {
        snap.restore(g.f.rf);
        for (auto& m : model)
            m.set({0, 0});
        in_flight.n = 0;
        if (!KEXPECT_TRUE(fix_attach(&g.f) >= 0))
            break;
        d = ubi_open_volume(g.f.ubi_num, 0, UBI_READWRITE);
        KASSERT_TRUE(!IS_ERR(d));

        g.f.rf->ops_left = cut;
        int failed = run_load(d, model, buf, &in_flight);
        const op* cut_op = failed < (int)ARRAY_SIZE(load) ? &load[failed] : nullptr;
        ubi_wl_flush(fix_ubi(&g.f), -1, -1);
        ubi_close_volume(d);
        KASSERT_EQ(fix_detach(&g.f), 0);
        ramflash_power_on(g.f.rf);

        // Power is back: the image must attach and hold a valid state.
        int num = fix_attach(&g.f);
        if (num < 0) {
            refused++;
            ktest_fail(__ktest, __FILE__, __LINE__, "cut %ld: attach failed with %d", cut, num);
            continue;
        }
        d = ubi_open_volume(num, 0, UBI_READWRITE);
        KASSERT_TRUE(!IS_ERR(d));
        for (int l = 0; l < NR_LEBS; l++) {
            KEXPECT_EQ(ubi_leb_read(d, l, back, 0, LEB, 0), 0);
            const leb_model& m = cut_op && cut_op->lnum == l ? in_flight : model[l];
            if (!acceptable(back, m, cut_op, l))
                ktest_fail(__ktest, __FILE__, __LINE__, "cut %ld: LEB %d holds an impossible state", cut, l);
        }
        // And it works again.
        fill(buf, {99, LEB});
        KEXPECT_EQ(ubi_leb_change(d, 1, buf, LEB), 0);
        KEXPECT_EQ(ubi_leb_read(d, 1, back, 0, LEB, 0), 0);
        KEXPECT_TRUE(matches(back, {99, LEB}));
        ubi_close_volume(d);
        KEXPECT_EQ(fix_detach(&g.f), 0);
    }
    printk(KERN_INFO "ubi power cut: %d cut points of %ld operations, %d refused\n", points, total, refused);
    vfree(buf);
    vfree(back);
}
