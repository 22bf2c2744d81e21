// Attribute containers and transport classes on a device of their own:
// class devices per matching container, the hooks in the users' order, a
// container that cannot go while it has class devices, and an anonymous
// transport class that never makes class devices.
#include <drelm/ktest.h>
#include <drelm/device.h>
#include <drelm/slab.h>
#include <drelm/string.h>
#include <drelm/sysfs.h>
#include <drelm/sprintf.h>
#include <drelm/transport_class.h>

namespace {

struct hook_counts {
    int setup, configure, remove;
    int null_cdev;
};
hook_counts counts[3];

template <int N>
int count_setup(transport_container*, device*, device* cdev)
{
    counts[N].setup++;
    counts[N].null_cdev += cdev == nullptr;
    return 0;
}
template <int N>
int count_configure(transport_container*, device*, device* cdev)
{
    counts[N].configure++;
    counts[N].null_cdev += cdev == nullptr;
    return 0;
}
template <int N>
int count_remove(transport_container*, device*, device* cdev)
{
    counts[N].remove++;
    counts[N].null_cdev += cdev == nullptr;
    return 0;
}

int match_kt(attribute_container*, device* dev) { return strncmp(dev_name(dev), "kt-tdev", 7) == 0; }

ssize_t speed_show(device*, device_attribute*, char* buf) { return snprintf(buf, 16, "1.5 Gbps\n"); }
device_attribute dev_attr_speed = __ATTR(speed, 0444, speed_show, nullptr);
device_attribute* a_attrs[] = {&dev_attr_speed, nullptr};

transport_class tc_a = {{.name = "kt_ta"}, count_setup<0>, count_configure<0>, count_remove<0>};
transport_class tc_b = {{.name = "kt_tb"}, count_setup<1>, count_configure<1>, count_remove<1>};
transport_container cont_a;
transport_container cont_b;
anon_transport_class anon = {{{.name = "kt_tanon"}, nullptr, count_configure<2>, nullptr}, {}};

void release_dev(device* dev) { kfree(dev); }

}  // namespace

KTEST_STAGE(KTEST_LATE, transport_class, containers_and_hooks)
{
    memset(counts, 0, sizeof(counts));
    cont_a = {};
    cont_a.ac.cls = &tc_a.cls;
    cont_a.ac.attrs = a_attrs;
    cont_a.ac.match = match_kt;
    cont_b = {};
    cont_b.ac.cls = &tc_b.cls;
    cont_b.ac.match = match_kt;
    anon.container.match = match_kt;
    KASSERT_EQ(transport_class_register(&tc_a), 0);
    KASSERT_EQ(transport_class_register(&tc_b), 0);
    KASSERT_EQ(transport_container_register(&cont_a), 0);
    KASSERT_EQ(transport_container_register(&cont_b), 0);
    KASSERT_EQ(anon_transport_class_register(&anon), 0);

    device* dev = static_cast<device*>(kzalloc(sizeof(device), GFP_KERNEL));
    KASSERT_TRUE(dev != nullptr);
    device_initialize(dev);
    dev->release = release_dev;
    dev_set_name(dev, "kt-tdev0");
    KASSERT_EQ(device_add(dev), 0);

    // Set-up makes one class device per container with class devices and
    // runs its hook; the anonymous class's set-up does nothing.
    transport_setup_device(dev);
    KEXPECT_EQ(counts[0].setup, 1);
    KEXPECT_EQ(counts[1].setup, 1);
    device* ca = attribute_container_find_class_device(&cont_a.ac, dev);
    device* cb = attribute_container_find_class_device(&cont_b.ac, dev);
    KASSERT_TRUE(ca && cb && ca != cb);
    KEXPECT_STREQ(dev_name(ca), "kt-tdev0");
    KEXPECT_STREQ(dev_name(cb), "kt-tdev0");
    KEXPECT_TRUE(ca->dev_class == &tc_a.cls && ca->parent == dev);
    KEXPECT_FALSE(device_is_registered(ca));
    KEXPECT_TRUE(attribute_container_classdev_to_container(ca) == &cont_a.ac);
    KEXPECT_TRUE(attribute_container_find_class_device(&anon.container, dev) == nullptr);

    transport_add_device(dev);
    KEXPECT_TRUE(device_is_registered(ca) && device_is_registered(cb));
    sysfs_dirent* speed = sysfs_get_dirent(ca->kobj.sd, nullptr, reinterpret_cast<const unsigned char*>("speed"));
    KEXPECT_TRUE(speed != nullptr);
    sysfs_put(speed);

    // Configure reaches every class, the anonymous one without a class
    // device.
    transport_configure_device(dev);
    transport_configure_device(dev);
    KEXPECT_EQ(counts[0].configure, 2);
    KEXPECT_EQ(counts[2].configure, 2);
    KEXPECT_EQ(counts[2].null_cdev, 2);
    KEXPECT_EQ(counts[0].null_cdev + counts[1].null_cdev, 0);

    // A container with class devices cannot go.
    KEXPECT_EQ(attribute_container_unregister(&cont_a.ac), -EBUSY);

    transport_remove_device(dev);
    KEXPECT_EQ(counts[0].remove, 1);
    KEXPECT_EQ(counts[1].remove, 1);
    KEXPECT_FALSE(device_is_registered(ca));
    transport_destroy_device(dev);
    KEXPECT_TRUE(attribute_container_find_class_device(&cont_a.ac, dev) == nullptr);
    KEXPECT_TRUE(attribute_container_find_class_device(&cont_b.ac, dev) == nullptr);

    // A device no container matches gets nothing.
    device* other = static_cast<device*>(kzalloc(sizeof(device), GFP_KERNEL));
    KASSERT_TRUE(other != nullptr);
    device_initialize(other);
    other->release = release_dev;
    dev_set_name(other, "kt-other");
    transport_setup_device(other);
    KEXPECT_EQ(counts[0].setup, 1);
    put_device(other);

    device_del(dev);
    put_device(dev);
    KEXPECT_EQ(attribute_container_unregister(&cont_a.ac), 0);
    KEXPECT_EQ(attribute_container_unregister(&cont_b.ac), 0);
    anon_transport_class_unregister(&anon);
    transport_class_unregister(&tc_a);
    transport_class_unregister(&tc_b);
}
