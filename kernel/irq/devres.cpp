// Interrupt lines tied to a device's binding: freed automatically when the
// driver is unbound.
#include <drelm/device.h>
#include <drelm/errno.h>
#include <drelm/gfp.h>
#include <drelm/interrupt.h>
#include <drelm/kernel.h>

namespace {

struct irq_devres {
    unsigned int irq;
    void* dev_id;
};

void devm_irq_release(device*, void* res)
{
    irq_devres* this_ = static_cast<irq_devres*>(res);
    free_irq(this_->irq, this_->dev_id);
}

int devm_irq_match(device*, void* res, void* data)
{
    irq_devres* this_ = static_cast<irq_devres*>(res);
    irq_devres* match = static_cast<irq_devres*>(data);
    return this_->irq == match->irq && this_->dev_id == match->dev_id;
}

}  // namespace

extern "C" {

int devm_request_threaded_irq(device* dev, unsigned int irq, irq_handler_t handler,
                              irq_handler_t thread_fn, unsigned long irqflags,
                              const char* devname, void* dev_id)
{
    irq_devres* dr = static_cast<irq_devres*>(devres_alloc(devm_irq_release, sizeof(irq_devres), GFP_KERNEL));
    if (!dr)
        return -ENOMEM;

    int rc = request_threaded_irq(irq, handler, thread_fn, irqflags, devname, dev_id);
    if (rc) {
        devres_free(dr);
        return rc;
    }

    dr->irq = irq;
    dr->dev_id = dev_id;
    devres_add(dev, dr);
    return 0;
}

// Frees a managed line early; its record goes without running the release.
void devm_free_irq(device* dev, unsigned int irq, void* dev_id)
{
    irq_devres match_data = {irq, dev_id};

    WARN_ON(devres_destroy(dev, devm_irq_release, devm_irq_match, &match_data));
    free_irq(irq, dev_id);
}

}  // extern "C"
