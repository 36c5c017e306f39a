#include "ftpfilemanager.h"

#include <QDebug>
#include <QBuffer>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryFile>

#include "miscutils.h"
#include "sourcefile.h"

namespace {

// What a source that could not be sent tells the user.
QString sourceMessage(SourceFile::Status status)
{
    switch (status) {
    case SourceFile::Status::Missing:
        return FtpFileManager::tr("File not exists");
    case SourceFile::Status::ReadFailed:
        return FtpFileManager::tr("Error reading file");
    case SourceFile::Status::Changed:
        return FtpFileManager::tr("File changed while it was being sent");
    default:
        return FtpFileManager::tr("Error open file");
    }
}

} // namespace

FtpFileManager::FtpFileManager(const QUrl &url, const QString &folder)
    : url_(url)
    , root(folder)
{
    if (!root.isEmpty() && root.startsWith(QLatin1Char('/')))
        root.remove(0, 1);
    if (!root.isEmpty() && root.endsWith(QLatin1Char('/')))
        root.chop(1);
    // The destination as the user gave it, without the password: what the
    // page shows and opens once the run is done. The folder stays as typed.
    const QString user = decodeCredential(url.userName(QUrl::FullyDecoded));
    destination = url.scheme() + QStringLiteral("://") + (user.isEmpty() ? QString() : user + QLatin1Char('@'))
        + hostText(url.host(QUrl::FullyDecoded), url.port()) + QLatin1Char('/') + root;
}

FtpFileManager::~FtpFileManager() = default;

bool FtpFileManager::refuse(Failure::Kind kind, const QString &message, const QString &path)
{
    localError = htmlError(message, path);
    localKind = kind;
    return false;
}

bool FtpFileManager::mkpath(const QString &path)
{
    localError.clear();
    failedPath = QLatin1Char('/') + root + QLatin1Char('/') + path;
    QString joined = root + QLatin1Char('/') + path;
    if (isUnsafePath(joined))
        return refuse(Failure::Kind::Permission, tr("Can't create path"), path);
    if (joined.endsWith(QLatin1Char('/')))
        joined.chop(1);
    url_.setPath(QLatin1Char('/') + joined, QUrl::DecodedMode);
    return ensureConnected() && doMkPath();
}

bool FtpFileManager::putfile(const QString &destination, const QString &source)
{
    localError.clear();
    const QString path = root + QLatin1Char('/') + destination;
    failedPath = QLatin1Char('/') + path;
    if (isUnsafePath(path))
        return refuse(Failure::Kind::Permission, tr("Can't create file"), path);
    // A source that is not there is the user's to fix, not the server's: say
    // which, before the server is asked anything.
    if (!QFileInfo(source).isFile())
        return refuse(Failure::Kind::Source, QFile::exists(source) ? tr("Error open file") : tr("File not exists"), source);
    Source file;
    file.file = source;
    return ensureConnected() && doPut(path, file);
}

bool FtpFileManager::putdata(const QString &destination, const QByteArray &data)
{
    localError.clear();
    const QString path = root + QLatin1Char('/') + destination;
    failedPath = QLatin1Char('/') + path;
    if (isUnsafePath(path))
        return refuse(Failure::Kind::Permission, tr("Can't create file"), path);
    Source bytes;
    bytes.bytes = &data;
    return ensureConnected() && doPut(path, bytes);
}

QSharedPointer<QIODevice> FtpFileManager::getfile(const QString &name)
{
    localError.clear();
    auto *file = new QTemporaryFile;
    device.reset(file);
    if (!device->open(QIODevice::ReadWrite))
        return QSharedPointer<QIODevice>();
    const QString path = QLatin1Char('/') + root + QLatin1Char('/') + name;
    failedPath = path;
    // The part of a download that was cut off or refused is not the file, and
    // what arrived must be on disk to be read back; a full disk yields nothing.
    // The scratch file is dropped rather than emptied: emptying it needs the
    // very flush that failed, and would leave the bytes that did reach disk.
    bool ok = ensureConnected() && ftp.get(path, file);
    if (ok && (!file->flush() || file->error() != QFileDevice::NoError))
        ok = refuse(Failure::Kind::Write, tr("Error writing to file"), file->fileName());
    if (!ok) {
        auto *nothing = new QBuffer;
        nothing->open(QIODevice::ReadOnly);
        device.reset(nothing);
        return device;
    }
    device->seek(0);
    return device;
}

