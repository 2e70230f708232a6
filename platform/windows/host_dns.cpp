// Windows keeps DNS servers on the adapter itself, so they leave with it:
// nothing is left over for a later start to take back.
#include "platform/host_dns.h"

namespace tarn {

void revert_dns_of_vanished_links() {}

}  // namespace tarn
