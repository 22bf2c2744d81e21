// EHCI controller core: memory and schedule set-up, starting, halting and
// stopping the controller, the interrupt handler, the work loop and the
// table of timed events behind every delayed action.
#define MODULE_PARAM_PREFIX "ehci_qrnl."
#include <asm/delay.h>
#include <drelm/bitops.h>
#include <drelm/timer.h>
#include <drelm/device.h>
#include <drelm/dma-mapping.h>
#include <drelm/errno.h>
#include <drelm/export.h>
#include <drelm/interrupt.h>
#include <drelm/jiffies.h>
#include <drelm/kernel.h>
#include <drelm/moduleparam.h>
#include <drelm/printk.h>
#include <drelm/rwsem.h>
#include <drelm/slab.h>
#include <drelm/sprintf.h>
#include <drelm/string.h>
#include <drelm/timekeeping.h>
#include <drelm/byteorder.h>
#include "ehci.h"

extern "C" {
// Brings an EHCI controller up, keeps its async and periodic schedules moving and shuts it down
// again. ehci_init_driver fills the table through which the USB core reaches ehci_setup, ehci_run,
// ehci_irq and later ehci_stop or ehci_shutdown. Interrupts and the I/O watchdog both lead to
// ehci_work, which scans the schedules, and ehci_urb_done hands finished URBs back. Delayed steps
// are bits in armed_events that ehci_hrtimer_func serves from a single timer. ehci->lock guards
// the state these paths share, and command_copy holds the intended value of USBCMD.
int ehci_log2_irq_thresh = 0;
unsigned ehci_park = 0;
bool ehci_ignore_oc = false;
}
module_param_named(log2_irq_thresh, ehci_log2_irq_thresh, int, 0444);
module_param_named(park, ehci_park, uint, 0444);
module_param_named(ignore_oc, ehci_ignore_oc, bool, 0444);

