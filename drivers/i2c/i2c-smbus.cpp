// SMBus operations: run natively by the bus driver when it can, otherwise
// emulated with one or two plain I2C messages, with optional packet error
// checking; and the client helpers built on them.
#include <drelm/errno.h>
#include <drelm/export.h>
#include <drelm/i2c.h>
#include <drelm/irqflags.h>
#include <drelm/jiffies.h>
#include <drelm/preempt.h>
#include <drelm/rtmutex.h>
#include <drelm/string.h>

namespace {

// CRC-8 with polynomial x^8 + x^2 + x + 1, no reflection, no final
// inversion.
u8 crc8(u8 crc, u8 data)
{
    // Works from the top bit down. Starting from 0, data 0x01 is shifted to 0x80 in seven rounds,
    // and the eighth shifts that bit out and leaves 0x07.
    crc ^= data;
    for (int i = 0; i < 8; i++)
        crc = crc & 0x80 ? (u8)((crc << 1) ^ 0x07) : (u8)(crc << 1);
    return crc;
}

// Takes the sum so far and returns the new one, so a checksum can be continued across several
// buffers and messages.
u8 i2c_smbus_pec(u8 crc, const u8* p, size_t count)
{
    for (size_t i = 0; i < count; i++)
        crc = crc8(crc, p[i]);
    return crc;
}

u8 i2c_smbus_msg_pec(u8 pec, const i2c_msg* msg)
{
    // The checksum covers the address byte as sent on the wire: address 0x50 gives 0xa0 for a
    // write and 0xa1 for a read.
    u8 addr = (msg->addr << 1) | !!(msg->flags & I2C_M_RD);
    pec = i2c_smbus_pec(pec, &addr, 1);
    return i2c_smbus_pec(pec, msg->buf, msg->len);
}

void i2c_smbus_add_pec(i2c_msg* msg)
{
    // The sum is taken while len still excludes the new byte. The buffer needs one spare byte past
    // len.
    msg->buf[msg->len] = i2c_smbus_msg_pec(0, msg);
    msg->len++;
}

int i2c_smbus_check_pec(u8 cpec, const i2c_msg* msg)
{
    // Takes the received checksum off the end and shortens the message, despite the const
    // parameter, so that the sum below covers only the data. The incoming cpec carries the sum of
    // a preceding write message.
    u8 rpec = msg->buf[--const_cast<i2c_msg*>(msg)->len];
    cpec = i2c_smbus_msg_pec(cpec, msg);
    return rpec != cpec ? -EBADMSG : 0;
}

// Climbs through parent adapters to the topmost one, whose bus_lock serialises all segments below
// it.
i2c_adapter* root_of(i2c_adapter* adap)
{
    for (;;) {
        device* parent = adap->dev.parent;
        if (!parent || parent->type != &i2c_adapter_type)
            return adap;
        adap = to_i2c_adapter(parent);
    }
}

// Builds the messages for the protocol, adds the checksum if wanted, transfers, then unpacks the
// reply into data. Message 0 normally sends the command and message 1 reads the answer.
s32 i2c_smbus_xfer_emulated(i2c_adapter* adapter, u16 addr, unsigned short flags, char read_write, u8 command,
                            int size, i2c_smbus_data* data)
{
    // Sized for the largest case: command, count, 32 data bytes and checksum in the first buffer,
    // and the same without the command in the second.
    u8 msgbuf0[I2C_SMBUS_BLOCK_MAX + 3];
    u8 msgbuf1[I2C_SMBUS_BLOCK_MAX + 2];
    int num = read_write == I2C_SMBUS_READ ? 2 : 1;
    i2c_msg msg[2] = {{addr, flags, 1, msgbuf0}, {addr, (u16)(flags | I2C_M_RD), 0, msgbuf1}};
    msgbuf0[0] = command;

    switch (size) {
    // No data bytes at all: the read/write bit of the address is itself the information sent.
    case I2C_SMBUS_QUICK:
        msg[0].len = 0;
        msg[0].flags = flags | (read_write == I2C_SMBUS_READ ? I2C_M_RD : 0);
        num = 1;
        break;
    case I2C_SMBUS_BYTE:
        // The single message becomes a read, so the received byte lands in msgbuf0 and not in
        // msgbuf1.
        if (read_write == I2C_SMBUS_READ) {
            msg[0].flags = I2C_M_RD | flags;
            num = 1;
        }
        break;
    case I2C_SMBUS_BYTE_DATA:
        if (read_write == I2C_SMBUS_READ) {
            msg[1].len = 1;
        } else {
            msg[0].len = 2;
            msgbuf0[1] = data->byte;
        }
        break;
    case I2C_SMBUS_WORD_DATA:
        if (read_write == I2C_SMBUS_READ) {
            msg[1].len = 2;
        } else {
            msg[0].len = 3;
            // Words travel low byte first: 0x1234 is sent as 0x34, 0x12.
            msgbuf0[1] = data->word & 0xff;
            msgbuf0[2] = data->word >> 8;
        }
        break;
    case I2C_SMBUS_PROC_CALL:
        num = 2;
        // The call always has a reply, so the direction is forced to read for the unpacking step
        // at the end.
        read_write = I2C_SMBUS_READ;
        msg[0].len = 3;
        msg[1].len = 2;
        msgbuf0[1] = data->word & 0xff;
        msgbuf0[2] = data->word >> 8;
        break;
    case I2C_SMBUS_BLOCK_DATA:
        if (read_write == I2C_SMBUS_READ) {
            // The length is not known in advance. The message starts with room for the count byte,
            // and the bus driver extends len once the device has sent it.
            msg[1].flags |= I2C_M_RECV_LEN;
            msg[1].len = 1;
        } else {
            // Two bytes on top of the data, for command and count. A block of 3 gives len 5, and
            // the loop copies block[0] to block[3] behind the command.
            msg[0].len = data->block[0] + 2;
            if (msg[0].len > I2C_SMBUS_BLOCK_MAX + 2) {
                dev_err(&adapter->dev, "Invalid block write size %d\n", data->block[0]);
                return -EINVAL;
            }
            for (int i = 1; i < msg[0].len; i++)
                msgbuf0[i] = data->block[i - 1];
        }
        break;
    case I2C_SMBUS_BLOCK_PROC_CALL:
        num = 2;
        read_write = I2C_SMBUS_READ;
        // Checked before the copy, as msgbuf0 could not hold a larger block.
        if (data->block[0] > I2C_SMBUS_BLOCK_MAX) {
            dev_err(&adapter->dev, "Invalid block write size %d\n", data->block[0]);
            return -EINVAL;
        }
        msg[0].len = data->block[0] + 2;
        for (int i = 1; i < msg[0].len; i++)
            msgbuf0[i] = data->block[i - 1];
        msg[1].flags |= I2C_M_RECV_LEN;
        msg[1].len = 1;
        break;
    case I2C_SMBUS_I2C_BLOCK_DATA:
        if (read_write == I2C_SMBUS_READ) {
            if (data->block[0] > I2C_SMBUS_BLOCK_MAX)
                return -EINVAL;
            // Here the caller chooses the length through block[0]; the device sends no count.
            msg[1].len = data->block[0];
        } else {
            msg[0].len = data->block[0] + 1;
            if (msg[0].len > I2C_SMBUS_BLOCK_MAX + 1) {
                dev_err(&adapter->dev, "Invalid block write size %d\n", data->block[0]);
                return -EINVAL;
            }
            // Unlike the SMBus block write, the count byte is not sent: copying starts at
            // block[1], so 3 data bytes give len 4.
            for (int i = 1; i <= data->block[0]; i++)
                msgbuf0[i] = data->block[i];
        }
        break;
    default:
        dev_err(&adapter->dev, "Unsupported transaction %d\n", size);
        return -EOPNOTSUPP;
    }

    // Quick transfers have no data to protect, and plain I2C block transfers are not covered by
    // packet error checking.
    bool pec = (flags & I2C_CLIENT_PEC) && size != I2C_SMBUS_QUICK && size != I2C_SMBUS_I2C_BLOCK_DATA;
    u8 partial_pec = 0;
    if (pec) {
        // A lone write carries its own checksum. With a reply to follow, only the sum of the write
        // part is kept, because the device's checksum covers both messages.
        if (!(msg[0].flags & I2C_M_RD)) {
            if (num == 1)
                i2c_smbus_add_pec(&msg[0]);
            else
                partial_pec = i2c_smbus_msg_pec(0, &msg[0]);
        }
        // Makes room for the checksum byte that the device appends to its reply.
        if (msg[num - 1].flags & I2C_M_RD)
            msg[num - 1].len++;
    }

    int status = i2c_transfer(adapter, msg, num);
    if (status < 0)
        return status;

    if (pec && (msg[num - 1].flags & I2C_M_RD)) {
        status = i2c_smbus_check_pec(partial_pec, &msg[num - 1]);
        if (status < 0)
            return status;
    }

    if (read_write == I2C_SMBUS_READ) {
        switch (size) {
        case I2C_SMBUS_BYTE:
            data->byte = msgbuf0[0];
            break;
        case I2C_SMBUS_BYTE_DATA:
            data->byte = msgbuf1[0];
            break;
        case I2C_SMBUS_WORD_DATA:
        case I2C_SMBUS_PROC_CALL:
            data->word = msgbuf1[0] | (msgbuf1[1] << 8);
            break;
        case I2C_SMBUS_I2C_BLOCK_DATA:
            // Fills in from block[1], as block[0] still holds the requested length.
            for (int i = 0; i < data->block[0]; i++)
                data->block[i + 1] = msgbuf1[i];
            break;
        case I2C_SMBUS_BLOCK_DATA:
        case I2C_SMBUS_BLOCK_PROC_CALL:
            // The bus driver must refuse counts above the block maximum;
            // one that does not still cannot overrun the caller's block.
            if (msgbuf1[0] > I2C_SMBUS_BLOCK_MAX)
                return -EPROTO;
            // The extra round copies the count byte itself into block[0].
            for (int i = 0; i < msgbuf1[0] + 1; i++)
                data->block[i] = msgbuf1[i];
            break;
        }
    }
    return 0;
}

}  // namespace

