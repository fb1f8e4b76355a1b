/*
 * Checks addresses, networks and their socket forms against tables of texts and against
 * independent sources: the C library's inet_pton and inet_ntop, SIOCGIFCONF and
 * /proc/net/if_inet6. Most tests make a value with ParseIP or ParseCIDR and then look at its
 * printed form, its class, its socket address or what it contains. One rule runs through them: an
 * IPv4 address and its ::ffff: form are the same value, while ::a.b.c.d without the ffff is IPv6.
 * The last test reads the machine it runs on, which needs at least one IPv4 address.
 */
#include "misc/ip.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <set>
#include <string>
#include <unordered_set>
#include <vector>

namespace orv::misc {
namespace {

// The C library's parser, as a second opinion on which texts are addresses.
IP libcParse(const std::string& s) {
  // Sixteen bytes are enough for either family.
  uint8_t b[16];
  if (inet_pton(AF_INET, s.c_str(), b) == 1) return IP::FromBytes(std::span<const uint8_t>(b, 4));
  if (inet_pton(AF_INET6, s.c_str(), b) == 1) return IP::FromBytes(std::span<const uint8_t>(b, 16));
  // An empty IP means that the C library refused the text, the same sign that ParseIP gives.
  return IP();
}

// canonical is what String() must print for the parsed text, and is4 tells whether the value
// counts as IPv4, however it was written.
struct ParseCase {
  const char* text;
  const char* canonical;
  bool is4;
};

TEST(ParseIP, ValidTextsAndCanonicalForm) {
  const ParseCase cases[] = {
      {"10.0.0.1", "10.0.0.1", true},
      {"0.0.0.0", "0.0.0.0", true},
      {"255.255.255.255", "255.255.255.255", true},
      {"1.20.255.0", "1.20.255.0", true},
      // IPv4-mapped forms are IPv4 and print as dotted decimal.
      {"::ffff:10.0.0.1", "10.0.0.1", true},
      {"::FFFF:a00:1", "10.0.0.1", true},
      {"0:0:0:0:0:ffff:192.168.1.1", "192.168.1.1", true},
      {"::ffff:0:0", "0.0.0.0", true},
      // IPv6: lower case, no leading zeros, the first longest zero run as "::".
      {"::", "::", false},
      {"::1", "::1", false},
      {"fe80::1", "fe80::1", false},
      {"FE80:0:0:0:0:0:0:1", "fe80::1", false},
      {"2001:0db8:0000:0000:0000:0000:0002:0001", "2001:db8::2:1", false},
      {"2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1", false},     // tie: the first run
      {"1:0:0:2:0:0:0:3", "1:0:0:2::3", false},                 // the longer run wins
      {"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1", false},  // one zero group stays
      {"::2:3:4:5:6:7:8", "0:2:3:4:5:6:7:8", false},
      {"1:2:3:4:5:6:7::", "1:2:3:4:5:6:7:0", false},
      {"1::", "1::", false},
      {"fe80::1:22", "fe80::1:22", false},
      {"ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", false},
      // A trailing IPv4 outside the mapped range is plain IPv6.
      {"::1.2.3.4", "::102:304", false},
      {"64:ff9b::192.0.2.33", "64:ff9b::c000:221", false},
      {"1:2:3:4:5:6:1.2.3.4", "1:2:3:4:5:6:102:304", false},
      {"::ffff:0:1.2.3.4", "::ffff:0:102:304", false},
  };
  for (const auto& c : cases) {
    // Names the table row in the message of any check that fails below.
    SCOPED_TRACE(c.text);
    const IP ip = ParseIP(c.text);
    // A failed ASSERT leaves the whole test, so the rows after it are not tried.
    ASSERT_FALSE(ip.empty());
    EXPECT_EQ(ip.String(), c.canonical);
    EXPECT_EQ(ip.Is4(), c.is4);
    EXPECT_EQ(ip.Is6(), !c.is4);
    // The canonical text must parse back to the same value, whatever spelling it came from.
    EXPECT_EQ(ParseIP(ip.String()), ip);
    EXPECT_EQ(libcParse(c.text), ip);
  }
}

TEST(ParseIP, RefusesMalformedTexts) {
  // Both parsers must refuse each of these. Among the less obvious ones: leading zeros in an IPv4
  // part, zone names such as %eth0, an IPv4 tail that does not fill exactly the last two groups,
  // and a "::" in a text that already has all eight groups.
  const char* cases[] = {
      "",
      " ",
      "1",
      "localhost",
      "1.2.3",
      "1.2.3.4.5",
      "256.1.1.1",
      "1.2.3.256",
      "1.2.3.1000",
      "01.2.3.4",
      "1.2.3.04",
      "1.00.2.3",
      "1..2.3",
      ".1.2.3",
      "1.2.3.",
      "1.2.3.4 ",
      " 1.2.3.4",
      "0x1.2.3.4",
      "+1.2.3.4",
      "1.2.3.-4",
      "1.2.3.4/32",
      "1.2.3.4%eth0",
      // IPv6
      ":",
      ":::",
      "1:::2",
      "1::2::3",
      "12345::",
      "1:2:3:4:5:6:7:8:9",
      "1:2:3:4:5:6:7",
      "1:2:3:4:5:6:7:8::",
      "::1:2:3:4:5:6:7:8",
      "1:2:3:4::5:6:7:8",
      ":1::2",
      "1::2:",
      "1:",
      "g::1",
      "fe80::1%eth0",
      "fe80::1%",
      "[::1]",
      "::1 ",
      "::ffff:1.2.3",
      "::1.2.3.4:5",
      "::ffff:01.2.3.4",
      "1:2:3:4:5:1.2.3.4",
      "1:2:3:4:5:6:7:1.2.3.4",
      "1.2.3.4::",
      "::1.2.3.4.5",
      "::ffff:1a.2.3.4",
      "%1.2.3.4",
      "1:2:3:4:5:6:7:8%1",
  };
  for (const char* c : cases) {
    SCOPED_TRACE(c);
    EXPECT_TRUE(ParseIP(c).empty());
    EXPECT_TRUE(libcParse(c).empty());
  }
  // The length of 8 keeps the NUL inside the view, so ParseIP has to refuse it. The C library is
  // not asked here, as it would stop at the NUL and see a valid 1.2.3.4.
  EXPECT_TRUE(ParseIP(std::string_view("1.2.3.4\0", 8)).empty());
}

// Every address whose eight groups are each 0, 1 or 0xabc: all placements of
// zero runs, against the C library's parser and printer. The C library
// writes ::a.b.c.d and ::ffff:a.b.c.d with a trailing IPv4, which our
// canonical form does not (the latter is dotted decimal, the former hex).
TEST(ParseIP, CanonicalTextMatchesLibcForAllZeroRunPlacements) {
  // 0xabc has different high and low bytes and only three digits, so swapped bytes or a printed
  // leading zero would show.
  const uint16_t values[] = {0, 1, 0xabc};
  int total = 1;
  // Three choices for each of eight groups make 3^8 = 6561 addresses.
  for (int k = 0; k < 8; ++k) total *= 3;
  for (int n = 0; n < total; ++n) {
    uint8_t b[16];
    int x = n;
    // Reads n as a number in base three whose digit k picks the value of group k. For n = 5 the
    // digits are 2, 1, 0 and so on, which gives abc:1::.
    for (int k = 0; k < 8; ++k, x /= 3) {
      // Groups are stored high byte first, the network order that FromBytes and inet_ntop expect.
      b[2 * k] = static_cast<uint8_t>(values[x % 3] >> 8);
      b[2 * k + 1] = static_cast<uint8_t>(values[x % 3]);
    }
    const IP ip = IP::FromBytes(b);
    const std::string text = ip.String();
    SCOPED_TRACE(text);
    // Checked for all addresses, including those whose text the C library writes in another way.
    ASSERT_EQ(ParseIP(text), ip);
    ASSERT_EQ(libcParse(text), ip);
    char ref[INET6_ADDRSTRLEN];
    ASSERT_NE(inet_ntop(AF_INET6, b, ref, sizeof ref), nullptr);
    if (std::strchr(ref, '.') == nullptr) {
      EXPECT_EQ(text, ref);
    } else if (ip.Is4()) {
      EXPECT_EQ("::ffff:" + text, ref);
    }
  }
}

TEST(IP, IPv4AndMappedFormAreOneValue) {
  const uint8_t v4[4] = {192, 168, 1, 5};
  // The mapped form is ten zero bytes, two bytes of ff, then the four bytes of the IPv4 address.
  const uint8_t mapped[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 192, 168, 1, 5};
  const IP a = IP::FromBytes(v4);
  const IP b = IP::FromBytes(mapped);
  EXPECT_EQ(a, b);
  EXPECT_EQ(a, IP::V4(192, 168, 1, 5));
  EXPECT_EQ(a, ParseIP("::ffff:192.168.1.5"));
  // Equal values must have equal hashes, or the set below could keep the same address twice.
  EXPECT_EQ(std::hash<IP>()(a), std::hash<IP>()(b));
  EXPECT_TRUE(b.Is4());
  // The outer parentheses stop the preprocessor from taking the commas in the braces for macro
  // arguments.
  EXPECT_EQ(b.As4(), (std::array<uint8_t, 4>{192, 168, 1, 5}));
  EXPECT_EQ(b.String(), "192.168.1.5");
  EXPECT_NE(a, IP::V4(192, 168, 1, 6));
  // ::c0a8:105 (IPv4-compatible, no ffff) is a different, IPv6, address.
  EXPECT_NE(a, ParseIP("::192.168.1.5"));
  EXPECT_FALSE(ParseIP("::192.168.1.5").Is4());
  // Three spellings of one address: c0a8:105 is the bytes 192, 168, 1, 5.
  std::unordered_set<IP> set{a, b, ParseIP("::ffff:c0a8:105")};
  EXPECT_EQ(set.size(), 1u);
}

TEST(IP, EmptyIP) {
  const IP e;
  EXPECT_TRUE(e.empty());
  // An empty IP belongs to neither family, so !Is4() alone does not mean IPv6.
  EXPECT_FALSE(e.Is4());
  EXPECT_FALSE(e.Is6());
  EXPECT_EQ(e.String(), "<nil>");
  EXPECT_FALSE(e.IsUnspecified());
  EXPECT_FALSE(e.IsLoopback());
  EXPECT_FALSE(e.IsGlobalUnicast());
  EXPECT_NE(e, ParseIP("::"));  // no address is not the unspecified address
  // Empty sorts before ::, so the two stay separate keys in an ordered set as well.
  EXPECT_LT(e, ParseIP("::"));
  const uint8_t five[5] = {1, 2, 3, 4, 5};
  // FromBytes takes 4 or 16 bytes. Another length gives an empty IP, not a shortened or padded
  // address.
  EXPECT_TRUE(IP::FromBytes(five).empty());
  EXPECT_TRUE(IP::FromBytes({}).empty());
}

TEST(IP, Classification) {
  // One bit for each class, so that a row can combine several.
  enum : unsigned { Unspec = 1, Loop = 2, Multi = 4, LLUni = 8, LLMulti = 16, IfMulti = 32, Priv = 64, Global = 128 };
  const struct {
    const char* text;
    unsigned flags;
  } cases[] = {
      {"0.0.0.0", Unspec},
      {"::ffff:0.0.0.0", Unspec},
      {"::", Unspec},
      {"127.0.0.1", Loop},
      {"127.255.255.254", Loop},
      {"::ffff:127.0.0.1", Loop},
      {"::1", Loop},
      {"::2", Global},
      {"128.0.0.1", Global},
      {"224.0.0.1", Multi | LLMulti},
      {"224.0.1.1", Multi},
      {"239.255.255.255", Multi},
      {"ff02::1", Multi | LLMulti},
      {"ff01::1", Multi | IfMulti},
      {"ff05::1", Multi},
      {"169.254.1.1", LLUni},
      {"fe80::1", LLUni},
      {"febf:ffff::1", LLUni},
      {"fec0::1", Global},
      {"10.0.0.1", Priv | Global},
      {"172.16.0.1", Priv | Global},
      {"172.31.255.255", Priv | Global},
      {"172.32.0.1", Global},
      {"172.15.0.1", Global},
      {"192.168.0.1", Priv | Global},
      {"192.169.0.1", Global},
      {"fc00::1", Priv | Global},
      {"fdff::1", Priv | Global},
      {"fe00::1", Global},
      {"8.8.8.8", Global},
      {"255.255.255.255", 0},
      {"2001:db8::1", Global},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const IP ip = ParseIP(c.text);
    ASSERT_FALSE(ip.empty());
    // The flags are compared both ways: a class that is missing from the row must come out false.
    EXPECT_EQ(ip.IsUnspecified(), (c.flags & Unspec) != 0);
    EXPECT_EQ(ip.IsLoopback(), (c.flags & Loop) != 0);
    EXPECT_EQ(ip.IsMulticast(), (c.flags & Multi) != 0);
    EXPECT_EQ(ip.IsLinkLocalUnicast(), (c.flags & LLUni) != 0);
    EXPECT_EQ(ip.IsLinkLocalMulticast(), (c.flags & LLMulti) != 0);
    EXPECT_EQ(ip.IsInterfaceLocalMulticast(), (c.flags & IfMulti) != 0);
    EXPECT_EQ(ip.IsPrivate(), (c.flags & Priv) != 0);
    EXPECT_EQ(ip.IsGlobalUnicast(), (c.flags & Global) != 0);
  }
}

TEST(Sockaddr, RoundTripsAndFamilies) {
  // Shared by the blocks below. ToSockaddr overwrites it on each call, and its length is needed to
  // read it back.
  sockaddr_storage ss{};
  // IPv4, written either way, becomes AF_INET.
  for (const char* text : {"10.1.2.3", "::ffff:10.1.2.3"}) {
    SCOPED_TRACE(text);
    const socklen_t len = ToSockaddr(ParseIP(text), 8443, &ss);
    // The length is that of the family's own structure, not of sockaddr_storage, so it can go
    // straight to a socket call.
    ASSERT_EQ(len, sizeof(sockaddr_in));
    const auto* in = reinterpret_cast<const sockaddr_in*>(&ss);
    EXPECT_EQ(in->sin_family, AF_INET);
    // Ports lie in network byte order inside the structure, while ToSockaddr takes and
    // FromSockaddr returns host order.
    EXPECT_EQ(ntohs(in->sin_port), 8443);
    char buf[INET_ADDRSTRLEN];
    EXPECT_STREQ(inet_ntop(AF_INET, &in->sin_addr, buf, sizeof buf), "10.1.2.3");
    const auto back = FromSockaddr(reinterpret_cast<const sockaddr*>(&ss), len);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(back->ip, ParseIP("10.1.2.3"));
    EXPECT_EQ(back->port, 8443);
    // IPv4 socket addresses have no scope field, so the scope reads back as 0.
    EXPECT_EQ(back->scopeId, 0u);
  }
  {
    // The last argument is the scope, the interface index that a link-local address needs. It must
    // survive the way there and back.
    const socklen_t len = ToSockaddr(ParseIP("fe80::1"), 22, &ss, 4);
    ASSERT_EQ(len, sizeof(sockaddr_in6));
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&ss);
    EXPECT_EQ(in6->sin6_family, AF_INET6);
    EXPECT_EQ(ntohs(in6->sin6_port), 22);
    EXPECT_EQ(in6->sin6_scope_id, 4u);
    const auto back = FromSockaddr(reinterpret_cast<const sockaddr*>(&ss), len);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(back->ip, ParseIP("fe80::1"));
    EXPECT_EQ(back->port, 22);
    EXPECT_EQ(back->scopeId, 4u);
    // Too short for its family.
    EXPECT_FALSE(FromSockaddr(reinterpret_cast<const sockaddr*>(&ss), sizeof(sockaddr_in)).has_value());
  }
  // A mapped address in an AF_INET6 socket address (a dual-stack peer) is IPv4.
  {
    // Filled by hand, because ToSockaddr turns a mapped address into AF_INET and could not make
    // this case.
    sockaddr_in6 in6{};
    in6.sin6_family = AF_INET6;
    in6.sin6_port = htons(1);
    ASSERT_EQ(inet_pton(AF_INET6, "::ffff:192.0.2.7", &in6.sin6_addr), 1);
    const auto a = FromSockaddr(reinterpret_cast<const sockaddr*>(&in6), sizeof in6);
    ASSERT_TRUE(a.has_value());
    EXPECT_TRUE(a->ip.Is4());
    EXPECT_EQ(a->ip, IP::V4(192, 0, 2, 7));
  }
  sockaddr_un un{};
  un.sun_family = AF_UNIX;
  // A family other than the two IP ones, or no address at all, gives no value.
  EXPECT_FALSE(FromSockaddr(reinterpret_cast<const sockaddr*>(&un), sizeof un).has_value());
  EXPECT_FALSE(FromSockaddr(nullptr, 0).has_value());
  // Length 0 is how ToSockaddr reports that an empty IP has no socket form; callers must test for
  // it.
  EXPECT_EQ(ToSockaddr(IP(), 1, &ss), 0u);
}

TEST(ParseCIDR, ValidNetworks) {
  // Bits after the prefix are cleared: /31 turns .5 into .4, and /12 keeps the upper four bits of
  // the second byte, so 31 becomes 16. Mapped text loses 96 from its length, so /104 is IPv4 /8.
  // Below 96 the mask cuts into the ffff part and the result is IPv6: /95 leaves fffe.
  const struct {
    const char* text;
    const char* net;
    bool is4;
  } cases[] = {
      {"10.0.0.0/8", "10.0.0.0/8", true},
      {"10.1.2.3/8", "10.0.0.0/8", true},  // host bits are cleared
      {"192.168.1.5/32", "192.168.1.5/32", true},
      {"192.168.1.5/31", "192.168.1.4/31", true},
      {"172.31.255.255/12", "172.16.0.0/12", true},
      {"0.0.0.0/0", "0.0.0.0/0", true},
      {"10.0.0.0/08", "10.0.0.0/8", true},
      {"fe80::/10", "fe80::/10", false},
      {"fe80::1/10", "fe80::/10", false},
      {"febf:ffff::/9", "fe80::/9", false},
      {"::/0", "::/0", false},
      {"::1/128", "::1/128", false},
      {"2001:db8::ff/120", "2001:db8::/120", false},
      // Mapped text takes an IPv6 prefix length; 96 or more is IPv4.
      {"::ffff:10.0.0.0/104", "10.0.0.0/8", true},
      {"::ffff:10.1.2.3/128", "10.1.2.3/32", true},
      {"::ffff:0:0/96", "0.0.0.0/0", true},
      {"::ffff:10.0.0.0/88", "::ff00:0:0/88", false},
      {"::ffff:10.0.0.0/95", "::fffe:0:0/95", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto n = ParseCIDR(c.text);
    ASSERT_TRUE(n.ok()) << n.error().Text();
    // The printed prefix length is counted in the network's own family, which is why a mapped /128
    // prints as /32.
    EXPECT_EQ(n->String(), c.net);
    EXPECT_EQ(n->Is4(), c.is4);
    // The printed form parses back to the same network.
    const auto again = ParseCIDR(n->String());
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(*again, *n);
  }
}

TEST(ParseCIDR, ErrorsNameTheText) {
  // An address without a slash is refused here; ParseCIDR adds no length of its own. Signs, blanks
  // and hex are no part of a length, and one too big for an integer must be refused, not wrapped
  // into range. Mapped text is held to the IPv6 limit of 128.
  const char* cases[] = {
      "",
      "/",
      "/8",
      "10.0.0.0",
      "10.0.0.0/",
      "10.0.0.0/33",
      "10.0.0.0/-1",
      "10.0.0.0/+8",
      "10.0.0.0/ 8",
      "10.0.0.0/8 ",
      " 10.0.0.0/8",
      "10.0.0.0/8/8",
      "10.0.0.0/0x8",
      "10.0.0.0/99999999999999999999999",
      "::/129",
      "::ffff:1.2.3.4/129",
      "fe80::1%eth0/64",
      "010.0.0.0/8",
      "10.0.0/8",
      "host/8",
      "[::1]/128",
  };
  for (const char* c : cases) {
    SCOPED_TRACE(c);
    const auto n = ParseCIDR(c);
    ASSERT_FALSE(n.ok());
    // The message repeats the text exactly as given, blanks included, and does not say which part
    // was wrong.
    EXPECT_EQ(n.error().Text(), std::string("invalid CIDR address: ") + c);
  }
}

TEST(IPNet, Contains) {
  const struct {
    const char* net;
    const char* ip;
    bool in;
  } cases[] = {
      {"10.0.0.0/8", "10.0.0.0", true},
      {"10.0.0.0/8", "10.255.255.255", true},
      {"10.0.0.0/8", "::ffff:10.1.2.3", true},
      {"10.0.0.0/8", "11.0.0.0", false},
      {"10.0.0.0/8", "9.255.255.255", false},
      {"10.0.0.0/8", "::a01:203", false},  // IPv4-compatible is IPv6
      {"192.168.1.4/31", "192.168.1.5", true},
      {"192.168.1.4/31", "192.168.1.6", false},
      {"192.168.1.5/32", "192.168.1.5", true},
      {"192.168.1.5/32", "192.168.1.4", false},
      {"0.0.0.0/0", "1.2.3.4", true},
      {"0.0.0.0/0", "::1", false},
      {"::/0", "::1", true},
      {"::/0", "2001:db8::1", true},
      {"::/0", "10.0.0.1", false},  // IPv4 is only in IPv4 networks
      {"::ffff:0:0/96", "1.2.3.4", true},
      {"::ffff:10.0.0.0/104", "10.9.9.9", true},
      {"::ffff:10.0.0.0/104", "11.9.9.9", false},
      {"fe80::/10", "fe80::1", true},
      {"fe80::/10", "febf:ffff::1", true},
      {"fe80::/10", "fec0::1", false},
      {"2001:db8::/127", "2001:db8::1", true},
      {"2001:db8::/127", "2001:db8::2", false},
      {"::1/128", "::1", true},
      {"::1/128", "::", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.net) + " " + c.ip);
    const auto n = ParseCIDR(c.net);
    ASSERT_TRUE(n.ok());
    const IP ip = ParseIP(c.ip);
    ASSERT_FALSE(ip.empty());
    EXPECT_EQ(n->Contains(ip), c.in);
  }
  // Even the network of all IPv4 addresses does not hold an empty IP, and a default-made network
  // holds nothing.
  EXPECT_FALSE(ParseCIDR("0.0.0.0/0")->Contains(IP()));
  EXPECT_FALSE(IPNet().Contains(ParseIP("1.2.3.4")));
}

TEST(IPNet, HostNetworks) {
  // Host() takes the full length of the address's family. The mapped text is an IPv4 value, so the
  // result is /32 and not /128.
  const IPNet v4 = IPNet::Host(ParseIP("::ffff:10.0.0.1"));
  EXPECT_EQ(v4.String(), "10.0.0.1/32");
  EXPECT_TRUE(v4.Contains(ParseIP("10.0.0.1")));
  EXPECT_FALSE(v4.Contains(ParseIP("10.0.0.0")));
  EXPECT_FALSE(v4.Contains(ParseIP("10.0.0.2")));
  const IPNet v6 = IPNet::Host(ParseIP("2001:db8::1"));
  EXPECT_EQ(v6.String(), "2001:db8::1/128");
  EXPECT_TRUE(v6.Contains(ParseIP("2001:db8::1")));
  EXPECT_FALSE(v6.Contains(ParseIP("2001:db8::")));
  EXPECT_TRUE(IPNet::Host(IP()).empty());
  // A length out of range gives an empty network, not one cut to the limit. 33 would be fine for
  // IPv6 but is too long for this IPv4 address.
  EXPECT_TRUE(IPNet::From(ParseIP("10.0.0.1"), 33).empty());
  EXPECT_TRUE(IPNet::From(ParseIP("::1"), -1).empty());
}

// The host's own addresses, compared with what the kernel reports through
// two other channels: the IPv4 addresses of SIOCGIFCONF and the IPv6 table
// of /proc/net/if_inet6.
TEST(InterfaceAddrs, MatchesTheKernelsOtherListings) {
  const auto addrs = InterfaceAddrs();
  ASSERT_TRUE(addrs.ok()) << addrs.error().Text();
  ASSERT_FALSE(addrs->empty());
  std::set<IP> seen;
  for (const IP& ip : *addrs) {
    EXPECT_FALSE(ip.empty());
    // insert() reports false in second when the address is already there, so an address listed
    // twice fails here.
    EXPECT_TRUE(seen.insert(ip).second) << "duplicate " << ip.String();
  }

  // The socket only gives ioctl something to work on; nothing is sent through it.
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_GE(fd, 0);
  std::vector<ifreq> reqs(64);
  ifconf conf{};
  // ifc_len is in bytes and works both ways: it tells the kernel how much room there is and comes
  // back as the amount filled in. With 64 entries of room, a longer listing would be cut off
  // there.
  conf.ifc_len = static_cast<int>(reqs.size() * sizeof(ifreq));
  conf.ifc_req = reqs.data();
  ASSERT_EQ(::ioctl(fd, SIOCGIFCONF, &conf), 0);
  ::close(fd);
  size_t v4 = 0;
  // Dividing the returned length by the entry size gives the number of entries filled in.
  for (size_t k = 0; k < conf.ifc_len / sizeof(ifreq); ++k) {
    const auto a = FromSockaddr(&reqs[k].ifr_addr, sizeof(sockaddr_in));
    ASSERT_TRUE(a.has_value());
    // Goes one way only: what the kernel lists must be in ours. Extra addresses in ours are not
    // reported.
    EXPECT_TRUE(seen.count(a->ip)) << a->ip.String() << " of " << reqs[k].ifr_name;
    ++v4;
  }
  EXPECT_GT(v4, 0u);

  // Without IPv6 the file may not exist. Reading then fails at once and the loop has nothing to
  // compare.
  std::ifstream in6("/proc/net/if_inet6");
  std::string hex, rest;
  // The first column is the address as 32 hex digits without colons. getline drops the other
  // columns, so the next read starts on a new line.
  while (in6 >> hex && std::getline(in6, rest)) {
    ASSERT_EQ(hex.size(), 32u);
    uint8_t b[16];
    // Two digits make one byte: for k = 0 the digits "fe" give 254.
    for (int k = 0; k < 16; ++k) b[k] = static_cast<uint8_t>(std::stoi(hex.substr(2 * k, 2), nullptr, 16));
    EXPECT_TRUE(seen.count(IP::FromBytes(b))) << IP::FromBytes(b).String();
  }
}

}  // namespace
}  // namespace orv::misc
