// The multiplexer and the redirect form behind the real plain HTTP server.
#include "platform/http/serve_mux.h"

#include <gtest/gtest.h>

#include <chrono>

#include "integration/http/http_test_support.h"
#include "platform/http/reply_forms.h"
#include "testing/process.h"

namespace velanx::platform::http {
namespace {

using testing::PlainServer;
using testing::RawClient;

// Sends every request it gets to the same host and URI over https, as a redirector would.
class ToHttps final : public Handler {
 public:
  boost::asio::awaitable<void> ServeHTTP(ResponseWriter& w, Request& r) override {
    const std::string location = "https://" + r.host + r.target;
    (void)co_await WriteRedirect(w, r, location, 307);
  }
};

class ServeMuxTest : public ::testing::Test {
 protected:
  // As the redirector sets its server up: CONNECT reaches the multiplexer too.
  static ServerOptions redirectorOptions() {
    ServerOptions o;
    o.pass_connect = true;
    return o;
  }

  ToHttps to_https_;
  ServeMux mux_{to_https_};
  PlainServer server_{mux_, redirectorOptions()};
};

TEST_F(ServeMuxTest, RepliesByMethodAndPath) {
  struct Case {
    const char* name;
    std::string request;
    int status;
    const char* location;      // nullptr: no Location field
    const char* content_type;  // nullptr: no Content-Type field
    std::string body;
  };
  const std::string html = "text/html; charset=utf-8";
  const Case cases[] = {
      {"GET", "GET /a?b=1 HTTP/1.1\r\nHost: shop.example\r\n\r\n", 307, "https://shop.example/a?b=1", html.c_str(),
       "<a href=\"https://shop.example/a?b=1\">Temporary Redirect</a>.\n\n"},
      {"HEAD", "HEAD /a?b=1 HTTP/1.1\r\nHost: shop.example\r\n\r\n", 307, "https://shop.example/a?b=1", html.c_str(),
       ""},
      {"POST", "POST /a?b=1 HTTP/1.1\r\nHost: shop.example\r\nContent-Length: 2\r\n\r\nhi", 307,
       "https://shop.example/a?b=1", nullptr, ""},
      {"port kept, escapes", "GET /x?q=\"<&>'\" HTTP/1.1\r\nHost: shop.example:8080\r\n\r\n", 307,
       "https://shop.example:8080/x?q=\"<&>'\"", html.c_str(),
       "<a href=\"https://shop.example:8080/x?q=&#34;&lt;&amp;&gt;&#39;&#34;\">Temporary Redirect</a>.\n\n"},
      {"non-ASCII", "GET /caf\xc3\xa9 HTTP/1.1\r\nHost: b\xc3\xbc.example\r\n\r\n", 307,
       "https://b%c3%bc.example/caf%c3%a9", html.c_str(),
       "<a href=\"https://b\xc3\xbc.example/caf\xc3\xa9\">Temporary Redirect</a>.\n\n"},
      {"HTTP/1.0 without Host", "GET /a HTTP/1.0\r\n\r\n", 307, "https:///a", html.c_str(),
       "<a href=\"https:///a\">Temporary Redirect</a>.\n\n"},
      {"unclean path", "GET /a/../b?x=1 HTTP/1.1\r\nHost: h\r\n\r\n", 307, "/b?x=1", html.c_str(),
       "<a href=\"/b?x=1\">Temporary Redirect</a>.\n\n"},
      {"unclean path, POST", "POST //a/./b/ HTTP/1.1\r\nHost: h\r\nContent-Length: 0\r\n\r\n", 307, "/a/b/", nullptr,
       ""},
      {"CONNECT is not cleaned", "CONNECT h:443 HTTP/1.1\r\nHost: h:443\r\n\r\n", 307, "https://h:443h:443", nullptr,
       ""},
      {"star", "GET * HTTP/1.1\r\nHost: h\r\n\r\n", 400, nullptr, nullptr, ""},
  };
  for (const auto& c : cases) {
    RawClient client(server_.Port());
    client.Send(c.request);
    auto r = client.ReadResponse(c.request.rfind("HEAD", 0) == 0);
    ASSERT_TRUE(r) << c.name;
    EXPECT_EQ(r->status, c.status) << c.name;
    EXPECT_EQ(r->header.Has("Location"), c.location != nullptr) << c.name;
    if (c.location) {
      EXPECT_EQ(r->header.Get("Location"), c.location) << c.name;
    }
    EXPECT_EQ(r->header.Has("Content-Type"), c.content_type != nullptr) << c.name;
    if (c.content_type) {
      EXPECT_EQ(r->header.Get("Content-Type"), c.content_type) << c.name;
    }
    EXPECT_EQ(r->body, c.body) << c.name;
  }
}

TEST_F(ServeMuxTest, StarClosesHttp11Connections) {
  RawClient c(server_.Port());
  c.Send("DELETE * HTTP/1.1\r\nHost: h\r\n\r\n");
  auto r = c.ReadResponse();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 400);
  EXPECT_EQ(r->header.Get("Content-Length"), "0");
  EXPECT_EQ(r->header.Get("Connection"), "close");
  EXPECT_TRUE(c.AtEnd());
  // OPTIONS * never reaches the multiplexer: the server answers it and keeps the connection.
  RawClient o(server_.Port());
  o.Send("OPTIONS * HTTP/1.1\r\nHost: h\r\n\r\nGET /a HTTP/1.1\r\nHost: h\r\n\r\n");
  auto opt = o.ReadResponse();
  auto next = o.ReadResponse();
  ASSERT_TRUE(opt && next);
  EXPECT_EQ(opt->status, 200);
  EXPECT_EQ(next->header.Get("Location"), "https://h/a");
}

TEST_F(ServeMuxTest, CurlFollowsTheCleanPathRedirect) {
  const std::string url = server_.Url("/a/../b?x=1");
  auto r = testing::Run({"curl", "-sS", "--noproxy", "*", "--path-as-is", "-i", "-H", "Host: shop.example", url},
                        std::chrono::seconds(30));
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out.rfind("HTTP/1.1 307 Temporary Redirect\r\n", 0), 0u) << r.out;
  EXPECT_NE(r.out.find("\r\nLocation: /b?x=1\r\n"), std::string::npos) << r.out;
  // The redirected request gets the redirect to https.
  r = testing::Run({"curl", "-sS", "--noproxy", "*", "-i", "-H", "Host: shop.example", server_.Url("/b?x=1")},
                   std::chrono::seconds(30));
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("\r\nLocation: https://shop.example/b?x=1\r\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\r\n\r\n<a href=\"https://shop.example/b?x=1\">Temporary Redirect</a>.\n\n"), std::string::npos)
      << r.out;
}

}  // namespace
}  // namespace velanx::platform::http
