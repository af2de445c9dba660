#include "platform/url.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

namespace calderix::platform::url {
namespace {

// Hosts as the URL parser reads them: the serialised host, or no value when
// the URL does not parse. Most cases are the host cases of the shared URL
// test data of web browsers.
TEST(UrlHost, ParsesHostsAsBrowsersDo) {
  struct Case {
    std::string input;
    std::optional<std::string> host;
  };
  const std::string long_label(70, 'a');
  const Case cases[] = {
      // Domains: ASCII names only lose their case.
      {"http://Go.com/", "go.com"},
      {"http://example.com./", "example.com."},
      {"http://a..b/", "a..b"},
      {"http://../", ".."},
      {"http://-a-.b--c/", "-a-.b--c"},
      {"http://" + long_label + ".com/", long_label + ".com"},
      {"http://!\"$&'()*+,-.;=_`{}~/", "!\"$&'()*+,-.;=_`{}~"},
      {"http:\\\\www.google.com\\foo", "www.google.com"},
      {"http:example.com/", "example.com"},
      {"http:/\\/\\example.com/", "example.com"},
      {"http://user:pass@example.com:8080/", "example.com"},
      {"http://a@b@example.com/", "example.com"},
      {"http://user:pass@/", std::nullopt},
      {"http://@/", std::nullopt},
      {"http:///", std::nullopt},
      {"http://:80/", std::nullopt},
      {"http://user@:80/", std::nullopt},

      // Forbidden code points, also once percent-decoded.
      {"http://a b/", std::nullopt},
      {"http://a<b/", std::nullopt},
      {"http://a>b/", std::nullopt},
      {"http://a^b/", std::nullopt},
      {"http://a|b/", std::nullopt},
      {"http://a%b/", std::nullopt},
      {"http://a\x01" "b/", std::nullopt},
      {"http://a\x7f" "b/", std::nullopt},
      {"http://a%00b/", std::nullopt},
      {"http://hello%00/", std::nullopt},
      {"http://a%2Fb/", std::nullopt},
      {"http://a%20b/", std::nullopt},
      {"http://%25/", std::nullopt},
      {"http://%zz%66%a.com/", std::nullopt},
      {"http://192.168.0.1 hello/", std::nullopt},
      {"http://[www.google.com]/", std::nullopt},
      {"http://a\tb\nc/", "abc"},

      // Percent-encoded hosts are decoded before anything else.
      {"http://%41.com/", "a.com"},
      {"http://ex%41mple.com/", "example.com"},
      {"http://ñ%2Eexample/", "xn--ida.example"},
      {"http://%E4%BD%A0%E5%A5%BD%E4%BD%A0%E5%A5%BD/", "xn--6qqa088eba"},
      {"https://%e2%98%83/", "xn--n3h"},
      {"http://%ef%b7%90zyx.com/", std::nullopt},
      {"https://example.com%80/", std::nullopt},
      {"https://example.com%A0/", std::nullopt},
      {"http://%C2%AD/", std::nullopt},
      {"http://\xef\xbc\x85\xef\xbc\x94\xef\xbc\x91.com/", std::nullopt},  // fullwidth "%41"
      {"http://%ef%bc%85%ef%bc%94%ef%bc%91.com/", std::nullopt},
      {"http://\xef\xbc\x85\xef\xbc\x90\xef\xbc\x90.com/", std::nullopt},  // fullwidth "%00"

      // IPv4 addresses in their number forms.
      {"http://1.2.3.4/", "1.2.3.4"},
      {"http://1.2.3.4./", "1.2.3.4"},
      {"http://0x7f.1/", "127.0.0.1"},
      {"http://0X7F.0.0.0x1/", "127.0.0.1"},
      {"http://0300.0250.1.1/", "192.168.1.1"},
      {"http://192.168.257/", "192.168.1.1"},
      {"http://192.168.257./", "192.168.1.1"},
      {"http://192.168.257.com/", "192.168.257.com"},
      {"http://256/", "0.0.1.0"},
      {"http://256.com/", "256.com"},
      {"http://999999999/", "59.154.201.255"},
      {"http://999999999./", "59.154.201.255"},
      {"http://999999999.com/", "999999999.com"},
      {"http://4294967295/", "255.255.255.255"},
      {"http://0xffffffff/", "255.255.255.255"},
      {"https://0x.0x.0/", "0.0.0.0"},
      {"http://%30%78%63%30%2e%30%32%35%30.01/", "192.168.0.1"},
      {"http://%30%78%63%30%2e%30%32%35%30.01%2e/", "192.168.0.1"},
      {"http://\xef\xbc\x90\xef\xbc\xb8\xef\xbd\x83\xef\xbc\x90\xef\xbc\x8e\xef\xbc\x90\xef\xbc\x92\xef\xbc\x95"
       "\xef\xbc\x90\xef\xbc\x8e\xef\xbc\x90\xef\xbc\x91/",
       "192.168.0.1"},  // fullwidth "0Xc0.0250.01"
      {"http://foo.09../", "foo.09.."},
      {"http://4294967296/", std::nullopt},
      {"http://0xffffffff1/", std::nullopt},
      {"http://10000000000/", std::nullopt},
      {"http://0999999999999999999/", std::nullopt},
      {"https://0x100000000/test", std::nullopt},
      {"http://256.256.256.256/", std::nullopt},
      {"https://256.0.0.1/test", std::nullopt},
      {"http://192.168.0.257/", std::nullopt},
      {"https://999.1.1.1/r.git", std::nullopt},
      {"http://1.2.3.4.5/", std::nullopt},
      {"http://1.2.3.4.5./", std::nullopt},
      {"http://0..0x300/", std::nullopt},
      {"http://0..0x300./", std::nullopt},
      {"http://1.2.3.08/", std::nullopt},
      {"http://1.2.3.09/", std::nullopt},
      {"http://09.2.3.4/", std::nullopt},
      {"http://01.2.3.4.5/", std::nullopt},
      {"http://0x100.2.3.4/", std::nullopt},
      {"http://0x1.2.3.4.5/", std::nullopt},
      {"http://foo.1.2.3.4/", std::nullopt},
      {"http://foo.2.3.4/", std::nullopt},
      {"http://foo.09/", std::nullopt},
      {"http://foo.0x4/", std::nullopt},
      {"http://foo.0x/", std::nullopt},
      {"http://foo.0XFfFfFfFfFfFfFfFfFfAcE123/", std::nullopt},
      {"http://\xf0\x9f\x92\xa9.123/", std::nullopt},
      {"http://%3g%78%63%30%2e%30%32%35%30%2E.01/", std::nullopt},

      // IPv6 addresses, compressed on the way out.
      {"http://[::]/", "[::]"},
      {"http://[0:0:0:0:0:0:0:1]/", "[::1]"},
      {"http://[1:0::]/", "[1::]"},
      {"http://[2001:DB8::1]:80/", "[2001:db8::1]"},
      {"http://[1:0:0:2::3:0]/", "[1::2:0:0:3:0]"},
      {"http://[0:0:1:0:0:0:0:0]/", "[0:0:1::]"},
      {"http://[1:2:3:4:5:6:7::]/", "[1:2:3:4:5:6:7:0]"},
      {"http://[::127.0.0.1]/", "[::7f00:1]"},
      {"http://[0:0:0:0:0:0:13.1.68.3]/", "[::d01:4403]"},
      {"http://[::ffff:192.168.0.1]/", "[::ffff:c0a8:1]"},
      {"http://[1:2:3:4:5:6:1.2.3.4]/", "[1:2:3:4:5:6:102:304]"},
      {"https://[::1::]/r.git", std::nullopt},
      {"http://[0:1:2:3:4:5:6:7:8]/", std::nullopt},
      {"http://[::1:2:3:4:5:6:7:8]/", std::nullopt},
      {"https://[0::0::0]/", std::nullopt},
      {"https://[0:.0]/", std::nullopt},
      {"https://[0:0:]/", std::nullopt},
      {"http://[:1]/", std::nullopt},
      {"http://[12345::]/", std::nullopt},
      {"http://[1:2:3:4:5:6:7:1.2.3.4]/", std::nullopt},
      {"https://[0:1:2:3:4:5:6:7.0.0.0.1]/", std::nullopt},
      {"https://[0:1.00.0.0.0]/", std::nullopt},
      {"https://[0:1.290.0.0.0]/", std::nullopt},
      {"https://[0:1.23.23]/", std::nullopt},
      {"http://[::1.2.3.]/", std::nullopt},
      {"http://[::1.2.]/", std::nullopt},
      {"http://[::1.]/", std::nullopt},
      {"http://[::.1.2]/", std::nullopt},
      {"http://[::1.2.3.4x]/", std::nullopt},
      {"http://[::01.2.3.4]/", std::nullopt},
      {"http://[::256.0.0.1]/", std::nullopt},
      {"http://[google.com]/", std::nullopt},
      {"http://[::1]x/", std::nullopt},
      {"http://[::1/", std::nullopt},
      {"http://[]/", std::nullopt},

      // Internationalised names: mapped, normalised and checked, then
      // written in ASCII.
      {"http://\xef\xbc\xa7\xef\xbd\x8f.com/", "go.com"},              // fullwidth "Go"
      {"http://www.foo\xe3\x80\x82" "bar.com/", "www.foo.bar.com"},    // ideographic full stop
      {"http://\xe4\xbd\xa0\xe5\xa5\xbd\xe4\xbd\xa0\xe5\xa5\xbd/", "xn--6qqa088eba"},
      {"https://fa\xc3\x9f.ExAmPlE/", "xn--fa-hia.example"},
      {"http://GOO\xe2\x80\x8b\xe2\x81\xa0\xef\xbb\xbfgoo.com/", "googoo.com"},  // ignored code points
      {"http://\xf0\x9f\x92\xa9/", "xn--ls8h"},
      {"http://\xc3\xb1./", "xn--ida."},
      {"http://\xc3\xb1..x/", "xn--ida..x"},
      {"http://" + long_label + ".\xc3\xb1/", long_label + ".xn--ida"},
      {"http://ab--\xc3\xb1/", "xn--ab---jqa"},
      {"http://-\xc3\xb1-/", "xn-----zja"},
      {"http://\xe2\x98\x83-\xe2\x98\x83/", "xn----0xpb"},
      {"http://a\xe2\x98\x83-/", "xn--a--fsx"},
      {"http://\xef\xbc\xa1\xef\xbc\x8d\xef\xbc\x8d\xc3\xb1/", "xn--a---9ma"},  // fullwidth "A--"
      {"http://a.\xd7\x90/", "a.xn--4db"},
      {"http://\xe0\xa4\x95\xe0\xa5\x8d\xe2\x80\x8d/", "xn--11b6iy14e"},  // a joiner after a virama
      {"http://\xc2\xad/", std::nullopt},
      {"http://GOO\xc2\xa0\xe3\x80\x80goo.com/", std::nullopt},  // mapped to spaces
      {"http://\xef\xb7\x90zyx.com/", std::nullopt},
      {"http://a\xe2\x92\x88" "com/", std::nullopt},           // disallowed
      {"http://a\xe2\x80\x8c" "b/", std::nullopt},             // a joiner without its context
      {"http://1.\xd7\x90/", std::nullopt},                    // a Bidi domain name with a digit label
      {"http://\xc3\xb1-.\xd7\x90/", std::nullopt},
      {"http://\xd7\x90-.a/", std::nullopt},
      {"http://1.\xef\xbd\x98\xef\xbd\x8e\xef\xbc\x8d\xef\xbc\x8d" "4db/", std::nullopt},  // fullwidth "xn--4db"

      // A-labels must decode to a valid label.
      {"http://xn--ls8h/", "xn--ls8h"},
      {"http://XN--ZCA/", "xn--zca"},
      {"http://xn--ab---jqa/", "xn--ab---jqa"},
      {"http://xn--/", std::nullopt},
      {"http://xn--abc-/", std::nullopt},
      {"http://a.b.c.xn--pokxncvks/", std::nullopt},
      {"http://a.b.c.XN--pokxncvks/", std::nullopt},
      {"http://10.0.0.xn--pokxncvks/", std::nullopt},
      {"http://xn--\xc3\xb1/", std::nullopt},
      {"http://\xef\xbd\x98\xef\xbd\x8e\xef\xbc\x8d\xef\xbc\x8d\xc3\xb1/", std::nullopt},  // fullwidth "xn--"

      // Hosts of file URLs.
      {"file://localhost/x", ""},
      {"file://LOCALHOST/x", ""},
      {"file:///x", ""},
      {"file://C|/x", ""},
      {"file://a\xc2\xad" "b/p", "ab"},
      {"file://a%C2%ADb/p", "ab"},
      {"file://[1::8]/C:/", "[1::8]"},
      {"file://\xc2\xad/p", std::nullopt},
      {"file://%C2%AD/p", std::nullopt},
      {"file://xn--/p", std::nullopt},
      {"file://999.1.1.1/", std::nullopt},

      // Opaque hosts of other schemes: not decoded, not mapped.
      {"sc://\xc3\xb1/", "%C3%B1"},
      {"sc://fa\xc3\x9f.ExAmPlE/", "fa%C3%9F.ExAmPlE"},
      {"sc://%/", "%"},
      {"sc://ex%41mple/", "ex%41mple"},
      {"sc://a\x01" "b/", "a%01b"},
      {"sc:///x", ""},
      {"sc://[1:2:0:0:5:0:0:0]/", "[1:2:0:0:5::]"},
      {"sc://a b/", std::nullopt},
      {"sc://a<b/", std::nullopt},
      {"sc://a^b/", std::nullopt},
      {"sc://[::1::]/", std::nullopt},
      {"sc://@/", std::nullopt},
      {"sc://:1/", std::nullopt},
  };
  for (const Case& c : cases) {
    const auto url = parse(c.input);
    if (!c.host) {
      EXPECT_FALSE(url) << c.input << " parsed with the host " << (url && url->host ? *url->host : "<none>");
      continue;
    }
    ASSERT_TRUE(url) << c.input;
    EXPECT_EQ(url->host, c.host) << c.input;
  }
}

// What the checks of a location look at.
struct Read {
  std::string scheme;
  std::string username;
  std::string password;
  std::optional<std::string> host;
  std::optional<std::uint16_t> port;
  bool query = false;
  bool fragment = false;

