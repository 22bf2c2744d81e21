// Generic netlink: the family registry with id and group allocation, the
// dispatch of requests to a family's commands, and the "nlctrl" controller
// that describes families and announces their changes.
#include <drelm/capability.h>
#include <drelm/errno.h>
#include <drelm/init.h>
#include <drelm/kernel.h>
#include <drelm/kmod.h>
#include <drelm/module.h>
#include <drelm/mutex.h>
#include <drelm/printk.h>
#include <drelm/slab.h>
#include <drelm/string.h>
#include <net/genetlink.h>
#include <net/net_namespace.h>
#include <net/sock.h>

namespace {

DEFINE_MUTEX(genl_mutex);

constexpr unsigned int GENL_FAM_TAB_SIZE = 16;
constexpr unsigned int GENL_FAM_TAB_MASK = GENL_FAM_TAB_SIZE - 1;

list_head family_ht[GENL_FAM_TAB_SIZE];

// Group 0 is never handed out; the controller's group is always 16.
unsigned long mc_group_start = 0x1;
unsigned long* mc_groups = &mc_group_start;
unsigned long mc_groups_longs = 1;

genl_family genl_ctrl = {
    .id = GENL_ID_CTRL,
    .hdrsize = 0,
    .name = "nlctrl",
    .version = 0x2,
    .maxattr = CTRL_ATTR_MAX,
    .netnsok = true,
};

genl_multicast_group notify_grp = {.name = "notify"};

unsigned int genl_family_hash(unsigned int id) { return id & GENL_FAM_TAB_MASK; }

list_head* genl_family_chain(unsigned int id) { return &family_ht[genl_family_hash(id)]; }

genl_family* genl_family_find_byid(unsigned int id)
{
    for (genl_family* f : list_entries(genl_family_chain(id), &genl_family::family_list))
        if (f->id == id)
            return f;
    return nullptr;
}

genl_family* genl_family_find_byname(const char* name)
{
    for (unsigned int i = 0; i < GENL_FAM_TAB_SIZE; i++)
        for (genl_family* f : list_entries(&family_ht[i], &genl_family::family_list))
            if (strcmp(f->name, name) == 0)
                return f;
    return nullptr;
}

genl_ops* genl_get_cmd(u8 cmd, genl_family* family)
{
    for (genl_ops* ops : list_entries(&family->ops_list, &genl_ops::ops_list))
        if (ops->cmd == cmd)
            return ops;
    return nullptr;
}

// The next free id, starting where the last search stopped.
u16 genl_generate_id(void)
{
    static u16 id_gen_idx = GENL_MIN_ID;
    for (int i = 0; i <= GENL_MAX_ID - GENL_MIN_ID; i++) {
        if (!genl_family_find_byid(id_gen_idx))
            return id_gen_idx;
        if (++id_gen_idx > GENL_MAX_ID)
            id_gen_idx = GENL_MIN_ID;
    }
    return 0;
}

int ctrl_fill_info(genl_family* family, u32 portid, u32 seq, u32 flags, sk_buff* skb, u8 cmd)
{
    void* hdr = genlmsg_put(skb, portid, seq, &genl_ctrl, flags, cmd);
    if (hdr == nullptr)
        return -1;
    auto* nlh = reinterpret_cast<nlmsghdr*>(static_cast<unsigned char*>(hdr) - GENL_HDRLEN - NLMSG_HDRLEN);

    if (nla_put_string(skb, CTRL_ATTR_FAMILY_NAME, family->name) || nla_put_u16(skb, CTRL_ATTR_FAMILY_ID, family->id) ||
        nla_put_u32(skb, CTRL_ATTR_VERSION, family->version) || nla_put_u32(skb, CTRL_ATTR_HDRSIZE, family->hdrsize) ||
        nla_put_u32(skb, CTRL_ATTR_MAXATTR, family->maxattr))
        goto nla_put_failure;

    if (!list_empty(&family->ops_list)) {
        nlattr* nla_ops = nla_nest_start(skb, CTRL_ATTR_OPS);
        int idx = 1;
        if (nla_ops == nullptr)
            goto nla_put_failure;
        for (genl_ops* ops : list_entries(&family->ops_list, &genl_ops::ops_list)) {
            nlattr* nest = nla_nest_start(skb, idx++);
            if (nest == nullptr || nla_put_u32(skb, CTRL_ATTR_OP_ID, ops->cmd) ||
                nla_put_u32(skb, CTRL_ATTR_OP_FLAGS, ops->flags))
                goto nla_put_failure;
            nla_nest_end(skb, nest);
        }
        nla_nest_end(skb, nla_ops);
    }

    if (!list_empty(&family->mcast_groups)) {
        nlattr* nla_grps = nla_nest_start(skb, CTRL_ATTR_MCAST_GROUPS);
        int idx = 1;
        if (nla_grps == nullptr)
            goto nla_put_failure;
        for (genl_multicast_group* grp : list_entries(&family->mcast_groups, &genl_multicast_group::list)) {
            nlattr* nest = nla_nest_start(skb, idx++);
            if (nest == nullptr || nla_put_u32(skb, CTRL_ATTR_MCAST_GRP_ID, grp->id) ||
                nla_put_string(skb, CTRL_ATTR_MCAST_GRP_NAME, grp->name))
                goto nla_put_failure;
            nla_nest_end(skb, nest);
        }
        nla_nest_end(skb, nla_grps);
    }
    nlmsg_end(skb, nlh);
    return skb->len;

nla_put_failure:
    nlmsg_cancel(skb, nlh);
    return -EMSGSIZE;
}

int ctrl_fill_mcgrp_info(genl_multicast_group* grp, u32 portid, u32 seq, u32 flags, sk_buff* skb, u8 cmd)
{
    void* hdr = genlmsg_put(skb, portid, seq, &genl_ctrl, flags, cmd);
    if (hdr == nullptr)
        return -1;
    auto* nlh = reinterpret_cast<nlmsghdr*>(static_cast<unsigned char*>(hdr) - GENL_HDRLEN - NLMSG_HDRLEN);
    nlattr *nla_grps, *nest;

    if (nla_put_string(skb, CTRL_ATTR_FAMILY_NAME, grp->family->name) ||
        nla_put_u16(skb, CTRL_ATTR_FAMILY_ID, grp->family->id))
        goto nla_put_failure;
    nla_grps = nla_nest_start(skb, CTRL_ATTR_MCAST_GROUPS);
    if (nla_grps == nullptr)
        goto nla_put_failure;
    nest = nla_nest_start(skb, 1);
    if (nest == nullptr || nla_put_u32(skb, CTRL_ATTR_MCAST_GRP_ID, grp->id) ||
        nla_put_string(skb, CTRL_ATTR_MCAST_GRP_NAME, grp->name))
        goto nla_put_failure;
    nla_nest_end(skb, nest);
    nla_nest_end(skb, nla_grps);
    nlmsg_end(skb, nlh);
    return skb->len;

nla_put_failure:
    nlmsg_cancel(skb, nlh);
    return -EMSGSIZE;
}

int ctrl_dumpfamily(sk_buff* skb, netlink_callback* cb)
{
    int i, n = 0;
    int chains_to_skip = cb->args[0];
    int fams_to_skip = cb->args[1];

    for (i = chains_to_skip; i < static_cast<int>(GENL_FAM_TAB_SIZE); i++) {
        n = 0;
        for (genl_family* rt : list_entries(&family_ht[i], &genl_family::family_list)) {
            if (++n < fams_to_skip)
                continue;
            if (ctrl_fill_info(rt, NETLINK_CB(cb->skb).portid, cb->nlh->nlmsg_seq, NLM_F_MULTI, skb,
                               CTRL_CMD_NEWFAMILY) < 0)
                goto errout;
        }
        fams_to_skip = 0;
    }

errout:
    cb->args[0] = i;
    cb->args[1] = n;
    return skb->len;
}

sk_buff* ctrl_build_family_msg(genl_family* family, u32 portid, int seq, u8 cmd)
{
    sk_buff* skb = nlmsg_new(NLMSG_DEFAULT_SIZE, GFP_KERNEL);
    if (skb == nullptr)
        return static_cast<sk_buff*>(ERR_PTR(-ENOBUFS));
    int err = ctrl_fill_info(family, portid, seq, 0, skb, cmd);
    if (err < 0) {
        nlmsg_free(skb);
        return static_cast<sk_buff*>(ERR_PTR(err));
    }
    return skb;
}

sk_buff* ctrl_build_mcgrp_msg(genl_multicast_group* grp, u32 portid, int seq, u8 cmd)
{
    sk_buff* skb = nlmsg_new(NLMSG_DEFAULT_SIZE, GFP_KERNEL);
    if (skb == nullptr)
        return static_cast<sk_buff*>(ERR_PTR(-ENOBUFS));
    int err = ctrl_fill_mcgrp_info(grp, portid, seq, 0, skb, cmd);
    if (err < 0) {
        nlmsg_free(skb);
        return static_cast<sk_buff*>(ERR_PTR(err));
    }
    return skb;
}

constexpr nla_policy ctrl_policy[CTRL_ATTR_MAX + 1] = {
    {},
    {NLA_U16, 0},                         // CTRL_ATTR_FAMILY_ID
    {NLA_NUL_STRING, GENL_NAMSIZ - 1},    // CTRL_ATTR_FAMILY_NAME
};

int ctrl_getfamily(sk_buff* skb, genl_info* info)
{
    genl_family* res = nullptr;
    int err = -EINVAL;

    if (info->attrs[CTRL_ATTR_FAMILY_ID]) {
        u16 id = nla_get_u16(info->attrs[CTRL_ATTR_FAMILY_ID]);
        res = genl_family_find_byid(id);
        err = -ENOENT;
    }

    if (info->attrs[CTRL_ATTR_FAMILY_NAME]) {
        char* name = static_cast<char*>(nla_data(info->attrs[CTRL_ATTR_FAMILY_NAME]));
        res = genl_family_find_byname(name);
        if (res == nullptr) {
            genl_unlock();
            request_module("net-pf-%d-proto-%d-family-%s", PF_NETLINK, NETLINK_GENERIC, name);
            genl_lock();
            res = genl_family_find_byname(name);
        }
        err = -ENOENT;
    }

    if (res == nullptr)
        return err;

    sk_buff* msg = ctrl_build_family_msg(res, info->snd_portid, info->snd_seq, CTRL_CMD_NEWFAMILY);
    if (IS_ERR(msg))
        return PTR_ERR(msg);
    return nlmsg_unicast(sock_net(skb->sk)->genl_sock, msg, info->snd_portid);
}

genl_ops genl_ctrl_ops[] = {
    {
        .cmd = CTRL_CMD_GETFAMILY,
        .policy = ctrl_policy,
        .doit = ctrl_getfamily,
        .dumpit = ctrl_dumpfamily,
    },
};

void genl_ctrl_event(int event, void* data)
{
    sk_buff* msg;
    genl_family* family;
    genl_multicast_group* grp;

    // Nothing is sent before the generic kernel socket exists.
    if (!init_net.genl_sock)
        return;

    switch (event) {
    case CTRL_CMD_NEWFAMILY:
    case CTRL_CMD_DELFAMILY:
        family = static_cast<genl_family*>(data);
        msg = ctrl_build_family_msg(family, 0, 0, event);
        break;
    case CTRL_CMD_NEWMCAST_GRP:
    case CTRL_CMD_DELMCAST_GRP:
        grp = static_cast<genl_multicast_group*>(data);
        family = grp->family;
        msg = ctrl_build_mcgrp_msg(grp, 0, 0, event);
        break;
    default:
        return;
    }

    if (IS_ERR(msg))
        return;

    if (family->netnsok)
        genlmsg_multicast_allns(msg, 0, GENL_ID_CTRL, GFP_ATOMIC);
    else
        nlmsg_notify(init_net.genl_sock, msg, 0, GENL_ID_CTRL, 0, GFP_KERNEL);
}

void __genl_unregister_mc_group(genl_family* family, genl_multicast_group* grp)
{
    BUG_ON(grp->family != family);
    netlink_table_grab();
    __netlink_clear_multicast_users(init_net.genl_sock, grp->id);
    netlink_table_ungrab();

    if (grp->id != GENL_ID_CTRL)
        clear_bit(grp->id, mc_groups);
    list_del(&grp->list);
    genl_ctrl_event(CTRL_CMD_DELMCAST_GRP, grp);
    grp->id = 0;
    grp->family = nullptr;
}

void genl_unregister_mc_groups(genl_family* family)
{
    for (genl_multicast_group* grp = nullptr;;) {
        if (list_empty(&family->mcast_groups))
            break;
        grp = list_first_entry(&family->mcast_groups, genl_multicast_group, list);
        __genl_unregister_mc_group(family, grp);
    }
}

int genl_rcv_msg(sk_buff* skb, nlmsghdr* nlh)
{
    genl_ops* ops;
    genl_family* family;
    genl_info info;
    auto* hdr = static_cast<genlmsghdr*>(nlmsg_data(nlh));
    int hdrlen, err;

    family = genl_family_find_byid(nlh->nlmsg_type);
    if (family == nullptr)
        return -ENOENT;

    hdrlen = GENL_HDRLEN + family->hdrsize;
    if (nlh->nlmsg_len < static_cast<u32>(nlmsg_msg_size(hdrlen)))
        return -EINVAL;

    ops = genl_get_cmd(hdr->cmd, family);
    if (ops == nullptr)
        return -EOPNOTSUPP;

    if ((ops->flags & GENL_ADMIN_PERM) && !netlink_ns_capable(skb, &init_user_ns, CAP_NET_ADMIN))
        return -EPERM;

    if ((nlh->nlmsg_flags & NLM_F_DUMP) != 0) {
        if (ops->dumpit == nullptr)
            return -EOPNOTSUPP;
        genl_unlock();
        netlink_dump_control c = {.dump = ops->dumpit, .done = ops->done};
        err = netlink_dump_start(sock_net(skb->sk)->genl_sock, skb, nlh, &c);
        genl_lock();
        return err;
    }

    if (ops->doit == nullptr)
        return -EOPNOTSUPP;

    if (family->maxattr) {
        int off = NLMSG_HDRLEN + NLMSG_ALIGN(hdrlen);
        err = nla_parse(family->attrbuf, family->maxattr, reinterpret_cast<nlattr*>(reinterpret_cast<char*>(nlh) + off),
                        nlh->nlmsg_len - off, ops->policy);
        if (err < 0)
            return err;
    }

    info.snd_seq = nlh->nlmsg_seq;
    info.snd_portid = NETLINK_CB(skb).portid;
    info.nlhdr = nlh;
    info.genlhdr = hdr;
    info.userhdr = static_cast<unsigned char*>(nlmsg_data(nlh)) + GENL_HDRLEN;
    info.attrs = family->attrbuf;
    info.user_ptr[0] = info.user_ptr[1] = nullptr;

    if (family->pre_doit) {
        err = family->pre_doit(ops, skb, &info);
        if (err)
            return err;
    }
    err = ops->doit(skb, &info);
    if (family->post_doit)
        family->post_doit(ops, skb, &info);
    return err;
}

void genl_rcv(sk_buff* skb)
{
    genl_lock();
    netlink_rcv_skb(skb, &genl_rcv_msg);
    genl_unlock();
}

int genl_pernet_init(net* n)
{
    netlink_kernel_cfg cfg = {
        .flags = NL_CFG_F_NONROOT_RECV,
        .input = genl_rcv,
        .cb_mutex = &genl_mutex,
    };
    n->genl_sock = __netlink_kernel_create(n, NETLINK_GENERIC, THIS_MODULE, &cfg);
    if (!n->genl_sock && n == &init_net)
        panic("GENL: Cannot initialize generic netlink\n");
    return n->genl_sock ? 0 : -ENOMEM;
}

void genl_pernet_exit(net* n)
{
    netlink_kernel_release(n->genl_sock);
    n->genl_sock = nullptr;
}

pernet_operations genl_pernet_ops = {
    .init = genl_pernet_init,
    .exit = genl_pernet_exit,
};

int __init genl_init(void)
{
    for (auto& h : family_ht)
        INIT_LIST_HEAD(&h);

    int err = genl_register_family_with_ops(&genl_ctrl, genl_ctrl_ops, 1);
    if (err < 0)
        goto problem;
    err = register_pernet_subsys(&genl_pernet_ops);
    if (err)
        goto problem;
    err = genl_register_mc_group(&genl_ctrl, &notify_grp);
    if (err < 0)
        goto problem;
    return 0;

problem:
    panic("GENL: Cannot register controller: %d\n", err);
}
subsys_initcall(genl_init);

}  // namespace

