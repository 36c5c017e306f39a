#include "qzipwriter.h"

#include "qzip_p.h"
#include "samefile.h"

#include "deflatepool.h"

#include <QBuffer>
#include <QCoreApplication>
#include <QDir>
#include <QList>
#include <QSaveFile>
#include <QThread>
#include <QtDebug>

#include <zlib.h>

#include <atomic>
#include <cstring>
#include <memory>

namespace Quillary {

using namespace QZipFormat;

namespace {

constexpr qint64 MaxZipOffset = 0xFFFFFFFFLL;
// Sizes are 32-bit fields; all ones would stand for ZIP64, which is not written.
constexpr qint64 MaxEntrySize = 0xFFFFFFFELL;
constexpr int MaxEntries = 0xFFFF;
// A content that fits in one piece is written with its sizes in front of it,
// as most entries are; larger ones get them patched in (or, where the archive
// cannot seek back, in a data descriptor after the body).
constexpr int PieceSize = 1024 * 1024;
// Larger contents are read and deflated in parts of this size, each on
// whichever thread is free, and written in order.
constexpr int PartSize = 256 * 1024;
// Sizes and CRC after the data (general purpose bit 3), only where the archive
// cannot seek back to its local header.
constexpr quint16 FlagDataDescriptor = 0x0008;
constexpr quint32 DescriptorSignature = 0x08074b50;
constexpr int DescriptorSize = 16;
constexpr int LhCrc = 14;

QString tr(const char *text)
{
    return QCoreApplication::translate("QZipWriter", text);
}

} // namespace

// One entry on its way into the archive: its content is read in parts, which
// are compressed on the pool's threads and written in order as they are done.
struct PendingEntry
{
    QString name;             // as the caller gave it, for messages
    ZipEntryHeader entry;
    bool whole = false;       // the content fits one piece
    bool deflating = false;
    bool pooled = false;      // its parts go through the pool
    bool descriptor = false;
    qint64 knownSize = -1;    // the content's size, where the source tells it ahead
    bool inputDone = false;   // every part has been handed in
    bool dropped = false;     // given up: nothing more of it is written
    bool started = false;     // its local header is written
    qint64 headerEnd = 0;
    qint64 written = 0;       // content bytes written so far
    quint32 crc = 0;          // of those bytes
    QByteArray lastInput;     // primes the next part's compressor
    QList<QSharedPointer<DeflatePart>> parts;   // handed in, not yet written
};

class QZipWriterPrivate : public QZipPrivate
{
public:
    enum EntryType { FolderEntry = 0, FileEntry = 1, LinkEntry = 2 };
    // How long writePending() may wait for parts that are still being compressed.
    enum Wait { NoWait, OnePart, Everything };

    QZipWriterPrivate(QIODevice *device, bool owns);
    ~QZipWriterPrivate();

    void addEntry(EntryType type, const QString &fileName, QIODevice *source);
    void handIn(PendingEntry *entry, const QByteArray &input, bool last);
    void writePending(Wait wait);
    void writePart(PendingEntry *entry, const DeflatePart &part);
    void writeWhole(PendingEntry *entry, const DeflatePart &part);
    bool startEntry(PendingEntry *entry, const DeflatePart &first);
    void finishEntry(PendingEntry *entry);
    void giveUp(PendingEntry *entry);
    void abandon(PendingEntry *entry);
    void fail(QZipWriter::Status status, const QString &reason);
    bool stopRequested() const { return stopFlag && stopFlag->load(); }
    bool writeAll(const char *data, qint64 length);
    bool seekTo(qint64 offset);
    bool seekToDirectoryOffset() { return seekTo(directoryOffset); }
    bool isArchiveItself(QIODevice *device) const;
    qint64 readInto(QIODevice *source, char *buffer, qint64 size);
    void dropEntry();
    void cutTail();
    void closeDevice();

    QZipWriter::Status lastStatus = QZipWriter::StatusOk;
    QString error;
    QFile::Permissions entryRights = QFile::ReadOwner | QFile::WriteOwner;
    QZipWriter::CompressionPolicy compressPolicy = QZipWriter::CompressAlways;
    const std::atomic<bool> *stopFlag = nullptr;

    // Where the next byte goes, and the furthest any byte went: an entry given
    // up half-way is overwritten, and what it left behind the end is cut.
    qint64 position = 0;
    qint64 highWater = 0;
    bool finished = false;

