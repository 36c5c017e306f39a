#pragma once

// Records what a publishing run reports, on the GUI thread, in arrival order.

#include <QObject>
#include <QPointer>
#include <QStringList>

#include "filemanagerwrapper.h"

class PublishRecorder : public QObject
{
public:
    explicit PublishRecorder(FileManagerWrapper *wrapper)
        : run(wrapper)
    {
        FileManagerWrapper *h = wrapper;
        connect(h, &FileManagerWrapper::fileUploadStarted, this,
                [this](QString dest, QString) { events << "started:" + dest; });
        connect(h, &FileManagerWrapper::dataUploadStarted, this,
                [this](QString dest) { events << "dataStarted:" + dest; });
        connect(h, &FileManagerWrapper::fileUploadFinished, this,
                [this](QString dest) { events << "finished:" + dest; });
        connect(h, &FileManagerWrapper::dataUploadFinished, this,
                [this](QString dest) { events << "dataFinished:" + dest; });
        connect(h, &FileManagerWrapper::destUrlProcessed, this,
                [this](QString url) { events << "url:" + url; });
        connect(h, &FileManagerWrapper::initialized, this,
                [this](QString url) { events << "initialized:" + url; });
        connect(h, &FileManagerWrapper::error, this, [this](QString text) { events << "error:" + text; });
        connect(h, &FileManagerWrapper::resultReady, this,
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
        return events.mid(events.size() - 1);
    }

    QPointer<FileManagerWrapper> run;
    QStringList events;
};
