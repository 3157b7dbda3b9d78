// Worker threads: order, reuse of job items, a busy worker holding its submitter back at a
// bounded queue, the submission that never waits, teardown with jobs queued, and allocation
// failures.
#include <stdint.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "alloc.h"
#include "lock-guard.h"
#include "queue_lists.h"
#include "worker.h"

namespace {

using namespace std::chrono_literals;
using vqtest::items_of;

constexpr auto kBound = 20s; // a bound on waits that end at once when the code is right

// What the worker ran. The job "block" waits for the gate; "join" runs a thread that submits
// "late" without waiting, and joins it, as a teardown job joins a thread that reports to it.
struct Recorder {
    std::mutex m;
    std::condition_variable cv;
    std::vector<std::string> jobs;
    std::vector<dynqueue_item *> items;
    bool gate_open = true;
    bool blocked = false;
    int running = 0;
    bool overlap = false;

    bool wait_until(const std::function<bool()> &done)
    {
        std::unique_lock l(m);
        return cv.wait_for(l, kBound, done);
    }
    bool wait_jobs(size_t n)
    {
        return wait_until([&] { return jobs.size() >= n; });
    }
    void set_gate(bool open)
    {
        std::lock_guard l(m);
        gate_open = open;
        cv.notify_all();
    }
    std::vector<std::string> ran()
    {
        std::lock_guard l(m);
        return jobs;
    }
};

int32_t record_cb(dynqueue_item *item, void *arg1, void *arg2, worker *w)
{
    auto *r = static_cast<Recorder *>(arg1);
    EXPECT_EQ(arg2, reinterpret_cast<void *>(0x2));
    std::string job(reinterpret_cast<char *>(item->data), item->size);
    std::unique_lock l(r->m);
    if (++r->running > 1)
        r->overlap = true;
    if (job == "block") {
        r->blocked = true;
        r->cv.notify_all();
        EXPECT_TRUE(r->cv.wait_for(l, kBound, [&] { return r->gate_open; }));
    } else if (job == "join") {
        l.unlock();
        std::thread t([w] { EXPECT_EQ(worker_submit_nowait(w, "late", 4), 0); });
        t.join();
        l.lock();
    }
    r->jobs.push_back(job);
    r->items.push_back(item);
    --r->running;
    r->cv.notify_all();
    return 0;
}

int32_t submit(worker *w, const std::string &job)
{
    return worker_submit(w, job.data(), job.size());
}
int32_t post(worker *w, const std::string &job)
{
    return worker_submit_nowait(w, job.data(), job.size());
}

struct WorkerTest : testing::Test {
    Recorder rec;
    worker w;
    bool up = false;