extern "C" {

s32 i2c_smbus_xfer(i2c_adapter* adapter, u16 addr, unsigned short flags, char read_write, u8 command,
                   int protocol, i2c_smbus_data* data)
{
    // Drops client flags that have no meaning for a transfer before they reach the bus driver or
    // the message flags.
    flags &= I2C_M_TEN | I2C_CLIENT_PEC | I2C_CLIENT_SCCB;

    if (adapter->algo->smbus_xfer) {
        i2c_adapter* root = root_of(adapter);
        // Same rule as plain transfers: never sleep on a busy bus in
        // atomic context.
        if (in_atomic() || irqs_disabled()) {
            if (!rt_mutex_trylock(&root->bus_lock))
                return -EAGAIN;
        } else {
            rt_mutex_lock(&root->bus_lock);
        }
        unsigned long orig_jiffies = jiffies;
        s32 res = 0;
        // The first attempt is not a retry: with retries = 3 there are up to four calls. Only
        // -EAGAIN is repeated, and only until the adapter's timeout has passed.
        for (int tries = 0; tries <= adapter->retries; tries++) {
            res = adapter->algo->smbus_xfer(adapter, addr, flags, read_write, command, protocol, data);
            if (res != -EAGAIN)
                break;
            if (time_after(jiffies, orig_jiffies + adapter->timeout))
                break;
        }
        rt_mutex_unlock(&root->bus_lock);
        // Only "not supported" leads to emulation, and only if the adapter can do plain transfers.
        // Other errors go straight to the caller. The bus lock has been released by this point.
        if (res != -EOPNOTSUPP || !adapter->algo->master_xfer)
            return res;
    }
    return i2c_smbus_xfer_emulated(adapter, addr, flags, read_write, command, protocol, data);
}
EXPORT_SYMBOL(i2c_smbus_xfer);

s32 i2c_smbus_read_byte(const i2c_client* client)
{
    i2c_smbus_data data;
    int status = i2c_smbus_xfer(client->adapter, client->addr, client->flags, I2C_SMBUS_READ, 0, I2C_SMBUS_BYTE,
                                &data);
    // Errors are negative and data is 0 to 255, so one return value can carry both.
    return status < 0 ? status : data.byte;
}
EXPORT_SYMBOL(i2c_smbus_read_byte);

s32 i2c_smbus_write_byte(const i2c_client* client, u8 value)
{
    // The value goes in the command argument, because this protocol sends a single byte and has no
    // separate data; hence the null pointer.
    return i2c_smbus_xfer(client->adapter, client->addr, client->flags, I2C_SMBUS_WRITE, value, I2C_SMBUS_BYTE,
                          nullptr);
}
EXPORT_SYMBOL(i2c_smbus_write_byte);

s32 i2c_smbus_read_byte_data(const i2c_client* client, u8 command)
{
    i2c_smbus_data data;
    int status = i2c_smbus_xfer(client->adapter, client->addr, client->flags, I2C_SMBUS_READ, command,
                                I2C_SMBUS_BYTE_DATA, &data);
    return status < 0 ? status : data.byte;
}
EXPORT_SYMBOL(i2c_smbus_read_byte_data);

s32 i2c_smbus_write_byte_data(const i2c_client* client, u8 command, u8 value)
{
    i2c_smbus_data data;
    data.byte = value;
    return i2c_smbus_xfer(client->adapter, client->addr, client->flags, I2C_SMBUS_WRITE, command,
                          I2C_SMBUS_BYTE_DATA, &data);
}
EXPORT_SYMBOL(i2c_smbus_write_byte_data);

s32 i2c_smbus_read_word_data(const i2c_client* client, u8 command)
{
    i2c_smbus_data data;
    int status = i2c_smbus_xfer(client->adapter, client->addr, client->flags, I2C_SMBUS_READ, command,
                                I2C_SMBUS_WORD_DATA, &data);
    return status < 0 ? status : data.word;
}
EXPORT_SYMBOL(i2c_smbus_read_word_data);

s32 i2c_smbus_write_word_data(const i2c_client* client, u8 command, u16 value)
{
    i2c_smbus_data data;
    data.word = value;
    return i2c_smbus_xfer(client->adapter, client->addr, client->flags, I2C_SMBUS_WRITE, command,
                          I2C_SMBUS_WORD_DATA, &data);
}
EXPORT_SYMBOL(i2c_smbus_write_word_data);

// Returns the number of bytes the device sent. The caller cannot limit it, so values must have
// room for I2C_SMBUS_BLOCK_MAX bytes.
s32 i2c_smbus_read_block_data(const i2c_client* client, u8 command, u8* values)
{
    i2c_smbus_data data;
    int status = i2c_smbus_xfer(client->adapter, client->addr, client->flags, I2C_SMBUS_READ, command,
                                I2C_SMBUS_BLOCK_DATA, &data);
    if (status)
        return status;
    memcpy(values, &data.block[1], data.block[0]);
    return data.block[0];
}
EXPORT_SYMBOL(i2c_smbus_read_block_data);

s32 i2c_smbus_write_block_data(const i2c_client* client, u8 command, u8 length, const u8* values)
{
    i2c_smbus_data data;
    // A longer block is cut to the maximum without an error, so callers with more data must split
    // it themselves.
    if (length > I2C_SMBUS_BLOCK_MAX)
        length = I2C_SMBUS_BLOCK_MAX;
    data.block[0] = length;
    memcpy(&data.block[1], values, length);
    return i2c_smbus_xfer(client->adapter, client->addr, client->flags, I2C_SMBUS_WRITE, command,
                          I2C_SMBUS_BLOCK_DATA, &data);
}
EXPORT_SYMBOL(i2c_smbus_write_block_data);

s32 i2c_smbus_read_i2c_block_data(const i2c_client* client, u8 command, u8 length, u8* values)
{
    i2c_smbus_data data;
    if (length > I2C_SMBUS_BLOCK_MAX)
        length = I2C_SMBUS_BLOCK_MAX;
    // Passes the wanted length down. The same byte is read again after the transfer as the number
    // of bytes to copy and return.
    data.block[0] = length;
    int status = i2c_smbus_xfer(client->adapter, client->addr, client->flags, I2C_SMBUS_READ, command,
                                I2C_SMBUS_I2C_BLOCK_DATA, &data);
    if (status < 0)
        return status;
    memcpy(values, &data.block[1], data.block[0]);
    return data.block[0];
}
EXPORT_SYMBOL(i2c_smbus_read_i2c_block_data);

s32 i2c_smbus_write_i2c_block_data(const i2c_client* client, u8 command, u8 length, const u8* values)
{
    i2c_smbus_data data;
    if (length > I2C_SMBUS_BLOCK_MAX)
        length = I2C_SMBUS_BLOCK_MAX;
    // The length only tells the lower layers how much to send; in the emulated transfer it does
    // not go out on the bus.
    data.block[0] = length;
    memcpy(data.block + 1, values, length);
    return i2c_smbus_xfer(client->adapter, client->addr, client->flags, I2C_SMBUS_WRITE, command,
                          I2C_SMBUS_I2C_BLOCK_DATA, &data);
}
EXPORT_SYMBOL(i2c_smbus_write_i2c_block_data);

int i2c_probe_func_quick_read(i2c_adapter* adap, unsigned short addr)
{
    // Any result that is not an error counts as a device being present, giving 1, else 0.
    return i2c_smbus_xfer(adap, addr, 0, I2C_SMBUS_READ, 0, I2C_SMBUS_QUICK, nullptr) >= 0;
}
EXPORT_SYMBOL(i2c_probe_func_quick_read);

int i2c_default_probe(i2c_adapter* adap, unsigned short addr)
{
    i2c_smbus_data dummy;
    int err;
    // Quick writes can corrupt the EEPROMs and write-protect switches in
    // these ranges, so they are read instead.
    bool read_range = (addr >= 0x30 && addr <= 0x37) || (addr >= 0x50 && addr <= 0x5f);
    // The byte read below also serves addresses outside those ranges when the adapter cannot do
    // quick transfers. So 0x48 is probed by a quick write if possible, and 0x50 only by a read.
    if (!read_range && i2c_check_functionality(adap, I2C_FUNC_SMBUS_QUICK))
        err = i2c_smbus_xfer(adap, addr, 0, I2C_SMBUS_WRITE, 0, I2C_SMBUS_QUICK, nullptr);
    else if (i2c_check_functionality(adap, I2C_FUNC_SMBUS_READ_BYTE))
        err = i2c_smbus_xfer(adap, addr, 0, I2C_SMBUS_READ, 0, I2C_SMBUS_BYTE, &dummy);
    else {
        dev_warn(&adap->dev, "No suitable probing method supported\n");
        err = -EOPNOTSUPP;
    }
    // Without a usable method err is negative, so the address is reported as empty.
    return err >= 0;
}

}  // extern "C"
