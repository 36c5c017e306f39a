/*
 * Each limit is read from the environment through envLimit with a built-in default, and a value
 * takes effect only when it parses as a whole number from 1 up to that default. The onlyShortens
 * rows try one variable against a default of 600 with every kind of text. programLimits then sets
 * the program's own variables, first far above and then below their defaults. cleanup unsets every
 * variable these slots touch, so each row and each slot starts with the defaults.
 */
#include "coretestmain.h"

#include "downloadjob.h"
#include "envlimit.h"
#include "ftpcall.h"

// The environment may shorten the program's deadlines and lower its caps
// (tests do), but never lengthen or lift them.
class TestEnvLimit : public QObject
{
    Q_OBJECT

private slots:
    // Runs after each row of each slot, so a value set by one row cannot leak into later rows or
    // into programLimits.
    void cleanup()
    {
        for (const char *name : { "QUILLARY_TEST_LIMIT", "QUILLARY_FTP_DEADLINE_MS", "QUILLARY_DOWNLOAD_MAX_BYTES",
                                  "QUILLARY_DOWNLOAD_DEADLINE_MS", "QUILLARY_DOWNLOAD_TIMEOUT_MS" })
            qunsetenv(name);
    }

    void onlyShortens_data()
    {
        QTest::addColumn<bool>("set");
        QTest::addColumn<QByteArray>("value");
        QTest::addColumn<qint64>("expected");
        // A row expects 600 unless its value is a whole number from 1 to 600. So 25 and " 25 "
        // give 25, while 0, -5, 601, text and 2.5 fall back to 600.
        QTest::newRow("unset") << false << QByteArray() << qint64(600);
        QTest::newRow("empty") << true << QByteArray() << qint64(600);
        QTest::newRow("shorter") << true << QByteArray("25") << qint64(25);
        QTest::newRow("spaces around") << true << QByteArray(" 25 ") << qint64(25);
        QTest::newRow("the default") << true << QByteArray("600") << qint64(600);
        QTest::newRow("longer") << true << QByteArray("601") << qint64(600);
        // The largest qint64 still parses but is too long. The next row overflows 64 bits, and it
        // too must give 600 rather than some wrapped, smaller value.
        QTest::newRow("far longer") << true << QByteArray("9223372036854775807") << qint64(600);
        QTest::newRow("past 64 bits") << true << QByteArray("99999999999999999999") << qint64(600);
        QTest::newRow("zero") << true << QByteArray("0") << qint64(600);
        QTest::newRow("negative") << true << QByteArray("-5") << qint64(600);
        QTest::newRow("not a number") << true << QByteArray("soon") << qint64(600);
        QTest::newRow("a fraction") << true << QByteArray("2.5") << qint64(600);
    }
    void onlyShortens()
    {
        QFETCH(bool, set);
        QFETCH(QByteArray, value);
        QFETCH(qint64, expected);
        // The unset row leaves the variable absent, which is not the same as the empty row, where
        // it is set to nothing.
        if (set)
            qputenv("QUILLARY_TEST_LIMIT", value);
        QCOMPARE(envLimit("QUILLARY_TEST_LIMIT", 600), expected);
    }

    // The limits that read the environment, each held at its default when
    // asked for more.
    void programLimits()
    {
        qputenv("QUILLARY_FTP_DEADLINE_MS", "600000");
        // 8 << 30 is 8 GiB, against an expected cap of 512 << 20, which is 512 MiB.
        qputenv("QUILLARY_DOWNLOAD_MAX_BYTES", QByteArray::number(qint64(8) << 30));
        qputenv("QUILLARY_DOWNLOAD_DEADLINE_MS", "86400000");
        qputenv("QUILLARY_DOWNLOAD_TIMEOUT_MS", "3600000");
        // Every value above is past its default, so each limit stays at its default: 60 s, 512
        // MiB, 15 minutes (900000 ms) and 60 s.
        QCOMPARE(FtpCall::deadline(), 60000);
        QCOMPARE(DownloadJob::maxBytes(), qint64(512) << 20);
        QCOMPARE(DownloadJob::deadlineMs(), 15 * 60 * 1000);
        QCOMPARE(DownloadJob::stallTimeoutMs(), 60000);

        // Lower values are taken as they stand. The same process sees them at once, so each limit
        // reads the environment again on every call.
        qputenv("QUILLARY_FTP_DEADLINE_MS", "1500");
        qputenv("QUILLARY_DOWNLOAD_MAX_BYTES", "4096");
        qputenv("QUILLARY_DOWNLOAD_DEADLINE_MS", "2000");
        qputenv("QUILLARY_DOWNLOAD_TIMEOUT_MS", "1000");
        QCOMPARE(FtpCall::deadline(), 1500);
        QCOMPARE(DownloadJob::maxBytes(), qint64(4096));
        QCOMPARE(DownloadJob::deadlineMs(), 2000);
        QCOMPARE(DownloadJob::stallTimeoutMs(), 1000);
    }
};

QUILLARY_CORE_TEST_MAIN(TestEnvLimit)
#include "tst_envlimit.moc"
