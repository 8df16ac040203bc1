/* Runs the generated lock, counter and drain macros of one lock strategy under
 * real threads. Built with -DSTRATEGY_MTX, _PTHREAD, _SPIN or _NONE against
 * "lock.h", which holds the emitted macro text. Prints the first failed check
 * and exits non-zero; a hang ends through the alarm watchdog. */
#define _POSIX_C_SOURCE 200809L
#include <stdbool.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>
#include <pthread.h>
#include <sched.h>

#include "check.h"
#define QUIL_INTERNAL
#include "lock.h"
#include "lock.h" /* twice: the guards must make this harmless */

typedef struct {
    quil_writer_lock_t writer_lock;
    bool active_writer_;
    quil_thread_id_t writer_owner_;
    quil_atomic_u32_t query_count[2];
    quil_atomic_u32_t commit_epoch;
    QUIL_COMMIT_DRAIN_FIELDS
    uint64_t committed[2]; /* plain data: the protocol alone keeps it race-free */
} fake_db_t;

static fake_db_t db;

/* Spinning readers hammer one word; more of them than this only measures
 * how a sanitizer serialises atomics. */
#if defined(STRATEGY_SPIN)
#define READERS 3
#else
#define READERS 6
#endif
enum { kReaders = READERS, kRounds = 3000, kSpinThreads = 4, kSpinIncrements = 20000 };

static void init_db(void)
{
    QUIL_LOCK_INIT(&db.writer_lock);
    QUIL_COMMIT_DRAIN_INIT(&db);
    db.committed[0] = 0;
    db.committed[1] = 0;
}

#if defined(STRATEGY_MTX) || defined(STRATEGY_PTHREAD) || defined(STRATEGY_SPIN)
static quil_atomic_u32_t stop_readers;
static quil_atomic_u32_t reader_sessions;
static quil_atomic_u32_t torn_reads;

/* A reader as the read entry runs it: count itself in on the current copy
 * under the snapshot lock, read the copy without any lock, count itself out. */
static void *reader_main(void *arg)
{
    (void)arg;
    while (QUIL_SBSEQ_LOAD(&stop_readers) == 0U) {
        if (!QUIL_SNAPSHOT_LOCK(&db)) {
            continue;
        }
        uint32_t slot = QUIL_SBSEQ_LOAD(&db.commit_epoch) & 1U;
        QUIL_QUERY_INC(&db.query_count[slot]);
        QUIL_SNAPSHOT_UNLOCK(&db);
        uint64_t first = db.committed[slot];
        for (volatile int spin = 0; spin < 50; spin++) {
        }
        if (db.committed[slot] != first) {
            QUIL_QUERY_INC(&torn_reads);
        }
        QUIL_QUERY_DEC_SIG(&db, &db.query_count[slot]);
        QUIL_QUERY_INC(&reader_sessions);
        /* Leave the snapshot lock to others now and then: a spinning writer
         * has no fairness to fall back on. */
        sched_yield();
    }
    return NULL;
}

/* The commit's publication: drain the other copy, overwrite it, switch the
 * epoch; then wait for the old copy to drain as well. */
static void run_drain_protocol(void)
{
    pthread_t readers[kReaders];
    for (int i = 0; i < kReaders; i++) {
        CHECK(pthread_create(&readers[i], NULL, reader_main, NULL) == 0);
    }
    uint32_t sessions_seen = 0U;
    for (uint32_t round = 1; round <= kRounds; round++) {
        /* Every round overlaps at least one reader session. */
        while (QUIL_QUERY_LOAD(&reader_sessions) == sessions_seen) {
            sched_yield();
        }
        sessions_seen = QUIL_QUERY_LOAD(&reader_sessions);
        uint32_t cur = QUIL_SBSEQ_LOAD(&db.commit_epoch);
        uint32_t next_slot = (cur + 1U) & 1U;
        CHECK(QUIL_SNAPSHOT_LOCK(&db));
        QUIL_SNAPSHOT_WAIT_DRAIN(&db, &db.query_count[next_slot]);
        CHECK(QUIL_QUERY_LOAD(&db.query_count[next_slot]) == 0U);
        db.committed[next_slot] = round;
        QUIL_SBSEQ_STORE(&db.commit_epoch, cur + 1U);
        QUIL_SNAPSHOT_UNLOCK(&db);

        CHECK(QUIL_SNAPSHOT_LOCK(&db));
        QUIL_SNAPSHOT_WAIT_DRAIN(&db, &db.query_count[cur & 1U]);
        CHECK(QUIL_QUERY_LOAD(&db.query_count[cur & 1U]) == 0U);
        QUIL_SNAPSHOT_UNLOCK(&db);
    }
    QUIL_SBSEQ_STORE(&stop_readers, 1U);
    for (int i = 0; i < kReaders; i++) {
        CHECK(pthread_join(readers[i], NULL) == 0);
    }
    CHECK(QUIL_QUERY_LOAD(&db.query_count[0]) == 0U);
    CHECK(QUIL_QUERY_LOAD(&db.query_count[1]) == 0U);
    CHECK(QUIL_QUERY_LOAD(&torn_reads) == 0U);
    CHECK(QUIL_SBSEQ_LOAD(&db.commit_epoch) == (uint32_t)kRounds);
    CHECK(QUIL_QUERY_LOAD(&reader_sessions) >= (uint32_t)kRounds);
}

