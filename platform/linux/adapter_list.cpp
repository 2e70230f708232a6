#include "platform/adapter_list.h"

#include <net/if.h>

namespace tarn {

// if_nameindex lists every interface, an addressless TUN included (getifaddrs
// would give that one a null address), in the kernel's index order.
bool list_network_adapters(std::vector<NetworkAdapter>* adapters) {
    adapters->clear();
    struct if_nameindex* list = if_nameindex();
    if (list == nullptr) {
        return false;
    }
    for (const struct if_nameindex* i = list; i->if_index != 0 || i->if_name != nullptr; ++i) {
        NetworkAdapter a;
        a.index = i->if_index;
        if (i->if_name != nullptr) {
            a.friendly_name = i->if_name;
        }
        adapters->push_back(std::move(a));
    }
    if_freenameindex(list);
    return true;
}

}  // namespace tarn
