/* A reader thread and a writer thread of a C check program taking turns:
 * one sets the stage it has reached, the other waits for it. Needs
 * check.h's CHECK before it. */
#ifndef STAGES_H
#define STAGES_H

#include <pthread.h>
#include <time.h>

static pthread_mutex_t stage_lock = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t stage_changed = PTHREAD_COND_INITIALIZER;
static int stage;

static void set_stage(int value)
{
    pthread_mutex_lock(&stage_lock);
    stage = value;
    pthread_cond_broadcast(&stage_changed);
    pthread_mutex_unlock(&stage_lock);
}

/* Gives up after 30 s, so that a commit that waits for the reader shows as
   a failure rather than a hang. */
static void wait_stage(int value)
{
    struct timespec until;
    int timed_out = 0;
    clock_gettime(CLOCK_REALTIME, &until);
    until.tv_sec += 30;
    pthread_mutex_lock(&stage_lock);
    while (stage < value && !timed_out) timed_out = pthread_cond_timedwait(&stage_changed, &stage_lock, &until) != 0;
    pthread_mutex_unlock(&stage_lock);
    CHECK(!timed_out);
}

#endif
