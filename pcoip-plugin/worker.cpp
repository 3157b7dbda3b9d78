#include "worker.h"

#include <pthread.h>
#include <string.h>
#include <unistd.h>

#include "lock-guard.h"

static constexpr uint32_t WORKER_ITEMS = 10;

// Jobs a busy worker may have queued before a plain submission waits, and the queue length
// at which waiting submitters go on again. A submitter that waits at each job costs a
// thread switch or two per job (at 4 KiB per job, most of the channel's CPU); one that
// waits for a batch to half drain costs one wake-up per four or five jobs, and the worker
// keeps jobs in hand while it refills. Nine queued and one running: a submitter's jobs fit
// the ten items every worker starts with, and the memory in use stays fixed while the
// worker lags, so a slow channel still holds its submitters back.
static constexpr uint32_t WORKER_AHEAD = WORKER_ITEMS - 1;
static constexpr uint32_t WORKER_RESUME = WORKER_AHEAD / 2;

static bool worker_stopping(const worker *w) { return __atomic_load_n(&w->stop, __ATOMIC_ACQUIRE); }

// wake_mutex guards the worker's state (waiting, queued, drain_waiters) and is the mutex of
// both conditions. Nobody holds it while a job runs, only around a few assignments, so no
// thread ever waits on it for a running job. queue_mutex guards the queue and is taken
// inside wake_mutex, never the other way round.
static void *worker_thread(void *arg)
{
    worker *w = static_cast<worker *>(arg);
    pthread_mutex_lock(&w->wake_mutex);
    __atomic_store_n(&w->started, 1, __ATOMIC_RELEASE);
    while (!worker_stopping(w)) {
        dynqueue_item *item;
        {
            vq::lock_guard g(&w->queue_mutex);
            item = dynqueue_get(&w->queue);
        }
        if (!item) {
            // Looked at under wake_mutex, as every submission queues under it: a job
            // queued before the wait is found, and one queued after it signals.
            w->waiting = 1;
            pthread_cond_wait(&w->wake, &w->wake_mutex);
            w->waiting = 0;
            continue;
        }
        w->queued--;
        bool resume = w->queued == WORKER_RESUME && w->drain_waiters > 0;
        pthread_mutex_unlock(&w->wake_mutex);
        // Signalled with the mutex free, so the submitters do not wake only to wait on it.
        if (resume)
            pthread_cond_broadcast(&w->idle);
        w->callback(item, w->arg1, w->arg2, w);
        {
            vq::lock_guard g(&w->queue_mutex);
            dynqueue_free(&w->queue, item);
        }
        pthread_mutex_lock(&w->wake_mutex);
    }
    pthread_mutex_unlock(&w->wake_mutex);
    return NULL;
}

// Copies the job into an item and queues it, unless the worker is stopping. 0 with
// wake_mutex held, and *wake set when the worker was waiting: this submission, the only one
// to see it so, signals it once the mutex is released. -1 with nothing queued.
static int32_t worker_queue_job(worker *w, const void *data, uint64_t length, bool *wake)
{
    dynqueue_item *item;
    {
        vq::lock_guard g(&w->queue_mutex);
        item = dynqueue_alloc(&w->queue, length);
    }
    if (!item)
        return -1;
    if (data && length != 0)
        memcpy(item->data, data, length);
    pthread_mutex_lock(&w->wake_mutex);
    if (worker_stopping(w)) {
        pthread_mutex_unlock(&w->wake_mutex);
        vq::lock_guard g(&w->queue_mutex);
        dynqueue_free(&w->queue, item);
        return -1;
    }
    {
        vq::lock_guard g(&w->queue_mutex);
        dynqueue_enqueue(&w->queue, item);
    }
    w->queued++;
    *wake = w->waiting != 0;
    w->waiting = 0; // later submissions see the worker busy until it waits again
    return 0;
}

