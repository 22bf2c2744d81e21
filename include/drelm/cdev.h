// Character devices: the registry of device-number regions and the map
// from numbers to the driver objects that chrdev_open binds to inodes.
#pragma once

#include <drelm/types.h>
#include <drelm/list.h>
#include <drelm/kobject.h>

extern "C" {
struct file_operations;
struct inode;
struct module;
struct seq_file;

struct cdev {
    kobject cdev_kobj;
    module* cdev_owner;
    const file_operations* cdev_ops;
    list_head cdev_list;
    dev_t cdev_dev;
    unsigned int cdev_count;
};

#define CHRDEV_MAJOR_HASH_SIZE 255

void cdev_init(cdev* c, const file_operations* fops);
cdev* cdev_alloc(void);
void cdev_put(cdev* c);
int cdev_add(cdev* c, dev_t dev, unsigned count);
void cdev_del(cdev* c);
void cd_forget(inode* i);

int register_chrdev_region(dev_t from, unsigned count, const char* name);
int alloc_chrdev_region(dev_t* dev, unsigned baseminor, unsigned count, const char* name);
void unregister_chrdev_region(dev_t from, unsigned count);
int __register_chrdev(unsigned int major, unsigned int baseminor, unsigned int count,
                      const char* name, const file_operations* fops);
void __unregister_chrdev(unsigned int major, unsigned int baseminor, unsigned int count,
                         const char* name);
void chrdev_show(seq_file* f, loff_t offset);
void chrdev_init(void);
}

static inline int register_chrdev(unsigned int major, const char* name,
                                  const file_operations* fops)
{
    return __register_chrdev(major, 0, 256, name, fops);
}
static inline void unregister_chrdev(unsigned int major, const char* name)
{
    __unregister_chrdev(major, 0, 256, name);
}
