/*
 * Tests the Bridge's zip and unzip calls end to end in a fresh temporary folder per test. They
 * check the entry names and rights written and that a second zip replaces the archive. They check
 * the refusal of empty, missing, self-targeting and unwritable paths, that a failed zip keeps the
 * old archive byte for byte, and that link chains in an archive cannot reach outside the
 * destination. init makes a new QTemporaryDir and cleanup deletes it, while the Bridge member is
 * shared by all tests. In the two long tests, CompressorGate hooks the deflate allocator so a zip
 * pauses at its first compressor, and Ticker, a timer on the test's thread, records the gaps
 * between its ticks and decides from its onTick callback when to release the gate.
 */
#include "testmain.h"

#include "bridge.h"
#include "qzip_p.h"
#include "qzipreader.h"
#include "qzipwriter.h"
#include "filesizecap.h"
#include "testpipe.h"
#include "ziptestutil.h"

#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QMutex>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QTimer>
#include <QWaitCondition>

#include <cstdlib>
#include <ctime>

using Quillary::QZipReader;
using Quillary::QZipWriter;

using namespace ZipTest;

namespace {

// Holds the zip's compressors at their first allocation until the test lets
// them go: the zip cannot end before the test has seen what happens while it
// runs, however fast the machine. A zip that held the window's thread would
// keep the window's timer from letting them go, and the gate gives up after
// its deadline, which the test then reports.
class CompressorGate
{
public:
    // Installs allocate as the deflate allocator and points the single static instance at this
    // gate, so only one gate may exist at a time; holding starts true, so the first allocation
    // after construction waits.
    CompressorGate()
    {
        instance = this;
        Quillary::qzipDeflateAllocator = &CompressorGate::allocate;
    }
    // Releases before unhooking, so a compressor still waiting wakes and gets its memory before
    // the allocator is reset.
    ~CompressorGate()
    {
        release();
        Quillary::qzipDeflateAllocator = nullptr;
        instance = nullptr;
    }
    // Safe to call any number of times; the tests release from onTick, again after the zip
    // returns, and once more in the destructor, and each later call only repeats the same state.
    void release()
    {
        QMutexLocker lock(&mutex);
        holding = false;
        changed.wakeAll();
    }
    bool reached() const { return wasReached; }
    bool timedOut() const { return gaveUp; }

private:
    // Runs on whatever thread allocates compressor memory. Each call first marks the gate reached,
    // then waits while holding is true, up to 20000 ms. Once holding is cleared, by release or by
    // the deadline, later allocations pass at once. The memory itself comes zeroed from calloc.
    static void *allocate(void *, unsigned items, unsigned size)
    {
        CompressorGate *gate = instance;
        QMutexLocker lock(&gate->mutex);
        gate->wasReached = true;
        QDeadlineTimer deadline(20000);
        // The loop rechecks holding after each wake, so a spurious wakeup does not let the
        // compressor through early.
        while (gate->holding && !deadline.hasExpired())
            gate->changed.wait(&gate->mutex, deadline);
        // On timeout the gate opens for good and records it, so the zip can finish and the test
        // can fail on timedOut instead of hanging.
        if (gate->holding) {
            gate->gaveUp = true;
            gate->holding = false;
        }
        return std::calloc(items, size);
    }

    static CompressorGate *instance;
    QMutex mutex;
    QWaitCondition changed;
    bool holding = true;
    // Atomic because the allocator sets these on the zip's thread while the test reads them from
    // its own.
    std::atomic<bool> wasReached { false };
    std::atomic<bool> gaveUp { false };
};

CompressorGate *CompressorGate::instance = nullptr;

// CPU time the calling thread has used, in nanoseconds; for example 2 s and 500000 ns give
// 2000500000.
qint64 threadCpuNs()
{
    timespec t {};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return qint64(t.tv_sec) * 1000000000 + t.tv_nsec;
}

// A timer of the window's thread and the gaps between its ticks, each with
// the time the thread itself ran in it.
struct Ticker
{
    // One interval between ticks: wall-clock milliseconds and the milliseconds of CPU the thread
    // itself used in it.
    struct Gap
    {
        qint64 wallMs;
        qint64 cpuMs;
    };
    QTimer timer;
    QElapsedTimer clock;
    qint64 lastWall = 0;
    qint64 lastCpu = 0;
    int ticks = 0;
    QList<Gap> gaps;
    std::function<void(int)> onTick;

