// Fuzz target: the input describes entries; what the writer makes of them
// the reader must give back unchanged.

#include <QBuffer>
#include <QByteArray>
#include <QFile>
#include <QString>
#include <QtGlobal>

#include <cstdint>
#include <cstdlib>

#include "qzip_p.h"
#include "qzipreader.h"
#include "qzipwriter.h"

using Quillary::QZipReader;
using Quillary::QZipWriter;
using Quillary::rightsToUnixMode;
using Quillary::unixModeToRights;

namespace {

// Drops every Qt message, so the writer's and reader's warnings do not flood the fuzzer's output.
void quietWriter(QtMsgType, const QMessageLogContext &, const QString &) {}

// Reads the fuzz input front to back. Past its end, byte() yields 0 and bytes() yields fewer bytes
// or none, so input of any length parses into a plan.
struct Input
{
    const uint8_t *data;
    size_t size;
    size_t at = 0;

    bool atEnd() const { return at >= size; }
    uint byte() { return at < size ? data[at++] : 0; }
    QByteArray bytes(size_t n)
    {
        // Clamps n to the bytes left, and to 0 once at has passed size. For example, size 10, at 7
        // and n 5 gives 3.
        n = qMin(n, size - qMin(at, size));
        QByteArray b(reinterpret_cast<const char *>(data + at), int(n));
        at += n;
        return b;
    }
};

// What one entry must read back as: a folder's content is empty, and a link's content is its
// target in file-name encoding.
struct Planned
{
    int kind; // 0 file, 1 folder, 2 link
    QString name;
    QByteArray content;
    QFile::Permissions rights;
};

} // namespace

int fuzzZipWriteRead(const uint8_t *data, size_t size)
{
    // Being static, the quiet handler is installed on the first call only.
    static const QtMessageHandler previous = qInstallMessageHandler(quietWriter);
    Q_UNUSED(previous)
    Input in { data, size };
    QList<Planned> plan;
    QBuffer buffer;
    buffer.open(QIODevice::WriteOnly);
    {
        QZipWriter writer(&buffer);
        // One byte picks one of three compression policies.
        writer.setCompressing(QZipWriter::CompressionPolicy(in.byte() % 3));
        // At most 64 entries; the plan also ends when the input runs out.
        while (!in.atEnd() && plan.size() < 64) {
            Planned p;
            p.kind = int(in.byte() % 3);
            // Two bytes give the rights, masked to the bits of 0x7777.
            p.rights = QFile::Permissions(in.byte() << 8 | in.byte()) & QFile::Permissions(0x7777);
            // A name is 0 to 39 bytes of UTF-8.
            p.name = QString::fromUtf8(in.bytes(in.byte() % 40));
            // The content length comes from two bytes, so it is at most 65535, then clamped to
            // what input is left.
            const size_t length = in.byte() | (in.byte() << 8);
            p.content = in.bytes(length);
            writer.setNewEntryPermissions(p.rights);
            if (p.kind == 0) {
                writer.addFileFromBytes(p.name, p.content);
            } else if (p.kind == 1) {
                writer.addDirectoryEntry(p.name);
                p.content.clear();
            } else {
                const QString target = QString::fromUtf8(p.content);
                writer.addLinkEntry(p.name, target);
                // The expected content is the target re-encoded, since decoding the raw bytes as
                // UTF-8 can replace invalid sequences.
                p.content = QFile::encodeName(target);
            }
            plan.append(p);
        }
        // The writer is scoped so it is finished and gone before its buffer's bytes are read back.
        writer.finish();
        if (writer.writerStatus() != QZipWriter::StatusOk)
            abort();
    }

    QBuffer archive;
    archive.setData(buffer.data());
    QZipReader reader(&archive);
    if (reader.entryCount() != plan.size())
        abort();
    for (int i = 0; i < plan.size(); ++i) {
        const Planned &p = plan.at(i);
        const QZipReader::FileInfo info = reader.entryAt(i);
        if (bool(info.isRegularFile) != (p.kind == 0) || bool(info.isFolder) != (p.kind == 1)
            || bool(info.isLink) != (p.kind == 2))
            abort();
        // The rights are compared with the planned rights after the same trip to a Unix mode and
        // back, so only what that mapping keeps is required.
        if (info.accessRights != unixModeToRights(rightsToUnixMode(p.rights)))
            abort();
        if (info.byteSize != p.content.size() || !info.modifiedAt.isValid())
            abort();
        // fileData finds the first entry of a cleaned name.
        int first = 0;
        // Finds the first entry with this path. The loop stops at i at the latest, since entry i
        // matches itself.
        while (reader.entryAt(first).entryPath != info.entryPath)
            ++first;
        // With duplicate names, the expected bytes are those of the earliest planned entry of that
        // path.
        if (reader.fileData(info.entryPath) != plan.at(first).content)
            abort();
    }
    return 0;
}

#ifndef QUILLARY_FUZZ_NO_ENTRY
// The libFuzzer entry point, left out when QUILLARY_FUZZ_NO_ENTRY is defined so another main can
// call fuzzZipWriteRead.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    return fuzzZipWriteRead(data, size);
}
#endif