extern "C" {

int32_t worker_init(worker *w, worker_callback callback, void *arg1, void *arg2)
{
    __atomic_store_n(&w->stop, 0, __ATOMIC_RELAXED);
    __atomic_store_n(&w->started, 0, __ATOMIC_RELAXED);
    w->waiting = 0;
    w->queued = 0;
    w->drain_waiters = 0;
    w->callback = callback;
    w->arg1 = arg1;
    w->arg2 = arg2;

    pthread_mutexattr_t attr;
    if (pthread_mutexattr_init(&attr) != 0)
        return -1;
    if (pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_ERRORCHECK) != 0)
        goto out_attr;
    if (pthread_cond_init(&w->wake, NULL) != 0)
        goto out_attr;
    if (pthread_cond_init(&w->idle, NULL) != 0)
        goto out_wake;
    if (pthread_mutex_init(&w->wake_mutex, &attr) != 0)
        goto out_idle;
    if (pthread_mutex_init(&w->queue_mutex, &attr) != 0)
        goto out_wake_mutex;
    if (dynqueue_init(&w->queue, WORKER_ITEMS, DYNQUEUE_MIN_CAPACITY) != 0)
        goto out_queue_mutex;
    if (pthread_create(&w->thread, NULL, worker_thread, w) != 0)
        goto out_queue;
    pthread_mutexattr_destroy(&attr);
    while (!__atomic_load_n(&w->started, __ATOMIC_ACQUIRE))
        usleep(1);
    return 0;

out_queue:
    dynqueue_deinit(&w->queue);
out_queue_mutex:
    pthread_mutex_destroy(&w->queue_mutex);
out_wake_mutex:
    pthread_mutex_destroy(&w->wake_mutex);
out_idle:
    pthread_cond_destroy(&w->idle);
out_wake:
    pthread_cond_destroy(&w->wake);
out_attr:
    pthread_mutexattr_destroy(&attr);
    return -1;
}

// Queues the job, then waits while the worker is far behind, unless cancel (when given) is
// set: the flag is read under wake_mutex, and worker_wake_submitters broadcasts under it, so
// a flag set before the broadcast is never missed.
static int32_t worker_submit_wait(worker *w, const void *data, uint64_t length, const uint32_t *cancel)
{
    bool wake;
    if (worker_queue_job(w, data, length, &wake) != 0)
        return -1;
    // A job of the worker itself never waits: it would wait for itself.
    if (!wake && !pthread_equal(pthread_self(), w->thread) && w->queued >= WORKER_AHEAD) {
        w->drain_waiters++;
        while (!worker_stopping(w) && w->queued > WORKER_RESUME &&
               !(cancel && __atomic_load_n(cancel, __ATOMIC_ACQUIRE)))
            pthread_cond_wait(&w->idle, &w->wake_mutex);
        w->drain_waiters--;
    }
    pthread_mutex_unlock(&w->wake_mutex);
    if (wake)
        pthread_cond_signal(&w->wake);
    return 0;
}

int32_t worker_submit(worker *w, const void *data, uint64_t length)
{
    return worker_submit_wait(w, data, length, NULL);
}

int32_t worker_submit_cancellable(worker *w, const void *data, uint64_t length, const uint32_t *cancel)
{
    return worker_submit_wait(w, data, length, cancel);
}

void worker_wake_submitters(worker *w)
{
    vq::lock_guard g(&w->wake_mutex);
    if (w->drain_waiters > 0)
        pthread_cond_broadcast(&w->idle);
}

int32_t worker_submit_nowait(worker *w, const void *data, uint64_t length)
{
    bool wake;
    if (worker_queue_job(w, data, length, &wake) != 0)
        return -1;
    pthread_mutex_unlock(&w->wake_mutex);
    if (wake)
        pthread_cond_signal(&w->wake);
    return 0;
}

void worker_stop(worker *w)
{
    if (__atomic_exchange_n(&w->stop, 1, __ATOMIC_ACQ_REL))
        return;
    // The thread and waiting submitters test stop under wake_mutex before they wait: the
    // broadcasts cannot be lost. A running job is finished first.
    pthread_mutex_lock(&w->wake_mutex);
    pthread_cond_broadcast(&w->wake);
    pthread_cond_broadcast(&w->idle);
    pthread_mutex_unlock(&w->wake_mutex);
    pthread_join(w->thread, NULL);
}

void worker_deinit(worker *w)
{
    worker_stop(w);
    dynqueue_deinit(&w->queue); // jobs still queued go without running
    pthread_mutex_destroy(&w->queue_mutex);
    pthread_mutex_destroy(&w->wake_mutex);
    pthread_cond_destroy(&w->idle);
    pthread_cond_destroy(&w->wake);
}

} // extern "C"
