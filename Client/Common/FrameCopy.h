#pragma once

#include <QImage>

// Turns one picture that libvlc rendered as "RV32" (rows of width * 4 bytes,
// blue, green, red, pad per pixel) into a Format_ARGB32 image that owns its
// pixels. This is the only copy a picture goes through on its way out of a
// player: the render buffer is rewritten by the next picture, so the image
// must not refer to it. Callers hold the buffer's lock around the call.
QImage CopyFrame(const unsigned char *pixels, int width, int height);
