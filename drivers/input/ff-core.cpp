// Force feedback: a table of effects per device, uploaded and erased by
// the files that own them, with playback, gain and autocenter requests
// passed to the driver; and the copying of event and effect records
// between user memory and the kernel.
#include <drelm/errno.h>
#include <drelm/export.h>
#include <drelm/input.h>
#include <drelm/slab.h>
#include <drelm/string.h>
#include <asm/uaccess.h>

namespace {

// Converts an effect the driver lacks into one it has: rumble becomes a
// periodic sine when the driver plays periodic effects.
int compat_effect(ff_device* ff, ff_effect* effect)
{
    if (effect->type != FF_RUMBLE)
        return 0;
    if (!test_bit(FF_PERIODIC, ff->ffbit))
        return -EINVAL;
    effect->type = FF_PERIODIC;
    effect->u.periodic.waveform = FF_SINE;
    effect->u.periodic.period = 50;
    effect->u.periodic.magnitude = 0x7fff;
    effect->u.periodic.offset = 0;
    effect->u.periodic.phase = 0;
    effect->u.periodic.envelope = {};
    return 0;
}

bool check_effects_compatible(const ff_effect* e1, const ff_effect* e2)
{
    return e1->type == e2->type &&
           (e1->type != FF_PERIODIC || e1->u.periodic.waveform == e2->u.periodic.waveform);
}

int erase_effect(input_dev* dev, int effect_id, file* f)
{
    ff_device* ff = dev->ff;
    if (effect_id < 0 || effect_id >= ff->max_effects || !ff->effect_owners[effect_id])
        return -EINVAL;
    if (f && ff->effect_owners[effect_id] != f)
        return -EACCES;

    unsigned long flags;
    spin_lock_irqsave(&dev->event_lock, flags);
    ff->playback(dev, effect_id, 0);
    file* owner = ff->effect_owners[effect_id];
    ff->effect_owners[effect_id] = nullptr;
    spin_unlock_irqrestore(&dev->event_lock, flags);

    if (ff->erase) {
        int error = ff->erase(dev, effect_id);
        if (error) {
            spin_lock_irqsave(&dev->event_lock, flags);
            ff->effect_owners[effect_id] = owner;
            spin_unlock_irqrestore(&dev->event_lock, flags);
            return error;
        }
    }
    return 0;
}

}  // namespace

