// The client's own `netsh` program on Linux (see netsh_command.cpp).

#include <string>
#include <vector>

#include "platform/linux/translators/translator_host.h"

int main(int argc, char** argv) {
    return tarn::netsh_command(std::vector<std::string>(argv + 1, argv + argc),
                               tarn::real_translator_host());
}
