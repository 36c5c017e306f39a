#include "sourcefile.h"

#include <QFile>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

SourceFile::SourceFile(const QString &path)
    : path(path)
{
}

SourceFile::~SourceFile()
{
    close();
}

bool SourceFile::fail(Status status)
{
    state = status;
    setErrorString(QString::fromLocal8Bit(std::strerror(errno)));
    return false;
}

bool SourceFile::open(OpenMode mode)
{
    if (isOpen() || (mode & WriteOnly) || !(mode & ReadOnly)) {
        errno = EINVAL;
        return fail(Status::CannotOpen);
    }
    state = Status::Ok;
    name = QFile::encodeName(path);
    // Looked at before it is opened, so that no device is ever opened; and
    // opened without blocking, so that a pipe put in its place meanwhile
    // cannot hold the caller in the open.
    struct stat st;
    if (::stat(name.constData(), &st) != 0)
        return fail(errno == ENOENT || errno == ENOTDIR ? Status::Missing : Status::CannotOpen);
    if (!S_ISREG(st.st_mode)) {
        errno = EINVAL;
        return fail(Status::NotRegular);
    }
    int handle;
    do
        handle = ::open(name.constData(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    while (handle < 0 && errno == EINTR);
    if (handle < 0)
        return fail(errno == ENOENT || errno == ENOTDIR ? Status::Missing : Status::CannotOpen);
    if (::fstat(handle, &st) != 0) {
        const int error = errno;
        ::close(handle);
        errno = error;
        return fail(Status::CannotOpen);
    }
    if (!S_ISREG(st.st_mode)) {
        ::close(handle);
        errno = EINVAL;
        return fail(Status::NotRegular);
    }
    fd = handle;
    openedSize = qint64(st.st_size);
    modifiedSeconds = qint64(st.st_mtim.tv_sec);
    modifiedNanoseconds = qint64(st.st_mtim.tv_nsec);
    device = quint64(st.st_dev);
    inode = quint64(st.st_ino);
    return QIODevice::open(ReadOnly | Unbuffered);
}

void SourceFile::close()
{
    if (fd >= 0) {
        ::close(fd);
        fd = -1;
    }
    if (isOpen())
        QIODevice::close();
}

qint64 SourceFile::size() const
{
    return fd >= 0 ? openedSize : 0;
}

bool SourceFile::unchanged()
{
    struct stat now, named;
    if (::fstat(fd, &now) != 0)
        return fail(Status::ReadFailed);
    // The name is looked at too: a file saved anew under it (a new file
    // renamed over the old one) or removed leaves the open one as it was,
    // but it is no longer the site's file.
    const bool same = qint64(now.st_size) == openedSize && qint64(now.st_mtim.tv_sec) == modifiedSeconds
        && qint64(now.st_mtim.tv_nsec) == modifiedNanoseconds
        && ::stat(name.constData(), &named) == 0 && quint64(named.st_dev) == device
        && quint64(named.st_ino) == inode;
    if (!same) {
        errno = ESTALE;
        return fail(Status::Changed);
    }
    return true;
}

qint64 SourceFile::readData(char *data, qint64 maxSize)
{
    if (fd < 0 || state != Status::Ok)
        return -1;
    const qint64 at = pos();
    const qint64 want = qMax<qint64>(0, qMin(maxSize, openedSize - at));
    qint64 got = 0;
    while (got < want) {
        const ssize_t n = ::pread(fd, data + got, size_t(want - got), off_t(at + got));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            fail(Status::ReadFailed);
            return -1;
        }
        if (n == 0) {
            // It ended before the size it had: it was cut while being read.
            errno = ESTALE;
            fail(Status::Changed);
            return -1;
        }
        got += n;
    }
    // After the read: what was read counts only if the file was still the
    // same once it had been read.
    return unchanged() ? got : -1;
}

qint64 SourceFile::writeData(const char *, qint64)
{
    return -1;
}
