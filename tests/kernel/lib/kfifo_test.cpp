// Ring buffers and scatter-gather tables.
#include <drelm/ktest.h>
#include <drelm/errno.h>
#include <drelm/kfifo.h>
#include <drelm/scatterlist.h>
#include <drelm/slab.h>
#include <drelm/string.h>

// Checks byte and record queues, then scatter-gather tables; the DMA test joins the two by
// describing a queue's free space as list entries. A queue has free-running in and out counters:
// their difference is the fill level and their masked values are buffer positions. Several tests
// set both counters to one value, which places an empty queue at a chosen position.
KTEST_STAGE(KTEST_CORE, kfifo, sizes_and_wrapping)
{
    kfifo f;
    // The size is rounded up to a power of two, since positions are found by masking.
    KEXPECT_EQ(kfifo_alloc(&f, 5, GFP_KERNEL), 0);
    KEXPECT_EQ(kfifo_size(&f), 8u);
    kfifo_free(&f);
    // A refused size also resets the fields, so no pointer to the buffer just freed stays behind.
    KEXPECT_EQ(kfifo_alloc(&f, 1, GFP_KERNEL), -EINVAL);
    KEXPECT_EQ(f.mask, 0u);
    KEXPECT_EQ(f.data, (void*)nullptr);
    KEXPECT_EQ(kfifo_alloc(&f, 0, GFP_KERNEL), -EINVAL);

    KASSERT_EQ(kfifo_alloc(&f, 8, GFP_KERNEL), 0);
    const u8 in[10] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    // A write that does not fit whole stores what it can, here 8 of 10 bytes, and returns that
    // count.
    KEXPECT_EQ(kfifo_in(&f, in, 10), 8u);
    KEXPECT_TRUE(kfifo_is_full(&f));
    u8 out[10];
    KEXPECT_EQ(kfifo_out(&f, out, 3), 3u);
    KEXPECT_EQ(kfifo_in(&f, in + 7, 3), 3u);  // wraps across the end
    // Peeking leaves the bytes queued, so the length is still 8 afterwards. The data starts at
    // position 3, runs to 7 and continues at 0 to 2.
    KEXPECT_EQ(kfifo_out_peek(&f, out, 10), 8u);
    const u8 expected[8] = {4, 5, 6, 7, 8, 8, 9, 10};
    KEXPECT_MEMEQ(out, expected, 8);
    KEXPECT_EQ(kfifo_len(&f), 8u);
    KEXPECT_EQ(kfifo_out(&f, out, 10), 8u);
    KEXPECT_TRUE(kfifo_is_empty(&f));

    // Counters wrapping past 2^32 keep the length right.
    f.in = f.out = 0xFFFFFFFEu;
    // in goes from 0xFFFFFFFE to 3, and the 32-bit difference 3 - 0xFFFFFFFE is still 5.
    KEXPECT_EQ(kfifo_in(&f, in, 5), 5u);
    KEXPECT_EQ(kfifo_len(&f), 5u);
    KEXPECT_EQ(kfifo_out(&f, out, 5), 5u);
    KEXPECT_MEMEQ(out, in, 5);
    kfifo_free(&f);

    // A caller's buffer whose size is no power of two is used only in part.
    static u8 buffer[12];
    // A given buffer is rounded down, 12 to 8, where kfifo_alloc rounds up: the queue must not
    // reach past memory it was handed.
    KEXPECT_EQ(kfifo_init(&f, buffer, sizeof(buffer)), 0);
    KEXPECT_EQ(kfifo_size(&f), 8u);
    __kfifo wide;
    static u32 words[16];
    // The buffer size is in bytes, but the in and out calls count elements of 4 bytes, so 3 below
    // means three words.
    KEXPECT_EQ(__kfifo_init(&wide, words, sizeof(words), 4), 0);
    const u32 w[3] = {0xdeadbeef, 1, 2};
    KEXPECT_EQ(__kfifo_in(&wide, w, 3), 3u);
    u32 r[3];
    KEXPECT_EQ(__kfifo_out(&wide, r, 3), 3u);
    KEXPECT_MEMEQ(r, w, sizeof(w));
    KEXPECT_EQ(__kfifo_init(&wide, words, sizeof(words), 0), -EINVAL);
}

