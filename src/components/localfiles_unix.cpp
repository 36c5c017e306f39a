/*
 * Implements the LocalFiles calls on POSIX and Linux system calls. A publish makes the folder with
 * makeFolder() and opens a uniquely named file with createTemporary(). It fills the file through
 * writeAll(), or through openSource() and copy(), then closes it. It syncs the file (syncFile(),
 * or syncFileSystem() on a handle opened before the batch), renames it over the target and syncs
 * the folder. parseTemporaryName() reads the process id and token back out of a temporary name, so
 * removeLeftovers() deletes only files whose process has ended.
 */
#include "localfiles_p.h"

#include <QRandomGenerator>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace LocalFiles {

namespace {

// ".quillary-<pid>-<token>-<n>.part": the token tells this process's files
// from those of an ended one that had the same id.
const char prefix[] = ".quillary-";
const char suffix[] = ".part";

quint32 processToken()
{
    // Drawn once per process from the system generator, so a later process given the same id
    // almost surely gets another token, and its names stay apart from the old ones.
    static const quint32 token = QRandomGenerator::system()->generate();
    return token;
}

// Shared by all threads, so two files begun at the same moment in one process still differ in the
// last part of their names.
std::atomic<quint64> counter { 0 };

long processId()
{
    static const long pid = long(::getpid());
    return pid;
}

bool retryable(int result)
{
    // Only an interrupted call with a negative result is repeated; any other failure keeps its
    // errno for the caller.
    return result < 0 && errno == EINTR;
}

// The process id and token in a temporary name, or false for any other name.
bool parseTemporaryName(const char *name, long *pid, unsigned long *token)
{
    const size_t length = strlen(name);
    const size_t p = sizeof(prefix) - 1, s = sizeof(suffix) - 1;
    if (length <= p + s || strncmp(name, prefix, p) != 0 || strcmp(name + length - s, suffix) != 0)
        return false;
    char *end = nullptr;
    // Cleared first, because strtol sets errno only on overflow, and a stale value would reject a
    // good name.
    errno = 0;
    *pid = strtol(name + p, &end, 10);
    if (errno || end == name + p || *end != '-' || *pid <= 0)
        return false;
    const char *t = end + 1;
    *token = strtoul(t, &end, 16);
    if (errno || end == t || *end != '-')
        return false;
    const char *n = end + 1;
    strtoull(n, &end, 16);
    return !errno && end != n && end == name + length - s;
}

bool readWriteCopy(int source, int target, qint64 size, qint64 limit, Status *status)
{
    char buffer[1 << 16];
    qint64 done = 0;
    for (;;) {
        const qint64 want = size >= 0 ? qMin<qint64>(sizeof(buffer), size - done) : qint64(sizeof(buffer));
        if (want == 0)
            break;
        const ssize_t n = ::read(source, buffer, size_t(want));
        if (retryable(int(n)))
            continue;
        // With a known size the end must not come early; with size -1, reaching the end just stops
        // the loop.
        if (n < 0 || (n == 0 && size >= 0)) {
            *status = Status::ReadFailed;   // gone short: it was cut while being read
            return false;
        }
        if (n == 0)
            break;
        done += n;
        // Checked before writing, so a chunk that crosses the limit never reaches the target. With
        // limit 100000, a first 65536-byte read is written; a second brings done to 131072 and
        // returns TooLarge.
        if (size < 0 && done > limit) {
            *status = Status::TooLarge;
            return false;
        }
        *status = writeAll(target, buffer, n);
        if (*status != Status::Ok)
            return false;
    }
    *status = Status::Ok;
    return true;
}

} // namespace

Folder makeFolder(const QByteArray &path, quint64 *device)
{
    Folder result = Folder::Made;
    // Mode 0777 is narrowed by the process umask. EEXIST may also mean a file of that name, which
    // the stat below turns into Failed.
    if (::mkdir(path.constData(), 0777) != 0) {
        if (errno == ENOENT)
            return Folder::NoParent;
        if (errno != EEXIST)
            return Folder::Failed;
        result = Folder::Existed;
    }
    struct stat st;
    if (::stat(path.constData(), &st) != 0 || !S_ISDIR(st.st_mode))
        return Folder::Failed;
    *device = quint64(st.st_dev);
    return result;
}

int createTemporary(const QByteArray &folder, QByteArray *path)
{
    char name[96];
    // O_EXCL makes an attempt fail rather than open an existing name. Only EEXIST moves on to the
    // next counter, for up to 100 tries; any other error returns -1 with errno set.
    for (int attempt = 0; attempt < 100; ++attempt) {
        snprintf(name, sizeof(name), "%s%ld-%08x-%llx%s", prefix, processId(), unsigned(processToken()),
                 static_cast<unsigned long long>(counter++), suffix);
        *path = folder;
        path->append('/').append(name);
        const int fd = ::open(path->constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY, 0666);
        if (fd >= 0 || errno != EEXIST)
            return fd;
    }
    return -1;
}

