#include "testmain.h"

#include <functional>

#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QSettings>
#include <QSignalSpy>
#include <QUrl>

#include "bridge.h"
#include "encryptmanager.h"

// The publish destinations and script keys, on the real settings store of the
// test's own home folder.
class TestSettings : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void emptyStoreExportsEmptyLists();
    void recentLocalKeepsTenNewestFirst();
    void recentLocalStopsAtEmptyFirstKey();
    void ftpListKeepsElevenNewestFirst();
    void ftpLocationRoundTrip_data();
    void ftpLocationRoundTrip();
    void storedCredentialForm();
    void emptyStoredLocationIsSkipped();
    void undecryptableCredentialsExportEmpty();
    void updateFtp_data();
    void updateFtp();
    void updateFtpRemovesCredentialsFromStore();
    void ftpFolder();
    void scriptKeys();
    void settingsFileIsPrivate();
    void setErrorSetsTheProperty();

private:
    static QStringList ftpLocations(Bridge &bridge);
    static QVariantMap ftpSite(const QString &location, const QString &folder = QString());
    static QString storeText();
};

void TestSettings::init()
{
    QSettings settings;
    settings.clear();
    settings.sync();
}

QStringList TestSettings::ftpLocations(Bridge &bridge)
{
    return bridge.regExportData().value(QStringLiteral("ftpData")).toMap()
            .value(QStringLiteral("location")).toStringList();
}

QVariantMap TestSettings::ftpSite(const QString &location, const QString &folder)
{
    QVariantMap site;
    site.insert(QStringLiteral("location"), location);
    if (!folder.isNull())
        site.insert(QStringLiteral("folder"), folder);
    return site;
}

QString TestSettings::storeText()
{
    QFile file(QSettings().fileName());
    if (!file.open(QIODevice::ReadOnly))
        return QString();
    return QString::fromUtf8(file.readAll());
}

void TestSettings::emptyStoreExportsEmptyLists()
{
    Bridge bridge;
    QVariantMap ftpData;
    ftpData.insert(QStringLiteral("location"), QVariantList());
    ftpData.insert(QStringLiteral("folder"), QString(""));
    QVariantMap expected;
    expected.insert(QStringLiteral("localData"), QVariantList());
    expected.insert(QStringLiteral("ftpData"), ftpData);
    QCOMPARE(bridge.regExportData(), expected);
}

void TestSettings::recentLocalKeepsTenNewestFirst()
{
    Bridge bridge;
    QStringList added;
    for (int i = 0; i < 12; ++i) {
        const QString url = QStringLiteral("file:///sites/site%1").arg(i);
        bridge.regAddLocal(url);
        added.prepend(url);
    }
    bridge.regAddLocal(added.first());   // already there: stored twice
    added.prepend(added.first());
    QCOMPARE(bridge.regExportData().value(QStringLiteral("localData")).toStringList(), added.mid(0, 10));

    // Scripts address the same entries with "/" in the key.
    QCOMPARE(bridge.getSettings(QStringLiteral("RecentPublish/9")).toString(), added.at(9));
    QVERIFY(!bridge.getSettings(QStringLiteral("RecentPublish/10")).isValid());
}

void TestSettings::recentLocalStopsAtEmptyFirstKey()
{
    Bridge bridge;
    bridge.regAddLocal(QStringLiteral("file:///a"));
    bridge.regAddLocal(QStringLiteral("file:///b"));
    bridge.regAddLocal(QString());
    QCOMPARE(bridge.regExportData().value(QStringLiteral("localData")).toStringList(), QStringList());
    // The older entries still stand behind the empty one and show again.
    bridge.setSettings(QStringLiteral("RecentPublish/0"), QStringLiteral("file:///c"));
    QCOMPARE(bridge.regExportData().value(QStringLiteral("localData")).toStringList(),
             (QStringList{ "file:///c", "file:///b", "file:///a" }));
}

