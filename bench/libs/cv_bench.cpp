// cv.parse_url and cv.build_url round trips per second from a script loop,
// beside the same round trip in C++: through utils::Url (what the script
// functions call, so the gap to it is the script boundary) and through
// uriparser directly (parse, normalise, copy the components out, recompose).
#include <string>

#include <benchmark/benchmark.h>
#include <lua.hpp>
#include <uriparser/Uri.h>

#include "lua/libs/libs.h"
#include "lua/object_ref.h"
#include "lua/runtime.h"
#include "utils/url.h"

namespace {

constexpr int kCallsPerRun = 100000;
const char kUrl[] = "http://user:secret@Example.org:8080/path/./to/resource?x=1&y=two#frag";

// The script loop is one chunk run per benchmark iteration, so the host call
// is shared by kCallsPerRun round trips.
void RunScriptLoop(benchmark::State& state, const std::string& prologue, const std::string& body) {
  lua::RegisterCommonLib();
  auto rt = lua::RunTime::Create();
  const std::string code = "local parse, build, url = cv.parse_url, cv.build_url, '" +
                           std::string(kUrl) + "' " + prologue + " local n = 0 for i = 1, " +
                           std::to_string(kCallsPerRun) + " do " + body + " end return n";
  lua_State* L = rt->State();
  if (luaL_loadstring(L, code.c_str()) != LUA_OK) {
    state.SkipWithError(lua_tostring(L, -1));
    return;
  }
  const int chunk = lua_gettop(L);
  for (auto _ : state) {
    lua_pushvalue(L, chunk);
    if (lua_pcall(L, 0, 1, 0) != LUA_OK) {
      state.SkipWithError(lua_tostring(L, -1));
      break;
    }
    benchmark::DoNotOptimize(lua_tointeger(L, -1));
    lua_pop(L, 1);
  }
  state.SetItemsProcessed(state.iterations() * kCallsPerRun);
}

void BM_ScriptParseBuildUrl(benchmark::State& state) {
  RunScriptLoop(state, "", "n = n + #build(parse(url))");
}

void BM_ScriptParseUrl(benchmark::State& state) {
  RunScriptLoop(state, "", "n = n + parse(url).port");
}

void BM_ScriptBuildUrl(benchmark::State& state) {
  RunScriptLoop(state, "local parts = parse(url)", "n = n + #build(parts)");
}

void BM_UtilsParseBuildUrl(benchmark::State& state) {
  const std::string text = kUrl;
  size_t n = 0;
  for (auto _ : state) {
    for (int i = 0; i < kCallsPerRun; ++i) {
      utils::Url url;
      url.Parse(text, true);
      n += utils::BuildUrl(url.Scheme(), url.UserInfo(), url.Host(), url.PortText(), url.Path(),
                           url.Query(), url.Fragment())
               .size();
    }
  }
  benchmark::DoNotOptimize(n);
  state.SetItemsProcessed(state.iterations() * kCallsPerRun);
}

std::string Text(const UriTextRangeA& range) {
  return range.first == nullptr ? std::string() : std::string(range.first, range.afterLast);
}

std::string Recompose(const UriUriA& uri) {
  int required = 0;
  uriToStringCharsRequiredA(&uri, &required);
  std::string out(static_cast<size_t>(required) + 1, '\0');
  int written = 0;
  uriToStringA(&out[0], &uri, required + 1, &written);
  out.resize(written > 0 ? static_cast<size_t>(written) - 1 : 0);
  return out;
}

void BM_UriparserParseBuildUrl(benchmark::State& state) {
  const std::string text = kUrl;
  size_t n = 0;
  for (auto _ : state) {
    for (int i = 0; i < kCallsPerRun; ++i) {
      UriUriA uri;
      const char* error = nullptr;
      if (uriParseSingleUriExA(&uri, text.data(), text.data() + text.size(), &error) != URI_SUCCESS) {
        state.SkipWithError("uriparser rejected the URL");
        return;
      }
      uriNormalizeSyntaxA(&uri);
      // What parse_url hands the script: the components and the whole URI.
      std::string path;
      for (const UriPathSegmentA* s = uri.pathHead; s != nullptr; s = s->next) {
        path += '/';
        path += Text(s->text);
      }
      const std::string parts[] = {Text(uri.scheme), Text(uri.userInfo), Text(uri.hostText),
                                   Text(uri.portText), path, Text(uri.query), Text(uri.fragment),
                                   Recompose(uri)};
      // Building it back is another recomposition.
      n += parts[7].size() + Recompose(uri).size();
      uriFreeUriMembersA(&uri);
    }
  }
  benchmark::DoNotOptimize(n);
  state.SetItemsProcessed(state.iterations() * kCallsPerRun);
}

}  // namespace

BENCHMARK(BM_ScriptParseBuildUrl)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_UtilsParseBuildUrl)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_UriparserParseBuildUrl)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ScriptParseUrl)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ScriptBuildUrl)->Unit(benchmark::kMillisecond);
