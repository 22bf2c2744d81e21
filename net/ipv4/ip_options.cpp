// IPv4 header options: parsing and checking received options, echoing
// them reversed in replies, building them into outgoing headers,
// fragment-safe options, source routing and options given by sockets.
#include <net/ip.h>
#include <net/icmp.h>
#include <net/route.h>
#include <drelm/slab.h>
#include <drelm/timekeeping.h>
#include <drelm/capability.h>
#include <asm/uaccess.h>

namespace {

u32 inet_current_timestamp(void)
{
    timespec ts;
    getnstimeofday(&ts);
    // Milliseconds since midnight, universal time.
    return htonl((ts.tv_sec % 86400) * 1000 + ts.tv_nsec / 1000000);
}

// The byte at fault in a security label option, or nothing when it is well
// formed: a length of at least 8, a non-zero domain of interpretation and
// tags that stay inside the option.
unsigned char* cipso_check(unsigned char* opt)
{
    int optlen = opt[1];
    if (optlen < 8)
        return opt + 1;
    if (opt[2] == 0 && opt[3] == 0 && opt[4] == 0 && opt[5] == 0)
        return opt + 2;
    for (int tag = 6; tag < optlen;) {
        int left = optlen - tag;
        if (left < 2)
            return opt + tag;
        int taglen = opt[tag + 1];
        // A zero tag length would never move on.
        if (taglen == 0 || taglen > left)
            return opt + tag + 1;
        tag += taglen;
    }
    return nullptr;
}

}  // namespace

