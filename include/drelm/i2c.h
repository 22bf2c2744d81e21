// The I2C bus: adapters with their transfer algorithms, clients placed on
// the bus "i2c", the drivers that bind them, plain transfers and SMBus
// operations.
#pragma once

#include <drelm/device.h>
#include <drelm/list.h>
#include <drelm/mutex.h>
#include <drelm/rtmutex.h>
#include <drelm/completion.h>
#include <drelm/types.h>

#define I2C_NAME_SIZE 20
#define I2C_CLIENT_END 0xfffeU

#define I2C_M_RD 0x0001
#define I2C_M_TEN 0x0010
#define I2C_M_RECV_LEN 0x0400

#define I2C_CLIENT_PEC 0x04
#define I2C_CLIENT_TEN 0x10
#define I2C_CLIENT_WAKE 0x80
#define I2C_CLIENT_SCCB 0x9000

#define I2C_FUNC_SMBUS_QUICK 0x00010000
#define I2C_FUNC_SMBUS_READ_BYTE 0x00020000

#define I2C_SMBUS_READ 1
#define I2C_SMBUS_WRITE 0
#define I2C_SMBUS_QUICK 0
#define I2C_SMBUS_BYTE 1
#define I2C_SMBUS_BYTE_DATA 2
#define I2C_SMBUS_WORD_DATA 3
#define I2C_SMBUS_PROC_CALL 4
#define I2C_SMBUS_BLOCK_DATA 5
#define I2C_SMBUS_I2C_BLOCK_BROKEN 6
#define I2C_SMBUS_BLOCK_PROC_CALL 7
#define I2C_SMBUS_I2C_BLOCK_DATA 8
#define I2C_SMBUS_BLOCK_MAX 32

