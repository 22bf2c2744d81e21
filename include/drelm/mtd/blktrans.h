// Flash devices as block devices: a translation layer registers its block
// major and per-sector operations, and gets one disk, request queue and
// worker per flash device it accepts.
#pragma once

#include <drelm/list.h>
#include <drelm/mutex.h>
#include <drelm/spinlock.h>
#include <drelm/workqueue.h>

struct hd_geometry;
struct mtd_info;
struct mtd_blktrans_ops;
struct attribute_group;
struct gendisk;
struct request_queue;
struct module;

extern "C" {

struct mtd_blktrans_dev {
    mtd_blktrans_ops* tr;
    list_head list;
    mtd_info* mtd;
    mutex lock;
    int devnum;
    bool bg_stop;
    unsigned long size;
    int readonly;
    int open;
    int ref;
    gendisk* disk;
    attribute_group* disk_attributes;
    workqueue_struct* wq;
    work_struct work;
    request_queue* rq;
    spinlock_t queue_lock;
    fmode_t file_mode;
};

struct mtd_blktrans_ops {
    const char* name;
    int major;
    int part_bits;
    int blksize;
    int blkshift;

    int (*readsect)(mtd_blktrans_dev* dev, unsigned long block, char* buffer);
    int (*writesect)(mtd_blktrans_dev* dev, unsigned long block, char* buffer);
    int (*discard)(mtd_blktrans_dev* dev, unsigned long block, unsigned nr_blocks);
    void (*background)(mtd_blktrans_dev* dev);
    int (*getgeo)(mtd_blktrans_dev* dev, hd_geometry* geo);
    int (*flush)(mtd_blktrans_dev* dev);
    int (*open)(mtd_blktrans_dev* dev);
    int (*release)(mtd_blktrans_dev* dev);
    void (*add_mtd)(mtd_blktrans_ops* tr, mtd_info* mtd);
    void (*remove_dev)(mtd_blktrans_dev* dev);

    list_head devs;
    list_head list;
    module* owner;
};

int register_mtd_blktrans(mtd_blktrans_ops* tr);
int deregister_mtd_blktrans(mtd_blktrans_ops* tr);
int add_mtd_blktrans_dev(mtd_blktrans_dev* dev);
int del_mtd_blktrans_dev(mtd_blktrans_dev* dev);
int mtd_blktrans_cease_background(mtd_blktrans_dev* dev);
}
