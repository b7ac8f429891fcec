// qxsim: the simulated instrument on a pseudo-terminal. Prints the device path of the terminal
// on its first line, then answers there as the instrument would, until it is stopped.

#include <cstdio>
#include <exception>
#include <string>

#include "sim/QxsimOptions.h"
#include "sim/Server.h"
#include "sim/SignalPipe.h"

int main(int argc, char** argv) {
    using namespace qx::sim;
    try {
        const QxsimOptions options = parseQxsimOptions(argc, argv);
        if (options.show != QxsimOptions::Show::Nothing) {
            std::fputs(
                options.show == QxsimOptions::Show::Help ? qxsimUsage().c_str() : kQxsimVersion,
                stdout);
            return 0;
        }
        const SignalPipe stop;
        Server server(options, stop.fd());
        const std::string path = server.open();
        std::printf("%s\n", path.c_str());
        std::fflush(stdout);
        return server.run();
    } catch (const UsageError& e) {
        std::fprintf(stderr, "qxsim: %s\nTry 'qxsim --help'.\n", e.what());
        return 2;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "qxsim: %s\n", e.what());
        return 1;
    }
}
