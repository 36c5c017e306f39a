#include "testmain.h"

#include <QSettings>
#include <QThread>

#include <atomic>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <poll.h>
#include <unistd.h>

#include "bridge.h"
#include "filesizecap.h"
#include "settingssync.h"

// The settings store holds FTP credentials: it is the user's alone from its
// first byte, and the credentials a site is added with are kept whole.
class TestPrivateSettings : public QObject
{
    Q_OBJECT

private slots:
    void storeIsPrivateFromTheFirstByte();
    void addedSiteKeepsItsCredentials_data();
    void addedSiteKeepsItsCredentials();
    void wholeStoreOfEveryKindOfValue();
};

namespace {

// Watches a folder and checks the mode of every file that appears in it, as
// soon as it appears: records the widest mode seen.
class ModeWatcher : public QThread
{
public:
    explicit ModeWatcher(const QString &folder)
        : folder(QFile::encodeName(folder))
    {
        fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        if (fd >= 0)
            inotify_add_watch(fd, this->folder.constData(), IN_CREATE | IN_MOVED_TO | IN_CLOSE_WRITE);
    }
    ~ModeWatcher() override
    {
        stop = true;
        wait();
        if (fd >= 0)
            ::close(fd);
    }
    bool ok() const { return fd >= 0; }
    std::atomic<int> widest { 0 };
    std::atomic<int> seen { 0 };
    std::atomic<bool> stop { false };

protected:
    void run() override
    {
        alignas(inotify_event) char buffer[4096];
        while (!stop) {
            pollfd p { fd, POLLIN, 0 };
            if (::poll(&p, 1, 20) != 1)
                continue;
            const ssize_t n = ::read(fd, buffer, sizeof buffer);
            for (ssize_t at = 0; at < n;) {
                const auto *event = reinterpret_cast<const inotify_event *>(buffer + at);
                // The lock file holds a process id, nothing secret.
                if (event->len > 0 && !QByteArray(event->name).endsWith(".lock")) {
                    struct stat st {};
                    const QByteArray path = folder + '/' + QByteArray(event->name);
                    if (::stat(path.constData(), &st) == 0 && S_ISREG(st.st_mode)) {
                        widest |= int(st.st_mode & 0777);
                        ++seen;
                    }
                }
                at += ssize_t(sizeof(inotify_event) + event->len);
            }
        }
    }

private:
    QByteArray folder;
    int fd = -1;
};

} // namespace

// Under a permissive umask (0000) every file the store is written through,
// the temporary one included, is 0600 from the moment it exists (its lock
// file, which holds only a process id, aside).
void TestPrivateSettings::storeIsPrivateFromTheFirstByte()
{
    const QString file = QSettings().fileName();
    QVERIFY(!QFileInfo::exists(file));
    QVERIFY(QDir().mkpath(QFileInfo(file).absolutePath()));
    ModeWatcher watcher(QFileInfo(file).absolutePath());
    QVERIFY(watcher.ok());
    watcher.start();
    const mode_t saved = ::umask(0);
    {
        Bridge bridge;
        bridge.regAddFtp({ { QStringLiteral("location"), QStringLiteral("ftp://me:secret@example.com:21/") } });
        bridge.setSettings(QStringLiteral("token"), QStringLiteral("t0ken"));
    }
    ::umask(saved);
    QTest::qWait(200);
    watcher.stop = true;
    watcher.wait();
    QVERIFY(watcher.seen > 0);
    QCOMPARE(watcher.widest.load(), 0600);
    QCOMPARE(int(QFileInfo(file).permissions() & 0x7777), int(QFileDevice::ReadOwner | QFileDevice::WriteOwner
                                                               | QFileDevice::ReadUser | QFileDevice::WriteUser));
}

void TestPrivateSettings::addedSiteKeepsItsCredentials_data()
{
    QTest::addColumn<QString>("location");
    QTest::addColumn<QString>("user");
    QTest::addColumn<QString>("password");
    QTest::newRow("@ in user and password") << "ftp://me@mail.com:p@ss@example.com:21/" << "me@mail.com" << "p@ss";
    QTest::newRow("/ in the password") << "ftp://u:pa/ss@example.com:21/" << "u" << "pa/ss";
    QTest::newRow("plain") << "ftp://user:pw@example.com:21/" << "user" << "pw";
}