    Ticker()
    {
        // A precise 20 ms timer, so when nothing holds the thread, each gap comes out near 20 ms.
        timer.setTimerType(Qt::PreciseTimer);
        timer.setInterval(20);
        QObject::connect(&timer, &QTimer::timeout, [this]() {
            const qint64 wall = clock.elapsed();
            const qint64 cpu = threadCpuNs();
            // CPU nanoseconds are cut down to whole milliseconds; a gap of 250 ms wall time with 3
            // ms CPU time is the machine's, not the thread's.
            gaps.append({ wall - lastWall, (cpu - lastCpu) / 1000000 });
            lastWall = wall;
            lastCpu = cpu;
            if (onTick)
                onTick(++ticks);
        });
    }
    // lastWall stays 0 because the clock starts here, and lastCpu is sampled now, so the first gap
    // measures only time since start.
    void start()
    {
        clock.start();
        lastCpu = threadCpuNs();
        timer.start();
    }
    // The longest gap, and whether the thread was busy in any gap over the
    // limit: a gap in which the thread itself ran for more than half the limit
    // was the program's doing; one in which it hardly ran was the machine's
    // (other processes had the cores), and is only counted.
    qint64 longest() const
    {
        qint64 most = 0;
        for (const Gap &gap : gaps)
            most = qMax(most, gap.wallMs);
        return most;
    }
    // With limit 200, a gap is listed only if it took over 200 ms and the thread ran over 100 ms
    // in it; 300 ms with 150 ms CPU is listed, while 300 ms with 10 ms CPU is not.
    QString busyGaps(qint64 limitMs) const
    {
        QStringList busy;
        for (const Gap &gap : gaps) {
            if (gap.wallMs > limitMs && gap.cpuMs > limitMs / 2)
                busy.append(QStringLiteral("%1 ms (busy %2 ms)").arg(gap.wallMs).arg(gap.cpuMs));
        }
        return busy.join(QStringLiteral(", "));
    }
};

// About 300 MB in 30 files: text that deflates quickly and bytes that do not.
bool makeLargeTree(const QString &site, qint64 *total)
{
    // The fixed seed makes every run write the same random bytes.
    QRandomGenerator random(300);
    *total = 0;
    // Files 0, 3, ... 27 are 10 random MiB each; the other twenty are text of 10 MiB minus their
    // index. The total is 30 × 10485760 − 300 + 18 = 314572518 bytes.
    for (int i = 0; i < 30; ++i) {
        QByteArray bytes;
        if (i % 3 == 0) {
            bytes.resize(10 * 1024 * 1024);
            // fillRange counts 32-bit words, so a quarter of the byte size fills the whole buffer.
            random.fillRange(reinterpret_cast<quint32 *>(bytes.data()), bytes.size() / 4);
        } else {
            bytes = textBytes(10 * 1024 * 1024 - i);
        }
        // Names are zero-padded to two digits, part00 to part29.
        if (!write(site + QStringLiteral("/media/part%1.bin").arg(i, 2, 10, QLatin1Char('0')), bytes))
            return false;
        *total += bytes.size();
    }
    const QByteArray page("<html>large</html>");
    *total += page.size();
    return write(site + QStringLiteral("/index.html"), page);
}

} // namespace

class TestZipBridge : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();
    void emptyArguments_data();
    void emptyArguments();
    void emptyFolder();
    void siteRoundTrip();
    void zipTwiceReplaces();
    void singleFile();
    void archiveInsideSource();
    void fileZippedOntoItselfIsKept();
    void unzipFailures_data();
    void unzipFailures();
    void unzipWithoutFolderEntries();
    void zipFailsOnUnwritableArchive_data();
    void zipFailsOnUnwritableArchive();
    void failedZipKeepsTheOldArchive();
    void readOnlyFolderKeepsTheOldArchive();
    void zipOfMissingSource();
    void windowTicksThroughLargeZip_data();
    void windowTicksThroughLargeZip();
    void secondArchiveCallIsRefused();
    void linkChains_data();
    void linkChains();

private:
    // One Bridge serves every test, so each test relies on the previous call having left no error
    // or busy state behind.
    Bridge bridge;
    QTemporaryDir *work = nullptr;
    QString root;
};

void TestZipBridge::cleanup()
{
    delete work;
    work = nullptr;
}

