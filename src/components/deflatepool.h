#pragma once

#include <QByteArray>
#include <QList>
#include <QMutex>
#include <QQueue>
#include <QSharedPointer>
#include <QWaitCondition>

class QThread;

namespace Quillary {

// One part of a raw deflate stream, compressed on a thread of a DeflatePool.
// The parts of one stream are compressed apart, each primed with the last
// 32 KiB of the part before it, and their outputs joined in order form one
// valid stream: every part but the last ends on a byte boundary with an empty
// stored block (a sync flush), only the last one is marked final.
struct DeflatePart
{
    enum Kind {
        Whole,   // a stream of one part
        Inner,   // a part that more parts follow
        Last,    // the stream's last part
    };

    Kind kind = Whole;
    QByteArray input;
    // The input of the part before (only its end is used); empty for the first.
    QByteArray previous;

    // Set by the pool, valid once the part is done.
    QByteArray output;
    quint32 crc = 0;   // CRC-32 of input
    int result = 0;    // zlib's code: Z_OK when output holds the compressed part
    bool done = false; // read and written under the pool's lock
};

// A few threads of its own that deflate parts in parallel, at zlib's default
// level. Each thread keeps one compressor for all the parts it takes, so small
// parts cost no set-up. Threads are started as the work needs them, up to the
// limit, and end when the pool is destroyed (after the parts in hand).
class DeflatePool
{
public:
    explicit DeflatePool(int maxThreads);
    ~DeflatePool();

    DeflatePool(const DeflatePool &) = delete;
    DeflatePool &operator=(const DeflatePool &) = delete;

    int maxThreads() const { return threadLimit; }

    void submit(const QSharedPointer<DeflatePart> &part);
    bool isDone(const QSharedPointer<DeflatePart> &part);
    // Blocks until the part is done.
    void waitFor(const QSharedPointer<DeflatePart> &part);

private:
    void work();

    const int threadLimit;
    QMutex mutex;
    QWaitCondition workToDo;
    QWaitCondition partDone;
    QQueue<QSharedPointer<DeflatePart>> queue;
    QList<QThread *> threads;
    int idle = 0;
    bool stopping = false;
};

} // namespace Quillary
