// /sys/module through the file calls: a built-in parameter whose name has
// two points, and the parameter files the loader gives a loaded module.
#include "../fs/fs_test_util.h"

#include <drelm/errno.h>
#include <drelm/kobject.h>
#include <drelm/ktest.h>
#include <drelm/module.h>
#include <drelm/moduleparam.h>
#include <drelm/mount.h>

namespace {

constexpr const char* MNT = "/kt-sysmod";

int dotted_value = 41;
// "ktx.y.z": module ktx, file y.z.
const char dotted_name[] = "ktx.y.z";
const kernel_param dotted __used __section("__param") __aligned(4) = {
    dotted_name, &param_ops_int, 0644, -1, {&dotted_value}};

int count = 5;
bool flag = true;
unsigned char byte = 65;
int hidden;
char text[8] = "abc";
const kparam_string text_param = {sizeof(text), text};

const kernel_param mod_params[] = {
    {"count", &param_ops_int, 0644, -1, {&count}},
    {"flag", &param_ops_bool, 0644, -1, {&flag}},
    {"byte", &param_ops_byte, 0444, -1, {&byte}},
    {"hidden", &param_ops_int, 0, -1, {&hidden}},
    {"text", &param_ops_string, 0600, -1, {(void*)&text_param}},
};

scratch_path at(const char* rest) { return scratch_path(MNT, rest); }

long write_text(const char* path, const char* s)
{
    long fd = sys_open(path, O_WRONLY, 0);
    if (fd < 0)
        return fd;
    long n = sys_write(fd, s, strlen(s));
    sys_close(fd);
    fs_settle();
    return n;
}

void expect_file(ktest_ctx* __ktest, const char* path, const char* want)
{
    static char buf[64];
    long n = fs_read_file(path, buf, sizeof(buf));
    if (n < 0 || strcmp(buf, want))
        ktest_fail(__ktest, __FILE__, __LINE__, "%s: %ld \"%s\"", path, n, n < 0 ? "" : buf);
}

}  // namespace

KTEST_STAGE(KTEST_LATE, sysfs_module, builtin_and_loaded_parameters)
{
    kernel_ds_guard ds;
    sys_mkdir(MNT, 0755);
    KASSERT_EQ(sys_mount("sysfs", MNT, "sysfs", 0, nullptr), 0L);
    KASSERT_EQ(module_sysfs_initialized, 1);

    expect_file(__ktest, at("module/ktx/parameters/y.z"), "41\n");
    KEXPECT_EQ(write_text(at("module/ktx/parameters/y.z"), "-7"), 2L);
    KEXPECT_EQ(dotted_value, -7);

    // A loaded module's directory, as the loader makes it.
    static module mod;
    strcpy(mod.name, "kt_mod");
    kobject* kobj = module_kobject_kobj(&mod.mkobj);
    kobj->kset = module_kset;
    KASSERT_EQ(kobject_init_and_add(kobj, &module_ktype, nullptr, "%s", mod.name), 0);
    KASSERT_EQ(module_param_sysfs_setup(&mod, mod_params, ARRAY_SIZE(mod_params)), 0);

    expect_file(__ktest, at("module/kt_mod/parameters/count"), "5\n");
    expect_file(__ktest, at("module/kt_mod/parameters/flag"), "Y\n");
    expect_file(__ktest, at("module/kt_mod/parameters/byte"), "A\n");
    expect_file(__ktest, at("module/kt_mod/parameters/text"), "abc\n");
    long err;
    fs_lstat(at("module/kt_mod/parameters/hidden"), &err);
    KEXPECT_EQ(err, (long)-ENOENT);

    KEXPECT_EQ(write_text(at("module/kt_mod/parameters/count"), "0x20\n"), 5L);
    KEXPECT_EQ(count, 32);
    KEXPECT_EQ(write_text(at("module/kt_mod/parameters/flag"), "n"), 1L);
    KEXPECT_FALSE(flag);
    KEXPECT_EQ(write_text(at("module/kt_mod/parameters/text"), "too long!"), (long)-ENOSPC);
    KEXPECT_EQ(write_text(at("module/kt_mod/parameters/byte"), "1"), (long)-EACCES);

    module_param_sysfs_remove(&mod);
    KEXPECT_EQ(mod.mkobj.mp, (module_param_attrs*)nullptr);
    fs_lstat(at("module/kt_mod/parameters"), &err);
    KEXPECT_EQ(err, (long)-ENOENT);
    kobject_del(kobj);
    kobject_put(kobj);

    // A module without visible parameters gets no group.
    static module plain;
    KEXPECT_EQ(module_param_sysfs_setup(&plain, &mod_params[3], 1), 0);
    KEXPECT_EQ(plain.mkobj.mp, (module_param_attrs*)nullptr);
    sys_umount(MNT, 0);
}