KTEST_STAGE(KTEST_CORE, kfifo, records)
{
    kfifo f;
    KASSERT_EQ(kfifo_alloc(&f, 512, GFP_KERNEL), 0);
    static u8 big[300];
    for (int i = 0; i < 300; i++)
        big[i] = (u8)i;
    // A 1-byte header can state a length of at most 255, so the 300 bytes are cut. With its header
    // the record occupies 256 bytes.
    KEXPECT_EQ(__kfifo_in_r(&f, big, 300, 1), 255u);
    KEXPECT_EQ(__kfifo_len_r(&f, 1), 255u);
    KEXPECT_EQ(kfifo_len(&f), 256u);
    __kfifo_skip_r(&f, 1);
    KEXPECT_TRUE(kfifo_is_empty(&f));

    const u8 ten[10] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
    KEXPECT_EQ(__kfifo_in_r(&f, ten, 10, 1), 10u);
    KEXPECT_EQ(__kfifo_in_r(&f, ten, 3, 1), 3u);
    u8 four[4];
    KEXPECT_EQ(__kfifo_out_peek_r(&f, four, 4, 1), 4u);
    KEXPECT_EQ(__kfifo_out_r(&f, four, 4, 1), 4u);  // the other 6 bytes are dropped
    KEXPECT_MEMEQ(four, ten, 4);
    // The next call starts at the 3-byte record, which shows that the tail of the longer one is
    // not left in the queue.
    KEXPECT_EQ(__kfifo_out_r(&f, four, 4, 1), 3u);
    KEXPECT_EQ(__kfifo_out_r(&f, four, 4, 1), 0u);
    // The 99 proves that the count is written even when the queue is empty.
    unsigned int copied = 99;
    KEXPECT_EQ(__kfifo_to_user_r(&f, four, 4, &copied, 1), 0);
    KEXPECT_EQ(copied, 0u);
    kfifo_free(&f);

    // A record that does not fit changes nothing; a 2-byte header may
    // straddle the end of the buffer.
    KASSERT_EQ(kfifo_alloc(&f, 16, GFP_KERNEL), 0);
    // 15 bytes and a 2-byte header need 17 of the 16 available.
    KEXPECT_EQ(__kfifo_in_r(&f, big, 15, 2), 0u);
    KEXPECT_EQ(kfifo_len(&f), 0u);
    // Position 15 is the last of 16, so the header's second byte lands at position 0 and the data
    // follows from 1.
    f.in = f.out = 15;
    KEXPECT_EQ(__kfifo_in_r(&f, big + 20, 6, 2), 6u);
    KEXPECT_EQ(__kfifo_len_r(&f, 2), 6u);
    u8 six[6];
    KEXPECT_EQ(__kfifo_out_r(&f, six, 6, 2), 6u);
    KEXPECT_MEMEQ(six, big + 20, 6);
    kfifo_free(&f);
}

KTEST_STAGE(KTEST_CORE, kfifo, user_copies_and_dma_parts)
{
    kfifo f;
    KASSERT_EQ(kfifo_alloc(&f, 8192, GFP_KERNEL), 0);
    // At start-up every address passes the user-access check.
    static const char text[] = "abcdefgh";
    unsigned int copied = 0;
    // The return value tells success or failure; the number of bytes moved comes back through
    // copied.
    KEXPECT_EQ(__kfifo_from_user(&f, text, 8, &copied), 0);
    KEXPECT_EQ(copied, 8u);
    char back[8];
    KEXPECT_EQ(__kfifo_to_user(&f, back, 8, &copied), 0);
    KEXPECT_EQ(copied, 8u);
    KEXPECT_MEMEQ(back, text, 8);

    // Free space that wraps yields one entry per part.
    f.in = f.out = 8000;
    scatterlist sg[4];
    sg_init_table(sg, 4);
    // From 8000 there are 192 bytes to the end of the buffer, and the other 208 come from its
    // start. A part may be split further, so the check is on the total of 400.
    unsigned int n = __kfifo_dma_in_prepare(&f, sg, 4, 400);
    KEXPECT_GE(n, 2u);
    KEXPECT_EQ(sg[0].length + (n > 1 ? sg[1].length : 0) + (n > 2 ? sg[2].length : 0), 400u);
    kfifo_free(&f);
}