void TestSettings::ftpListKeepsElevenNewestFirst()
{
    Bridge bridge;
    QStringList added;
    for (int i = 0; i < 13; ++i) {
        const QString url = QStringLiteral("ftp://user%1:pass%1@127.0.0.1:21/site%1").arg(i);
        bridge.regAddFtp(ftpSite(url, QStringLiteral("folder%1").arg(i)));
        added.prepend(url);
    }
    QCOMPARE(ftpLocations(bridge), added.mid(0, 11));
    QCOMPARE(QSettings().value(QStringLiteral("FtpList/size")).toInt(), 11);
    QCOMPARE(bridge.getSettings(QStringLiteral("PublishSettings/PublishPath")).toString(),
             QStringLiteral("folder12"));
    // Without a folder the stored one becomes empty.
    bridge.regAddFtp(ftpSite(added.first()));
    QCOMPARE(bridge.getSettings(QStringLiteral("PublishSettings/PublishPath")).toString(), QString());
}

void TestSettings::ftpLocationRoundTrip_data()
{
    QTest::addColumn<QString>("location");
    QTest::addColumn<QString>("exported");
    // The publish dialog's new, empty site.
    QTest::newRow("empty site") << "ftp://:@:21" << "ftp://:@:21";
    QTest::newRow("plain") << "ftp://user:secret@127.0.0.1:2121/public_html"
                           << "ftp://user:secret@127.0.0.1:2121/public_html";
    QTest::newRow("sftp") << "sftp://me:pw@localhost:22/" << "sftp://me:pw@localhost:22/";
    QTest::newRow("no credentials") << "ftp://127.0.0.1:21/x" << "ftp://:@127.0.0.1:21/x";
    // Escaped in the URL, the plain values come back unescaped.
    QTest::newRow("escaped") << "ftps://a%40b.example:p%3Aw%2Fd@host:990/www"
                             << "ftps://a@b.example:p:w/d@host:990/www";
    QTest::newRow("non-ASCII") << QStringLiteral("ftp://j\u00fcrgen:gr\u00fc\u00dfe@host:21/")
                               << QStringLiteral("ftp://j\u00fcrgen:gr\u00fc\u00dfe@host:21/");
}

void TestSettings::ftpLocationRoundTrip()
{
    QFETCH(QString, location);
    QFETCH(QString, exported);
    Bridge bridge;
    bridge.regAddFtp(ftpSite(location));
    QCOMPARE(ftpLocations(bridge), QStringList{ exported });
}

void TestSettings::storedCredentialForm()
{
    Bridge bridge;
    bridge.regAddFtp(ftpSite(QStringLiteral("ftp://webmaster:S3cr%2Bt%2F@127.0.0.1:21/")));
    bridge.regAddFtp(ftpSite(QStringLiteral("ftp://:@:21")));

    QSettings settings;
    QCOMPARE(settings.beginReadArray(QStringLiteral("FtpList")), 2);
    const QRegularExpression storedForm(QStringLiteral("^[A-Za-z0-9=]+$"));
    QStringList plain;
    for (int i = 0; i < 2; ++i) {
        settings.setArrayIndex(i);
        const QUrl url = settings.value(QStringLiteral("FtpLocation")).toUrl();
        for (const QString &stored : { url.userName(QUrl::FullyDecoded), url.password(QUrl::FullyDecoded) }) {
            QVERIFY2(storedForm.match(stored).hasMatch(), qPrintable(stored));
            plain << EncryptManager::decode(QString::fromUtf8(QByteArray::fromBase64(stored.toLatin1())));
        }
    }
    settings.endArray();
    QCOMPARE(plain, (QStringList{ "", "", "webmaster", "S3cr+t/" }));
    QVERIFY(!storeText().contains(QLatin1String("webmaster")));
    QVERIFY(!storeText().contains(QLatin1String("S3cr")));
    QCOMPARE(ftpLocations(bridge),
             (QStringList{ "ftp://:@:21", "ftp://webmaster:S3cr+t/@127.0.0.1:21/" }));
}

