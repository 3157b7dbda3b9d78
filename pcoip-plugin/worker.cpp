#include "worker.h"

#include <pthread.h>
#include <sched.h>
#include <string.h>
#include <unistd.h>

#include "lock-guard.h"

static constexpr uint32_t WORKER_ITEMS = 10;

static bool worker_stopping(const worker *w) { return __atomic_load_n(&w->stop, __ATOMIC_ACQUIRE); }

// The thread holds wake_mutex except while it waits, so a plain submission's signal, taken
// under wake_mutex, waits for every running job; a submission that finds other jobs still
// queued then waits on idle until the queue is empty: a submitter never runs ahead of a busy
// worker, also when it wins wake_mutex from a worker that was signalled but has not run yet.
// The thread looks at the queue before each wait, so a job queued while it was busy (by a
// submission that does not wait, or a signal that came before the wait) is never left
// behind.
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
            w->waiting = item == nullptr;
        }
        if (!item) {
            pthread_cond_broadcast(&w->idle);
            pthread_cond_wait(&w->wake, &w->wake_mutex);
            continue;
        }
        w->callback(item, w->arg1, w->arg2, w);
        vq::lock_guard g(&w->queue_mutex);
        dynqueue_free(&w->queue, item);
    }
    pthread_mutex_unlock(&w->wake_mutex);
    return nullptr;
}

// Copies the job into an item and queues it, unless the worker is stopping. Tells through
// waiting whether the thread waits (or is about to) and so needs a signal to see the job.
static dynqueue_item *worker_queue_job(worker *w, const void *data, uint64_t length,
                                       bool *waiting)
{
    dynqueue_item *item;
    {
        vq::lock_guard g(&w->queue_mutex);
        item = dynqueue_alloc(&w->queue, length);
    }
    if (!item)
        return nullptr;
    if (data && length != 0)
        memcpy(item->data, data, length);
    vq::lock_guard g(&w->queue_mutex);
    if (worker_stopping(w)) {
        dynqueue_free(&w->queue, item);
        return nullptr;
    }
    dynqueue_enqueue(&w->queue, item);
    *waiting = w->waiting != 0;
    return item;
}

extern "C" {

int32_t worker_init(worker *w, worker_callback callback, void *arg1, void *arg2)
{
    __atomic_store_n(&w->stop, 0, __ATOMIC_RELAXED);
    __atomic_store_n(&w->started, 0, __ATOMIC_RELAXED);
    w->waiting = 0;
    w->callback = callback;
    w->arg1 = arg1;
    w->arg2 = arg2;

    pthread_mutexattr_t attr;
    if (pthread_mutexattr_init(&attr) != 0)
        return -1;
    if (pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_ERRORCHECK) != 0)
        goto out_attr;
    if (pthread_cond_init(&w->wake, nullptr) != 0)
        goto out_attr;
    if (pthread_cond_init(&w->idle, nullptr) != 0)
        goto out_wake;
    if (pthread_mutex_init(&w->wake_mutex, &attr) != 0)
        goto out_idle;
    if (pthread_mutex_init(&w->queue_mutex, &attr) != 0)
        goto out_wake_mutex;
    if (dynqueue_init(&w->queue, WORKER_ITEMS, DYNQUEUE_MIN_CAPACITY) != 0)
        goto out_queue_mutex;
    if (pthread_create(&w->thread, nullptr, worker_thread, w) != 0)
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

int32_t worker_submit(worker *w, const void *data, uint64_t length)
{
    bool waiting;
    dynqueue_item *item = worker_queue_job(w, data, length, &waiting);
    if (!item)
        return -1;
    // Blocks while the worker runs jobs. From the worker's own thread the error-checking
    // mutex refuses (EDEADLK) and the thread finds the job before it next waits.
    if (pthread_mutex_lock(&w->wake_mutex) != 0)
        return 0;
    pthread_cond_signal(&w->wake);
    // With wake_mutex held the worker runs nothing: its queue holding this job alone means it
    // was waiting, and the submission returns at once. Anything else queued means it is busy
    // (or was woken for earlier jobs and has not run them yet): wait until the queue is empty.
    while (!worker_stopping(w)) {
        bool done;
        {
            vq::lock_guard g(&w->queue_mutex);
            const dynqueue_list *queued = &w->queue.queued_list;
            done = !queued->head || (queued->head == item && queued->tail == item);
        }
        if (done)
            break;
        pthread_cond_wait(&w->idle, &w->wake_mutex);
    }
    pthread_mutex_unlock(&w->wake_mutex);
    return 0;
}

int32_t worker_submit_nowait(worker *w, const void *data, uint64_t length)
{
    bool waiting;
    if (!worker_queue_job(w, data, length, &waiting))
        return -1;
    // A worker that is not waiting looks at its queue before it waits. One that waits, or is
    // about to, holds wake_mutex at most until it is inside the wait (or, just woken, until
    // its next look at the queue), and other submitters hold it only around a signal: so the
    // loop ends soon without ever waiting for a running job.
    while (waiting) {
        if (pthread_mutex_trylock(&w->wake_mutex) == 0) {
            pthread_cond_signal(&w->wake);
            pthread_mutex_unlock(&w->wake_mutex);
            break;
        }
        sched_yield();
        vq::lock_guard g(&w->queue_mutex);
        waiting = w->waiting != 0;
    }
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
    pthread_join(w->thread, nullptr);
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
