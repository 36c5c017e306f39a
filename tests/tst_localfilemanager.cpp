/*
 * Checks how LocalFileManager publishes into a local folder: how a root becomes a URL, direct and
 * staged writes of bytes, files and pipes, writes that fail part-way, cleanup of part files left
 * by ended runs, the error text and kind, reads back, and refusal of unsafe paths. Each test
 * builds a manager on a fresh temporary folder, calls it, then checks the disk and errorString or
 * errorKind. Staged writes need setBatchedWrites(true) before the puts, then commitWrites to put
 * them in place or discardWrites to drop them.
 */
#include "coretestmain.h"

#include <QFile>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <sys/wait.h>
#include <unistd.h>

#include "filesizecap.h"
#include "localfilemanager.h"
#include "testpipe.h"

// Each slot makes its own temporary folders and manager, so no test sees another's files.
class TestLocalFileManager : public QObject
{
    Q_OBJECT

    static QByteArray readAll(const QString &path)
    {
        QFile f(path);
        // A missing file reads as "<missing>" rather than empty bytes, so it can never pass for an
        // expected empty file.
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<missing>");
    }
    static void write(const QString &path, const QByteArray &bytes)
    {
        QFile f(path);
        // On failure QVERIFY returns only from this helper, but the failure is still recorded
        // against the calling test.
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write(bytes);
    }
    // The failure texts of a commit's results, empty for a file in place.
    static QStringList texts(const QVector<Failure> &results)
    {
        QStringList out;
        for (const Failure &result : results)
            out << result.text;
        return out;
    }
    // Every entry of a folder, hidden ones too.
    static QStringList entries(const QString &path)
    {
        // Hidden is needed for the dot-named staging files to show; sorting by name lets results
        // compare with sorted expected lists.
        return QDir(path).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                                    QDir::Name);
    }

