#include "testmain.h"

#include "bridge.h"
#include "encryptmanager.h"

namespace {

QByteArray readAll(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Collects what reaches the Qt message log while it is installed.
class MessageCatcher
{
public:
    MessageCatcher() { previous = qInstallMessageHandler(&MessageCatcher::catchOne); }
    ~MessageCatcher() { qInstallMessageHandler(previous); }
    static QStringList &messages()
    {
        static QStringList list;
        return list;
    }

private:
    static void catchOne(QtMsgType, const QMessageLogContext &, const QString &text) { messages() << text; }
    QtMessageHandler previous = nullptr;
};

} // namespace

class TestConsole : public QObject
{
    Q_OBJECT

private slots:
    void recordsAppendEncrypted();
    void unwritableLog();
    void encodeDecode_data();
    void encodeDecode();
    void decodeOfNonCipherText();
};

// Each message becomes one encrypted record appended to the log; the line feed
// is inside the record and nothing lies between two records.
void TestConsole::recordsAppendEncrypted()
{
    Bridge bridge;
    const QString log = bridge.getTempLocation() + QStringLiteral("/conmsg.log");
    QVERIFY(!QFileInfo::exists(log));

    bridge.emitConsoleMessage(QStringLiteral("value is %1 of %2 ✓"), 42, QStringLiteral("qrc:/web/app.js"));
    const QByteArray first = readAll(log);
    QVERIFY(!first.isEmpty());
    bridge.emitConsoleMessage(QStringLiteral("second"), 0, QString());
    const QByteArray both = readAll(log);
    QVERIFY(both.startsWith(first));
    const QByteArray second = both.mid(first.size());

    const QRegularExpression base64(QStringLiteral("^[A-Za-z0-9+/]+=*$"));
    for (const QByteArray &record : { first, second })
        QVERIFY(base64.match(QString::fromLatin1(record)).hasMatch());

    QCOMPARE(EncryptManager::decode(QString::fromUtf8(first)),
             QStringLiteral("qrc:/web/app.js : 42 > value is %1 of %2 ✓ \n"));
    QCOMPARE(bridge.decode(QString::fromUtf8(second)), QStringLiteral(" : 0 > second \n"));
}

void TestConsole::unwritableLog()
{
    Bridge bridge;
    const QString log = bridge.getTempLocation() + QStringLiteral("/conmsg.log");
    // A folder in the log's place: cannot be opened for appending, even by root.
    QVERIFY(QDir().mkpath(log));
    {
        MessageCatcher catcher;
        MessageCatcher::messages().clear();
        bridge.emitConsoleMessage(QStringLiteral("lost"), 1, QStringLiteral("x.js"));
        QCOMPARE(MessageCatcher::messages(), QStringList { QStringLiteral("Error open log ") + log });
    }
    QVERIFY(QFileInfo(log).isDir());
    QCOMPARE(QDir(log).entryList(QDir::AllEntries | QDir::NoDotAndDotDot), QStringList());
}

void TestConsole::encodeDecode_data()
{
    QTest::addColumn<QString>("plain");
    QTest::newRow("empty") << QString();
    QTest::newRow("token") << QStringLiteral("ghp_abcdefghijklmnopqrstuvwxyz0123456789");
    QTest::newRow("beyond Latin-1") << QStringLiteral("Grüße, 東京 ✓ 🙂");
    QTest::newRow("long and repetitive") << QString(QStringLiteral("abc")).repeated(1000);
}

void TestConsole::encodeDecode()
{
    QFETCH(QString, plain);
    Bridge bridge;
    const QString cipher = bridge.encode(plain);
    QVERIFY(!cipher.isEmpty());
    QVERIFY(plain.isEmpty() || !cipher.contains(plain));
    QCOMPARE(bridge.decode(cipher), plain);
    // The same cipher as the stored secrets use.
    QCOMPARE(EncryptManager::decode(cipher), plain);
    QCOMPARE(bridge.decode(EncryptManager::encode(plain)), plain);
}

void TestConsole::decodeOfNonCipherText()
{
    Bridge bridge;
    MessageCatcher catcher;   // a warning may name the bad text; it is not what is tested
    QCOMPARE(bridge.decode(QString()), QString());
    QCOMPARE(bridge.decode(QStringLiteral("not a cipher text at all")), QString());
    QString tampered = bridge.encode(QStringLiteral("secret"));
    tampered[tampered.size() / 2] = tampered.at(tampered.size() / 2) == QLatin1Char('A') ? QLatin1Char('B')
                                                                                        : QLatin1Char('A');
    QCOMPARE(bridge.decode(tampered), QString());
}

QUILLARY_TEST_MAIN(TestConsole)
#include "tst_console.moc"
