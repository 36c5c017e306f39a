#include "bridge.h"

#include "filewriter.h"
#include "miscutils.h"
#include "qzipreader.h"
#include "qzipwriter.h"
#include "samefile.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QSet>

using Quillary::QZipReader;
using Quillary::QZipWriter;

namespace {

QString stoppedText()
{
    return Bridge::tr("Stopped before the end; the archive was not written (an older one stays as it was).");
}

// Packs a file or a folder tree into the archive. Runs on a thread of its own:
// it touches nothing but its arguments.
bool packArchive(const QFileInfo &sourceInfo, const QString &archive, const std::atomic<bool> &stop,
                 QString *reason)
{
    // Written beside the old archive and put in its place only when whole: a
    // failed run keeps the old one and never leaves a cut archive behind. A
    // folder that refuses the new file fails the zip (never written in place,
    // where a failure would cut the old archive short).
    FileWriter file(archive);
    if (!file.open()) {
        *reason = Bridge::tr("The archive cannot be written: %1").arg(file.errorString());
        return false;
    }
    QZipWriter writer(&file.device());
    writer.setCompressing(QZipWriter::CompressAuto);
    writer.setStopFlag(&stop);
    if (sourceInfo.isFile()) {
        QFile entry(sourceInfo.absoluteFilePath());
        writer.addFileFromDevice(sourceInfo.fileName(), &entry);
    } else if (sourceInfo.isDir()) {
        // An archive written inside the folder it packs must not pack itself.
        const QString archiveItself = QFileInfo(archive).canonicalFilePath();
        QString base = sourceInfo.absoluteFilePath();
        base.truncate(base.lastIndexOf(QLatin1Char('/')) + 1);
        QSet<QString> folders;
        QDirIterator it(sourceInfo.absoluteFilePath(), QDir::AllEntries | QDir::NoDotAndDotDot,
                        QDirIterator::Subdirectories);
        while (it.hasNext() && !stop) {
            it.next();
            const QFileInfo info = it.fileInfo();
            const QString name = info.absoluteFilePath().mid(base.size());
            if (info.isDir()) {
                if (name.isEmpty() || folders.contains(name))
                    continue;
                writer.setNewEntryPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner
                                              | QFile::ReadGroup | QFile::ExeGroup | QFile::ExeOther);
                writer.addDirectoryEntry(name);
                folders.insert(name);
            } else if (info.isFile()) {
                if (!archiveItself.isEmpty() && info.canonicalFilePath() == archiveItself)
                    continue;
                QFile entry(info.absoluteFilePath());
                // The new archive's temporary may have a name in the folder too.
                if (entry.open(QIODevice::ReadOnly) && isSameOpenFile(entry.handle(), file.device().handle()))
                    continue;
                writer.setNewEntryPermissions(QFileInfo(info.absolutePath()).permissions());
                writer.addFileFromDevice(name, &entry);
            }
        }
    }
    writer.finish();
    // Stopped: whatever was packed so far goes, the old archive stays.
    if (stop) {
        *reason = stoppedText();
        return false;
    }
    if (writer.writerStatus() != QZipWriter::StatusOk) {
        *reason = writer.errorString();
        return false;
    }
    if (!file.commit()) {
        *reason = Bridge::tr("The archive cannot be written: %1").arg(file.errorString());
        return false;
    }
    return true;
}

} // namespace

bool Bridge::unzip(QString src_zip, QString dest_dir)
{
    if (src_zip.isEmpty() || dest_dir.isEmpty())
        return false;
    const QString archive = urlToLocalPath(src_zip);
    // Opening a pipe would wait for a writer that may never come.
    if (!isPlainFile(archive))
        return false;
    const QString folder = urlToLocalPath(dest_dir);
    return runArchiveWork([&archive, &folder](const std::atomic<bool> &stop, QString *reason) {
        QDir().mkpath(folder);
        QZipReader reader(archive, QIODevice::ReadOnly);
        reader.setStopFlag(&stop);
        if (reader.extractTree(folder))
            return true;
        *reason = reader.errorString();
        return false;
    });
}

bool Bridge::zip(QString src, QString dest_zip)
{
    if (src.isEmpty() || dest_zip.isEmpty())
        return false;
    const QString source = urlToLocalPath(src);
    const QString archive = urlToLocalPath(dest_zip);
    const QFileInfo sourceInfo(source);
    // Nothing to pack is a failure, not an empty archive.
    if (!sourceInfo.isFile() && !sourceInfo.isDir())
        return false;
    // Opening the archive empties it: a file packed into itself would be lost.
    if (sourceInfo.isFile() && sourceInfo.canonicalFilePath() == QFileInfo(archive).canonicalFilePath())
        return false;
    // Only a regular file is replaced: a pipe would wait for a reader forever
    // and a device is no place for an archive.
    const QFileInfo archiveInfo(archive);
    if (archiveInfo.exists() && !archiveInfo.isFile())
        return false;
    return runArchiveWork([&sourceInfo, &archive](const std::atomic<bool> &stop, QString *reason) {
        QDir().mkpath(QFileInfo(archive).absolutePath());
        return packArchive(sourceInfo, archive, stop, reason);
    });
}
