#pragma once

#include <QSet>
#include <QUrl>

#include "CURLFtp.h"
#include "filemanager.h"

// A destination on an FTP, FTPS or SFTP server. It logs in at its first
// operation (three attempts, one only when the server refuses the user name
// or password), makes folder chains level by level and tries each upload up
// to five times, unless the server stopped answering. abort() may be called
// from another thread: it ends the running transfer and every later
// operation fails at once.
class FtpFileManager : public FileManager
{
    Q_OBJECT
public:
    FtpFileManager(const QUrl &url, const QString &folder);
    ~FtpFileManager() override;

    bool mkpath(const QString &path) override;
    bool putfile(const QString &destination, const QString &source) override;
    bool putdata(const QString &destination, const QByteArray &data) override;
    QString url() override;
    QString destinationUrl() override;
    QString errorString() override;
    Failure::Kind errorKind() const override;
    QSharedPointer<QIODevice> getfile(const QString &name) override;

    void abort() override;
    bool isDestinationLost() const override;

private:
    // Where the manager stands with its server. It logs in at its first
    // operation; an attempt that failed is followed by another (three in
    // all) unless another could not cure it, and once the attempts are used
    // up the manager stays where it is: every later operation fails at once.
    enum class Connection { NotConnected, Connecting, AttemptFailed, Connected };

    // What an upload sends: bytes the caller holds, or a local file, which is
    // read in pieces while it is sent.
    struct Source
    {
        const QByteArray *bytes = nullptr;
        QString file;
    };

    // Logs in when not connected yet; false once the server is out of reach.
    bool ensureConnected();
    bool doMkPath();
    bool doPut(const QString &path, const Source &source);
    // Keeps a failure found here rather than by the server; returns false.
    bool refuse(Failure::Kind kind, const QString &message, const QString &path);

    CURLFtp ftp;
    QUrl url_;
    QString root;
    Connection connection = Connection::NotConnected;
    int connectAttemptsLeft = 0;
    QSharedPointer<QIODevice> device;
    // A failure found before any transfer (a refused path, an unreadable
    // source); it stands until the next operation.
    QString localError;
    Failure::Kind localKind = Failure::Kind::Other;
    // The remote path of the operation that failed last, for its error text.
    QString failedPath;
    // The destination as shown to the user: no password, the folder as typed.
    QString destination;
    // Folders a listing proved or a folder command made during this run.
    QSet<QString> knownFolders;
};
