// Endpoint addresses: what listening addresses resolve to, and the exact
// text of each refusal.
#include "zmtp/transport/address.hpp"

#include <gtest/gtest.h>

#include <ostream>
#include <string>

namespace {

// Runs zmtp::parse_address() over two tables of literal addresses, one that must parse and one
// that must be refused. Each row becomes its own test case through a parameterised fixture. A row
// here holds the input followed by the parsed fields and the text() expected from it, while a
// refused row holds only the input and its full error text.
struct Good {
  const char* address;
  std::string host;
  std::uint16_t port;
  bool every_interface;
  std::string text;
};

// Cases show by name in test listings and failures.
void PrintTo(const Good& c, std::ostream* os) {
  *os << c.address;
}

// Holds no state; it ties the row type to the test body and to the table, which gtest matches by
// this name.
class AddressParses : public testing::TestWithParam<Good> {};

TEST_P(AddressParses, ToHostAndPort) {
  const auto parsed = zmtp::parse_address(GetParam().address);
  // ASSERT stops the case here, because the checks below dereference `parsed`; the refusal's text
  // explains the failure.
  ASSERT_TRUE(parsed) << parsed.error().text();
  EXPECT_EQ(parsed->host, GetParam().host);
  EXPECT_EQ(parsed->port, GetParam().port);
  EXPECT_EQ(parsed->every_interface, GetParam().every_interface);
  EXPECT_EQ(parsed->text(), GetParam().text);
}

// An empty host means the same as "*", and an empty or "*" port gives 0. Brackets around an IPv6
// host are absent from `host` but return in text(). A name such as localhost stays a name, and
// 65535 is the highest port.
INSTANTIATE_TEST_SUITE_P(
    Table, AddressParses,
    testing::Values(Good{"tcp://*:5567", "0.0.0.0", 5567, true, "0.0.0.0:5567"},
                    Good{"tcp://:0", "0.0.0.0", 0, true, "0.0.0.0:0"},
                    Good{"tcp://*:", "0.0.0.0", 0, true, "0.0.0.0:0"},
                    Good{"tcp://127.0.0.1:*", "127.0.0.1", 0, false, "127.0.0.1:0"},
                    Good{"tcp://127.0.0.1:65535", "127.0.0.1", 65535, false, "127.0.0.1:65535"},
                    Good{"tcp://[::1]:5568", "::1", 5568, false, "[::1]:5568"},
                    Good{"tcp://localhost:5569", "localhost", 5569, false, "localhost:5569"}));

struct Bad {
  const char* address;
  std::string error;
};

// gtest finds this by argument-dependent lookup, so it must stay in the namespace of its type.
void PrintTo(const Bad& c, std::ostream* os) {
  *os << c.address;
}

class AddressRefused : public testing::TestWithParam<Bad> {};

TEST_P(AddressRefused, WithItsText) {
  const auto parsed = zmtp::parse_address(GetParam().address);
  // error() may be read only when parsing failed, so the case must end here otherwise.
  ASSERT_FALSE(parsed);
  EXPECT_EQ(parsed.error().text(), GetParam().error);
}

INSTANTIATE_TEST_SUITE_P(
    Table, AddressRefused,
    testing::Values(Bad{"tcp://a://b", "zmtp: invalid address"},
                    Bad{"*:5567", "zmtp: invalid address"},
                    Bad{"tcp:/*:5567", "zmtp: invalid address"},
                    Bad{"udp://*:1", "zmtp: unknown transport \"udp\""},
                    Bad{"TCP://*:1", "zmtp: unknown transport \"TCP\""},
                    Bad{"://*:1", "zmtp: unknown transport \"\""},
                    Bad{"tcp://", "address : missing port in address"},
                    Bad{"tcp://*", "address *: missing port in address"},
                    Bad{"tcp://1:2:3", "address 1:2:3: too many colons in address"},
                    Bad{"tcp://::1:5568", "address ::1:5568: too many colons in address"},
                    Bad{"tcp://[::1:5568", "address [::1:5568: missing ']' in address"},
                    Bad{"tcp://[::1]", "address [::1]: missing port in address"},
                    Bad{"tcp://[::1]x:1", "address [::1]x:1: missing port in address"},
                    Bad{"tcp://[::1]:1:2", "address [::1]:1:2: too many colons in address"},
                    Bad{"tcp://a]:1", "address a]:1: unexpected ']' in address"},
                    Bad{"tcp://a[b:1", "address a[b:1: unexpected '[' in address"},
                    Bad{"tcp://*:65536", "address *:65536: invalid port"},
                    Bad{"tcp://*:-1", "address *:-1: invalid port"},
                    Bad{"tcp://*:http", "address *:http: invalid port"},
                    Bad{"tcp://*:80x", "address *:80x: invalid port"}));

}  // namespace