QString FtpFileManager::url()
{
    return url_.toString();
}

QString FtpFileManager::destinationUrl()
{
    return destination;
}

QString FtpFileManager::errorString()
{
    if (!localError.isEmpty())
        return localError;
    const QString text = ftp.errorString();
    if (text.isEmpty())
        return text;
    // The server's answer first, then the file or folder it was about.
    QString path = failedPath;
    while (path.contains(QLatin1String("//")))
        path.replace(QLatin1String("//"), QLatin1String("/"));
    return htmlError(text, path);
}

Failure::Kind FtpFileManager::errorKind() const
{
    return localError.isEmpty() ? ftp.failureKind() : localKind;
}

bool FtpFileManager::isDestinationLost() const
{
    return connection == Connection::AttemptFailed && connectAttemptsLeft <= 0;
}

void FtpFileManager::abort()
{
    ftp.abort();
}

bool FtpFileManager::ensureConnected()
{
    // Each state leads to another or ends the loop; at most three attempts.
    for (;;) {
        switch (connection) {
        case Connection::NotConnected:
            connectAttemptsLeft = 3;
            connection = Connection::Connecting;
            break;
        case Connection::Connecting:
            connection = ftp.connectToUrl(url_) ? Connection::Connected : Connection::AttemptFailed;
            break;
        case Connection::AttemptFailed:
            --connectAttemptsLeft;
            // A server that let the attempt time out gets no second one at once,
            // nor one whose identity was refused, nor one that refused the
            // user name or password: a refused password is never sent twice.
            if (connectAttemptsLeft <= 0 || ftp.isAborted() || ftp.serverStoppedAnswering()
                || ftp.identityRefused() || ftp.loginRefused()) {
                connectAttemptsLeft = 0;
                return false;
            }
            connection = Connection::Connecting;
            break;
        case Connection::Connected:
            return true;
        }
    }
}

bool FtpFileManager::doPut(const QString &path, const Source &source)
{
    bool ok = false;
    for (int attempt = 0; attempt < 5 && !ok && !ftp.isAborted(); ++attempt) {
        if (source.bytes) {
            // The client consumes what it sends: each attempt gets a copy.
            QByteArray data = *source.bytes;
            ok = ftp.put(data, path);
        } else {
            // Each attempt reads the file afresh from its start. A file that
            // cannot be read, or changes while it is sent, is the user's to
            // fix: another attempt would send whatever it is at that moment.
            SourceFile file(source.file);
            ok = ftp.put(&file, path);
            if (!ok && file.status() != SourceFile::Status::Ok)
                return refuse(Failure::Kind::Source, sourceMessage(file.status()), source.file);
        }
        // Retries are for refusals a second try can cure; a silent server
        // would only be waited for again, once per attempt.
        if (!ok && ftp.serverStoppedAnswering())
            break;
    }
    return ok;
}

bool FtpFileManager::doMkPath()
{
    const QString full = url_.path(QUrl::FullyDecoded);
    QStringList levels { full };
    QString text = full;
    for (int i = text.lastIndexOf(QLatin1Char('/')); i > 0; i = text.lastIndexOf(QLatin1Char('/'))) {
        text.truncate(i);
        levels.append(text);
    }
    levels.append(QStringLiteral("/"));

    // Test from the deepest level up until one exists, then make each level
    // below it once; a refused folder ends the walk with the server's answer.
    for (int k = 0; k < levels.size(); ++k) {
        qDebug().noquote() << levels.at(k);
        if (!knownFolders.contains(levels.at(k)) && !ftp.cd(levels.at(k))) {
            if (ftp.isAborted())
                return false;
            continue;
        }
        knownFolders.insert(levels.at(k));
        for (int j = k - 1; j >= 0; --j) {
            qDebug().noquote() << levels.at(j);
            if (!ftp.mkdir(levels.at(j)))
                return false;
            knownFolders.insert(levels.at(j));
        }
        return true;
    }
    return false;
}