KTEST_STAGE(KTEST_CORE, scatterlist, tables_and_iterators)
{
    scatterlist sg[4];
    // Setting up the table marks its last entry as the end, and sg_next and sg_nents rely on that
    // mark.
    sg_init_table(sg, 4);
    KEXPECT_FALSE(sg_is_last(&sg[2]));
    KEXPECT_TRUE(sg_is_last(&sg[3]));
    KEXPECT_EQ(sg_nents(sg), 4);
    KEXPECT_EQ(sg_next(&sg[3]), (scatterlist*)nullptr);
    KEXPECT_EQ(sg_last(sg, 4), &sg[3]);
    KEXPECT_EQ(sg_nents(nullptr), 0);

    sg_table table;
    // 256 entries are the most a table can have, as they fill one page; 257 is refused below.
    KEXPECT_EQ(sg_alloc_table(&table, 256, GFP_KERNEL), 0);
    KEXPECT_EQ(table.orig_nents, 256u);
    KEXPECT_TRUE(((unsigned long)table.sgl & (PAGE_SIZE - 1)) == 0);  // one whole page
    sg_free_table(&table);
    KEXPECT_EQ(table.sgl, (scatterlist*)nullptr);
    // A known pointer is planted here to show that a refused allocation does not touch it.
    table.sgl = sg;
    KEXPECT_EQ(sg_alloc_table(&table, 257, GFP_KERNEL), -EINVAL);
    KEXPECT_EQ(table.sgl, (scatterlist*)sg);  // untouched

    // A buffer 16 bytes before a page boundary.
    char* page_buf = static_cast<char*>(kmalloc(2 * PAGE_SIZE, GFP_KERNEL));
    KASSERT_NE(page_buf, (char*)nullptr);
    char* start = reinterpret_cast<char*>(PAGE_ALIGN((unsigned long)page_buf) + PAGE_SIZE - 16);
    // The buffer need not begin on a page boundary. If it begins just after one, 200 bytes from
    // start would run past its end, and the boundary one page earlier is used.
    if ((unsigned long)start + 200 > (unsigned long)page_buf + 2 * PAGE_SIZE)
        start -= PAGE_SIZE;
    scatterlist one;
    sg_init_one(&one, start, 200);
    KEXPECT_EQ(one.offset, 4080u);

    // The page iterator over offset 4080 and length 200 visits two pages.
    sg_page_iter piter;
    __sg_page_iter_start(&piter, &one, 1, 0);
    int pages = 0;
    while (__sg_page_iter_next(&piter))
        pages++;
    KEXPECT_EQ(pages, 2);

    // Zeroing first makes the comparison below depend on the copy.
    memset(start, 0, 200);
    static char source[1000];
    for (int i = 0; i < 1000; i++)
        source[i] = (char)i;
    // The copy stops at the shorter side: 200 bytes of list here, 10 bytes of buffer in the next
    // copy.
    KEXPECT_EQ(sg_copy_from_buffer(&one, 1, source, 1000), 200u);
    KEXPECT_MEMEQ(start, source, 200);
    char dest[10];
    KEXPECT_EQ(sg_copy_to_buffer(&one, 1, dest, 10), 10u);
    KEXPECT_MEMEQ(dest, source, 10);
    kfree(page_buf);
}

KTEST_STAGE(KTEST_CORE, scatterlist, runs_of_pages)
{
    // Frame numbers 10, 11, 12, 20 with offset 100 and 14,000 bytes.
    page* pages[4] = {pfn_to_page(10), pfn_to_page(11), pfn_to_page(12), pfn_to_page(20)};
    sg_table table;
    // Frames 10 to 12 are adjacent and merge into one entry of 3 * 4096 - 100 = 12188 bytes. Frame
    // 20 starts a second one at offset 0 with the remaining 14000 - 12188 = 1812.
    KASSERT_EQ(sg_alloc_table_from_pages(&table, pages, 4, 100, 14000, GFP_KERNEL), 0);
    KEXPECT_EQ(table.orig_nents, 2u);
    KEXPECT_EQ(sg_page(&table.sgl[0]), pages[0]);
    KEXPECT_EQ(table.sgl[0].offset, 100u);
    KEXPECT_EQ(table.sgl[0].length, 12188u);
    KEXPECT_EQ(sg_page(&table.sgl[1]), pages[3]);
    KEXPECT_EQ(table.sgl[1].offset, 0u);
    KEXPECT_EQ(table.sgl[1].length, 1812u);
    sg_free_table(&table);
}