void TestZipBridge::init()
{
    // Deletes any folder left behind, so each row of a data-driven test starts from an empty one.
    delete work;
    work = new QTemporaryDir;
    root = work->path();
}

void TestZipBridge::emptyArguments_data()
{
    QTest::addColumn<bool>("unzipping");
    QTest::addColumn<QString>("first");
    QTest::addColumn<QString>("second");
    QTest::newRow("unzip, no destination") << true << "a.zip" << "";
    QTest::newRow("unzip, no archive") << true << "" << "out";
    QTest::newRow("zip, no archive") << false << "src" << "";
    QTest::newRow("zip, no source") << false << "" << "out/a.zip";
}

void TestZipBridge::emptyArguments()
{
    QFETCH(bool, unzipping);
    QFETCH(QString, first);
    QFETCH(QString, second);
    // An empty argument stays empty instead of becoming root plus a slash, so the bridge sees a
    // truly missing path.
    const auto at = [this](const QString &p) { return p.isEmpty() ? p : root + QLatin1Char('/') + p; };
    QVERIFY(write(root + QStringLiteral("/src/f"), "x"));
    // A real archive and source are made first, so the listing has content that a wrongly accepted
    // call could change.
    QVERIFY(bridge.zip(root + QStringLiteral("/src"), root + QStringLiteral("/a.zip")));
    const QStringList before = treeOf(root);
    // Whichever call the row picks must fail and leave every file and folder under root as it was.
    QVERIFY(!(unzipping ? bridge.unzip(at(first), at(second)) : bridge.zip(at(first), at(second))));
    QCOMPARE(treeOf(root), before);
}

void TestZipBridge::emptyFolder()
{
    QVERIFY(QDir().mkpath(root + QStringLiteral("/empty")));
    const QString archive = root + QStringLiteral("/out/empty.zip");
    QVERIFY(bridge.zip(root + QStringLiteral("/empty"), archive));
    // An archive without entries is only the 22-byte end-of-central-directory record.
    QCOMPARE(QFileInfo(archive).size(), qint64(22));
    QVERIFY(bridge.unzip(archive, root + QStringLiteral("/unpacked")));
    QCOMPARE(treeOf(root + QStringLiteral("/unpacked")), QStringList());
}

void TestZipBridge::siteRoundTrip()
{
    const QString site = root + QStringLiteral("/site");
    QVERIFY(write(site + QStringLiteral("/index.html"), "<html></html>"));
    QVERIFY(write(site + QStringLiteral("/assets/style.css"), QByteArray(5000, 'c')));
    QVERIFY(write(site + QStringLiteral("/assets/img/logo.png"), QByteArray(100, '\x89')));
    QVERIFY(write(site + QStringLiteral("/.hidden"), "not packed"));
    QVERIFY(QDir().mkpath(site + QStringLiteral("/emptydir")));
    // assets gets owner read, write and execute, and group read and execute, so the folder entry's
    // stored rights can be checked.
    QVERIFY(QFile::setPermissions(site + QStringLiteral("/assets"),
                                  QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner | QFile::ReadGroup
                                      | QFile::ExeGroup));
    const QString archive = root + QStringLiteral("/site.zip");
    QVERIFY(bridge.zip(site, archive));

    QZipReader reader(archive);
    QStringList names;
    for (const QZipReader::FileInfo &info : reader.listEntries()) {
        names.append(info.entryPath);
        if (info.isFolder)
            QCOMPARE(int(info.accessRights) & 0x7077, 0x7051);
    }
    names.sort();
    // Names carry the source folder's own name as their first part; the root folder has no entry
    // of its own, and the hidden file is absent.
    QCOMPARE(names, QStringList({ "site/assets", "site/assets/img", "site/assets/img/logo.png",
                                  "site/assets/style.css", "site/emptydir", "site/index.html" }));
    // A file carries the rights of the folder that holds it.
    for (const QZipReader::FileInfo &info : reader.listEntries()) {
        if (info.entryPath == QLatin1String("site/assets/style.css"))
            QCOMPARE(int(info.accessRights) & 0x7077, 0x7050);
    }

    const QString out = root + QStringLiteral("/out");
    QVERIFY(bridge.unzip(archive, out));
    QCOMPARE(read(out + QStringLiteral("/site/index.html")), QByteArray("<html></html>"));
    QCOMPARE(read(out + QStringLiteral("/site/assets/style.css")), QByteArray(5000, 'c'));
    QCOMPARE(read(out + QStringLiteral("/site/assets/img/logo.png")), QByteArray(100, '\x89'));
    QVERIFY(QFileInfo(out + QStringLiteral("/site/emptydir")).isDir());
    // Dot-files are left out when zipping, so they cannot appear after unpacking either.
    QVERIFY(!QFileInfo::exists(out + QStringLiteral("/site/.hidden")));
}

