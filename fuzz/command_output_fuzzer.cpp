// The reader of "netsh_output.txt" on any file: the text it gives is the
// file's lines, each ended by one newline, with a carriage return before a
// newline dropped and a last line without a newline kept. The file lives in
// memory (/dev/shm): a disk file would hold the fuzzer to a few hundred runs
// a second.

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "fuzz/fuzz_check.h"
#include "session/host_network.h"

namespace {

// The lines as a text-mode line reader gives them.
std::string expected_text(const std::string& raw) {
    std::string out;
    std::size_t start = 0;
    while (start < raw.size()) {
        const std::size_t end = raw.find('\n', start);
        std::string line =
            raw.substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (end != std::string::npos && !line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        out += line + "\n";
        if (end == std::string::npos) {
            break;
        }
        start = end + 1;
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const struct OwnFile {
        std::string path = "/dev/shm/tarn-fuzz-netsh-output-" + std::to_string(getpid()) + ".txt";
        ~OwnFile() { unlink(path.c_str()); }
    } own;
    const std::string& path = own.path;
    const std::string raw(reinterpret_cast<const char*>(data), size);
    std::FILE* f = std::fopen(path.c_str(), "wb");
    FUZZ_CHECK(f != nullptr);
    FUZZ_CHECK(std::fwrite(raw.data(), 1, raw.size(), f) == raw.size());
    std::fclose(f);
    const std::string text = tarn::read_command_output(path);
    FUZZ_CHECK(text == expected_text(raw));
    return 0;
}
