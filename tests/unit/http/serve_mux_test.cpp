/*
 * Runs tables of inputs through CleanPath and SplitTarget and compares the results exactly; a
 * mismatch prints the input that caused it.
 */
#include "platform/http/serve_mux.h"

#include <gtest/gtest.h>

namespace velanx::platform::http {
namespace {

TEST(CleanPath, Table) {
  struct Case {
    const char* in;
    const char* want;
  };
  // A trailing slash survives: "/a/b/.." gives "/a", but "/a/b/../" gives "/a/". A ".." at the
  // root is dropped, so "/../../x" gives "/x".
  const Case cases[] = {
      {"", "/"},
      {"/", "/"},
      {"/a/b", "/a/b"},
      {"/a/b/", "/a/b/"},
      {"a/b", "/a/b"},
      {"//a///b//", "/a/b/"},
      {"/a/./b", "/a/b"},
      {"/a/../b", "/b"},
      {"/a/b/..", "/a"},
      {"/a/b/../", "/a/"},
      {"/a/..", "/"},
      {"/a/../", "/"},
      {"/../../x", "/x"},
      {"/..", "/"},
      {"/.", "/"},
      {"/./", "/"},
      {"/...", "/..."},
      {"/a/.b/..c", "/a/.b/..c"},
      {"/%2e%2e/x", "/%2e%2e/x"},  // escapes are bytes like any other
  };
  for (const auto& c : cases) EXPECT_EQ(CleanPath(c.in), c.want) << c.in;
}

TEST(SplitTarget, Table) {
  struct Case {
    const char* target;
    const char* path;
    const char* query;
    // Tells "/a?" from "/a/b": the query is empty in both, but only the first has a question mark.
    bool has_query;
  };
  const Case cases[] = {
      {"/a/b", "/a/b", "", false},
      {"/a?x=1&y", "/a", "x=1&y", true},
      {"/a?", "/a", "", true},
      {"/a?b?c", "/a", "b?c", true},
      {"http://host:8080/p/q?z", "/p/q", "z", true},
      {"http://host", "", "", false},
      {"http://host?z", "", "z", true},
      {"a/b", "a/b", "", false},
  };
  for (const auto& c : cases) {
    const TargetParts p = SplitTarget(c.target);
    EXPECT_EQ(p.path, c.path) << c.target;
    EXPECT_EQ(p.query, c.query) << c.target;
    EXPECT_EQ(p.has_query, c.has_query) << c.target;
  }
}

}  // namespace
}  // namespace velanx::platform::http