void TestZipBridge::zipTwiceReplaces()
{
    const QString archive = root + QStringLiteral("/a.zip");
    QVERIFY(write(root + QStringLiteral("/one/a.txt"), QByteArray(10000, 'a')));
    QVERIFY(write(root + QStringLiteral("/two/b.txt"), "b"));
    QVERIFY(bridge.zip(root + QStringLiteral("/one"), archive));
    QVERIFY(bridge.zip(root + QStringLiteral("/two"), archive));
    QZipReader reader(archive);
    // The second zip replaced the archive, so nothing from the first source remains.
    QCOMPARE(reader.entryCount(), 1);
    QCOMPARE(reader.entryAt(0).entryPath, QStringLiteral("two/b.txt"));
}

void TestZipBridge::singleFile()
{
    QVERIFY(write(root + QStringLiteral("/deep/down/note.txt"), "a note"));
    const QString archive = root + QStringLiteral("/note.zip");
    QVERIFY(bridge.zip(root + QStringLiteral("/deep/down/note.txt"), archive));
    QZipReader reader(archive);
    QCOMPARE(reader.entryCount(), 1);
    // A single file is stored under its bare name, without its folder path.
    QCOMPARE(reader.entryAt(0).entryPath, QStringLiteral("note.txt"));
    // Within the mask only owner read and write are set: no execute bit and no group or other
    // bits.
    QCOMPARE(int(reader.entryAt(0).accessRights) & 0x7077, 0x6000);
    QCOMPARE(reader.fileData(QStringLiteral("note.txt")), QByteArray("a note"));
}

void TestZipBridge::archiveInsideSource()
{
    QVERIFY(write(root + QStringLiteral("/site/index.html"), "page"));
    const QString archive = root + QStringLiteral("/site/site.zip");
    QVERIFY(bridge.zip(root + QStringLiteral("/site"), archive));
    // Again, now that an older archive lies there as well.
    QVERIFY(bridge.zip(root + QStringLiteral("/site"), archive));
    QZipReader reader(archive);
    QStringList names;
    for (const QZipReader::FileInfo &info : reader.listEntries())
        names.append(info.entryPath);
    QCOMPARE(names, QStringList { "site/index.html" });
}

void TestZipBridge::fileZippedOntoItselfIsKept()
{
    const QString note = root + QStringLiteral("/note.txt");
    QVERIFY(write(note, "a note"));
    QVERIFY(QFile::link(note, root + QStringLiteral("/link.zip")));
    // The archive is the note itself or a link to it; both must be refused before anything is
    // written over the source.
    for (const QString &archive : { note, root + QStringLiteral("/link.zip") }) {
        QVERIFY(!bridge.zip(note, archive));
        QCOMPARE(read(note), QByteArray("a note"));
    }
}

void TestZipBridge::unzipFailures_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QString>("warning");
    QTest::newRow("missing") << QByteArray() << QString();
    QTest::newRow("not a zip") << QByteArray("plain text, no archive") << "QZip: not a zip file!";
}

void TestZipBridge::unzipFailures()
{
    QFETCH(QByteArray, bytes);
    QFETCH(QString, warning);
    const QString archive = root + QStringLiteral("/package.zip");
    // The "missing" row writes nothing, so the archive does not exist; only the bad-content row
    // expects the reader's warning.
    if (!bytes.isEmpty())
        QVERIFY(write(archive, bytes));
    if (!warning.isEmpty())
        QTest::ignoreMessage(QtWarningMsg, qPrintable(warning));
    QVERIFY(!bridge.unzip(archive, root + QStringLiteral("/out")));
    // A failed unzip leaves nothing under the destination.
    QCOMPARE(treeOf(root + QStringLiteral("/out")), QStringList());
}

