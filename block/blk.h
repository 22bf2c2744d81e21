// Helpers shared by the block layer's own files.
#pragma once

#include <drelm/blkdev.h>

request* get_request(request_queue* q, unsigned int rw_flags, bio* b, gfp_t gfp_mask);
void blk_account_io_start(request* rq, bool new_io);
void blk_delay_work(work_struct* work);
void blk_rq_timed_out(request* rq);
bool blk_mark_rq_complete(request* rq);
void blk_clear_rq_complete(request* rq);
void blk_queue_bypass_start_drain(request_queue* q);
void blk_unregister_queue(gendisk* disk);
int blk_register_queue(gendisk* disk);
void blk_exit_rl(request_list* rl);
int blk_init_rl(request_list* rl, request_queue* q, gfp_t gfp_mask);
void blk_release_queue(kobject* kobj);
