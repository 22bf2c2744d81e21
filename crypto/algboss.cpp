// The algorithm manager: it turns lookups of names such as "hmac(sha256)"
// into template instances, built by a "cryptomgr_probe" thread, and ends
// the test stage of every newly registered algorithm in a "cryptomgr_test"
// thread.
#include "internal.h"
#include <drelm/ctype.h>
#include <drelm/err.h>
#include <drelm/errno.h>
#include <drelm/init.h>
#include <drelm/kthread.h>
#include <drelm/module.h>
#include <drelm/sched.h>
#include <drelm/slab.h>
#include <drelm/sprintf.h>
#include <drelm/string.h>

namespace {

// Serves two crypto notifier messages. A request message carries a placeholder whose name is
// parsed into a template name and a null-ended attribute list; a probe thread has that template
// build an instance while the notifier call waits on the placeholder's completion. A register
// message carries an algorithm whose names and flags are copied for a test thread, and that call
// returns once the thread is started. In both cases a zeroed parameter block and a module
// reference pass to the thread, which releases them.
constexpr int CRYPTO_MAX_ATTRS = 32;

struct cryptomgr_param {
    // Slot 0 holds the type attribute, the parsed arguments follow from slot 1, and a null pointer
    // ends the list. The entries point into this same struct, so the block has to outlive their
    // use by the template.
    crypto_attr* tb[CRYPTO_MAX_ATTRS + 2];

    struct {
        crypto_attr attr;
        crypto_attr_type data;
    } type;

    // Both variants begin with the attribute header, so tb can point at attr whichever one is
    // filled in.
    union {
        crypto_attr attr;
        struct {
            crypto_attr attr;
            crypto_attr_algname data;
        } alg;
        struct {
            crypto_attr attr;
            crypto_attr_num data;
        } nu32;
    } attrs[CRYPTO_MAX_ATTRS];