void TestZipBridge::unzipWithoutFolderEntries()
{
    const QString archive = root + QStringLiteral("/addon.zip");
    // Entries carry no folder entries, so unzip must create params.json's siblings and js/main
    // itself from the file paths.
    QVERIFY(write(archive, makeArchive([](QZipWriter &w) {
        w.addFileFromBytes(QStringLiteral("params.json"), "{}");
        w.addFileFromBytes(QStringLiteral("js/main/addon.js"), "run();");
    })));
    QVERIFY(bridge.unzip(archive, root + QStringLiteral("/tmp/addon")));
    QCOMPARE(read(root + QStringLiteral("/tmp/addon/params.json")), QByteArray("{}"));
    QCOMPARE(read(root + QStringLiteral("/tmp/addon/js/main/addon.js")), QByteArray("run();"));
}

void TestZipBridge::zipFailsOnUnwritableArchive_data()
{
    QTest::addColumn<QString>("target");
    QTest::newRow("a folder") << "folder";
    QTest::newRow("a device") << "device";
    QTest::newRow("a named pipe") << "pipe";
}

void TestZipBridge::zipFailsOnUnwritableArchive()
{
    QFETCH(QString, target);
    QVERIFY(write(root + QStringLiteral("/src/f"), "x"));
    QString archive = root + QStringLiteral("/taken.zip");
    int reader = -1;
    if (target == QLatin1String("folder")) {
        QVERIFY(QDir().mkpath(archive));
    } else if (target == QLatin1String("device")) {
        // /dev/full accepts an open but fails every write, so the zip fails while writing, not at
        // open.
        if (!QFileInfo::exists(QStringLiteral("/dev/full")))
            QFAIL("/dev/full is needed to show write failures");
        archive = QStringLiteral("/dev/full");
    } else {
        QVERIFY(TestPipe::make(archive));
        // A reader is there, so a writer that opened the pipe would not hang but be seen.
        reader = ::open(QFile::encodeName(archive).constData(), O_RDONLY | O_NONBLOCK);
        QVERIFY(reader >= 0);
    }
    const QFileInfo before(archive);
    QVERIFY(!bridge.zip(root + QStringLiteral("/src"), archive));
    const QFileInfo after(archive);
    // The target keeps its kind, and no regular file replaced it.
    QCOMPARE(after.isDir(), before.isDir());
    QCOMPARE(after.isFile(), false);
    if (reader >= 0) {
        char byte = 0;
        // Zero means end of file: no bytes arrived and no writer still holds the pipe open.
        QCOMPARE(::read(reader, &byte, 1), ssize_t(0));
        ::close(reader);
    }
    // For the device row no taken.zip exists under root, so the listing would differ; the other
    // rows must leave no temporary files beside it.
    if (target != QLatin1String("device"))
        QCOMPARE(treeOf(root), QStringList({ "src", "src/f", "taken.zip" }));
}

void TestZipBridge::failedZipKeepsTheOldArchive()
{
    const QString archive = root + QStringLiteral("/site.zip");
    QVERIFY(write(root + QStringLiteral("/site/index.html"), "old page"));
    QVERIFY(bridge.zip(root + QStringLiteral("/site"), archive));
    const QByteArray old = read(archive);
    QVERIFY(write(root + QStringLiteral("/site/index.html"), "new page"));
    // Random bytes hardly deflate, so 3 MiB cannot fit under the 1 MiB cap below.
    QVERIFY(write(root + QStringLiteral("/site/big.bin"), randomBytes(3 * 1024 * 1024)));
    {
        // As a full disk would: the archive cannot grow past 1 MiB.
        FileSizeCap cap(1024 * 1024);
        QVERIFY(cap.active);
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("^QZip: writing the archive failed")));
        // The cap lasts only for this block, so the checks after it and the unzip run without it.
        QVERIFY(!bridge.zip(root + QStringLiteral("/site"), archive));
    }
    QCOMPARE(read(archive), old);
    // No partial or temporary file is left beside the archive.
    QCOMPARE(treeOf(root), QStringList({ "site", "site.zip", "site/big.bin", "site/index.html" }));
    // Unpacking it still gives the former site.
    QVERIFY(bridge.unzip(archive, root + QStringLiteral("/out")));
    QCOMPARE(read(root + QStringLiteral("/out/site/index.html")), QByteArray("old page"));
}

