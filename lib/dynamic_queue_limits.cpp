// Dynamic queue limits, recomputed in constant time per completion with
// counters compared as signed 32-bit differences.
#include <drelm/dynamic_queue_limits.h>
#include <drelm/jiffies.h>
#include <drelm/kernel.h>

namespace {

unsigned int posdiff(unsigned int a, unsigned int b) { return (int)(a - b) > 0 ? a - b : 0; }
bool after_eq(unsigned int a, unsigned int b) { return (int)(a - b) >= 0; }

}  // namespace

extern "C" {

void dql_completed(dql* dql, unsigned int count)
{
    unsigned int num_queued = READ_ONCE(dql->num_queued);

    // Completing more than is in flight is a caller fault.
    BUG_ON(count > num_queued - dql->num_completed);

    unsigned int completed = dql->num_completed + count;
    unsigned int limit = dql->limit;
    unsigned int ovlimit = posdiff(num_queued - dql->num_completed, limit);
    unsigned int inprogress = num_queued - completed;
    unsigned int prev_inprogress = dql->prev_num_queued - dql->num_completed;
    bool all_prev_completed = after_eq(completed, dql->prev_num_queued);

    if ((ovlimit && !inprogress) || (dql->prev_ovlimit && all_prev_completed)) {
        // Starved: raise the limit by what was both sent and completed
        // in the last interval, plus the previous over-limit.
        limit += posdiff(completed, dql->prev_num_queued) + dql->prev_ovlimit;
        dql->slack_start_time = jiffies;
        dql->lowest_slack = UINT_MAX;
    } else if (inprogress && prev_inprogress && !all_prev_completed) {
        // Busy the whole interval: the smallest slack seen over the hold
        // time may come off the limit.
        unsigned int slack = posdiff(limit + dql->prev_ovlimit, 2 * (completed - dql->num_completed));
        unsigned int slack_last_objs = dql->prev_ovlimit ? posdiff(dql->prev_last_obj_cnt, dql->prev_ovlimit) : 0;
        slack = max(slack, slack_last_objs);
        if (slack < dql->lowest_slack)
            dql->lowest_slack = slack;
        if (time_after(jiffies, dql->slack_start_time + dql->slack_hold_time)) {
            limit = posdiff(limit, dql->lowest_slack);
            dql->slack_start_time = jiffies;
            dql->lowest_slack = UINT_MAX;
        }
    }

    limit = clamp(limit, dql->min_limit, dql->max_limit);
    if (limit != dql->limit) {
        dql->limit = limit;
        ovlimit = 0;
    }

    dql->adj_limit = limit + completed;
    dql->prev_ovlimit = ovlimit;
    dql->prev_last_obj_cnt = dql->last_obj_cnt;
    dql->num_completed = completed;
    dql->prev_num_queued = num_queued;
}

void dql_reset(dql* dql)
{
    dql->limit = 0;
    dql->num_queued = 0;
    dql->num_completed = 0;
    dql->last_obj_cnt = 0;
    dql->prev_num_queued = 0;
    dql->prev_last_obj_cnt = 0;
    dql->prev_ovlimit = 0;
    dql->lowest_slack = UINT_MAX;
    dql->slack_start_time = jiffies;
}

int dql_init(dql* dql, unsigned hold_time)
{
    dql->max_limit = DQL_MAX_LIMIT;
    dql->min_limit = 0;
    dql->slack_hold_time = hold_time;
    dql_reset(dql);
    return 0;
}

}  // extern "C"
