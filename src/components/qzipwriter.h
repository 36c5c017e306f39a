#pragma once

#include <QByteArray>
#include <QFile>
#include <QIODevice>
#include <QString>

#include <atomic>

// In the program's own namespace, apart from Qt's class of the same name (see
// qzipreader.h).
namespace Quillary {

class QZipWriterPrivate;

// Writes zip archives: entries go out in the order they are added, each as
// local header, name and body; the central directory and end record follow
// when the writer finishes. A source is read whole before its add call
// returns, in pieces, and the pieces are deflated on a few threads of the
// writer's own while the next ones are read: memory stays a few MiB per core
// whatever the sizes of the files. On a seekable archive the local header of
// an entry larger than one piece gets its sizes and CRC once the body is
// written, on a sequential one a data descriptor follows its body.
// writerStatus(), errorString() and finish() wait for the entries still under way.
class QZipWriter
{
public:
    enum Status {
        StatusOk = 0,
        StatusWriteFailed = 1,
        StatusOpenFailed = 2,
        StatusPermissionDenied = 3,
        StatusOtherFailure = 4,
    };

    enum CompressionPolicy {
        CompressAlways = 0,
        CompressNever = 1,
        CompressAuto = 2,
    };

    explicit QZipWriter(const QString &fileName,
                        QIODevice::OpenMode mode = QIODevice::WriteOnly | QIODevice::Truncate);
    explicit QZipWriter(QIODevice *device);
    ~QZipWriter();

    QZipWriter(const QZipWriter &) = delete;
    QZipWriter &operator=(const QZipWriter &) = delete;

    QIODevice *targetDevice() const;
    bool canWrite() const;
    bool archiveExists() const;
    Status writerStatus() const;
    // Why the writer failed (its first failure), in words for the user; empty
    // while the status is StatusOk.
    QString errorString() const;
    // Once *stop is true (set from any thread) adding fails: the entry being
    // added ends at its next piece, later ones are not added. The flag must
    // outlive the writer.
    void setStopFlag(const std::atomic<bool> *stop);

    void setCompressing(CompressionPolicy policy);
    CompressionPolicy compressing() const;

    void setNewEntryPermissions(QFile::Permissions permissions);
    QFile::Permissions newEntryPermissions() const;

    void addFileFromBytes(const QString &fileName, const QByteArray &data);
    void addFileFromDevice(const QString &fileName, QIODevice *device);
    void addDirectoryEntry(const QString &dirName);
    void addLinkEntry(const QString &fileName, const QString &destination);

    void finish();

private:
    QZipWriterPrivate *d;
};

} // namespace Quillary