// The folder refuses new files (no temporary beside the archive): the zip
// fails and the old archive stays as it was, never rewritten in place.
void TestZipBridge::readOnlyFolderKeepsTheOldArchive()
{
    const QString folder = root + QStringLiteral("/out");
    const QString archive = folder + QStringLiteral("/site.zip");
    QVERIFY(write(root + QStringLiteral("/site/index.html"), "old page"));
    QVERIFY(bridge.zip(root + QStringLiteral("/site"), archive));
    const QByteArray old = read(archive);
    QVERIFY(write(root + QStringLiteral("/site/index.html"), "new page"));
    // The archive itself is still writable, so a zip that rewrote it in place would succeed; only
    // a new file in the folder is blocked.
    QVERIFY(QFileInfo(archive).isWritable());
    const QFile::Permissions writable = QFileInfo(folder).permissions();
    QVERIFY(QFile::setPermissions(folder, QFile::ReadOwner | QFile::ExeOwner));
    const bool zipped = bridge.zip(root + QStringLiteral("/site"), archive);
    // Listed before write rights return, and rights are restored before any check, so a failing
    // check cannot leave a folder the cleanup cannot delete.
    const QStringList left = QDir(folder).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden);
    QVERIFY(QFile::setPermissions(folder, writable));
    QVERIFY(!zipped);
    QCOMPARE(read(archive), old);
    QCOMPARE(left, QStringList { "site.zip" });
}

void TestZipBridge::zipOfMissingSource()
{
    const QString archive = root + QStringLiteral("/out/missing.zip");
    QVERIFY(!bridge.zip(root + QStringLiteral("/nothing-here"), archive));
    // The missing source must not leave even an empty archive.
    QVERIFY(!QFileInfo::exists(archive));
}

void TestZipBridge::windowTicksThroughLargeZip_data()
{
    QTest::addColumn<bool>("closing");
    QTest::newRow("zip to its end") << false;
    QTest::newRow("close request during the zip") << true;
}

// A zip of a 300 MB tree runs off the window's thread: the window's timer
// ticks all along, and a close request ends the zip with the old archive whole.
void TestZipBridge::windowTicksThroughLargeZip()
{
    QFETCH(bool, closing);
    const QString site = root + QStringLiteral("/site");
    qint64 size = 0;
    // About 300 MB, so a zip that held the test's thread would stall the timer for far longer than
    // the 200 ms limit below.
    QVERIFY(makeLargeTree(site, &size));
    QVERIFY(size > 300 * 1000 * 1000);
    const QString folder = root + QStringLiteral("/out");
    const QString archive = folder + QStringLiteral("/site.zip");
    QVERIFY(write(root + QStringLiteral("/old/index.html"), "old page"));
    // A fresh Bridge for this test only, not the shared member.
    Bridge bridge;
    QVERIFY(bridge.zip(root + QStringLiteral("/old"), archive));
    const QByteArray old = read(archive);

    // Held until the window's timer has ticked ten times during the zip, and
    // the zip has reached its compressors.
    const int ticksHeld = 10;
    CompressorGate gate;
    Ticker ticker;
    int releasedAt = 0;
    ticker.onTick = [&](int tick) {
        // The gate is released at most once, only from tick 10 on and only after the zip has
        // reached its compressors, so at least ten ticks happen while the zip is known to be under
        // way.
        if (releasedAt > 0 || tick < ticksHeld || !gate.reached())
            return;
        releasedAt = tick;
        // The close request comes before the release, so the zip sees it as soon as it goes on.
        if (closing)
            bridge.prepareToClose();
        gate.release();
    };
    ticker.start();
    const bool zipped = bridge.zip(site, archive);
    ticker.timer.stop();
    // Releases the gate in case no tick ever did, so a compressor still waiting cannot hang the
    // test.
    gate.release();
    bridge.stopQuit();

    QVERIFY(!gate.timedOut());
    QVERIFY(releasedAt >= ticksHeld);
    qInfo() << "ticks during the zip:" << ticker.ticks << "(held for" << releasedAt << ") longest gap:"
            << ticker.longest() << "ms";
    // Only gaps in which the test's own thread was busy fail the test; slow gaps caused by other
    // load are just reported in the log.
    const QString busy = ticker.busyGaps(200);
    QVERIFY2(busy.isEmpty(), qPrintable(QStringLiteral("the window's thread was held: ") + busy));
    QCOMPARE(zipped, !closing);
    // Whether the zip finished or stopped, the folder holds only the archive, with no temporary
    // left.
    QCOMPARE(QDir(folder).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden),
             QStringList { "site.zip" });
    if (closing) {
        QCOMPARE(read(archive), old);
        QVERIFY2(bridge.error().startsWith(QLatin1String("Stopped before the end")), qPrintable(bridge.error()));
        return;
    }
    QVERIFY(bridge.error().isEmpty());
    QZipReader reader(archive);
    // 30 parts, index.html and the site/media folder entry give 32; the site folder itself has no
    // entry.
    QCOMPARE(reader.entryCount(), 32);
    qint64 total = 0;
    for (const QZipReader::FileInfo &info : reader.listEntries())
        total += info.byteSize;
    QCOMPARE(total, size);
    // part01 is text of 10 MiB minus 1, as makeLargeTree wrote it.
    QCOMPARE(reader.fileData(QStringLiteral("site/media/part01.bin")), textBytes(10 * 1024 * 1024 - 1));
}

