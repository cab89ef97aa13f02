// The handshake as a peer meets it, byte for byte: the endpoint greets first,
// answers a good greeting with its READY, and refuses everything else with
// one exact diagnostic line, sending nothing more before it hangs up.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "endpoint_support.hpp"

namespace {

using namespace std::chrono_literals;
using test::RawPeer;

std::string command(std::string_view body) {
  return RawPeer::frame(body, 0x04);
}
std::string ready_with(std::string_view properties) {
  return command(RawPeer::ready_body(properties));
}
std::string socket_type(std::string_view type) {
  return RawPeer::property("Socket-Type", type);
}

TEST(Handshake, EndpointGreetsBeforeReadingAndAnnouncesItsTypeAndIdentity) {
  for (bool sub : {true, false}) {
    SCOPED_TRACE(sub ? "SUB endpoint" : "PUB endpoint");
    auto endpoint = test::listening(sub);
    RawPeer peer(endpoint.port());
    EXPECT_EQ(peer.read(64), RawPeer::greeting());

    peer.send(RawPeer::greeting());
    peer.send(RawPeer::ready(sub ? "PUB" : "SUB"));
    const std::string ready = peer.read(76);
    ASSERT_EQ(ready.size(), 76u);
    EXPECT_EQ(ready.substr(0, 8), std::string("\x04\x4A\x05READY"));
    // The two properties may come in either order.
    const std::string type = RawPeer::property("Socket-Type", sub ? "SUB" : "PUB");
    const std::string identity = RawPeer::property("Identity", endpoint.identity());
    const std::string properties = ready.substr(8);
    EXPECT_TRUE(properties == type + identity || properties == identity + type) << properties;
  }
}

struct HandshakeCase {
  const char* name;
  bool sub;             // which endpoint the peer meets
  std::string sends;    // everything the peer sends
  std::string refusal;  // what follows "could not initialize ZMTP connection: "; empty: accepted
  std::size_t sent_to_refused = 0;  // greeting, or greeting and READY
};

// Refused peers get the endpoint's greeting (and its READY once the greetings
// are through), then the connection closes; each refusal writes one line.
// Accepted ones join: a publisher is told the subscription, a subscriber gets
// what it subscribed to.
TEST(Handshake, RefusesWithOneExactLineAndAcceptsCompatiblePeers) {
  const std::string greeting = RawPeer::greeting();
  std::string bad_header = greeting, bad_footer = greeting, null_then_bytes = greeting;
  bad_header[0] = '\x00';
  bad_footer[9] = '\x00';
  null_then_bytes.replace(12, 7, std::string("NULL\0\x01\x02", 7));
  null_then_bytes[11] = 1;  // 3.1
  null_then_bytes[32] = 1;  // as-server

  const std::string greetings = "zmtp: could not exchange greetings: ";
  const std::string recv_greeting = greetings + "zmtp: could not recv greeting: ";
  const std::string security = "zmtp: could not perform security handshake: ";
  const std::string recv_metadata = security + "zmtp: could not recv metadata from peer: ";
  const std::string truncated =
      security + "zmtp: could not unmarshal peer metadata: unexpected EOF";
  const std::string full_property = socket_type("PUB");

  const std::vector<HandshakeCase> cases = {
      {"bad signature header", true, bad_header,
       recv_greeting + "invalid ZMTP signature header: zmtp: invalid greeting received", 64},
      {"bad signature footer", false, bad_footer,
       recv_greeting + "invalid ZMTP signature footer: zmtp: invalid greeting received", 64},
      {"version 2.0", true, RawPeer::greeting(2, 0),
       recv_greeting +
           "invalid ZMTP version (got=[2 0], want=[3 0]): zmtp: invalid greeting received",
       64},
      {"PLAIN mechanism", true, RawPeer::greeting(3, 0, "PLAIN"),
       greetings + "zmtp: invalid or unsupported security mechanism", 64},
      {"as-server 2", false, RawPeer::greeting(3, 0, "NULL", 2),
       greetings + "zmtp: could not get peer server flag: zmtp: invalid byte to bool conversion",
       64},
      {"XPUB on SUB", true, greeting + RawPeer::ready("XPUB"), ""},
      {"data message instead of READY", true,
       greeting + RawPeer::frame(RawPeer::ready_body(full_property)),
       recv_metadata + "zmtp: invalid frame", 140},
      {"READY with MORE and a second frame", true,
       greeting + RawPeer::frame(RawPeer::ready_body(full_property), 0x05) + RawPeer::frame("x"),
       recv_metadata + "zmtp: invalid length command", 140},
      {"ERROR command", false,
       greeting + command("\x05"
                          "ERROR\x04oops"),
       security + "zmtp: invalid command name", 140},
      {"command name past the end", true, greeting + command("\x09READY"),
       recv_metadata + "zmtp: could not unmarshal ZMTP recv cmd: zmtp: invalid command name", 140},
      {"lower-case property name", true,
       greeting + ready_with(RawPeer::property("socket-type", "PUB")), ""},
      {"value longer than the rest", true,
       greeting + ready_with(full_property.substr(0, full_property.size() - 1)), truncated, 140},
      {"cut inside a name", true, greeting + ready_with(full_property + "\x08Ident"), truncated,
       140},
      {"cut inside a value length", true,
       greeting + ready_with(full_property + std::string("\x08Identity\x00\x00", 11)), truncated,
       140},
      {"XSUB on PUB", false, greeting + RawPeer::ready("XSUB"), ""},
      {"SUB on SUB", true, greeting + RawPeer::ready("SUB"),
       "zmtp: peer=\"SUB\" not compatible with \"SUB\"", 140},
      {"PUB on PUB", false, greeting + RawPeer::ready("PUB"),
       "zmtp: peer=\"PUB\" not compatible with \"PUB\"", 140},
      {"3.1, as-server 1, bytes after NULL's terminator", true,
       null_then_bytes + RawPeer::ready("PUB"), ""},
      {"no Socket-Type", true, greeting + ready_with(RawPeer::property("Identity", "x")),
       "zmtp: peer announced no Socket-Type, not compatible with \"SUB\"", 140},
      // Title-casing keeps capitals: this is not the socket type property.
      {"SOCKET-TYPE in capitals", false,
       greeting + ready_with(RawPeer::property("SOCKET-TYPE", "SUB")),
       "zmtp: peer announced no Socket-Type, not compatible with \"PUB\"", 140},
      {"type in lower case", true, greeting + RawPeer::ready("pub"),
       "zmtp: peer=\"pub\" is no known socket type, not compatible with \"SUB\"", 140},
  };

  test::StderrCapture capture;
  std::size_t lines = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // An endpoint of its own: an endpoint writes only the first few lines of
    // a second whole (a flood of refusals is summed up).
    auto endpoint = test::listening(c.sub);
    RawPeer peer(endpoint.port());
    peer.send(c.sends);
    if (c.refusal.empty()) {
      EXPECT_EQ(peer.read(64 + 76).substr(0, 64), greeting);
      if (c.sub) {
        EXPECT_EQ(peer.read(3), std::string("\x00\x01\x01", 3));
      } else {
        peer.subscribe("");
        EXPECT_TRUE(test::catch_up(endpoint, {&peer}));
      }
      continue;
    }
    const auto received = peer.read_until_closed();
    ASSERT_TRUE(received) << "the refused peer is still connected";
    ASSERT_EQ(received->size(), c.sent_to_refused);
    EXPECT_EQ(received->substr(0, 64), greeting);
    if (c.sent_to_refused > 64) {
      EXPECT_EQ(received->substr(64, 2), "\x04\x4A");
    }
    ASSERT_TRUE(capture.wait_for_lines(++lines));
    const auto written = test::lines_of(capture.text());
    ASSERT_GE(written.size(), lines);
    EXPECT_EQ(written[lines - 1], test::handshake_line(c.refusal));
  }
  EXPECT_EQ(test::lines_of(capture.text()).size(), lines);
}

