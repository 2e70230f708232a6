// The client's own `route` program on Linux (see route_command.cpp).

#include <string>
#include <vector>

#include "platform/linux/translators/translator_host.h"

int main(int argc, char** argv) {
    return tarn::route_command(std::vector<std::string>(argv + 1, argv + argc),
                               tarn::real_translator_host());
}
