// bench_first_picture: the controller's view of "start". Sends the "start"
// datagram to a station and watches the screen (the root window, as the
// compositor shows it) until five points spread over it all show the colour
// of the show video's first picture; prints the time between the two.
//
//   bench_first_picture PORT RRGGBB [TIMEOUT_MS]
//
// Runs on $DISPLAY. Prints "ms: <milliseconds>" and exits 0, or says why not
// and exits 1. Exits 2 if the screen already shows the colour before the
// datagram is sent (the measurement would mean nothing).

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;

// Decoded h264 colours are a few steps off the encoded ones.
constexpr int kTolerance = 40;
// Short enough to resolve a 30 ms tick, long enough not to starve the station
// and the X server of the two cores they share with this probe.
constexpr auto kPollInterval = std::chrono::milliseconds(1);

struct Point
{
    int x;
    int y;
};

bool PixelMatches(Display *display, Window root, Point point, unsigned long wanted)
{
    XImage *image = XGetImage(display, root, point.x, point.y, 1, 1, AllPlanes, ZPixmap);
    if (!image)
        return false;
    const unsigned long pixel = XGetPixel(image, 0, 0);
    XDestroyImage(image);
    for (int shift : {16, 8, 0}) {
        const int have = static_cast<int>((pixel >> shift) & 0xff);
        const int want = static_cast<int>((wanted >> shift) & 0xff);
        if (std::abs(have - want) > kTolerance)
            return false;
    }
    return true;
}

bool ScreenShows(Display *display, Window root, const std::array<Point, 5> &points,
                 unsigned long wanted)
{
    for (const Point &point : points) {
        if (!PixelMatches(display, root, point, wanted))
            return false;
    }
    return true;
}

bool SendStart(int port)
{
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0)
        return false;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    static const char datagram[] = R"({"cmd":"start"})";
    const ssize_t sent = sendto(fd, datagram, sizeof datagram - 1, 0,
                                reinterpret_cast<const sockaddr *>(&address), sizeof address);
    close(fd);
    return sent == static_cast<ssize_t>(sizeof datagram - 1);
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s PORT RRGGBB [TIMEOUT_MS]\n", argv[0]);
        return 1;
    }
    const int port = std::atoi(argv[1]);
    const unsigned long wanted = std::strtoul(argv[2], nullptr, 16);
    const auto timeout = std::chrono::milliseconds(argc > 3 ? std::atoi(argv[3]) : 15000);

    Display *display = XOpenDisplay(nullptr);
    if (!display) {
        std::fprintf(stderr, "bench_first_picture: cannot open the display\n");
        return 1;
    }
    const Window root = DefaultRootWindow(display);
    const int width = DisplayWidth(display, DefaultScreen(display));
    const int height = DisplayHeight(display, DefaultScreen(display));
    const std::array<Point, 5> points{{{width / 2, height / 2},
                                       {width / 4, height / 4},
                                       {3 * width / 4, height / 4},
                                       {width / 4, 3 * height / 4},
                                       {3 * width / 4, 3 * height / 4}}};
    if (ScreenShows(display, root, points, wanted)) {
        std::fprintf(stderr, "bench_first_picture: the screen already shows %06lx\n", wanted);
        XCloseDisplay(display);
        return 2;
    }

    const Clock::time_point sent = Clock::now();
    if (!SendStart(port)) {
        std::fprintf(stderr, "bench_first_picture: cannot send to port %d\n", port);
        XCloseDisplay(display);
        return 1;
    }
    int status = 1;
    while (Clock::now() - sent < timeout) {
        if (ScreenShows(display, root, points, wanted)) {
            const std::chrono::duration<double, std::milli> elapsed = Clock::now() - sent;
            std::printf("ms: %.1f\n", elapsed.count());
            status = 0;
            break;
        }
        std::this_thread::sleep_for(kPollInterval);
    }
    if (status != 0)
        std::fprintf(stderr, "bench_first_picture: %06lx not on screen within %lld ms\n", wanted,
                     static_cast<long long>(timeout.count()));
    XCloseDisplay(display);
    return status;
}
