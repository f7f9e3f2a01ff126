/*
 * Finds the first video track in a media's track list and returns its size, releasing the list
 * before returning.
 */
#include "VlcTracks.h"

QSize VideoTrackSize(libvlc_media_t *media)
{
    QSize size;
    if (!media)
        return size;
    libvlc_media_track_t **tracks = nullptr;
    const unsigned count = libvlc_media_tracks_get(media, &tracks);
    // The loop runs on while the size is still empty, so a video track that reports a zero width
    // or height is passed over.
    for (unsigned i = 0; i < count && size.isEmpty(); ++i) {
        const libvlc_media_track_t *track = tracks[i];
        if (track->i_type == libvlc_track_video && track->video)
            size = QSize(static_cast<int>(track->video->i_width),
                         static_cast<int>(track->video->i_height));
    }
    if (tracks)
        libvlc_media_tracks_release(tracks, count);
    return size;
}