bool isTemporaryName(const char *name)
{
    long pid = 0;
    unsigned long token = 0;
    return parseTemporaryName(name, &pid, &token);
}

void removeLeftovers(const QByteArray &folder)
{
    DIR *dir = ::opendir(folder.constData());
    if (!dir)
        return;
    const long self = processId();
    while (const dirent *entry = ::readdir(dir)) {
        long pid = 0;
        unsigned long token = 0;
        if (entry->d_name[0] != '.' || !parseTemporaryName(entry->d_name, &pid, &token))
            continue;
        // Another user's process cannot be asked (EPERM): it may be running.
        const bool ended = pid == self ? token != processToken()
                                       : ::kill(pid_t(pid), 0) != 0 && errno == ESRCH;
        // A file with this process's id but another token was left by an ended process that had
        // the same id. kill with signal 0 only probes, and just ESRCH counts as ended.
        if (ended)
            ::unlinkat(::dirfd(dir), entry->d_name, 0);
    }
    ::closedir(dir);
}

Status writeAll(int handle, const char *data, qint64 size)
{
    while (size > 0) {
        // Each write is capped at 1 GiB and short writes advance the pointer, so any size goes
        // through in pieces; a zero-byte write counts as failure so the loop cannot spin.
        const ssize_t n = ::write(handle, data, size_t(qMin<qint64>(size, qint64(1) << 30)));
        if (retryable(int(n)))
            continue;
        if (n < 0 && (errno == ENOSPC || errno == EDQUOT || errno == EFBIG))
            return Status::NoRoom;
        if (n <= 0)
            return Status::WriteFailed;
        data += n;
        size -= n;
    }
    return Status::Ok;
}

int openSource(const QByteArray &path, qint64 *size, Status *status)
{
    // Blocking, as any reader: a pipe waits for its writer (the host refuses
    // pipes before they reach the queue).
    int fd;
    do
        fd = ::open(path.constData(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
    while (retryable(fd));
    if (fd < 0) {
        *status = errno == ENOENT || errno == ENOTDIR ? Status::Missing : Status::CannotOpen;
        return -1;
    }
    struct stat st;
    if (::fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) {
        ::close(fd);
        *status = Status::CannotOpen;
        return -1;
    }
    *size = S_ISREG(st.st_mode) ? qint64(st.st_size) : -1;
    *status = Status::Ok;
    return fd;
}

Status copy(int source, int target, qint64 size, qint64 limit)
{
    // copy_file_range gets null offsets, so it moves both file positions, and the fallback below
    // resumes where it stopped. For size -1, left is not positive and everything goes through
    // reads and writes. For size 0, nothing is copied and Ok is returned.
    qint64 left = size;
    while (left > 0) {
        const ssize_t n = ::copy_file_range(source, nullptr, target, nullptr, size_t(left), 0);
        if (retryable(int(n)))
            continue;
        // Zero bytes before size is reached means the source got shorter after its size was taken.
        if (n == 0)
            return Status::ReadFailed;
        if (n < 0)
            break;   // not between these two (another file system, a kernel without it): reads and writes
        left -= n;
    }
    Status status = Status::Ok;
    if (size < 0)
        readWriteCopy(source, target, -1, limit, &status);
    else if (left > 0)
        readWriteCopy(source, target, left, limit, &status);
    return status;
}

bool closeFile(int handle)
{
    // A close interrupted by a signal has still closed the file on Linux: no retry.
    return ::close(handle) == 0 || errno == EINTR;
}

void removeFile(const QByteArray &path)
{
    ::unlink(path.constData());
}

int openFileSystem(const QByteArray &folder)
{
    return ::open(folder.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

bool syncFileSystem(int handle)
{
    return ::syncfs(handle) == 0;
}

bool syncFile(const QByteArray &path)
{
    const int fd = ::open(path.constData(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (fd < 0)
        return false;
    int result;
    do
        result = ::fsync(fd);
    while (retryable(result));
    ::close(fd);
    return result == 0;
}

bool syncFolder(const QByteArray &path)
{
    const int fd = ::open(path.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return false;
    int result;
    do
        result = ::fsync(fd);
    while (retryable(result));
    // Saved before close(), which may overwrite errno.
    const int error = errno;
    ::close(fd);
    // Some file systems cannot sync a folder at all; their renames are as durable as they get.
    return result == 0 || error == EINVAL;
}

bool renameFile(const QByteArray &from, const QByteArray &to)
{
    return ::rename(from.constData(), to.constData()) == 0;
}

} // namespace LocalFiles
