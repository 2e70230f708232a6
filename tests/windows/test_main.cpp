// The Windows tests' main: Winsock must be started before any socket exists,
// as the client does at start-up.
#include <gtest/gtest.h>

#include "platform/sockets.h"

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    if (!tarn::socket_library_start()) {
        return 1;
    }
    const int result = RUN_ALL_TESTS();
    tarn::socket_library_stop();
    return result;
}
