// Attribute containers: for each device that a container's match rule
// accepts, a class device named after the device carries the container's
// attribute files.  One mutex serialises registration and every walk; the
// containers' klists let class devices leave during a walk.
#include <drelm/attribute_container.h>
#include <drelm/device.h>
#include <drelm/mutex.h>
#include <drelm/slab.h>
#include <drelm/sysfs.h>
#include <drelm/errno.h>

namespace {

struct internal_container {
    klist_node node;
    attribute_container* cont;
    device classdev;
};

internal_container* to_internal(device* classdev) { return container_of(classdev, internal_container, classdev); }
internal_container* node_to_internal(klist_node* n) { return container_of(n, internal_container, node); }

void internal_container_klist_get(klist_node* n) { get_device(&node_to_internal(n)->classdev); }
void internal_container_klist_put(klist_node* n) { put_device(&node_to_internal(n)->classdev); }

LIST_HEAD(attribute_container_list);
DEFINE_MUTEX(attribute_container_mutex);

void attribute_container_release(device* classdev)
{
    internal_container* ic = to_internal(classdev);
    device* dev = classdev->parent;
    kfree(ic);
    put_device(dev);
}

// The class devices of one container whose parent is the device; the klist
// iterator keeps the walk valid while entries are deleted.
template <typename Fn>
void for_each_classdev_of(attribute_container* cont, device* dev, Fn fn)
{
    klist_iter iter;
    klist_iter_init(&cont->containers, &iter);
    while (klist_node* n = klist_next(&iter)) {
        internal_container* ic = node_to_internal(n);
        if (ic->classdev.parent == dev)
            fn(ic);
    }
    klist_iter_exit(&iter);
}

}  // namespace

extern "C" {

attribute_container* attribute_container_classdev_to_container(device* classdev)
{
    return to_internal(classdev)->cont;
}

int attribute_container_register(attribute_container* cont)
{
    INIT_LIST_HEAD(&cont->node);
    klist_init(&cont->containers, internal_container_klist_get, internal_container_klist_put);
    mutex_lock(&attribute_container_mutex);
    list_add_tail(&cont->node, &attribute_container_list);
    mutex_unlock(&attribute_container_mutex);
    return 0;
}

int attribute_container_unregister(attribute_container* cont)
{
    int retval = -EBUSY;
    mutex_lock(&attribute_container_mutex);
    spin_lock(&cont->containers.k_lock);
    if (list_empty(&cont->containers.k_list)) {
        retval = 0;
        list_del(&cont->node);
    }
    spin_unlock(&cont->containers.k_lock);
    mutex_unlock(&attribute_container_mutex);
    return retval;
}

void attribute_container_add_device(device* dev, int (*fn)(attribute_container*, device*, device*))
{
    mutex_lock(&attribute_container_mutex);
    for (attribute_container* cont : list_entries(&attribute_container_list, &attribute_container::node)) {
        if (attribute_container_no_classdevs(cont) || !cont->match(cont, dev))
            continue;
        internal_container* ic = static_cast<internal_container*>(kzalloc(sizeof(*ic), GFP_KERNEL));
        if (!ic) {
            dev_err(dev, "failed to allocate class container\n");
            continue;
        }
        ic->cont = cont;
        device_initialize(&ic->classdev);
        ic->classdev.parent = get_device(dev);
        ic->classdev.dev_class = cont->cls;
        cont->cls->dev_release = attribute_container_release;
        dev_set_name(&ic->classdev, "%s", dev_name(dev));
        if (fn)
            fn(cont, dev, &ic->classdev);
        else
            attribute_container_add_class_device(&ic->classdev);
        klist_add_tail(&ic->node, &cont->containers);
    }
    mutex_unlock(&attribute_container_mutex);
}

void attribute_container_remove_device(device* dev, void (*fn)(attribute_container*, device*, device*))
{
    mutex_lock(&attribute_container_mutex);
    for (attribute_container* cont : list_entries(&attribute_container_list, &attribute_container::node)) {
        if (attribute_container_no_classdevs(cont) || !cont->match(cont, dev))
            continue;
        for_each_classdev_of(cont, dev, [&](internal_container* ic) {
            klist_del(&ic->node);
            if (fn) {
                fn(cont, dev, &ic->classdev);
            } else {
                attribute_container_remove_attrs(&ic->classdev);
                device_unregister(&ic->classdev);
            }
        });
    }
    mutex_unlock(&attribute_container_mutex);
}

void attribute_container_device_trigger(device* dev, int (*fn)(attribute_container*, device*, device*))
{
    mutex_lock(&attribute_container_mutex);
    for (attribute_container* cont : list_entries(&attribute_container_list, &attribute_container::node)) {
        if (!cont->match(cont, dev))
            continue;
        if (attribute_container_no_classdevs(cont)) {
            fn(cont, dev, nullptr);
            continue;
        }
        for_each_classdev_of(cont, dev, [&](internal_container* ic) { fn(cont, dev, &ic->classdev); });
    }
    mutex_unlock(&attribute_container_mutex);
}

void attribute_container_trigger(device* dev, int (*fn)(attribute_container*, device*))
{
    mutex_lock(&attribute_container_mutex);
    for (attribute_container* cont : list_entries(&attribute_container_list, &attribute_container::node))
        if (cont->match(cont, dev))
            fn(cont, dev);
    mutex_unlock(&attribute_container_mutex);
}

int attribute_container_add_attrs(device* classdev)
{
    attribute_container* cont = attribute_container_classdev_to_container(classdev);
    if (!cont->attrs && !cont->grp)
        return 0;
    if (cont->grp)
        return sysfs_create_group(&classdev->kobj, cont->grp);
    for (int i = 0; cont->attrs[i]; i++) {
        int error = device_create_file(classdev, cont->attrs[i]);
        if (error)
            return error;
    }
    return 0;
}

int attribute_container_add_class_device(device* classdev)
{
    int error = device_add(classdev);
    if (error)
        return error;
    return attribute_container_add_attrs(classdev);
}

int attribute_container_add_class_device_adapter(attribute_container*, device*, device* classdev)
{
    return attribute_container_add_class_device(classdev);
}

void attribute_container_remove_attrs(device* classdev)
{
    attribute_container* cont = attribute_container_classdev_to_container(classdev);
    if (!cont->attrs && !cont->grp)
        return;
    if (cont->grp) {
        sysfs_remove_group(&classdev->kobj, cont->grp);
        return;
    }
    for (int i = 0; cont->attrs[i]; i++)
        device_remove_file(classdev, cont->attrs[i]);
}

void attribute_container_class_device_del(device* classdev)
{
    attribute_container_remove_attrs(classdev);
    device_del(classdev);
}

device* attribute_container_find_class_device(attribute_container* cont, device* dev)
{
    device* cdev = nullptr;
    klist_iter iter;
    klist_iter_init(&cont->containers, &iter);
    while (klist_node* n = klist_next(&iter)) {
        internal_container* ic = node_to_internal(n);
        if (ic->classdev.parent == dev) {
            cdev = &ic->classdev;
            break;
        }
    }
    klist_iter_exit(&iter);
    return cdev;
}

}  // extern "C"
