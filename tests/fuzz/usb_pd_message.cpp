// A USB PD message as the power service reads it from the port: the header
// decoded and checked against the bytes received, its data objects taken,
// a source's capabilities rebuilt and a request chosen from them.
#include <cstring>

#include "applications/services/power/power_service/power_usb_pd_msg.h"
#include "tests/fuzz/fuzz_device.h"

void fuzz_device_setup(Storage*) {}

void fuzz_device_one(Storage*, const uint8_t* data, size_t size) {
    if (size < 1) return;
    const uint8_t ord_set = data[0];
    PdHeaderSop0 header;
    if (pd_packet_check(data + 1, size - 1, &header) != PdPacketOk) return;
    (void)pd_is_ack_required(ord_set, &header);
    uint32_t pdos[8] = {};
    size_t count = header.nb_objects;
    for (size_t i = 0; i < count && i < 8; i++) pdos[i] = pd_packet_object(data + 1, i);
    PowerUsbPdCapability caps;
    memset(&caps, 0, sizeof(caps));
    if (!pd_msg_parse_capabilities(&caps, pdos, count)) return;
    if (caps.cap_number > kPdCapabilitiesMax) __builtin_trap();
    const uint32_t voltages[] = {5000, 9000, 12000, 3300};
    for (uint32_t voltage : voltages) {
        PdRequestChoice choice;
        if (pd_select_request(&caps, voltage, 0, &choice)) {
            if (choice.is_fixed) {
                (void)pd_request_fixed_encode(choice.pdo_id, choice.current);
            } else {
                (void)pd_request_pps_encode(choice.pdo_id, choice.voltage, choice.current);
            }
        }
    }
}