private slots:
    void rootAndUrl_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<QString>("url");
        QTest::newRow("drive url") << "file:///C:/sites/one" << "file:///C:/sites/one/";
        QTest::newRow("drive path") << "C:/sites/one/" << "file:///C:/sites/one/";
        QTest::newRow("unix url") << "file:///srv/site" << "file:///srv/site/";
        QTest::newRow("unix path") << "/srv/site/" << "file:///srv/site/";
        // A relative root is taken against the process's current folder, so the expected URL is
        // built at run time; every expected URL ends in a slash.
        QTest::newRow("relative") << "out" << QUrl::fromLocalFile(QDir::currentPath() + "/out/").toString();
    }
    void rootAndUrl()
    {
        QFETCH(QString, path);
        QFETCH(QString, url);
        QCOMPARE(LocalFileManager(path).url(), url);
    }

    void putdataWritesReplacesAndMakesFolders()
    {
        QTemporaryDir dir;
        LocalFileManager fm(dir.path());
        QVERIFY(fm.putdata("a/b/c.txt", "first"));
        QCOMPARE(readAll(dir.path() + "/a/b/c.txt"), QByteArray("first"));
        // Writing "2" over "first" leaves exactly "2": the old content is replaced, not appended
        // to or overwritten only in part.
        QVERIFY(fm.putdata("a/b/c.txt", "2"));
        QCOMPARE(readAll(dir.path() + "/a/b/c.txt"), QByteArray("2"));
        // Empty data still creates the file, with size 0.
        QVERIFY(fm.putdata("empty", QByteArray()));
        QVERIFY(QFile::exists(dir.path() + "/empty"));
        QCOMPARE(QFileInfo(dir.path() + "/empty").size(), 0);
        QVERIFY(fm.errorString().isEmpty());
    }

    void putdataOverFolderFails()
    {
        // A non-empty folder at the destination can be neither removed nor opened.
        QTemporaryDir dir;
        QVERIFY(QDir().mkpath(dir.path() + "/busy/inner"));
        LocalFileManager fm(dir.path());
        QVERIFY(!fm.putdata("busy", "x"));
        // The text joins the message and the full destination path with <br>.
        QCOMPARE(fm.errorString(), "Can't create file<br>" + dir.path() + "/busy");
    }

    void putfileCopies()
    {
        QTemporaryDir dir, src;
        write(src.path() + "/a.png", "png bytes");
        LocalFileManager fm(dir.path());
        QVERIFY(fm.putfile("img/a.png", src.path() + "/a.png"));
        QCOMPARE(readAll(dir.path() + "/img/a.png"), QByteArray("png bytes"));
        // A source in URL form is accepted with a warning.
        QTest::ignoreMessage(QtDebugMsg, QRegularExpression("^Warning: input file shouldn't be in url format - file:///"));
        QVERIFY(fm.putfile("b.png", "file://" + src.path() + "/a.png"));
        QCOMPARE(readAll(dir.path() + "/b.png"), QByteArray("png bytes"));
    }

    void putfileOntoItselfTouchesNothing()
    {
        QTemporaryDir dir;
        write(dir.path() + "/same.txt", "keep");
        const QDateTime before = QFileInfo(dir.path() + "/same.txt").lastModified();
        LocalFileManager fm(dir.path());
        // The wait puts a rewrite's modification time after `before`, so an equal time shows the
        // file was not touched.
        QTest::qWait(20);
        QVERIFY(fm.putfile("same.txt", dir.path() + "/same.txt"));
        QCOMPARE(readAll(dir.path() + "/same.txt"), QByteArray("keep"));
        QCOMPARE(QFileInfo(dir.path() + "/same.txt").lastModified(), before);
    }

    void putfileSourceErrors()
    {
        QTemporaryDir dir, src;
        LocalFileManager fm(dir.path());
        QVERIFY(!fm.putfile("x", src.path() + "/none.txt"));
        QCOMPARE(fm.errorString(), "File not exists<br>" + src.path() + "/none.txt");
        QVERIFY(QDir().mkpath(src.path() + "/folder"));
        // A folder exists but cannot be opened as a source, which gives a different text from the
        // missing case.
        QVERIFY(!fm.putfile("x", src.path() + "/folder"));
        QCOMPARE(fm.errorString(), "Error open file<br>" + src.path() + "/folder");
        // Neither failure leaves a destination file.
        QVERIFY(!QFile::exists(dir.path() + "/x"));
    }

    // A write the disk refuses half-way (as a full disk does): false with the
    // file named, the published file it was to replace whole, nothing left
    // beside it. Bytes, a copied file and a pipe, written at once or staged.
    void failedWriteKeepsThePublishedFile_data()
    {
        QTest::addColumn<QString>("source");
        QTest::addColumn<bool>("batched");
        // Six rows: three sources, each written directly and staged.
        for (const bool batched : { false, true }) {
            const char *mode = batched ? "staged" : "at once";
            // An empty source means putdata with bytes held in memory.
            QTest::addRow("bytes, %s", mode) << "" << batched;
            QTest::addRow("file, %s", mode) << "file" << batched;
            QTest::addRow("pipe, %s", mode) << "pipe" << batched;
        }
    }
    void failedWriteKeepsThePublishedFile()
    {
        QFETCH(QString, source);
        QFETCH(bool, batched);
        QTemporaryDir dir, src;
        const QByteArray old = "<p>published before</p>";
        const QByteArray big(16 * 1024, 'n');
        QVERIFY(QDir().mkpath(dir.path() + "/site"));
        write(dir.path() + "/site/page.html", old);
        write(src.path() + "/page.html", big);
        // Only the pipe rows make the pipe; the || skips it for the others.
        QVERIFY(source != "pipe" || TestPipe::make(src.path() + "/pipe"));
        TestPipe::Feeder feeder(src.path() + "/pipe", big);
        LocalFileManager fm(dir.path());
        fm.setBatchedWrites(batched);
        bool ok = true;
        {
            // The cap lasts only inside these braces: the 16 KiB write (16384 bytes, four times
            // 4096) is refused under it, while the retry after the block runs without it.
            FileSizeCap cap(4096);
            QVERIFY(cap.active);
            if (source.isEmpty())
                ok = fm.putdata("site/page.html", big);
            else
                ok = fm.putfile("site/page.html", src.path() + "/" + (source == "file" ? "page.html" : "pipe"));
        }
        QVERIFY(!ok);
        QCOMPARE(fm.errorString(), "Error writing to file<br>" + dir.path() + "/site/page.html");
        QCOMPARE(fm.errorKind(), Failure::Kind::Space);
        // A failed staged write is dropped, not kept for a later commit.
        QCOMPARE(fm.stagedWrites(), 0);
        QCOMPARE(readAll(dir.path() + "/site/page.html"), old);
        // Only page.html remains: no partial file is left beside it.
        QCOMPARE(entries(dir.path() + "/site"), QStringList("page.html"));
        // The next write goes through.
        QVERIFY(fm.putdata("site/page.html", "new"));
        // Staged, the put only queues the file, so the commit gives one empty text; written
        // directly, nothing is queued and the commit gives an empty list.
        QCOMPARE(texts(fm.commitWrites()), batched ? QStringList(QString()) : QStringList());
        QCOMPARE(readAll(dir.path() + "/site/page.html"), QByteArray("new"));
        QCOMPARE(entries(dir.path() + "/site"), QStringList("page.html"));
    }

    // Staged writes are not in place until committed: the old files stay
    // visible, and a discard (a cancelled run) leaves them as they were.
    void stagedWritesAppearOnlyWhenCommitted()
    {
        QTemporaryDir dir, src;
        write(dir.path() + "/a.html", "old a");
        write(src.path() + "/b.css", "new b");
        LocalFileManager fm(dir.path());
        fm.setBatchedWrites(true);
        QVERIFY(fm.putdata("a.html", "new a"));
        QVERIFY(fm.putfile("css/b.css", src.path() + "/b.css"));
        for (int i = 0; i < 8; ++i)
            QVERIFY(fm.putdata(QString("p/%1.html").arg(i), QByteArray::number(i)));
        // Ten: a.html, b.css and the eight pages.
        QCOMPARE(fm.stagedWrites(), 10);
        QCOMPARE(readAll(dir.path() + "/a.html"), QByteArray("old a"));
        QVERIFY(!QFile::exists(dir.path() + "/css/b.css"));
        // Staged under names no publish uses: hidden, in the target's folder.
        const QStringList top = entries(dir.path());
        // Only a.html's staged copy sits in the top folder; b.css and the pages are staged in
        // their own folders.
        QCOMPARE(top.filter(QRegularExpression("^\\.quillary-\\d+-[0-9a-f]+-[0-9a-f]+\\.part$")).size(), 1);
        QCOMPARE(entries(dir.path() + "/p").size(), 8);
        // All eight entries in p are staged parts; none has its .html name yet.
        QVERIFY(entries(dir.path() + "/p").filter(QRegularExpression("\\.html$")).isEmpty());

        // Ten results, each an empty text.
        QCOMPARE(texts(fm.commitWrites()), QStringList(QVector<QString>(10).toList()));
        QCOMPARE(fm.stagedWrites(), 0);
        QCOMPARE(readAll(dir.path() + "/a.html"), QByteArray("new a"));
        QCOMPARE(readAll(dir.path() + "/css/b.css"), QByteArray("new b"));
        QCOMPARE(readAll(dir.path() + "/p/7.html"), QByteArray("7"));
        // No part files are left once committed.
        QCOMPARE(entries(dir.path()), QStringList({ "a.html", "css", "p" }));

        QVERIFY(fm.putdata("a.html", "newer a"));
        QVERIFY(fm.putdata("c.html", "c"));
        // The discard drops both staged copies: a.html keeps its committed content and c.html
        // never appears.
        fm.discardWrites();
        QCOMPARE(readAll(dir.path() + "/a.html"), QByteArray("new a"));
        QCOMPARE(entries(dir.path()), QStringList({ "a.html", "css", "p" }));
    }

    // A staged file whose place is taken by a folder before the commit: that
    // one fails by name and leaves nothing behind; the others are in place.
    void commitNamesTheFileItCouldNotPlace()
    {
        QTemporaryDir dir;
        LocalFileManager fm(dir.path());
        fm.setBatchedWrites(true);
        QVERIFY(fm.putdata("one.html", "1"));
        QVERIFY(fm.putdata("two.html", "2"));
        QVERIFY(fm.putdata("three.html", "3"));
        // A folder with content at two.html's place cannot be replaced, as in
        // putdataOverFolderFails.
        QVERIFY(QDir().mkpath(dir.path() + "/two.html/inner"));
        const QVector<Failure> results = fm.commitWrites();
        // One result per staged write, in the order they were staged; only the middle one fails,
        // and the others are still placed.
        QCOMPARE(texts(results), QStringList({ QString(), "Can't create file<br>" + dir.path() + "/two.html", QString() }));
        QCOMPARE(results.at(1).kind, Failure::Kind::Permission);
        // A failed commit also sets the manager's error text and kind.
        QCOMPARE(fm.errorString(), results.at(1).text);
        QCOMPARE(fm.errorKind(), Failure::Kind::Permission);
        QCOMPARE(readAll(dir.path() + "/three.html"), QByteArray("3"));
        QCOMPARE(entries(dir.path()), QStringList({ "one.html", "three.html", "two.html" }));
        // The folder and its content stay, and no part file for two.html remains in the top
        // folder.
        QCOMPARE(entries(dir.path() + "/two.html"), QStringList("inner"));
    }

    // What a killed run left in a folder goes when a later run writes there;
    // what may belong to a running process, and other names, stay.
    void leftoversOfEndedRunsAreRemoved()
    {
        QTemporaryDir dir;
        // A process that has ended, and been reaped: its id names no process.
        const pid_t ended = ::fork();
        if (ended == 0)
            ::_exit(0);
        QVERIFY(ended > 0);
        QCOMPARE(::waitpid(ended, nullptr, 0), ended);
        QVERIFY(QDir().mkpath(dir.path() + "/sub"));
        // Names of the full form whose id belongs to no running process, or to this process with a
        // token other than this manager's.
        const QStringList left = {
            QString(".quillary-%1-0badcafe-1f.part").arg(ended),
            // This process's id with another token: an ended process that had it.
            QString(".quillary-%1-0badcafe-2.part").arg(QCoreApplication::applicationPid()),
        };
        // Kept: id 1 names a running process, and the other three each break the form: no last
        // field, no leading dot, or a suffix after .part.
        const QStringList kept = {
            ".quillary-1-0badcafe-3.part",   // a process of another user, running
            QString(".quillary-%1-0badcafe.part").arg(ended),
            QString("quillary-%1-0badcafe-4.part").arg(ended),
            QString(".quillary-%1-0badcafe-5.part.html").arg(ended),
        };
        for (const QString &name : left + kept)
            write(dir.path() + "/sub/" + name, "x");
        LocalFileManager fm(dir.path());
        // Writing into sub is what clears that folder's leftovers.
        QVERIFY(fm.putdata("sub/page.html", "p"));
        QStringList expected = kept;
        expected << "page.html";
        expected.sort();
        QCOMPARE(entries(dir.path() + "/sub"), expected);
    }

    void mkpathAndStickyError()
    {
        QTemporaryDir dir;
        LocalFileManager fm(dir.path());
        QVERIFY(fm.mkpath("a/b"));
        // Making a folder that already exists succeeds.
        QVERIFY(fm.mkpath("a/b"));
        QVERIFY(QFileInfo(dir.path() + "/a/b").isDir());
        write(dir.path() + "/file", "x");
        QTest::ignoreMessage(QtDebugMsg, "cant create path");
        // A path through a regular file fails; this text names the relative path, while file
        // errors name the full path.
        QVERIFY(!fm.mkpath("file/sub"));
        QCOMPARE(fm.errorString(), QString("Can't create path<br>file/sub"));
        // A later success does not clear the text: the first error stays.
        QVERIFY(fm.putdata("ok", "y"));
        QCOMPARE(fm.errorString(), QString("Can't create path<br>file/sub"));
    }

    void errorTextIsEscapedHtml()
    {
        QTemporaryDir dir;
        write(dir.path() + "/file", "x");
        LocalFileManager fm(dir.path());
        QTest::ignoreMessage(QtDebugMsg, "cant create path");
        QVERIFY(!fm.mkpath("file/<img src=x onerror=alert(1)>&"));
        // <, > and & become entities, so the path shows as text where the message, joined with
        // <br>, is rendered as HTML.
        QCOMPARE(fm.errorString(), QString("Can't create path<br>file/&lt;img src=x onerror=alert(1)&gt;&amp;"));
    }

    void getfile()
    {
        QTemporaryDir dir;
        write(dir.path() + "/index.html", "<html>");
        LocalFileManager fm(dir.path());
        QSharedPointer<QIODevice> d = fm.getfile("index.html");
        QVERIFY(d && d->isOpen());
        QCOMPARE(d->readAll(), QByteArray("<html>"));
        QTest::ignoreMessage(QtDebugMsg, "cant create path");
        write(dir.path() + "/f", "");
        QVERIFY(!fm.mkpath("f/g"));
        const QString before = fm.errorString();
        // A missing file still gives a non-null device that reads nothing, and the earlier error
        // text is left as it was.
        d = fm.getfile("missing.html");
        QVERIFY(d);
        QVERIFY(d->readAll().isEmpty());
        QCOMPARE(fm.errorString(), before);
    }

    void unsafePathsAreRefused_data()
    {
        QTest::addColumn<QString>("path");
        // Rows climb out of the root by .. with either separator, or carry control characters.
        QTest::newRow("parent") << "../outside";
        QTest::newRow("inner parent") << "a/../../outside";
        QTest::newRow("backslash parent") << "a\\..\\..\\outside";
        QTest::newRow("line feed") << "a\nb";
        QTest::newRow("carriage return") << "a\rDELE b";
        QTest::newRow("nul") << QString("a") + QChar(0) + "b";
        QTest::newRow("tab") << "a\tb";
    }
    void unsafePathsAreRefused()
    {
        QFETCH(QString, path);
        QTemporaryDir base;
        const QString root = base.path() + "/root";
        QVERIFY(QDir().mkpath(root));
        write(base.path() + "/src.txt", "s");
        LocalFileManager fm(root);
        QTest::ignoreMessage(QtDebugMsg, "cant create path");
        QVERIFY(!fm.mkpath(path));
        QVERIFY(fm.errorString().startsWith("Can't create path<br>"));
        QVERIFY(!fm.putdata(path, "d"));
        QVERIFY(fm.errorString().startsWith("Can't create file<br>" + root + "/"));
        QVERIFY(!fm.putfile(path, base.path() + "/src.txt"));
        QVERIFY(fm.errorString().startsWith("Can't create file<br>" + root + "/"));
        // The base still holds only root and src.txt, so nothing was written outside the root.
        QCOMPARE(QDir(base.path()).entryList(QDir::NoDotAndDotDot | QDir::AllEntries).size(), 2);
        // And nothing was written inside it either.
        QVERIFY(QDir(root).entryList(QDir::NoDotAndDotDot | QDir::AllEntries).isEmpty());
    }
};

QUILLARY_CORE_TEST_MAIN(TestLocalFileManager)
#include "tst_localfilemanager.moc"
