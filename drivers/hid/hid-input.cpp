// The input mapping of HID devices: input devices made for a HID device,
// every usage of its fields mapped to an input event type and code with
// its axis range and resolution, and per-usage values turned into input
// events.
#include <drelm/errno.h>
#include <drelm/export.h>
#include <drelm/hid.h>
#include <drelm/slab.h>
#include <drelm/string.h>

namespace {

constexpr u16 BTN_TOOL_MOUSE_CODE = 326, BTN_DEAD_CODE = 303, LED_MISC_CODE = 8;

// Maps one consumer usage id to an event. The type decides how map_by_page claims the code: as an
// absolute axis, a relative axis or a key.
struct consumer_map {
    u16 id;
    u8 type;
    u16 code;
};

// Indexed by the usage id on the keyboard page, up to 255. An entry of 0 makes map_by_page drop
// the usage; 240 is KEY_UNKNOWN, so such a key is still reported.
constexpr u16 hid_keyboard[256] = {
    0, 0, 0, 0, 30, 48, 46, 32, 18, 33, 34, 35, 23, 36, 37, 38,
    50, 49, 24, 25, 16, 19, 31, 20, 22, 47, 17, 45, 21, 44, 2, 3,
    4, 5, 6, 7, 8, 9, 10, 11, 28, 1, 14, 15, 57, 12, 13, 26,
    27, 43, 43, 39, 40, 41, 51, 52, 53, 58, 59, 60, 61, 62, 63, 64,
    65, 66, 67, 68, 87, 88, 99, 70, 119, 110, 102, 104, 111, 107, 109, 106,
    105, 108, 103, 69, 98, 55, 74, 78, 96, 79, 80, 81, 75, 76, 77, 71,
    72, 73, 82, 83, 86, 127, 116, 117, 183, 184, 185, 186, 187, 188, 189, 190,
    191, 192, 193, 194, 134, 138, 130, 132, 128, 129, 131, 137, 133, 135, 136, 113,
    115, 114, 240, 240, 240, 121, 240, 89, 93, 124, 92, 94, 95, 240, 240, 240,
    122, 123, 90, 91, 85, 240, 240, 240, 240, 240, 240, 240, 111, 240, 240, 240,
    240, 240, 240, 240, 240, 240, 240, 240, 240, 240, 240, 240, 240, 240, 240, 240,
    240, 240, 240, 240, 240, 240, 179, 180, 240, 240, 240, 240, 240, 240, 240, 240,
    240, 240, 240, 240, 240, 240, 240, 240, 240, 240, 240, 240, 240, 240, 240, 240,
    240, 240, 240, 240, 240, 240, 240, 240, 111, 240, 240, 240, 240, 240, 240, 240,
    29, 42, 56, 125, 97, 54, 100, 126, 164, 166, 165, 163, 161, 115, 114, 113,
    150, 158, 159, 128, 136, 177, 178, 176, 142, 152, 173, 140, 240, 240, 240, 240,
};

// Searched from the top by usage id, and an id that isn't found is ignored. Nearly all entries are
// keys, but 0x0e0 becomes an absolute axis and 0x238 a relative one.
constexpr consumer_map consumer_table[] = {
    {0x030, EV_KEY, 116}, {0x031, EV_KEY, 408}, {0x032, EV_KEY, 142}, {0x034, EV_KEY, 142},
    {0x035, EV_KEY, 228}, {0x036, EV_KEY, 256}, {0x040, EV_KEY, 139}, {0x041, EV_KEY, 353},
    {0x042, EV_KEY, 103}, {0x043, EV_KEY, 108}, {0x044, EV_KEY, 105}, {0x045, EV_KEY, 106},
    {0x046, EV_KEY, 1}, {0x047, EV_KEY, 78}, {0x048, EV_KEY, 74}, {0x060, EV_KEY, 358}, {0x061, EV_KEY, 370},
    {0x063, EV_KEY, 379}, {0x065, EV_KEY, 212}, {0x069, EV_KEY, 398}, {0x06a, EV_KEY, 399},
    {0x06b, EV_KEY, 401}, {0x06c, EV_KEY, 400}, {0x06d, EV_KEY, 372}, {0x082, EV_KEY, 241},
    {0x083, EV_KEY, 405}, {0x084, EV_KEY, 28}, {0x088, EV_KEY, 376}, {0x089, EV_KEY, 377},
    {0x08a, EV_KEY, 150}, {0x08b, EV_KEY, 389}, {0x08c, EV_KEY, 169}, {0x08d, EV_KEY, 362},
    {0x08e, EV_KEY, 416}, {0x08f, EV_KEY, 417}, {0x090, EV_KEY, 396}, {0x091, EV_KEY, 383},
    {0x092, EV_KEY, 379}, {0x093, EV_KEY, 386}, {0x094, EV_KEY, 174}, {0x095, EV_KEY, 138},
    {0x096, EV_KEY, 384}, {0x097, EV_KEY, 378}, {0x098, EV_KEY, 381}, {0x09a, EV_KEY, 366},
    {0x09c, EV_KEY, 402}, {0x09d, EV_KEY, 403}, {0x0a0, EV_KEY, 380}, {0x0b0, EV_KEY, 207},
    {0x0b1, EV_KEY, 119}, {0x0b2, EV_KEY, 167}, {0x0b3, EV_KEY, 208}, {0x0b4, EV_KEY, 168},
    {0x0b5, EV_KEY, 163}, {0x0b6, EV_KEY, 165}, {0x0b7, EV_KEY, 166}, {0x0b8, EV_KEY, 161},
    {0x0b9, EV_KEY, 410}, {0x0bc, EV_KEY, 439}, {0x0bf, EV_KEY, 409}, {0x0cd, EV_KEY, 164},
    {0x0e0, EV_ABS, 32}, {0x0e2, EV_KEY, 113}, {0x0e5, EV_KEY, 209}, {0x0e9, EV_KEY, 115},
    {0x0ea, EV_KEY, 114}, {0x0f5, EV_KEY, 409}, {0x182, EV_KEY, 156}, {0x183, EV_KEY, 171},
    {0x184, EV_KEY, 421}, {0x185, EV_KEY, 422}, {0x186, EV_KEY, 423}, {0x187, EV_KEY, 424},
    {0x188, EV_KEY, 425}, {0x189, EV_KEY, 426}, {0x18a, EV_KEY, 155}, {0x18b, EV_KEY, 427},
    {0x18c, EV_KEY, 428}, {0x18d, EV_KEY, 429}, {0x18e, EV_KEY, 397}, {0x191, EV_KEY, 219},
    {0x192, EV_KEY, 140}, {0x193, EV_KEY, 387}, {0x194, EV_KEY, 144}, {0x196, EV_KEY, 150},
    {0x199, EV_KEY, 216}, {0x19c, EV_KEY, 433}, {0x19e, EV_KEY, 152}, {0x1a6, EV_KEY, 138},
    {0x1a7, EV_KEY, 235}, {0x1ab, EV_KEY, 432}, {0x1ae, EV_KEY, 374}, {0x1b6, EV_KEY, 442},
    {0x1b7, EV_KEY, 392}, {0x1b8, EV_KEY, 393}, {0x1bc, EV_KEY, 430}, {0x1bd, EV_KEY, 358},
    {0x201, EV_KEY, 181}, {0x202, EV_KEY, 134}, {0x203, EV_KEY, 206}, {0x204, EV_KEY, 174},
    {0x207, EV_KEY, 234}, {0x208, EV_KEY, 210}, {0x209, EV_KEY, 130}, {0x21a, EV_KEY, 131},
    {0x21b, EV_KEY, 133}, {0x21c, EV_KEY, 137}, {0x21d, EV_KEY, 135}, {0x21f, EV_KEY, 136},
    {0x221, EV_KEY, 217}, {0x222, EV_KEY, 354}, {0x223, EV_KEY, 172}, {0x224, EV_KEY, 158},
    {0x225, EV_KEY, 159}, {0x226, EV_KEY, 128}, {0x227, EV_KEY, 173}, {0x22a, EV_KEY, 156},
    {0x22d, EV_KEY, 418}, {0x22e, EV_KEY, 419}, {0x22f, EV_KEY, 420}, {0x233, EV_KEY, 177},
    {0x234, EV_KEY, 178}, {0x238, EV_REL, 6}, {0x23d, EV_KEY, 176}, {0x25f, EV_KEY, 223},
    {0x269, EV_KEY, 110}, {0x26a, EV_KEY, 111}, {0x279, EV_KEY, 182}, {0x289, EV_KEY, 232},
    {0x28b, EV_KEY, 233}, {0x28c, EV_KEY, 231},
};

// The x and y of a hat by direction: 0 is the centre, 1 is up, and the rest follow clockwise in
// eighths, so 3 is right and 5 is down. Down is positive y.
constexpr struct {
    s8 x, y;
} hid_hat_to_axis[] = {{0, 0}, {0, -1}, {1, -1}, {1, 0}, {1, 1}, {0, 1}, {-1, 1}, {-1, 0}, {-1, -1}};

// Indexed by the usage id minus 0x81, one entry for each id up to 0x8f: 0x82 gives index 1, code
// 142.
constexpr u16 system_control_keys[15] = {116, 142, 143, 438, 139, 148, 138, 174, 353, 106, 105, 103, 108, 356, 408};

struct id_code {
    u16 id;
    u16 code;
};
constexpr id_code simulation_axes[] = {{0xba, 7}, {0xbb, 6}, {0xc4, 9}, {0xc5, 10}, {0xc8, 8}};
constexpr id_code led_codes[] = {{0x01, 0}, {0x02, 1}, {0x03, 2}, {0x04, 3}, {0x05, 4}, {0x09, 7},
                                 {0x19, 9}, {0x27, 5}, {0x4b, 8}, {0x4c, 6}, {0x4d, 10}};
constexpr id_code vendor_ff7f_keys[] = {{0x21, 210}, {0x70, 211}, {0x71, 212}, {0x72, 213},
                                        {0x73, 214}, {0x80, 215}, {0x81, 216}, {0x82, 217},
                                        {0x83, 218}, {0x84, 219}, {0x85, 220}, {0x86, 221}};

// Returns -1 for an id that isn't in the table. Callers must test for a negative result and not
// for 0, because 0 is a valid code, as in the first entry of led_codes.
template <int N>
int lookup(const id_code (&table)[N], unsigned id)
{
    for (const id_code& e : table)
        if (e.id == id)
            return e.code;
    return -1;
}

// What the mapping of one usage settles on.
enum class outcome { mapped, ignore, unknown, done };

// Carries one usage through its mapping. bit and max describe the capability bitmap of the chosen
// event type; map sets them, or a driver's input_mapping does. If bit is still null at the end,
// hidinput_configure_usage registers nothing.
struct mapper {
    hid_usage* usage;
    input_dev* input;
    unsigned long* bit = nullptr;
    int max = 0;

