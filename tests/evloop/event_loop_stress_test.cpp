// Stress in virtual time: four producer threads at priorities below, equal to
// and above the consumer feed one event loop through four queues, a stream
// buffer, a semaphore and custom events, while the loop also runs a periodic
// timer, a restarted watchdog timer and a tick; a second loop in its own
// thread relays some messages back as custom events. Every message must
// arrive once and in order per queue, and two runs must give the same log and
// trace.

#include <gtest/gtest.h>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "core/event_loop.h"
#include "core/event_loop_timer.h"
#include "core/kernel.h"
#include "core/log.h"
#include "core/message_queue.h"
#include "core/semaphore.h"
#include "core/stream_buffer.h"
#include "tests/evloop/evloop_harness.h"
#include "core/thread.h"
#include "tests/test_out.h"

extern char** environ;

namespace {

constexpr uint32_t kProducers = 4;
constexpr uint32_t kMessagesEach = 1000;
constexpr uint32_t kStreamBytes = 3000;
constexpr uint32_t kSemaphoreEvery = 50; // producer 3 releases after this many messages
constexpr uint32_t kCustomEvery = 100;   // each producer raises its custom bit this often
constexpr uint32_t kRelayEvery = 25;     // the consumer forwards every so many messages
constexpr uint32_t kRelayBit = 1u << 8;  // the relay's answer on the consumer's loop

struct Message {
    uint32_t producer;
    uint32_t sequence;
};

struct Stress {
    OpalEventLoop* loop;
    std::array<OpalMessageQueue*, kProducers> queues;
    OpalStreamBuffer* stream;
    OpalSemaphore* semaphore;
    OpalEventLoopTimer* periodic;
    OpalEventLoopTimer* watchdog;

    std::array<uint32_t, kProducers> next_sequence{};
    uint32_t received = 0;
    uint32_t out_of_order = 0;
    uint32_t stream_next = 0;
    uint32_t stream_errors = 0;
    uint32_t semaphore_taken = 0;
    std::array<uint32_t, kProducers> custom_seen{};
    uint32_t periodic_calls = 0;
    uint32_t tick_calls = 0;
    uint32_t stalls = 0;

