// The adapter list through IP Helper's GetAdaptersAddresses.
#include "platform/adapter_list.h"

// clang-format off
#include <winsock2.h>
#include <windows.h>
#include <iphlpapi.h>
// clang-format on

namespace tarn {

namespace {

// The UTF-16 friendly name as UTF-8, the client's text encoding; "VududuVAR"
// is the same bytes in both, so the substring test is unchanged.
std::string utf8_of(const wchar_t* wide) {
    if (wide == nullptr || wide[0] == L'\0') {
        return {};
    }
    const int n = WideCharToMultiByte(CP_UTF8, 0, wide, -1, nullptr, 0, nullptr, nullptr);
    if (n <= 1) {
        return {};
    }
    std::string out(static_cast<std::size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, wide, -1, out.data(), n, nullptr, nullptr);
    out.resize(static_cast<std::size_t>(n - 1));
    return out;
}

}  // namespace

bool list_network_adapters(std::vector<NetworkAdapter>* adapters) {
    adapters->clear();
    // Both families, no flags: the size first, then a zero-filled buffer of
    // that size. The list can grow between the two calls; ask again then.
    ULONG size = 0;
    ULONG result = GetAdaptersAddresses(AF_UNSPEC, 0, nullptr, nullptr, &size);
    std::vector<unsigned char> buffer;
    for (int attempt = 0; attempt < 3 && result == ERROR_BUFFER_OVERFLOW; ++attempt) {
        buffer.assign(size, 0);
        result = GetAdaptersAddresses(
            AF_UNSPEC, 0, nullptr, reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data()), &size);
    }
    if (result == ERROR_NO_DATA) {
        return true;
    }
    if (result != NO_ERROR || buffer.empty()) {
        return false;
    }
    for (auto* a = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data()); a != nullptr;
         a = a->Next) {
        NetworkAdapter n;
        n.friendly_name = utf8_of(a->FriendlyName);
        n.index = a->IfIndex;
        adapters->push_back(std::move(n));
    }
    return true;
}

}  // namespace tarn
