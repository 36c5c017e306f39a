#pragma once

#include <QByteArray>
#include <QtGlobal>

#include <curl/curl.h>

class QIODevice;

// What CURLFtp hands the library during a transfer, and the callbacks it
// gives it: not part of the client's interface, but for it and its tests.

// An upload in progress: bytes the caller holds, handed over in pieces of at
// most `piece` (FTP's 8096; SFTP takes all the room), or a device, read as the
// library asks, as much as its buffer holds. `offset` is how much was handed
// over; the library may set it back (seeker_) to send again from there.
struct CurlUpload
{
    QByteArray *data = nullptr;
    QIODevice *device = nullptr;
    qint64 offset = 0;
    // The device's size; -1 when it has none and is read to its end.
    qint64 size = -1;
    size_t piece = 8096;
    // The device could not be read whole, or not as it was when the upload
    // began: the upload was ended for it.
    bool sourceFailed = false;
};

// A download in progress: the target, what arrived, and the most it may hold.
struct CurlDownload
{
    QIODevice *device = nullptr;
    qint64 received = 0;
    qint64 limit = 0;
    bool tooLarge = false;
};

// The callbacks, with the library's signatures; each one's user data is
// named beside it.
class CURLFtpCallbacks
{
public:
    // Listings (a non-null pointer): their bytes are not kept.
    static size_t writer_(char *data, size_t size, size_t count, void *user);
    // A CurlDownload.
    static size_t deviceWriter_(char *data, size_t size, size_t count, void *user);
    // The QString that receives the home path.
    static size_t headerWriter_(char *data, size_t size, size_t count, void *user);
    // A CurlUpload.
    static size_t reader_(char *data, size_t size, size_t count, void *user);
    // A CurlUpload: where the next read starts (from the start, on a rewind).
    static int seeker_(void *user, curl_off_t offset, int origin);
    // The CURLFtp: stalls, aborts and the watchdog's signs of life.
    static int progress_(void *user, curl_off_t dltotal, curl_off_t dlnow, curl_off_t ultotal, curl_off_t ulnow);
    // The CURLFtp: the SSH log-in methods offered, and the trace when asked for.
    static int debug_(CURL *, curl_infotype type, char *data, size_t size, void *user);
};
