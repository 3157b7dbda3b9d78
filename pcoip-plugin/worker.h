/* A worker: a thread of its own that runs a callback on each submitted job (a copy of some
 * bytes), one at a time, in submission order. */
#ifndef VQ_PCOIP_WORKER_H
#define VQ_PCOIP_WORKER_H

#include <pthread.h>
#include <stdint.h>

#include "dynqueue.h"

#ifdef __cplusplus
extern "C" {
#endif

struct worker;

/* Runs one job on the worker's thread: the job is the item's first size bytes of data, valid
 * only during the call. The result is ignored. A callback never submits to its own worker. */
typedef int32_t (*worker_callback)(dynqueue_item *item, void *arg1, void *arg2,
                                   struct worker *worker);

typedef struct worker {
    uint32_t stop;             /* atomic: set when the worker is to end */
    pthread_t thread;          /* the worker thread */
    pthread_cond_t wake;       /* signalled for a job queued while the thread waits */
    pthread_mutex_t wake_mutex; /* guards the fields marked below; the mutex of wake and idle */
    uint32_t started;          /* atomic: set by the thread once it holds wake_mutex */
    dynqueue queue;            /* the jobs */
    pthread_mutex_t queue_mutex; /* guards queue */
    worker_callback callback;
    void *arg1;
    void *arg2;
    /* Under wake_mutex: */
    uint32_t waiting;       /* the thread waits on wake and no submission has woken it yet */
    uint32_t queued;        /* jobs queued and not yet taken */
    uint32_t drain_waiters; /* submissions waiting on idle */
    pthread_cond_t idle;    /* broadcast when the queue has drained to four jobs */
} worker;

/* Starts the thread with ten free 4096-byte job items; returns once the thread runs.
 * 0, or -1 with nothing left set up. Logs nothing. */
int32_t worker_init(worker *worker, worker_callback callback, void *arg1, void *arg2);

/* Queues a copy of length bytes (data NULL: the job's bytes are undefined) and wakes the
 * worker if it waits. Returns at once while fewer than nine jobs wait behind the running
 * one; the submission that queues the ninth waits until the worker has taken all but four,
 * or stops: a submitter never runs more than nine jobs ahead of a busy worker (its jobs fit
 * the ten initial items), so a slow worker holds its submitters back. A job of the worker
 * itself never waits. 0, or -1 when no job item can be had or the worker is stopping
 * (nothing queued then). */
int32_t worker_submit(worker *worker, const void *data, uint64_t length);

/* As worker_submit, but never waits: the job is queued and the worker woken if it waits.
 * For a submitter that a running job of this worker may be waiting for. */
int32_t worker_submit_nowait(worker *worker, const void *data, uint64_t length);

/* As worker_submit, but a wait for the worker also ends once *cancel is set (the job stays
 * queued and is sent in order): for a submitter that a thread waiting for it tells to stop.
 * Whoever sets *cancel then calls worker_wake_submitters, so a waiting submitter sees it. */
int32_t worker_submit_cancellable(worker *worker, const void *data, uint64_t length,
                                  const uint32_t *cancel);

/* Wakes the submissions waiting for the worker, to look at their cancel flags again. */
void worker_wake_submitters(worker *worker);

/* Ends the thread: a running job is finished, no other runs, and the thread is joined. From
 * then on every submission is refused (-1) and nothing is queued. Callable before
 * worker_deinit, so that a teardown can stop every worker before any is destroyed while
 * other workers' jobs may still submit to it; a second call does nothing. */
void worker_stop(worker *worker);

/* Stops the worker (worker_stop) if that has not been done, releases the jobs still queued
 * without running them, and destroys the locks. Only from a thread other than the worker's,
 * after a successful worker_init, once no thread can still be inside a submission. */
void worker_deinit(worker *worker);

#ifdef __cplusplus
}
#endif

#endif
