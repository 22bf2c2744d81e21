// Wireless extensions: the ioctls 0x8B00-0x8BFF checked against the
// request descriptions and handed to a handler set, events turned into
// routing-netlink link messages, private requests, the address spy and
// /proc/net/wireless.
#include "core.h"

#include <asm/uaccess.h>
#include <drelm/capability.h>
#include <drelm/errno.h>
#include <drelm/if.h>
#include <drelm/init.h>
#include <drelm/proc_fs.h>
#include <drelm/seq_file.h>
#include <drelm/string.h>
#include <net/net_namespace.h>

namespace {

// Room for one whole event message. If the attribute does not fit in what the link header leaves,
// nla_reserve fails and wireless_send_event drops the event.
constexpr size_t NLMSG_DEFAULT_SIZE_WEXT = 3904;
constexpr int IFLA_WIRELESS = 11;
// The lowest bit of a request number gives its direction: 0x8B04 sets the frequency and 0x8B05
// gets it. Code further down tests cmd & 1 directly for the same purpose.
bool IW_IS_SET(unsigned int cmd) { return !(cmd & 1); }
bool IW_IS_GET(unsigned int cmd) { return cmd & 1; }

// Token size and token limits matter for POINT entries, whose data lies behind a user pointer.
// Other kinds travel inside the request itself and leave these at 0.
constexpr iw_ioctl_description D(u8 header, u16 token = 0, u16 min = 0, u16 max = 0, u32 flags = 0)
{
    return {header, 0, token, min, max, flags};
}
constexpr u8 NUL = IW_HEADER_TYPE_NULL, CHR = IW_HEADER_TYPE_CHAR, UINT = IW_HEADER_TYPE_UINT,
             FREQ = IW_HEADER_TYPE_FREQ, ADDR = IW_HEADER_TYPE_ADDR, POINT = IW_HEADER_TYPE_POINT,
             PARAM = IW_HEADER_TYPE_PARAM, QUAL = IW_HEADER_TYPE_QUAL;
constexpr u32 DUMP = IW_DESCR_FLAG_DUMP, EVENT = IW_DESCR_FLAG_EVENT, RESTRICT = IW_DESCR_FLAG_RESTRICT,
              NOMAX = IW_DESCR_FLAG_NOMAX;

// Indexed by cmd - SIOCIWFIRST, so the position of a row is its meaning and unused numbers need a
// D(NUL) row. For POINT rows max_tokens * token_size is the size of the buffer a handler writes
// into and must cover its largest reply. EVENT announces a successful set, RESTRICT keeps its data
// out of the announcement, and NOMAX lets a get use a larger buffer if the caller has one.
constexpr iw_ioctl_description standard_ioctl[] = {
    D(NUL),                                // 0x8B00 commit
    D(CHR, 0, 0, 0, DUMP),                 // name
    D(PARAM, 0, 0, 0, EVENT),              // set nwid
    D(PARAM, 0, 0, 0, DUMP),               // get nwid
    D(FREQ, 0, 0, 0, EVENT),               // set freq
    D(FREQ, 0, 0, 0, DUMP),                // get freq
    D(UINT, 0, 0, 0, EVENT),               // set mode
    D(UINT, 0, 0, 0, DUMP),                // get mode
    D(PARAM),                              // set sens
    D(PARAM),                              // get sens
    D(NUL),                                // set range
    D(POINT, 1, 0, sizeof(iw_range), DUMP),  // get range
    D(NUL),                                // set priv
    D(POINT, sizeof(iw_priv_args), 0, 16, NOMAX),  // get priv
    D(NUL),                                // set stats
    D(POINT, 1, 0, sizeof(iw_statistics), DUMP),  // get stats
    D(POINT, sizeof(sockaddr), 0, IW_MAX_SPY),    // set spy
    D(POINT, sizeof(sockaddr) + sizeof(iw_quality), 0, IW_MAX_SPY),  // get spy
    D(POINT, sizeof(iw_thrspy), 1, 1),     // set thrspy
    D(POINT, sizeof(iw_thrspy), 1, 1),     // get thrspy
    D(ADDR),                               // set ap
    D(ADDR, 0, 0, 0, DUMP),                // get ap
    D(POINT, 1, sizeof(iw_mlme), sizeof(iw_mlme)),  // mlme
    D(POINT, sizeof(sockaddr) + sizeof(iw_quality), 0, IW_MAX_AP, NOMAX),  // ap list
    D(POINT, 1, 0, sizeof(iw_scan_req)),   // set scan
    D(POINT, 1, 0, IW_SCAN_MAX_DATA, NOMAX),  // get scan
    D(POINT, 1, 0, IW_ESSID_MAX_SIZE, EVENT),  // set essid
    D(POINT, 1, 0, IW_ESSID_MAX_SIZE, DUMP),   // get essid
    D(POINT, 1, 0, IW_ESSID_MAX_SIZE),     // set nick
    D(POINT, 1, 0, IW_ESSID_MAX_SIZE),     // get nick
    D(NUL),
    D(NUL),
    D(PARAM),  // 0x8B20 set rate
    D(PARAM),  // get rate
    D(PARAM),  // set rts
    D(PARAM),  // get rts
    D(PARAM),  // set frag
    D(PARAM),  // get frag
    D(PARAM),  // set txpow
    D(PARAM),  // get txpow
    D(PARAM),  // set retry
    D(PARAM),  // get retry
    D(POINT, 1, 0, IW_ENCODING_TOKEN_MAX, EVENT | RESTRICT),  // set encode
    D(POINT, 1, 0, IW_ENCODING_TOKEN_MAX, DUMP | RESTRICT),   // get encode
    D(PARAM),  // set power
    D(PARAM),  // get power
    D(NUL),
    D(NUL),
    D(POINT, 1, 0, IW_GENERIC_IE_MAX),  // set genie
    D(POINT, 1, 0, IW_GENERIC_IE_MAX),  // get genie
    D(PARAM),                            // set auth
    D(PARAM),                            // get auth
    D(POINT, 1, sizeof(iw_encode_ext), sizeof(iw_encode_ext) + IW_ENCODING_TOKEN_MAX),  // set encodeext
    D(POINT, 1, sizeof(iw_encode_ext), sizeof(iw_encode_ext) + IW_ENCODING_TOKEN_MAX),  // get encodeext
    D(POINT, 1, sizeof(iw_pmksa), sizeof(iw_pmksa)),  // pmksa
};
constexpr unsigned int standard_ioctl_num = sizeof(standard_ioctl) / sizeof(standard_ioctl[0]);
// Catches a row added or lost, which would shift the rows after it to the wrong requests. It can't
// notice two rows that have changed places.
static_assert(standard_ioctl_num == 55);

// Indexed by cmd - IWEVFIRST and read by wireless_send_event alone: these numbers are events and
// can't be requested.
constexpr iw_ioctl_description standard_event[] = {
    D(ADDR),
    D(QUAL),
    D(POINT, 1, 0, IW_CUSTOM_MAX),
    D(ADDR),
    D(ADDR),
    D(POINT, 1, 0, IW_GENERIC_IE_MAX),
    D(POINT, 1, 0, 28),
    D(POINT, 1, 0, IW_GENERIC_IE_MAX),
    D(POINT, 1, 0, IW_GENERIC_IE_MAX),
    D(POINT, 1, 0, 24),
};
constexpr unsigned int standard_event_num = sizeof(standard_event) / sizeof(standard_event[0]);

// Size of an event's fixed part, including its length and command fields, indexed by header type.
// Type numbers not in use hold 0.
constexpr int event_type_size[] = {
    IW_EV_LCP_LEN, 0, IW_EV_CHAR_LEN, 0, IW_EV_UINT_LEN, IW_EV_FREQ_LEN, IW_EV_ADDR_LEN, 0,
    IW_EV_POINT_LEN, IW_EV_PARAM_LEN, IW_EV_QUAL_LEN,
};

// Bytes per element, indexed by the type code that get_priv_size takes from bits 12 and up of a
// private argument word.
constexpr int iw_priv_type_size[] = {0, 1, 1, 0, sizeof(u32), sizeof(iw_freq), sizeof(sockaddr), 0};

using iw_handler_fn = iw_handler;
// The common shape of ioctl_standard_call and ioctl_private_call, which wireless_process_ioctl
// receives as parameters.
typedef int (*wext_ioctl_func)(net_device*, iwreq*, unsigned int, iw_request_info*, iw_handler_fn);

sk_buff_head wext_event_queue;
// The second half of event delivery. Taking RTNL can sleep, which a sender of events may not be
// allowed to do, so wireless_send_event only queues the message and this work item sends it. The
// loop runs until the queue is empty, so one run can serve several events.
void wireless_nlevent_process(work_struct*)
{
    rtnl_lock();
    sk_buff* skb;
    while ((skb = skb_dequeue(&wext_event_queue)))
        rtnl_notify(skb, &init_net, 0, RTNLGRP_LINK, nullptr, GFP_KERNEL);
    rtnl_unlock();
}

DECLARE_WORK(wireless_nlevent_work, wireless_nlevent_process);

// A driver's own table wins over the one reached through its wiphy. The result is null if the
// device has neither, and also if its wiphy carries no table.
const iw_handler_def* handler_def_of(net_device* dev)
{
    if (dev->wireless_handlers)
        return static_cast<const iw_handler_def*>(dev->wireless_handlers);
    if (dev->ieee80211_ptr && static_cast<wireless_dev*>(dev->ieee80211_ptr)->wiphy)
        return static_cast<wireless_dev*>(dev->ieee80211_ptr)->wiphy->wext;
    return nullptr;
}

iw_handler_fn get_handler(net_device* dev, unsigned int cmd)
{
    // The subtraction is unsigned, so a command below SIOCIWFIRST wraps to a huge index and fails
    // the bound test. A slot inside the bound may still hold null, which callers treat as "no
    // handler".
    unsigned int index = cmd - SIOCIWFIRST;
    const iw_handler_def* handlers = handler_def_of(dev);
    if (!handlers)
        return nullptr;
    if (index < handlers->num_standard)
        return handlers->standard[index];
    index = cmd - SIOCIWFIRSTPRIV;
    // The command is compared as well as the index, so that a number below the private range can't
    // pass by wrapping.
    if (cmd >= SIOCIWFIRSTPRIV && index < handlers->num_private && handlers->private_)
        return handlers->private_[index];
    return nullptr;
}

int iw_handler_get_iwstats(net_device* dev, iw_request_info*, union iwreq_data* wrqu, char* extra)
{
    iw_statistics* stats = get_wireless_stats(dev);
    wrqu->data.length = sizeof(iw_statistics);
    if (!stats)
        return -EOPNOTSUPP;
    memcpy(extra, stats, sizeof(iw_statistics));
    // The copy for the caller is already made and keeps its "updated" bits. Clearing them in the
    // source afterwards, on request, lets the next reader tell whether a value has changed since.
    if (wrqu->data.flags != 0)
        stats->qual.updated &= ~IW_QUAL_ALL_UPDATED;
    return 0;
}

int iw_handler_get_private(net_device* dev, iw_request_info*, union iwreq_data* wrqu, char* extra)
{
    const iw_handler_def* h = static_cast<const iw_handler_def*>(dev->wireless_handlers);
    if (!h || h->num_private_args == 0 || !h->private_args)
        return -EOPNOTSUPP;
    // The length counts iw_priv_args entries and is still the caller's own: this request is marked
    // NOMAX, and without that ioctl_standard_iw_point would have replaced it by the maximum of 16
    // before this test.
    if (wrqu->data.length < h->num_private_args) {
        wrqu->data.length = h->num_private_args;
        return -E2BIG;
    }
    wrqu->data.length = h->num_private_args;
    memcpy(extra, h->private_args, sizeof(iw_priv_args) * wrqu->data.length);
    return 0;
}

// Runs slot 0 of the driver's table, the commit handler. It is called when a handler has answered
// -EINPROGRESS, meaning that a setting is stored but not yet applied, and its result replaces that
// answer. If the interface is down or there is no commit handler, the result is 0.
int call_commit_handler(net_device* dev)
{
    const iw_handler_def* h = static_cast<const iw_handler_def*>(dev->wireless_handlers);
    if (netif_running(dev) && h && h->num_standard && h->standard[0])
        return h->standard[0](dev, nullptr, nullptr, nullptr);
    return 0;
}

// Carries out a request whose data lies behind a user pointer: check the length, allocate a kernel
// buffer, copy the data in for a set, run the handler on the buffer, copy the reply out for a get,
// and announce the change if the description asks for it. Once the buffer exists, failures leave
// through out, which frees it.
int ioctl_standard_iw_point(iw_point* iwp, unsigned int cmd, const iw_ioctl_description* descr,
                            iw_handler_fn handler, net_device* dev, iw_request_info* info)
{
    int err, extra_size, user_length = 0, essid_compat = 0;
    char* extra;

    extra_size = descr->max_tokens * descr->token_size;

    // SSID requests: the trailing NUL of old tools is dropped.
    if (cmd == SIOCSIWESSID || cmd == SIOCGIWESSID || cmd == SIOCSIWNICKN || cmd == SIOCGIWNICKN) {
        // A length one above the maximum is taken as a full SSID plus its NUL without a look at
        // the data. A shorter set is judged by its last byte: "home" sent as 5 bytes counts as 4.
        if (iwp->length == descr->max_tokens + 1) {
            essid_compat = 1;
        } else if ((cmd & 1) == 0 && iwp->length != 0) {
            char essid[IW_ESSID_MAX_SIZE + 1];
            unsigned int len = iwp->length * descr->token_size;
            // Must come before the copy, since the target is an array on the stack.
            if (len > IW_ESSID_MAX_SIZE)
                return -EFAULT;
            if (copy_from_user(essid, iwp->pointer, len))
                return -EFAULT;
            if (essid[iwp->length - 1] == '\0')
                essid_compat = 1;
        }
    }
    // The handler sees the length without the NUL. The same amount is added back once it has
    // returned.
    iwp->length -= essid_compat;

    if ((cmd & 1) == 0) {
        if (!iwp->pointer && iwp->length != 0)
            return -EFAULT;
        if (iwp->length > descr->max_tokens)
            return -E2BIG;
        if (iwp->length < descr->min_tokens)
            return -EINVAL;
    } else {
        if (!iwp->pointer)
            return -EFAULT;
        // The caller's room is noted now because the handler overwrites the length; the two are
        // compared before anything is copied out.
        user_length = iwp->length;
        // Only a larger request changes the size. For the private list, with a maximum of 16, a
        // caller with room for 40 entries gets a buffer for 40, while one asking for 5 still gets
        // a buffer for 16.
        if ((descr->flags & IW_DESCR_FLAG_NOMAX) && user_length > descr->max_tokens)
            extra_size = user_length * descr->token_size;
    }

    // Zeroed, so that bytes a handler leaves unset reach the user as zeros and not as old heap
    // contents.
    extra = (char*)kzalloc(extra_size, GFP_KERNEL);
    if (!extra)
        return -ENOMEM;

    if ((cmd & 1) == 0 && iwp->length != 0) {
        if (copy_from_user(extra, iwp->pointer, iwp->length * descr->token_size)) {
            err = -EFAULT;
            goto out;
        }
        // key_len comes from the user. The minimum length for this request is
        // sizeof(iw_encode_ext), so the field itself has been copied in. With key_len = 13 the
        // length must be at least that size plus 13, or the handler would read key bytes that were
        // not supplied.
        if (cmd == SIOCSIWENCODEEXT) {
            auto* ee = reinterpret_cast<iw_encode_ext*>(extra);
            if (iwp->length < sizeof(*ee) + ee->key_len) {
                err = -EFAULT;
                goto out;
            }
        }
    }

    // On entry to a get handler the length is the room in the buffer, which can exceed what the
    // caller asked for. A NOMAX request keeps the caller's figure.
    if ((cmd & 1) && !(descr->flags & IW_DESCR_FLAG_NOMAX))
        iwp->length = descr->max_tokens;

    err = handler(dev, info, reinterpret_cast<iwreq_data*>(iwp), extra);
    iwp->length += essid_compat;

    if (!err && (cmd & 1)) {
        // The reply is longer than the user's buffer: nothing is copied, not even a part of it.
        if (user_length < iwp->length) {
            err = -E2BIG;
            goto out;
        }
        if (copy_to_user(iwp->pointer, extra, iwp->length * descr->token_size)) {
            err = -EFAULT;
            goto out;
        }
    }

    if ((descr->flags & IW_DESCR_FLAG_EVENT) && (err == 0 || err == -EINPROGRESS)) {
        iwreq_data* data = reinterpret_cast<iwreq_data*>(iwp);
        // A stored but uncommitted setting, -EINPROGRESS, is announced like a finished one. For a
        // RESTRICT request, such as setting an encryption key, listeners get the length and flags
        // but not the key bytes.
        wireless_send_event(dev, cmd, data, (descr->flags & IW_DESCR_FLAG_RESTRICT) ? nullptr : extra);
    }
out:
    kfree(extra);
    return err;
}

int ioctl_standard_call(net_device* dev, iwreq* iwr, unsigned int cmd, iw_request_info* info, iw_handler_fn handler)
{
    int ret = -EINVAL;
    // The unsigned difference also rejects commands below SIOCIWFIRST, so the table is not read
    // out of bounds on either side.
    if (cmd - SIOCIWFIRST >= standard_ioctl_num)
        return -EOPNOTSUPP;
    const iw_ioctl_description* descr = &standard_ioctl[cmd - SIOCIWFIRST];
    // Requests that are not POINT keep their data inside the iwreq, so the handler works on it in
    // place and gets no extra buffer.
    if (descr->header_type != IW_HEADER_TYPE_POINT) {
        ret = handler(dev, info, &iwr->u, nullptr);
        if ((descr->flags & IW_DESCR_FLAG_EVENT) && (ret == 0 || ret == -EINPROGRESS))
            wireless_send_event(dev, cmd, &iwr->u, nullptr);
    } else {
        ret = ioctl_standard_iw_point(&iwr->u.data, cmd, descr, handler, dev, info);
    }
    if (ret == -EINPROGRESS)
        ret = call_commit_handler(dev);
    return ret;
}

// The 16-bit word packs an element count and a type code. Type code 4 with a count of 3 gives 3 *
// 4 = 12 bytes.
int get_priv_size(u16 args) { return (args & IW_PRIV_SIZE_MASK) * iw_priv_type_size[(args & IW_PRIV_TYPE_MASK) >> 12]; }

// Looks up the driver's description of a private request and works out its buffer size. A size of
// 0 means that the data fits inside the iwreq, or that no description was found, in which case
// *descrp is null.
int get_priv_descr_and_size(net_device* dev, unsigned int cmd, const iw_priv_args** descrp)
{
    const iw_handler_def* h = static_cast<const iw_handler_def*>(dev->wireless_handlers);
    const iw_priv_args* descr = nullptr;
    int extra_size = 0;
    if (h) {
        for (int i = 0; i < h->num_private_args; i++)
            if (cmd == h->private_args[i].cmd) {
                descr = &h->private_args[i];
                break;
            }
    }
    if (descr) {
        if ((cmd & 1) == 0) {
            int offset = 0;
            if (descr->name[0] == '\0')
                offset = sizeof(u32);
            extra_size = get_priv_size(descr->set_args);
            // Up to 16 bytes of fixed size travel inline, less the 4 that a nameless entry has
            // already taken. For such an entry three u32 values make 12 + 4 = 16 and stay inline,
            // while four make 20 and need a buffer.
            if ((descr->set_args & IW_PRIV_SIZE_FIXED) && extra_size + offset <= 16)
                extra_size = 0;
        } else {
            extra_size = get_priv_size(descr->get_args);
            if ((descr->get_args & IW_PRIV_SIZE_FIXED) && extra_size <= 16)
                extra_size = 0;
        }
    }
    *descrp = descr;
    return extra_size;
}

// The private counterpart of ioctl_standard_iw_point, with limits taken from the driver's
// description. A length counts elements and not bytes, so it is compared with the count part of
// set_args.
int ioctl_private_iw_point(iw_point* iwp, unsigned int cmd, const iw_priv_args* descr, iw_handler_fn handler,
                           net_device* dev, iw_request_info* info, int extra_size)
{
    char* extra;
    int err;
    if ((cmd & 1) == 0) {
        if (!iwp->pointer && iwp->length != 0)
            return -EFAULT;
        if (iwp->length > (descr->set_args & IW_PRIV_SIZE_MASK))
            return -E2BIG;
    } else if (!iwp->pointer) {
        return -EFAULT;
    }
    extra = (char*)kzalloc(extra_size, GFP_KERNEL);
    if (!extra)
        return -ENOMEM;
    if ((cmd & 1) == 0 && iwp->length != 0) {
        if (copy_from_user(extra, iwp->pointer, extra_size)) {
            err = -EFAULT;
            goto out;
        }
    }
    err = handler(dev, info, reinterpret_cast<iwreq_data*>(iwp), extra);
    if (!err && (cmd & 1)) {
        u32 extra_len = extra_size;
        // For a reply of variable size the handler leaves the number of elements in the length. It
        // is capped at the declared count, so the copy stays within the buffer: with at most 8 u32
        // values, a length of 3 copies 12 bytes and a length of 20 copies 32.
        if (!(descr->get_args & IW_PRIV_SIZE_FIXED)) {
            u32 n = min((u32)iwp->length, (u32)(descr->get_args & IW_PRIV_SIZE_MASK));
            extra_len = n * iw_priv_type_size[(descr->get_args & IW_PRIV_TYPE_MASK) >> 12];
        }
        if (copy_to_user(iwp->pointer, extra, extra_len))
            err = -EFAULT;
    }
out:
    kfree(extra);
    return err;
}

int ioctl_private_call(net_device* dev, iwreq* iwr, unsigned int cmd, iw_request_info* info, iw_handler_fn handler)
{
    const iw_priv_args* descr;
    int extra_size = get_priv_descr_and_size(dev, cmd, &descr);
    int ret;
    if (descr && extra_size)
        ret = ioctl_private_iw_point(&iwr->u.data, cmd, descr, handler, dev, info, extra_size);
    else
        ret = handler(dev, info, &iwr->u, reinterpret_cast<char*>(&iwr->u));
    if (ret == -EINPROGRESS)
        ret = call_commit_handler(dev);
    return ret;
}

int wireless_process_ioctl(net* n, iwreq* iwr, unsigned int cmd, iw_request_info* info, wext_ioctl_func standard,
                           wext_ioctl_func private_)
{
    net_device* dev = __dev_get_by_name(n, iwr->ifr_name);
    if (!dev)
        return -ENODEV;
    // Statistics and the private list are answered by handlers of this file, chosen here and not
    // through get_handler. They come ahead of the presence test, so a device marked absent can
    // still be asked for them.
    if (cmd == SIOCGIWSTATS)
        return standard(dev, iwr, cmd, info, &iw_handler_get_iwstats);
    if (cmd == SIOCGIWPRIV && dev->wireless_handlers)
        return standard(dev, iwr, cmd, info, &iw_handler_get_private);
    if (!netif_device_present(dev))
        return -ENODEV;
    iw_handler_fn handler = get_handler(dev, cmd);
    if (handler) {
        if (cmd < SIOCIWFIRSTPRIV)
            return standard(dev, iwr, cmd, info, handler);
        if (private_)
            return private_(dev, iwr, cmd, info, handler);
    }
    // Reached when no handler took the request. The driver may still know it in its general ioctl
    // operation.
    if (dev->netdev_ops && dev->netdev_ops->ndo_do_ioctl)
        return dev->netdev_ops->ndo_do_ioctl(dev, reinterpret_cast<ifreq*>(iwr), cmd);
    return -EOPNOTSUPP;
}

// Reading needs no privilege, except for the two requests that return encryption keys. The parity
// rule covers private requests as well, so an even private number needs CAP_NET_ADMIN.
int wext_permission_check(unsigned int cmd)
{
    if ((IW_IS_SET(cmd) || cmd == SIOCGIWENCODE || cmd == SIOCGIWENCODEEXT) && !capable(CAP_NET_ADMIN))
        return -EPERM;
    return 0;
}

// Starts a link message and leaves it open: the caller adds the wireless attribute and closes it
// with nlmsg_end. If the name does not fit, the header is taken back, but the skb remains the
// caller's to free.
nlmsghdr* rtnetlink_ifinfo_prep(net_device* dev, sk_buff* skb)
{
    nlmsghdr* nlh = nlmsg_put(skb, 0, 0, RTM_NEWLINK, sizeof(ifinfomsg), 0);
    if (!nlh)
        return nullptr;
    auto* r = static_cast<ifinfomsg*>(nlmsg_data(nlh));
    r->ifi_family = 0;
    r->__ifi_pad = 0;
    r->ifi_type = dev->type;
    r->ifi_index = dev->ifindex;
    r->ifi_flags = dev_get_flags(dev);
    r->ifi_change = 0;
    if (nla_put_string(skb, IFLA_IFNAME, dev->name)) {
        nlmsg_cancel(skb, nlh);
        return nullptr;
    }
    return nlh;
}

void wireless_seq_printf_stats(seq_file* seq, net_device* dev)
{
    static iw_statistics nullstats = {};
    iw_statistics* stats = get_wireless_stats(dev);
    // A wireless device without current figures still gets a line, printed from a record of zeros.
    // A device with neither kind of wireless pointer is left out.
    if (!stats) {
        if (dev->wireless_handlers || dev->ieee80211_ptr)
            stats = &nullstats;
    }
    if (!stats)
        return;
    // A level in dBm is kept in an unsigned byte, so 256 is subtracted for printing: 191 is shown
    // as -65. Relative levels are printed as they are.
    bool dbm = stats->qual.updated & IW_QUAL_DBM;
    seq_printf(seq, "%6s: %04x  %3d%c  %3d%c  %3d%c  %6d %6d %6d %6d %6d   %6d\n", dev->name, stats->status,
               stats->qual.qual, (stats->qual.updated & IW_QUAL_QUAL_UPDATED) ? '.' : ' ',
               (int)stats->qual.level - (dbm ? 256 : 0), (stats->qual.updated & IW_QUAL_LEVEL_UPDATED) ? '.' : ' ',
               (int)stats->qual.noise - (dbm ? 256 : 0), (stats->qual.updated & IW_QUAL_NOISE_UPDATED) ? '.' : ' ',
               stats->discard.nwid, stats->discard.code, stats->discard.fragment, stats->discard.retries,
               stats->discard.misc, stats->miss.beacon);
    // A dot after a value marks it as new since the last reading, so the bits are cleared once the
    // line is printed. The shared record of zeros is left alone.
    if (stats != &nullstats)
        stats->qual.updated &= ~IW_QUAL_ALL_UPDATED;
}

int wireless_proc_show(seq_file* seq, void*)
{
    seq_printf(seq,
               "Inter-| sta-|   Quality        |   Discarded packets               | Missed | WE\n"
               " face | tus | link level noise |  nwid  crypt   frag  retry   misc | beacon | %d\n",
               WIRELESS_EXT);
    // RTNL keeps the device list from changing during the walk. It also guards the single
    // statistics record that cfg80211_wireless_stats fills anew for each device.
    rtnl_lock();
    net_device* dev;
    for_each_netdev(&init_net, dev) wireless_seq_printf_stats(seq, dev);
    rtnl_unlock();
    return 0;
}

// single_open has the whole text produced by one call of the show function, and needs
// single_release as its partner in the table below.
int wireless_proc_open(inode*, file* f) { return single_open(f, wireless_proc_show, nullptr); }

const file_operations wireless_seq_fops = {
    .owner = nullptr,
    .llseek = seq_lseek,
    .read = seq_read,
    .open = wireless_proc_open,
    .release = single_release,
};

int wext_pernet_init(net* n)
{
    skb_queue_head_init(&wext_event_queue);
    // A failure to create the /proc entry is returned, which makes the setup of the namespace
    // fail.
    return wext_proc_init(n);
}

void wext_pernet_exit(net* n)
{
    skb_queue_purge(&wext_event_queue);
    wext_proc_exit(n);
}

pernet_operations wext_pernet_ops = {.init = wext_pernet_init, .exit = wext_pernet_exit};

// False covers both a device without wireless_data and one whose spy_data is null. In the first
// case *out is not written, so it may be used only after true.
bool spy_data_of(net_device* dev, iw_spy_data** out)
{
    if (!dev->wireless_data)
        return false;
    *out = static_cast<iw_public_data*>(dev->wireless_data)->spy_data;
    return *out != nullptr;
}

void iw_send_thrspy_event(net_device* dev, iw_spy_data* spydata, const u8* address, iw_quality* wstats)
{
    iwreq_data wrqu;
    iw_thrspy threshold;
    // One token, the only length that the description of SIOCGIWTHRSPY admits; wireless_send_event
    // would drop the event otherwise.
    wrqu.data.length = 1;
    wrqu.data.flags = 0;
    memset(&threshold, 0, sizeof(threshold));
    threshold.addr.sa_family = 1;
    memcpy(threshold.addr.sa_data, address, ETH_ALEN);
    memcpy(&threshold.qual, wstats, sizeof(iw_quality));
    // Copies the low and the high threshold in one go. This relies on the two lying next to each
    // other, in this order, in both structures, as the set and get handlers below do as well.
    memcpy(&threshold.low, &spydata->spy_thr_low, 2 * sizeof(iw_quality));
    wireless_send_event(dev, SIOCGIWTHRSPY, &wrqu, (char*)&threshold);
}

}  // namespace