    outcome map(u8 type, u16 code, bool clear)
    {
        usage->type = type;
        usage->code = code;
        switch (type) {
        case EV_ABS:
            bit = input->absbit;
            max = ABS_MAX;
            break;
        case EV_REL:
            bit = input->relbit;
            max = REL_MAX;
            break;
        case EV_KEY:
            bit = input->keybit;
            max = KEY_MAX;
            break;
        case EV_LED:
            bit = input->ledbit;
            max = LED_MAX;
            break;
        }
        // Frees the code so that the search in hidinput_configure_usage settles on exactly this
        // one, even if another usage has it already. Without this, a second usage moves on to the
        // next free code: two usages mapped to ABS_X with to_abs end up on ABS_X and ABS_Y.
        if (clear)
            clear_bit(code, bit);
        return outcome::mapped;
    }
    outcome to_key(u16 c) { return map(EV_KEY, c, false); }
    outcome to_key_exact(u16 c) { return map(EV_KEY, c, true); }
    outcome to_abs(u16 c) { return map(EV_ABS, c, false); }
    outcome to_abs_exact(u16 c) { return map(EV_ABS, c, true); }
    outcome to_rel(u16 c) { return map(EV_REL, c, false); }
    outcome to_led(u16 c) { return map(EV_LED, c, false); }
};

// Chooses type and code from the usage page, held in the upper 16 bits, and the id in the lower
// ones. The capability bit of the code is generally left to the caller, which also drops ignored
// usages and finds a fallback for unknown ones.
outcome map_by_page(hid_device* device, hid_field* field, hid_usage* usage, mapper& m)
{
    input_dev* input = m.input;
    unsigned page = usage->hid & HID_USAGE_PAGE;
    unsigned id = usage->hid & HID_USAGE;

    switch (page) {
    case 0x00000000:
        return outcome::ignore;
    case HID_UP_GENDESK:
        if (id >= 0x81 && id <= 0x8f)
            return m.to_key_exact(system_control_keys[id - 0x81]);
        // Four separate direction usages form one hat. dirs holds their places in hid_hat_to_axis:
        // up 1, down 5, right 3, left 7. The first claims an axis pair, which the caller saves in
        // field->dpad. The others reuse it and return done, as the search for a free code would
        // move them to another axis.
        if (id >= 0x90 && id <= 0x93) {
            static constexpr s8 dirs[] = {1, 5, 3, 7};
            usage->hat_dir = dirs[id - 0x90];
            if (field->dpad) {
                m.map(EV_ABS, field->dpad, false);
                return outcome::done;
            }
            return m.to_abs(ABS_HAT0X);
        }
        // The low digit is the axis code for both types: 0x30 gives 0, the X axis, and 0x31 gives
        // 1, the Y axis.
        if (id >= 0x30 && id <= 0x38)
            return field->flags & HID_MAIN_ITEM_RELATIVE ? m.to_rel(id & 0xf) : m.to_abs(id & 0xf);
        if (id == 0x39) {
            // A range with hat_min below hat_max marks the usage as a hat, both for the axis setup
            // and for hidinput_hid_event, which scales the value by it.
            usage->hat_min = field->logical_minimum;
            usage->hat_max = field->logical_maximum;
            return m.to_abs(ABS_HAT0X);
        }
        if (id == 0x3d)
            return m.to_key_exact(315);
        if (id == 0x3e)
            return m.to_key_exact(314);
        return outcome::unknown;
    case 0x00020000: {
        int code = lookup(simulation_axes, id);
        return code < 0 ? outcome::ignore : m.to_abs(code);
    }
    case HID_UP_KEYBOARD:
        set_bit(EV_REP, input->evbit);
        if (id < 256) {
            if (!hid_keyboard[id])
                return outcome::ignore;
            return m.to_key_exact(hid_keyboard[id]);
        }
        return m.to_key(KEY_UNKNOWN);
    case HID_UP_LED: {
        int code = lookup(led_codes, id);
        return code < 0 ? outcome::ignore : m.to_led(code);
    }
    case HID_UP_BUTTON: {
        // Button usages count from 1 and codes from the base, so button 1 gives n = 0 and the base
        // code itself.
        unsigned n = (id - 1) & HID_USAGE;
        switch (field->application) {
        case HID_GD_POINTER:
        case HID_GD_MOUSE:
            return m.to_key(BTN_MOUSE + n);
        case HID_GD_JOYSTICK:
            // The joystick range has room for 16 buttons. Button 17 has n = 16 and becomes
            // BTN_TRIGGER_HAPPY, the first code of the overflow range; gamepads do the same.
            return m.to_key(n <= 0xf ? BTN_JOYSTICK + n : BTN_TRIGGER_HAPPY - 0x10 + n);
        case HID_GD_GAMEPAD:
            return m.to_key(n <= 0xf ? BTN_GAMEPAD + n : BTN_TRIGGER_HAPPY - 0x10 + n);
        default:
            // When the application collection doesn't tell the kind of device, the physical
            // collection around the field decides, with BTN_MISC as the last resort.
            switch (field->physical) {
            case HID_GD_POINTER:
            case HID_GD_MOUSE:
                return m.to_key(BTN_MOUSE + n);
            case HID_GD_JOYSTICK:
                return m.to_key(BTN_JOYSTICK + n);
            case HID_GD_GAMEPAD:
                return m.to_key(BTN_GAMEPAD + n);
            default:
                return m.to_key(BTN_MISC + n);
            }
        }
    }
    case HID_UP_CONSUMER:
        for (const consumer_map& c : consumer_table) {
            if (c.id != id)
                continue;
            if (c.type == EV_ABS)
                return m.to_abs_exact(c.code);
            if (c.type == EV_REL)
                return m.to_rel(c.code);
            return m.to_key_exact(c.code);
        }
        return outcome::ignore;
    case HID_UP_DIGITIZER:
        if (id > 0x46)
            return outcome::unknown;
        switch (id) {
        case 0x00:
            return outcome::ignore;
        case 0x30:
            // No touch switch has been mapped so far, so the quirk makes hidinput_hid_event derive
            // BTN_TOUCH from the pressure. If a real switch turns up later, its case below clears
            // the quirk; if it came earlier, BTN_TOUCH is already set and this is skipped.
            if (!test_bit(BTN_TOUCH, input->keybit)) {
                device->quirks |= HID_QUIRK_NOTOUCH;
                set_bit(EV_KEY, input->evbit);
                set_bit(BTN_TOUCH, input->keybit);
            }
            return m.to_abs_exact(ABS_PRESSURE);
        case 0x32:
            // The tool that comes into range depends on the physical collection of the field, and
            // a pen is assumed for an unlisted one.
            switch (field->physical & 0xff) {
            case 0x21:
                return m.to_key(BTN_TOOL_MOUSE_CODE);
            case 0x22:
                return m.to_key(BTN_TOOL_FINGER);
            default:
                return m.to_key(BTN_TOOL_PEN);
            }
        case 0x33:
        case 0x42:
        case 0x43:
            device->quirks &= ~HID_QUIRK_NOTOUCH;
            return m.to_key_exact(BTN_TOUCH);
        case 0x3c:
            return m.to_key_exact(BTN_TOOL_RUBBER);
        case 0x3d:
            return m.to_abs_exact(ABS_TILT_X);
        case 0x3e:
            return m.to_abs_exact(ABS_TILT_Y);
        case 0x44:
            return m.to_key_exact(BTN_STYLUS);
        case 0x46:
            return m.to_key_exact(BTN_STYLUS2);
        default:
            return outcome::unknown;
        }
    case HID_UP_PID:
        return id == 0xa4 ? m.to_key_exact(BTN_DEAD_CODE) : outcome::ignore;
    case 0x00ff0000:
        set_bit(EV_REP, input->evbit);
        return outcome::ignore;
    case 0xff000000:
    case 0xffbc0000:
        return outcome::ignore;
    case 0xff010000:
        set_bit(EV_REP, input->evbit);
        if (id == 0x03)
            return m.to_key_exact(224);
        if (id == 0x04)
            return m.to_key_exact(225);
        return outcome::ignore;
    case 0xff7f0000: {
        set_bit(EV_REP, input->evbit);
        int code = lookup(vendor_ff7f_keys, id);
        return code < 0 ? outcome::ignore : m.to_key_exact(code);
    }
    default:
        return outcome::unknown;
    }
}

// Decides what one usage reports and announces it on the input device. The driver's input_mapping
// comes first, then map_by_page, then a fallback for unknown usages, then input_mapped; after that
// a free code is claimed and the axis ranges are set. A type of 0 means that the usage sends no
// events.
void hidinput_configure_usage(hid_input* hidinput, hid_field* field, hid_usage* usage)
{
    input_dev* input = hidinput->input;
    hid_device* device = (hid_device*)input_get_drvdata(input);
    mapper m{usage, input};

    // Set before any return, since hidinput_hid_event reaches the input device through the field.
    field->hidinput = hidinput;
    usage->type = 0;
    if (field->flags & HID_MAIN_ITEM_CONSTANT)
        return;
    // Of the output reports only LEDs are mapped; other output usages keep type 0.
    if (field->report_type == HID_OUTPUT_REPORT && (usage->hid & HID_USAGE_PAGE) != HID_UP_LED)
        return;

    outcome result;
    if (device->driver->input_mapping) {
        int ret = device->driver->input_mapping(device, hidinput, field, usage, &m.bit, &m.max);
        // A positive result means that the driver has filled in the usage and the bitmap itself,
        // so the default mapping is skipped. Zero asks for the default, and a negative result
        // drops the usage.
        if (ret > 0)
            goto mapped;
        if (ret < 0) {
            usage->type = 0;
            return;
        }
    }

    result = map_by_page(device, field, usage, m);
    // The usage shares the axes of an earlier one, so its type and code stay set but nothing new
    // is registered.
    if (result == outcome::done)
        return;
    if (result == outcome::ignore) {
        usage->type = 0;
        return;
    }
    if (result == outcome::unknown) {
        // A usage without a known meaning still reports something, chosen by the form of its
        // field: one bit becomes a key, or an LED in an output report, and wider fields become a
        // relative or an absolute axis.
        if (field->report_size == 1) {
            if (field->report_type == HID_OUTPUT_REPORT)
                m.to_led(LED_MISC_CODE);
            else
                m.to_key(BTN_MISC);
        } else if (field->flags & HID_MAIN_ITEM_RELATIVE) {
            m.to_rel(REL_MISC);
        } else {
            m.to_abs(ABS_MISC);
        }
    }

mapped:
    if (device->driver->input_mapped &&
        device->driver->input_mapped(device, hidinput, field, usage, &m.bit, &m.max) < 0) {
        usage->type = 0;
        return;
    }
    if (!m.bit)
        return;

    set_bit(usage->type, input->evbit);
    // Moves to the next free code when this one is taken. With none left, find_next_zero_bit
    // returns max + 1, which ends the loop and leads to the return below.
    while (usage->code <= m.max && test_bit(usage->code, m.bit))
        usage->code = find_next_zero_bit(m.bit, m.max + 1, usage->code);
    if (usage->code > m.max)
        return;
    set_bit(usage->code, m.bit);

    if (usage->type == EV_ABS) {
        int a = field->logical_minimum;
        int b = field->logical_maximum;
        // The range is written back to the field too, because hidinput_hid_event drops values
        // outside the field's limits.
        if ((device->quirks & HID_QUIRK_BADPAD) && (usage->code == ABS_X || usage->code == ABS_Y)) {
            a = field->logical_minimum = 0;
            b = field->logical_maximum = 255;
        }
        // Sticks get some noise filtering and a flat zone around the centre, taken from the range:
        // 0 to 1023 gives a fuzz of 3 and a flat of 63, and 0 to 255 gives 0 and 15. Other devices
        // report their values unfiltered.
        if (field->application == HID_GD_GAMEPAD || field->application == HID_GD_JOYSTICK)
            input_set_abs_params(input, usage->code, a, b, (b - a) >> 8, (b - a) >> 4);
        else
            input_set_abs_params(input, usage->code, a, b, 0, 0);
        input_abs_set_res(input, usage->code, hidinput_calc_abs_res(field, usage->code));
        if (usage->code == ABS_MT_POSITION_X && input->hint_events_per_packet == 0)
            input->hint_events_per_packet = 60;
    }

    // A hat takes two neighbouring axes, each from -1 to 1, which replaces the range set above.
    // hidinput_hid_event sends x on the code and y on the code after it.
    if (usage->type == EV_ABS && (usage->hat_min < usage->hat_max || usage->hat_dir)) {
        for (int i = usage->code; i < usage->code + 2 && i <= m.max; i++)
            input_set_abs_params(input, i, -1, 1, 0, 0);
        // Saves the code after the search for a free one, so that the field's other directions
        // follow the axis really claimed.
        if (usage->hat_dir && !field->dpad)
            field->dpad = usage->code;
    }

    // A relative volume control also works the volume keys.
    if (usage->type == EV_ABS && (field->flags & HID_MAIN_ITEM_RELATIVE) && usage->code == ABS_VOLUME) {
        set_bit(KEY_VOLUMEUP, input->keybit);
        set_bit(KEY_VOLUMEDOWN, input->keybit);
    }
    // hidinput_hid_event sends the usage as a scan code when a key changes, so the device has to
    // announce that event.
    if (usage->type == EV_KEY) {
        set_bit(EV_MSC, input->evbit);
        set_bit(MSC_SCAN, input->mscbit);
    }
}

// Addressable usages for the keycode requests: every usage of type 0 or 1
// of the input, then the output reports, numbered from 0.
hid_usage* hidinput_locate_usage(hid_device* hid, const input_keymap_entry* ke, unsigned int* index)
{
    unsigned scancode = 0;
    bool by_index = ke->flags & INPUT_KEYMAP_BY_INDEX;
    if (!by_index && input_scancode_to_scalar(ke, &scancode))
        return nullptr;
    unsigned cur = 0;
    for (int k = HID_INPUT_REPORT; k <= HID_OUTPUT_REPORT; k++) {
        hid_report_enum* report_enum = hid->report_enum + k;
        for (hid_report* report : list_entries(&report_enum->report_list, &hid_report::list)) {
            for (unsigned i = 0; i < report->maxfield; i++) {
                hid_field* field = report->field[i];
                for (unsigned j = 0; j < field->maxusage; j++) {
                    hid_usage* usage = field->usage + j;
                    if (usage->type != EV_KEY && usage->type != 0)
                        continue;
                    // cur advances only past usages that can carry a key, so an index means the
                    // same place for reading and for setting. A lookup by scan code returns the
                    // first usage with that value.
                    if (by_index ? cur == ke->index : usage->hid == scancode) {
                        if (index)
                            *index = cur;
                        return usage;
                    }
                    cur++;
                }
            }
        }
    }
    return nullptr;
}

// Tells hidinput_setkeycode whether a usage still produces a code after another usage has given it
// up.
bool hidinput_key_code_in_use(hid_device* hid, unsigned code)
{
    for (int k = HID_INPUT_REPORT; k <= HID_OUTPUT_REPORT; k++)
        for (hid_report* report : list_entries(&hid->report_enum[k].report_list, &hid_report::list))
            for (unsigned i = 0; i < report->maxfield; i++)
                for (unsigned j = 0; j < report->field[i]->maxusage; j++) {
                    hid_usage* usage = report->field[i]->usage + j;
                    if (usage->type == EV_KEY && usage->code == code)
                        return true;
                }
    return false;
}

int hidinput_getkeycode(input_dev* dev, input_keymap_entry* ke)
{
    hid_device* hid = (hid_device*)input_get_drvdata(dev);
    unsigned index;
    hid_usage* usage = hidinput_locate_usage(hid, ke, &index);
    if (!usage)
        return -EINVAL;
    // A usage that isn't mapped is reported with keycode 0 instead of an error, so a caller can
    // step through the indexes without gaps.
    ke->keycode = usage->type == EV_KEY ? usage->code : 0;
    ke->index = index;
    // The scan code is the full usage, page and id, in four bytes: the same number that
    // hidinput_hid_event sends as MSC_SCAN.
    unsigned scancode = usage->hid;
    ke->len = sizeof(scancode);
    memcpy(ke->scancode, &scancode, sizeof(scancode));
    return 0;
}

int hidinput_setkeycode(input_dev* dev, const input_keymap_entry* ke, unsigned int* old_keycode)
{
    hid_device* hid = (hid_device*)input_get_drvdata(dev);
    hid_usage* usage = hidinput_locate_usage(hid, ke, nullptr);
    if (!usage)
        return -EINVAL;
    *old_keycode = usage->type == EV_KEY ? usage->code : 0;
    usage->code = ke->keycode;
    // The old bit is cleared before the new one is set, so assigning the same code again leaves it
    // set.
    if (*old_keycode <= KEY_MAX)
        clear_bit(*old_keycode, dev->keybit);
    set_bit(usage->code, dev->keybit);
    dbg_hid("%s: Assigned keycode %d to HID usage code %x\n", __func__, usage->code, usage->hid);
    // Another usage may still send the old code, in which case its bit has to come back. The
    // changed usage doesn't count itself, as its code was replaced above.
    if (*old_keycode <= KEY_MAX && hidinput_key_code_in_use(hid, *old_keycode))
        set_bit(*old_keycode, dev->keybit);
    return 0;
}

int hidinput_open(input_dev* dev)
{
    hid_device* hid = (hid_device*)input_get_drvdata(dev);
    return hid->ll_driver->open ? hid->ll_driver->open(hid) : 0;
}

void hidinput_close(input_dev* dev)
{
    hid_device* hid = (hid_device*)input_get_drvdata(dev);
    if (hid->ll_driver->close)
        hid->ll_driver->close(hid);
}

// Makes an input device that stands for the HID device and puts it on hid->inputs before it is
// registered. Whoever fails to register it must therefore take it off the list first, as
// hidinput_connect does.
hid_input* hidinput_allocate(hid_device* hid)
{
    auto* hidinput = (hid_input*)kzalloc(sizeof(hid_input), GFP_KERNEL);
    input_dev* input_dev = input_allocate_device();
    // Either allocation may have failed. Both free functions accept null, so one path covers both
    // cases.
    if (!hidinput || !input_dev) {
        kfree(hidinput);
        input_free_device(input_dev);
        hid_err(hid, "Out of memory during hid input probe\n");
        return nullptr;
    }
    input_set_drvdata(input_dev, hid);
    input_dev->event = hid->ll_driver->hidinput_input_event;
    input_dev->open = hidinput_open;
    input_dev->close = hidinput_close;
    input_dev->setkeycode = hidinput_setkeycode;
    input_dev->getkeycode = hidinput_getkeycode;
    input_dev->name = hid->name;
    input_dev->phys = hid->phys;
    input_dev->uniq = hid->uniq;
    input_dev->id.bustype = hid->bus;
    input_dev->id.vendor = hid->vendor;
    input_dev->id.product = hid->product;
    input_dev->id.version = hid->version;
    input_dev->dev.parent = hid->dev.parent;
    hidinput->input = input_dev;
    list_add_tail(&hidinput->list, &hid->inputs);
    return hidinput;
}

// The collections that make a device worth an input device, written as page and id together:
// 0x00010080, for instance, is usage 0x80 of page 1.
bool is_input_application(unsigned usage)
{
    return (usage >= HID_GD_POINTER && usage <= 0x00010008) || usage == 0x00010080 || usage == 0x000c0001 ||
           (usage >= 0x000d0002 && usage <= 0x000d0006);
}

// The driver's hook runs after the usages are mapped and before the device becomes visible, so it
// can still adjust the capabilities.
int hidinput_register(hid_device* hid, hid_input* hidinput)
{
    if (hid->driver->input_configured)
        hid->driver->input_configured(hid, hidinput);
    return input_register_device(hidinput->input);
}

}  // namespace