    void SetUp() override
    {
        ASSERT_EQ(worker_init(&w, record_cb, &rec, reinterpret_cast<void *>(0x2)), 0);
        up = true;
    }
    void TearDown() override
    {
        rec.set_gate(true);
        if (up)
            worker_deinit(&w);
    }
    // Starts the job "block" and waits until it runs.
    void block_worker()
    {
        rec.set_gate(false);
        auto f = std::async(std::launch::async, [&] { return submit(&w, "block"); });
        ASSERT_EQ(f.wait_for(kBound), std::future_status::ready)
            << "a submission to a waiting worker must return at once";
        ASSERT_EQ(f.get(), 0);
        ASSERT_TRUE(rec.wait_until([&] { return rec.blocked; }));
    }
    // Waits until the thread waits for work again, the last job's item given back.
    void settle()
    {
        auto until = std::chrono::steady_clock::now() + kBound;
        for (;;) {
            {
                vq::lock_guard g(&w.wake_mutex);
                if (w.waiting)
                    return;
            }
            ASSERT_LT(std::chrono::steady_clock::now(), until) << "the worker never went idle";
            std::this_thread::sleep_for(1ms);
        }
    }
    // Submits "0", "1", ... up to count jobs on a thread of its own; returned counts the
    // submissions that came back.
    std::thread submitter(int count, std::atomic<int> *returned)
    {
        return std::thread([this, count, returned] {
            for (int i = 0; i < count; i++) {
                EXPECT_EQ(submit(&w, std::to_string(i)), 0);
                ++*returned;
            }
        });
    }
    size_t queued() { return list(&dynqueue::queued_list).size(); }
    bool queued_becomes(size_t n)
    {
        auto until = std::chrono::steady_clock::now() + kBound;
        while (queued() != n && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(1ms);
        return queued() == n;
    }
    std::vector<dynqueue_item *> list(dynqueue_list dynqueue::*which)
    {
        vq::lock_guard g(&w.queue_mutex);
        return items_of(w.queue.*which);
    }
};

TEST_F(WorkerTest, JobsRunInOrderOneAtATimeOnRecycledItems)
{
    std::vector<dynqueue_item *> initial = list(&dynqueue::free_list);
    ASSERT_EQ(initial.size(), 10u);
    for (dynqueue_item *item : initial)
        EXPECT_EQ(item->capacity, 4096u);

    std::vector<std::string> sent;
    const size_t sizes[] = {100, 5000, 4096, 4097, 1};
    for (int i = 0; i < 300; i++) {
        std::string job(sizes[i % 5], static_cast<char>('a' + i % 26));
        job.replace(0, 1, std::string(1, static_cast<char>('A' + i % 26)));
        sent.push_back(job);
        ASSERT_EQ(submit(&w, job), 0);
    }
    ASSERT_TRUE(rec.wait_jobs(sent.size()));
    EXPECT_EQ(rec.ran(), sent);
    EXPECT_FALSE(rec.overlap);
    EXPECT_EQ(rec.items[0], initial[0]) << "the first job takes the first free item";

    // A submitter is never more than nine jobs ahead, so at most ten items (nine queued, one
    // running) were ever in use; every item is free again.
    settle();
    std::vector<dynqueue_item *> free_items = list(&dynqueue::free_list);
    size_t large = 0;
    for (dynqueue_item *item : free_items)
        large += item->capacity > 4096;
    EXPECT_GE(large, 1u);
    EXPECT_LE(large, 10u);
    EXPECT_EQ(free_items.size(), 10u + large);
    EXPECT_TRUE(list(&dynqueue::allocated_list).empty());
    EXPECT_TRUE(list(&dynqueue::queued_list).empty());
}

// Behind a busy worker a submitter runs nine jobs ahead and no further: the submission that
// queues the ninth waits, so the items in use (and the memory) stay bounded.
TEST_F(WorkerTest, ABusyWorkerHoldsItsSubmitterBackAtNineQueuedJobs)
{
    block_worker();
    std::atomic<int> returned{0};
    std::thread t = submitter(30, &returned);
    ASSERT_TRUE(queued_becomes(9));
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(returned, 8) << "the submission of the ninth queued job returned";
    EXPECT_EQ(queued(), 9u);
    rec.set_gate(true);
    t.join();
    ASSERT_TRUE(rec.wait_jobs(31));
    std::vector<std::string> expected{"block"};
    for (int i = 0; i < 30; i++)
        expected.push_back(std::to_string(i));
    EXPECT_EQ(rec.ran(), expected);
}

// A teardown that stops the worker releases a held submitter before the running job ends.
TEST_F(WorkerTest, AStopReleasesAHeldSubmitter)
{
    block_worker();
    std::atomic<int> returned{0};
    std::thread t = submitter(9, &returned);
    ASSERT_TRUE(queued_becomes(9));
    auto stop = std::async(std::launch::async, [&] { worker_stop(&w); });
    auto until = std::chrono::steady_clock::now() + kBound;
    while (returned < 9 && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(1ms);
    EXPECT_EQ(returned, 9) << "the held submission waited for the running job";
    rec.set_gate(true);
    t.join();
    ASSERT_EQ(stop.wait_for(kBound), std::future_status::ready);
    EXPECT_EQ(rec.ran(), std::vector<std::string>{"block"});
}

TEST_F(WorkerTest, ASubmissionThatDoesNotWaitIsRunAfterTheBusyJob)
{
    block_worker();
    auto f = std::async(std::launch::async, [&] { return post(&w, "quick"); });
    ASSERT_EQ(f.wait_for(kBound), std::future_status::ready)
        << "the submission waited for the running job";
    EXPECT_EQ(f.get(), 0);
    EXPECT_EQ(rec.ran(), std::vector<std::string>{});
    rec.set_gate(true);
    ASSERT_TRUE(rec.wait_jobs(2));
    EXPECT_EQ(rec.ran(), (std::vector<std::string>{"block", "quick"}));
}

TEST_F(WorkerTest, AJobMayJoinAThreadThatSubmitsToItsOwnWorker)
{
    ASSERT_EQ(submit(&w, "join"), 0);
    ASSERT_TRUE(rec.wait_jobs(2));
    EXPECT_EQ(rec.ran(), (std::vector<std::string>{"join", "late"}));
}

// Many submitters, of both kinds, while the worker keeps going idle: no wake-up may be lost,
// and each submitter's jobs run in its order.
TEST_F(WorkerTest, NoJobIsLeftQueuedAmongConcurrentSubmitters)
{
    constexpr int kThreads = 4, kJobs = 1500;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; t++) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kJobs; i++) {
                std::string job = std::to_string(t) + ":" + std::to_string(i);
                int32_t rc = (t % 2 == 0 || i % 3 == 0) ? post(&w, job) : submit(&w, job);
                ASSERT_EQ(rc, 0);
                if (i % 64 == 0)
                    std::this_thread::yield();
            }
        });
    }
    for (std::thread &t : threads)
        t.join();
    ASSERT_TRUE(rec.wait_jobs(kThreads * kJobs)) << rec.ran().size() << " jobs ran";
    std::map<int, int> next;
    for (const std::string &job : rec.ran()) {
        int t = std::stoi(job.substr(0, job.find(':')));
        int i = std::stoi(job.substr(job.find(':') + 1));
        EXPECT_EQ(i, next[t]++) << "submitter " << t;
    }
    EXPECT_FALSE(rec.overlap);
}

