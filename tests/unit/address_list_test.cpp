// The installer's firewall address lists: what is admitted as the firewall
// is given it, and the exact text of each refusal, above all of the lists
// that would admit everyone under another name than "Any".
#include "installer/address_list.hpp"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

namespace {

// Runs check_address_list() over two tables, one of lists that must come back normalised and one
// of lists that must be refused with given texts. Each row becomes a test of its own through a
// value-parameterised suite. The first argument, MASTERS or READERS, is the name that the expected
// refusals open with. A refused list must also yield no addresses, even when some of its entries
// are valid.
struct Accepted {
  const char* list;
  std::string addresses;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the struct's namespace;
// without it a failing row would be shown as raw bytes.
void PrintTo(const Accepted& c, std::ostream* os) {
  *os << '"' << c.list << '"';
}

class AddressListAccepts : public testing::TestWithParam<Accepted> {};

TEST_P(AddressListAccepts, AsTheFirewallTakesIt) {
  const auto checked = installer::check_address_list("MASTERS", GetParam().list);
  // Does not end the test: a list refused by mistake prints its refusals, and the addresses are
  // still compared.
  EXPECT_TRUE(checked.accepted()) << testing::PrintToString(checked.refusals);
  EXPECT_EQ(checked.addresses, GetParam().addresses);
}

INSTANTIATE_TEST_SUITE_P(
    Lists, AddressListAccepts,
    testing::Values(Accepted{"", ""}, Accepted{" , ", ""}, Accepted{"203.0.113.10", "203.0.113.10"},
                    Accepted{"203.0.113.10, 198.51.100.0/24", "203.0.113.10,198.51.100.0/24"},
                    Accepted{"10.0.0.5 - 10.0.0.9", "10.0.0.5-10.0.0.9"},
                    Accepted{"0.0.0.0", "0.0.0.0"}, Accepted{"10.0.0.0/8", "10.0.0.0/8"},
                    Accepted{"172.16.0.0/12,192.168.0.0/16", "172.16.0.0/12,192.168.0.0/16"},
                    // Just under half of IPv4: a /2 and a /3.
                    Accepted{"0.0.0.0/2,64.0.0.0/3", "0.0.0.0/2,64.0.0.0/3"},
                    Accepted{"2001:db8::1", "2001:db8::1"},
                    Accepted{"2001:db8::/32", "2001:db8::/32"},
                    Accepted{"::ffff:192.0.2.1", "::ffff:192.0.2.1"},
                    Accepted{"fe80::1-fe80::9", "fe80::1-fe80::9"},
                    // Private and link-local space lies outside the IPv6 Internet.
                    Accepted{"fc00::/7", "fc00::/7"}, Accepted{"::1", "::1"},
                    Accepted{"1:2:3:4:5:6:7:8", "1:2:3:4:5:6:7:8"},
                    Accepted{"2000::/5", "2000::/5"}));

// `name` ends up in the test's name, so it must be unique in the table and hold only letters and
// digits. `refusals` lists the complete texts in the order they are expected.
struct Refused {
  const char* name;
  const char* list;
  std::vector<std::string> refusals;
};

void PrintTo(const Refused& c, std::ostream* os) {
  *os << c.name;
}

class AddressListRefuses : public testing::TestWithParam<Refused> {};

TEST_P(AddressListRefuses, WithEveryReason) {
  const auto checked = installer::check_address_list("READERS", GetParam().list);
  EXPECT_FALSE(checked.accepted());
  // Compares whole vectors, so a missing, extra or reordered refusal fails as well as a changed
  // word.
  EXPECT_EQ(checked.refusals, GetParam().refusals);
  EXPECT_EQ(checked.addresses, "");
}

// Holds only what follows the quoted entry; each row puts the list's name and the entry in front.
// As a std::string it can be joined to a literal with +, which two literals cannot.
const std::string kKeyword =
    " is a keyword, not an address: name the machines' own addresses (Any, LocalSubnet and the "
    "other keywords admit machines that are not yours)";
const std::string kHalfOfIpv4 =
    "READERS: its entries together admit half of all IPv4 addresses or more, as good as "
    "everyone: name the machines' own addresses";
// Measured against 2000::/3 alone, of which one /4 is half: 2000::/4 is refused by itself, while
// fc00::/7 lies outside and counts for nothing.
const std::string kHalfOfIpv6 =
    "READERS: its entries together admit half of the IPv6 Internet (2000::/3) or more, as good "
    "as everyone: name the machines' own addresses";

INSTANTIATE_TEST_SUITE_P(
    Lists, AddressListRefuses,
    testing::Values(
        Refused{"Any", "Any", {"READERS: \"Any\"" + kKeyword}},
        Refused{"LocalSubnet", "10.0.0.1,LocalSubnet", {"READERS: \"LocalSubnet\"" + kKeyword}},
        Refused{"Star", "*", {"READERS: \"*\"" + kKeyword}},
        Refused{"EveryIpv4AsARange", "0.0.0.0-255.255.255.255", {kHalfOfIpv4}},
        Refused{"EveryIpv4AsANetwork", "0.0.0.0/0", {kHalfOfIpv4}},
        Refused{"TwoHalvesOfIpv4", "0.0.0.0/1, 128.0.0.0/1", {kHalfOfIpv4}},
        Refused{"OneHalfOfIpv4", "128.0.0.0/1", {kHalfOfIpv4}},
        Refused{"PiecesAddingUpToHalf", "0.0.0.0/2,64.0.0.0/3,96.0.0.0/3", {kHalfOfIpv4}},
        Refused{"EveryIpv4AsMappedIpv6", "::ffff:0.0.0.0/96", {kHalfOfIpv4}},
        // These hold ::ffff:0:0/96 too, every IPv4 address in IPv6's form.
        Refused{"LowerHalfOfIpv6", "::/1", {kHalfOfIpv4, kHalfOfIpv6}},
        Refused{"EveryIpv6", "::/0", {kHalfOfIpv4, kHalfOfIpv6}},
        Refused{"EveryIpv6AsARange",
                "::-ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff",
                {kHalfOfIpv4, kHalfOfIpv6}},
        Refused{"HalfOfTheIpv6Internet", "2000::/4", {kHalfOfIpv6}},
        Refused{"LeadingZeroOctet",
                "010.0.0.1",
                {"READERS: \"010.0.0.1\": the octet 010 has a leading zero, which some programs "
                 "read as octal"}},
        Refused{"LeadingZeroInARange",
                "10.0.0.1-10.0.0.09",
                {"READERS: \"10.0.0.1-10.0.0.09\": the octet 09 has a leading zero, which some "
                 "programs read as octal"}},
        Refused{"LeadingZeroPrefix",
                "10.0.0.0/08",
                {"READERS: \"10.0.0.0/08\": the prefix length 08 has a leading zero, which some "
                 "programs read as octal"}},
        Refused{"LeadingZeroInMappedIpv6",
                "::ffff:10.0.0.01",
                {"READERS: \"::ffff:10.0.0.01\": the octet 01 has a leading zero, which some "
                 "programs read as octal"}},
        Refused{
            "OctetOver255", "10.0.0.256", {"READERS: \"10.0.0.256\": the octet 256 is over 255"}},
        Refused{"HostBitsSet",
                "10.0.0.5/24",
                {"READERS: \"10.0.0.5/24\" sets bits past its prefix length: write the "
                 "network's first address"}},
        Refused{"PrefixTooLong",
                "10.0.0.0/33",
                {"READERS: \"10.0.0.0/33\": the prefix length 33 is over 32"}},
        Refused{"PrefixNotANumber",
                "10.0.0.0/x",
                {"READERS: \"10.0.0.0/x\": the prefix length must be a number from 0 to 32"}},
        Refused{"Backwards",
                "10.0.0.9-10.0.0.5",
                {"READERS: \"10.0.0.9-10.0.0.5\" ends before it starts"}},
        Refused{"MixedFamilies", "10.0.0.1-::1", {"READERS: \"10.0.0.1-::1\" mixes IPv4 and IPv6"}},
        Refused{"Zone",
                "fe80::1%4",
                {"READERS: \"fe80::1%4\": a zone (%) belongs to a local interface, not to a "
                 "remote machine"}},
        Refused{"ShortIpv4",
                "10.0.1",
                {"READERS: \"10.0.1\" is no IP address, network (a.b.c.d/n) or range "
                 "(a.b.c.d-e.f.g.h)"}},
        Refused{"TwoGaps",
                "1::2::3",
                {"READERS: \"1::2::3\" is no IP address, network (a.b.c.d/n) or range "
                 "(a.b.c.d-e.f.g.h)"}},
        Refused{"NineGroups",
                "1:2:3:4:5:6:7:8:9",
                {"READERS: \"1:2:3:4:5:6:7:8:9\" is no IP address, network (a.b.c.d/n) or "
                 "range (a.b.c.d-e.f.g.h)"}},
        Refused{"HostName",
                "master.example",
                {"READERS: \"master.example\" is no IP address, network (a.b.c.d/n) or range "
                 "(a.b.c.d-e.f.g.h)"}},
        Refused{"EveryReasonAtOnce",
                "Any, 010.0.0.1, 128.0.0.0/1",
                {"READERS: \"Any\"" + kKeyword,
                 "READERS: \"010.0.0.1\": the octet 010 has a leading zero, which some "
                 "programs read as octal",
                 kHalfOfIpv4}}),
    [](const testing::TestParamInfo<Refused>& info) { return std::string(info.param.name); });

}  // namespace