// A greeting that ends before its 64 bytes: cut short, whatever its first
// bytes, unless they are an older protocol's signature and revision, which a
// 3.0 peer cannot send (its major version stands there).
TEST(Handshake, TellsAnOlderPeerFromAGreetingCutShort) {
  const std::string greeting = RawPeer::greeting();
  const std::string read_greeting =
      "zmtp: could not exchange greetings: zmtp: could not recv greeting: could not read ZMTP "
      "greeting: ";
  const std::string older = "zmtp: could not exchange greetings: zmtp: could not recv greeting: ";
  // ZMTP 2.0: the signature with the identity's length, revision 1, socket
  // type 1 (PUB), and an empty identity.
  const std::string zmtp2 = std::string("\xff\0\0\0\0\0\0\0\x01\x7f\x01\x01\0\0", 14);
  struct Case {
    const char* name;
    std::string sends;
    std::string refusal;
  };
  const Case cases[] = {
      {"nothing", "", read_greeting + "EOF"},
      {"the signature alone", greeting.substr(0, 10), read_greeting + "unexpected EOF"},
      {"a 3.0 greeting to its major version", greeting.substr(0, 11),
       read_greeting + "unexpected EOF"},
      {"half a 3.0 greeting", greeting.substr(0, 32), read_greeting + "unexpected EOF"},
      {"63 bytes of a 3.0 greeting", greeting.substr(0, 63), read_greeting + "unexpected EOF"},
      {"ZMTP 2.0", zmtp2,
       older + "peer speaks an older ZMTP (revision 1, want 3.0): zmtp: invalid greeting received"},
      {"ZMTP 2.0 to its revision", zmtp2.substr(0, 11),
       older + "peer speaks an older ZMTP (revision 1, want 3.0): zmtp: invalid greeting received"},
      {"an HTTP request", "GET / HTTP/1.1\r\n", read_greeting + "unexpected EOF"},
  };
  test::StderrCapture capture;
  std::size_t lines = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto endpoint = test::listening(true);
    RawPeer peer(endpoint.port());
    if (!c.sends.empty()) peer.send(c.sends);
    peer.shutdown_write();
    const auto received = peer.read_until_closed();
    ASSERT_TRUE(received) << "the refused peer is still connected";
    EXPECT_EQ(*received, greeting);
    ASSERT_TRUE(capture.wait_for_lines(++lines));
    const auto written = test::lines_of(capture.text());
    ASSERT_GE(written.size(), lines);
    EXPECT_EQ(written[lines - 1], test::handshake_line(c.refusal));
  }
}

}  // namespace
