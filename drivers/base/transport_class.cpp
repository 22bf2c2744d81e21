// Transport classes: a class with set-up, configure and remove hooks run
// over the class devices of the attribute containers that use it.  The
// users call, per device: setup, add, configure (any number of times),
// remove, destroy.
#include <drelm/transport_class.h>
#include <drelm/device.h>
#include <drelm/sysfs.h>
#include <drelm/errno.h>

namespace {

// Drives a transport class's hooks by handing one callback per phase to the attribute container
// code, which supplies the container, device and class device. The callbacks get from the generic
// container to its transport class and transport container, then call the hook if one is set. This
// dummy does nothing, but its address matters: as a remove hook it marks a class with no class
// devices to delete or release.
int anon_transport_dummy_function(transport_container*, device*, device*) { return 0; }

transport_class* tclass_of(attribute_container* cont) { return class_to_transport_class(cont->cls); }

int transport_setup_classdev(attribute_container* cont, device* dev, device* classdev)
{
    transport_class* tclass = tclass_of(cont);
    transport_container* tcont = attribute_container_to_transport_container(cont);
    if (tclass->setup)
        tclass->setup(tcont, dev, classdev);
    return 0;
}

int transport_add_class_device(attribute_container* cont, device*, device* classdev)
{
    // Containers without class devices hand in none; adding it fails and
    // the trigger does not look at results.
    if (!classdev)
        return -EINVAL;
    int error = attribute_container_add_class_device(classdev);
    transport_container* tcont = attribute_container_to_transport_container(cont);
    // The statistics group lives under the class device's kobject, so it is created only once that
    // device was added.
    if (!error && tcont->statistics)
        error = sysfs_create_group(&classdev->kobj, tcont->statistics);
    return error;
}

int transport_configure(attribute_container* cont, device* dev, device* cdev)
{
    transport_class* tclass = tclass_of(cont);
    transport_container* tcont = attribute_container_to_transport_container(cont);
    if (tclass->configure)
        tclass->configure(tcont, dev, cdev);
    return 0;
}

int transport_remove_classdev(attribute_container* cont, device* dev, device* classdev)
{
    transport_container* tcont = attribute_container_to_transport_container(cont);
    transport_class* tclass = tclass_of(cont);
    if (tclass->remove)
        tclass->remove(tcont, dev, classdev);
    // An anonymous class stops here: its classdev is null, and the lines below would dereference
    // it.
    if (tclass->remove != anon_transport_dummy_function) {
        if (tcont->statistics)
            sysfs_remove_group(&classdev->kobj, tcont->statistics);
        attribute_container_class_device_del(classdev);
    }
    return 0;
}

void transport_destroy_classdev(attribute_container* cont, device*, device* classdev)
{
    // Removal only deletes the class device; its reference is dropped here, so classdev may be
    // freed by this call.
    if (tclass_of(cont)->remove != anon_transport_dummy_function)
        put_device(classdev);
}

}  // namespace

extern "C" {

int transport_class_register(transport_class* tclass) { return class_register(&tclass->cls); }

void transport_class_unregister(transport_class* tclass) { class_unregister(&tclass->cls); }

int anon_transport_class_register(anon_transport_class* atc)
{
    // Set before registering, because tclass_of() finds the transport class through this pointer.
    atc->container.cls = &atc->tclass.cls;
    attribute_container_set_no_classdevs(&atc->container);
    int error = attribute_container_register(&atc->container);
    if (error)
        return error;
    // Replaces setup and remove but leaves configure alone, so an anonymous class can still have a
    // working configure hook. If registration fails, neither is touched.
    atc->tclass.setup = anon_transport_dummy_function;
    atc->tclass.remove = anon_transport_dummy_function;
    return 0;
}

void anon_transport_class_unregister(anon_transport_class* atc)
{
    // The function returns nothing, so a refused unregistration ends in BUG().
    if (unlikely(attribute_container_unregister(&atc->container)))
        BUG();
}

// Setup and destroy go through the container's add and remove calls; the phases between them use
// the trigger.
void transport_setup_device(device* dev) { attribute_container_add_device(dev, transport_setup_classdev); }

void transport_add_device(device* dev) { attribute_container_device_trigger(dev, transport_add_class_device); }

void transport_configure_device(device* dev) { attribute_container_device_trigger(dev, transport_configure); }

void transport_remove_device(device* dev) { attribute_container_device_trigger(dev, transport_remove_classdev); }

void transport_destroy_device(device* dev) { attribute_container_remove_device(dev, transport_destroy_classdev); }

}  // extern "C"
