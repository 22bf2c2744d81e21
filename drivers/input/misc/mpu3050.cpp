// The three-axis gyroscope on I2C: woken and checked at probe, configured
// for sampling, and read once per data-ready interrupt into an input
// device with absolute axes X, Y and Z.
#include <drelm/errno.h>
#include <drelm/i2c.h>
#include <drelm/init.h>
#include <drelm/input.h>
#include <drelm/interrupt.h>
#include <drelm/irq.h>
#include <drelm/module.h>
#include <drelm/slab.h>
#include <drelm/timer.h>

namespace {

constexpr u8 MPU3050_CHIP_ID_REG = 0x00;
constexpr u8 MPU3050_CHIP_ID = 0x69;
constexpr u8 MPU3050_SMPLRT_DIV = 0x15;
constexpr u8 MPU3050_DLPF_FS_SYNC = 0x16;
constexpr u8 MPU3050_INT_CFG = 0x17;
constexpr u8 MPU3050_XOUT_H = 0x1D;
constexpr u8 MPU3050_PWR_MGM = 0x3E;

constexpr u8 MPU3050_PWR_MGM_SLEEP = 0x40;
constexpr u8 MPU3050_PWR_MGM_RESET = 0x80;
constexpr u8 MPU3050_PWR_MGM_CLKSEL_MASK = 0x07;
constexpr u8 MPU3050_PWR_MGM_PLL_Z = 0x03;
constexpr u8 MPU3050_DEFAULT_SAMPLE_RATE_DIV = 199;
constexpr u8 MPU3050_DLPF_CFG = 0x18 | 0x03;  // full scale and filter setting 3
constexpr u8 MPU3050_INT_ENABLE = 0x07;

constexpr int MPU3050_MIN_VALUE = -32768;
constexpr int MPU3050_MAX_VALUE = 32767;

struct mpu3050_sensor {
    i2c_client* client;
    device* dev;
    input_dev* idev;
};

// One transfer: the register address written, six bytes read back.
bool mpu3050_read_xyz(i2c_client* client, s16 out[3])
{
    u8 reg = MPU3050_XOUT_H;
    u8 buf[6];
    i2c_msg msgs[2] = {
        {client->addr, 0, 1, &reg},
        {client->addr, I2C_M_RD, 6, buf},
    };
    if (i2c_transfer(client->adapter, msgs, 2) != 2)
        return false;
    for (int i = 0; i < 3; i++)
        out[i] = (s16)(buf[2 * i] << 8 | buf[2 * i + 1]);
    return true;
}

irqreturn_t mpu3050_interrupt_thread(int, void* data)
{
    auto* sensor = (mpu3050_sensor*)data;
    s16 xyz[3];
    if (!mpu3050_read_xyz(sensor->client, xyz))
        return IRQ_HANDLED;
    input_report_abs(sensor->idev, ABS_X, xyz[0]);
    input_report_abs(sensor->idev, ABS_Y, xyz[1]);
    input_report_abs(sensor->idev, ABS_Z, xyz[2]);
    input_sync(sensor->idev);
    return IRQ_HANDLED;
}

int mpu3050_input_open(input_dev* input)
{
    auto* sensor = (mpu3050_sensor*)input_get_drvdata(input);
    int error = i2c_smbus_write_byte_data(sensor->client, MPU3050_INT_CFG, MPU3050_INT_ENABLE);
    return error < 0 ? error : 0;
}

void mpu3050_input_close(input_dev*) {}

int mpu3050_hw_init(mpu3050_sensor* sensor)
{
    i2c_client* client = sensor->client;
    int ret = i2c_smbus_write_byte_data(client, MPU3050_PWR_MGM, MPU3050_PWR_MGM_RESET);
    if (ret < 0)
        return ret;
    ret = i2c_smbus_read_byte_data(client, MPU3050_PWR_MGM);
    if (ret < 0)
        return ret;
    ret = (ret & ~MPU3050_PWR_MGM_CLKSEL_MASK) | MPU3050_PWR_MGM_PLL_Z;
    ret = i2c_smbus_write_byte_data(client, MPU3050_PWR_MGM, ret);
    if (ret < 0)
        return ret;
    ret = i2c_smbus_write_byte_data(client, MPU3050_SMPLRT_DIV, MPU3050_DEFAULT_SAMPLE_RATE_DIV);
    if (ret < 0)
        return ret;
    ret = i2c_smbus_write_byte_data(client, MPU3050_DLPF_FS_SYNC, MPU3050_DLPF_CFG);
    return ret < 0 ? ret : 0;
}

// Owns what probe made until it is handed over.
struct [[nodiscard]] probe_state {
    mpu3050_sensor* sensor = nullptr;
    input_dev* idev = nullptr;
    probe_state() = default;
    ~probe_state()
    {
        input_free_device(idev);
        kfree(sensor);
    }
    probe_state(const probe_state&) = delete;
    probe_state& operator=(const probe_state&) = delete;
};

int mpu3050_probe(i2c_client* client, const i2c_device_id*)
{
    probe_state st;
    st.sensor = (mpu3050_sensor*)kzalloc(sizeof(mpu3050_sensor), GFP_KERNEL);
    st.idev = input_allocate_device();
    if (!st.sensor || !st.idev) {
        dev_err(&client->dev, "failed to allocate driver data\n");
        return -ENOMEM;
    }
    mpu3050_sensor* sensor = st.sensor;
    sensor->client = client;
    sensor->dev = &client->dev;
    sensor->idev = st.idev;

    // Wake the chip; it may sleep after power-up.
    int ret = i2c_smbus_read_byte_data(client, MPU3050_PWR_MGM);
    i2c_smbus_write_byte_data(client, MPU3050_PWR_MGM, (u8)(ret & ~MPU3050_PWR_MGM_SLEEP));
    msleep(10);

    ret = i2c_smbus_read_byte_data(client, MPU3050_CHIP_ID_REG);
    if (ret < 0) {
        dev_err(&client->dev, "failed to detect device\n");
        return -ENXIO;
    }
    if (ret != MPU3050_CHIP_ID) {
        dev_err(&client->dev, "unsupported chip id\n");
        return -ENXIO;
    }

    input_dev* idev = st.idev;
    idev->name = "MPU3050";
    idev->id.bustype = BUS_I2C;
    idev->dev.parent = &client->dev;
    idev->open = mpu3050_input_open;
    idev->close = mpu3050_input_close;
    __set_bit(EV_ABS, idev->evbit);
    input_set_abs_params(idev, ABS_X, MPU3050_MIN_VALUE, MPU3050_MAX_VALUE, 0, 0);
    input_set_abs_params(idev, ABS_Y, MPU3050_MIN_VALUE, MPU3050_MAX_VALUE, 0, 0);
    input_set_abs_params(idev, ABS_Z, MPU3050_MIN_VALUE, MPU3050_MAX_VALUE, 0, 0);
    input_set_drvdata(idev, sensor);

    ret = mpu3050_hw_init(sensor);
    if (ret)
        return ret;

    ret = request_threaded_irq(client->irq, nullptr, mpu3050_interrupt_thread,
                               IRQ_TRIGGER_RISING | IRQ_REQ_ONESHOT, "mpu3050", sensor);
    if (ret) {
        dev_err(&client->dev, "can't get IRQ %d, error %d\n", client->irq, ret);
        return ret;
    }
    ret = input_register_device(idev);
    if (ret) {
        dev_err(&client->dev, "failed to register input device\n");
        free_irq(client->irq, sensor);
        return ret;
    }
    i2c_set_clientdata(client, sensor);
    st.sensor = nullptr;
    st.idev = nullptr;
    return 0;
}

int mpu3050_remove(i2c_client* client)
{
    auto* sensor = (mpu3050_sensor*)i2c_get_clientdata(client);
    free_irq(client->irq, sensor);
    input_unregister_device(sensor->idev);
    kfree(sensor);
    return 0;
}

const i2c_device_id mpu3050_ids[] = {{"mpu3050", 0}, {}};

i2c_driver mpu3050_i2c_driver = {
    .probe = mpu3050_probe,
    .remove = mpu3050_remove,
    .driver = {.name = "mpu3050"},
    .id_table = mpu3050_ids,
};

int mpu3050_i2c_driver_init(void) { return i2c_register_driver(nullptr, &mpu3050_i2c_driver); }
device_initcall(mpu3050_i2c_driver_init);

void mpu3050_i2c_driver_exit(void) { i2c_del_driver(&mpu3050_i2c_driver); }
module_exit(mpu3050_i2c_driver_exit);

}  // namespace
