// The threads of a conversion on Windows: whether the process may use more than one CPU, the
// system's semaphores, and threads started through the C runtime, whose _read and _write they
// call.
#define WIN32_LEAN_AND_MEAN
#define NOMINMAX

#include "host/host.h"

#include <cerrno>
#include <climits>
#include <cstring>
#include <process.h>
#include <windows.h>

namespace host {
namespace {

static_assert(sizeof(HANDLE) <= sizeof(semaphore::storage) &&
              sizeof(HANDLE) <= sizeof(thread::handle));

HANDLE handle_of(const semaphore* s)
{
    HANDLE handle;
    std::memcpy(&handle, s->storage, sizeof handle);
    return handle;
}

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
    HANDLE handle = CreateSemaphoreW(nullptr, static_cast<LONG>(count), LONG_MAX, nullptr);
    if (handle == nullptr) return ENOMEM;
    std::memcpy(s->storage, &handle, sizeof handle);
    return 0;
}

void raise_semaphore(semaphore* s) { ReleaseSemaphore(handle_of(s), 1, nullptr); }

void wait_for_semaphore(semaphore* s) { WaitForSingleObject(handle_of(s), INFINITE); }

void close_semaphore(semaphore* s) { CloseHandle(handle_of(s)); }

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
