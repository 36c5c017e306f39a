/*
 * Turns every report of one FileManagerWrapper into a prefixed text line in events, kept in the
 * order the signals arrive, so a test can check a run's sequence afterwards. Error reports also
 * keep their Failure in failures. matching() and ending() only read events. Each connection has
 * the recorder as its context, so recording stops once the recorder is destroyed.
 */
#pragma once

// Records what a publishing run reports, on the GUI thread, in arrival order.

#include <QObject>
#include <QPointer>
#include <QStringList>
#include <QVector>

#include "filemanagerwrapper.h"

class PublishRecorder : public QObject
{
public:
    // run is a QPointer, so it becomes null if the wrapper is deleted before the recorder.
    explicit PublishRecorder(FileManagerWrapper *wrapper)
        : run(wrapper)
    {
        // Only the destination is recorded; the second argument is dropped.
        connect(wrapper, &FileManagerWrapper::fileUploadStarted, this,
                [this](QString dest, QString) { events << "started:" + dest; });
        connect(wrapper, &FileManagerWrapper::dataUploadStarted, this,
                [this](QString dest) { events << "dataStarted:" + dest; });
        connect(wrapper, &FileManagerWrapper::fileUploadFinished, this,
                [this](QString dest) { events << "finished:" + dest; });
        connect(wrapper, &FileManagerWrapper::dataUploadFinished, this,
                [this](QString dest) { events << "dataFinished:" + dest; });
        connect(wrapper, &FileManagerWrapper::destUrlProcessed, this,
                [this](QString url) { events << "url:" + url; });
        connect(wrapper, &FileManagerWrapper::initialized, this,
                [this](QString url) { events << "initialized:" + url; });
        // An error adds both a text event and its full Failure, keeping the two lists in step.
        connect(wrapper, &FileManagerWrapper::error, this, [this](const Failure &f) {
            events << "error:" + f.text;
            failures << f;
        });
        connect(wrapper, &FileManagerWrapper::resultReady, this,
                [this](QByteArray bytes) { events << "result:" + QString::fromUtf8(bytes); });
        connect(wrapper, &FileManagerWrapper::finished, this,
                [this](QString text) { events << "finished-run:" + text; });
    }

    // Events whose text begins with the prefix.
    QStringList matching(const QString &prefix) const
    {
        QStringList out;
        for (const QString &e : events)
            if (e.startsWith(prefix))
                out << e;
        return out;
    }

    // The last event: the run's end, once it has ended.
    QStringList ending() const
    {
        // Gives a list of at most one event, the most recent.
        return events.mid(events.size() - 1);
    }

    // Null once the wrapper has been destroyed.
    QPointer<FileManagerWrapper> run;
    QStringList events;
    QVector<Failure> failures;   // in the order of the "error:" events
};
