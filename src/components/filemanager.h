#pragma once

#include <QByteArray>
#include <QIODevice>
#include <QObject>
#include <QSharedPointer>
#include <QString>
#include <QStringList>
#include <QVector>

#include "failure.h"

struct initData;

// One publishing destination: a root folder, local or remote, below which
// folders are made, files written and read back. Every path is relative to
// the root; failures return false and leave a readable text in errorString().
class FileManager : public QObject
{
    Q_OBJECT
public:
    FileManager();
    ~FileManager() override;

    virtual bool mkpath(const QString &path) = 0;
    virtual bool putfile(const QString &destination, const QString &source) = 0;
    virtual bool putdata(const QString &destination, const QByteArray &data) = 0;
    virtual QString url() = 0;
    virtual QString errorString() = 0;
    // What kind of failure errorString() tells of.
    virtual Failure::Kind errorKind() const = 0;
    virtual QSharedPointer<QIODevice> getfile(const QString &name) = 0;
    // The destination of the run as the user named it, without a password:
    // what the page is told when the run is done (url() follows the folders made).
    virtual QString destinationUrl() { return url(); }
    // True once the destination cannot be reached any more (a log-in that
    // failed for good): every later operation would fail the same way.
    virtual bool isDestinationLost() const { return false; }
    // Callable from any thread while another one uses the manager: breaks off
    // the running transfer, and every later operation fails at once. A
    // destination whose every operation ends by itself needs none.
    virtual void abort() {}

    // A destination may hold written files back to make them durable and
    // visible together, once for many. With batched writes on, putfile() and
    // putdata() may return true for a file that is only staged: it is not in
    // place, nor counts as written, until commitWrites() says so. Off (the
    // default), every write is whole and in place when it returns.
    virtual void setBatchedWrites(bool on) { Q_UNUSED(on) }
    virtual int stagedWrites() const { return 0; }
    // Puts the staged files in place, in the order they were written, and
    // gives one result for each: no text when it is in place and durable, else
    // its failure (the file it was to replace is left as it was).
    virtual QVector<Failure> commitWrites() { return QVector<Failure>(); }
    // Drops the staged files; the files they would have replaced stay.
    virtual void discardWrites() {}

    // What a destination text names, by the one rule for everyone who takes
    // one: a server for an ftp, ftps or sftp URL; a local folder for a file
    // URL or a path, which must be absolute (a relative one would land
    // wherever the program happens to run, and another scheme names no folder
    // of this machine). *record holds what url2data() makes of the text.
    enum class Destination { Refused, Local, Remote };
    static Destination readDestination(const QString &text, initData *record);
    // The file manager that serves a destination text; null for one
    // readDestination() refuses, with the reason, "message<br>text", in *refusal.
    static QSharedPointer<FileManager> create(const QString &destination, QString *refusal = nullptr);

    // True when a destination path could leave the root or carries text a
    // server would take as a command: a ".." segment or a control character
    // (NUL, CR, LF and the rest below a space, and DEL).
    static bool isUnsafePath(const QString &path);
    // "message<br>path" for the page, with "&", "<" and ">" of both escaped.
    static QString htmlError(const QString &message, const QString &path);

    // A file is sent whatever its size, read while it is sent. A source of
    // no known size (a pipe or a device, which the host refuses before they
    // reach a destination) is read to its end up to this much, not for ever.
    static constexpr qint64 MaxUnsizedSource = qint64(1) << 30;

signals:
    void progress(int done, int total);
};
