#include "utils/url.h"

#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "utils/string_pair_list.h"

namespace {

using namespace std::string_literals;

using Pairs = std::vector<std::pair<std::string, std::string>>;
using Strings = std::vector<std::string>;

Pairs ToPairs(const utils::StringPairList& list) {
  Pairs pairs(list.Size());
  for (size_t i = 0; i < list.Size(); ++i) list.Value(i, &pairs[i].first, &pairs[i].second);
  return pairs;
}

TEST(Url, ParsesComponentsSegmentsAndBuildsBack) {
  // Parts: scheme|userinfo|host|port|path|query|fragment|uri; segments joined by ','.
  const std::tuple<bool, const char*, const char*> cases[] = {
      {true, "HTTP://Us%65r:p%3a@HOST:8080/a/./b/../c%7e?x=1&y#f",
       "http|User:p%3A|host|8080|/a/c~|x=1&y|f|http://User:p%3A@host:8080/a/c~?x=1&y#f a,c~"},
      // Not normalized: IPv6 literals lose their brackets in Host() but keep them in Uri().
      {false, "https://u%20:p@[2001:db8::7]:443/a/./b%2Fc//?q#f",
       "https|u%20:p|2001:db8::7|443|/a/./b%2Fc//|q|f|https://u%20:p@[2001:db8::7]:443/a/./b%2Fc//?q#f a,.,b%2Fc,,"},
      {true, "http://host", "http||host|||||http://host"},
      {true, "http://h/", "http||h||/|||http://h/ "},
      {true, "../x?q", "||||../x|q||../x?q ..,x"}};
  for (const auto& [normalize, text, expected] : cases) {
    SCOPED_TRACE(text);
    utils::Url url;
    ASSERT_TRUE(url.Parse(text, normalize));
    const Strings p{url.Scheme(), url.UserInfo(), url.Host(), url.PortText(), url.Path(), url.Query(), url.Fragment()};
    std::string got;
    for (const std::string& part : p) got += part + "|";
    got += url.Uri();
    const Strings segments = url.PathSegments();
    for (size_t i = 0; i < segments.size(); ++i) got += (i == 0 ? " " : ",") + segments[i];
    EXPECT_EQ(got, expected);
    EXPECT_EQ(utils::BuildUrl(p[0], p[1], p[2], p[3], p[4], p[5], p[6]), url.Uri());
  }
  EXPECT_EQ(utils::BuildUrl("mailto", "", "", "", "a@b", "", ""), "mailto:a@b");
  EXPECT_EQ(utils::BuildUrl("rtsp", "", "cam", "", "live", "", ""), "rtsp://cam/live");
}

TEST(Url, RejectsMalformedInputAndForgetsThePreviousUrl) {
  utils::Url url;
  ASSERT_TRUE(url.Parse("http://h:/", true));
  EXPECT_EQ(url.Port(80), 80);
  ASSERT_TRUE(url.Parse("http://h:65535/p", true));
  EXPECT_EQ(url.Port(80), 65535);
  const Strings malformed{"not a url",    "http://a b/",  "http://h:65536/", "http://h:99999999999999999999/",
                          "http://[::1/", "http://h/%zz", "http://h/a\0b"s,  ""};
  for (const std::string& bad : malformed) {
    EXPECT_FALSE(url.Parse(bad, true)) << bad;
    EXPECT_EQ(url.Host() + url.Uri(), "") << bad;
    EXPECT_TRUE(url.PathSegments().empty()) << bad;
  }
}

TEST(UrlEscape, EscapesAllButUnreservedBytesAndRoundTripsEveryByte) {
  EXPECT_EQ(utils::UrlEscape("a b/\xC3\xA9?&=+%-._~"), "a%20b%2F%C3%A9%3F%26%3D%2B%25-._~");
  std::string all;
  for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
  const std::string escaped = utils::UrlEscape(all);
  EXPECT_EQ(escaped.find_first_not_of("%0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz-._~"),
            std::string::npos);
  EXPECT_EQ(utils::UrlUnescape(escaped), all);
  EXPECT_EQ(utils::UrlUnescape("%41%4a+%zz%4"), "AJ+%zz%4");
}

TEST(UserInfo, EscapedFormRoundTripsAndInvalidTextIsRejected) {
  const std::pair<const char*, std::pair<std::string, std::string>> good[] = {
      {"us%20er:p%40ss%3Aw%2Frd", {"us er", "p@ss:w/rd"}},
      {":p", {"", "p"}},
      {"a:b:c", {"a", "b:c"}},
      {"%C3%A9!$&'()*+,;=", {"\xC3\xA9!$&'()*+,;=", ""}}};
  for (const auto& c : good) {
    std::string user, password;
    ASSERT_TRUE(utils::ParseUrlEscapedUserInfo(c.first, &user, &password)) << c.first;
    EXPECT_EQ(std::make_pair(user, password), c.second) << c.first;
  }
  EXPECT_EQ(utils::MakeUrlEscapedUserInfo("us er", "p@ss:w/rd"), good[0].first);
  EXPECT_EQ(utils::MakeUrlEscapedUserInfo("", "p"), ":p");
  EXPECT_EQ(utils::BuildUserInfo("", "p"), "");
  for (const char* bad : {"a@b", "a/b", "a b", "a%zz", "a?b", "a#b", "[::1]"}) {
    std::string user = "kept";
    EXPECT_FALSE(utils::ParseUrlEscapedUserInfo(bad, &user, nullptr)) << bad;
    EXPECT_EQ(user, "kept");
  }
  std::string result;
  ASSERT_TRUE(utils::ModifyUrlUserInfo("rtsp://a:b@[::1]:554/x?q#f", "c:%40", &result));
  EXPECT_EQ(result, "rtsp://c:%40@[::1]:554/x?q#f");
  ASSERT_TRUE(utils::ModifyUrlUserInfo("http://a:b@h/", "", &result));
  EXPECT_EQ(result, "http://h/");
  EXPECT_FALSE(utils::ModifyUrlUserInfo("mailto:x@y", "u", &result));
  EXPECT_FALSE(utils::ModifyUrlUserInfo("http://h/", "a@b", &result));
}

// Ordinary queries are among the cv examples.
TEST(Query, ParsesEmptyPartsAndBuildsBackWhatItParses) {
  utils::StringPairList list;
  ASSERT_TRUE(utils::ParseQuery("?b&c=&=d&e+f=g%20h&&x=y=z", &list));
  EXPECT_EQ(ToPairs(list), (Pairs{{"b", ""}, {"c", ""}, {"", "d"}, {"e f", "g h"}, {"x", "y=z"}}));
  EXPECT_EQ(utils::BuildQueryString(list), "b&c&=d&e+f=g+h&x=y%3Dz");
  const Pairs tricky{{"k&=", "v+ \xC3\xA9%"}, {"k&=", "2"}, {"#", "?/"}};
  utils::StringPairList built, parsed;
  for (const auto& p : tricky) built.AddValue(p.first, p.second);
  ASSERT_TRUE(utils::ParseQuery(utils::BuildQueryString(built), &parsed));
  EXPECT_EQ(ToPairs(parsed), tricky);
  EXPECT_FALSE(utils::ParseQuery("a=%00", &parsed) || utils::ParseQuery(std::string("a=\0", 3), &parsed));
}

TEST(NetProxyInfoFromUrl, ReadsTypeCredentialsAndDefaultPorts) {
  // Type|host|port|login|password.
  const std::pair<const char*, const char*> cases[] = {{"proxy.local:8080", "http|proxy.local|8080||"},
                                                       {"https://u:p%40ss@Proxy/", "https|proxy|443|u|p@ss"},
                                                       {"SOCKS5://[::1]", "socks5|::1|1080||"}};
  for (const auto& [text, expected] : cases) {
    utils::NetProxyInfo info;
    ASSERT_TRUE(utils::NetProxyInfoFromUrl(text, &info)) << text;
    EXPECT_EQ(std::string(utils::NetProxyTypeToString(info.type)) + "|" + info.host + "|" + std::to_string(info.port) +
                  "|" + info.login + "|" + info.password,
              expected);
  }
  for (const char* bad : {"ftp://h", "http://", "http://h:70000", "socks5://a b"}) {
    utils::NetProxyInfo info;
    info.host = "kept";
    EXPECT_FALSE(utils::NetProxyInfoFromUrl(bad, &info)) << bad;
    EXPECT_EQ(info.host, "kept");
  }
}

}  // namespace