extern "C" {

int input_ff_upload(input_dev* dev, ff_effect* effect, file* f)
{
    ff_device* ff = dev->ff;
    // A device may declare the type without effect slots (a user-space
    // device without any): it has nothing to upload into.
    if (!test_bit(EV_FF, dev->evbit) || !ff)
        return -ENOSYS;
    if (effect->type < FF_EFFECT_MIN || effect->type > FF_EFFECT_MAX || !test_bit(effect->type, dev->ffbit))
        return -EINVAL;
    if (effect->type == FF_PERIODIC &&
        (effect->u.periodic.waveform < FF_WAVEFORM_MIN || effect->u.periodic.waveform > FF_WAVEFORM_MAX ||
         !test_bit(effect->u.periodic.waveform, dev->ffbit)))
        return -EINVAL;
    if (!test_bit(effect->type, ff->ffbit)) {
        int ret = compat_effect(ff, effect);
        if (ret)
            return ret;
    }

    mutex_lock(&ff->mutex);
    int ret;
    ff_effect* old;
    int id;
    if (effect->id == -1) {
        for (id = 0; id < ff->max_effects; id++)
            if (!ff->effect_owners[id])
                break;
        if (id >= ff->max_effects) {
            ret = -ENOSPC;
            goto out;
        }
        effect->id = id;
        old = nullptr;
    } else {
        id = effect->id;
        if (id < 0 || id >= ff->max_effects || !ff->effect_owners[id]) {
            ret = -EINVAL;
            goto out;
        }
        if (f && ff->effect_owners[id] != f) {
            ret = -EACCES;
            goto out;
        }
        old = &ff->effects[id];
        if (!check_effects_compatible(effect, old)) {
            ret = -EINVAL;
            goto out;
        }
    }

    ret = ff->upload(dev, effect, old);
    if (!ret) {
        unsigned long flags;
        spin_lock_irqsave(&dev->event_lock, flags);
        ff->effects[id] = *effect;
        ff->effect_owners[id] = f;
        spin_unlock_irqrestore(&dev->event_lock, flags);
    }
out:
    mutex_unlock(&ff->mutex);
    return ret;
}
EXPORT_SYMBOL(input_ff_upload);

int input_ff_erase(input_dev* dev, int effect_id, file* f)
{
    ff_device* ff = dev->ff;
    if (!test_bit(EV_FF, dev->evbit) || !ff)
        return -ENOSYS;
    mutex_lock(&ff->mutex);
    int ret = erase_effect(dev, effect_id, f);
    mutex_unlock(&ff->mutex);
    return ret;
}
EXPORT_SYMBOL(input_ff_erase);

int flush_effects(input_dev* dev, file* f)
{
    ff_device* ff = dev->ff;
    if (!ff)
        return 0;
    mutex_lock(&ff->mutex);
    for (int i = 0; i < ff->max_effects; i++)
        if (ff->effect_owners[i] && (!f || ff->effect_owners[i] == f))
            erase_effect(dev, i, f);
    mutex_unlock(&ff->mutex);
    return 0;
}
EXPORT_SYMBOL(flush_effects);

int input_ff_event(input_dev* dev, unsigned int type, unsigned int code, int value)
{
    ff_device* ff = dev->ff;
    if (type != EV_FF || !ff)
        return 0;
    switch (code) {
    case FF_GAIN:
        if (!test_bit(FF_GAIN, dev->ffbit) || value > 0xffff)
            break;
        ff->set_gain(dev, value);
        break;
    case FF_AUTOCENTER:
        if (!test_bit(FF_AUTOCENTER, dev->ffbit) || value > 0xffff)
            break;
        ff->set_autocenter(dev, value);
        break;
    default:
        if ((int)code < ff->max_effects && ff->effect_owners[code])
            ff->playback(dev, code, value);
        break;
    }
    return 0;
}
EXPORT_SYMBOL(input_ff_event);

int input_ff_create(input_dev* dev, unsigned int max_effects)
{
    if (!max_effects) {
        pr_err("ff_core: cannot allocate device without any effects\n");
        return -EINVAL;
    }
    if (max_effects > 0xffffffffu / sizeof(file*) || max_effects > 0xffffffffu / sizeof(ff_effect))
        return -EINVAL;

    ff_device* ff = (ff_device*)kzalloc(sizeof(ff_device), GFP_KERNEL);
    if (!ff)
        return -ENOMEM;
    ff->effect_owners = (file**)kcalloc(max_effects, sizeof(file*), GFP_KERNEL);
    ff->effects = (ff_effect*)kcalloc(max_effects, sizeof(ff_effect), GFP_KERNEL);
    if (!ff->effects || !ff->effect_owners) {
        kfree(ff->effects);
        kfree(ff->effect_owners);
        kfree(ff);
        return -ENOMEM;
    }
    ff->max_effects = max_effects;
    mutex_init(&ff->mutex);

    dev->ff = ff;
    dev->flush = flush_effects;
    dev->event = input_ff_event;
    __set_bit(EV_FF, dev->evbit);
    for (unsigned int i = 0; i <= FF_MAX; i++)
        if (test_bit(i, dev->ffbit))
            __set_bit(i, ff->ffbit);
    if (test_bit(FF_PERIODIC, ff->ffbit))
        __set_bit(FF_RUMBLE, dev->ffbit);
    return 0;
}
EXPORT_SYMBOL(input_ff_create);

void input_ff_destroy(input_dev* dev)
{
    ff_device* ff = dev->ff;
    __clear_bit(EV_FF, dev->evbit);
    if (ff) {
        if (ff->destroy)
            ff->destroy(ff);
        kfree(ff->priv);
        kfree(ff->effects);
        kfree(ff->effect_owners);
        kfree(ff);
        dev->ff = nullptr;
    }
}
EXPORT_SYMBOL(input_ff_destroy);

int input_event_from_user(const char* buffer, struct input_event* event)
{
    return copy_from_user(event, buffer, sizeof(struct input_event)) ? -EFAULT : 0;
}
EXPORT_SYMBOL(input_event_from_user);

int input_event_to_user(char* buffer, const struct input_event* event)
{
    return copy_to_user(buffer, event, sizeof(struct input_event)) ? -EFAULT : 0;
}
EXPORT_SYMBOL(input_event_to_user);

int input_ff_effect_from_user(const char* buffer, size_t size, ff_effect* effect)
{
    if (size != sizeof(ff_effect))
        return -EINVAL;
    return copy_from_user(effect, buffer, sizeof(ff_effect)) ? -EFAULT : 0;
}
EXPORT_SYMBOL(input_ff_effect_from_user);

}  // extern "C"