void TestSettings::emptyStoredLocationIsSkipped()
{
    Bridge bridge;
    bridge.regAddFtp(ftpSite(QStringLiteral("ftp://a:b@first:21/")));
    {
        // An entry that holds no location (as an older version could leave).
        QSettings settings;
        settings.beginWriteArray(QStringLiteral("FtpList"), 3);
        settings.setArrayIndex(1);
        settings.setValue(QStringLiteral("FtpLocation"), QUrl(QStringLiteral("//:@")));
        settings.setArrayIndex(2);
        settings.setValue(QStringLiteral("FtpLocation"), QUrl());
        settings.endArray();
    }
    QCOMPARE(ftpLocations(bridge), (QStringList{ "ftp://a:b@first:21/", "" }));
}

void TestSettings::undecryptableCredentialsExportEmpty()
{
    Bridge bridge;
    {
        // Credentials stored in plain text, not in the stored credential form.
        QSettings settings;
        settings.beginWriteArray(QStringLiteral("FtpList"), 1);
        settings.setArrayIndex(0);
        settings.setValue(QStringLiteral("FtpLocation"), QUrl(QStringLiteral("ftp://plainuser:plainpass@h:21/")));
        settings.endArray();
    }
    QCOMPARE(ftpLocations(bridge), QStringList{ QStringLiteral("ftp://:@h:21/") });
}

void TestSettings::updateFtp_data()
{
    QTest::addColumn<int>("index");
    QTest::addColumn<QString>("url");
    QTest::addColumn<QStringList>("expected");
    const QString a = QStringLiteral("ftp://ua:pa@a:21/"), b = QStringLiteral("ftp://ub:pb@b:21/"),
                  c = QStringLiteral("ftp://uc:pc@c:21/"), n = QStringLiteral("sftp://new:pw@n:22/w");
    // The list is added c, b, a, so it reads a, b, c.
    QTest::newRow("remove first") << 0 << QString() << QStringList{ b, c };
    QTest::newRow("remove middle") << 1 << QString() << QStringList{ a, c };
    QTest::newRow("remove last") << 2 << QString() << QStringList{ a, b };
    QTest::newRow("remove past end") << 3 << QString() << QStringList{ a, b, c };
    QTest::newRow("replace middle") << 1 << n << QStringList{ a, n, c };
    QTest::newRow("replace past end") << 3 << n << QStringList{ a, b, c };
    QTest::newRow("negative remove") << -1 << QString() << QStringList{ a, b, c };
    QTest::newRow("negative replace") << -1 << n << QStringList{ a, b, c };
    QTest::newRow("e-mail user") << 0 << QStringLiteral("ftp://me@example.org:pw@host:21/")
                                 << QStringList{ "ftp://me@example.org:pw@host:21/", b, c };
}

void TestSettings::updateFtp()
{
    QFETCH(int, index);
    QFETCH(QString, url);
    QFETCH(QStringList, expected);
    Bridge bridge;
    for (const char *site : { "ftp://uc:pc@c:21/", "ftp://ub:pb@b:21/", "ftp://ua:pa@a:21/" })
        bridge.regAddFtp(ftpSite(QLatin1String(site)));
    bridge.regUpdateFtp(index, url);
    QCOMPARE(ftpLocations(bridge), expected);
    QCOMPARE(QSettings().value(QStringLiteral("FtpList/size")).toInt(), expected.size());
}

void TestSettings::updateFtpRemovesCredentialsFromStore()
{
    Bridge bridge;
    bridge.regAddFtp(ftpSite(QStringLiteral("ftp://keep:kept@a:21/")));
    bridge.regAddFtp(ftpSite(QStringLiteral("ftp://gone:removed@b:21/")));
    QStringList storedGone;
    {
        QSettings settings;
        settings.beginReadArray(QStringLiteral("FtpList"));
        settings.setArrayIndex(0);
        const QUrl url = settings.value(QStringLiteral("FtpLocation")).toUrl();
        storedGone << url.userName() << url.password() << QStringLiteral("b:21");
        settings.endArray();
    }
    for (const QString &text : storedGone)
        QVERIFY(storeText().contains(text));
    bridge.regUpdateFtp(0, QString());
    bridge.regUpdateFtp(0, QString());
    QCOMPARE(ftpLocations(bridge), QStringList());
    // No trace of either site stays behind the shorter list.
    for (const QString &text : storedGone)
        QVERIFY2(!storeText().contains(text), qPrintable(text));
    QVERIFY(!storeText().contains(QLatin1String("a:21")));
}

