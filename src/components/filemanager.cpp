/*
 * Builds the file manager for a destination text and holds the path check and error format shared
 * by every destination; readDestination() sorts the text by what url2data() makes of it, and
 * create() turns that into a local or server manager or a refusal worded by htmlError().
 */
#include "filemanager.h"

#include <QDir>
#include <QStringList>

#include "ftpfilemanager.h"
#include "localfilemanager.h"
#include "miscutils.h"


FileManager::FileManager()
    : QObject(nullptr)
{
}

FileManager::~FileManager() = default;

FileManager::Destination FileManager::readDestination(const QString &text, initData *record)
{
    *record = url2data(text);
    // A record of type 1 is a server; anything else is a local folder only when its path is
    // absolute.
    if (record->type == 1)
        return Destination::Remote;
    return QDir::isAbsolutePath(record->path) ? Destination::Local : Destination::Refused;
}

QSharedPointer<FileManager> FileManager::create(const QString &destination, QString *refusal)
{
    initData record;
    switch (readDestination(destination, &record)) {
    case Destination::Local:
        return QSharedPointer<FileManager>(new LocalFileManager(record.path));
    case Destination::Remote:
        return QSharedPointer<FileManager>(new FtpFileManager(record.url, record.path));
    case Destination::Refused:
        break;
    }
    // The text shown is the destination after maskUrlCredentials(), not as it was given.
    if (refusal)
        *refusal = htmlError(tr("Can't publish to this destination"), maskUrlCredentials(destination));
    return QSharedPointer<FileManager>();
}

bool FileManager::isUnsafePath(const QString &path)
{
    for (const QChar c : path) {
        if (c.unicode() < 0x20 || c.unicode() == 0x7f)
            return true;
    }
    // Backslashes count as separators too, so "a\\..\\b" is refused like "a/../b", while "a..b" is
    // one segment and passes.
    const QStringList segments = QString(path).replace(QLatin1Char('\\'), QLatin1Char('/')).split(QLatin1Char('/'));
    return segments.contains(QStringLiteral(".."));
}

QString FileManager::htmlError(const QString &message, const QString &path)
{
    // The ampersand goes first, so the ampersands of the entities added next are not escaped
    // again.
    const auto escape = [](QString text) {
        text.replace(QLatin1Char('&'), QLatin1String("&amp;"));
        text.replace(QLatin1Char('<'), QLatin1String("&lt;"));
        text.replace(QLatin1Char('>'), QLatin1String("&gt;"));
        return text;
    };
    return QStringLiteral("%1<br>%2").arg(escape(message), escape(path));
}