/* Writers increment a plain counter under the writer lock. */
static uint64_t plain_counter;

static void *writer_main(void *arg)
{
    (void)arg;
    for (int i = 0; i < kSpinIncrements; i++) {
        CHECK(QUIL_WRITE_ACQUIRE(&db.writer_lock));
        plain_counter++;
        QUIL_WRITE_RELEASE(&db.writer_lock);
    }
    return NULL;
}

static void run_writer_exclusion(void)
{
    pthread_t writers[kSpinThreads];
    for (int i = 0; i < kSpinThreads; i++) {
        CHECK(pthread_create(&writers[i], NULL, writer_main, NULL) == 0);
    }
    for (int i = 0; i < kSpinThreads; i++) {
        CHECK(pthread_join(writers[i], NULL) == 0);
    }
    CHECK(plain_counter == (uint64_t)kSpinThreads * kSpinIncrements);
}

/* The writer's own thread is re-entrant, any other thread is not. */
static void *other_thread_reentrant(void *arg)
{
    *(int *)arg = QUIL_THREAD_REENTRANT(&db) ? 1 : 0;
    return NULL;
}

static void run_reentry_detection(void)
{
    CHECK(!QUIL_THREAD_REENTRANT(&db));
    CHECK(QUIL_WRITE_ACQUIRE(&db.writer_lock));
    db.writer_owner_ = QUIL_THREAD_ID();
    db.active_writer_ = true;
    CHECK(QUIL_THREAD_REENTRANT(&db));
    /* A held lock is not taken again by a try, from any thread. */
    CHECK(!QUIL_WRITE_TRY_ACQUIRE(&db.writer_lock) || (QUIL_WRITE_RELEASE(&db.writer_lock), 0));
    int seen = -1;
    pthread_t other;
    CHECK(pthread_create(&other, NULL, other_thread_reentrant, &seen) == 0);
    CHECK(pthread_join(other, NULL) == 0);
    CHECK(seen == 0);
    db.active_writer_ = false;
    CHECK(!QUIL_THREAD_REENTRANT(&db));
    QUIL_WRITE_RELEASE(&db.writer_lock);
    CHECK(QUIL_WRITE_TRY_ACQUIRE(&db.writer_lock));
    QUIL_WRITE_RELEASE(&db.writer_lock);
}
#endif

#if defined(STRATEGY_NONE)
/* Nothing waits: a held lock fails at once, and the drain returns with
 * readers still counted. */
static void run_none_never_waits(void)
{
    CHECK(QUIL_WRITE_ACQUIRE(&db.writer_lock));
    CHECK(!QUIL_WRITE_ACQUIRE(&db.writer_lock));
    CHECK(!QUIL_WRITE_TRY_ACQUIRE(&db.writer_lock));
    QUIL_WRITE_RELEASE(&db.writer_lock);
    CHECK(QUIL_WRITE_TRY_ACQUIRE(&db.writer_lock));
    QUIL_WRITE_RELEASE(&db.writer_lock);

    CHECK(QUIL_SNAPSHOT_LOCK(&db));
    CHECK(!QUIL_SNAPSHOT_LOCK(&db));
    QUIL_QUERY_INC(&db.query_count[1]);
    QUIL_SNAPSHOT_WAIT_DRAIN(&db, &db.query_count[1]);
    CHECK(QUIL_QUERY_LOAD(&db.query_count[1]) == 1U);
    QUIL_SNAPSHOT_UNLOCK(&db);
    CHECK(QUIL_SNAPSHOT_LOCK(&db));
    QUIL_SNAPSHOT_UNLOCK(&db);
    QUIL_QUERY_DEC_SIG(&db, &db.query_count[1]);
    CHECK(QUIL_QUERY_LOAD(&db.query_count[1]) == 0U);

    /* The drain is one statement: it stands between an if and its else. */
    {
        int drained_branch = 0;
        if (QUIL_QUERY_LOAD(&db.query_count[1]) == 0U)
            QUIL_SNAPSHOT_WAIT_DRAIN(&db, &db.query_count[1]);
        else
            drained_branch = 1;
        CHECK(drained_branch == 0);
    }

    /* No thread identity and no re-entry detection under None. */
    db.active_writer_ = true;
    CHECK(!QUIL_THREAD_REENTRANT(&db));
    db.active_writer_ = false;
}
#endif

int main(void)
{
    alarm(120);
    init_db();
    CHECK(QUIL_SBSEQ_LOAD(&db.commit_epoch) == 0U);
    QUIL_SBSEQ_STORE(&db.commit_epoch, 7U);
    CHECK(QUIL_SBSEQ_LOAD(&db.commit_epoch) == 7U);
    QUIL_SBSEQ_STORE(&db.commit_epoch, 0U);
#if defined(STRATEGY_NONE)
    run_none_never_waits();
#else
    run_reentry_detection();
    run_writer_exclusion();
    run_drain_protocol();
#endif
    return check_report();
}