void TestSettings::ftpFolder()
{
    Bridge bridge;
    bridge.regSetFtpFolder(QStringLiteral("public_html/site"));
    QCOMPARE(bridge.regExportData().value(QStringLiteral("ftpData")).toMap()
                     .value(QStringLiteral("folder")).toString(),
             QStringLiteral("public_html/site"));
    // Flushed at once: a store opened afterwards sees it on disk.
    QVERIFY(storeText().contains(QLatin1String("public_html/site")));
}

void TestSettings::scriptKeys()
{
    Bridge bridge;
    const QString key = QStringLiteral("editor/lastProject");
    QVERIFY(bridge.getSettings(key).isNull());
    QVERIFY(!bridge.getSettings(key).isValid());
    bridge.setSettings(key, QString(""));
    QVERIFY(bridge.getSettings(key).isValid());
    QCOMPARE(bridge.getSettings(key).toString(), QString(""));

    bridge.setSettings(QStringLiteral("zoom"), 1.25);
    QCOMPARE(bridge.getSettings(QStringLiteral("zoom")).toDouble(), 1.25);
    bridge.setSettings(QStringLiteral("flag"), true);
    QCOMPARE(bridge.getSettings(QStringLiteral("flag")).toBool(), true);
    const QVariantList list{ QStringLiteral("a"), 2, QVariantMap{ { QStringLiteral("k"), QStringLiteral("v") } } };
    bridge.setSettings(QStringLiteral("list"), list);
    QCOMPARE(bridge.getSettings(QStringLiteral("list")).toList(), list);

    // A key under a group and the same key with "/" are one entry.
    {
        QSettings settings;
        settings.beginGroup(QStringLiteral("editor"));
        QCOMPARE(settings.value(QStringLiteral("lastProject")).toString(), QString(""));
        settings.setValue(QStringLiteral("lastProject"), QStringLiteral("file:///p"));
    }
    QCOMPARE(bridge.getSettings(key).toString(), QStringLiteral("file:///p"));
}

void TestSettings::settingsFileIsPrivate()
{
    Bridge bridge;
    const QString path = QSettings().fileName();
    const QFileDevice::Permissions owner = QFileDevice::ReadOwner | QFileDevice::WriteOwner
            | QFileDevice::ReadUser | QFileDevice::WriteUser;
    const std::function<void()> writes[] = {
        [&] { bridge.regAddLocal(QStringLiteral("file:///x")); },
        [&] { bridge.regAddFtp(ftpSite(QStringLiteral("ftp://u:p@h:21/"))); },
        [&] { bridge.regUpdateFtp(0, QStringLiteral("ftp://v:q@h:21/")); },
        [&] { bridge.regSetFtpFolder(QStringLiteral("f")); },
        [&] { bridge.setSettings(QStringLiteral("k"), 1); },
    };
    for (const auto &write : writes) {
        // As a store written by a program that did not restrict it.
        QVERIFY(QFile::setPermissions(path, owner | QFileDevice::ReadGroup | QFileDevice::ReadOther));
        write();
        QCOMPARE(QFileInfo(path).permissions(), owner);
    }
}

void TestSettings::setErrorSetsTheProperty()
{
    Bridge bridge;
    QSignalSpy changed(&bridge, &Bridge::errorChanged);
    QVERIFY(bridge.setProperty("error", QStringLiteral("Disk full %1")));
    QCOMPARE(bridge.property("error").toString(), QStringLiteral("Disk full %1"));
    bridge.setError(QString());
    QCOMPARE(bridge.property("error").toString(), QString());
    QCOMPARE(changed.count(), 0);
}

QUILLARY_TEST_MAIN(TestSettings)
#include "tst_settings.moc"
