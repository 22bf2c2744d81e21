// A key manager for tests, loaded as a module: it compiles per-socket
// IPsec policies from a small option record and negotiates nothing, so
// every acquire is refused.
#include <drelm/errno.h>
#include <drelm/init.h>
#include <drelm/module.h>
#include <drelm/string.h>
#include <net/xfrm.h>

namespace {

// Four u32 and two u16 make 20 bytes with no hidden padding; the sender must pass exactly that
// length.
struct option_record {
    u32 magic;
    u32 dir;
    u32 action;
    u32 templates;
    u16 dport;
    u16 pad;
};
constexpr u32 RECORD_MAGIC = 0x6b6d7831;

// The outcome travels through dir: 0 or 1 beside a policy, a negative errno beside null.
xfrm_policy* testkm_compile(sock* sk, int opt, u8* data, int len, int* dir)
{
    option_record r;
    if (opt != IP_XFRM_POLICY || len != sizeof(r)) {
        *dir = -EINVAL;
        return nullptr;
    }
    // Copied out because data is a byte pointer with no promised alignment.
    memcpy(&r, data, sizeof(r));
    // Direction 2, forward, is refused; the template limit keeps the loop below inside xfrm_vec.
    if (r.magic != RECORD_MAGIC || r.dir > 1 || r.action > XFRM_POLICY_BLOCK || r.templates > XFRM_MAX_DEPTH) {
        *dir = -EINVAL;
        return nullptr;
    }
    xfrm_policy* p = xfrm_policy_alloc(sock_net(sk), GFP_ATOMIC);
    if (!p) {
        *dir = -ENOBUFS;
        return nullptr;
    }
    p->family = AF_INET;
    p->selector.family = AF_INET;
    // The record holds the port in host order; port 0 sets no mask, so the selector matches any
    // port.
    if (r.dport) {
        p->selector.dport = htons(r.dport);
        p->selector.dport_mask = 0xffff;
    }
    p->action = r.action;
    p->xfrm_nr = r.templates;
    // With 0 templates the loop is skipped and the policy asks for no transformation.
    for (u32 i = 0; i < r.templates; i++) {
        p->xfrm_vec[i].id.proto = IPPROTO_ESP;
        p->xfrm_vec[i].encap_family = AF_INET;
        p->xfrm_vec[i].mode = XFRM_MODE_TRANSPORT;
    }
    *dir = r.dir;
    return p;
}

int testkm_acquire(xfrm_state*, xfrm_tmpl*, xfrm_policy*) { return -EINVAL; }

xfrm_mgr testkm = {
    .id = "testkm",
    .acquire = testkm_acquire,
    .compile_policy = testkm_compile,
};

}  // namespace

static int __init xfrm_testkm_init(void) { return xfrm_register_km(&testkm); }
static void __exit xfrm_testkm_exit(void) { xfrm_unregister_km(&testkm); }

module_init(xfrm_testkm_init);
module_exit(xfrm_testkm_exit);
