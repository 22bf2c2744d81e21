// Region requests managed for a device: released when the device is
// unbound.
#include <drelm/ioport.h>
#include <drelm/bug.h>
#include <drelm/device.h>
#include <drelm/export.h>
#include <drelm/slab.h>

// Regions of managed requests, released when the device is unbound.
namespace {

struct region_devres {
    resource* parent;
    resource_size_t start;
    resource_size_t n;
};
static_assert(sizeof(region_devres) == 12);

void devm_region_release(device*, void* res)
{
    region_devres* this_ = (region_devres*)res;
    __release_region(this_->parent, this_->start, this_->n);
}

int devm_region_match(device*, void* res, void* match_data)
{
    region_devres* this_ = (region_devres*)res;
    region_devres* match = (region_devres*)match_data;
    return this_->parent == match->parent && this_->start == match->start && this_->n == match->n;
}

}  // namespace

extern "C" {

resource* __devm_request_region(device* dev, resource* parent, resource_size_t start,
                                resource_size_t n, const char* name)
{
    region_devres* dr = (region_devres*)devres_alloc(devm_region_release, sizeof(*dr), GFP_KERNEL);
    if (!dr)
        return nullptr;
    dr->parent = parent;
    dr->start = start;
    dr->n = n;
    resource* res = __request_region(parent, start, n, name, 0);
    if (res)
        devres_add(dev, dr);
    else
        devres_free(dr);
    return res;
}

void __devm_release_region(device* dev, resource* parent, resource_size_t start, resource_size_t n)
{
    region_devres match_data = {parent, start, n};
    __release_region(parent, start, n);
    WARN_ON(devres_destroy(dev, devm_region_release, devm_region_match, &match_data));
}

}  // extern "C"

EXPORT_SYMBOL(__devm_request_region);
EXPORT_SYMBOL(__devm_release_region);