extern "C" {

// Gives the resolution in units per millimetre for lengths and per radian for angles, or 0 if it
// can't be told. With a logical range of 0 to 4000 over 20 cm, unit 0x11 and exponent 0, the
// exponent becomes 1, the 20 becomes 200 mm and the result is 20.
s32 hidinput_calc_abs_res(const hid_field* field, u16 code)
{
    s32 unit_exponent = field->unit_exponent;
    s32 logical_extents = field->logical_maximum - field->logical_minimum;
    s32 physical_extents = field->physical_maximum - field->physical_minimum;
    s32 prev;

    // An empty or reversed range has no resolution, and the physical extent is the divisor at the
    // end.
    if (logical_extents <= 0 || physical_extents <= 0)
        return 0;

    switch (code) {
    case ABS_X:
    case ABS_Y:
    case 2:  // ABS_Z
    case ABS_MT_TOUCH_MAJOR:
    case ABS_MT_TOUCH_MINOR:
    case ABS_MT_POSITION_X:
    case ABS_MT_POSITION_Y:
    case ABS_MT_TOOL_X:
    case ABS_MT_TOOL_Y:
        // Bits above the low byte bring in other quantities than a length, so no resolution in
        // millimetres exists.
        if (field->unit & 0xffffff00)
            return 0;
        // The second digit is the signed power of the length, so the shifts extend its sign: 1
        // stays 1, and 0xf becomes -1. With the 1 taken off below, a plain length leaves the
        // exponent unchanged.
        unit_exponent += (s32)(((field->unit >> 4) & 0xf) << 28) >> 28;
        unit_exponent -= 1;
        switch (field->unit & 0xf) {
        case 0x1:  // centimetres
            unit_exponent += 1;
            break;
        case 0x3:  // inches
            // An inch is 25.4 mm, which is kept in whole numbers as 254 with the exponent one
            // lower. For 850 hundredths of an inch, exponent -2, this gives 215900 with exponent
            // -3; a logical range of 8500 is then raised to 8500000, and the result is 39.
            prev = physical_extents;
            if (__builtin_mul_overflow(physical_extents, 254, &physical_extents) || physical_extents < prev)
                return 0;
            unit_exponent -= 1;
            break;
        default:
            return 0;
        }
        break;
    case 3:
    case 4:
    case 5:
    case ABS_TILT_X:
    case ABS_TILT_Y:
        if (field->unit == 0x14) {  // degrees
            // A radian is about 57.3 degrees, kept as 573 with the exponent one higher. A range of
            // 360 over 360 degrees becomes 206280 over 3600, which gives 57 units per radian.
            prev = logical_extents;
            if (__builtin_mul_overflow(logical_extents, 573, &logical_extents) || logical_extents < prev)
                return 0;
            unit_exponent += 1;
        } else if (field->unit != 0x12) {  // not radians
            return 0;
        }
        break;
    default:
        return 0;
    }

    // Works the remaining power of ten into one of the extents: a negative exponent raises the
    // logical one, a positive exponent the physical one. On overflow the resolution counts as
    // unknown.
    for (; unit_exponent < 0; unit_exponent++)
        if (__builtin_mul_overflow(logical_extents, 10, &logical_extents))
            return 0;
    for (; unit_exponent > 0; unit_exponent--)
        if (__builtin_mul_overflow(physical_extents, 10, &physical_extents))
            return 0;
    // Half of the divisor is added so that the division rounds to the nearest number.
    return (logical_extents + physical_extents / 2) / physical_extents;
}
EXPORT_SYMBOL(hidinput_calc_abs_res);

// Turns one value of one usage into input events. Special usages are handled first and mostly
// return early; the rest pass the range check and are sent under their mapped type and code. The
// packet is normally closed by hidinput_report_event.
void hidinput_hid_event(hid_device* hid, hid_field* field, hid_usage* usage, s32 value)
{
    if (!field->hidinput)
        return;
    input_dev* input = field->hidinput->input;
    if (!usage->type)
        return;

    if (usage->hat_min < usage->hat_max || usage->hat_dir) {
        int hat_dir = usage->hat_dir;
        // Scales the value to the eight directions, counted from 1. With a range of 0 to 7, value
        // 3 gives 4, down and right; with 0 to 3, value 1 gives 3, right. A rest value of 8 on the
        // first range gives 9, which the check below turns into the centre.
        if (!hat_dir)
            hat_dir = (value - usage->hat_min) * 8 / (usage->hat_max - usage->hat_min + 1) + 1;
        if (hat_dir < 0 || hat_dir > 8)
            hat_dir = 0;
        input_event(input, usage->type, usage->code, hid_hat_to_axis[hat_dir].x);
        input_event(input, usage->type, usage->code + 1, hid_hat_to_axis[hat_dir].y);
        return;
    }
    if (usage->hid == 0x000d003c) {  // invert
        // The state is kept in the quirks until the in-range usage is handled, which then reports
        // the rubber instead of the pen.
        if (value)
            hid->quirks |= HID_QUIRK_INVERT;
        else
            hid->quirks &= ~HID_QUIRK_INVERT;
        return;
    }
    if (usage->hid == 0x000d0032) {  // in range
        if (value) {
            input_event(input, usage->type, (hid->quirks & HID_QUIRK_INVERT) ? BTN_TOOL_RUBBER : usage->code, 1);
            return;
        }
        // Both tools are released, as the pen may have been turned over since it came into range
        // and the one pressed is no longer known.
        input_event(input, usage->type, usage->code, 0);
        input_event(input, usage->type, BTN_TOOL_RUBBER, 0);
        return;
    }
    if (usage->hid == 0x000d0030 && (hid->quirks & HID_QUIRK_NOTOUCH)) {  // pressure
        int a = field->logical_minimum;
        int b = field->logical_maximum;
        // Without a touch switch, contact is assumed above an eighth of the pressure range: with 0
        // to 255 the tip counts as down from 32 on. The pressure itself is still sent further
        // down.
        input_event(input, EV_KEY, BTN_TOUCH, value > a + ((b - a) >> 3));
    }
    if (usage->hid == 0x000f0083) {
        dbg_hid("%s: Maximum Effects - %d\n", __func__, value);
        return;
    }
    if (usage->hid == 0x000f007f) {
        dbg_hid("%s: PID Pool Report\n", __func__);
        return;
    }
    if (usage->type == EV_KEY && !usage->code)
        return;

    if (usage->type == EV_ABS && (field->flags & HID_MAIN_ITEM_RELATIVE) && usage->code == ABS_VOLUME) {
        // Each step becomes a full key press: -2 sends volume down twice. The sync after each half
        // keeps press and release in separate packets; in one packet a reader could miss the
        // press.
        int count = value < 0 ? -value : value;
        int direction = value > 0 ? KEY_VOLUMEUP : KEY_VOLUMEDOWN;
        for (int i = 0; i < count; i++) {
            input_event(input, EV_KEY, direction, 1);
            input_sync(input);
            input_event(input, EV_KEY, direction, 0);
            input_sync(input);
        }
        return;
    }
    // The limits bound the value itself only in a variable field, so array fields skip this test.
    if ((field->flags & HID_MAIN_ITEM_VARIABLE) &&
        (value < field->logical_minimum || value > field->logical_maximum)) {
        dbg_hid("%s: Ignoring out-of-range value %x\n", __func__, value);
        return;
    }
    // The scan code goes out just when the key changes state, so repeated reports of a held key
    // don't send it again.
    if (usage->type == EV_KEY && usage->code <= KEY_MAX && !!test_bit(usage->code, input->key) != !!value)
        input_event(input, EV_MSC, MSC_SCAN, usage->hid);
    input_event(input, usage->type, usage->code, value);
    // A relative field reports no release, so the key is let go right after the press.
    if ((field->flags & HID_MAIN_ITEM_RELATIVE) && usage->type == EV_KEY)
        input_event(input, usage->type, usage->code, 0);
}
EXPORT_SYMBOL(hidinput_hid_event);

// Closes the packet on every input device of the HID device after a report. With
// HID_QUIRK_NO_INPUT_SYNC set, the syncing is left to other code.
void hidinput_report_event(hid_device* hid, hid_report*)
{
    if (hid->quirks & HID_QUIRK_NO_INPUT_SYNC)
        return;
    for (hid_input* hidinput : list_entries(&hid->inputs, &hid_input::list))
        input_sync(hidinput->input);
}
EXPORT_SYMBOL(hidinput_report_event);

// Searches the output reports and returns the usage's index within its field, with the field in
// *field. On -1, *field may hold the last field looked at, so callers must go by the return value.
int hidinput_find_field(hid_device* hid, unsigned int type, unsigned int code, hid_field** field)
{
    for (hid_report* report : list_entries(&hid->report_enum[HID_OUTPUT_REPORT].report_list, &hid_report::list))
        for (unsigned i = 0; i < report->maxfield; i++) {
            *field = report->field[i];
            for (unsigned j = 0; j < (*field)->maxusage; j++)
                if ((*field)->usage[j].type == type && (*field)->usage[j].code == code)
                    return j;
        }
    return -1;
}
EXPORT_SYMBOL(hidinput_find_field);

hid_field* hidinput_get_led_field(hid_device* hid)
{
    for (hid_report* report : list_entries(&hid->report_enum[HID_OUTPUT_REPORT].report_list, &hid_report::list))
        for (unsigned i = 0; i < report->maxfield; i++) {
            hid_field* field = report->field[i];
            for (unsigned j = 0; j < field->maxusage; j++)
                if (field->usage[j].type == EV_LED)
                    return field;
        }
    return nullptr;
}
EXPORT_SYMBOL(hidinput_get_led_field);

// Counts the LEDs whose current output value is nonzero. A field can declare more usages than it
// has values, so the index is checked against report_count before value is read.
unsigned int hidinput_count_leds(hid_device* hid)
{
    unsigned int count = 0;
    for (hid_report* report : list_entries(&hid->report_enum[HID_OUTPUT_REPORT].report_list, &hid_report::list))
        for (unsigned i = 0; i < report->maxfield; i++) {
            hid_field* field = report->field[i];
            for (unsigned j = 0; j < field->maxusage; j++)
                if (field->usage[j].type == EV_LED && j < field->report_count && field->value[j])
                    count++;
        }
    return count;
}
EXPORT_SYMBOL(hidinput_count_leds);

// Tests the key state a whole word at a time, as any set bit means a pressed key. A device not
// claimed by the input layer counts as having none pressed.
int hid_check_keys_pressed(hid_device* hid)
{
    if (!(hid->claimed & HID_CLAIMED_INPUT))
        return 0;
    for (hid_input* hidinput : list_entries(&hid->inputs, &hid_input::list))
        for (unsigned i = 0; i < BITS_TO_LONGS(KEY_CNT); i++)
            if (hidinput->input->key[i])
                return 1;
    return 0;
}
EXPORT_SYMBOL(hid_check_keys_pressed);

// Builds the input devices from the parsed reports: one for all of them, or one per report with
// HID_QUIRK_MULTI_INPUT. It returns 0 on success and -1 otherwise, which hid_connect takes as a
// consumer that did not attach.
int hidinput_connect(hid_device* hid, unsigned int force)
{
    hid_driver* drv = hid->driver;
    INIT_LIST_HEAD(&hid->inputs);

    if (!force) {
        unsigned i;
        for (i = 0; i < hid->maxcollection; i++) {
            hid_collection* col = &hid->collection[i];
            if ((col->type == HID_COLLECTION_APPLICATION || col->type == HID_COLLECTION_PHYSICAL) &&
                is_input_application(col->usage))
                break;
        }
        // No collection describes an input device, so the attempt ends before anything is
        // allocated. The force argument skips this check.
        if (i == hid->maxcollection)
            return -1;
    }

    if (drv->feature_mapping)
        for (hid_report* report :
             list_entries(&hid->report_enum[HID_FEATURE_REPORT].report_list, &hid_report::list))
            for (unsigned i = 0; i < report->maxfield; i++)
                for (unsigned j = 0; j < report->field[i]->maxusage; j++)
                    drv->feature_mapping(hid, report->field[i], report->field[i]->usage + j);

    hid_input* hidinput = nullptr;
    for (int k = HID_INPUT_REPORT; k <= HID_OUTPUT_REPORT; k++) {
        if (k == HID_OUTPUT_REPORT && (hid->quirks & HID_QUIRK_SKIP_OUTPUT_REPORTS))
            continue;
        for (hid_report* report : list_entries(&hid->report_enum[k].report_list, &hid_report::list)) {
            // An empty report is passed over before the allocation, so it doesn't lead to an input
            // device of its own.
            if (!report->maxfield)
                continue;
            if (!hidinput) {
                hidinput = hidinput_allocate(hid);
                if (!hidinput)
                    goto out_unwind;
            }
            for (unsigned i = 0; i < report->maxfield; i++)
                for (unsigned j = 0; j < report->field[i]->maxusage; j++)
                    hidinput_configure_usage(hidinput, report->field[i], report->field[i]->usage + j);

            // The device is complete with this one report, so it is registered now, and clearing
            // the pointer makes the next report allocate a new one.
            if (hid->quirks & HID_QUIRK_MULTI_INPUT) {
                hidinput->report = report;
                if (hidinput_register(hid, hidinput))
                    goto out_cleanup;
                hidinput = nullptr;
            }
        }
    }
    // The shared device is registered only after all reports have been mapped, because its
    // capabilities must be complete by then.
    if (hidinput && hidinput_register(hid, hidinput))
        goto out_cleanup;
    return 0;

// The device in hand was never registered, so it is taken off the list and freed directly.
// hidinput_disconnect then unregisters the ones finished earlier; leaving this one on the list
// would have it unregistered there too. A failed allocation has nothing in hand and enters at the
// second label.
out_cleanup:
    list_del(&hidinput->list);
    input_free_device(hidinput->input);
    kfree(hidinput);
out_unwind:
    hidinput_disconnect(hid);
    return -1;
}
EXPORT_SYMBOL(hidinput_connect);

// Expects registered devices only. input_unregister_device also gives up the input device, so no
// input_free_device follows. The safe form of the loop is needed because each entry is freed while
// the list is walked.
void hidinput_disconnect(hid_device* hid)
{
    list_head* pos;
    list_head* n;
    list_for_each_safe(pos, n, &hid->inputs)
    {
        hid_input* hidinput = list_entry(pos, hid_input, list);
        list_del(&hidinput->list);
        input_unregister_device(hidinput->input);
        kfree(hidinput);
    }
}
EXPORT_SYMBOL(hidinput_disconnect);

}  // extern "C"
