#pragma once

#include <QByteArray>
#include <QIODevice>
#include <QString>

// A local file read for an upload, in pieces, from any position. Only a
// regular file opens: a named pipe, a device or a folder is refused without
// waiting on it or reading from it. Every read also checks that the file is
// still the one, of the size and age, that was opened: one that grows,
// shrinks, is written to or replaced under another name meanwhile fails the
// read (status() Changed), so that no mix of two versions goes out as the file.
// Always unbuffered: each piece goes straight into the caller's memory.
// Platform code: sourcefile_unix.cpp.
class SourceFile : public QIODevice
{
    Q_OBJECT
public:
    enum class Status { Ok, Missing, NotRegular, CannotOpen, ReadFailed, Changed };

    explicit SourceFile(const QString &path);
    ~SourceFile() override;

    // Read-only; any other mode is refused.
    bool open(OpenMode mode) override;
    void close() override;
    bool isSequential() const override { return false; }
    // The size the file had when it was opened.
    qint64 size() const override;

    QString fileName() const { return path; }
    // Why the last open or read failed; Ok otherwise.
    Status status() const { return state; }

protected:
    qint64 readData(char *data, qint64 maxSize) override;
    qint64 writeData(const char *data, qint64 maxSize) override;

private:
    bool fail(Status status);
    // False (and status Changed) once the file is not the one opened.
    bool unchanged();

    QString path;
    QByteArray name;   // the path in the file system's encoding
    int fd = -1;
    Status state = Status::Ok;
    // What the file was when it was opened.
    qint64 openedSize = 0;
    qint64 modifiedSeconds = 0;
    qint64 modifiedNanoseconds = 0;
    quint64 device = 0;
    quint64 inode = 0;
};