// regAddFtp reads a location as regUpdateFtp does: host, user and password
// come back as given.
void TestPrivateSettings::addedSiteKeepsItsCredentials()
{
    QFETCH(QString, location);
    QFETCH(QString, user);
    QFETCH(QString, password);
    Bridge bridge;
    bridge.regAddFtp({ { QStringLiteral("location"), location } });
    const QString added = bridge.regExportData().value(QStringLiteral("ftpData")).toMap()
            .value(QStringLiteral("location")).toStringList().value(0);
    bridge.regUpdateFtp(0, location);
    const QString updated = bridge.regExportData().value(QStringLiteral("ftpData")).toMap()
            .value(QStringLiteral("location")).toStringList().value(0);
    QCOMPARE(added, updated);
    // The page gets the location back as the user typed it: every character of
    // user and password in place, none lost at an "@" or a "/".
    QCOMPARE(added, QStringLiteral("ftp://%1:%2@example.com:21/").arg(user, password));
    QSettings settings;
    const int size = settings.beginReadArray(QStringLiteral("FtpList"));
    QVERIFY(size >= 1);
    settings.setArrayIndex(0);
    const QUrl stored = settings.value(QStringLiteral("FtpLocation")).toUrl();
    settings.endArray();
    QCOMPARE(stored.host(), QStringLiteral("example.com"));
    QCOMPARE(stored.port(), 21);
    QCOMPARE(bridge.decode(QString::fromUtf8(QByteArray::fromBase64(stored.userName(QUrl::FullyDecoded).toLatin1()))), user);
    QCOMPARE(bridge.decode(QString::fromUtf8(QByteArray::fromBase64(stored.password(QUrl::FullyDecoded).toLatin1()))), password);
}

// The store's check of a written file takes every kind of key and value for
// whole (line breaks, zero bytes, lists, odd key names), and a file the disk
// cut short for cut, with the former file put back.
void TestPrivateSettings::wholeStoreOfEveryKindOfValue()
{
    QSettings settings;
    settings.clear();
    settings.setValue(QStringLiteral("plain"), QStringLiteral("text"));
    settings.setValue(QStringLiteral("lines"), QStringLiteral("one\ntwo\r\n[three]\n;four=4"));
    settings.setValue(QStringLiteral("bytes"), QByteArray("\0x\n=", 4));
    settings.setValue(QStringLiteral("list"), QStringList { QStringLiteral("a"), QStringLiteral("b, c") });
    settings.setValue(QStringLiteral("empty"), QString());
    settings.setValue(QStringLiteral("odd key = ;[x]"), true);
    settings.setValue(QStringLiteral("group/inner/deeper"), 42);
    settings.setValue(QStringLiteral("FtpList/1/FtpLocation"), QUrl(QStringLiteral("ftp://u:p@example.com/")));
    QVERIFY(syncSettingsWhole(settings));
    QFile file(settings.fileName());
    QVERIFY(file.open(QIODevice::ReadOnly));
    const QByteArray before = file.readAll();
    file.close();

    settings.setValue(QStringLiteral("long"), QString(5000, QLatin1Char('l')));
    {
        FileSizeCap cap(before.size() + 100);
        QVERIFY(cap.active);
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("former file is kept")));
        QVERIFY(!syncSettingsWhole(settings));
    }
    QVERIFY(file.open(QIODevice::ReadOnly));
    QCOMPARE(file.readAll(), before);
    file.close();
    QCOMPARE(QDir(QFileInfo(file.fileName()).absolutePath()).entryList(QDir::Files | QDir::Hidden),
             QStringList { QFileInfo(file.fileName()).fileName() });
    settings.clear();
    QVERIFY(syncSettingsWhole(settings));

    // The page adds a site while the disk is full: the sites stored before are
    // still there, credentials and all.
    {
        Bridge bridge;
        bridge.regAddFtp({ { QStringLiteral("location"), QStringLiteral("ftp://me:secret@example.com:21/") } });
    }
    QVERIFY(file.open(QIODevice::ReadOnly));
    const QByteArray stored = file.readAll();
    file.close();
    {
        Bridge bridge;
        FileSizeCap cap(stored.size() + 100);
        QVERIFY(cap.active);
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("former file is kept")));
        bridge.regAddFtp({ { QStringLiteral("location"), QStringLiteral("ftp://%1:pw@example.org:21/").arg(QString(3000, QLatin1Char('u'))) } });
    }
    QVERIFY(file.open(QIODevice::ReadOnly));
    QCOMPARE(file.readAll(), stored);
}

QUILLARY_TEST_MAIN(TestPrivateSettings)
#include "tst_privatesettings.moc"
