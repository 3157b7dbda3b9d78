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
    pthread_cond_t wake;       /* signalled for submitted jobs */
    pthread_mutex_t wake_mutex; /* held by the worker thread except while it waits */
    uint32_t started;          /* atomic: set by the thread once it holds wake_mutex */
    dynqueue queue;            /* the jobs */
    pthread_mutex_t queue_mutex; /* guards queue */
    worker_callback callback;
    void *arg1;
    void *arg2;
    uint32_t waiting;    /* under queue_mutex: the thread found the queue empty and waits, or
                            is about to; a submission that must not wait wakes it only then */
    pthread_cond_t idle; /* with wake_mutex: broadcast when the thread finds the queue empty */
} worker;

/* Starts the thread with ten free 4096-byte job items; returns once the thread runs.
 * 0, or -1 with nothing left set up. Logs nothing. */
int32_t worker_init(worker *worker, worker_callback callback, void *arg1, void *arg2);

/* Queues a copy of length bytes (data NULL: the job's bytes are undefined) and wakes the
 * worker. Returns at once when the worker waits; when it is busy (or other jobs are still
 * queued), only once its queue is empty, this job run, or the worker stops: a submitter never
 * runs more than one job ahead. 0, or -1 when no job item can be had or the worker is
 * stopping (nothing queued then). */
int32_t worker_submit(worker *worker, const void *data, uint64_t length);

/* As worker_submit, but never waits for the worker's running jobs: the job is queued and the
 * worker woken if it waits. For a submitter that a running job of this worker may be waiting
 * for. */
int32_t worker_submit_nowait(worker *worker, const void *data, uint64_t length);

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