extern "C" {

// Asks the driver's own table first and then the one of the wiphy, even when the driver has a
// table but no statistics function. The record belongs to the provider: callers read it and clear
// its "updated" bits, but don't free it.
iw_statistics* get_wireless_stats(net_device* dev)
{
    const iw_handler_def* h = static_cast<const iw_handler_def*>(dev->wireless_handlers);
    if (h && h->get_wireless_stats)
        return h->get_wireless_stats(dev);
    wireless_dev* wdev = static_cast<wireless_dev*>(dev->ieee80211_ptr);
    if (wdev && wdev->wiphy && wdev->wiphy->wext && wdev->wiphy->wext->get_wireless_stats)
        return wdev->wiphy->wext->get_wireless_stats(dev);
    return nullptr;
}

int wext_handle_ioctl(net* n, void* ifr_kernel, unsigned int cmd, void* arg)
{
    iw_request_info info = {(u16)cmd, 0};
    iwreq* iwr = static_cast<iwreq*>(ifr_kernel);
    int ret = wext_permission_check(cmd);
    if (ret)
        return ret;
    // Loading a driver module has to happen before RTNL is taken, since a driver that registers
    // its device while loading needs that lock itself.
    dev_load(n, iwr->ifr_name);
    rtnl_lock();
    ret = wireless_process_ioctl(n, iwr, cmd, &info, ioctl_standard_call, ioctl_private_call);
    rtnl_unlock();
    // Only the iwreq goes back here, and only after a successful get. Data behind a pointer was
    // already copied by the call itself, so this carries its new length and flags.
    if (ret >= 0 && IW_IS_GET(cmd) && copy_to_user(arg, iwr, sizeof(iwreq)))
        return -EFAULT;
    return ret;
}

// Builds a link message with the event as an attribute and queues it. It returns nothing: an event
// that is unknown, has a wrong length or finds no memory is dropped, so senders can't rely on
// delivery.
void wireless_send_event(net_device* dev, unsigned int cmd, union iwreq_data* wrqu, const char* extra)
{
    const iw_ioctl_description* descr = nullptr;
    int extra_len = 0, hdr_len, event_len;
    unsigned int cmd_index;

    // Scan results are not sent along with the event. It only says that they are ready, and
    // listeners fetch them with the request.
    if (WARN_ON(cmd == SIOCGIWSCAN && extra))
        extra = nullptr;

    if (cmd <= SIOCIWLAST) {
        // Both indexes are unsigned, so a number below its range, including one between the two
        // ranges, wraps, fails the bound and leaves descr null.
        cmd_index = cmd - SIOCIWFIRST;
        if (cmd_index < standard_ioctl_num)
            descr = &standard_ioctl[cmd_index];
    } else {
        cmd_index = cmd - IWEVFIRST;
        if (cmd_index < standard_event_num)
            descr = &standard_event[cmd_index];
    }
    if (!descr) {
        netdev_err(dev, "(WE) : Invalid/Unknown Wireless Event (0x%04X)\n", cmd);
        return;
    }
    if (descr->header_type == IW_HEADER_TYPE_POINT) {
        if (wrqu->data.length > descr->max_tokens) {
            netdev_err(dev, "(WE) : Wireless Event (cmd=0x%04X) too big (%d)\n", cmd, wrqu->data.length);
            return;
        }
        if (wrqu->data.length < descr->min_tokens) {
            netdev_err(dev, "(WE) : Wireless Event (cmd=0x%04X) too small (%d)\n", cmd, wrqu->data.length);
            return;
        }
        // Without extra the event still shows the length and flags of the data, but no bytes of
        // it. RESTRICT requests are announced this way.
        if (extra)
            extra_len = wrqu->data.length * descr->token_size;
    }
    hdr_len = event_type_size[descr->header_type];
    event_len = hdr_len + extra_len;

    // The allocation must not sleep, because an event can be sent from interrupt context.
    sk_buff* skb = alloc_skb(NLMSG_DEFAULT_SIZE_WEXT, GFP_ATOMIC);
    if (!skb)
        return;
    nlmsghdr* nlh = rtnetlink_ifinfo_prep(dev, skb);
    if (WARN_ON(!nlh)) {
        kfree_skb(skb);
        return;
    }
    nlattr* nla = nla_reserve(skb, IFLA_WIRELESS, event_len);
    if (!nla) {
        kfree_skb(skb);
        return;
    }
    auto* event = static_cast<u8*>(nla_data(nla));
    // Only four bytes of the prefix are written below, two of length and two of command. If
    // IW_EV_LCP_LEN is larger, this keeps the gap from carrying old memory to listeners.
    memset(event, 0, hdr_len);
    u16 len = event_len, c = cmd;
    memcpy(event, &len, 2);
    memcpy(event + 2, &c, 2);
    // A point event carries its length and flags, not the user address.
    if (descr->header_type == IW_HEADER_TYPE_POINT)
        memcpy(event + IW_EV_LCP_LEN, (char*)wrqu + IW_EV_POINT_OFF, hdr_len - IW_EV_LCP_LEN);
    else
        memcpy(event + IW_EV_LCP_LEN, wrqu, hdr_len - IW_EV_LCP_LEN);
    if (extra_len)
        memcpy(event + hdr_len, extra, extra_len);
    nlmsg_end(skb, nlh);

    // From here the queue owns the message. Scheduling work that is already pending changes
    // nothing, which does no harm because the work item empties the whole queue.
    skb_queue_tail(&wext_event_queue, skb);
    schedule_work(&wireless_nlevent_work);
}

int wext_proc_init(net* n)
{
    if (!proc_create("wireless", 0444, n->proc_net, &wireless_seq_fops))
        return -ENOMEM;
    return 0;
}

void wext_proc_exit(net* n) { remove_proc_entry("wireless", n->proc_net); }

// Replaces the list of watched addresses. Storing none, with a length of 0, switches the spying
// off.
int iw_handler_set_spy(net_device* dev, iw_request_info*, union iwreq_data* wrqu, char* extra)
{
    iw_spy_data* spydata;
    if (!spy_data_of(dev, &spydata))
        return -EOPNOTSUPP;
    auto* address = reinterpret_cast<sockaddr*>(extra);
    // wireless_spy_update may run at the same time without a lock. A count of 0 makes it skip the
    // list, and the barrier lets that be seen before the addresses change. The second barrier
    // makes addresses and cleared statistics visible before the new count.
    spydata->spy_number = 0;
    smp_wmb();
    for (int i = 0; i < wrqu->data.length && i < IW_MAX_SPY; i++)
        memcpy(spydata->spy_address[i], address[i].sa_data, ETH_ALEN);
    if (wrqu->data.length > 0)
        memset(spydata->spy_stat, 0, sizeof(iw_quality) * IW_MAX_SPY);
    smp_wmb();
    spydata->spy_number = min((int)wrqu->data.length, IW_MAX_SPY);
    return 0;
}

// The reply holds all addresses first and then all qualities, packed by the actual count: with 3
// addresses of 16 bytes the qualities start at byte 48. The length counts address and quality
// pairs.
int iw_handler_get_spy(net_device* dev, iw_request_info*, union iwreq_data* wrqu, char* extra)
{
    iw_spy_data* spydata;
    if (!spy_data_of(dev, &spydata))
        return -EOPNOTSUPP;
    auto* address = reinterpret_cast<sockaddr*>(extra);
    wrqu->data.length = spydata->spy_number;
    for (int i = 0; i < spydata->spy_number; i++) {
        memcpy(address[i].sa_data, spydata->spy_address[i], ETH_ALEN);
        address[i].sa_family = 1;
    }
    if (spydata->spy_number > 0)
        memcpy(extra + sizeof(sockaddr) * spydata->spy_number, spydata->spy_stat,
               sizeof(iw_quality) * spydata->spy_number);
    // The caller has its copy, so the bits are cleared to let the next reading show which entries
    // were refreshed in between.
    for (int i = 0; i < spydata->spy_number; i++)
        spydata->spy_stat[i].updated &= ~IW_QUAL_ALL_UPDATED;
    return 0;
}

int iw_handler_set_thrspy(net_device* dev, iw_request_info*, union iwreq_data*, char* extra)
{
    iw_spy_data* spydata;
    if (!spy_data_of(dev, &spydata))
        return -EOPNOTSUPP;
    auto* threshold = reinterpret_cast<iw_thrspy*>(extra);
    memcpy(&spydata->spy_thr_low, &threshold->low, 2 * sizeof(iw_quality));
    // All addresses start as "not under" again, so one that is already below the new low threshold
    // raises an event at its next update.
    memset(spydata->spy_thr_under, 0, sizeof(spydata->spy_thr_under));
    return 0;
}

int iw_handler_get_thrspy(net_device* dev, iw_request_info*, union iwreq_data*, char* extra)
{
    iw_spy_data* spydata;
    if (!spy_data_of(dev, &spydata))
        return -EOPNOTSUPP;
    auto* threshold = reinterpret_cast<iw_thrspy*>(extra);
    memcpy(&threshold->low, &spydata->spy_thr_low, 2 * sizeof(iw_quality));
    return 0;
}

// Records the quality of a frame from a watched address and reports threshold crossings. The gap
// between the two thresholds keeps a wavering signal from causing a stream of events. With low 176
// and high 186, level 170 sends one event, 180 none, and 190 sends the next.
void wireless_spy_update(net_device* dev, unsigned char* address, iw_quality* wstats)
{
    iw_spy_data* spydata;
    if (!spy_data_of(dev, &spydata))
        return;
    int match = -1;
    for (int i = 0; i < spydata->spy_number; i++) {
        // The loop does not stop at a match: an address listed twice has both records updated, and
        // the last one holds the threshold state.
        if (ether_addr_equal(address, spydata->spy_address[i])) {
            memcpy(&spydata->spy_stat[i], wstats, sizeof(iw_quality));
            match = i;
        }
    }
    if (match < 0)
        return;
    // The flag remembers which side the address was last reported on, so an event is sent only on
    // a change of side. Both comparisons are strict: a level equal to a threshold changes nothing.
    if (spydata->spy_thr_under[match]) {
        if (wstats->level > spydata->spy_thr_high.level) {
            spydata->spy_thr_under[match] = 0;
            iw_send_thrspy_event(dev, spydata, address, wstats);
        }
    } else if (wstats->level < spydata->spy_thr_low.level) {
        spydata->spy_thr_under[match] = 1;
        iw_send_thrspy_event(dev, spydata, address, wstats);
    }
}

static int __init wireless_nlevent_init(void) { return register_pernet_subsys(&wext_pernet_ops); }
// The subsystem stage comes before ordinary device drivers are initialised, so the event queue is
// ready before a built-in driver sends its first event.
subsys_initcall(wireless_nlevent_init);
}