    char tmpl_name[CRYPTO_MAX_ALG_NAME];
    completion* larval_done;
};

struct crypto_test_param {
    char driver[CRYPTO_MAX_ALG_NAME];
    char alg[CRYPTO_MAX_ALG_NAME];
    u32 type;
};

bool name_char(char c) { return isalnum(c) || c == '-' || c == '_'; }

int cryptomgr_probe(void* data)
{
    cryptomgr_param* param = static_cast<cryptomgr_param*>(data);
    int err;

    crypto_template* tmpl = crypto_lookup_template(param->tmpl_name);
    if (tmpl) {
        do {
            // A template with create does the whole job in that call. In a do-while, continue
            // jumps to the condition, so -EAGAIN from create is retried just like -EAGAIN from the
            // alloc path.
            if (tmpl->create) {
                err = tmpl->create(tmpl, param->tb);
                continue;
            }
            crypto_instance* inst = tmpl->alloc(param->tb);
            if (IS_ERR(inst))
                err = PTR_ERR(inst);
            else if ((err = crypto_register_instance(tmpl, inst)))
                tmpl->free(inst);
        } while (err == -EAGAIN && !signal_pending(current));
        crypto_tmpl_put(tmpl);
    }

    complete_all(param->larval_done);
    kfree(param);
    module_put(THIS_MODULE);
    return 0;
}

// Parses "template(arg,arg,...)" into the template's name and attributes
// and starts the thread that builds the instance.
int cryptomgr_schedule_probe(crypto_larval* larval)
{
    // NOTIFY_OK makes crypto_probing_notify return without loading the manager again, and since it
    // is not NOTIFY_STOP the lookup ends with -ENOENT instead of waiting.
    if (!try_module_get(THIS_MODULE))
        return NOTIFY_OK;

    cryptomgr_param* param = static_cast<cryptomgr_param*>(kzalloc(sizeof(*param), GFP_KERNEL));
    if (!param)
        goto err_put_module;

    {
        const char* name = larval->alg.name;
        const char* p;
        unsigned int len;
        int i = 0;

        for (p = name; name_char(*p); p++)
            ;
        len = p - name;
        if (!len || *p != '(')
            goto err_free_param;
        // The block came zeroed from kzalloc, which supplies the terminating null.
        memcpy(param->tmpl_name, name, len);

        // For "authenc(hmac(sha1),cbc(aes))" the first pass puts "hmac(sha1)" in tb[1] and stops
        // at the comma; the second puts "cbc(aes)" in tb[2] and stops at the last parenthesis.
        for (;;) {
            bool notnum = false;

            name = ++p;
            for (; name_char(*p) || *p == '('; p++) {
                if (*p == '(') {
                    int recursion = 0;
                    // Finds the parenthesis that closes this one: recursion counts inner openings,
                    // and a closing one met at count 0 ends the scan. Commas inside stay part of
                    // the argument, and a name that ends too early is refused.
                    for (;;) {
                        if (!*++p)
                            goto err_free_param;
                        if (*p == '(')
                            recursion++;
                        else if (*p == ')' && !recursion--)
                            break;
                    }
                    notnum = true;
                    p++;
                    break;
                }
                notnum |= !isdigit(*p);
            }

            len = p - name;
            if (!len)
                goto err_free_param;

            if (notnum) {
                param->attrs[i].alg.attr.len = sizeof(param->attrs[i].alg);
                param->attrs[i].alg.attr.type = CRYPTOA_ALG;
                memcpy(param->attrs[i].alg.data.name, name, len < CRYPTO_MAX_ALG_NAME - 1 ? len
                                                                                         : CRYPTO_MAX_ALG_NAME - 1);
            } else {
                param->attrs[i].nu32.attr.len = sizeof(param->attrs[i].nu32);
                param->attrs[i].nu32.attr.type = CRYPTOA_U32;
                // Reached for arguments made of digits alone. Base 0 reads a leading 0 as octal,
                // so "010" gives 8, while "0x10" contains a letter and was taken as a name above.
                param->attrs[i].nu32.data.num = simple_strtol(name, nullptr, 0);
            }

            param->tb[i + 1] = &param->attrs[i].attr;
            i++;

            // Tested after the increment, so 31 arguments are accepted and the 32nd is refused.
            if (i >= CRYPTO_MAX_ATTRS)
                goto err_free_param;
            if (*p == ')')
                break;
            if (*p != ',')
                goto err_free_param;
        }

        param->tb[i + 1] = nullptr;
    }

    param->type.attr.len = sizeof(param->type);
    param->type.attr.type = CRYPTOA_TYPE;
    // The tested bit that crypto_alg_mod_lookup adds is a condition on lookups, so it is kept out
    // of the type and mask the template receives.
    param->type.data.type = larval->alg.flags & ~ALGF_TESTED;
    param->type.data.mask = larval->mask & ~ALGF_TESTED;
    param->tb[0] = &param->type.attr;
    param->larval_done = &larval->completion;

    {
        task_struct* thread = kthread_run(cryptomgr_probe, param, "cryptomgr_probe");
        if (IS_ERR(thread))
            goto err_free_param;
    }

    wait_for_completion_interruptible(&larval->completion);
    return NOTIFY_STOP;

err_free_param:
    kfree(param);
err_put_module:
    module_put(THIS_MODULE);
    return NOTIFY_OK;
}

int cryptomgr_test(void* data)
{
    crypto_test_param* param = static_cast<crypto_test_param*>(data);

    int err = alg_test(param->driver, param->alg, param->type, ALGF_TESTED);
    crypto_alg_tested(param->driver, err);

    kfree(param);
    module_put(THIS_MODULE);
    return 0;
}

int cryptomgr_schedule_test(crypto_alg* alg)
{
    if (!try_module_get(THIS_MODULE))
        return NOTIFY_OK;

    crypto_test_param* param = static_cast<crypto_test_param*>(kzalloc(sizeof(*param), GFP_KERNEL));
    if (!param)
        goto err_put_module;

    // Names and flags are copied so that the thread does not depend on alg once this call has
    // returned.
    memcpy(param->driver, alg->driver_name, sizeof(param->driver));
    memcpy(param->alg, alg->name, sizeof(param->alg));
    param->type = alg->flags;

    {
        task_struct* thread = kthread_run(cryptomgr_test, param, "cryptomgr_test");
        if (IS_ERR(thread))
            goto err_free_param;
    }
    return NOTIFY_STOP;

err_free_param:
    kfree(param);
err_put_module:
    module_put(THIS_MODULE);
    return NOTIFY_OK;
}

int cryptomgr_notify(notifier_block*, unsigned long msg, void* data)
{
    switch (msg) {
    case CRYPTO_MSG_ALG_REQUEST:
        return cryptomgr_schedule_probe(static_cast<crypto_larval*>(data));
    case CRYPTO_MSG_ALG_REGISTER:
        return cryptomgr_schedule_test(static_cast<crypto_alg*>(data));
    }
    return NOTIFY_DONE;
}

notifier_block cryptomgr_notifier = {
    .notifier_call = cryptomgr_notify,
};

int __init cryptomgr_init(void) { return crypto_register_notifier(&cryptomgr_notifier); }

void __exit cryptomgr_exit(void)
{
    // A failure would leave the chain pointing into unloaded code, and an exit function cannot
    // refuse to run.
    int err = crypto_unregister_notifier(&cryptomgr_notifier);
    BUG_ON(err);
}

}  // namespace

// When built in, this level runs ahead of the module_init calls of ciphers, so the notifier is on
// the chain before they register.
subsys_initcall(cryptomgr_init);
module_exit(cryptomgr_exit);