// Archive work is one of the long calls that run one at a time: a page timer
// that asks for another while a zip waits is told so at once, and the zip
// goes on to its end.
void TestZipBridge::secondArchiveCallIsRefused()
{
    QVERIFY(write(root + QStringLiteral("/site/big.txt"), textBytes(3 * 1024 * 1024)));
    QVERIFY(write(root + QStringLiteral("/other/page.html"), "page"));
    QVERIFY(bridge.zip(root + QStringLiteral("/other"), root + QStringLiteral("/other.zip")));
    CompressorGate gate;
    Ticker ticker;
    bool zippedMeanwhile = true;
    bool unzippedMeanwhile = true;
    QString reason;
    // On the first tick, about 20 ms in, the zip is still held by the gate; both further calls
    // must be refused at once, before the gate opens.
    ticker.onTick = [&](int tick) {
        if (tick != 1)
            return;
        zippedMeanwhile = bridge.zip(root + QStringLiteral("/other"), root + QStringLiteral("/second.zip"));
        unzippedMeanwhile = bridge.unzip(root + QStringLiteral("/other.zip"), root + QStringLiteral("/unpacked"));
        // Read now, because the error is checked again after the main zip, where it must be empty.
        reason = bridge.error();
        // Released even if the compressor has not been reached yet: holding is then already false
        // when it allocates.
        gate.release();
    };
    ticker.start();
    QVERIFY(bridge.zip(root + QStringLiteral("/site"), root + QStringLiteral("/site.zip")));
    ticker.timer.stop();
    QVERIFY(!gate.timedOut());
    QVERIFY(!zippedMeanwhile);
    QVERIFY(!unzippedMeanwhile);
    QCOMPARE(reason, QStringLiteral("An archive is still being made or unpacked. Try again once it has ended."));
    QVERIFY(!QFileInfo::exists(root + QStringLiteral("/second.zip")));
    QVERIFY(!QFileInfo::exists(root + QStringLiteral("/unpacked")));
    // The finished zip leaves no error of its own, and the refusal's message is no longer
    // reported.
    QVERIFY(bridge.error().isEmpty());
    QZipReader reader(root + QStringLiteral("/site.zip"));
    QCOMPARE(reader.fileData(QStringLiteral("site/big.txt")), textBytes(3 * 1024 * 1024));
}

namespace {

struct LinkEntry
{
    QString path;
    QString target;
};

// Joins times copies of text; repeat("../", 3) gives "../../../".
QString repeat(const QString &text, int times)
{
    QString out;
    for (int i = 0; i < times; ++i)
        out += text;
    return out;
}

} // namespace

// Lets QList<LinkEntry> be a column type of QTest data.
Q_DECLARE_METATYPE(QList<LinkEntry>)