  friend bool operator==(const Read&, const Read&) = default;
};

std::optional<Read> read(std::string_view input) {
  return parse(input).transform([](const Url& u) {
    return Read{u.scheme, u.username, u.password, u.host, u.port, u.query.has_value(), u.fragment.has_value()};
  });
}

TEST(UrlParse, ReadsSchemeCredentialsPortQueryAndFragment) {
  struct Case {
    std::string input;
    std::optional<Read> url;
  };
  const auto url = [](std::string scheme, std::string username, std::string password, std::optional<std::string> host,
                      std::optional<std::uint16_t> port, bool query,
                      bool fragment) { return Read{scheme, username, password, host, port, query, fragment}; };
  const Case cases[] = {
      {"HTTPS://Example.COM/r.git", url("https", "", "", "example.com", {}, false, false)},
      {"  https://example.com/ \x01", url("https", "", "", "example.com", {}, false, false)},
      {"https://:@example.com/r.git", url("https", "", "", "example.com", {}, false, false)},
      {"https://@example.com/", url("https", "", "", "example.com", {}, false, false)},
      {"http://%25DOMAIN:foobar@foodomain.com/", url("http", "%25DOMAIN", "foobar", "foodomain.com", {}, false, false)},
      {"http://a@b:c:d e@h/", url("http", "a%40b", "c%3Ad%20e", "h", {}, false, false)},
      {"http://foo:80/", url("http", "", "", "foo", {}, false, false)},
      {"http://foo:081/", url("http", "", "", "foo", 81, false, false)},
      {"https://foo:443/", url("https", "", "", "foo", {}, false, false)},
      {"https://foo:/", url("https", "", "", "foo", {}, false, false)},
      {"ws://foo:80/", url("ws", "", "", "foo", {}, false, false)},
      {"wss://foo:443/", url("wss", "", "", "foo", {}, false, false)},
      {"ftp://foo:21/", url("ftp", "", "", "foo", {}, false, false)},
      {"httpa://foo:80/", url("httpa", "", "", "foo", 80, false, false)},
      {"https://foo:65535/", url("https", "", "", "foo", 65535, false, false)},
      {"https://h?", url("https", "", "", "h", {}, true, false)},
      {"https://h/p?q#f", url("https", "", "", "h", {}, true, true)},
      {"https://h/#?", url("https", "", "", "h", {}, false, true)},
      {"https://h\\?x", url("https", "", "", "h", {}, true, false)},
      {"mailto:someone@example.com", url("mailto", "", "", {}, {}, false, false)},
      {"sc:/x?y", url("sc", "", "", {}, {}, true, false)},
      {"file:///r.git#f", url("file", "", "", "", {}, false, true)},
      {"https://foo:65536/", std::nullopt},
      {"https://foo:99999999999999999999/", std::nullopt},
      {"http://foo:-80/", std::nullopt},
      {"http://foo:8a/", std::nullopt},
      {"http://foo:1:2/", std::nullopt},
      {"sc://h:x/", std::nullopt},
      {"", std::nullopt},
      {"example.com/r.git", std::nullopt},
      {"git@example.com:team/r.git", std::nullopt},
      {"1http://example.com/", std::nullopt},
      {":example", std::nullopt},
      {"three words here", std::nullopt},
      {"https://example.com/\xff", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(read(c.input), c.url) << c.input;
  }
}

// A URL written out is the URL the parser read, in the one form every
// reader takes alike: scheme and host in their canonical case and form, the
// default port dropped, slashes for backslashes, dot segments resolved, and
// what may not stand in a path, query or fragment percent-encoded.
TEST(UrlSerialize, WritesOutTheUrlThatWasRead) {
  struct Case {
    std::string input;
    std::string written;
  };
  const Case cases[] = {
      // What the parser reads leniently.
      {"https:git.example/r.git", "https://git.example/r.git"},
      {"https:/\\git.example/r.git", "https://git.example/r.git"},
      {"https:////git.example/r.git", "https://git.example/r.git"},
      {"https://git.example\\@evil.example/r.git", "https://git.example/@evil.example/r.git"},
      {"https://git.example\\team\\r.git", "https://git.example/team/r.git"},
      {" \x01https://git.ex\tample/r\n.git\r ", "https://git.example/r.git"},
      // Scheme, credentials, host and port.
      {"HTTPS://Git.Example:443/r.git", "https://git.example/r.git"},
      {"https://git.example:08443", "https://git.example:8443/"},
      {"https://git.example:", "https://git.example/"},
      {"http://git.example:80/", "http://git.example/"},
      {"https://:@git.example/", "https://git.example/"},
      {"https://me@git.example/", "https://me@git.example/"},
      {"https://:secret@git.example/", "https://:secret@git.example/"},
      {"https://a@b:c:d e@git.example/", "https://a%40b:c%3Ad%20e@git.example/"},
      {"https://ex%41mple.com/", "https://example.com/"},
      {"https://b\u00fccher.example/", "https://xn--bcher-kva.example/"},
      {"https://0x7f.1/", "https://127.0.0.1/"},
      {"https://[2001:DB8:0:0::1]:443/", "https://[2001:db8::1]/"},
      // Paths.
      {"https://h", "https://h/"},
      {"https://h/a b\"<>`{}|~!$&'()*+,;=:@[]%zz/\xc3\xa9\x7f",
       "https://h/a%20b%22%3C%3E%60%7B%7D|~!$&'()*+,;=:@[]%zz/%C3%A9%7F"},
      {"https://h/a/./b/../c", "https://h/a/c"},
      {"https://h/a/..", "https://h/"},
      {"https://h/a/.", "https://h/a/"},
      {"https://h/../../x", "https://h/x"},
      {"https://h/a/%2e%2E/b/.%2e/c", "https://h/c"},
      {"https://h/a/.../b", "https://h/a/.../b"},
      {"https://h/a//b", "https://h/a//b"},
      // Queries and fragments.
      {"https://h/a?b/c#d?e", "https://h/a?b/c#d?e"},
      {"https://h/?#", "https://h/?#"},
      {"https://h/?a b\"'<>\\", "https://h/?a%20b%22%27%3C%3E\\"},
      {"https://h/#a b\"'<>`#", "https://h/#a%20b%22'%3C%3E%60#"},
      {"https://h/?\xc3\xa9#\xc3\xa9", "https://h/?%C3%A9#%C3%A9"},
      // Files.
      {"file:/srv/r.git", "file:///srv/r.git"},
      {"file:srv/r.git", "file:///srv/r.git"},
      {"file:", "file:///"},
      {"FILE://localhost/srv/a b", "file:///srv/a%20b"},
      {"file:\\\\host\\srv", "file://host/srv"},
      {"file://C|/x", "file:///C:/x"},
      {"file:///C|/../x", "file:///C:/x"},
      // Other schemes: an opaque host, no backslash as a slash, no default
      // port.
      {"ssh://git@git.example/team/r.git", "ssh://git@git.example/team/r.git"},
      {"sc://User:Pass@H:80/a b/../c?d 'e#f g", "sc://User:Pass@H:80/c?d%20'e#f%20g"},
      {"sc://h/x\\y", "sc://h/x\\y"},
      {"sc://h", "sc://h"},
      {"sc://h?x", "sc://h?x"},
      {"sc:/x/../y", "sc:/y"},
      {"sc:/.//p", "sc:/.//p"},
      {"sc:/", "sc:/"},
      {"mailto:Someone@Example.com", "mailto:Someone@Example.com"},
      {"sc:a\x01\xc3\xa9/../b", "sc:a%01%C3%A9/../b"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    const auto url = parse(c.input);
    ASSERT_TRUE(url);
    const std::string written = serialize(*url);
    EXPECT_EQ(written, c.written);
    // Read again, it is the same URL.
    EXPECT_EQ(parse(written), url);
  }
}

// What the repository and image-server checks make of a location.
TEST(UrlJudgeHttps, AcceptsOnlyPlainHttpsLocationsThatParse) {
  using enum HttpsVerdict;
  struct Case {
    std::string input;
    HttpsVerdict verdict;
  };
  const Case cases[] = {
      {"https://git.example/team/web.git", Fine},
      {"https://images.example:8443/streams/v1", Fine},
      {"https://ex%41mple.com/r.git", Fine},
      {"https://:@example.com/r.git", Fine},
      {"https:git.example/r.git", Fine},
      {"https://git.example/a b", Fine},
      {"https://[2001:db8::1]/r.git", Fine},
      {"https://127.0.0.1:8443/r.git", Fine},
      {"https://\xe4\xbd\xa0\xe5\xa5\xbd.example/r.git", Fine},
      {"https://999.1.1.1/r.git", Invalid},
      {"https://[::1::]/r.git", Invalid},
      {"https://", Invalid},
      {"https:///", Invalid},
      {"https:////git.example/r.git", Fine},  // any run of slashes leads to the host
      {"https://user@/r.git", Invalid},
      {"https://git.example:99999/", Invalid},
      {"https://ima ges.example", Invalid},
      {"ssh://exa mple.com/r.git", Invalid},
      {"git@git.example:team/r.git", Invalid},
      {"three words here", Invalid},
      {"http://git.example/r.git", NotPlainHttps},
      {"ssh://git@git.example/r.git", NotPlainHttps},
      {"file:///srv/r.git", NotPlainHttps},
      {"https://me@git.example/r.git", NotPlainHttps},
      {"https://:secret@git.example/r.git", NotPlainHttps},
      {"https://git.example/r.git?", NotPlainHttps},
      {"https://git.example/r.git?ref=main", NotPlainHttps},
      {"https://git.example/r.git#", NotPlainHttps},
      {"https://git.example/r.git#main", NotPlainHttps},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(judge_https(c.input), c.verdict) << c.input;
    EXPECT_EQ(is_plain_https(c.input), c.verdict == Fine) << c.input;
  }
}

// The host parser on its own, where the URL parser cannot reach it.
TEST(UrlHost, ParsesAHostOnItsOwn) {
  EXPECT_EQ(parse_host("Example.COM", true), "example.com");
  EXPECT_EQ(parse_host("Example.COM", false), "Example.COM");
  EXPECT_EQ(parse_host("0x7f.1", true), "127.0.0.1");
  EXPECT_EQ(parse_host("0x7f.1", false), "0x7f.1");
  EXPECT_EQ(parse_host("[::1]", false), "[::1]");
  EXPECT_EQ(parse_host("", false), "");
  EXPECT_EQ(parse_host("", true), std::nullopt);
  EXPECT_EQ(parse_host("[", true), std::nullopt);
  EXPECT_EQ(parse_host("a:b", true), std::nullopt);
}

}  // namespace
}  // namespace calderix::platform::url
