#pragma once

#include <QByteArray>
#include <QElapsedTimer>
#include <QObject>
#include <QString>
#include <QUrl>

#include <atomic>
#include <curl/curl.h>
#include <memory>

#include "failure.h"
#include "serveridentity.h"
#include "miscutils.h"
#include "transferwatchdog.h"

class CurlSockets;
class QIODevice;
struct CurlUpload;

// Client for FTP, FTPS and SFTP servers over one libcurl easy handle. Each
// operation is one blocking transfer; the result code of the last one stays
// in lastCode and errorString() describes it. Paths given to the operations
// are server paths; the home path learnt at log-in is put in front of them.
//
// Downloads stop at maxDownloadSize() (512 MiB unless set): a server that
// sends more, or for ever, fills neither memory nor the disk. A device is
// uploaded as the library reads it, in pieces as large as its 2 MB upload
// buffer, so memory stays the same whatever its size; a device that fails or
// ends early fails the upload with CURLE_READ_ERROR (a Source failure). Bytes
// held in memory go to SFTP servers the same way, so that libssh2 keeps many
// writes in flight; FTP gets them in pieces of 8096 bytes.
//
// Every transfer has a connect time-out and ends when it stalls; abort(),
// callable from any thread, ends the running transfer and refuses the next
// ones until clearAbort(). Both cut the connection's sockets when the library
// does not return by itself: a call stuck inside it (an SSH "server" that
// sends lines without end and never a greeting) ends all the same. The server's identity (SSH host key, TLS
// certificate) is checked before the log-in is sent, see ServerIdentity: one
// the user has not trusted yet, or one that changed, is refused, and
// errorString() names it.
// Set QUILLARY_CURL_TRACE=1 in the environment to get libcurl's protocol
// trace on the debug log (passwords masked).
class CURLFtp : public QObject
{
    Q_OBJECT
public:
    CURLFtp();
    ~CURLFtp() override;

    bool connectToUrl(const QUrl &url);
    bool connectToHost(const QString &server);
    bool cd(const QString &dir);
    bool mkdir(const QString &dir);
    bool put(QByteArray &data, const QString &path);
    bool put(QIODevice *device, const QString &path);
    bool get(const QString &path, QIODevice *device);
    QString remotePath(const QString &path) const;
    CURLcode perform();
    bool isOk() const;
    QString errorString() const;
    // The last connection was refused for the server's identity (changed, or
    // not trusted yet) before the log-in: trying again would only be refused again.
    bool identityRefused() const;
    // What the refused server showed of itself, for the user to compare and
    // trust (see ServerIdentity::refusedIdentity()); empty otherwise.
    QVariantMap refusedIdentity() const;
    // The last transfer timed out: trying again at once would only wait for
    // the same silent server. A connection that was lost or refused is worth
    // another try.
    bool serverStoppedAnswering() const;
    // The server refused the user name or password: trying again would only
    // be refused again, and hosts lock accounts after a few refusals.
    bool loginRefused() const;
    // What kind of failure the last transfer was (Other after a success).
    Failure::Kind failureKind() const;

    void abort();
    void clearAbort();
    bool isAborted() const;
    // Seconds allowed to connect, and for a transfer or reply that makes no
    // progress before it is given up.
    void setTimeouts(long connectSeconds, long stallSeconds);

    QString home() const { return homePath; }
    QString server() const { return hostUrl; }
    CURLcode code() const { return lastCode; }

    static QString errorText(int code);

    // Frees what the TLS library keeps for the calling thread. A thread that
    // used clients calls it as its last step: QThread::wait() returns before
    // the thread's own exit handlers run, and a program that ends right then
    // would tear the library down before they do.
    static void releaseThreadState();

    // Downloads larger than this fail with CURLE_FILESIZE_EXCEEDED; what
    // arrived stays in the device. 0: no limit.
    void setMaxDownloadSize(qint64 bytes) { maxDownload = bytes; }
    qint64 maxDownloadSize() const { return maxDownload; }

private:
    // The callbacks the library is given (curlftp_p.h).
    friend class CURLFtpCallbacks;

    // Ends the transfer from the progress callback, so that its connection closes at once.
    int endTransfer();
    // One upload, bytes or a device; the source's failure reads as CURLE_READ_ERROR.
    bool send(CurlUpload &upload, const QString &path);
    void restoreRestingState();
    void applyTimeouts();
    void applySshLogin();
    bool onlyKeyboardLoginOffered() const;

    CURL *curl = nullptr;
    bool isSftp = false;
    QString hostUrl;
    QString homePath;
    QByteArray buffer;
    CURLcode lastCode = CURLE_OK;
    // FTP: the folder the log-in lands in, as the server names it. Folder
    // commands name paths from the server's top, transfer URLs paths below
    // the log-in folder; this joins the two.
    QString entryPath;
    // Checks the server's SSH host key or TLS certificate at each connection.
    ServerIdentity identity;
    std::atomic<bool> aborted { false };
    long connectTimeout = 30;
    long stallTimeout = 30;
    qint64 maxDownload = MaxReadSize;
    bool uploadBufferRaised = false;
    // libcurl's own words on the last failure.
    char errorDetail[CURL_ERROR_SIZE];
    bool sftpPermissionDenied = false;
    // Bytes moved when the progress last changed, and since when it has not.
    qint64 lastMoved = -1;
    QElapsedTimer stallClock;
    bool stalled = false;
    // SSH: the log-in methods the server offered last, as the library lists
    // them; and whether the password goes as keyboard-interactive, for a
    // server that takes it no other way. One method only: the library tries
    // every method allowed, and would send a refused password twice.
    QByteArray sshMethods;
    bool keyboardLogin = false;
    bool tracing = false;
    // The handle's sockets, for abort() and the watchdog to cut.
    std::unique_ptr<CurlSockets> sockets;
    // Cuts a transfer that has not called back for the stall time-out.
    TransferWatchdog watchdog;
};
