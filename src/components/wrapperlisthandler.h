#pragma once

#include <QByteArray>
#include <QElapsedTimer>
#include <QVector>
#include <QObject>
#include <QSharedPointer>
#include <QString>

#include "failure.h"
#include "wrappertask.h"

class FileManager;
class FileManagerWrapper;
struct RunQueue;

// The worker of a publishing run: lives on the wrapper's thread and takes the
// tasks of the run's queue first in, first out. A failed step pauses the run;
// an exit, a close task or a run that cannot choose a destination ends it
// with `close`. Known to the wrapper alone: it reports its work through the
// wrapper's signals, which reach their receivers queued, in the order emitted.
class WrapperListHandler : public QObject
{
    Q_OBJECT

public:
    WrapperListHandler(RunQueue *queue, FileManagerWrapper *run, const QString &defaultPath);
    ~WrapperListHandler() override;

signals:
    // The run has ended; the destination is let go of right after.
    void close(QString destPath);

public slots:
    void onListUpdate();

private:
    // A file written but not yet reported: the destination holds it back
    // (staged) until it is durable and in place, and so does the report; a
    // file done at once waits behind them, so that reports keep their order.
    struct Pending
    {
        QString dest;
        QString src;
        bool data = false;
        bool staged = false;
    };

    void handleList();
    // Returns false when the task ended the run.
    bool runTask(const WrapperTask &task);
    bool init(const QString &path);
    bool ending() const;   // with the queue's lock held
    // The destination's last failure, about the file given.
    Failure destinationFailure(const QString &file) const;
    // Reports a failed step and pauses the run.
    void failed(const Failure &failure);
    void endRun(const QString &destUrl);
    void announce(const Pending &file);
    void written(const Pending &file, int stagedBefore);
    void commitPending();
    void discardPending();

    RunQueue *queue;
    FileManagerWrapper *run;
    QByteArray result;
    QString errorText;
    QString defaultPath;
    bool remote = false;
    bool busy = false;
    bool closed = false;
    bool rootMade = false;          // a remote destination's own folder is known to exist
    bool destinationLost = false;   // guarded by the queue's lock
    QVector<Pending> pending;
    QElapsedTimer batchAge;
};
