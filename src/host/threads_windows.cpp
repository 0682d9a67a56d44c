// The threads of a conversion on Windows: whether the process may use more than one CPU, counts
// kept under a slim reader/writer lock with a condition variable (which wait in the process, where
// a semaphore of the system is a kernel object that every raise and wait must reach, and under
// wine a call to its server), and threads started through the C runtime, whose _read and _write
// they call.
#define WIN32_LEAN_AND_MEAN
#define NOMINMAX

#include "host/host.h"

#include <cerrno>
#include <new>
#include <process.h>
#include <windows.h>

namespace host {
namespace {

// What a semaphore holds on Windows, in semaphore::storage.
struct count_under_lock {
    SRWLOCK lock;
    CONDITION_VARIABLE changed;
    unsigned count;
};

static_assert(sizeof(count_under_lock) <= sizeof(semaphore::storage) &&
              alignof(count_under_lock) <= alignof(semaphore));
static_assert(sizeof(HANDLE) <= sizeof(thread::handle));

count_under_lock* native(semaphore* s) { return reinterpret_cast<count_under_lock*>(s->storage); }

int count_bits(DWORD_PTR mask)
{
    int count = 0;
    for (; mask != 0; mask &= mask - 1) ++count;
    return count;
}

// The CPUs the process may run on; one where the system cannot say.
int affinity_cpus()
{
    DWORD_PTR process = 0, system = 0;
    if (GetProcessAffinityMask(GetCurrentProcess(), &process, &system) == 0) return 1;
    return count_bits(process);
}

unsigned __stdcall run_thread(void* given)
{
    const thread* t = static_cast<const thread*>(given);
    t->work(t->context);
    return 0;
}

}  // namespace

bool runs_on_several_cpus()
{
    static const bool several = affinity_cpus() > 1;
    return several;
}

error_number open_semaphore(semaphore* s, unsigned count)
{
    count_under_lock* c = new (s->storage) count_under_lock;
    InitializeSRWLock(&c->lock);
    InitializeConditionVariable(&c->changed);
    c->count = count;
    return 0;
}

void raise_semaphore(semaphore* s)
{
    count_under_lock* c = native(s);
    AcquireSRWLockExclusive(&c->lock);
    ++c->count;
    ReleaseSRWLockExclusive(&c->lock);
    WakeConditionVariable(&c->changed);
}

void wait_for_semaphore(semaphore* s)
{
    count_under_lock* c = native(s);
    AcquireSRWLockExclusive(&c->lock);
    while (c->count == 0) SleepConditionVariableSRW(&c->changed, &c->lock, INFINITE, 0);
    --c->count;
    ReleaseSRWLockExclusive(&c->lock);
}

// A slim lock and a condition variable hold nothing to release.
void close_semaphore(semaphore* s) { native(s)->~count_under_lock(); }

error_number start_thread(thread* started, void (*work)(void* context), void* context)
{
    started->work = work;
    started->context = context;
    std::uintptr_t handle = _beginthreadex(nullptr, 0, run_thread, started, 0, nullptr);
    if (handle == 0) return errno != 0 ? errno : EAGAIN;
    started->handle = handle;
    return 0;
}

void join_thread(thread* started)
{
    HANDLE handle = reinterpret_cast<HANDLE>(started->handle);
    WaitForSingleObject(handle, INFINITE);
    CloseHandle(handle);
}

}  // namespace host
