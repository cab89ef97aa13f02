// Checks an address list entry by entry, then as a whole: each entry must be
// an address, network or range in the one form that every reader of it
// agrees on, and the entries together must not admit as good as everyone.
#include "installer/address_list.hpp"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace installer {
namespace {

using Bits = unsigned __int128;

struct Address {
  bool v6 = false;
  Bits value = 0;  // IPv4 in the low 32 bits
};

struct Interval {
  Bits first;
  Bits last;
};

// An address, or why the text is none; `why` is empty for a text that is no
// address at all, so that the caller can say what it expected.
struct Parsed {
  std::optional<Address> address;
  std::string why;
};

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

int hex_value(char c) {
  if (is_digit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  for (;;) {
    const auto at = text.find(separator);
    parts.push_back(text.substr(0, at));
    if (at == std::string_view::npos) return parts;
    text.remove_prefix(at + 1);
  }
}

// A decimal number without a leading zero ("0" itself aside), at most `most`.
// A leading zero is refused rather than read as decimal: inet_aton and much
// else read "010" as octal 8, so the same text would name two machines.
Parsed decimal(std::string_view text, unsigned most, std::string_view what) {
  if (text.empty() || text.size() > 3 || !std::all_of(text.begin(), text.end(), is_digit))
    return {};
  if (text.size() > 1 && text.front() == '0') {
    return {std::nullopt, std::string(what) + " " + std::string(text) +
                              " has a leading zero, which some programs read as octal"};
  }
  unsigned value = 0;
  for (char c : text) value = value * 10 + static_cast<unsigned>(c - '0');
  if (value > most)
    return {std::nullopt,
            std::string(what) + " " + std::string(text) + " is over " + std::to_string(most)};
  return {Address{false, value}, ""};
}

Parsed ipv4(std::string_view text) {
  const auto parts = split(text, '.');
  if (parts.size() != 4) return {};
  Bits value = 0;
  for (auto part : parts) {
    auto octet = decimal(part, 255, "the octet");
    if (!octet.address) return octet;
    value = (value << 8) | octet.address->value;
  }
  return {Address{false, value}, ""};
}

// The groups of one side of "::": hexadecimal groups of 1 to 4 digits, the
// last of the address possibly an IPv4 address (two groups).
bool ipv6_groups(std::string_view side, bool may_end_in_ipv4, std::vector<Bits>& groups,
                 std::string& why) {
  if (side.empty()) return true;
  const auto parts = split(side, ':');
  for (std::size_t i = 0; i < parts.size(); ++i) {
    const auto part = parts[i];
    if (may_end_in_ipv4 && i + 1 == parts.size() && part.find('.') != std::string_view::npos) {
      auto embedded = ipv4(part);
      if (!embedded.address) {
        why = std::move(embedded.why);
        return false;
      }
      groups.push_back(embedded.address->value >> 16);
      groups.push_back(embedded.address->value & 0xffff);
      continue;
    }
    if (part.empty() || part.size() > 4) return false;
    Bits group = 0;
    for (char c : part) {
      const int digit = hex_value(c);
      if (digit < 0) return false;
      group = (group << 4) | static_cast<Bits>(digit);
    }
    groups.push_back(group);
  }
  return true;
}

Parsed ipv6(std::string_view text) {
  if (text.find(':') == std::string_view::npos) return {};
  if (text.find('%') != std::string_view::npos)
    return {std::nullopt, "a zone (%) belongs to a local interface, not to a remote machine"};
  const auto gap = text.find("::");
  if (gap != std::string_view::npos && text.find("::", gap + 1) != std::string_view::npos)
    return {};
  std::vector<Bits> head, tail;
  std::string why;
  if (gap == std::string_view::npos) {
    if (!ipv6_groups(text, true, head, why) || head.size() != 8) return {std::nullopt, why};
  } else {
    if (!ipv6_groups(text.substr(0, gap), false, head, why) ||
        !ipv6_groups(text.substr(gap + 2), true, tail, why) || head.size() + tail.size() > 7)
      return {std::nullopt, why};
  }
  Bits value = 0;
  for (auto group : head) value = (value << 16) | group;
  for (std::size_t i = head.size() + tail.size(); i < 8; ++i) value <<= 16;
  for (auto group : tail) value = (value << 16) | group;
  return {Address{true, value}, ""};
}

Parsed address(std::string_view text) {
  if (auto v4 = ipv4(text); v4.address || !v4.why.empty()) return v4;
  return ipv6(text);
}

Bits low_bits(unsigned count) {
  return count >= 128 ? ~Bits{0} : (Bits{1} << count) - 1;
}

struct Entry {
  Address first;
  Bits last = 0;
};

// One entry: the interval of addresses it admits, or why it is refused.
std::optional<Entry> entry(std::string_view text, std::string& why) {
  std::string quoted = "\"";
  quoted.append(text).append("\"");
  const auto not_an_address = [&](std::string_view part, std::string reason) {
    if (reason.empty()) reason.append("\"").append(part).append("\" is no IPv4 or IPv6 address");
    why = quoted + ": " + reason;
    return std::nullopt;
  };
  if (std::all_of(text.begin(), text.end(), [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '*';
      })) {
    why = quoted +
          " is a keyword, not an address: name the machines' own addresses (Any, LocalSubnet "
          "and the other keywords admit machines that are not yours)";
    return std::nullopt;
  }
  if (const auto slash = text.find('/'); slash != std::string_view::npos) {
    const auto base_text = text.substr(0, slash);
    auto base = address(base_text);
    if (!base.address) return not_an_address(base_text, std::move(base.why));
    const unsigned width = base.address->v6 ? 128 : 32;
    auto prefix = decimal(text.substr(slash + 1), width, "the prefix length");
    if (!prefix.address) {
      why = quoted + ": " +
            (prefix.why.empty()
                 ? "the prefix length must be a number from 0 to " + std::to_string(width)
                 : prefix.why);
      return std::nullopt;
    }
    const Bits host = low_bits(width - static_cast<unsigned>(prefix.address->value));
    if (base.address->value & host) {
      why = quoted + " sets bits past its prefix length: write the network's first address";
      return std::nullopt;
    }
    return Entry{*base.address, base.address->value | host};
  }
  if (const auto dash = text.find('-'); dash != std::string_view::npos) {
    const auto first_text = trim(text.substr(0, dash));
    const auto last_text = trim(text.substr(dash + 1));
    auto first = address(first_text);
    if (!first.address) return not_an_address(first_text, std::move(first.why));
    auto last = address(last_text);
    if (!last.address) return not_an_address(last_text, std::move(last.why));
    if (first.address->v6 != last.address->v6) {
      why = quoted + " mixes IPv4 and IPv6";
      return std::nullopt;
    }
    if (last.address->value < first.address->value) {
      why = quoted + " ends before it starts";
      return std::nullopt;
    }
    return Entry{*first.address, last.address->value};
  }
  auto single = address(text);
  if (!single.address) {
    if (single.why.empty()) {
      why = quoted + " is no IP address, network (a.b.c.d/n) or range (a.b.c.d-e.f.g.h)";
    } else {
      why = quoted + ": " + single.why;
    }
    return std::nullopt;
  }
  return Entry{*single.address, single.address->value};
}

// How many addresses of [from, to] the intervals cover together.
Bits covered(std::vector<Interval> intervals, Bits from, Bits to) {
  std::vector<Interval> inside;
  for (auto [first, last] : intervals) {
    first = std::max(first, from);
    last = std::min(last, to);
    if (first <= last) inside.push_back({first, last});
  }
  std::sort(inside.begin(), inside.end(),
            [](const Interval& a, const Interval& b) { return a.first < b.first; });
  Bits total = 0;
  std::optional<Interval> run;
  for (const auto& next : inside) {
    if (run && next.first <= run->last + 1) {
      run->last = std::max(run->last, next.last);
      continue;
    }
    if (run) total += run->last - run->first + 1;
    run = next;
  }
  if (run) total += run->last - run->first + 1;
  return total;
}

// The IPv6 addresses that stand for IPv4 ones (::ffff:a.b.c.d).
constexpr Bits kMappedFirst = Bits{0xffff} << 32;
constexpr Bits kMappedLast = kMappedFirst | 0xffffffff;
// Every unicast address of the IPv6 Internet lies in 2000::/3.
constexpr Bits kGlobalFirst = Bits{0x2000} << 112;
constexpr Bits kGlobalLast = (Bits{0x4000} << 112) - 1;

}  // namespace

AddressList check_address_list(std::string_view name, std::string_view list) {
  AddressList checked;
  std::vector<Interval> v4, v6;
  const auto prefix = std::string(name) + ": ";
  for (auto raw : split(list, ',')) {
    const auto text = trim(raw);
    if (text.empty()) continue;
    std::string why;
    const auto admitted = entry(text, why);
    if (!admitted) {
      checked.refusals.push_back(prefix + why);
      continue;
    }
    if (!checked.addresses.empty()) checked.addresses += ',';
    // "10.0.0.5 - 10.0.0.9" as the firewall takes it, without the spaces.
    for (char c : text) {
      if (c != ' ' && c != '\t') checked.addresses += c;
    }
    if (!admitted->first.v6) {
      v4.push_back({admitted->first.value, admitted->last});
      continue;
    }
    v6.push_back({admitted->first.value, admitted->last});
    // A rule for ::ffff:a.b.c.d speaks of IPv4 machines: counted with them.
    const Bits first = std::max(admitted->first.value, kMappedFirst);
    const Bits last = std::min(admitted->last, kMappedLast);
    if (first <= last) v4.push_back({first - kMappedFirst, last - kMappedFirst});
  }
  if (covered(v4, 0, 0xffffffff) >= Bits{1} << 31) {
    checked.refusals.push_back(prefix +
                               "its entries together admit half of all IPv4 addresses or more, "
                               "as good as everyone: name the machines' own addresses");
  }
  if (covered(v6, kGlobalFirst, kGlobalLast) >= Bits{1} << 124) {
    checked.refusals.push_back(prefix +
                               "its entries together admit half of the IPv6 Internet (2000::/3) "
                               "or more, as good as everyone: name the machines' own addresses");
  }
  if (!checked.accepted()) checked.addresses.clear();
  return checked;
}

}  // namespace installer
