#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QObject>
#include <QScopedPointer>
#include <QString>
#include <QThread>

#include "failure.h"
#include "wrappertask.h"

class WrapperListHandler;
struct RunQueue;

// One publishing run: a task queue on the GUI side and a worker thread that
// carries the tasks out through the destination's file manager. The close task
// (or an exit) ends the run, after which the wrapper deletes itself.
//
// The wrapper is the run's one face: its owner queues tasks and steers the
// run through its slots, and hears of the work through its signals. The
// worker emits them from its thread, so they reach receivers of other
// threads queued, in the order the work was done; finished() comes last.
class FileManagerWrapper : public QObject
{
    Q_OBJECT

public:
    enum class RunState { Paused, Running, Exit };

    // `path` is the folder written to when the init task's path is empty.
    explicit FileManagerWrapper(const QString &path, QObject *parent = nullptr);
    ~FileManagerWrapper() override;

    // The name of a run's scratch folder made at the given moment.
    static QString scratchFolderName(const QDateTime &at);

    RunState state() const;

    // Ends the run without waiting for its worker: the remaining tasks are
    // dropped, a running transfer is broken off, and the wrapper deletes
    // itself once the worker has let go of its destination. For an owner that
    // goes away while a run is open; the GUI thread never waits on a server.
    void discard();

    // Ends every run that is still open or not yet deleted, waiting for its
    // worker; the application's destructor calls it, so no worker outlives
    // the application.
    static void endAllRuns();

signals:
    void listUpdated();
    void finished(QString string);
    // The worker's reports, emitted on the worker's thread.
    void fileUploadStarted(QString dest, QString src);
    void dataUploadStarted(QString dest);
    void fileUploadFinished(QString dest);
    void dataUploadFinished(QString dest);
    void destUrlProcessed(QString url);
    void initialized(QString path);
    // A failed step, with its kind and the file it is about; the run pauses.
    void error(Failure failure);
    void resultReady(QByteArray result);

public slots:
    void uploadFile(QString destPath, QString srcPath);
    void uploadData(QString destPath, QByteArray data);
    void getFile(QString filename);
    void destUrl(QString filename);
    // forFile: the file the folder is made for, which a failure names.
    void mkpath(QString path, QString forFile = QString());
    void initWithPath(QString path);
    void close();
    void onClose(QString dest);
    void pause();
    void resume();
    void exit();

private:
    void enqueueTask(const WrapperTask &task);
    void stopWorker();
    void requestExit();
    void deleteWhenWorkerEnds();

    QScopedPointer<RunQueue> queue;
    QScopedPointer<WrapperListHandler> handler;
    QThread thread;
    bool closed = false;
};
