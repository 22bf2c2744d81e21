// Device-number maps: ranges of numbers registered with a probe that finds
// the object serving a number.  The character and block registries each
// own one.
#pragma once

#include <drelm/kobject.h>
#include <drelm/mutex.h>
#include <drelm/types.h>

extern "C" {
struct module;
struct kobj_map_table;

typedef kobject* kobj_probe_t(dev_t dev, int* index, void* data);

kobj_map_table* kobj_map_init(kobj_probe_t* base_probe, mutex* lock);
int kobj_map(kobj_map_table* domain, dev_t dev, unsigned long range, module* owner,
             kobj_probe_t* probe, int (*lock)(dev_t dev, void* data), void* data);
void kobj_unmap(kobj_map_table* domain, dev_t dev, unsigned long range);
kobject* kobj_lookup(kobj_map_table* domain, dev_t dev, int* index);
}
