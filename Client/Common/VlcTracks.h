#pragma once

#include <QSize>

#include <vlc/vlc.h>

// The size of the first video track the media reports (an invalid size when
// it reports none yet). libvlc's format callback only tells the size the
// decoder works at, padding rows included; rendering at that size would
// stretch the picture.
// Threading: any thread; reads the media's track table under its own lock.
QSize VideoTrackSize(libvlc_media_t *media);