namespace {

// Indexed by event number, in the same order as event_handlers. The delays must not decrease down
// the table, because ehci_enable_event takes a lower number to be due sooner.
constexpr s64 event_delays_ns[EHCI_HRTIMER_NUM_EVENTS] = {
    1 * NSEC_PER_MSEC,    // poll async status
    1 * NSEC_PER_MSEC,    // poll periodic status
    1 * NSEC_PER_MSEC,    // poll a dead controller
    1125 * NSEC_PER_USEC, // retire interrupt QHs
    2 * NSEC_PER_MSEC,    // free finished iTDs/siTDs
    6 * NSEC_PER_MSEC,    // unlink idle async QHs
    10 * NSEC_PER_MSEC,   // doorbell watchdog
    10 * NSEC_PER_MSEC,   // turn the periodic schedule off
    15 * NSEC_PER_MSEC,   // turn the async schedule off
    100 * NSEC_PER_MSEC,  // I/O watchdog
};

// Called under ehci->lock, first from ehci_irq and then from the timer. Counting from 0, five
// calls that find the controller still running re-arm the 1 ms poll; the sixth warns and goes on
// as if it had halted.
void ehci_handle_controller_death(ehci_hcd* ehci)
{
    if (!(ehci_readl(ehci, EHCI_USBSTS) & STS_HALT)) {
        if (ehci->death_poll_tries++ < 5) {
            ehci_enable_event(ehci, EHCI_HRTIMER_POLL_DEAD, true);
            return;
        }
        dev_warn(ehci_dev(ehci), "Waited too long for the controller to stop, giving up\n");
    }
    ehci->run_state = EHCI_RH_HALTED;
    ehci_writel(ehci, 0, EHCI_CONFIGFLAG);
    ehci_writel(ehci, 0, EHCI_USBINTR);
    // No interrupt will drive the work loop any more, so the schedules and the pending async
    // unlinks get one last pass from here.
    ehci_work(ehci);
    end_unlink_async(ehci);
}

// Runs when the answer to an async doorbell has not been handled within 10 ms; ehci_irq disarms
// the event when it sees STS_IAA in time.
void ehci_iaa_watchdog(ehci_hcd* ehci)
{
    if (ehci->run_state != EHCI_RH_RUNNING)
        return;
    u32 cmd = ehci_readl(ehci, EHCI_USBCMD);
    u32 status = ehci_readl(ehci, EHCI_USBSTS);
    // Either condition means the controller did answer and only the interrupt was missed. The bit
    // is acknowledged so that it can't be taken for the answer to a later doorbell. The unlink is
    // finished in both cases.
    if ((status & STS_IAA) || !(cmd & CMD_IAAD))
        ehci_writel(ehci, STS_IAA, EHCI_USBSTS);
    end_unlink_async(ehci);
}

using event_handler = void (*)(ehci_hcd*);
// Handlers run with ehci->lock held and may arm events again, their own included. The last entry
// is the work loop itself, which re-arms the I/O watchdog when it ends.
constexpr event_handler event_handlers[EHCI_HRTIMER_NUM_EVENTS] = {
    ehci_poll_ASS,
    ehci_poll_PSS,
    ehci_handle_controller_death,
    ehci_handle_intr_unlinks,
    end_free_itds,
    unlink_empty_async,
    ehci_iaa_watchdog,
    ehci_disable_PSE,
    ehci_disable_ASE,
    ehci_work,
};

enum hrtimer_restart ehci_hrtimer_func(hrtimer* t)
{
    ehci_hcd* ehci = container_of(t, ehci_hcd, event_timer);
    spin_lock_irqsave_guard g(&ehci->lock);
    // Copy and clear before calling any handler: bits that handlers set through ehci_enable_event
    // belong to the next expiry and would be lost if the clearing came later. NO_EVENT has to
    // compare greater than every real event, so that the first one armed starts the timer.
    u32 events = ehci->armed_events;
    ehci->armed_events = 0;
    ehci->next_event = EHCI_HRTIMER_NO_EVENT;
    ktime_t now = ktime_get();
    for (unsigned e = 0; events; e++, events >>= 1) {
        if (!(events & 1))
            continue;
        // Not due yet, so it is armed again with its old deadline. A 100 ms I/O watchdog that is
        // passed over when a 10 ms event fires is therefore not pushed back.
        if (now.tv64 < ehci->event_deadline[e].tv64)
            ehci_enable_event(ehci, e, false);
        else
            event_handlers[e](ehci);
    }
    // If anything was armed above, ehci_enable_event has already started the timer again.
    return HRTIMER_NORESTART;
}

// Shared by the async and periodic status polls.
void poll_schedule_status(ehci_hcd* ehci, u32 enable_bit, u32 status_bit, int* tries, unsigned users,
                          unsigned poll_event, unsigned off_event)
{
    if (ehci->run_state != EHCI_RH_RUNNING)
        return;
    u32 want = ehci->command_copy & enable_bit;
    u32 actual = ehci_readl(ehci, EHCI_USBSTS) & status_bit;
    // EHCI does not allow an enable bit to change while the matching status bit still disagrees
    // with it, so the change waits in 1 ms steps. After 20 such retries the mismatch is ignored.
    if (!!want != !!actual) {
        if ((*tries)++ < 20) {
            ehci_enable_event(ehci, poll_event, true);
            return;
        }
    }
    *tries = 0;
    // A running schedule without users is switched off only after a delay, 15 ms for async and 10
    // ms for periodic. A stopped one that has gained users is started at once.
    if (want) {
        if (users == 0)
            ehci_enable_event(ehci, off_event, true);
    } else if (users) {
        ehci->command_copy |= enable_bit;
        ehci_writel(ehci, ehci->command_copy, EHCI_USBCMD);
        ehci_flush(ehci);
    }
}

// Builds the memory both schedules need. Any failure ends in ehci_mem_cleanup, which tests or
// passes on members that were never reached, so these must be null on entry.
int ehci_mem_init(ehci_hcd* ehci, gfp_t flags)
{
    device* dev = ehci_dev(ehci);
    // EHCI structures are aligned to 32 bytes and must not cross a 4 KiB boundary, which the last
    // two arguments ensure.
    ehci->qtd_dma_pool = dma_pool_create("ehci_qtd", dev, 96, 32, 4096);
    if (!ehci->qtd_dma_pool)
        goto fail;
    ehci->qh_dma_pool = dma_pool_create("ehci_qh", dev, 96, 32, 4096);
    if (!ehci->qh_dma_pool)
        goto fail;
    ehci->async_head = ehci_qh_alloc(ehci, flags);
    if (!ehci->async_head)
        goto fail;
    ehci->itd_dma_pool = dma_pool_create("ehci_itd", dev, 160, 32, 4096);
    if (!ehci->itd_dma_pool)
        goto fail;
    ehci->sitd_dma_pool = dma_pool_create("ehci_sitd", dev, 96, 32, 4096);
    if (!ehci->sitd_dma_pool)
        goto fail;
    ehci->frame_list = (__le32*)dma_alloc_coherent(dev, ehci->frame_list_size * sizeof(__le32),
                                                   &ehci->frame_list_dma, flags);
    if (!ehci->frame_list)
        goto fail;
    // A list-end mark in every slot makes an empty periodic schedule, so the controller follows no
    // stale pointer. The entries are little-endian because the hardware reads them.
    for (unsigned i = 0; i < ehci->frame_list_size; i++)
        ehci->frame_list[i] = cpu_to_le32(EHCI_LIST_END);
    // The hardware list holds bus addresses, which the CPU can't follow, so each slot has an
    // ordinary pointer beside it. kcalloc sets them to null, matching the empty list.
    ehci->frame_shadow = (void**)kcalloc(ehci->frame_list_size, sizeof(void*), flags);
    if (!ehci->frame_shadow)
        goto fail;
    return 0;
fail:
    ehci_mem_cleanup(ehci);
    return -ENOMEM;
}

// Stops the schedules and routes every port to the companions.
void ehci_silence_controller(ehci_hcd* ehci)
{
    // Has to come before the lock is taken, since ehci_halt takes the same lock and also waits for
    // the interrupt handler.
    ehci_halt(ehci);
    spin_lock_irq_guard g(&ehci->lock);
    ehci->run_state = EHCI_RH_HALTED;
    // Writing only the change bits acknowledges them and puts zero in the other writable bits of
    // the port, power among them.
    for (unsigned port = HCS_N_PORTS(ehci->hcsparams_copy); port-- > 0;)
        ehci_writel(ehci, PORT_RWC_BITS, ehci_portsc_off(port));
    ehci_writel(ehci, 0, EHCI_CONFIGFLAG);
    ehci_flush(ehci);
}

// Prints port numbers counted from 1, one to a line: bits 0 and 2 of companion_port_bits give 1
// and 3.
ssize_t show_companion(device* dev, device_attribute*, char* buf)
{
    ehci_hcd* ehci = hcd_to_ehci((usb_hcd*)dev_get_drvdata(dev));
    char* p = buf;
    for (unsigned i = 0; i < HCS_N_PORTS(ehci->hcsparams_copy); i++)
        if (test_bit(i, &ehci->companion_port_bits))
            p += snprintf(p, PAGE_SIZE - (p - buf), "%d\n", i + 1);
    return p - buf;
}

ssize_t store_companion(device* dev, device_attribute*, const char* buf, size_t count)
{
    ehci_hcd* ehci = hcd_to_ehci((usb_hcd*)dev_get_drvdata(dev));
    int portnum;
    if (sscanf(buf, "%d", &portnum) != 1)
        return -EINVAL;
    // The sign selects the direction. "3" sets bit 2 and gives port 3 to the companion, "-3"
    // clears the bit and takes the port back. Zero or a number above the port count gives -ENOENT.
    int new_owner = PORT_OWNER;
    if (portnum < 0) {
        portnum = -portnum;
        new_owner = 0;
    }
    if (portnum <= 0 || portnum > (int)HCS_N_PORTS(ehci->hcsparams_copy))
        return -ENOENT;
    portnum--;
    if (new_owner)
        set_bit(portnum, &ehci->companion_port_bits);
    else
        clear_bit(portnum, &ehci->companion_port_bits);
    // Switches the port now, while the bit set above makes GetPortStatus hand it over again at
    // later connects. set_owner sleeps and takes ehci->lock, so the lock must not be held here.
    set_owner(ehci, portnum, new_owner);
    return count;
}
DEVICE_ATTR(companion, 0644, show_companion, store_companion);

ssize_t show_uframe_periodic_max(device* dev, device_attribute*, char* buf)
{
    ehci_hcd* ehci = hcd_to_ehci((usb_hcd*)dev_get_drvdata(dev));
    return snprintf(buf, PAGE_SIZE, "%d\n", ehci->uframe_periodic_max);
}

ssize_t store_uframe_periodic_max(device* dev, device_attribute*, const char* buf, size_t count)
{
    ehci_hcd* ehci = hcd_to_ehci((usb_hcd*)dev_get_drvdata(dev));
    unsigned val;
    if (sscanf(buf, "%i", (int*)&val) != 1)
        return -EINVAL;
    // The unit is microseconds of a 125 us microframe, so the default of 100 is 80 percent and 110
    // is logged as 88. A negative number becomes a huge unsigned one and is refused too.
    if (val < 100 || val >= 125) {
        dev_info(dev, "rejecting invalid request for uframe_periodic_max=%u\n", val);
        return -EINVAL;
    }
    unsigned long flags;
    spin_lock_irqsave(&ehci->lock, flags);
    // Only a lower limit can conflict with bandwidth already given out. If the scan finds 110 us
    // allocated, a request for 105 is refused. The lock stays held until the new limit is stored,
    // so the allocation can't grow in between.
    if (val < ehci->uframe_periodic_max) {
        unsigned allocated_max = 0;
        for (unsigned frame = 0; frame < ehci->frame_list_size; ++frame)
            for (unsigned uframe = 0; uframe < 7; ++uframe)
                allocated_max = max(allocated_max, periodic_usecs(ehci, frame, uframe));
        if (allocated_max > val) {
            spin_unlock_irqrestore(&ehci->lock, flags);
            dev_info(dev,
                     "cannot decrease uframe_periodic_max becase periodic bandwidth is already "
                     "allocated (%u > %u)\n",
                     allocated_max, val);
            return -EINVAL;
        }
    }
    dev_info(dev, "setting max periodic bandwidth to %u%% (== %u usec/uframe)\n", 100 * val / 125, val);
    if (val != 100)
        dev_warn(dev, "max periodic bandwidth set is non-standard\n");
    ehci->uframe_periodic_max = val;
    spin_unlock_irqrestore(&ehci->lock, flags);
    return count;
}
DEVICE_ATTR(uframe_periodic_max, 0644, show_uframe_periodic_max, store_uframe_periodic_max);

} // namespace

