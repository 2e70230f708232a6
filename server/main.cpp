// tarn-server: the tunnel server the client connects to.

#include <cstdio>
#include <string>
#include <vector>

#include "server/event_loop.h"
#include "server/options.h"

int main(int argc, char** argv) {
    const std::vector<std::string> args(argv + 1, argv + argc);
    tarn::ServerOptions options;
    std::string error;
    if (args.size() == 1 && (args[0] == "--help" || args[0] == "-h")) {
        std::printf("%s\n", tarn::kServerUsage);
        return 0;
    }
    if (!tarn::parse_server_options(args, &options, &error)) {
        // One line, so an operator's journal shows the reason and the usage together.
        std::fprintf(stderr, "tarn-server: %s; %s\n", error.c_str(), tarn::kServerUsage);
        return 2;
    }
    return tarn::run_server(options);
}
