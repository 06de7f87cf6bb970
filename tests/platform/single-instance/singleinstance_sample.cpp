// A program that runs once per user: prints "primary <pid>" once it is the
// running instance, "instance started" each time a second start reached it,
// and "window" once it has shown its window; a second start prints nothing.

#include <platform/single-instance/singleapplication.h>

#include <QWidget>

#include <cstdio>

#include <unistd.h>

int main(int argc, char **argv)
{
    SingleApplication app(argc, argv,
                          {QStringLiteral("RYX Tests"), QStringLiteral("tests.ryx.invalid"),
                           QStringLiteral("Single Instance Sample")});
    std::printf("primary %lld\n", static_cast<long long>(::getpid()));
    std::fflush(stdout);
    QObject::connect(&app, &SingleApplication::instanceStarted, [] {
        std::printf("instance started\n");
        std::fflush(stdout);
    });
    QWidget window;
    window.show();
    std::printf("window\n");
    std::fflush(stdout);
    return app.exec();
}
