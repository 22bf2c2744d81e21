// Firmware requests answered from the files the test image carries.
#include <drelm/completion.h>
#include <drelm/errno.h>
#include <drelm/firmware.h>
#include <drelm/gfp.h>
#include <drelm/kmod.h>
#include <drelm/ktest.h>
#include <drelm/string.h>

namespace {

bool image_is(const firmware* fw, const char* text)
{
    return fw && fw->size == strlen(text) && memcmp(fw->data, text, fw->size) == 0;
}

struct search_case {
    const char* name;
    const char* want;
};

const search_case search_cases[] = {
    {"plain.bin", "firmware-one"},
    // The extra directory comes first.
    {"both.bin", "from-extra"},
    // An empty file is passed over for the next directory.
    {"skip.bin", "non-empty"},
    {"order.bin", "from-updates"},
};

}  // namespace

KTEST_STAGE(KTEST_LATE, firmware, search_order)
{
    for (const search_case& c : search_cases) {
        const firmware* fw = nullptr;
        KEXPECT_EQ(request_firmware(&fw, c.name, nullptr), 0);
        KEXPECT_TRUE(image_is(fw, c.want));
        release_firmware(fw);
    }
    KEXPECT_EQ(request_firmware(nullptr, "plain.bin", nullptr), -EINVAL);
    release_firmware(nullptr);
}

KTEST_STAGE(KTEST_LATE, firmware, shared_and_cached)
{
    const firmware *a = nullptr, *b = nullptr;
    KEXPECT_EQ(request_firmware(&a, "plain.bin", nullptr), 0);
    KEXPECT_EQ(request_firmware(&b, "plain.bin", nullptr), 0);
    KEXPECT_TRUE(a && b && a->data == b->data);
    release_firmware(a);
    KEXPECT_TRUE(image_is(b, "firmware-one"));
    release_firmware(b);

    // A cached image outlives its users until it is uncached.
    KEXPECT_EQ(cache_firmware("both.bin"), 0);
    KEXPECT_EQ(request_firmware(&a, "both.bin", nullptr), 0);
    const u8* kept = a ? a->data : nullptr;
    release_firmware(a);
    KEXPECT_EQ(request_firmware(&b, "both.bin", nullptr), 0);
    KEXPECT_TRUE(b && b->data == kept);
    release_firmware(b);
    KEXPECT_EQ(uncache_firmware("both.bin"), 0);
    KEXPECT_EQ(uncache_firmware("both.bin"), -EINVAL);
    KEXPECT_EQ(uncache_firmware("never.bin"), -EINVAL);
}

namespace {

struct nowait_result {
    completion done;
    bool ok;
};

void nowait_done(const firmware* fw, void* context)
{
    auto* r = static_cast<nowait_result*>(context);
    r->ok = image_is(fw, "firmware-one");
    release_firmware(fw);
    complete(&r->done);
}

void nowait_missing(const firmware* fw, void* context)
{
    auto* r = static_cast<nowait_result*>(context);
    r->ok = fw == nullptr;
    complete(&r->done);
}

}  // namespace

KTEST_STAGE(KTEST_LATE, firmware, background_requests)
{
    nowait_result r;
    init_completion(&r.done);
    r.ok = false;
    KEXPECT_EQ(request_firmware_nowait(nullptr, true, "plain.bin", nullptr, GFP_KERNEL, &r, nowait_done), 0);
    wait_for_completion(&r.done);
    KEXPECT_TRUE(r.ok);

    // Nobody serves the fallback device: the timeout ends the request.
    int old = loading_timeout;
    loading_timeout = 1;
    init_completion(&r.done);
    r.ok = false;
    KEXPECT_EQ(request_firmware_nowait(nullptr, true, "missing.bin", nullptr, GFP_KERNEL, &r, nowait_missing), 0);
    wait_for_completion(&r.done);
    KEXPECT_TRUE(r.ok);
    loading_timeout = old;
}

KTEST_STAGE(KTEST_LATE, firmware, missing_and_helpers_off)
{
    int old = loading_timeout;
    loading_timeout = 1;
    const firmware* fw = (const firmware*)1;
    KEXPECT_EQ(request_firmware(&fw, "missing.bin", nullptr), -ENOENT);
    KEXPECT_EQ(fw, (const firmware*)nullptr);
    loading_timeout = old;

    // With helpers off a synchronous request fails at once, file or not.
    __usermodehelper_set_disable_depth(2);
    fw = (const firmware*)1;
    KEXPECT_EQ(request_firmware(&fw, "plain.bin", nullptr), -EAGAIN);
    KEXPECT_EQ(fw, (const firmware*)nullptr);
    __usermodehelper_set_disable_depth(0);
    KEXPECT_EQ(request_firmware(&fw, "plain.bin", nullptr), 0);
    release_firmware(fw);
}
