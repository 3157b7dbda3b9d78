/* Descriptor chores every module does the same way. */
#ifndef VQ_CORE_FD_HELPERS_H
#define VQ_CORE_FD_HELPERS_H

#ifdef __cplusplus
extern "C" {
#endif

/* Closes fd once. Linux releases the descriptor even when close reports EINTR, and the
 * plug-ins run in threaded hosts where a second close could hit a descriptor another thread
 * has just opened: so never retry. 0, or the errno value of a failure other than EINTR. */
int vq_close(int fd);

/* Sets O_NONBLOCK on fd: 0 or the errno value. */
int vq_set_nonblock(int fd);

#ifdef __cplusplus
}
#endif

#endif
