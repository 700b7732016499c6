#pragma once
// When a waiter spins, yields, parks or follows a due time: every figure of
// that choice, with what it trades and the benchmark that shows a change of
// it (perf/request_stages_bench with its delay_us, the demo of
// scripts/run.sh --demo on two or four CPUs, perf/driver_bench,
// perf/runner_bench, perf/hal_bench's IoThreadRoundTrip, perf/loadgen_bench,
// and beside busy threads perf/busy_machine_bench). The machinery that
// applies them is in spin.hpp, crowding.hpp, executor.cpp and
// detail/wait.cpp; wait_counts.hpp counts what it decided, and the
// request-stages benchmark reports those counts per request.

#include <algorithm>
#include <chrono>
#include <cstddef>

namespace halcyte {

// --- Spinning -------------------------------------------------------------
// A bounded spin pauses this many looks before it also yields: a partner on
// another CPU hands over within a microsecond, and yielding sooner costs a
// switch where the partner would have come. After about 4 us of pausing the
// partner is likely off its CPU; from then on the spinner offers its CPU
// at every SPIN_YIELD_EVERYth look, so a thread waiting for that CPU gets it
// within a few microseconds while the spinner is not switched out at every
// look. Moves request_stages at delay 0 (p50 and switches per request).
inline constexpr unsigned SPIN_PAUSES_BEFORE_YIELD = 128;
inline constexpr unsigned SPIN_YIELD_EVERY = 32;
// Looks between two readings of the clock, in every spin and watch: a
// reading costs tens of nanoseconds, and a spin overruns its budget by at
// most this many looks.
inline constexpr unsigned LOOKS_PER_CLOCK_READ = 16;

// At most this many usable CPUs, a request's threads outnumber the CPUs:
// spinners are not counted against slots and yield from the first look (a
// pausing spinner holds a CPU that the thread it waits for may need; on two
// CPUs the demo's median fell by close to half, and throughput rose by about
// an eighth), and parked waiters keep their short budgets. Moves the demo
// on two and four CPUs.
inline constexpr std::size_t FEW_CPUS = 4;
// On this many CPUs nobody spins or watches a due time while the threads
// run as batch threads (batch_on_one_cpu, thread.hpp): a spinner only takes
// turns with the thread it waits for, a woken batch thread cannot take the
// CPU from a watcher, and a waker that parks hands its CPU to the woken
// thread in one switch. Yielding spinners switched three times a hand-off
// there. No device time is said due there either: its followers woke to a
// timer only to park again, some three switches a request at 1 and 5 ms.
// Moves the demo on one CPU (p50 and switches per request) and
// request_stages on one CPU at every delay.
inline constexpr std::size_t SPINLESS_CPUS = 1;
static_assert(SPINLESS_CPUS < FEW_CPUS);
// Above that, this many CPUs are kept free of spinners, so a thread being
// woken finds an idle one; and on any count above this one, free of the
// watchers of a due time, which yield only now and then. Moves
// request_stages' p99, and its over_spinning_path on two CPUs.
inline constexpr std::size_t CPUS_FREE_OF_SPINNERS = 1;
static_assert(CPUS_FREE_OF_SPINNERS < FEW_CPUS, "counted spinners have a slot at least");

// --- Spin budgets ----------------------------------------------------------
// How long an idle executor worker or blocking-pool thread looks for work
// before it parks; the budget doubles when a look paid and halves when one
// was in vain. The longest covers a request's round trip through the other
// threads (tens to hundreds of microseconds): a thread that parked sooner
// would be woken once per request; a longer one burns a CPU through a slow
// device's wait. Moves request_stages at delays 0 and 100 (switches and CPU
// per request) and driver_bench.
inline constexpr std::chrono::nanoseconds IDLE_SPIN_LEAST{2'000};
inline constexpr std::chrono::nanoseconds IDLE_SPIN_MOST{500'000};
// One in this many of an executor's workers spins at a time: more would
// only burn CPUs that the tasks' other threads need. Moves runner_bench with
// 8 in flight.
inline constexpr std::size_t WORKERS_PER_SPINNER = 2;
// The same for a thread blocked on a channel, a semaphore or a join (the
// device's IO threads, the front end's caller): the longest as the
// executor's. Moves request_stages at delays 0 and 100 and hal_bench's
// IoThreadRoundTrip.
inline constexpr std::chrono::nanoseconds THREAD_SPIN_LEAST{1'000};
inline constexpr std::chrono::nanoseconds THREAD_SPIN_MOST{500'000};
// The longest any waiter looks by its budget.
inline constexpr std::chrono::nanoseconds SPIN_MOST = std::max(IDLE_SPIN_MOST, THREAD_SPIN_MOST);

// --- Due times -------------------------------------------------------------
// A device quicker than this is met by the waiters' own looks, and no due
// time is said: a fifth of the longest budget is left for the hand-offs
// around the device's time (the waiters on the way back begin to look only
// after the submission's, and the result's way back follows), and within
// the rest their looks serve a request sooner than waiters that sleep
// towards a time, which then wake late on a busy machine. Moves
// request_stages at delays 100 and 1000.
inline constexpr std::chrono::nanoseconds LEAST_DUE_DEVICE_TIME = SPIN_MOST * 4 / 5;
static_assert(LEAST_DUE_DEVICE_TIME < IDLE_SPIN_MOST && LEAST_DUE_DEVICE_TIME < THREAD_SPIN_MOST,
              "a device time that the budgets cannot cover must be said due");
// The device's time is the least of its latest this many: a waiter that
// sets out by it is rarely late, and one odd slow task (a preempted thread)
// moves it not at all. The same holds for a waiter's lag after the time.
inline constexpr std::size_t DEVICE_TIME_SAMPLES = 3;
inline constexpr std::size_t DUE_LAG_SAMPLES = 3;

// How long after a due time the waiters still look for its result: covers a
// late result and, for the work it starts (the next submission), the
// hand-offs up to it, also on a busy machine. It is what a result that
// never comes costs each waiter. Moves the demo at delays 1000 and 5000.
inline constexpr std::chrono::nanoseconds DUE_GRACE{1'000'000};
// A watcher outside its item's stretch (a wake-up's lead either side of the
// item's usual time) yields at every WATCH_YIELD_EVERYth look (some 25 us):
// a late item's thread may be waiting for a CPU that the watcher and other
// work hold, and one that looks through the device's time holds a CPU that
// the threads woken meanwhile need (never yielding there, the bound of
// request_stages took a grace's time to answer). In the stretch it yields at
// every WATCH_STRETCH_YIELD_EVERYth (some 1.5 us): the watch slots leave
// CPUs free for the threads it waits for, but where other programs keep
// some CPUs busy the scheduler wakes those threads onto the watchers' CPUs
// instead. Beside a nice-19 loop on two of four CPUs a request at 1 ms
// took 299 us over the delay without these yields and 38 with them
// (medians of 6 alternating runs); idle they moved nothing beyond the
// spread. Moves request_stages' over_spinning_path, and its figures at 1000
// and 5000 beside loops on some of the CPUs.
inline constexpr unsigned WATCH_YIELD_EVERY = 1024;
inline constexpr unsigned WATCH_STRETCH_YIELD_EVERY = 64;
static_assert(WATCH_STRETCH_YIELD_EVERY < WATCH_YIELD_EVERY);
// How early a sleeper sets out before a time: a timed sleep ends late by the
// wake-up's latency (tens of microseconds on a busy virtual machine, with
// the least timer slack). The lead starts at WAKE_LEAD_INITIAL, rises at
// once to a late wake-up plus WAKE_LEAD_MARGIN, and after an early one comes
// down by a WAKE_LEAD_EASINGth of the difference, within LEAST and MOST.
// Too short a lead wakes after the result (a wake-up on the way back); too
// long a one looks the difference in vain. Where several waiters follow one
// time (three CPUs and more), their sleeps end at once on CPUs that idled
// through the device's time, and how late varies more than the least margin
// covers: each late one cost its item a wake-up (on four CPUs at 5 ms, a
// read-back 30 to 57 us after the commit); they keep WAKE_LEAD_MARGIN_SHARED.
// Where only one follows, it looks on one of the two CPUs that the
// hand-offs need, and a longer lead only costs CPU there. Moves the demo at
// delays 1000 and 5000 and request_stages on four CPUs at 1000 and 5000.
inline constexpr std::chrono::nanoseconds WAKE_LEAD_INITIAL{50'000};
inline constexpr std::chrono::nanoseconds WAKE_LEAD_LEAST{5'000};
inline constexpr std::chrono::nanoseconds WAKE_LEAD_MOST{500'000};
inline constexpr std::chrono::nanoseconds WAKE_LEAD_MARGIN{5'000};
inline constexpr std::chrono::nanoseconds WAKE_LEAD_MARGIN_SHARED{30'000};
static_assert(WAKE_LEAD_MARGIN <= WAKE_LEAD_MARGIN_SHARED && WAKE_LEAD_MARGIN_SHARED < WAKE_LEAD_MOST);
inline constexpr unsigned WAKE_LEAD_EASING = 8;

// --- Crowded CPUs ----------------------------------------------------------
// A yield that kept its thread off the CPU this long gave the CPU to a
// thread that is not one of this process's waiters: those hand the CPU back
// within microseconds, a busy thread of another program keeps it for its
// slice (a millisecond or more). A long task of this process's own counts
// too; a spinner beside it gains nothing either. Moves busy_machine_bench's
// figures beside the busy threads (p50 and p99 on one and two CPUs).
inline constexpr std::chrono::nanoseconds CROWDED_YIELD{500'000};
// How long a CPU stays crowded after such a yield. Its waiters do not spin
// then; a thread of its own renews the mark or lifts it (CROWDED_PROBE_EVERY).
// Where it cannot, a mark lapses, the waiters spin again, and on a CPU still
// crowded the first yield costs a request a slice and marks it anew, for
// CROWDED_FOR_GROWTH times as long as the mark before, up to the most. A spin
// that yields FREE_YIELDS times there, none of them long, finds the CPU free,
// and the next mark is the least again; so is one long after the last. The
// least forgets a program that passed by (the compiler bridge while a
// session starts, one step of a build) before the requests that follow it;
// the growth keeps a busy thread's CPU from costing a request a slice more
// than about three times in its first second, and the most more than once a
// second later on. Move busy_machine_bench's p99 beside the busy threads and
// its idle figures, and the demo's p99 beside busy loops.
inline constexpr std::chrono::nanoseconds CROWDED_FOR_LEAST{10'000'000};
inline constexpr std::chrono::nanoseconds CROWDED_FOR_MOST{1'000'000'000};
inline constexpr unsigned CROWDED_FOR_GROWTH = 4;
// Every CPU crowded at once is no passing program: the CPU the threads
// gather on is marked this long, unless the probe finds it has idled, so
// that its waiters do not find out again by losing a slice.
inline constexpr std::chrono::nanoseconds CROWDED_FOR_GATHERED{250'000'000};
static_assert(CROWDED_FOR_LEAST < CROWDED_FOR_GATHERED && CROWDED_FOR_GATHERED < CROWDED_FOR_MOST);
// Right after a busy thread's slice, that thread may not run again for a
// while, and a few yields come back at once even there.
inline constexpr unsigned FREE_YIELDS = 16;
// How often a marked CPU is looked at by a thread that yields there for
// nobody's request: within the least mark, so that a CPU still crowded is
// marked again before it lapses, and one freed is known free this soon.
inline constexpr std::chrono::nanoseconds CROWDED_PROBE_EVERY = CROWDED_FOR_LEAST / 2;
// The CPU the threads have gathered on is yielded on only while they are
// quiet, having used less than CROWDED_QUIET_SHARE of it since the last look
// (no request waits for it: they wait for a program they started, such as
// the compiler bridge while a session starts, and are looked at every
// CROWDED_QUIET_PROBE_EVERY then, so that what the last look before the
// requests found still holds as they begin), or when, of late, it has not
// idled and they have used CROWDED_FREE_SHARE of it or more (it may be
// theirs alone); else the mark is renewed without a yield. On a CPU that a
// busy thread shares the demo's threads get about half of it over a few
// slices (their requests take twice as long as on an idle one), and nearly
// all of it seldom; alone, nearly all: a busy thread's CPU costs a request a
// slice only now and then. Once a program the process started has ended,
// every marked CPU is yielded on: that program may have been what crowded
// it. Move the demo's idle figures on one CPU and its p99 beside busy loops.
inline constexpr double CROWDED_QUIET_SHARE = 0.25;
inline constexpr double CROWDED_FREE_SHARE = 0.9;
inline constexpr std::chrono::nanoseconds CROWDED_QUIET_PROBE_EVERY{1'000'000};
// The share and the idle times are taken over this long: a busy thread that
// shares a CPU takes its turns a slice at a time, so a shorter stretch may
// hold none of them, and the system counts idle time in 10 ms ticks.
inline constexpr std::chrono::nanoseconds CROWDED_LOOK_WINDOW{20'000'000};
// While the whole process uses less than this share of one CPU, a CPU of
// its that has not idled was held by other programs; a process that spins
// or computes on one of its CPUs holds more.
inline constexpr double CROWDED_LIGHT_SHARE = 0.75;
// Where the CPU idle driver counts idle time in microseconds, this long
// without any says that other threads held the CPU: a new process beside
// busy programs gathers its threads within a look or two.
inline constexpr std::chrono::nanoseconds CROWDED_PRECISE_WINDOW{2'000'000};

// --- Locks and queues ------------------------------------------------------
// A thread that finds a brief lock held tries again this many times (a
// couple of microseconds) before it sleeps in the kernel: a sleeper costs
// its holder a wake-up at unlock and itself a switch, many times the
// section. Moves request_stages at delay 0 and hal_bench.
inline constexpr unsigned BRIEF_LOOKS = 64;
// A parked thread first in a queue's waiters gives its item to a still
// looking one among the next this many: the item is taken without a
// wake-up. Moves hal_bench's IoThreadRoundTrip with 4 IO threads.
inline constexpr int WAITERS_LOOKED_BEHIND = 8;

}  // namespace halcyte
