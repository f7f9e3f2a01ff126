#pragma once

#include <vlc/vlc.h>

#include <memory>

// One owner per libvlc handle: each holds one reference and drops it through
// libvlc's own release function, in one place.
template <typename T, void (*Release)(T *)> struct VlcReleaser
{
    void operator()(T *handle) const { Release(handle); }
};

using VlcInstancePtr
    = std::unique_ptr<libvlc_instance_t, VlcReleaser<libvlc_instance_t, &libvlc_release>>;
using VlcPlayerPtr
    = std::unique_ptr<libvlc_media_player_t,
                      VlcReleaser<libvlc_media_player_t, &libvlc_media_player_release>>;
using VlcMediaPtr
    = std::unique_ptr<libvlc_media_t, VlcReleaser<libvlc_media_t, &libvlc_media_release>>;
using VlcListPlayerPtr
    = std::unique_ptr<libvlc_media_list_player_t,
                      VlcReleaser<libvlc_media_list_player_t, &libvlc_media_list_player_release>>;
using VlcMediaListPtr
    = std::unique_ptr<libvlc_media_list_t,
                      VlcReleaser<libvlc_media_list_t, &libvlc_media_list_release>>;
