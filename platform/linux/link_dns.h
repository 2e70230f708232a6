#pragma once
// The DNS servers of one link, handed to the host's resolver: systemd-resolved
// (through resolvectl) when it is installed, otherwise resolvconf. Servers are
// kept in the order given; what the resolver was told for a link is also kept
// in a state file of ours (one per network namespace and link, under
// /run/tarn-vpn/dns), so a later server can be put at a position among them
// and the whole can be taken back when the link goes. Nothing here reads the
// environment but PATH: this runs as root.

#include <cstddef>
#include <string>
#include <vector>

#include "platform/host_dns.h"

namespace tarn {

// The directory of this network namespace's state files.
std::string link_dns_state_directory();

// The servers last set for `link` (empty when none).
std::vector<std::string> link_dns_servers(const std::string& link);

// Makes `servers`, in this order, the DNS servers of `link`. False with
// `error` set when the host has no resolver tool or the tool failed.
bool set_link_dns(const std::string& link, const std::vector<std::string>& servers,
                  std::string* error);

// Puts `server` at `position` (1 = first; past the end = last) among the
// servers of `link`. A server already in the list is refused.
bool add_link_dns(const std::string& link, const std::string& server, std::size_t position,
                  std::string* error);

// Takes back what set_link_dns and add_link_dns gave `link`, as a host
// forgets an adapter's DNS when the adapter goes. Does nothing (and returns
// true) for a link they never configured.
// Only this namespace's records are ever reverted.
bool revert_link_dns(const std::string& link, std::string* error);

// The links of this namespace that have a record.
std::vector<std::string> links_with_dns_records();

}  // namespace tarn
