#pragma once
// What the client itself asks of the host's DNS settings; everything else
// about them is done by its `netsh` and by the adapter library.

namespace tarn {

// Start-up step: takes back the DNS servers recorded for links of this
// network namespace that no longer exist (the client that gave them was
// killed before it could close its adapter).
void revert_dns_of_vanished_links();

}  // namespace tarn