    // A second loop in its own thread: the consumer forwards messages to it
    // and it answers each with a custom event on the consumer's loop.
    OpalEventLoop* relay_loop = nullptr;
    OpalMessageQueue* relay_queue;
    uint32_t relayed = 0;
    uint32_t relay_answers = 0;
    bool relay_done = false;
};
Stress s;

// Deterministic pauses: a small linear congruential generator per producer.
uint32_t next_random(uint32_t& state) {
    state = state * 1664525u + 1013904223u;
    return state >> 16;
}

void pause_a_little(uint32_t& state) {
    uint32_t r = next_random(state);
    switch (r % 8) {
    case 0: opal_delay_tick(1 + r % 3); break;
    case 1: opal_thread_yield(); break;
    case 2:
        evloop_spend_ms(1); // busy for a while without waiting
        break;
    default: break; // straight on: the queue fills and the next put waits
    }
}

void all_done_check() {
    if (s.received == kProducers * kMessagesEach && s.stream_next == kStreamBytes &&
        s.semaphore_taken == kMessagesEach / kSemaphoreEvery &&
        s.relay_answers == kProducers * kMessagesEach / kRelayEvery) {
        opal_event_loop_stop(s.loop);
    }
}

void on_message(OpalEventLoopObject* object, void*) {
    Message message{};
    if (opal_message_queue_get(reinterpret_cast<OpalMessageQueue*>(object), &message, 0) != OpalStatusOk) return;
    if (message.sequence != s.next_sequence[message.producer]) s.out_of_order++;
    s.next_sequence[message.producer] = message.sequence + 1;
    s.received++;
    evloop_trace_at("P" + std::to_string(message.producer) + " " + std::to_string(message.sequence));
    if (s.received % 500 == 0) {
        opal_log_print_format(OpalLogLevelInfo, "Stress", "received %lu", static_cast<unsigned long>(s.received));
    }
    opal_event_loop_timer_restart(s.watchdog);
    if (s.received % kRelayEvery == 0) {
        EXPECT_EQ(opal_message_queue_put(s.relay_queue, &message, OpalWaitForever), OpalStatusOk);
    }
    all_done_check();
}

void on_stream(OpalEventLoopObject*, void*) {
    uint8_t bytes[7];
    size_t got = opal_stream_buffer_receive(s.stream, bytes, sizeof(bytes), 0);
    for (size_t i = 0; i < got; i++) {
        if (bytes[i] != static_cast<uint8_t>(s.stream_next)) s.stream_errors++;
        s.stream_next++;
    }
    evloop_trace_at("stream " + std::to_string(got));
    all_done_check();
}

void on_semaphore(OpalEventLoopObject*, void*) {
    if (opal_semaphore_acquire(s.semaphore, 0) == OpalStatusOk) s.semaphore_taken++;
    evloop_trace_at("semaphore");
    all_done_check();
}

void on_custom(uint32_t events, void*) {
    if (events & kRelayBit) {
        s.relay_answers++;
        all_done_check();
    }
    for (uint32_t p = 0; p < kProducers; p++) {
        if (events & (1u << p)) s.custom_seen[p]++;
    }
    evloop_trace_at("custom " + std::to_string(events));
}

void relay() {
    s.relay_loop = opal_event_loop_alloc();
    opal_event_loop_subscribe_message_queue(
        s.relay_loop, s.relay_queue, OpalEventLoopEventIn,
        [](OpalEventLoopObject*, void*) {
            Message message{};
            EXPECT_EQ(opal_message_queue_get(s.relay_queue, &message, 0), OpalStatusOk);
            s.relayed++;
            opal_event_loop_set_custom_event(s.loop, kRelayBit);
        },
        nullptr);
    opal_event_loop_run(s.relay_loop);
    opal_event_loop_unsubscribe(s.relay_loop, reinterpret_cast<OpalEventLoopObject*>(s.relay_queue));
    opal_event_loop_free(s.relay_loop);
    s.relay_done = true;
}

void producer(uint32_t index) {
    uint32_t state = 12345 + index * 777;
    for (uint32_t sequence = 0; sequence < kMessagesEach; sequence++) {
        Message message{index, sequence};
        EXPECT_EQ(opal_message_queue_put(s.queues[index], &message, OpalWaitForever), OpalStatusOk);
        if ((sequence + 1) % kCustomEvery == 0) opal_event_loop_set_custom_event(s.loop, 1u << index);
        if (index == 3 && (sequence + 1) % kSemaphoreEvery == 0) {
            EXPECT_EQ(opal_semaphore_release(s.semaphore), OpalStatusOk);
        }
        pause_a_little(state);
    }
}

void stream_producer() {
    uint32_t state = 999;
    uint32_t sent = 0;
    while (sent < kStreamBytes) {
        uint8_t chunk[11];
        size_t length = 1 + next_random(state) % sizeof(chunk);
        if (length > kStreamBytes - sent) length = kStreamBytes - sent;
        for (size_t i = 0; i < length; i++) chunk[i] = static_cast<uint8_t>(sent + i);
        size_t written = opal_stream_buffer_send(s.stream, chunk, length, OpalWaitForever);
        sent += written;
        pause_a_little(state);
    }
}

EvloopRun stress_run() {
    return evloop_run([] {
        s.loop = opal_event_loop_alloc();
        for (uint32_t p = 0; p < kProducers; p++) {
            s.queues[p] = opal_message_queue_alloc(8, sizeof(Message));
            opal_event_loop_subscribe_message_queue(s.loop, s.queues[p], OpalEventLoopEventIn, on_message, nullptr);
        }
        s.stream = opal_stream_buffer_alloc(32, 1);
        opal_event_loop_subscribe_stream_buffer(s.loop, s.stream, OpalEventLoopEventIn, on_stream, nullptr);
        s.semaphore = opal_semaphore_alloc(kMessagesEach / kSemaphoreEvery, 0);
        opal_event_loop_subscribe_semaphore(s.loop, s.semaphore, OpalEventLoopEventIn, on_semaphore, nullptr);
        opal_event_loop_set_custom_event_callback(s.loop, on_custom, nullptr);

        s.periodic = opal_event_loop_timer_alloc(
            s.loop, [](void*) { s.periodic_calls++; }, OpalEventLoopTimerTypePeriodic, nullptr);
        opal_event_loop_timer_start(s.periodic, 7);
        s.watchdog = opal_event_loop_timer_alloc(
            s.loop,
            [](void*) {
                s.stalls++;
                evloop_trace_at("stall");
            },
            OpalEventLoopTimerTypeOnce, nullptr);
        opal_event_loop_timer_start(s.watchdog, 50);
        opal_event_loop_tick_set(
            s.loop, 5, [](void*) { s.tick_calls++; }, nullptr);

        const uint32_t priorities[kProducers] = {
            OpalThreadPriorityLow, OpalThreadPriorityNormal, OpalThreadPriorityNormal, OpalThreadPriorityHigh};
        const char* names[kProducers] = {"Producer0", "Producer1", "Producer2", "Producer3"};
        for (uint32_t p = 0; p < kProducers; p++) {
            evloop_thread_start(names[p], priorities[p], [p] { producer(p); });
        }
        evloop_thread_start("StreamProducer", OpalThreadPriorityNormal, stream_producer);
        s.relay_queue = opal_message_queue_alloc(2, sizeof(Message));
        evloop_thread_start("Relay", OpalThreadPriorityLow, relay);

        opal_event_loop_run(s.loop);
        opal_event_loop_stop(s.relay_loop); // from another thread
        opal_delay_tick(1);

        for (OpalMessageQueue* queue : s.queues) {
            opal_event_loop_unsubscribe(s.loop, reinterpret_cast<OpalEventLoopObject*>(queue));
        }
        opal_event_loop_unsubscribe(s.loop, reinterpret_cast<OpalEventLoopObject*>(s.stream));
        opal_event_loop_unsubscribe(s.loop, reinterpret_cast<OpalEventLoopObject*>(s.semaphore));
        opal_event_loop_timer_free(s.periodic);
        opal_event_loop_timer_free(s.watchdog);
        opal_event_loop_free(s.loop);
        opal_log_print_format(OpalLogLevelInfo, "Stress", "done at %lu: %lu periodic, %lu ticks",
            static_cast<unsigned long>(opal_get_tick()), static_cast<unsigned long>(s.periodic_calls),
            static_cast<unsigned long>(s.tick_calls));
    });
}

TEST(EventLoopStress, EveryMessageIsDeliveredOnceAndInOrder) {
    EvloopRun run = stress_run();
    ASSERT_TRUE(run.body_returned) << run.log;

    EXPECT_EQ(s.received, kProducers * kMessagesEach);
    EXPECT_EQ(s.out_of_order, 0u);
    for (uint32_t p = 0; p < kProducers; p++) {
        EXPECT_EQ(s.next_sequence[p], kMessagesEach) << "producer " << p;
        // Raises between two passes merge, so a bit arrives at most this often.
        EXPECT_GE(s.custom_seen[p], 1u);
        EXPECT_LE(s.custom_seen[p], kMessagesEach / kCustomEvery);
    }
    EXPECT_EQ(s.stream_next, kStreamBytes);
    EXPECT_EQ(s.stream_errors, 0u);
    EXPECT_EQ(s.semaphore_taken, kMessagesEach / kSemaphoreEvery);
    EXPECT_EQ(s.stalls, 0u);
    EXPECT_EQ(s.relayed, kProducers * kMessagesEach / kRelayEvery);
    // The relay runs below the consumer, so each answer is served before the
    // next one is raised: none merge.
    EXPECT_EQ(s.relay_answers, s.relayed);
    EXPECT_TRUE(s.relay_done);
    EXPECT_GT(s.periodic_calls, 0u);
    EXPECT_GT(s.tick_calls, 0u);

    // The determinism check below runs this test in child processes and
    // compares what they leave here.
    if (const char* dump = getenv("EVLOOP_STRESS_DUMP")) {
        std::ofstream out(dump, std::ios::binary);
        out << run.log;
        for (const std::string& line : run.trace) out << line << '\n';
    }
}

std::string run_child_and_read(const std::string& dump) {
    std::string filter = "--gtest_filter=EventLoopStress.EveryMessageIsDeliveredOnceAndInOrder";
    std::string env = "EVLOOP_STRESS_DUMP=" + dump;
    std::vector<char*> envp;
    for (char** e = environ; *e; ++e) envp.push_back(*e);
    envp.push_back(env.data());
    envp.push_back(nullptr);
    char exe[] = "/proc/self/exe";
    char* argv[] = {exe, filter.data(), nullptr};
    pid_t pid = 0;
    if (posix_spawn(&pid, exe, nullptr, nullptr, argv, envp.data()) != 0) return {};
    int status = 0;
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return {};
    std::ifstream in(dump, std::ios::binary);
    std::stringstream content;
    content << in.rdbuf();
    return content.str();
}

TEST(EventLoopStress, SameLogAndTraceOnEveryRun) {
    std::string folder = bramble_test_out().string();
    std::filesystem::create_directories(folder);
    // Both build trees may run this at once: the files carry the process id.
    std::string stem = folder + "/evloop_stress_" + std::to_string(getpid()) + "_run";
    std::string first = run_child_and_read(stem + "1.txt");
    std::string second = run_child_and_read(stem + "2.txt");
    ASSERT_FALSE(first.empty()) << "the first run failed or left nothing";
    ASSERT_FALSE(second.empty()) << "the second run failed or left nothing";
    EXPECT_TRUE(first == second) << "the runs differ; compare " << stem << "{1,2}.txt";
}

} // namespace