extern "C" {

// Also serves as the error path of ehci_mem_init, so it may find only some of the members set. The
// async head goes first, because a DMA pool must have its blocks back before it is destroyed.
// Resetting the pointers keeps a second call from freeing anything twice.
void ehci_mem_cleanup(ehci_hcd* ehci)
{
    if (ehci->async_head)
        qh_destroy(ehci, ehci->async_head);
    ehci->async_head = nullptr;
    dma_pool_destroy(ehci->qtd_dma_pool);
    dma_pool_destroy(ehci->qh_dma_pool);
    dma_pool_destroy(ehci->itd_dma_pool);
    dma_pool_destroy(ehci->sitd_dma_pool);
    ehci->qtd_dma_pool = ehci->qh_dma_pool = ehci->itd_dma_pool = ehci->sitd_dma_pool = nullptr;
    if (ehci->frame_list)
        dma_free_coherent(ehci_dev(ehci), ehci->frame_list_size * sizeof(__le32), ehci->frame_list,
                          ehci->frame_list_dma);
    ehci->frame_list = nullptr;
    kfree(ehci->frame_shadow);
    ehci->frame_shadow = nullptr;
}

// Polls a register until (value & mask) == done; all ones means the
// controller is gone.
int ehci_handshake(ehci_hcd* ehci, u32 off, u32 mask, u32 done, unsigned usec)
{
    do {
        u32 result = ehci_readl(ehci, off);
        if (result == ~0u)
            return -ENODEV;
        if ((result & mask) == done)
            return 0;
        udelay(1);
    } while (usec-- > 0);
    return -ETIMEDOUT;
}
EXPORT_SYMBOL_GPL(ehci_handshake);

// Called with ehci->lock held. With resched false the event keeps the deadline it already had.
void ehci_enable_event(ehci_hcd* ehci, unsigned event, bool resched)
{
    ktime_t* deadline = &ehci->event_deadline[event];
    if (resched)
        deadline->tv64 = ktime_get().tv64 + event_delays_ns[event];
    ehci->armed_events |= 1u << event;
    // Only an event that ranks before the pending one moves the timer. Arming the 10 ms doorbell
    // watchdog pulls the timer forward from a 100 ms I/O watchdog; the other way round just sets
    // the bit, and ehci_hrtimer_func re-arms it later.
    if (event < ehci->next_event) {
        ehci->next_event = event;
        hrtimer_start_range_ns(&ehci->event_timer, *deadline, NSEC_PER_MSEC, HRTIMER_MODE_ABS);
    }
}

void ehci_poll_ASS(ehci_hcd* ehci)
{
    poll_schedule_status(ehci, CMD_ASE, STS_ASS, &ehci->async_poll_tries, ehci->async_users,
                         EHCI_HRTIMER_POLL_ASS, EHCI_HRTIMER_DISABLE_ASYNC);
}

void ehci_poll_PSS(ehci_hcd* ehci)
{
    poll_schedule_status(ehci, CMD_PSE, STS_PSS, &ehci->periodic_poll_tries, ehci->periodic_users,
                         EHCI_HRTIMER_POLL_PSS, EHCI_HRTIMER_DISABLE_PERIODIC);
}

// Only requests the stop; the controller finishes it later and shows that by clearing STS_ASS.
void ehci_disable_ASE(ehci_hcd* ehci)
{
    ehci->command_copy &= ~CMD_ASE;
    ehci_writel(ehci, ehci->command_copy, EHCI_USBCMD);
    ehci_flush(ehci);
}

void ehci_disable_PSE(ehci_hcd* ehci)
{
    ehci->command_copy &= ~CMD_PSE;
    ehci_writel(ehci, ehci->command_copy, EHCI_USBCMD);
    ehci_flush(ehci);
}

// A watchdog that is already armed keeps its deadline, so frequent calls can't postpone it for
// ever. Isochronous users always get one, async and interrupt users only while io_watchdog_wanted
// is set.
void turn_on_io_watchdog(ehci_hcd* ehci)
{
    if (ehci->run_state != EHCI_RH_RUNNING || (ehci->armed_events & (1u << EHCI_HRTIMER_IO_WATCHDOG)))
        return;
    if (ehci->isoc_users > 0 || (ehci->io_watchdog_wanted && ehci->async_users + ehci->intr_users > 0))
        ehci_enable_event(ehci, EHCI_HRTIMER_IO_WATCHDOG, true);
}

// Must be called without ehci->lock and from a context that may sleep: it takes the lock itself,
// and synchronize_irq waits for a running ehci_irq.
int ehci_halt(ehci_hcd* ehci)
{
    spin_lock_irq(&ehci->lock);
    ehci_writel(ehci, 0, EHCI_USBINTR);
    ehci->command_copy &= ~CMD_RUN;
    // Starts from the register, not from command_copy, so the other bits keep their present
    // hardware state. CMD_IAAD is masked out because writing it back as 1 would ring the doorbell
    // again.
    u32 temp = ehci_readl(ehci, EHCI_USBCMD);
    temp &= ~(CMD_RUN | CMD_IAAD);
    ehci_writel(ehci, temp, EHCI_USBCMD);
    spin_unlock_irq(&ehci->lock);
    usb_hcd* hcd = ehci_to_hcd(ehci);
    if (hcd->irq)
        synchronize_irq(hcd->irq);
    // EHCI gives the controller 16 microframes to halt, which is the 2000 us used here.
    return ehci_handshake(ehci, EHCI_USBSTS, STS_HALT, STS_HALT, 2000);
}
EXPORT_SYMBOL_GPL(ehci_halt);

// The controller must already be halted, as EHCI leaves the reset of a running one undefined. It
// clears CMD_RESET itself when it has finished, for which it gets 250 ms.
int ehci_reset(ehci_hcd* ehci)
{
    u32 command = ehci_readl(ehci, EHCI_USBCMD);
    command |= CMD_RESET;
    ehci_writel(ehci, command, EHCI_USBCMD);
    ehci->run_state = EHCI_RH_HALTED;
    ehci->state_change_after = jiffies;
    int retval = ehci_handshake(ehci, EHCI_USBCMD, CMD_RESET, 0, 250 * 1000);
    if (retval)
        return retval;
    // What was recorded about suspended and resuming ports no longer holds after a reset.
    ehci->suspend_change_ports = 0;
    ehci->suspended_port_bits = 0;
    ehci->resuming_port_bits = 0;
    return 0;
}
EXPORT_SYMBOL_GPL(ehci_reset);

void ehci_quiesce(ehci_hcd* ehci)
{
    if (ehci->run_state != EHCI_RH_RUNNING)
        return;
    // Shifting by 10 moves each enable bit onto its status bit: CMD_ASE from bit 5 to STS_ASS at
    // bit 15, CMD_PSE from bit 4 to STS_PSS at bit 14. The hardware has to catch up with the last
    // command before the enables may change again.
    u32 want = (ehci->command_copy & (CMD_ASE | CMD_PSE)) << 10;
    ehci_handshake(ehci, EHCI_USBSTS, STS_ASS | STS_PSS, want, 2000);
    spin_lock_irq(&ehci->lock);
    ehci->command_copy &= ~(CMD_ASE | CMD_PSE);
    ehci_writel(ehci, ehci->command_copy, EHCI_USBCMD);
    spin_unlock_irq(&ehci->lock);
    ehci_handshake(ehci, EHCI_USBSTS, STS_ASS | STS_PSS, 0, 2000);
}

// Prepares software state and memory. The USBCMD value assembled here stays in command_copy, where
// it outlives the register reset in ehci_setup, until ehci_run writes it.
int ehci_init(usb_hcd* hcd)
{
    ehci_hcd* ehci = hcd_to_ehci(hcd);
    ehci->io_watchdog_wanted = 1;
    spin_lock_init(&ehci->lock);
    hrtimer_init(&ehci->event_timer, CLOCK_MONOTONIC, HRTIMER_MODE_ABS);
    ehci->event_timer.function = ehci_hrtimer_func;
    ehci->next_event = EHCI_HRTIMER_NO_EVENT;

    u32 hcc_params = ehci_cap_readl(ehci, EHCI_CAP_HCCPARAMS);
    ehci->frame_list_size = HCC_PGM_FRAMELISTLEN(hcc_params) ? 512 : 1024;
    INIT_LIST_HEAD(&ehci->intr_qhs);
    INIT_LIST_HEAD(&ehci->itd_free_queue);
    INIT_LIST_HEAD(&ehci->sitd_free_queue);
    ehci->uframe_periodic_max = 100;

    if (ehci_mem_init(ehci, GFP_KERNEL) < 0)
        return -ENOMEM;

    // Zero when the controller can cache a whole frame, otherwise its threshold plus two: a
    // threshold of 1 gives 3.
    ehci->isoc_threshold = HCC_ISOC_CACHE(hcc_params) ? 0 : 2 + HCC_ISOC_THRES(hcc_params);

    // The head is the fixed anchor of the circular async list. Linking it to itself makes a valid
    // empty ring, QH_HEAD lets the controller notice a full round, and the halted token keeps it
    // from executing anything here.
    ehci_qh* head = ehci->async_head;
    head->sw_next = nullptr;
    ehci_qh_hw* hw = head->hw;
    hw->hw_next = cpu_to_le32(qh_link(head));
    hw->hw_info1 = cpu_to_le32(QH_HEAD);
    hw->hw_token = cpu_to_le32(QTD_STS_HALT);
    hw->hw_qtd_next = cpu_to_le32(EHCI_LIST_END);
    hw->hw_alt_next = cpu_to_le32(head->spare_qtd->qtd_dma);
    head->state = QH_STATE_LINKED;

    // The parameter is a power of two in microframes. 3 sets bit 19, which means 8 microframes or
    // 1 ms between interrupts; anything outside 0 to 6 falls back to one microframe.
    if (ehci_log2_irq_thresh < 0 || ehci_log2_irq_thresh > 6)
        ehci_log2_irq_thresh = 0;
    u32 temp = 1u << (16 + ehci_log2_irq_thresh);
    if (HCC_PER_PORT_CHANGE_EVENT(hcc_params)) {
        ehci->per_port_change = 1;
        temp |= CMD_PPCEE;
    }
    // The park count is a two-bit field at bit 8, hence the cap of 3.
    if (HCC_CANPARK(hcc_params) && ehci_park) {
        ehci_park = min(ehci_park, 3u);
        temp |= CMD_PARK | (ehci_park << 8);
    }
    // This field and frame_list_size have to describe the same length, or the controller would
    // wrap at the wrong place in the list.
    if (HCC_PGM_FRAMELISTLEN(hcc_params))
        temp |= EHCI_TUNE_FLS << 2;
    ehci->command_copy = temp;

    if (!(hcd->driver->flags & HCD_LOCAL_MEM))
        hcd->self.sg_tablesize = ~0u;
    return 0;
}
EXPORT_SYMBOL_GPL(ehci_init);

// The order counts: the register pointers come first because all else reads through them, then
// ehci_init, which prepares the lock that ehci_halt takes, and the halt has to precede the reset.
int ehci_setup(usb_hcd* hcd)
{
    ehci_hcd* ehci = hcd_to_ehci(hcd);
    ehci->cap_regs = (u8 __iomem*)hcd->regs;
    // The low byte is the length of the capability registers and the upper half the version.
    // 0x01000020 puts the operational registers at offset 0x20 and is printed by ehci_run as 1.00.
    ehci->op_regs = ehci->cap_regs + (ehci_cap_readl(ehci, EHCI_CAP_LENGTH) & 0xff);
    ehci->hcsparams_copy = ehci_cap_readl(ehci, EHCI_CAP_HCSPARAMS);
    ehci->release_number = 0x20;
    int retval = ehci_init(hcd);
    if (retval)
        return retval;
    retval = ehci_halt(ehci);
    if (retval)
        return retval;
    return ehci_reset(ehci);
}
EXPORT_SYMBOL_GPL(ehci_setup);

int ehci_run(usb_hcd* hcd)
{
    ehci_hcd* ehci = hcd_to_ehci(hcd);
    hcd->uses_new_polling = 1;

    // The list addresses must be in place before CMD_RUN is set, and the reset has wiped whatever
    // the registers held.
    ehci_writel(ehci, ehci->frame_list_dma, EHCI_PERIODICLISTBASE);
    ehci_writel(ehci, (u32)ehci->async_head->qh_dma, EHCI_ASYNCLISTADDR);
    // A 64-bit controller takes the upper half of all its structure addresses from this register;
    // zero places them below 4 GiB.
    if (HCC_64BIT_ADDR(ehci_cap_readl(ehci, EHCI_CAP_HCCPARAMS)))
        ehci_writel(ehci, 0, EHCI_CTRLDSSEGMENT);

    // The reset and doorbell bits trigger actions and must not go out along with CMD_RUN. The
    // schedules start disabled and are enabled by poll_schedule_status once they have users.
    ehci->command_copy &= ~(CMD_LRESET | CMD_IAAD | CMD_PSE | CMD_ASE | CMD_RESET);
    ehci->command_copy |= CMD_RUN;
    ehci_writel(ehci, ehci->command_copy, EHCI_USBCMD);

    // No port reset of any controller may run while the ports are routed.
    down_write(&ehci_cf_port_reset_rwsem);
    ehci->run_state = EHCI_RH_RUNNING;
    // Routes the ports from the companions to this controller. The flush makes the write take
    // effect before the 5 ms settling time begins.
    ehci_writel(ehci, 1, EHCI_CONFIGFLAG);
    ehci_flush(ehci);
    msleep(5);
    up_write(&ehci_cf_port_reset_rwsem);

    ehci->periodic_started_at = ktime_get_real();

    u32 hcc_version = ehci_cap_readl(ehci, EHCI_CAP_LENGTH) >> 16;
    dev_info(hcd->self.controller, "USB %x.%x started, EHCI %x.%02x%s\n", ehci->release_number >> 4,
             ehci->release_number & 0x0f, hcc_version >> 8, hcc_version & 0xff,
             ehci_ignore_oc ? ", overcurrent ignored" : "");

    // Enabled only now that run_state is RUNNING; ehci_irq turns away interrupts while the state
    // is HALTED.
    ehci_writel(ehci, INTR_MASK, EHCI_USBINTR);

    // A missing sysfs file does not make the start fail.
    if (device_create_file(hcd->self.controller, &dev_attr_companion) == 0)
        (void)device_create_file(hcd->self.controller, &dev_attr_uframe_periodic_max);
    return 0;
}
EXPORT_SYMBOL_GPL(ehci_run);

void ehci_stop(usb_hcd* hcd)
{
    ehci_hcd* ehci = hcd_to_ehci(hcd);
    spin_lock_irq(&ehci->lock);
    // A timer that still expires after this finds no event to serve.
    ehci->armed_events = 0;
    spin_unlock_irq(&ehci->lock);
    ehci_quiesce(ehci);
    ehci_silence_controller(ehci);
    ehci_reset(ehci);
    // Waits for a running callback, which itself takes ehci->lock, so the lock must not be held
    // here. The timer has to be gone before the memory its handlers use is freed.
    hrtimer_cancel(&ehci->event_timer);
    device_remove_file(hcd->self.controller, &dev_attr_companion);
    device_remove_file(hcd->self.controller, &dev_attr_uframe_periodic_max);
    // The last finished iTDs and siTDs are returned while their pools still exist.
    spin_lock_irq(&ehci->lock);
    end_free_itds(ehci);
    spin_unlock_irq(&ehci->lock);
    ehci_mem_cleanup(ehci);
    (void)ehci_readl(ehci, EHCI_USBSTS);
}
EXPORT_SYMBOL_GPL(ehci_stop);

// Quiets the hardware but, unlike ehci_stop, frees no memory and leaves the sysfs files in place.
void ehci_shutdown(usb_hcd* hcd)
{
    ehci_hcd* ehci = hcd_to_ehci(hcd);
    spin_lock_irq(&ehci->lock);
    ehci->shutting_down = 1;
    ehci->run_state = EHCI_RH_STOPPING;
    ehci->armed_events = 0;
    spin_unlock_irq(&ehci->lock);
    ehci_silence_controller(ehci);
    hrtimer_cancel(&ehci->event_timer);
}
EXPORT_SYMBOL_GPL(ehci_shutdown);

// Called with ehci->lock held. ehci_urb_done drops that lock during giveback, so another interrupt
// or timer event can arrive here in the middle of a scan. It then only leaves a note in
// rescan_needed, and the scan under way makes another round.
void ehci_work(ehci_hcd* ehci)
{
    if (ehci->scan_active) {
        ehci->rescan_needed = 1;
        return;
    }
    ehci->scan_active = 1;
    do {
        ehci->rescan_needed = 0;
        if (ehci->async_users > 0)
            scan_async(ehci);
        if (ehci->intr_users > 0)
            scan_intr(ehci);
        if (ehci->isoc_users > 0)
            scan_isoc(ehci);
    } while (ehci->rescan_needed);
    ehci->scan_active = 0;
    turn_on_io_watchdog(ehci);
}

irqreturn_t ehci_irq(usb_hcd* hcd)
{
    ehci_hcd* ehci = hcd_to_ehci(hcd);
    bool bh = false;
    bool pcd = false;

    spin_lock(&ehci->lock);
    u32 status = ehci_readl(ehci, EHCI_USBSTS);
    if (status == ~0u)
        goto dead;

    {
        u32 masked = status & (INTR_MASK | STS_FLR);
        // The interrupt line may be shared, so an interrupt without a relevant status bit is left
        // to the other handlers.
        if (!masked || ehci->run_state == EHCI_RH_HALTED) {
            spin_unlock(&ehci->lock);
            return IRQ_NONE;
        }
        // Status bits are cleared by writing 1. Writing back just those seen above leaves an event
        // that arrived since then pending.
        ehci_writel(ehci, masked, EHCI_USBSTS);
        // Reading back pushes the acknowledgement out to the controller; otherwise the line could
        // still be active when the handler returns.
        u32 cmd = ehci_readl(ehci, EHCI_USBCMD);
        (void)cmd;
        if (status & (STS_INT | STS_ERR))
            bh = true;

        if (status & STS_IAA) {
            ehci->armed_events &= ~(1u << EHCI_HRTIMER_IAA_WATCHDOG);
            // The timer itself keeps running, but raising next_event lets a new doorbell watchdog
            // pass the comparison in ehci_enable_event and set its own time.
            if (ehci->next_event == EHCI_HRTIMER_IAA_WATCHDOG)
                ++ehci->next_event;
            end_unlink_async(ehci);
        }

        if (status & STS_PCD) {
            pcd = true;
            u32 ppcd = ~0u;
            // The upper half of the status names the ports that changed: 0x00050004 means port
            // indexes 0 and 2. Without this feature all ports are examined.
            if (ehci->per_port_change)
                ppcd = status >> 16;
            for (unsigned i = HCS_N_PORTS(ehci->hcsparams_copy); i-- > 0;) {
                if (!(ppcd & (1u << i)))
                    continue;
                u32 pstatus = ehci_readl(ehci, ehci_portsc_off(i));
                if (pstatus & PORT_OWNER)
                    continue;
                // Counts as a wakeup only if the port was suspended by request, is still enabled,
                // and is resuming or already out of suspend. A deadline of 0 shows that no resume
                // is being timed yet.
                if (!(test_bit(i, &ehci->suspended_port_bits) &&
                      ((pstatus & PORT_RESUME) || !(pstatus & PORT_SUSPEND)) && (pstatus & PORT_PE) &&
                      ehci->port_deadline[i] == 0))
                    continue;
                // The device is signalling remote wakeup.
                ehci->port_deadline[i] = jiffies + msecs_to_jiffies(25);
                set_bit(i, &ehci->resuming_port_bits);
                usb_hcd_start_port_resume(&hcd->self, i);
                // When the time is up the root hub is polled, and the GetPortStatus that follows
                // ends the resume.
                mod_timer(&hcd->rh_timer, ehci->port_deadline[i]);
            }
        }

        if (status & STS_FATAL) {
            dev_err(hcd->self.controller, "fatal error\n");
            goto dead;
        }
        if (bh)
            ehci_work(ehci);
        goto done;
    }

dead:
    usb_hc_died(hcd);
    // The lock is still held. The state is changed and the schedules are switched off before
    // ehci_handle_controller_death begins to wait for the halt.
    ehci->shutting_down = 1;
    ehci->run_state = EHCI_RH_STOPPING;
    ehci->command_copy &= ~(CMD_RUN | CMD_ASE | CMD_PSE);
    ehci_writel(ehci, ehci->command_copy, EHCI_USBCMD);
    ehci_writel(ehci, 0, EHCI_USBINTR);
    ehci_handle_controller_death(ehci);

done:
    spin_unlock(&ehci->lock);
    // Polling leads to ehci_hub_status_data, which takes ehci->lock, so it has to wait until the
    // lock is released.
    if (pcd)
        usb_hcd_poll_rh_status(hcd);
    return IRQ_HANDLED;
}
EXPORT_SYMBOL_GPL(ehci_irq);

// The caller holds ehci->lock, but it is dropped around the giveback because a completion handler
// may submit or unlink URBs, which needs the lock. Callers must expect the schedules to have
// changed on return.
void ehci_urb_done(ehci_hcd* ehci, urb* urb, int status)
{
    if (usb_pipetype(urb->pipe) == PIPE_INTERRUPT)
        ehci_to_hcd(ehci)->self.bandwidth_int_reqs--;
    // -EINPROGRESS means that no error was recorded and -EREMOTEIO stands for a short read; both
    // count as success unless the URB was unlinked.
    if (urb->unlinked == 0 && (status == -EINPROGRESS || status == -EREMOTEIO))
        status = 0;
    usb_hcd* hcd = ehci_to_hcd(ehci);
    usb_hcd_unlink_urb_from_ep(hcd, urb);
    spin_unlock(&ehci->lock);
    usb_hcd_giveback_urb(hcd, urb, status);
    spin_lock(&ehci->lock);
}

void ehci_init_driver(hc_driver* drv, const ehci_driver_overrides* over)
{
    *drv = hc_driver{};
    drv->description = "ehci_hcd";
    drv->product_desc = "EHCI Host Controller";
    drv->hcd_priv_size = EHCI_PRIV_SIZE;
    drv->irq = ehci_irq;
    drv->flags = HCD_MEMORY | HCD_USB2;
    drv->reset = ehci_setup;
    drv->start = ehci_run;
    drv->stop = ehci_stop;
    drv->shutdown = ehci_shutdown;
    drv->get_frame_number = ehci_get_frame;
    drv->urb_enqueue = ehci_urb_enqueue;
    drv->urb_dequeue = ehci_urb_dequeue;
    drv->endpoint_disable = ehci_endpoint_disable;
    drv->endpoint_reset = ehci_endpoint_reset;
    drv->hub_status_data = ehci_hub_status_data;
    drv->hub_control = ehci_hub_control;
    drv->relinquish_port = ehci_relinquish_port;
    drv->port_handed_over = ehci_port_handed_over;
    drv->clear_tt_buffer_complete = ehci_clear_tt_buffer_complete;
    if (over) {
        // The extra bytes enlarge the private area beyond the EHCI state. A reset hook replaces
        // ehci_setup altogether, so it has to see to that set-up itself.
        drv->hcd_priv_size += over->extra_priv_size;
        if (over->reset)
            drv->reset = over->reset;
    }
}
EXPORT_SYMBOL_GPL(ehci_init_driver);

} // extern "C"
