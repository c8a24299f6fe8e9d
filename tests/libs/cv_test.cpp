// The "cv" library beyond the examples of docs/cv.md, which run as a test too.
#include <string>
#include <utility>
#include <vector>

#include <gmock/gmock.h>

#include "lua/libs/libs.h"
#include "lua/script_test_util.h"

namespace {

using Cases = std::vector<std::pair<std::string, std::string>>;

class CommonLib : public lua_test::ScriptTest {
 protected:
  static void SetUpTestSuite() { lua::RegisterCommonLib(); }
  void ExpectAll(const Cases& cases) {
    for (const auto& c : cases) EXPECT_EQ(Eval(c.first), c.second) << c.first;
  }
};

TEST_F(CommonLib, UrlsQueriesAndPathsParseIntoPresentParts) {
  ExpectAll({
      {"local u = cv.parse_url('HTTPS://u%3Ax:p@Host.Example:8443/a/./b/../c%7e?q=1#top') "
       "return cv.table_size(u), u.scheme, u.userinfo, u.host, u.port, u.path, u.query, u.fragment, u.uri",
       "8 | https | u%3Ax:p | host.example | 8443 | /a/c~ | q=1 | top | "
       "https://u%3Ax:p@host.example:8443/a/c~?q=1#top"},
      {"return cv.parse_url('http://h:99999/'), cv.parse_url('a b'), cv.parse_url('')", "nil | nil | nil"},
      // Empty elements add nothing; numbers are taken as their text.
      {"return cv.build_url_query_str({{}, {[1] = 2}, {k = 'v&w'}})", "1=2&k=v%26w"},
      {"return cv.parse_url_query(''), cv.parse_url_query('a=%00'), cv.build_url_query_str({})", "nil | nil | nil"},
      {"local t = {} for i = 1, 400000 do t[i] = {k = 'v'} end return #cv.build_url_query_str(t)",
       std::to_string(400000 * 4 - 1)},
  });
}

TEST_F(CommonLib, ProxyAndCameraUrls) {
  const std::string p = "local p = {url = 'rtsp://a:b@cam.lan:554/live?x=1', other = 'not a url'} ";
  ExpectAll({
      {p + "return cv.make_camera_url(p, 'url', true)", "rtsp://a:****@cam.lan:554/live?x=1"},
      {p + "p.user = 'adm@n' p.port = 8554 return cv.make_camera_url(p, 'url')",
       "rtsp://adm%40n:b@cam.lan:8554/live?x=1"},
      // A user without a password is masked too; no user leaves no user info.
      {"return cv.make_camera_url({u = 'http://me@h/'}, 'u', true), cv.make_camera_url({u = 'http://h/'}, 'u', true)",
       "http://me:****@h/ | http://h/"},
      {"return select(2, pcall(cv.make_camera_url, {u = 'http://h:1:2/', user = 'x'}, 'u'))",
       "invalid url: http://h:1:2/"},
  });
}

// Each documented text once: functions sharing a text share the code raising it.
TEST_F(CommonLib, ArgumentErrorsUseTheirExactTexts) {
  const Cases cases = {
      {"cv.sleep", "expected 1 args"},
      {"cv.sleep, '5'", "Bad argument: expected only unsigned time in milliseconds"},
      {"cv.log", "Bad arguments, expected: (msg[, {severity = \"INFO\", tag = \"Lua\"}])"},
      {"cv.log, 'm', 'ERROR'", "Expected only table of parameters (see help)"},
      {"cv.parse_url", "Bad arguments, expected: (url[, normalize = true])"},
      {"cv.parse_url, 1", "Bad argument: expected string url"},
      {"cv.parse_url, 'a', 1", "Bad argument: expected boolean"},
      {"cv.build_url_userinfo, 'u', 1", "Bad argument: expected password string"},
      {"cv.build_url_query_str, {{a = 1}, 'b=2'}", "BuildQueryString(): invalid key-value table"},
      {"cv.make_camera_url, {}", "Expected 2 or 3 args"},
      {"cv.make_camera_url, 'u', 'k'", "Expected table as 1st arg type"},
      {"cv.make_camera_url, {}, 1", "Expected string as 2nd arg type"},
      {"cv.make_camera_url, {}, 'k', 1", "Expected bool as 3rd arg type"},
      {"cv.assert_eq, 1", "AssertEq(): args count != 2"},
      {"cv.expand_path, 1", "Bad argument: string expected"},
      {"cv.setenv, 'A'", "expected 2 args"},
      {"cv.str_to_time, 'x'", "DatetimeStrToMs(): args count < 2"},
      {"cv.str_to_time, '2020', '%Y', 'utc'", "Bad argument: bool expected"},
      {"cv.wifi_signal_strength_to_quality", "Invalid number of arguments"},
      {"cv.wifi_signal_strength_to_quality, '-50'", "Bad argument: integer expected"},
  };
  for (const auto& c : cases) EXPECT_EQ(Eval("return select(2, pcall(" + c.first + "))"), c.second) << c.first;
}

TEST_F(CommonLib, LogWritesInformationRecordsWhateverTheScriptSeverity) {
  auto sink = std::make_shared<lua_test::CaptureSink>();
  zullog::SetSink(sink);
  EXPECT_EQ(Eval("return select('#', cv.log('started'))"), "0");
  Eval("cv.log('x', {severity = 'ERROR'}) cv.log(42, {tag = 'cam', severity = ''})");
  Eval("cv.log('a\\nb\\0c\\td', {tag = 't\\rx', severity = '\\127'})");  // no value forges a line
  zullog::SetSink(nullptr);
  EXPECT_THAT(sink->Lines(), ::testing::IsSupersetOf({"4 <Lua> Log: [INFO] started", "4 <Lua> Log: [ERROR] x",
                                                      "4 <cam> Log: [INFO] 42",
                                                      "4 <t\\rx> Log: [\\x7f] a\\nb\\x00c\td"}));
}

TEST_F(CommonLib, TimesAreReadAsLocalOrUtc) {
  lua_test::ScopedEnv tz("TZ", "XXX+3");  // three hours west of UTC, no daylight saving
  const std::string at = "'2021-03-04 05:06:07', '%Y-%m-%d %H:%M:%S'";
  EXPECT_EQ(Eval("return cv.str_to_time(" + at + "), cv.str_to_time(" + at + ", true), cv.str_to_time(" + at +
                 ", false), cv.str_to_time('2021-02-30', '%Y-%m-%d')"),
            "1614834367000 | 1614834367000 | 1614845167000 | nil");
}

}  // namespace
