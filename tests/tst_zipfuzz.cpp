/*
 * Runs the two fuzz targets as ordinary tests: the reader target over every archive in the shared
 * corpus and over 3000 mutated archives, and the write-then-read target over 2000 random inputs.
 * initTestCase fills the seed list that mutatedArchives draws from, so it must run first. Fixed
 * generator seeds make every run repeat the same inputs. Every call must return 0.
 */
#include "coretestmain.h"

// The fuzz targets, driven without libFuzzer: over the hostile corpus and a
// bounded run of mutated archives, so every build exercises them briefly.
#define QUILLARY_FUZZ_NO_ENTRY
#include "fuzz/zipreader_fuzzer.cpp"
#include "fuzz/zipwriteread_fuzzer.cpp"

#include "ziptestutil.h"

#include <QRandomGenerator>

using Quillary::QZipWriter;

using namespace ZipTest;

namespace {

int runReader(const QByteArray &bytes)
{
    // Hands the target the array's own bytes and length; the target's result is what every test
    // compares with 0.
    return fuzzZipReader(reinterpret_cast<const uint8_t *>(bytes.constData()), size_t(bytes.size()));
}

// Applies 1 to 8 random edits, each at a position below the current size: flip one bit, set one
// byte, set up to four bytes to 0xFF, cut the array at that position, or insert 0 to 15 copies of
// one random byte. A cut can empty the array, which ends the loop early.
QByteArray mutate(QByteArray bytes, QRandomGenerator &gen)
{
    const int steps = 1 + int(gen.bounded(8));
    for (int s = 0; s < steps && !bytes.isEmpty(); ++s) {
        const int at = int(gen.bounded(bytes.size()));
        switch (gen.bounded(5)) {
        case 0:
            bytes[at] = char(bytes.at(at) ^ (1 << gen.bounded(8)));
            break;
        case 1:
            bytes[at] = char(gen.bounded(256));
            break;
        case 2: // a field set to its largest value
            // Clipped at the end: with 10 bytes and at = 8, only bytes 8 and 9 change.
            for (int i = at; i < qMin(at + 4, bytes.size()); ++i)
                bytes[i] = char(0xFF);
            break;
        case 3:
            bytes.truncate(at);
            break;
        default:
            bytes.insert(at, QByteArray(int(gen.bounded(16)), char(gen.bounded(256))));
            break;
        }
    }
    return bytes;
}

} // namespace

class TestZipFuzz : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void corpus();
    void mutatedArchives();
    void writeThenRead();

private:
    QList<QByteArray> seeds;
};

void TestZipFuzz::initTestCase()
{
    seeds.append(makeArchive([](QZipWriter &w) {
        w.setCompressing(QZipWriter::CompressAuto);
        w.addDirectoryEntry(QStringLiteral("dir"));
        w.addFileFromBytes(QStringLiteral("dir/text.txt"), textBytes(3000));
        w.addFileFromBytes(QStringLiteral("small"), "tiny");
        w.addLinkEntry(QStringLiteral("dir/link"), QStringLiteral("text.txt"));
        w.addFileFromBytes(QStringLiteral("random"), randomBytes(500));
    }));
    const QString dir = QStringLiteral(QUILLARY_SOURCE_DIR "/../shared/zip-corpus");
    for (const QString &name : QDir(dir).entryList(QStringList { "*.zip" }, QDir::Files, QDir::Name)) {
        const QByteArray bytes = read(dir + QLatin1Char('/') + name);
        // Larger corpus files are left out of the seeds, which bounds the size of each mutated
        // input; the built archive is a seed even when the corpus folder is absent.
        if (bytes.size() < 256 * 1024)
            seeds.append(bytes);
    }
}

void TestZipFuzz::corpus()
{
    const QString dir = QStringLiteral(QUILLARY_SOURCE_DIR "/../shared/zip-corpus");
    if (!QFileInfo(dir).isDir())
        QSKIP("the hostile archive corpus ../shared/zip-corpus is not there");
    for (const QString &name : QDir(dir).entryList(QStringList { "*.zip" }, QDir::Files, QDir::Name))
        QCOMPARE(runReader(read(dir + QLatin1Char('/') + name)), 0);
}

void TestZipFuzz::mutatedArchives()
{
    // A fixed seed makes the 3000 seed picks and edits the same on every run, so a failure can be
    // repeated.
    QRandomGenerator gen(20261210);
    for (int i = 0; i < 3000; ++i)
        QCOMPARE(runReader(mutate(seeds.at(int(gen.bounded(seeds.size()))), gen)), 0);
}

void TestZipFuzz::writeThenRead()
{
    QRandomGenerator gen(42);
    for (int i = 0; i < 2000; ++i) {
        // Lengths from 0 to 599 bytes, filled byte by byte from a fixed seed.
        QByteArray input(int(gen.bounded(600)), Qt::Uninitialized);
        for (char &c : input)
            c = char(gen.bounded(256));
        QCOMPARE(fuzzZipWriteRead(reinterpret_cast<const uint8_t *>(input.constData()), size_t(input.size())), 0);
    }
}

QUILLARY_CORE_TEST_MAIN(TestZipFuzz)
#include "tst_zipfuzz.moc"