void TestZipBridge::linkChains_data()
{
    // Each link alone stays inside by its text; together they lead out. "%S"
    // stands for the path of the secret file outside, without its leading "/".
    QTest::addColumn<QList<LinkEntry>>("links");
    QTest::addColumn<bool>("result");
    QTest::addColumn<QString>("probe");

    QList<LinkEntry> up;
    // The link sits eight folders deep (a to h), and seven "../" plus ".." climb eight levels back
    // to the destination's top.
    up.append(LinkEntry { "a/b/c/d/e/f/g/h/up", repeat("../", 7) + ".." });
    // As text, nine parts less eight ".." leave "a/%S", which looks inside; through the link, "up"
    // is already the top, so eight more levels reach the file system root.
    up.append(LinkEntry { "params.json", "a/b/c/d/e/f/g/h/up/" + repeat("../", 8) + "%S" });
    QTest::newRow("deep link to the top, then up and out") << up << false << "params.json";

    QList<LinkEntry> chain;
    // u0 is the destination; each later link goes one level above the one before, so u13 is
    // thirteen levels up, yet each target "uN/.." reads as "." on its own.
    chain.append(LinkEntry { "u0", "." });
    for (int i = 1; i <= 13; ++i)
        chain.append(LinkEntry { QStringLiteral("u%1").arg(i), QStringLiteral("u%1/..").arg(i - 1) });
    // The root path is five levels deep plus the temporary folder's own depth, so thirteen levels
    // up reach the file system root in the test's normal temporary folder.
    chain.append(LinkEntry { "params.json", "u13/%S" });
    QTest::newRow("thirteen links, each one level up") << chain << false << "params.json";

    QList<LinkEntry> reversed = chain;
    // params.json comes first and u0 last, so an order-dependent check cannot skip links that do
    // not exist yet.
    std::reverse(reversed.begin(), reversed.end());
    QTest::newRow("the same chain, last link first") << reversed << false << "params.json";

    // Chains that stay inside are still made, in whatever order they come.
    QList<LinkEntry> inside;
    inside.append(LinkEntry { "top", "deep/er" });
    inside.append(LinkEntry { "deep/er", "../real" });
    // From deep, "../top" follows top to deep/er and then to real, whose ".." is the destination
    // again, so the path ends at real/file.txt.
    inside.append(LinkEntry { "deep/back", "../top/../real/file.txt" });
    QTest::newRow("chain inside") << inside << true << "deep/back";
}

void TestZipBridge::linkChains()
{
    QFETCH(QList<LinkEntry>, links);
    QFETCH(bool, result);
    QFETCH(QString, probe);
    // The secret file lies in root, outside the destination, which sits five levels below.
    const QString secret = root + QStringLiteral("/secret.txt");
    QVERIFY(write(secret, "secret"));
    const QString archive = root + QStringLiteral("/hostile.zip");
    QVERIFY(write(archive, makeArchive([&](QZipWriter &w) {
        w.addFileFromBytes(QStringLiteral("real/file.txt"), "inside");
        for (const LinkEntry &link : links) {
            QString target = link.target;
            // secret.mid(1) drops the leading "/", so the target stays relative and climbs out
            // only through the links.
            target.replace(QStringLiteral("%S"), secret.mid(1));
            w.addLinkEntry(link.path, target);
        }
        // A file after the links, meant to be written through them.
        w.addFileFromBytes(QStringLiteral("u13") + secret.left(secret.lastIndexOf(QLatin1Char('/')))
                               + QStringLiteral("/written.txt"),
                           "through");
    })));
    // Five levels below root, so a chain has room to climb out of the destination and still stay
    // within the temporary folder.
    const QString out = root + QStringLiteral("/deep/one/two/three/out");
    if (!result)
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("^QZip: refusing entry")));
    QCOMPARE(bridge.unzip(archive, out), result);

    // Nothing outside can be read through what was made, and nothing was written outside.
    const QString probed = out + QLatin1Char('/') + probe;
    if (result) {
        QCOMPARE(read(probed), QByteArray("inside"));
    } else {
        QCOMPARE(read(probed), QByteArray());
        // Whatever was made at the probe either resolves to nothing or resolves inside the
        // destination.
        QVERIFY(QFileInfo(probed).canonicalFilePath().isEmpty()
                || QFileInfo(probed).canonicalFilePath().startsWith(QFileInfo(out).canonicalFilePath()));
    }
    QCOMPARE(read(secret), QByteArray("secret"));
    for (const QString &p : treeOf(root)) {
        // Allowed paths are the secret, the archive, the destination's ancestors (matched as
        // string prefixes of its path) and anything below it.
        QVERIFY2(p == QLatin1String("secret.txt") || p == QLatin1String("hostile.zip")
                     || QStringLiteral("deep/one/two/three/out").startsWith(p)
                     || p.startsWith(QLatin1String("deep/one/two/three/out/")),
                 qPrintable(p));
        const QFileInfo info(root + QLatin1Char('/') + p);
        // Every link that resolves at all must resolve inside the destination.
        if (info.isSymLink() && !info.canonicalFilePath().isEmpty())
            QVERIFY2(info.canonicalFilePath().startsWith(QFileInfo(out).canonicalFilePath()), qPrintable(p));
    }
}

QUILLARY_TEST_MAIN(TestZipBridge)
#include "tst_zipbridge.moc"