extern "C" {

void genl_lock(void) { mutex_lock(&genl_mutex); }

void genl_unlock(void) { mutex_unlock(&genl_mutex); }

int genl_register_mc_group(genl_family* family, genl_multicast_group* grp)
{
    int id;
    unsigned long* new_groups;
    int err = 0;

    BUG_ON(grp->name[0] == '\0');
    BUG_ON(memchr(grp->name, '\0', GENL_NAMSIZ) == nullptr);

    genl_lock();

    if (grp == &notify_grp) {
        id = GENL_ID_CTRL;
    } else {
        id = find_first_zero_bit(mc_groups, mc_groups_longs * BITS_PER_LONG);
    }

    if (id >= static_cast<int>(mc_groups_longs * BITS_PER_LONG)) {
        size_t nlen = (mc_groups_longs + 1) * sizeof(unsigned long);
        if (mc_groups == &mc_group_start) {
            new_groups = static_cast<unsigned long*>(kzalloc(nlen, GFP_KERNEL));
            if (!new_groups) {
                err = -ENOMEM;
                goto out;
            }
            mc_groups = new_groups;
            *mc_groups = mc_group_start;
        } else {
            new_groups = static_cast<unsigned long*>(krealloc(mc_groups, nlen, GFP_KERNEL));
            if (!new_groups) {
                err = -ENOMEM;
                goto out;
            }
            mc_groups = new_groups;
            mc_groups[mc_groups_longs] = 0;
        }
        mc_groups_longs++;
    }

    if (init_net.genl_sock) {
        err = netlink_change_ngroups(init_net.genl_sock, mc_groups_longs * BITS_PER_LONG);
        if (err)
            goto out;
    }

    grp->id = id;
    set_bit(id, mc_groups);
    list_add_tail(&grp->list, &family->mcast_groups);
    grp->family = family;

    genl_ctrl_event(CTRL_CMD_NEWMCAST_GRP, grp);
out:
    genl_unlock();
    return err;
}

void genl_unregister_mc_group(genl_family* family, genl_multicast_group* grp)
{
    genl_lock();
    __genl_unregister_mc_group(family, grp);
    genl_unlock();
}

int genl_register_ops(genl_family* family, genl_ops* ops)
{
    if (ops->dumpit == nullptr && ops->doit == nullptr)
        return -EINVAL;
    if (genl_get_cmd(ops->cmd, family))
        return -EEXIST;

    if (ops->dumpit)
        ops->flags |= GENL_CMD_CAP_DUMP;
    if (ops->doit)
        ops->flags |= GENL_CMD_CAP_DO;
    if (ops->policy)
        ops->flags |= GENL_CMD_CAP_HASPOL;

    genl_lock();
    list_add_tail(&ops->ops_list, &family->ops_list);
    genl_unlock();
    return 0;
}

int genl_unregister_ops(genl_family* family, genl_ops* ops)
{
    genl_lock();
    for (genl_ops* rc : list_entries(&family->ops_list, &genl_ops::ops_list)) {
        if (rc == ops) {
            list_del(&ops->ops_list);
            genl_unlock();
            return 0;
        }
    }
    genl_unlock();
    return -ENOENT;
}

int genl_register_family(genl_family* family)
{
    int err = -EINVAL;

    if (family->id && family->id < GENL_MIN_ID)
        return err;
    if (family->id > GENL_MAX_ID)
        return err;

    INIT_LIST_HEAD(&family->ops_list);
    INIT_LIST_HEAD(&family->mcast_groups);

    genl_lock();

    if (genl_family_find_byname(family->name)) {
        err = -EEXIST;
        goto errout_locked;
    }

    if (family->id == GENL_ID_GENERATE) {
        u16 newid = genl_generate_id();
        if (!newid) {
            err = -ENOMEM;
            goto errout_locked;
        }
        family->id = newid;
    } else if (genl_family_find_byid(family->id)) {
        err = -EEXIST;
        goto errout_locked;
    }

    if (family->maxattr) {
        family->attrbuf = static_cast<nlattr**>(kmalloc((family->maxattr + 1) * sizeof(nlattr*), GFP_KERNEL));
        if (family->attrbuf == nullptr) {
            err = -ENOMEM;
            goto errout_locked;
        }
    } else {
        family->attrbuf = nullptr;
    }

    list_add_tail(&family->family_list, genl_family_chain(family->id));
    genl_unlock();

    genl_ctrl_event(CTRL_CMD_NEWFAMILY, family);
    return 0;

errout_locked:
    genl_unlock();
    return err;
}

int genl_register_family_with_ops(genl_family* family, genl_ops* ops, size_t n_ops)
{
    int err = genl_register_family(family);
    if (err)
        return err;
    for (size_t i = 0; i < n_ops; ++i, ++ops) {
        err = genl_register_ops(family, ops);
        if (err) {
            genl_unregister_family(family);
            return err;
        }
    }
    return 0;
}

int genl_unregister_family(genl_family* family)
{
    genl_lock();
    genl_unregister_mc_groups(family);

    for (genl_family* rc : list_entries(genl_family_chain(family->id), &genl_family::family_list)) {
        if (family->id != rc->id || strcmp(rc->name, family->name))
            continue;
        list_del(&rc->family_list);
        INIT_LIST_HEAD(&family->ops_list);
        genl_unlock();

        kfree(family->attrbuf);
        genl_ctrl_event(CTRL_CMD_DELFAMILY, family);
        return 0;
    }
    genl_unlock();
    return -ENOENT;
}

void* genlmsg_put(sk_buff* skb, u32 portid, u32 seq, genl_family* family, int flags, u8 cmd)
{
    nlmsghdr* nlh = nlmsg_put(skb, portid, seq, family->id, GENL_HDRLEN + family->hdrsize, flags);
    if (nlh == nullptr)
        return nullptr;
    auto* hdr = static_cast<genlmsghdr*>(nlmsg_data(nlh));
    hdr->cmd = cmd;
    hdr->version = family->version;
    hdr->reserved = 0;
    return static_cast<char*>(static_cast<void*>(hdr)) + GENL_HDRLEN;
}

void genl_notify(sk_buff* skb, net* n, u32 portid, u32 group, nlmsghdr* nlh, gfp_t flags)
{
    int report = nlh ? (nlh->nlmsg_flags & NLM_F_ECHO) : 0;
    nlmsg_notify(n->genl_sock, skb, portid, group, report, flags);
}

int genlmsg_multicast_allns(sk_buff* skb, u32 portid, unsigned int group, gfp_t flags)
{
    // Only the initial namespace exists: it gets the buffer itself.
    int err = nlmsg_notify(init_net.genl_sock, skb, portid, group, 0, flags);
    return err == -ESRCH ? 0 : err;
}

}  // extern "C"
