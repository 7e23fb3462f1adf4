// The job scheduler and its run loop: one cooperative thread. Jobs wait in
// one of two singly linked queues, immediate (first in, first out) or timed
// (ascending deadline); the loop runs one due job per pass, immediate ones
// first, and otherwise sleeps until the next interrupt with the board's
// alarm armed for the earliest deadline.
#include "oskelo.h"

#include "kelo.h"

namespace {

struct {
    osjob_t* scheduledjobs;  // timed queue, ascending deadline
    osjob_t* runnablejobs;   // immediate queue, first in first out
} OS;

// Takes `job` out of the queue that starts at `*link`; 1 if it was there.
// The job's own `next` is left as it was.
int unlinkjob(osjob_t** link, osjob_t* job)
{
    for (; *link != nullptr; link = &(*link)->next) {
        if (*link == job) {
            *link = job->next;
            return 1;
        }
    }
    return 0;
}

// Takes the head of a queue out; the queue must not be empty.
osjob_t* takehead(osjob_t** head)
{
    osjob_t* job = *head;
    *head = job->next;
    return job;
}

} // namespace

void os_init()
{
    os_clearMem(&OS, sizeof OS);
    hal_init();
    radio_init();
    KELO_init();
}

ostime_t os_getTime()
{
    return (ostime_t)hal_ticks();
}

// Interrupt context allowed.
void os_setCallback(xref2osjob_t job, osjobcb_t cb)
{
    hal_disableIRQs();
    // A job is in one queue at a time: out of the timed queue first.
    if (!unlinkjob(&OS.runnablejobs, job)) {
        unlinkjob(&OS.scheduledjobs, job);
    }
    job->func = cb;
    job->next = nullptr;
    osjob_t** link = &OS.runnablejobs;
    while (*link != nullptr) {
        link = &(*link)->next;
    }
    *link = job;
    hal_enableIRQs();
}

void os_setTimedCallback(xref2osjob_t job, ostime_t time, osjobcb_t cb)
{
    hal_disableIRQs();
    // A job is in one queue at a time: out of the immediate queue first.
    if (!unlinkjob(&OS.scheduledjobs, job)) {
        unlinkjob(&OS.runnablejobs, job);
    }
    job->deadline = time;
    job->func = cb;
    job->next = nullptr;
    // Before the first later deadline: equal deadlines keep their order.
    osjob_t** link = &OS.scheduledjobs;
    while (*link != nullptr && os_timeDiff((*link)->deadline, time) <= 0) {
        link = &(*link)->next;
    }
    job->next = *link;
    *link = job;
    hal_enableIRQs();
}

void os_clearCallback(xref2osjob_t job)
{
    hal_disableIRQs();
    if (!unlinkjob(&OS.scheduledjobs, job)) {
        unlinkjob(&OS.runnablejobs, job);
    }
    hal_enableIRQs();
}

void os_runloop()
{
    for (;;) {
        osjob_t* job = nullptr;
        hal_disableIRQs();
        if (OS.runnablejobs != nullptr) {
            job = takehead(&OS.runnablejobs);
        } else if (OS.scheduledjobs != nullptr && hal_checkTimer((u4_t)OS.scheduledjobs->deadline)) {
            job = takehead(&OS.scheduledjobs);
        } else {
            // Checked and asleep under the lock: an interrupt that queues a
            // job in between still ends the sleep, and its handler runs at
            // the release.
            hal_sleep();
        }
        hal_enableIRQs();
        if (job != nullptr) {
            job->func(job);
        }
    }
}
