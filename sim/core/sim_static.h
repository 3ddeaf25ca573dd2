// A global of the virtual device built at compile time and never destroyed.
//
// Code that runs in static initialisers of other files (models attaching
// their register blocks) finds it ready, a hot path reaches it without an
// initialisation guard, and the parked firmware thread may still use it
// while the process exits. T needs a constexpr default constructor.
#pragma once

template <typename T>
struct SimStatic {
    union {
        T value;
    };
    constexpr SimStatic() : value() {}
    ~SimStatic() {}
};