    // Entries handed in and not yet written whole, oldest first, and how much
    // of their content waits in memory: reading pauses above the bounds, so
    // memory stays a few MiB per thread whatever the sizes of the files.
    const int threads;
    const qint64 maxBytesInFlight;
    const int maxPartsInFlight;
    QList<PendingEntry *> pending;
    qint64 bytesInFlight = 0;
    int partsInFlight = 0;
    std::unique_ptr<DeflatePool> pool;
    QByteArray firstPiece;
};

QZipWriterPrivate::QZipWriterPrivate(QIODevice *device, bool owns)
    : QZipPrivate(device, owns)
    , threads(qMax(1, QThread::idealThreadCount()))
    , maxBytesInFlight(qint64(threads) * PieceSize)
    , maxPartsInFlight(threads * 4)
{
}

QZipWriterPrivate::~QZipWriterPrivate()
{
    pool.reset();
    qDeleteAll(pending);
}

void QZipWriterPrivate::fail(QZipWriter::Status status, const QString &reason)
{
    lastStatus = status;
    // The first failure tells the cause; later ones often follow from it.
    if (error.isEmpty())
        error = reason;
}

bool QZipWriterPrivate::writeAll(const char *data, qint64 length)
{
    qint64 done = 0;
    while (done < length) {
        const qint64 n = archiveDevice->write(data + done, length - done);
        if (n <= 0) {
            qWarning("QZip: writing the archive failed: %s", qUtf8Printable(archiveDevice->errorString()));
            fail(QZipWriter::StatusWriteFailed, tr("Writing the archive failed: %1").arg(archiveDevice->errorString()));
            return false;
        }
        done += n;
        position += n;
    }
    highWater = qMax(highWater, position);
    return true;
}

bool QZipWriterPrivate::seekTo(qint64 offset)
{
    // Sequential devices cannot seek; there the position is ours to keep.
    if (archiveDevice->isSequential() || archiveDevice->pos() == offset || archiveDevice->seek(offset)) {
        if (!archiveDevice->isSequential())
            position = offset;
        return true;
    }
    qWarning("QZip: seeking in the archive failed");
    fail(QZipWriter::StatusWriteFailed, tr("Writing the archive failed: %1").arg(archiveDevice->errorString()));
    return false;
}

bool QZipWriterPrivate::isArchiveItself(QIODevice *device) const
{
    if (device == archiveDevice)
        return true;
    // By the open files, not their paths: a hard link or the unnamed
    // temporary of a save file is the archive as well.
    auto *source = qobject_cast<QFileDevice *>(device);
    auto *archive = qobject_cast<QFileDevice *>(archiveDevice);
    return source && archive && isSameOpenFile(source->handle(), archive->handle());
}

// Fills the buffer as far as the source goes; -1 when reading failed.
qint64 QZipWriterPrivate::readInto(QIODevice *source, char *buffer, qint64 size)
{
    qint64 got = 0;
    while (got < size) {
        const qint64 n = source->read(buffer + got, size - got);
        if (n < 0)
            return -1;
        if (n == 0)
            break;
        got += n;
    }
    auto *file = qobject_cast<QFileDevice *>(source);
    if (file && file->error() != QFileDevice::NoError)
        return -1;
    return got;
}

// Gives up the entry being written: on a seekable archive the next entry
// overwrites it; on a sequential one its bytes stay, unlisted.
void QZipWriterPrivate::dropEntry()
{
    if (archiveDevice->isSequential())
        directoryOffset = quint32(position);
    else if (archiveDevice->pos() != directoryOffset)
        archiveDevice->seek(directoryOffset);
    position = directoryOffset;
}

// A dropped entry may have reached beyond the end: those bytes would follow
// the end record, where readers look for it.
void QZipWriterPrivate::cutTail()
{
    if (highWater <= position || archiveDevice->isSequential())
        return;
    bool cut = false;
    if (auto *file = qobject_cast<QFileDevice *>(archiveDevice)) {
        cut = file->flush() && file->resize(position);
    } else if (auto *buffer = qobject_cast<QBuffer *>(archiveDevice)) {
        buffer->buffer().truncate(int(position));
        cut = true;
    }
    if (!cut) {
        qWarning("QZip: the archive ends in bytes of a dropped entry");
        fail(QZipWriter::StatusWriteFailed, tr("Writing the archive failed: a dropped entry could not be cut off."));
    }
    highWater = position;
}

void QZipWriterPrivate::closeDevice()
{
    // A save file is never closed: its owner commits it, or throws it away.
    if (!qobject_cast<QSaveFile *>(archiveDevice))
        archiveDevice->close();
}

// Nothing more of the entry is written; what it wrote already is overwritten
// by the next one.
void QZipWriterPrivate::giveUp(PendingEntry *entry)
{
    if (entry->started)
        dropEntry();
    entry->started = false;
    entry->dropped = true;
    for (const QSharedPointer<DeflatePart> &part : qAsConst(entry->parts))
        bytesInFlight -= part->input.size();
    partsInFlight -= entry->parts.size();
    entry->parts.clear();
    entry->lastInput.clear();
}

// The reading side gives the entry up (its source failed, changed or was stopped).
void QZipWriterPrivate::abandon(PendingEntry *entry)
{
    entry->inputDone = true;
    if (!entry->dropped)
        giveUp(entry);
    writePending(NoWait);
}

void QZipWriterPrivate::handIn(PendingEntry *entry, const QByteArray &input, bool last)
{
    auto part = QSharedPointer<DeflatePart>::create();
    part->input = input;
    part->kind = entry->whole ? DeflatePart::Whole : last ? DeflatePart::Last : DeflatePart::Inner;
    bytesInFlight += input.size();
    ++partsInFlight;
    entry->parts.append(part);
    if (entry->pooled) {
        part->previous = entry->lastInput;
        entry->lastInput = last ? QByteArray() : input;
        if (!pool)
            pool.reset(new DeflatePool(threads));
        pool->submit(part);
    } else {
        part->crc = quint32(crc32(crc32(0, nullptr, 0), reinterpret_cast<const Bytef *>(input.constData()),
                                  uInt(input.size())));
        part->result = Z_OK;
        part->done = true;
    }
    writePending(NoWait);
    while (bytesInFlight > maxBytesInFlight || partsInFlight > maxPartsInFlight)
        writePending(OnePart);
}

// Writes, in order, what is done: every entry whose parts are compressed, and
// the done parts of the oldest one still under way.
void QZipWriterPrivate::writePending(Wait wait)
{
    bool waited = false;
    while (!pending.isEmpty()) {
        PendingEntry *entry = pending.first();
        while (!entry->parts.isEmpty()) {
            const QSharedPointer<DeflatePart> part = entry->parts.first();
            if (entry->pooled && !pool->isDone(part)) {
                if (wait == NoWait || (wait == OnePart && waited))
                    return;
                pool->waitFor(part);
                waited = true;
            }
            entry->parts.removeFirst();
            bytesInFlight -= part->input.size();
            --partsInFlight;
            writePart(entry, *part);
        }
        // Its source is still being read.
        if (!entry->inputDone)
            return;
        if (!entry->dropped && !entry->whole)
            finishEntry(entry);
        pending.removeFirst();
        delete entry;
    }
}

void QZipWriterPrivate::writePart(PendingEntry *entry, const DeflatePart &part)
{
    if (entry->dropped)
        return;
    if (entry->whole) {
        writeWhole(entry, part);
        return;
    }
    if (!entry->started && !startEntry(entry, part))
        return;
    if (entry->deflating && part.result != Z_OK) {
        qWarning("QZip: compressing \"%s\" failed, skipping", qUtf8Printable(entry->name));
        fail(QZipWriter::StatusOtherFailure, tr("Compressing %1 failed.").arg(entry->name));
        giveUp(entry);
        return;
    }
    const QByteArray &body = entry->deflating ? part.output : part.input;
    const qint64 trailer = entry->descriptor ? DescriptorSize : 0;
    if (position + body.size() + trailer >= MaxZipOffset) {
        qWarning("QZip: the archive would reach 4 GiB, which the format cannot address; skipping \"%s\"",
                 qUtf8Printable(entry->name));
        fail(QZipWriter::StatusOtherFailure,
             tr("The archive would reach 4 GiB at %1, more than a zip archive can hold.").arg(entry->name));
        giveUp(entry);
        return;
    }
    if (!writeAll(body.constData(), body.size())) {
        giveUp(entry);
        return;
    }
    entry->crc = quint32(crc32_combine(entry->crc, part.crc, part.input.size()));
    entry->written += part.input.size();
}

// An entry of one piece: sizes and CRC known, written at once.
void QZipWriterPrivate::writeWhole(PendingEntry *entry, const DeflatePart &part)
{
    bool deflating = entry->deflating && part.result == Z_OK;
    // A body that cannot be deflated is stored: never lose the content.
    if (entry->deflating && part.result == Z_MEM_ERROR)
        qWarning("QZip: Z_MEM_ERROR: Not enough memory to compress file, skipping");
    const QByteArray &body = deflating ? part.output : part.input;
    uchar *h = entry->entry.header;
    writeLe16(h + CdMethod, deflating ? 8 : 0);
    writeLe32(h + CdCrc, part.crc);
    writeLe32(h + CdCompressedSize, quint32(body.size()));
    writeLe32(h + CdUncompressedSize, quint32(part.input.size()));
    writeLe32(h + CdLocalOffset, directoryOffset);
    const qint64 headerEnd = qint64(directoryOffset) + LocalHeaderSize + entry->entry.name.size();
    if (headerEnd + body.size() >= MaxZipOffset) {
        qWarning("QZip: the archive would reach 4 GiB, which the format cannot address; skipping \"%s\"",
                 qUtf8Printable(entry->name));
        fail(QZipWriter::StatusOtherFailure,
             tr("The archive would reach 4 GiB at %1, more than a zip archive can hold.").arg(entry->name));
        entry->dropped = true;
        return;
    }
    uchar local[LocalHeaderSize];
    localHeaderFromCentral(entry->entry, local);
    if (!seekToDirectoryOffset() || !writeAll(reinterpret_cast<const char *>(local), LocalHeaderSize)
        || !writeAll(entry->entry.name.constData(), entry->entry.name.size())
        || !writeAll(body.constData(), body.size())) {
        dropEntry();
        entry->dropped = true;
        return;
    }
    entryHeaders.append(entry->entry);
    directoryOffset = quint32(position);
}

// The local header of an entry of several pieces, in front of its first part:
// sizes and CRC are zero until they are patched in (or for good, in front of
// a data descriptor).
bool QZipWriterPrivate::startEntry(PendingEntry *entry, const DeflatePart &first)
{
    if (entry->deflating && first.result == Z_MEM_ERROR) {
        // Stored instead: every part still holds its content.
        qWarning("QZip: Z_MEM_ERROR: Not enough memory to compress file, skipping");
        entry->deflating = false;
    }
    uchar *h = entry->entry.header;
    writeLe16(h + CdMethod, entry->deflating ? 8 : 0);
    writeLe32(h + CdLocalOffset, directoryOffset);
    entry->headerEnd = qint64(directoryOffset) + LocalHeaderSize + entry->entry.name.size();
    // A stored body of known size that cannot fit is refused before a byte is written.
    const qint64 trailer = entry->descriptor ? DescriptorSize : 0;
    if (!entry->deflating && entry->knownSize >= 0
        && entry->headerEnd + entry->knownSize + trailer >= MaxZipOffset) {
        qWarning("QZip: the archive would reach 4 GiB, which the format cannot address; skipping \"%s\"",
                 qUtf8Printable(entry->name));
        fail(QZipWriter::StatusOtherFailure,
             tr("The archive would reach 4 GiB at %1, more than a zip archive can hold.").arg(entry->name));
        giveUp(entry);
        return false;
    }
    uchar local[LocalHeaderSize];
    localHeaderFromCentral(entry->entry, local);
    entry->started = true;
    if (!seekToDirectoryOffset() || !writeAll(reinterpret_cast<const char *>(local), LocalHeaderSize)
        || !writeAll(entry->entry.name.constData(), entry->entry.name.size())) {
        giveUp(entry);
        return false;
    }
    entry->crc = quint32(crc32(0, nullptr, 0));
    return true;
}

void QZipWriterPrivate::finishEntry(PendingEntry *entry)
{
    uchar *h = entry->entry.header;
    writeLe32(h + CdCrc, entry->crc);
    writeLe32(h + CdCompressedSize, quint32(position - entry->headerEnd));
    writeLe32(h + CdUncompressedSize, quint32(entry->written));
    if (entry->descriptor) {
        uchar tail[DescriptorSize];
        writeLe32(tail, DescriptorSignature);
        std::memcpy(tail + 4, h + CdCrc, 12);
        if (!writeAll(reinterpret_cast<const char *>(tail), DescriptorSize)) {
            giveUp(entry);
            return;
        }
    } else {
        const qint64 end = position;
        uchar local[LocalHeaderSize];
        localHeaderFromCentral(entry->entry, local);
        if (!seekTo(qint64(directoryOffset) + LhCrc)
            || !writeAll(reinterpret_cast<const char *>(local + LhCrc), 12) || !seekTo(end)) {
            giveUp(entry);
            return;
        }
    }
    entryHeaders.append(entry->entry);
    directoryOffset = quint32(position);
}

void QZipWriterPrivate::addEntry(EntryType type, const QString &fileName, QIODevice *source)
{
    // Opening a finished archive again would empty it.
    if (finished) {
        qWarning("QZip: the archive is finished, skipping \"%s\"", qUtf8Printable(fileName));
        fail(QZipWriter::StatusOtherFailure, tr("%1 came after the archive was finished.").arg(fileName));
        return;
    }
    if (stopRequested()) {
        fail(QZipWriter::StatusOtherFailure, tr("Stopped before the end."));
        return;
    }
    if (!archiveDevice->isOpen() && !archiveDevice->open(QIODevice::WriteOnly)) {
        fail(QZipWriter::StatusOpenFailed,
             tr("The archive cannot be opened for writing: %1").arg(archiveDevice->errorString()));
        return;
    }
    // Entries still under way may yet be dropped: only written ones count for sure.
    if (entryHeaders.size() + pending.size() >= MaxEntries)
        writePending(Everything);
    if (entryHeaders.size() >= MaxEntries) {
        qWarning("QZip: an archive holds at most 65535 entries, skipping \"%s\"", qUtf8Printable(fileName));
        fail(QZipWriter::StatusOtherFailure, tr("An archive holds at most 65,535 entries."));
        return;
    }
    auto tooLargeEntry = [&] {
        qWarning("QZip: \"%s\" is too large for an archive entry, skipping", qUtf8Printable(fileName));
        fail(QZipWriter::StatusOtherFailure, tr("%1 is too large for a zip archive (4 GiB or more).").arg(fileName));
    };
    if (!source->isSequential() && source->size() - source->pos() > MaxEntrySize) {
        tooLargeEntry();
        return;
    }
    auto readFailed = [&] {
        qWarning("QZip: reading \"%s\" failed, skipping", qUtf8Printable(fileName));
        fail(QZipWriter::StatusOtherFailure, tr("Reading %1 failed.").arg(fileName));
    };
    // A file that grows or shrinks while it is read would be archived cut or
    // mixed: only bytes of a size that held from the first read to the last count.
    auto *sourceFile = qobject_cast<QFileDevice *>(source);
    const qint64 startSize = sourceFile ? sourceFile->size() : -1;
    const qint64 expected = sourceFile ? startSize - sourceFile->pos() : -1;
    auto sizeChanged = [&](qint64 read) {
        if (!sourceFile || (read == expected && sourceFile->size() == startSize))
            return false;
        qWarning("QZip: \"%s\" changed size while it was read, skipping", qUtf8Printable(fileName));
        fail(QZipWriter::StatusOtherFailure,
             tr("%1 changed size while it was packed; pack it again once nothing writes to it.").arg(fileName));
        return true;
    };
    auto stopped = [&] {
        qWarning("QZip: stopped, skipping \"%s\"", qUtf8Printable(fileName));
        fail(QZipWriter::StatusOtherFailure, tr("Stopped before the end."));
    };

    // The first piece tells whether the content is small enough to be written
    // with its sizes in front of it, as most entries are.
    if (firstPiece.size() != PieceSize)
        firstPiece.resize(PieceSize);
    const qint64 have = readInto(source, firstPiece.data(), PieceSize);
    if (have < 0) {
        readFailed();
        return;
    }
    std::unique_ptr<PendingEntry> entry(new PendingEntry);
    entry->name = fileName;
    entry->whole = have < PieceSize || (!source->isSequential() && source->atEnd());
    if (entry->whole && sizeChanged(have))
        return;
    entry->descriptor = !entry->whole && archiveDevice->isSequential();
    entry->deflating = compressPolicy == QZipWriter::CompressAlways
        || (compressPolicy == QZipWriter::CompressAuto && (!entry->whole || have >= 64));
    entry->pooled = entry->deflating;
    if (!source->isSequential())
        entry->knownSize = have + source->size() - source->pos();

    uchar *h = entry->entry.header;
    writeLe32(h + CdSignature, CentralSignature);
    writeLe16(h + CdVersionNeeded, 20);
    writeLe32(h + CdTime, dateTimeToDosStamp(QDateTime::currentDateTime()));
    writeLe16(h + CdFlags, FlagUtf8 | (entry->descriptor ? FlagDataDescriptor : 0));
    entry->entry.name = fileName.toUtf8();
    if (entry->entry.name.size() > 0xFFFF) {
        qWarning("QZip: Filename is too long, chopping it to 65535 bytes");
        entry->entry.name.truncate(0xFFFF);
    }
    writeLe16(h + CdNameLength, quint16(entry->entry.name.size()));
    writeLe16(h + CdVersionMade, 0x0300);
    static const quint32 typeBits[] = { 0x4000, 0x8000, 0x2000 };
    writeLe32(h + CdExternalAttributes, (rightsToUnixMode(entryRights) | typeBits[type]) << 16);

    PendingEntry *e = entry.get();
    pending.append(entry.release());
    if (e->whole) {
        e->inputDone = true;
        handIn(e, QByteArray(firstPiece.constData(), int(have)), true);
        return;
    }

    // Each part is handed in once the next one shows whether it is the last.
    QByteArray held;
    auto take = [&](const QByteArray &next) {
        if (!held.isEmpty())
            handIn(e, held, false);
        held = next;
    };
    for (qint64 at = 0; at < have; at += PartSize)
        take(QByteArray(firstPiece.constData() + at, int(qMin<qint64>(PartSize, have - at))));
    qint64 total = have;
    for (;;) {
        if (e->dropped) {
            // The writing side gave it up and said why.
            abandon(e);
            return;
        }
        if (stopRequested()) {
            stopped();
            abandon(e);
            return;
        }
        QByteArray next(PartSize, Qt::Uninitialized);
        const qint64 got = readInto(source, next.data(), PartSize);
        if (got < 0) {
            readFailed();
            abandon(e);
            return;
        }
        if (got == 0)
            break;
        total += got;
        if (expected >= 0 && total > expected) {
            sizeChanged(total);
            abandon(e);
            return;
        }
        if (total > MaxEntrySize) {
            tooLargeEntry();
            abandon(e);
            return;
        }
        next.resize(int(got));
        take(next);
    }
    if (sizeChanged(total)) {
        abandon(e);
        return;
    }
    e->inputDone = true;
    handIn(e, held, true);
}

QZipWriter::QZipWriter(const QString &fileName, QIODevice::OpenMode mode)
{
    auto *file = new QFile(fileName);
    file->open(mode);
    d = new QZipWriterPrivate(file, true);
    d->lastStatus = Status(QZipPrivate::openStatus(*file, StatusWriteFailed));
    if (d->lastStatus != StatusOk)
        d->error = tr("The archive cannot be opened for writing: %1").arg(file->errorString());
}

QZipWriter::QZipWriter(QIODevice *device) : d(new QZipWriterPrivate(device, false)) {}

QZipWriter::~QZipWriter()
{
    finish();
    delete d;
}

QIODevice *QZipWriter::targetDevice() const
{
    return d->archiveDevice;
}

bool QZipWriter::canWrite() const
{
    return d->archiveDevice->isWritable();
}

bool QZipWriter::archiveExists() const
{
    return d->archiveExists();
}

QZipWriter::Status QZipWriter::writerStatus() const
{
    // Entries still under way can yet fail.
    d->writePending(QZipWriterPrivate::Everything);
    return d->lastStatus;
}

QString QZipWriter::errorString() const
{
    d->writePending(QZipWriterPrivate::Everything);
    return d->error;
}

void QZipWriter::setStopFlag(const std::atomic<bool> *stop)
{
    d->stopFlag = stop;
}

void QZipWriter::setCompressing(CompressionPolicy policy)
{
    d->compressPolicy = policy;
}

QZipWriter::CompressionPolicy QZipWriter::compressing() const
{
    return d->compressPolicy;
}

void QZipWriter::setNewEntryPermissions(QFile::Permissions permissions)
{
    d->entryRights = permissions;
}

QFile::Permissions QZipWriter::newEntryPermissions() const
{
    return d->entryRights;
}

void QZipWriter::addFileFromBytes(const QString &fileName, const QByteArray &data)
{
    QBuffer source;
    source.setData(data);
    source.open(QIODevice::ReadOnly);
    d->addEntry(QZipWriterPrivate::FileEntry, QDir::fromNativeSeparators(fileName), &source);
}

void QZipWriter::addFileFromDevice(const QString &fileName, QIODevice *device)
{
    auto itself = [&] {
        qWarning("QZip: the archive cannot hold itself, skipping \"%s\"", qUtf8Printable(fileName));
        d->fail(StatusOtherFailure, tr("The archive cannot hold itself (%1).").arg(fileName));
    };
    if (device == d->archiveDevice) {
        itself();
        return;
    }
    bool openedHere = false;
    if (!(device->openMode() & QIODevice::ReadOnly)) {
        if (!device->open(QIODevice::ReadOnly)) {
            d->fail(StatusOpenFailed, tr("%1 cannot be read: %2").arg(fileName, device->errorString()));
            return;
        }
        openedHere = true;
    }
    if (d->isArchiveItself(device)) {
        itself();
    } else {
        d->addEntry(QZipWriterPrivate::FileEntry, QDir::fromNativeSeparators(fileName), device);
    }
    if (openedHere)
        device->close();
}

void QZipWriter::addDirectoryEntry(const QString &dirName)
{
    QString name = QDir::fromNativeSeparators(dirName);
    if (!name.endsWith(QLatin1Char('/')))
        name.append(QLatin1Char('/'));
    QBuffer empty;
    empty.open(QIODevice::ReadOnly);
    d->addEntry(QZipWriterPrivate::FolderEntry, name, &empty);
}

void QZipWriter::addLinkEntry(const QString &fileName, const QString &destination)
{
    QBuffer target;
    target.setData(QFile::encodeName(destination));
    target.open(QIODevice::ReadOnly);
    d->addEntry(QZipWriterPrivate::LinkEntry, QDir::fromNativeSeparators(fileName), &target);
}

void QZipWriter::finish()
{
    QIODevice *device = d->archiveDevice;
    if (d->finished || !device->isOpen() || !(device->openMode() & QIODevice::WriteOnly)) {
        d->closeDevice();
        return;
    }
    d->finished = true;
    d->writePending(QZipWriterPrivate::Everything);
    d->pool.reset();
    if (d->seekToDirectoryOffset()) {
        qint64 directorySize = 0;
        bool written = true;
        for (const ZipEntryHeader &entry : qAsConst(d->entryHeaders)) {
            written = d->writeAll(reinterpret_cast<const char *>(entry.header), CentralHeaderSize)
                && d->writeAll(entry.name.constData(), entry.name.size())
                && d->writeAll(entry.extraField.constData(), entry.extraField.size())
                && d->writeAll(entry.fileComment.constData(), entry.fileComment.size());
            if (!written)
                break;
            directorySize += CentralHeaderSize + entry.name.size() + entry.extraField.size()
                + entry.fileComment.size();
        }
        if (written && directorySize > MaxZipOffset) {
            qWarning("QZip: the central directory would reach 4 GiB, which the format cannot address");
            d->fail(StatusOtherFailure, tr("The archive's directory would reach 4 GiB, more than a zip archive can hold."));
            written = false;
        }
        if (written) {
            uchar end[EndRecordSize] = {};
            writeLe32(end, EndSignature);
            writeLe16(end + 8, quint16(d->entryHeaders.size()));
            writeLe16(end + EndTotalEntries, quint16(d->entryHeaders.size()));
            writeLe32(end + EndDirectorySize, quint32(directorySize));
            writeLe32(end + EndDirectoryOffset, d->directoryOffset);
            writeLe16(end + EndCommentLength, quint16(d->archiveComment.size()));
            if (d->writeAll(reinterpret_cast<const char *>(end), EndRecordSize)
                && d->writeAll(d->archiveComment.constData(), d->archiveComment.size()))
                d->cutTail();
        }
    }
    // Buffered bytes reach the disk only now; a full disk shows here.
    if (auto *file = qobject_cast<QFileDevice *>(device)) {
        if (!file->flush()) {
            qWarning("QZip: writing the archive failed: %s", qUtf8Printable(file->errorString()));
            d->fail(StatusWriteFailed, tr("Writing the archive failed: %1").arg(file->errorString()));
        }
    }
    d->closeDevice();
}

} // namespace Quillary
