#pragma once

#include <QByteArray>

#include <vlc/vlc.h>

#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

// Plays the start of a file once, muted and into a throw-away picture, on a
// thread of its own, so that libvlc has loaded and set up everything such a
// file needs (demuxer, decoders, converter, outputs) before the first real
// playback. With `planar`, it takes the pictures the way a player that wants
// planar ones does (the decoder's I420 at the file's size where the file has
// it), so that the first show finds that very path warm too. It uses a libvlc player of its own and
// never waits for, or makes anyone wait for, another player.
//
// Threading: constructed, cancelled and destroyed on one thread; the
// destructor cancels and waits for the warm-up thread, which then returns
// within one libvlc stop.
class VlcWarmUp
{
public:
    // Takes its own reference to the instance.
    VlcWarmUp(libvlc_instance_t *instance, const QByteArray &libvlcPath, bool planar);
    ~VlcWarmUp();

    // Ends the warm-up early; returns at once.
    void Cancel();

private:
    VlcWarmUp(const VlcWarmUp &) = delete;
    VlcWarmUp &operator=(const VlcWarmUp &) = delete;

    void Run(libvlc_instance_t *instance, QByteArray path);
    void Wake();

    static unsigned OnSetup(void **opaque, char *chroma, unsigned *width, unsigned *height,
                            unsigned *pitches, unsigned *lines);
    static void *OnLock(void *opaque, void **planes);
    static void OnDisplay(void *opaque, void *picture);
    static void OnEvent(const libvlc_event_t *event, void *opaque);

    const bool planar_;
    // Set before playback starts; read by libvlc's video thread.
    libvlc_media_t *media_ = nullptr;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool done_ = false;
    // Only libvlc's video thread writes them, one picture at a time; nobody
    // reads the pixels.
    std::vector<unsigned char> scratch_;
    size_t planeOffsets_[3] = {};
    std::thread thread_;
};
