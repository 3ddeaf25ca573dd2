// Power cuts on the virtual device: the run stops dead at an exact event.
//
// Each model that keeps something across a power cycle counts its events of
// one kind from boot: the flash its page erases and page programs, the card
// its writes, the SiWx917 the Kermit packets it receives. A cut armed at the
// N-th event of a kind stops the run there: the model leaves what a cut at
// that point leaves on the device (each model's header says what that is)
// and calls sim_cut_now, which ends the run with SimOutcomeCut. A cut may
// also fall at a virtual time.
//
// Everything a cut leaves is what the files of the run hold afterwards (the
// flash image and the card image are written through, the card folder is
// the card, the backup domain and the SiWx917's images are written by the
// program when the run ends), so the next run on the same files is the
// device powering up again.
#pragma once

#include <cstdint>
#include <string>

enum SimCutKind {
    SimCutFlash, // a page erase or a page program
    SimCutCard,  // a write to the card (a block of an image; a file change on a folder)
    SimCutRadio, // a Kermit packet received by the SiWx917
    SimCutKindCount,
};

// "flash", "card", "radio".
const char* sim_cut_kind_name(SimCutKind kind);
bool sim_cut_kind_from_name(const std::string& name, SimCutKind* kind);

// Parses "KIND:N" (N from 1) or "time:MICROSECONDS". False with a reason
// that names what is wrong.
struct SimCutPoint {
    bool at_time = false;
    SimCutKind kind = SimCutFlash;
    uint64_t count = 0;   // the N-th event of `kind`
    uint64_t time_us = 0; // with at_time
};
bool sim_cut_point_parse(const std::string& text, SimCutPoint* point, std::string* why);
std::string sim_cut_point_text(const SimCutPoint& point);

// Arms the cut for the run to come (counts start at 0 at every boot).
void sim_cut_arm(const SimCutPoint& point);

// A model's event of `kind` begins. True when the cut falls on it: the model
// then leaves the cut state and calls sim_cut_now. Counting goes on whether
// a cut is armed or not.
bool sim_cut_event(SimCutKind kind);
// Ends the run at the cut (firmware context only: models and events).
[[noreturn]] void sim_cut_now();

// Events of each kind counted since boot.
uint64_t sim_cut_count(SimCutKind kind);
// True once the armed cut has fallen.
bool sim_cut_happened();
// Virtual time of the cut, in microseconds.
uint64_t sim_cut_time_us();