extern "C" {

void ip_options_build(sk_buff* skb, ip_options* opt, u32 daddr, rtable* rt, int is_frag)
{
    unsigned char* iph = skb_network_header(skb);
    memcpy(&(IPCB(skb)->opt), opt, sizeof(ip_options));
    memcpy(iph + sizeof(iphdr), opt->__data, opt->optlen);
    opt = &(IPCB(skb)->opt);
    if (opt->srr)
        memcpy(iph + opt->srr + iph[opt->srr + 1] - 4, &daddr, 4);
    if (!is_frag) {
        if (opt->rr_needaddr)
            ip_rt_get_source(iph + opt->rr + iph[opt->rr + 2] - 5, skb, rt);
        if (opt->ts_needaddr)
            ip_rt_get_source(iph + opt->ts + iph[opt->ts + 2] - 9, skb, rt);
        if (opt->ts_needtime) {
            u32 midtime = inet_current_timestamp();
            memcpy(iph + opt->ts + iph[opt->ts + 2] - 5, &midtime, 4);
        }
        return;
    }
    if (opt->rr) {
        memset(iph + opt->rr, IPOPT_NOOP, iph[opt->rr + 1]);
        opt->rr = 0;
        opt->rr_needaddr = 0;
    }
    if (opt->ts) {
        memset(iph + opt->ts, IPOPT_NOOP, iph[opt->ts + 1]);
        opt->ts = 0;
        opt->ts_needaddr = opt->ts_needtime = 0;
    }
}

int ip_options_echo(ip_options* dopt, sk_buff* skb)
{
    const ip_options* sopt = &(IPCB(skb)->opt);
    unsigned char* sptr;
    unsigned char* dptr;
    int soffset, doffset;
    int optlen;

    memset(dopt, 0, sizeof(ip_options));
    if (sopt->optlen == 0)
        return 0;
    sptr = skb_network_header(skb);
    dptr = dopt->__data;

    if (sopt->rr) {
        optlen = sptr[sopt->rr + 1];
        soffset = sptr[sopt->rr + 2];
        dopt->rr = dopt->optlen + sizeof(iphdr);
        memcpy(dptr, sptr + sopt->rr, optlen);
        if (sopt->rr_needaddr && soffset <= optlen) {
            if (soffset + 3 > optlen)
                return -EINVAL;
            dptr[2] = soffset + 4;
            dopt->rr_needaddr = 1;
        }
        dptr += optlen;
        dopt->optlen += optlen;
    }
    if (sopt->ts) {
        optlen = sptr[sopt->ts + 1];
        soffset = sptr[sopt->ts + 2];
        dopt->ts = dopt->optlen + sizeof(iphdr);
        memcpy(dptr, sptr + sopt->ts, optlen);
        if (soffset <= optlen) {
            if (sopt->ts_needaddr) {
                if (soffset + 3 > optlen)
                    return -EINVAL;
                dopt->ts_needaddr = 1;
                soffset += 4;
            }
            if (sopt->ts_needtime) {
                if (soffset + 3 > optlen)
                    return -EINVAL;
                if ((dptr[3] & 0xF) != IPOPT_TS_PRESPEC) {
                    dopt->ts_needtime = 1;
                    soffset += 4;
                } else {
                    dopt->ts_needtime = 0;
                    if (soffset + 7 <= optlen) {
                        u32 addr;
                        memcpy(&addr, dptr + soffset - 1, 4);
                        if (inet_addr_type(dev_net(skb_dst(skb)->dev), addr) != RTN_UNICAST) {
                            dopt->ts_needtime = 1;
                            soffset += 8;
                        }
                    }
                }
            }
            dptr[2] = soffset;
        }
        dptr += optlen;
        dopt->optlen += optlen;
    }
    if (sopt->srr) {
        unsigned char* start = sptr + sopt->srr;
        u32 faddr;
        optlen = start[1];
        soffset = start[2];
        doffset = 0;
        if (soffset > optlen)
            soffset = optlen + 1;
        soffset -= 4;
        if (soffset > 3) {
            memcpy(&faddr, &start[soffset - 1], 4);
            for (soffset -= 4, doffset = 4; soffset > 3; soffset -= 4, doffset += 4)
                memcpy(&dptr[doffset - 1], &start[soffset - 1], 4);
            // The reversed route must not name ourselves first.
            if (memcmp(&ip_hdr(skb)->saddr, &start[soffset + 3], 4) == 0)
                doffset -= 4;
        }
        if (doffset > 3) {
            u32 daddr = faddr;
            dopt->faddr = daddr;
            dptr[0] = start[0];
            dptr[1] = doffset + 3;
            dptr[2] = 4;
            dptr += doffset + 3;
            dopt->srr = dopt->optlen + sizeof(iphdr);
            dopt->optlen += doffset + 3;
            dopt->is_strictroute = sopt->is_strictroute;
        }
    }
    if (sopt->cipso) {
        optlen = sptr[sopt->cipso + 1];
        dopt->cipso = dopt->optlen + sizeof(iphdr);
        memcpy(dptr, sptr + sopt->cipso, optlen);
        dptr += optlen;
        dopt->optlen += optlen;
    }
    while (dopt->optlen & 3) {
        *dptr++ = IPOPT_END;
        dopt->optlen++;
    }
    return 0;
}

void ip_options_fragment(sk_buff* skb)
{
    unsigned char* optptr = skb_network_header(skb) + sizeof(iphdr);
    ip_options* opt = &(IPCB(skb)->opt);
    int l = opt->optlen;
    int optlen;
    while (l > 0) {
        switch (*optptr) {
        case IPOPT_END:
            return;
        case IPOPT_NOOP:
            l--;
            optptr++;
            continue;
        }
        optlen = optptr[1];
        if (optlen < 2 || optlen > l)
            return;
        if (!IPOPT_COPIED(*optptr))
            memset(optptr, IPOPT_NOOP, optlen);
        l -= optlen;
        optptr += optlen;
    }
    opt->ts = 0;
    opt->rr = 0;
    opt->rr_needaddr = 0;
    opt->ts_needaddr = 0;
    opt->ts_needtime = 0;
}

int ip_options_compile(net* n, ip_options* opt, sk_buff* skb)
{
    u32 spec_dst = 0;
    unsigned char* pp_ptr = nullptr;
    rtable* rt = nullptr;
    unsigned char* optptr;
    unsigned char* iph;
    int optlen, l;

    if (skb) {
        rt = skb_rtable(skb);
        optptr = reinterpret_cast<unsigned char*>(&(ip_hdr(skb)[1]));
    } else {
        optptr = opt->__data;
    }
    iph = optptr - sizeof(iphdr);

    for (l = opt->optlen; l > 0;) {
        switch (*optptr) {
        case IPOPT_END:
            for (optptr++, l--; l > 0; optptr++, l--) {
                if (*optptr != IPOPT_END) {
                    *optptr = IPOPT_END;
                    opt->is_changed = 1;
                }
            }
            goto eol;
        case IPOPT_NOOP:
            l--;
            optptr++;
            continue;
        }
        if (unlikely(l < 2)) {
            pp_ptr = optptr;
            goto error;
        }
        optlen = optptr[1];
        if (optlen < 2 || optlen > l) {
            pp_ptr = optptr;
            goto error;
        }
        switch (*optptr) {
        case IPOPT_SSRR:
        case IPOPT_LSRR:
            if (optlen < 3) {
                pp_ptr = optptr + 1;
                goto error;
            }
            if (optptr[2] < 4) {
                pp_ptr = optptr + 2;
                goto error;
            }
            // Only one source route, at most.
            if (opt->srr) {
                pp_ptr = optptr;
                goto error;
            }
            if (!skb) {
                if (optptr[2] != 4 || optlen < 7 || ((optlen - 3) & 3)) {
                    pp_ptr = optptr + 1;
                    goto error;
                }
                memcpy(&opt->faddr, &optptr[3], 4);
                if (optlen > 7)
                    memmove(&optptr[3], &optptr[7], optlen - 7);
            }
            opt->is_strictroute = (optptr[0] == IPOPT_SSRR);
            opt->srr = optptr - iph;
            break;
        case IPOPT_RR:
            if (opt->rr) {
                pp_ptr = optptr;
                goto error;
            }
            if (optlen < 3) {
                pp_ptr = optptr + 1;
                goto error;
            }
            if (optptr[2] < 4) {
                pp_ptr = optptr + 2;
                goto error;
            }
            if (optptr[2] <= optlen) {
                if (optptr[2] + 3 > optlen) {
                    pp_ptr = optptr + 2;
                    goto error;
                }
                if (rt) {
                    spec_dst = ip_hdr(skb)->daddr;
                    memcpy(&optptr[optptr[2] - 1], &spec_dst, 4);
                    opt->is_changed = 1;
                }
                optptr[2] += 4;
                opt->rr_needaddr = 1;
            }
            opt->rr = optptr - iph;
            break;
        case IPOPT_TIMESTAMP:
            if (opt->ts) {
                pp_ptr = optptr;
                goto error;
            }
            if (optlen < 4) {
                pp_ptr = optptr + 1;
                goto error;
            }
            if (optptr[2] < 5) {
                pp_ptr = optptr + 2;
                goto error;
            }
            if (optptr[2] <= optlen) {
                unsigned char* timeptr = nullptr;
                if (optptr[2] + 3 > optlen) {
                    pp_ptr = optptr + 2;
                    goto error;
                }
                switch (optptr[3] & 0xF) {
                case IPOPT_TS_TSONLY:
                    if (skb)
                        timeptr = &optptr[optptr[2] - 1];
                    opt->ts_needtime = 1;
                    optptr[2] += 4;
                    break;
                case IPOPT_TS_TSANDADDR:
                    if (optptr[2] + 7 > optlen) {
                        pp_ptr = optptr + 2;
                        goto error;
                    }
                    if (rt) {
                        spec_dst = ip_hdr(skb)->daddr;
                        memcpy(&optptr[optptr[2] - 1], &spec_dst, 4);
                        timeptr = &optptr[optptr[2] + 3];
                    }
                    opt->ts_needaddr = 1;
                    opt->ts_needtime = 1;
                    optptr[2] += 8;
                    break;
                case IPOPT_TS_PRESPEC:
                    if (optptr[2] + 7 > optlen) {
                        pp_ptr = optptr + 2;
                        goto error;
                    }
                    {
                        u32 addr;
                        memcpy(&addr, &optptr[optptr[2] - 1], 4);
                        if (inet_addr_type(n, addr) == RTN_UNICAST)
                            break;
                        if (skb)
                            timeptr = &optptr[optptr[2] + 3];
                    }
                    opt->ts_needtime = 1;
                    optptr[2] += 8;
                    break;
                default:
                    if (!skb && !capable(CAP_NET_RAW)) {
                        pp_ptr = optptr + 3;
                        goto error;
                    }
                    break;
                }
                if (timeptr) {
                    u32 midtime = inet_current_timestamp();
                    memcpy(timeptr, &midtime, 4);
                    opt->is_changed = 1;
                }
            } else if ((optptr[3] & 0xF) != IPOPT_TS_PRESPEC) {
                unsigned int overflow = optptr[3] >> 4;
                if (overflow == 15) {
                    pp_ptr = optptr + 3;
                    goto error;
                }
                if (skb) {
                    optptr[3] = (optptr[3] & 0xF) | ((overflow + 1) << 4);
                    opt->is_changed = 1;
                }
            }
            opt->ts = optptr - iph;
            break;
        case IPOPT_RA:
            if (optlen < 4) {
                pp_ptr = optptr + 1;
                goto error;
            }
            if (optptr[2] == 0 && optptr[3] == 0)
                opt->router_alert = optptr - iph;
            break;
        case IPOPT_CIPSO:
            if ((!skb && !capable(CAP_NET_RAW)) || opt->cipso) {
                pp_ptr = optptr;
                goto error;
            }
            opt->cipso = optptr - iph;
            if (unsigned char* bad = cipso_check(optptr)) {
                pp_ptr = bad;
                goto error;
            }
            break;
        case IPOPT_SEC:
        case IPOPT_SID:
        default:
            if (!skb && !capable(CAP_NET_RAW)) {
                pp_ptr = optptr;
                goto error;
            }
            break;
        }
        l -= optlen;
        optptr += optlen;
    }
eol:
    if (!pp_ptr)
        return 0;
error:
    if (skb) {
        icmp_send(skb, ICMP_PARAMETERPROB, 0, htonl((pp_ptr - iph) << 24));
    }
    return -EINVAL;
}

void ip_options_undo(ip_options* opt)
{
    if (opt->srr) {
        unsigned char* optptr = opt->__data + opt->srr - sizeof(iphdr);
        memmove(optptr + 7, optptr + 3, optptr[1] - 7);
        memcpy(optptr + 3, &opt->faddr, 4);
    }
    if (opt->rr_needaddr) {
        unsigned char* optptr = opt->__data + opt->rr - sizeof(iphdr);
        optptr[2] -= 4;
        memset(&optptr[optptr[2] - 1], 0, 4);
    }
    if (opt->ts) {
        unsigned char* optptr = opt->__data + opt->ts - sizeof(iphdr);
        if (opt->ts_needtime) {
            optptr[2] -= 4;
            memset(&optptr[optptr[2] - 1], 0, 4);
            if ((optptr[3] & 0xF) == IPOPT_TS_PRESPEC)
                optptr[2] -= 4;
        }
        if (opt->ts_needaddr) {
            optptr[2] -= 4;
            memset(&optptr[optptr[2] - 1], 0, 4);
        }
    }
}

static ip_options_rcu* ip_options_get_alloc(const int optlen)
{
    return static_cast<ip_options_rcu*>(kzalloc(sizeof(ip_options_rcu) + ((optlen + 3) & ~3), GFP_KERNEL));
}

static int ip_options_get_finish(net* n, ip_options_rcu** optp, ip_options_rcu* opt, int optlen)
{
    while (optlen & 3)
        opt->opt.__data[optlen++] = IPOPT_END;
    opt->opt.optlen = optlen;
    if (optlen && ip_options_compile(n, &opt->opt, nullptr)) {
        kfree(opt);
        return -EINVAL;
    }
    kfree(*optp);
    *optp = opt;
    return 0;
}

int ip_options_get_from_user(net* n, ip_options_rcu** optp, unsigned char* data, int optlen)
{
    ip_options_rcu* opt = ip_options_get_alloc(optlen);
    if (!opt)
        return -ENOMEM;
    if (optlen && copy_from_user(opt->opt.__data, data, optlen)) {
        kfree(opt);
        return -EFAULT;
    }
    return ip_options_get_finish(n, optp, opt, optlen);
}

int ip_options_get(net* n, ip_options_rcu** optp, unsigned char* data, int optlen)
{
    ip_options_rcu* opt = ip_options_get_alloc(optlen);
    if (!opt)
        return -ENOMEM;
    if (optlen)
        memcpy(opt->opt.__data, data, optlen);
    return ip_options_get_finish(n, optp, opt, optlen);
}

void ip_forward_options(sk_buff* skb)
{
    ip_options* opt = &(IPCB(skb)->opt);
    unsigned char* optptr;
    rtable* rt = skb_rtable(skb);
    unsigned char* raw = skb_network_header(skb);

    if (opt->rr_needaddr) {
        optptr = raw + opt->rr;
        ip_rt_get_source(&optptr[optptr[2] - 5], skb, rt);
        opt->is_changed = 1;
    }
    if (opt->srr_is_hit) {
        int srrptr, srrspace;
        optptr = raw + opt->srr;
        // The slot of the next hop that receive processing chose.
        for (srrptr = optptr[2], srrspace = optptr[1]; srrptr <= srrspace; srrptr += 4) {
            if (srrptr + 3 > srrspace)
                break;
            if (memcmp(&opt->nexthop, &optptr[srrptr - 1], 4) == 0)
                break;
        }
        if (srrptr + 3 <= srrspace) {
            opt->is_changed = 1;
            ip_hdr(skb)->daddr = opt->nexthop;
            ip_rt_get_source(&optptr[srrptr - 1], skb, rt);
            optptr[2] = srrptr + 4;
        } else if (net_ratelimit()) {
            printk(KERN_CRIT "IPv4: %s(): Argh! Destination lost!\n", __func__);
        }
        if (opt->ts_needaddr) {
            optptr = raw + opt->ts;
            ip_rt_get_source(&optptr[optptr[2] - 9], skb, rt);
            opt->is_changed = 1;
        }
    }
    if (opt->is_changed) {
        opt->is_changed = 0;
        ip_send_check(ip_hdr(skb));
    }
}

int ip_options_rcv_srr(sk_buff* skb)
{
    ip_options* opt = &(IPCB(skb)->opt);
    int srrspace, srrptr;
    u32 nexthop;
    iphdr* iph = ip_hdr(skb);
    unsigned char* optptr = skb_network_header(skb) + opt->srr;
    rtable* rt = skb_rtable(skb);
    rtable* rt2;
    unsigned long orefdst;
    int err;

    if (!rt)
        return 0;
    if (skb->pkt_type != PACKET_HOST)
        return -EINVAL;
    if (rt->rt_type == RTN_UNICAST) {
        if (!opt->is_strictroute)
            return 0;
        icmp_send(skb, ICMP_PARAMETERPROB, 0, htonl(16 << 24));
        return -EINVAL;
    }
    if (rt->rt_type != RTN_LOCAL)
        return -EINVAL;

    for (srrptr = optptr[2], srrspace = optptr[1]; srrptr <= srrspace; srrptr += 4) {
        if (srrptr + 3 > srrspace) {
            icmp_send(skb, ICMP_PARAMETERPROB, 0, htonl((opt->srr + 2) << 24));
            return -EINVAL;
        }
        memcpy(&nexthop, &optptr[srrptr - 1], 4);
        orefdst = skb->route_ref;
        skb->route_ref = 0;
        err = ip_route_input(skb, nexthop, iph->saddr, iph->tos, skb->dev);
        rt2 = skb_rtable(skb);
        if (err || (rt2->rt_type != RTN_UNICAST && rt2->rt_type != RTN_LOCAL)) {
            skb_dst_drop(skb);
            skb->route_ref = orefdst;
            return -EINVAL;
        }
        refdst_drop(orefdst);
        if (rt2->rt_type != RTN_LOCAL)
            break;
        iph->daddr = nexthop;
        opt->is_changed = 1;
    }
    if (srrptr <= srrspace) {
        opt->srr_is_hit = 1;
        opt->nexthop = nexthop;
        opt->is_changed = 1;
    }
    return 0;
}

}  // extern "C"