extern "C" {
struct i2c_adapter;
struct i2c_client;
struct module;

struct i2c_msg {
    u16 addr;
    u16 flags;
    u16 len;
    u8* buf;
};
static_assert(sizeof(i2c_msg) == 12);

union i2c_smbus_data {
    u8 byte;
    u16 word;
    u8 block[I2C_SMBUS_BLOCK_MAX + 2];
};

struct i2c_algorithm {
    int (*master_xfer)(i2c_adapter* adap, i2c_msg* msgs, int num);
    int (*smbus_xfer)(i2c_adapter* adap, u16 addr, unsigned short flags, char read_write, u8 command,
                      int size, i2c_smbus_data* data);
    u32 (*functionality)(i2c_adapter* adap);
};

struct i2c_adapter {
    module* owner;
    unsigned int class_;
    const i2c_algorithm* algo;
    void* algo_data;
    rt_mutex bus_lock;
    int timeout;
    int retries;
    device dev;
    int nr;
    char name[48];
    completion dev_released;
    struct mutex userspace_clients_lock;
    list_head userspace_clients;
};

struct i2c_device_id {
    char name[I2C_NAME_SIZE];
    unsigned long driver_data;
};

struct i2c_board_info {
    char type[I2C_NAME_SIZE];
    unsigned short flags;
    unsigned short addr;
    void* platform_data;
    dev_archdata* archdata;
    device_node* of_node;
    int irq;
};

struct i2c_client {
    unsigned short flags;
    unsigned short addr;
    char name[I2C_NAME_SIZE];
    i2c_adapter* adapter;
    struct i2c_driver* driver;
    device dev;
    int irq;
    list_head detected;
};

struct i2c_driver {
    unsigned int class_;
    int (*attach_adapter)(i2c_adapter* adap);
    int (*detach_adapter)(i2c_adapter* adap);
    int (*probe)(i2c_client* client, const i2c_device_id* id);
    int (*remove)(i2c_client* client);
    void (*shutdown)(i2c_client* client);
    int (*suspend)(i2c_client* client, pm_message_t mesg);
    int (*resume)(i2c_client* client);
    void (*alert)(i2c_client* client, unsigned int data);
    int (*command)(i2c_client* client, unsigned int cmd, void* arg);
    device_driver driver;
    const i2c_device_id* id_table;
    int (*detect)(i2c_client* client, i2c_board_info* info);
    const unsigned short* address_list;
    list_head clients;
};

extern bus_type i2c_bus_type;
extern const device_type i2c_adapter_type;
extern const device_type i2c_client_type;

static inline i2c_adapter* to_i2c_adapter(device* d) { return container_of(d, i2c_adapter, dev); }
static inline i2c_client* to_i2c_client(device* d) { return container_of(d, i2c_client, dev); }
static inline i2c_driver* to_i2c_driver(device_driver* d) { return container_of(d, i2c_driver, driver); }
static inline void* i2c_get_clientdata(const i2c_client* c) { return dev_get_drvdata(&c->dev); }
static inline void i2c_set_clientdata(i2c_client* c, void* data) { dev_set_drvdata(&c->dev, data); }
static inline void* i2c_get_adapdata(const i2c_adapter* a) { return dev_get_drvdata(&a->dev); }
static inline void i2c_set_adapdata(i2c_adapter* a, void* data) { dev_set_drvdata(&a->dev, data); }
static inline u32 i2c_get_functionality(i2c_adapter* adap)
{
    return adap->algo->functionality ? adap->algo->functionality(adap) : 0;
}
static inline int i2c_check_functionality(i2c_adapter* adap, u32 func)
{
    return (func & i2c_get_functionality(adap)) == func;
}

// Adapters.
int i2c_add_adapter(i2c_adapter* adap);
int i2c_add_numbered_adapter(i2c_adapter* adap);
int i2c_del_adapter(i2c_adapter* adap);
i2c_adapter* i2c_get_adapter(int nr);
void i2c_put_adapter(i2c_adapter* adap);
i2c_adapter* i2c_verify_adapter(device* dev);
void i2c_lock_adapter(i2c_adapter* adap);
void i2c_unlock_adapter(i2c_adapter* adap);

// Clients.
i2c_client* i2c_new_device(i2c_adapter* adap, const i2c_board_info* info);
i2c_client* i2c_new_probed_device(i2c_adapter* adap, i2c_board_info* info, const unsigned short* addr_list,
                                  int (*probe)(i2c_adapter* adap, unsigned short addr));
i2c_client* i2c_new_dummy(i2c_adapter* adap, u16 address);
void i2c_unregister_device(i2c_client* client);
i2c_client* i2c_use_client(i2c_client* client);
void i2c_release_client(i2c_client* client);
i2c_client* i2c_verify_client(device* dev);
void i2c_clients_command(i2c_adapter* adap, unsigned int cmd, void* arg);
int i2c_for_each_dev(void* data, int (*fn)(device* dev, void* data));
int i2c_register_board_info(int busnum, const i2c_board_info* info, unsigned n);

// Drivers.
int i2c_register_driver(module* owner, i2c_driver* driver);
void i2c_del_driver(i2c_driver* driver);

// Transfers.
int i2c_transfer(i2c_adapter* adap, i2c_msg* msgs, int num);
int __i2c_transfer(i2c_adapter* adap, i2c_msg* msgs, int num);
int i2c_master_send(const i2c_client* client, const char* buf, int count);
int i2c_master_recv(const i2c_client* client, char* buf, int count);

// SMBus.
s32 i2c_smbus_xfer(i2c_adapter* adapter, u16 addr, unsigned short flags, char read_write, u8 command,
                   int protocol, i2c_smbus_data* data);
s32 i2c_smbus_read_byte(const i2c_client* client);
s32 i2c_smbus_write_byte(const i2c_client* client, u8 value);
s32 i2c_smbus_read_byte_data(const i2c_client* client, u8 command);
s32 i2c_smbus_write_byte_data(const i2c_client* client, u8 command, u8 value);
s32 i2c_smbus_read_word_data(const i2c_client* client, u8 command);
s32 i2c_smbus_write_word_data(const i2c_client* client, u8 command, u16 value);
s32 i2c_smbus_read_block_data(const i2c_client* client, u8 command, u8* values);
s32 i2c_smbus_write_block_data(const i2c_client* client, u8 command, u8 length, const u8* values);
s32 i2c_smbus_read_i2c_block_data(const i2c_client* client, u8 command, u8 length, u8* values);
s32 i2c_smbus_write_i2c_block_data(const i2c_client* client, u8 command, u8 length, const u8* values);
int i2c_probe_func_quick_read(i2c_adapter* adap, unsigned short addr);
// The probe used when none is given: a quick write or a byte read.
int i2c_default_probe(i2c_adapter* adap, unsigned short addr);
}