// Each job is posted the moment the previous one has run, while the worker is on its way
// back to waiting: a job queued just before the wait must still be seen.
TEST_F(WorkerTest, AJobPostedAsTheWorkerGoesIdleIsNotStranded)
{
    for (size_t i = 0; i < 2000; i++) {
        ASSERT_EQ(post(&w, std::to_string(i)), 0);
        ASSERT_TRUE(rec.wait_jobs(i + 1)) << "job " << i << " was not run";
    }
}

TEST_F(WorkerTest, DeinitFinishesTheRunningJobAndDropsTheQueuedOnes)
{
    block_worker();
    ASSERT_EQ(post(&w, "queued 1"), 0);
    ASSERT_EQ(post(&w, std::string(6000, 'q')), 0);
    EXPECT_EQ(list(&dynqueue::queued_list).size(), 2u);
    auto deinit = std::async(std::launch::async, [&] { worker_deinit(&w); });
    // The stop is set before the running job ends, so the queued jobs must not run.
    auto stopping = std::chrono::steady_clock::now() + kBound;
    while (!__atomic_load_n(&w.stop, __ATOMIC_ACQUIRE) &&
           std::chrono::steady_clock::now() < stopping)
        std::this_thread::sleep_for(1ms);
    rec.set_gate(true);
    ASSERT_EQ(deinit.wait_for(kBound), std::future_status::ready);
    up = false;
    // The queued items were released (the sanitizer build reports them otherwise).
    EXPECT_EQ(rec.ran(), std::vector<std::string>{"block"});
}

