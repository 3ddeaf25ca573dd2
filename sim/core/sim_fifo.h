// A hardware FIFO of a model: at most N entries, a ring without allocation.
//
// Models read their FIFOs' fill level on every status poll, so size() and
// empty() are plain loads. Rule: the model refuses to overfill its FIFO
// (the device would lose the entry) before calling push_back; a push into
// a full ring is a bug of the model and aborts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>

template <typename T, size_t N>
struct SimFifo {
    static_assert(N > 0 && N < 256, "a hardware FIFO holds a few entries");
    T items[N]{};
    uint8_t head = 0;
    uint8_t count = 0;

    size_t size() const { return count; }
    bool empty() const { return count == 0; }
    T& front() { return items[head]; }
    void push_back(const T& v) {
        if (count == N) std::abort();
        items[(head + count) % N] = v;
        count++;
    }
    void pop_front() {
        head = uint8_t((head + 1) % N);
        count--;
    }
    // Drops the newest entry (a flush that keeps the one on the wire).
    void pop_back() { count--; }
    void clear() { count = 0; }
};
