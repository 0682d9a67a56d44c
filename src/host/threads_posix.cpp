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

constexpr std::size_t cgroup_path_capacity = 512;

// A number at the start of a small file of the kernel's, or -1 where there is none.
long long number_in_file(const char* directory, const char* file)
{
    char name[cgroup_path_capacity + 32];
    char text[64];
    std::strcpy(name, directory);
    std::strcat(name, file);
    if (!read_small_file(name, text, sizeof text)) return -1;
    char* end = nullptr;
    long long number = std::strtoll(text, &end, 10);
    return end == text ? -1 : number;
}

// Whether a quota of CPU time per period (in microseconds) lets a process use more than one
// CPU's time. No quota ("max", -1) or none that can be read sets no limit.
bool quota_allows_several(long long quota, long long period)
{
    return quota <= 0 || period <= 0 || quota > period;
}

// cgroup v2: cpu.max holds "max 100000", or the quota and its period.
bool unified_quota_allows_several(const char* directory)
{
    char name[cgroup_path_capacity + 32];
    char text[64];
    std::strcpy(name, directory);
    std::strcat(name, "/cpu.max");
    if (!read_small_file(name, text, sizeof text)) return true;
    char* end = nullptr;
    long long quota = std::strtoll(text, &end, 10);
    if (end == text) return true;
    return quota_allows_several(quota, std::strtoll(end, nullptr, 10));
}

// cgroup v1: the cpu controller's cpu.cfs_quota_us (-1 for none) and cpu.cfs_period_us.
bool cfs_quota_allows_several(const char* directory)
{
    return quota_allows_several(number_in_file(directory, "/cpu.cfs_quota_us"),
                                number_in_file(directory, "/cpu.cfs_period_us"));
}

// The cgroup of this process in one hierarchy: the line of /proc/self/cgroup whose controllers
// (its second field) are `controllers` exactly or hold `controller`, and its path, appended to
// the hierarchy's mount point `root`. False where there is no such line or it does not fit.
bool cgroup_directory(const char* membership, const char* controller, bool exactly,
                      const char* root, char* directory, std::size_t capacity)
{
    const std::size_t wanted = std::strlen(controller);
    for (const char* line = membership; *line != '\0';) {
        const char* colon = std::strchr(line, ':');
        const char* end = line + std::strcspn(line, "\n");
        if (colon == nullptr || colon > end) return false;
        const char* list = colon + 1;
        const char* path = std::strchr(list, ':');
        if (path == nullptr || path > end) return false;
        bool matches = static_cast<std::size_t>(path - list) == wanted &&
                       std::strncmp(list, controller, wanted) == 0;
        for (const char* item = list; !exactly && !matches && item < path;) {
            std::size_t length = std::strcspn(item, ",:");
            matches = length == wanted && std::strncmp(item, controller, wanted) == 0;
            item += length + 1;
        }
        if (matches && *(path + 1) == '/') {
            std::size_t length = static_cast<std::size_t>(end - (path + 1));
            if (std::strlen(root) + length + 1 > capacity) return false;
            std::strcpy(directory, root);
            std::strncat(directory, path + 1, length);
            return true;
        }
        line = *end == '\n' ? end + 1 : end;
    }
    return false;
}

// Each cgroup from `directory` up to the hierarchy's root `root` must allow more than one CPU.
bool cgroups_up_allow_several(char* directory, std::size_t root_length, bool (*allows)(const char*))
{
    for (;;) {
        if (!allows(directory)) return false;
        char* slash = std::strrchr(directory, '/');
        if (slash == nullptr || static_cast<std::size_t>(slash - directory) < root_length)
            return true;
        *slash = '\0';
    }
}

// The process's cgroup and each one above it must let it use more than one CPU's time: in the
// unified hierarchy (cgroup v2) and in the cpu controller's (cgroup v1). A process in no such
// cgroup, or where /proc or /sys are not there, is held by its affinity alone.
bool cgroups_allow_several()
{
    char membership[4 * cgroup_path_capacity];
    if (!read_small_file("/proc/self/cgroup", membership, sizeof membership)) return true;
    char directory[cgroup_path_capacity];
    constexpr char unified[] = "/sys/fs/cgroup";
    constexpr char cpu[] = "/sys/fs/cgroup/cpu";
    if (cgroup_directory(membership, "", true, unified, directory, sizeof directory) &&
        !cgroups_up_allow_several(directory, sizeof unified - 1, unified_quota_allows_several)) {
        return false;
    }
    if (cgroup_directory(membership, "cpu", false, cpu, directory, sizeof directory) &&
        !cgroups_up_allow_several(directory, sizeof cpu - 1, cfs_quota_allows_several)) {
        return false;
    }
    return true;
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