TEST_F(WorkerTest, AStoppedWorkerRefusesJobsUntilItIsTornDown)
{
    ASSERT_EQ(submit(&w, "before"), 0);
    ASSERT_TRUE(rec.wait_jobs(1));
    worker_stop(&w);
    EXPECT_EQ(submit(&w, "after"), -1);
    EXPECT_EQ(post(&w, "after"), -1);
    EXPECT_TRUE(list(&dynqueue::queued_list).empty());
    EXPECT_TRUE(list(&dynqueue::allocated_list).empty());
    worker_stop(&w); // a second stop does nothing
    EXPECT_EQ(rec.ran(), std::vector<std::string>{"before"});
}

// A transmit job that retries until the worker is stopped sees the flag and ends.
TEST(WorkerStopTest, ACallbackThatLoopsSeesTheStopFlag)
{
    struct State {
        std::atomic<bool> looping{false};
    } state;
    worker w;
    auto loop_cb = [](dynqueue_item *, void *arg1, void *, worker *self) -> int32_t {
        static_cast<State *>(arg1)->looping = true;
        while (!__atomic_load_n(&self->stop, __ATOMIC_ACQUIRE))
            std::this_thread::sleep_for(1ms);
        return 0;
    };
    ASSERT_EQ(worker_init(&w, loop_cb, &state, nullptr), 0);
    // A plain submission would wait for this job, which ends only with the stop.
    ASSERT_EQ(worker_submit_nowait(&w, nullptr, 0), 0);
    auto until = std::chrono::steady_clock::now() + kBound;
    while (!state.looping && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(1ms);
    ASSERT_TRUE(state.looping);
    worker_deinit(&w);
}

TEST(WorkerAllocTest, InitUndoesItsSetUpWhenAJobItemCannotBeMade)
{
    Recorder rec;
    worker w;
    for (unsigned long nth = 1; nth <= 10; nth++) {
        vq_alloc_fail_nth_this_thread(nth);
        EXPECT_EQ(worker_init(&w, record_cb, &rec, reinterpret_cast<void *>(0x2)), -1)
            << "allocation " << nth;
    }
    vq_alloc_fail_nth_this_thread(11);
    ASSERT_EQ(worker_init(&w, record_cb, &rec, reinterpret_cast<void *>(0x2)), 0);
    vq_alloc_fail_nth_this_thread(0);
    worker_deinit(&w);
}

TEST_F(WorkerTest, SubmitFailsOnlyWhenANewItemCannotBeMade)
{
    // Jobs of up to 4096 bytes cost no allocation at all, also behind a worker that lags:
    // the submitter is held back before the ten items run out.
    block_worker();
    unsigned long allocations = 1;
    std::thread t([&] {
        unsigned long before = vq_alloc_count_this_thread();
        for (int i = 0; i < 50; i++)
            ASSERT_EQ(submit(&w, std::string(4096, 'x')), 0);
        allocations = vq_alloc_count_this_thread() - before;
    });
    ASSERT_TRUE(queued_becomes(9));
    rec.set_gate(true);
    t.join();
    EXPECT_EQ(allocations, 0u);
    ASSERT_TRUE(rec.wait_jobs(51));

    vq_alloc_fail_nth_this_thread(1);
    EXPECT_EQ(submit(&w, std::string(5000, 'y')), -1);
    vq_alloc_fail_nth_this_thread(1);
    EXPECT_EQ(post(&w, std::string(5000, 'y')), -1);
    vq_alloc_fail_nth_this_thread(0);
    EXPECT_TRUE(list(&dynqueue::queued_list).empty());
    EXPECT_TRUE(list(&dynqueue::allocated_list).empty());

    // The worker goes on; the next large job makes its item.
    ASSERT_EQ(submit(&w, std::string(5000, 'z')), 0);
    ASSERT_TRUE(rec.wait_jobs(52));
    EXPECT_EQ(rec.ran().back(), std::string(5000, 'z'));
}

} // namespace
