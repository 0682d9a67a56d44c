// A FUSE file system for the end-to-end tests: files kept in memory, in one directory, where
// closing a file whose name ends in ".wrd" or ".out", or is hidden, after writing to it fails
// with ENOSPC.
// That is what NFS, a quota or another FUSE file system does when it reports a failed write
// only when the file is closed: every write succeeded, and close() is the one call that tells.
//
// Usage: failing_close_fs MOUNT_POINT   (stays in the foreground; unmount with fusermount3 -u)
#define FUSE_USE_VERSION 31
#include <fuse.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <sys/stat.h>

namespace {

struct file_system {
    std::map<std::string, std::string> files;  // by path, "/name"
    std::set<std::uint64_t> written;           // open files written to since they were opened
    std::uint64_t next_handle = 1;
};

file_system& state() { return *static_cast<file_system*>(fuse_get_context()->private_data); }

bool fails_at_close(const std::string& path)
{
    auto ends_with = [&](const char* suffix) {
        std::size_t length = std::strlen(suffix);
        return path.size() >= length && path.compare(path.size() - length, length, suffix) == 0;
    };
    // quorvel writes a new output under a hidden name, which takes the output's name at the end.
    return ends_with(".wrd") || ends_with(".out") || path.compare(0, 2, "/.") == 0;
}

int get_attributes(const char* path, struct stat* status, fuse_file_info*)
{
    *status = {};
    if (std::strcmp(path, "/") == 0) {
        status->st_mode = S_IFDIR | 0755;
        status->st_nlink = 2;
        return 0;
    }
    auto found = state().files.find(path);
    if (found == state().files.end()) return -ENOENT;
    status->st_mode = S_IFREG | 0644;
    status->st_nlink = 1;
    status->st_size = static_cast<off_t>(found->second.size());
    return 0;
}

int read_directory(const char*, void* buffer, fuse_fill_dir_t fill, off_t, fuse_file_info*,
                   fuse_readdir_flags)
{
    fill(buffer, ".", nullptr, 0, fuse_fill_dir_flags{});
    fill(buffer, "..", nullptr, 0, fuse_fill_dir_flags{});
    for (const auto& file : state().files) fill(buffer, file.first.c_str() + 1, nullptr, 0, fuse_fill_dir_flags{});
    return 0;
}

int open_file(const char* path, fuse_file_info* info)
{
    if (state().files.count(path) == 0) return -ENOENT;
    info->fh = state().next_handle++;
    return 0;
}

int create_file(const char* path, mode_t, fuse_file_info* info)
{
    state().files.emplace(path, std::string());
    info->fh = state().next_handle++;
    return 0;
}

int read_file(const char* path, char* buffer, std::size_t size, off_t offset, fuse_file_info*)
{
    const std::string& data = state().files[path];
    if (static_cast<std::size_t>(offset) >= data.size()) return 0;
    std::size_t count = std::min(size, data.size() - static_cast<std::size_t>(offset));
    std::memcpy(buffer, data.data() + offset, count);
    return static_cast<int>(count);
}

int write_file(const char* path, const char* buffer, std::size_t size, off_t offset, fuse_file_info* info)
{
    std::string& data = state().files[path];
    std::size_t end = static_cast<std::size_t>(offset) + size;
    if (data.size() < end) data.resize(end);
    std::memcpy(data.data() + offset, buffer, size);
    state().written.insert(info->fh);
    return static_cast<int>(size);
}

int truncate_file(const char* path, off_t size, fuse_file_info*)
{
    auto found = state().files.find(path);
    if (found == state().files.end()) return -ENOENT;
    found->second.resize(static_cast<std::size_t>(size));
    return 0;
}

// Called for every close() of a descriptor of the open file.
int flush_file(const char* path, fuse_file_info* info)
{
    if (fails_at_close(path) && state().written.count(info->fh) != 0) return -ENOSPC;
    return 0;
}

int release_file(const char*, fuse_file_info* info)
{
    state().written.erase(info->fh);
    return 0;
}

int remove_file(const char* path) { return state().files.erase(path) != 0 ? 0 : -ENOENT; }

int rename_file(const char* from, const char* to, unsigned int)
{
    auto found = state().files.find(from);
    if (found == state().files.end()) return -ENOENT;
    std::string data = std::move(found->second);
    state().files.erase(found);
    state().files[to] = std::move(data);
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 2) return 2;
    fuse_operations operations{};
    operations.getattr = get_attributes;
    operations.readdir = read_directory;
    operations.open = open_file;
    operations.create = create_file;
    operations.read = read_file;
    operations.write = write_file;
    operations.truncate = truncate_file;
    operations.flush = flush_file;
    operations.release = release_file;
    operations.unlink = remove_file;
    operations.rename = rename_file;
    char* fuse_argv[] = {argv[0], const_cast<char*>("-f"), const_cast<char*>("-s"), argv[1], nullptr};
    file_system files;
    return fuse_main(4, fuse_argv, &operations, &files);
}
