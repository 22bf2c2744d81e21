// Transport classes: a class plus set-up, configure and remove hooks run
// for the class devices of their attribute containers.  An anonymous
// transport class runs its hooks without making class devices at all.
#pragma once

#include <drelm/attribute_container.h>
#include <drelm/bug.h>
#include <drelm/device.h>

extern "C" {

struct transport_container;

struct transport_class {
    device_class cls;
    int (*setup)(transport_container* tc, device* dev, device* cdev);
    int (*configure)(transport_container* tc, device* dev, device* cdev);
    int (*remove)(transport_container* tc, device* dev, device* cdev);
};

struct anon_transport_class {
    transport_class tclass;
    attribute_container container;
};

struct transport_container {
    attribute_container ac;
    const attribute_group* statistics;
};

static inline transport_class* class_to_transport_class(device_class* cls)
{
    return container_of(cls, transport_class, cls);
}
static inline transport_container* attribute_container_to_transport_container(attribute_container* ac)
{
    return container_of(ac, transport_container, ac);
}

int transport_class_register(transport_class* tclass);
void transport_class_unregister(transport_class* tclass);
int anon_transport_class_register(anon_transport_class* atc);
void anon_transport_class_unregister(anon_transport_class* atc);
void transport_setup_device(device* dev);
void transport_add_device(device* dev);
void transport_configure_device(device* dev);
void transport_remove_device(device* dev);
void transport_destroy_device(device* dev);

static inline int transport_container_register(transport_container* tc)
{
    return attribute_container_register(&tc->ac);
}
static inline void transport_container_unregister(transport_container* tc)
{
    if (unlikely(attribute_container_unregister(&tc->ac)))
        BUG();
}
}

#define DECLARE_TRANSPORT_CLASS(cls_, nm, su, rm, cfg)                        \
    transport_class cls_ = {{.name = nm}, su, cfg, rm}

static inline void transport_register_device(device* dev)
{
    transport_setup_device(dev);
    transport_add_device(dev);
}

static inline void transport_unregister_device(device* dev)
{
    transport_remove_device(dev);
    transport_destroy_device(dev);
}
