// The remote addresses of the installer's two firewall rules, checked before
// anything is installed. An administrator names the masters and the readers
// as a comma-separated list of single addresses (IPv4 or IPv6), networks
// ("10.0.0.0/24") and ranges ("10.0.0.5-10.0.0.9"). A list is refused when
// Windows Firewall would read it otherwise than it is written, or when it
// admits the whole Internet under another name than "Any": keywords, a
// leading zero that some programs read as octal, a network with host bits
// set, and lists that together cover half of all IPv4 addresses or half of
// the IPv6 unicast space (2000::/3) or more. Pure: no system call, so it is
// tested on every platform.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace installer {

struct AddressList {
  // The entries as Windows Firewall takes them, joined by commas; empty for
  // an empty list (no rule).
  std::string addresses;
  // Every reason the list is refused, each naming its entry; empty when the
  // list is accepted.
  std::vector<std::string> refusals;

  bool accepted() const { return refusals.empty(); }
};

// `name` is the property the list came in ("MASTERS"), for the refusals.
AddressList check_address_list(std::string_view name, std::string_view list);

}  // namespace installer
