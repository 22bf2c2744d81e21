// Firmware requests answered from the files the test image carries.
#include <drelm/capability.h>
#include <drelm/completion.h>
#include <drelm/cred.h>
#include <drelm/errno.h>
#include <drelm/firmware.h>
#include <drelm/gfp.h>
#include <drelm/kmod.h>
#include <drelm/ktest.h>
#include <drelm/mount.h>
#include <drelm/string.h>
#include <drelm/timer.h>
#include "../fs/fs_test_util.h"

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

namespace {

// A request nobody can answer from a file, served by hand through its
// fallback device the way a user-space helper would.
struct fallback_request {
    completion done;
    const firmware* fw;
};

void fallback_done(const firmware* fw, void* context)
{
    auto* r = static_cast<fallback_request*>(context);
    r->fw = fw;
    complete(&r->done);
}

long sys_file_write(const char* path, const char* text)
{
    kernel_ds_guard ds;
    long fd = sys_open(path, O_WRONLY, 0);
    if (fd < 0)
        return fd;
    long n = sys_write(fd, text, strlen(text));
    sys_close(fd);
    fs_settle();
    return n;
}

// Waits for the fallback device of the name to appear; whether it did.
bool device_appears(const char* name)
{
    char path[96];
    snprintf(path, sizeof(path), "/sys/class/firmware/%s/loading", name);
    for (int i = 0; i < 200; i++) {
        kernel_ds_guard ds;
        char buf[8];
        if (fs_read_file(path, buf, sizeof(buf)) >= 0)
            return true;
        msleep(10);
    }
    return false;
}

struct fallback_step {
    const char* file;  // "loading" or "data"
    const char* text;
    bool without_rawio = false;  // written by a task lacking the raw-I/O capability
};

struct fallback_case {
    const char* what;
    fallback_step steps[5];
    const char* want;  // the image, or none for a failed request
};

const fallback_case fallback_cases[] = {
    {"load, data, done", {{"loading", "1"}, {"data", "from-helper"}, {"loading", "0"}}, "from-helper"},
    {"done without data", {{"loading", "1"}, {"loading", "0"}}, nullptr},
    {"done without a load", {{"loading", "0"}}, nullptr},
    {"a new load discards the old data",
     {{"loading", "1"}, {"data", "first-try"}, {"loading", "1"}, {"data", "second"}, {"loading", "0"}},
     "second"},
    {"abort", {{"loading", "1"}, {"data", "partial"}, {"loading", "-1"}}, nullptr},
    {"data needs raw I/O", {{"loading", "1"}, {"data", "refused", true}, {"loading", "0"}}, nullptr},
};

}  // namespace

KTEST_STAGE(KTEST_LATE, firmware, user_space_fallback)
{
    {
        kernel_ds_guard ds;
        sys_mkdir("/sys", 0755);
        KASSERT_EQ(sys_mount("sysfs", "/sys", "sysfs", 0, nullptr), 0);
    }
    int old = loading_timeout;
    // Long enough for the steps, short enough that a lost request ends.
    loading_timeout = 30;
    for (const fallback_case& c : fallback_cases) {
        fallback_request a, b;
        init_completion(&a.done);
        init_completion(&b.done);
        a.fw = b.fw = (const firmware*)1;
        KEXPECT_EQ(request_firmware_nowait(nullptr, true, "helper.bin", nullptr, GFP_KERNEL, &a, fallback_done), 0);
        if (!device_appears("helper.bin")) {
            ktest_fail(__ktest, __FILE__, __LINE__, "%s: no fallback device", c.what);
            wait_for_completion(&a.done);
            release_firmware(a.fw);
            continue;
        }
        // A second request for the name shares the load in progress.
        KEXPECT_EQ(request_firmware_nowait(nullptr, true, "helper.bin", nullptr, GFP_KERNEL, &b, fallback_done), 0);
        msleep(50);
        for (const fallback_step& st : c.steps) {
            if (!st.file)
                break;
            char path[96];
            snprintf(path, sizeof(path), "/sys/class/firmware/helper.bin/%s", st.file);
            long want = (long)strlen(st.text);
            const cred* old_cred = nullptr;
            cred* unpriv = nullptr;
            if (st.without_rawio) {
                unpriv = prepare_creds();
                KASSERT_TRUE(unpriv != nullptr);
                cap_lower(unpriv->caps_effective, CAP_SYS_RAWIO);
                old_cred = override_creds(unpriv);
                want = -EPERM;
            }
            long n = sys_file_write(path, st.text);
            if (unpriv) {
                revert_creds(old_cred);
                put_cred(unpriv);
            }
            if (n != want)
                ktest_fail(__ktest, __FILE__, __LINE__, "%s: %s <- %s: %ld", c.what, st.file, st.text, n);
        }
        wait_for_completion(&a.done);
        wait_for_completion(&b.done);
        if (c.want) {
            if (!image_is(a.fw, c.want) || !image_is(b.fw, c.want))
                ktest_fail(__ktest, __FILE__, __LINE__, "%s: wrong image", c.what);
            KEXPECT_TRUE(a.fw && b.fw && a.fw->data == b.fw->data);
        } else if (a.fw || b.fw) {
            ktest_fail(__ktest, __FILE__, __LINE__, "%s: an image where none was loaded", c.what);
        }
        release_firmware(a.fw);
        release_firmware(b.fw);
    }
    loading_timeout = old;
    kernel_ds_guard ds;
    sys_umount("/sys", 0);
}
