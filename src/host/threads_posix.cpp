// The threads of a conversion on Linux and other POSIX systems: whether the process may use more
// than one CPU, POSIX semaphores and threads.
#include "host/host.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <semaphore.h>
#include <unistd.h>

namespace host {
namespace {

static_assert(sizeof(sem_t) <= sizeof(semaphore::storage) && alignof(sem_t) <= alignof(semaphore));
static_assert(sizeof(pthread_t) <= sizeof(thread::handle));

sem_t* native(semaphore* s) { return reinterpret_cast<sem_t*>(s->storage); }

// The CPUs the process may be scheduled on. Where the system cannot say, one: the conversion
// then stays on one thread, as it always could.
int affinity_cpus()
{
#ifdef CPU_COUNT
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0) return CPU_COUNT(&set);
#endif
    return 1;
}

// Reads a small file of the kernel's (its text is short) into `text`, NUL-terminated. False
// where it cannot be read or does not fit.
bool read_small_file(const char* name, char* text, std::size_t capacity)
{
    int descriptor = open(name, O_RDONLY | O_CLOEXEC);
    if (descriptor == -1) return false;
    ssize_t count = read(descriptor, text, capacity - 1);
    close(descriptor);
    if (count <= 0 || static_cast<std::size_t>(count) == capacity - 1) return false;
    text[count] = '\0';
    return true;
}

constexpr char cgroup_root[] = "/sys/fs/cgroup";
constexpr std::size_t cgroup_path_capacity = 512;

// Whether a cgroup's cpu.max ("max 100000", or a quota and its period in microseconds) lets
// its processes use more than one CPU's time. A file that cannot be read or parsed sets no
// limit.
bool quota_allows_several(const char* directory)
{
    char name[cgroup_path_capacity + sizeof "/cpu.max"];
    char text[64];
    std::strcpy(name, directory);
    std::strcat(name, "/cpu.max");
    if (!read_small_file(name, text, sizeof text) || std::strncmp(text, "max", 3) == 0) return true;
    char* end = nullptr;
    long long quota = std::strtoll(text, &end, 10);
    long long period = std::strtoll(end, nullptr, 10);
    return quota <= 0 || period <= 0 || quota > period;
}

// The unified cgroup (v2) of this process and each one above it, up to the root, must let it
// use more than one CPU's time. A process in no such cgroup, or where /proc or /sys are not
// there, is held by its affinity alone.
bool cgroups_allow_several()
{
    char membership[cgroup_path_capacity];
    if (!read_small_file("/proc/self/cgroup", membership, sizeof membership)) return true;
    const char* line = std::strstr(membership, "0::/");
    if (line == nullptr || (line != membership && line[-1] != '\n')) return true;
    char directory[cgroup_path_capacity];
    std::size_t length = std::strcspn(line + 3, "\n");
    if (sizeof cgroup_root + length > sizeof directory) return true;
    std::strcpy(directory, cgroup_root);
    std::strncat(directory, line + 3, length);
    for (;;) {
        if (!quota_allows_several(directory)) return false;
        char* slash = std::strrchr(directory, '/');
        if (slash == nullptr || slash - directory < static_cast<long>(sizeof cgroup_root - 1)) return true;
        *slash = '\0';
    }
}

}  // namespace

bool runs_on_several_cpus()
{
    static const bool several = affinity_cpus() > 1 && cgroups_allow_several();
    return several;
}

error_number open_semaphore(semaphore* s, unsigned count)
{
    return sem_init(native(s), 0, count) == 0 ? 0 : errno;
}

void raise_semaphore(semaphore* s) { sem_post(native(s)); }

void wait_for_semaphore(semaphore* s)
{
    while (sem_wait(native(s)) == -1 && errno == EINTR) {
    }
}

void close_semaphore(semaphore* s) { sem_destroy(native(s)); }

namespace {

void* run_thread(void* given)
{
    const thread* t = static_cast<const thread*>(given);
    t->work(t->context);
    return nullptr;
}

}  // namespace

error_number start_thread(thread* started, void (*work)(void* context), void* context)
{
    started->work = work;
    started->context = context;
    pthread_t id;
    if (int error = pthread_create(&id, nullptr, run_thread, started)) return error;
    std::memcpy(&started->handle, &id, sizeof id);
    return 0;
}

void join_thread(thread* t)
{
    pthread_t id;
    std::memcpy(&id, &t->handle, sizeof id);
    pthread_join(id, nullptr);
}

}  // namespace host
