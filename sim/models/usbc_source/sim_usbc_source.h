// Model of a USB-C power source that speaks USB Power Delivery, at message
// level.
//
// Method: the source advertises its Type-C current with Rp on one CC line
// (the plug's orientation picks which). Once attached, or after a hard reset,
// it sends Source_Capabilities every 150 ms until the sink acknowledges one
// with GoodCRC (a Request before that is acknowledged and ignored); it then
// expects a Request within 30 ms and answers Accept and, 25 ms later, PS_RDY
// (moving VBUS to the new voltage) once the Accept was acknowledged (a hard
// reset otherwise), or Reject for a request it cannot meet. No request in time, or a PPS contract not refreshed
// within 15 s, ends in a hard reset. Packets carry no CRC and take no time on
// the wire; the caller moves them between the two ends.
//
// Stricter than a real source: a sink message with a source power role or a
// DFP data role, or a Request whose object count is not one, is a model fault.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

enum class SimUsbcProfile {
    None,           // nothing attached
    FiveVoltOnly,   // fixed 5 V 3 A
    NineVoltAndPps, // fixed 5 V 3 A, 9 V 3 A, PPS 3.3-11 V 3 A
    TypeCOnly,      // Rp at 3 A but never speaks PD
};

// What the source put on the CC line.
struct SimUsbcOutput {
    bool hard_reset = false;
    std::vector<uint8_t> packet; // SOP packet without CRC
};

struct SimUsbcContract {
    uint32_t voltage_mv = 0; // 0 while no VBUS
    uint32_t current_ma = 0;
    uint8_t pdo_position = 0; // 0: no PD contract (Type-C current)
    bool pps = false;
};

void sim_usbc_source_reset();
// Selects a profile; attached at once unless None. Orientation 1 or 2 puts
// Rp on CC1 or CC2.
void sim_usbc_source_set_profile(SimUsbcProfile profile, uint8_t orientation, uint32_t now_ms);
// Any capabilities (for tests); an empty list never speaks PD.
void sim_usbc_source_set_pdos(
    const std::vector<uint32_t>& pdos, uint8_t rp_level, uint8_t orientation, uint32_t now_ms);
void sim_usbc_source_detach();
// Whether the source ignores requests (it never answers after GoodCRC).
void sim_usbc_source_set_mute(bool mute);

// CC levels as the sink's comparators see them (0..3 each).
void sim_usbc_source_cc_levels(uint8_t* cc1, uint8_t* cc2);
// A packet from the sink. Returns what the source answers at once (its
// GoodCRC, and Accept or Reject after a Request).
std::vector<SimUsbcOutput> sim_usbc_source_receive(const uint8_t* packet, size_t size, uint32_t now_ms);
// The sink signalled a hard reset.
void sim_usbc_source_hard_reset(uint32_t now_ms);
// What the source sends by `now_ms` on its own timers.
std::vector<SimUsbcOutput> sim_usbc_source_poll(uint32_t now_ms);
// Sends Get_Sink_Cap at the next poll.
void sim_usbc_source_ask_sink_capabilities();
// Signals a hard reset at the next poll, as after a fault on the source's
// side, and starts over.
void sim_usbc_source_force_hard_reset();

SimUsbcContract sim_usbc_source_contract();
// Called whenever VBUS changes (the charger model follows it).
void sim_usbc_source_on_vbus(std::function<void(uint32_t mv, uint32_t ma)> callback);

// Test-facing record: every message type the sink sent, in order, as
// "Request", "GoodCRC", "Sink_Capabilities", "Not_Supported", ... and the
// number of hard resets on either side.
std::vector<std::string> sim_usbc_source_take_log();
uint32_t sim_usbc_source_hard_resets();
std::vector<uint32_t> sim_usbc_source_last_sink_capabilities();
